"""Drives real vardis processes under Xvfb as a person would: clicks, keys, the clipboard and
the window manager's close request. Standard library only, plus xdotool and xclip.

Every test owns its world: a network namespace of its own (so port 10000 is always free and two
runs never meet), its own X server, checked before the first window starts, and every process
it starts, waited for when it ends. Raw peers are read by one pump for their whole life unless a
test means one to stall."""

import ctypes
import os
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

PORT = 10000

# No program under test finds the machine's system bus, so none announces itself on the real
# network through its mDNS responder; a test that wants one gives its own bus.
os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(
    os.environ.get("VARDIS_BUILD") or tempfile.gettempdir(), "no-system-bus")

# Places in the game table's client area.
SERVER_BUTTON = (45, 20)
CLIENT_BUTTON = (45, 48)
CHAT_LOG = (200, 480)
CHAT_INPUT = (200, 556)

# The six pre-filled lines of a fresh chat log.
FRESH_LOG = ["", "", " ", "", "", ""]

CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000


def cpu_seconds(pid):
    """User and system CPU time a process has used."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_until(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(interval)


def _unshare(flags):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(flags) != 0:
        return ctypes.get_errno()
    return 0


def _write(path, text):
    with open(path, "w") as file:
        file.write(text)


def enter_private_network():
    """Moves this process (and all it starts from now on) into a fresh network namespace that has
    only loopback. As root that is all it takes; otherwise a user namespace is made first, where
    the kernel allows it. Raises unittest.SkipTest when neither works."""
    if os.geteuid() != 0:
        uid, gid = os.geteuid(), os.getegid()
        error = _unshare(CLONE_NEWUSER | CLONE_NEWNET)
        if error:
            raise unittest.SkipTest(
                f"needs a private network namespace: not root, and the kernel refuses a user "
                f"namespace ({os.strerror(error)})")
        _write("/proc/self/setgroups", "deny")
        _write("/proc/self/uid_map", f"0 {uid} 1")
        _write("/proc/self/gid_map", f"0 {gid} 1")
    else:
        error = _unshare(CLONE_NEWNET)
        if error:
            raise unittest.SkipTest(
                f"needs a private network namespace: unshare failed ({os.strerror(error)})")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, capture_output=True,
                   timeout=20)


class Helper:
    """A helper process whose output is kept in a file, for the report of a failure."""

    def __init__(self, name, args, **options):
        self.name = name
        self.output = tempfile.TemporaryFile()
        options.setdefault("stdout", self.output)
        options.setdefault("stderr", subprocess.STDOUT)
        self.process = subprocess.Popen(args, **options)

    def log(self, limit=4000):
        # pread leaves the file offset alone: the process writes at it.
        fd = self.output.fileno()
        text = os.pread(fd, os.fstat(fd).st_size, 0).decode(errors="replace")
        return text if limit is None else text[-limit:]

    def stop(self, timeout=10):
        """Asks the process to end, kills it when it does not, and waits for it either way."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()

    def release(self):
        """Ends the process if it still runs and drops its output."""
        self.kill()
        self.output.close()


def _pad4(n):
    return (4 - n % 4) % 4


def _recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise RuntimeError("X server closed the connection")
        data += chunk
    return data


def _x_connect(display_number, timeout=10):
    """A connection to the X server that completed the handshake."""
    sock = socket.socket(socket.AF_UNIX)
    sock.settimeout(timeout)
    try:
        sock.connect(f"/tmp/.X11-unix/X{display_number}")
        sock.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
        head = _recv_exact(sock, 8)
        if head[0] != 1:
            raise RuntimeError("X server refused the connection")
        _recv_exact(sock, struct.unpack("<H", head[6:8])[0] * 4)
    except BaseException:
        sock.close()
        raise
    return sock


def send_close_request(display_number, window):
    """Sends the standard close request (WM_DELETE_WINDOW), as a window manager does."""
    with _x_connect(display_number) as sock:
        def intern(name):
            raw = name.encode()
            length = (8 + len(raw) + _pad4(len(raw))) // 4
            sock.sendall(struct.pack("<BBHHxx", 16, 0, length, len(raw)) + raw
                         + b"\0" * _pad4(len(raw)))
            reply = _recv_exact(sock, 32)
            if reply[0] != 1:
                raise RuntimeError(f"InternAtom {name} failed")
            return struct.unpack("<I", reply[8:12])[0]

        protocols = intern("WM_PROTOCOLS")
        delete = intern("WM_DELETE_WINDOW")
        event = struct.pack("<BBHII5I", 33, 32, 0, window, protocols, delete, 0, 0, 0, 0)
        sock.sendall(struct.pack("<BBHII", 25, 0, 11, window, 0) + event)
        sock.sendall(struct.pack("<BxH", 43, 1))  # GetInputFocus: waits until it went out
        _recv_exact(sock, 32)


class Xvfb:
    """A private X server, answering before anything uses it.

    The display is chosen here and Xvfb is started without -displayfd: with it, Xvfb makes its
    socket before it looks at the display's lock, so a second server on a display in use (in
    a network namespace of its own, where the abstract socket is free) takes over the first
    one's socket file and removes it when it ends. Without it, the lock comes first, and a
    display in use is refused with "Server is already active"."""

    FIRST_DISPLAY = 100

    def __init__(self):
        self.runtime_dir = tempfile.mkdtemp(prefix="vardis-e2e-")
        os.chmod(self.runtime_dir, 0o700)
        self.clipboard_holder = None
        self.server = None
        # What the harness did on this display, for the report of a failure.
        self.trace = []
        try:
            first = self.FIRST_DISPLAY + os.getpid() % 800
            for number in range(first, first + 200):
                if self._start(number):
                    break
                if "Server is already active for display" not in self.server.log():
                    raise RuntimeError(f"Xvfb did not start: {self.server.log()}")
                self.server.release()
                self.server = None
            else:
                raise RuntimeError("Xvfb found no free display")
            self.number = number
            self.display = f":{number}"
        except BaseException:
            self.stop()
            raise

    def _start(self, number):
        """Starts Xvfb on display number; True once it holds the display's lock and answers,
        False when it ended."""
        self.server = Helper(
            "Xvfb", ["Xvfb", f":{number}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                     "-noreset"], stdin=subprocess.DEVNULL)
        process = self.server.process

        def lock_owner():
            try:
                with open(f"/tmp/.X{number}-lock") as lock:
                    return int(lock.read().strip())
            except (OSError, ValueError):
                return None

        def answers():
            try:
                _x_connect(number, timeout=2).close()
                return True
            except (OSError, RuntimeError):
                return False

        # The lock names our process before it makes its socket: what answers then is ours.
        ready = wait_until(lambda: process.poll() is not None
                           or (lock_owner() == process.pid and answers()), timeout=30)
        if process.poll() is not None:
            return False
        if not ready:
            raise RuntimeError(f"Xvfb on :{number} did not answer: {self.server.log()}")
        return True

    def env(self):
        env = dict(os.environ)
        env.update(DISPLAY=self.display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=self.runtime_dir)
        env.pop("XAUTHORITY", None)
        return env

    def tool(self, *args, check=True, input=None, timeout=10):
        started = time.monotonic()
        result = subprocess.run(list(args), env=self.env(), input=input, capture_output=True,
                                timeout=timeout)
        if args[0] == "xdotool" and args[1] not in ("search", "getwindowpid", "getwindowname"):
            self.trace.append(f"{started:.3f} {' '.join(args)}")
        elif args[0] == "xclip":
            self.trace.append(f"{started:.3f} {' '.join(args)} -> {result.stdout[:60]!r}")
        if check and result.returncode != 0:
            raise RuntimeError(f"{args[0]} failed: {result.stderr.decode(errors='replace')}")
        return result.stdout.decode("utf-8", errors="replace")

    def clipboard(self):
        return self.tool("xclip", "-o", "-selection", "clipboard", check=False, timeout=10)

    def set_clipboard(self, text, timeout=10):
        """Owns the clipboard with text, through an xclip that this harness keeps and ends."""
        self._drop_clipboard_holder()
        self.trace.append(f"{time.monotonic():.3f} clipboard := {text[:60]!r}")
        self.clipboard_holder = Helper(
            "xclip", ["xclip", "-selection", "clipboard", "-quiet", "-verbose"], env=self.env(),
            stdin=subprocess.PIPE)
        self.clipboard_holder.process.stdin.write(text.encode("utf-8"))
        self.clipboard_holder.process.stdin.close()
        if not wait_until(lambda: self.clipboard() == text, timeout=timeout):
            raise RuntimeError(f"xclip did not take the clipboard: {self.clipboard_holder.log()}")
        self._served_when_set = self._clipboard_requests_served()

    def _clipboard_requests_served(self):
        # xclip -verbose says on stderr, at once, when it waits for its next request.
        return self.clipboard_holder.log(limit=None).count("Waiting for selection request number") - 1

    def wait_clipboard_taken(self, timeout=30):
        """Waits until a program asked for the clipboard's text since it was set: a paste is
        served only when the program gets to it, and the clipboard must not change before."""
        return wait_until(lambda: self._clipboard_requests_served() > self._served_when_set,
                          timeout=timeout)

    def _drop_clipboard_holder(self):
        if self.clipboard_holder is not None:
            self.clipboard_holder.release()
            self.clipboard_holder = None

    def windows(self, name, pid=None):
        # Only mapped windows: Qt's hidden leader window carries the application's name too.
        args = ["xdotool", "search", "--onlyvisible"]
        if pid is not None:
            args += ["--pid", str(pid)]
        args += ["--name", name]
        output = self.tool(*args, check=False)
        return [int(line) for line in output.split()]

    def close_request(self, window):
        send_close_request(self.number, window)

    def log(self):
        return self.server.log()

    def stop(self):
        self._drop_clipboard_holder()
        if self.server is not None:
            self.server.stop()
            self.server.release()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


def _tcp_table(pid="self"):
    """Sockets of pid's network namespace: inode -> (local port, remote port, state, tx, rx).
    Both families: a dual-stack socket's IPv4 connections are listed as IPv6."""
    sockets = {}
    for name in ("tcp", "tcp6"):
        try:
            table = open(f"/proc/{pid}/net/{name}")
        except FileNotFoundError:
            continue  # a kernel without IPv6
        with table:
            next(table)
            for line in table:
                fields = line.split()
                local, remote, state = fields[1], fields[2], int(fields[3], 16)
                tx, rx = (int(part, 16) for part in fields[4].split(":"))
                sockets[int(fields[9])] = (int(local.split(":")[1], 16),
                                           int(remote.split(":")[1], 16), state, tx, rx)
    return sockets


TCP_ESTABLISHED = 1
TCP_CLOSE_WAIT = 8
TCP_LISTEN = 10


def _socket_inodes(pid):
    inodes = set()
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


class Table:
    """One running game table."""

    def __init__(self, x, program, extra_env=None, netns=None, preexec=None):
        self.x = x
        env = x.env()
        env.update(extra_env or {})
        args = [program]
        if netns:
            args = ["ip", "netns", "exec", netns] + args
        self.window = None
        self.helper = Helper("vardis", args, env=env, stdin=subprocess.DEVNULL,
                             preexec_fn=preexec)
        self.process = self.helper.process
        if not wait_until(lambda: self._find_window() or self.process.poll() is not None,
                          timeout=30) or not self.window:
            status = self.process.poll()
            self.kill()
            log = self.helper.log()
            self.helper.release()
            raise RuntimeError(f"the game window did not show (exit status {status}): "
                               f"{log}\nXvfb: {self.x.log()}")

    def _find_window(self):
        # Under `ip netns exec` the program replaces that command, so the pid is the same.
        for window in self.x.windows("^Vardis"):
            if self._window_pid(window) == self.process.pid:
                self.window = window
                return True
        return False

    def _window_pid(self, window):
        out = self.x.tool("xdotool", "getwindowpid", str(window), check=False).strip()
        return int(out) if out.isdigit() else None

    def caption(self):
        return self.x.tool("xdotool", "getwindowname", str(self.window)).strip()

    def focus(self, window=None):
        window = window or self.window
        self.x.tool("xdotool", "windowraise", str(window), check=False)
        self.x.tool("xdotool", "windowfocus", "--sync", str(window), check=False)

    def click(self, place, window=None):
        window = window or self.window
        self.focus(window)
        self.x.tool("xdotool", "mousemove", "--window", str(window), str(place[0]),
                    str(place[1]), "click", "1")

    def key(self, *keys):
        self.x.tool("xdotool", "key", "--clearmodifiers", *keys)

    def paste(self, text):
        """Types text through the clipboard: xdotool drops characters outside the keymap."""
        self.x.set_clipboard(text)
        self.key("ctrl+v")
        if not self.x.wait_clipboard_taken():
            raise RuntimeError("the table did not take the pasted text")

    def say(self, line):
        self.click(CHAT_INPUT)
        self.paste(line)
        self.key("Return")

    def _copy(self, window=None, timeout=5.0):
        """What ctrl+c in the focused window puts on the clipboard; None when nothing came."""
        marker = f"marker-{time.monotonic_ns()}"
        self.x.set_clipboard(marker)
        if window is not None:
            self.focus(window)
        self.key("ctrl+c")
        copied = wait_until(lambda: self.x.clipboard() != marker, timeout=timeout)
        return self.x.clipboard() if copied else None

    def log_text(self, timeout=5.0):
        """The chat log's text, copied as a person would; None when the copy did not happen."""
        self.click(CHAT_LOG)
        self.key("ctrl+a")
        return self._copy(timeout=timeout)

    def answers(self, timeout=1.0):
        """True when the window takes a click and keys and fills the clipboard within timeout:
        text typed into the chat input is copied back out, then removed again. A modal box
        open in this table keeps the click and the keys from the window, so this is false."""
        probe = f"probe{time.monotonic_ns() % 100000}"
        self.x.set_clipboard("marker")
        self.click(CHAT_INPUT)
        self.key("ctrl+a", "BackSpace")
        self.x.tool("xdotool", "type", probe)
        started = time.monotonic()
        self.key("ctrl+a", "ctrl+c")
        copied = wait_until(lambda: self.x.clipboard() == probe, timeout=10)
        elapsed = time.monotonic() - started
        self.key("ctrl+a", "BackSpace")
        return bool(copied) and elapsed < timeout

    def input_text(self, timeout=5.0):
        """The chat input's text, copied as a person would; None when the copy did not happen."""
        self.click(CHAT_INPUT)
        self.key("ctrl+a")
        return self._copy(timeout=timeout)

    def clear_log(self):
        """Empties the log as a user can: it is an editable text."""
        self.click(CHAT_LOG)
        self.key("ctrl+a", "Delete")

    def log_lines(self):
        text = self.log_text()
        return None if text is None else text.split("\n")

    def chat_lines(self):
        """The lines that arrived below the six pre-filled ones, the caret's empty line
        dropped; None when the log could not be copied."""
        lines = self.log_lines()
        if lines is None:
            return None
        if lines and lines[-1] == "":
            lines = lines[:-1]
        return lines[len(FRESH_LOG):]

    def dialogs(self, title):
        # xdotool matches names without regard to case; the titles must match exactly.
        return [w for w in self.x.windows(f"^{title}$")
                if self._window_pid(w) == self.process.pid
                and self.x.tool("xdotool", "getwindowname", str(w), check=False).strip() == title]

    def wait_dialog(self, title, timeout=10):
        found = wait_until(lambda: self.dialogs(title), timeout=timeout)
        return found[0] if found else None

    def answer_prompt(self, address=None):
        """Answers the "IP Address" prompt: with address, or with its default."""
        prompt = self.wait_dialog("IP Address")
        if prompt is None:
            raise RuntimeError("no host prompt")
        self.focus(prompt)
        if address is not None:
            self.key("ctrl+a")
            self.x.tool("xdotool", "type", "--delay", "20", address)
        self.key("Return")
        wait_until(lambda: not self.dialogs("IP Address"), timeout=5)

    def box_text(self, window):
        """The message of a message box, copied with ctrl+c as the box offers."""
        copied = self._copy(window)
        if copied is None:
            raise RuntimeError(f"message box {window} gave no text to copy")
        # Title, message and buttons, each between lines of dashes.
        parts = [part.strip("\n") for part in copied.split("---------------------------")]
        parts = [part for part in parts if part]
        return parts[1] if len(parts) >= 2 else copied

    def dismiss(self, title, timeout=10):
        """Closes the newest box with this title; returns its message, or None when no such box
        showed within timeout."""
        if not self.wait_dialog(title, timeout=timeout):
            return None
        # Window ids grow with each window a program makes: the newest box is the one on top,
        # the only one that takes keys while boxes are stacked.
        window = max(self.dialogs(title))
        text = self.box_text(window)
        self.focus(window)
        self.key("Return")
        if not wait_until(lambda: window not in self.dialogs(title), timeout=5):
            raise RuntimeError(f"box {window} ({text!r}) did not close")
        return text

    def tcp_sockets(self, state=None):
        """This table's TCP sockets as (local port, remote port, state, unsent, unread)."""
        table = _tcp_table(self.process.pid)
        found = [table[inode] for inode in _socket_inodes(self.process.pid) if inode in table]
        return [entry for entry in found if state is None or entry[2] == state]

    def relay_connections(self):
        """Connections this table has accepted on the game's port and not closed."""
        return len([s for s in self.tcp_sockets(TCP_ESTABLISHED) if s[0] == PORT])

    def listening(self):
        """True while this table listens on the game's port, as a relay host."""
        return any(s[0] == PORT for s in self.tcp_sockets(TCP_LISTEN))

    def joined(self):
        """True while this table's client connection to a relay host is open."""
        return any(s[1] == PORT and s[2] in (TCP_ESTABLISHED, TCP_CLOSE_WAIT)
                   for s in self.tcp_sockets())

    def resident_kib(self):
        return resident_kib(self.process.pid)

    def cpu_seconds(self):
        return cpu_seconds(self.process.pid)

    def open_descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def close(self, timeout=10):
        self.x.close_request(self.window)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        self.helper.kill()


class RawPeer:
    """A raw TCP peer of the relay host. A pumped peer is read all the time by the pump; one
    made with pump=None is read only when the test reads it, so it can stall. With wait=False
    the connect is only started: established() tells when it is done."""

    def __init__(self, pump, port=PORT, receive_buffer=None, timeout=30, wait=True,
                 address="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
        if receive_buffer:
            # Before connecting: it also sets the window offered to the relay.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        if wait:
            self.sock.settimeout(timeout)
            self.sock.connect((address, port))
        else:
            self.sock.setblocking(False)
            self.sock.connect_ex((address, port))
            self.sock.settimeout(timeout)
        self.pump = pump
        self._received = bytearray()
        self.ended = False  # end of stream or reset seen
        self._changed = threading.Condition()
        if pump:
            pump.add(self)

    def send(self, data):
        self.sock.sendall(data)

    def established(self):
        """True once a connect made without waiting has completed; asked when the socket
        is writable, which it becomes when the connect ends either way."""
        return self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0

    def _take(self, limit=1 << 20):
        """Reads what waits; called by the pump when the socket is readable."""
        try:
            chunk = self.sock.recv(limit, socket.MSG_DONTWAIT)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            chunk = b""
        self._store(chunk)
        return bool(chunk)

    def _store(self, chunk):
        """Keeps what came; an empty chunk is the end of the stream (or a reset)."""
        with self._changed:
            if chunk:
                self._received += chunk
            else:
                self.ended = True
            self._changed.notify_all()

    def received(self):
        with self._changed:
            return bytes(self._received)

    def received_size(self):
        with self._changed:
            return len(self._received)

    def wait_for(self, size, timeout=20):
        """Waits until size bytes have come (or the stream ended); True when they have. An
        unpumped peer is read here, only as far as needed."""
        deadline = time.monotonic() + timeout
        while True:
            with self._changed:
                if len(self._received) >= size or self.ended:
                    return len(self._received) >= size
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                if self.pump:
                    self._changed.wait(left)
                    continue
            self._read_blocking(min(left, 1.0), size - self.received_size())

    def read_to_end(self, timeout=20):
        """Reads an unpumped peer until its stream ends; True when it did within timeout."""
        assert self.pump is None
        deadline = time.monotonic() + timeout
        while not self.ended and time.monotonic() < deadline:
            self._read_blocking(min(deadline - time.monotonic(), 1.0))
        return self.ended

    def _read_blocking(self, timeout, limit=1 << 20):
        self.sock.settimeout(max(timeout, 0.001))
        try:
            chunk = self.sock.recv(max(1, min(limit, 1 << 20)))
        except socket.timeout:
            return
        except OSError:
            chunk = b""
        self._store(chunk)

    def finish(self, timeout=20):
        """Ends the stream cleanly: no more sending, then everything the relay still sends is
        read until it closes its end. Nothing is left unread, so no reset follows the close."""
        self.sock.shutdown(socket.SHUT_WR)
        deadline = time.monotonic() + timeout
        with self._changed:
            while not self.ended and time.monotonic() < deadline:
                self._changed.wait(deadline - time.monotonic())
            ended = self.ended
        self.close()
        return ended

    def reset(self):
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close()

    def close(self):
        if self.pump:
            self.pump.remove(self)
            self.pump = None
        self.sock.close()


class Pump:
    """One thread that reads every pumped raw peer as soon as bytes wait."""

    def __init__(self):
        self._selector = selectors.DefaultSelector()
        self._wake_read, self._wake_write = socket.socketpair()
        self._wake_read.setblocking(False)
        self._selector.register(self._wake_read, selectors.EVENT_READ, None)
        self._changes = []
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._running = True
        self._thread = threading.Thread(target=self._run, name="pump", daemon=True)
        self._thread.start()

    def _change(self, kind, peer):
        with self._lock:
            self._changes.append((kind, peer))
        self._wake_write.send(b"x")
        if kind == "remove":
            # The socket is closed right after: the pump must be done with it first.
            self._done.clear()
            with self._lock:
                self._changes.append(("sync", None))
            self._wake_write.send(b"x")
            self._done.wait(10)

    def add(self, peer):
        self._change("add", peer)

    def remove(self, peer):
        self._change("remove", peer)

    def _run(self):
        while self._running:
            for key, _ in self._selector.select(timeout=1.0):
                if key.data is None:
                    try:
                        self._wake_read.recv(4096)
                    except BlockingIOError:
                        pass
                    self._apply_changes()
                elif not key.data._take():
                    self._selector.unregister(key.fileobj)
            self._apply_changes()

    def _apply_changes(self):
        with self._lock:
            changes, self._changes = self._changes, []
        for kind, peer in changes:
            if kind == "add":
                self._selector.register(peer.sock, selectors.EVENT_READ, peer)
            elif kind == "remove":
                try:
                    self._selector.unregister(peer.sock)
                except (KeyError, ValueError):
                    pass
            elif kind == "sync":
                self._done.set()
            elif kind == "stop":
                self._running = False

    def stop(self):
        with self._lock:
            self._changes.append(("stop", None))
        self._wake_write.send(b"x")
        self._thread.join(10)
        self._selector.close()
        self._wake_read.close()
        self._wake_write.close()


class TableTestCase(unittest.TestCase):
    """A private network, a private X server and a pump for each test; the tables and peers
    it started are ended afterwards, and their output shown when the test failed."""

    program = os.environ.get("VARDIS", "vardis")

    def setUp(self):
        enter_private_network()
        self.x = Xvfb()
        self.tables = []
        self.peers = []
        self.pump = Pump()
        self.addCleanup(self._end_world)

    def failed(self):
        """True once this test has failed or raised, for clean-ups that show what they end."""
        result = self._outcome.result
        return any(test is self for test, _ in result.failures + result.errors)

    def _end_world(self):
        failed = self.failed()
        for peer in self.peers:
            peer.close()
        self.pump.stop()
        for table in self.tables:
            table.kill()
            if failed:
                print(f"\n--- vardis {table.process.pid} ---\n{table.helper.log()}")
            table.helper.release()
        if failed:
            print(f"\n--- Xvfb ---\n{self.x.log()}")
            print("\n--- what the harness did, newest last ---\n" + "\n".join(self.x.trace))
        self.x.stop()

    def start_table(self, **options):
        table = Table(self.x, self.program, **options)
        self.tables.append(table)
        return table

    def peer(self, pumped=True, **options):
        peer = RawPeer(self.pump if pumped else None, **options)
        self.peers.append(peer)
        return peer

    def peers_at_once(self, count, timeout=60):
        """count pumped peers whose connects start all at once, returned once every one is
        established or timeout has passed; one still connecting then may get in later."""
        peers = [self.peer(wait=False) for _ in range(count)]
        with selectors.DefaultSelector() as connecting:
            for peer in peers:
                connecting.register(peer.sock, selectors.EVENT_WRITE, peer)
            deadline = time.monotonic() + timeout
            while connecting.get_map() and time.monotonic() < deadline:
                for key, _ in connecting.select(timeout=0.5):
                    if key.data.established():
                        connecting.unregister(key.fileobj)
        return peers
