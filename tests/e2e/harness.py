"""Drives real vardis processes under Xvfb as a person would: clicks, keys, the clipboard and
the window manager's close request. Standard library only, plus xdotool and xclip."""

import os
import select
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

# Places in the game table's client area.
SERVER_BUTTON = (45, 20)
CLIENT_BUTTON = (45, 48)
CHAT_LOG = (200, 480)
CHAT_INPUT = (200, 556)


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


class Xvfb:
    """A private X server on a free display."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        # Read the whole line: the server writes the number and its newline apart, and dies
        # of the second write if the pipe is gone by then.
        written = b""
        deadline = time.monotonic() + 20
        while not written.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 32) if ready else b""
            if not chunk:
                break
            written += chunk
        number = written.decode().strip() if written.endswith(b"\n") else ""
        os.close(read_end)
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.number = int(number)
        self.display = f":{self.number}"
        self.runtime_dir = tempfile.mkdtemp(prefix="vardis-e2e-")
        os.chmod(self.runtime_dir, 0o700)

    def env(self):
        env = dict(os.environ)
        env.update(DISPLAY=self.display, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=self.runtime_dir)
        return env

    def tool(self, *args, check=True, input=None, timeout=10):
        result = subprocess.run(list(args), env=self.env(), input=input, capture_output=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise RuntimeError(f"{args[0]} failed: {result.stderr.decode(errors='replace')}")
        return result.stdout.decode("utf-8", errors="replace")

    def set_clipboard(self, text):
        # xclip stays behind to serve the selection: give it no pipes to hold open.
        holder = subprocess.Popen(["xclip", "-selection", "clipboard"], env=self.env(),
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        holder.communicate(text.encode("utf-8"), timeout=5)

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

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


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


def send_close_request(display_number, window):
    """Sends the standard close request (WM_DELETE_WINDOW), as a window manager does."""
    with socket.socket(socket.AF_UNIX) as sock:
        sock.connect(f"/tmp/.X11-unix/X{display_number}")
        sock.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
        head = _recv_exact(sock, 8)
        if head[0] != 1:
            raise RuntimeError("X server refused the connection")
        _recv_exact(sock, struct.unpack("<H", head[6:8])[0] * 4)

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
        # A fresh X server can refuse a connection for a moment; try the start again then.
        for _ in range(3):
            self.output = tempfile.TemporaryFile()
            self.process = subprocess.Popen(args, env=env, stdout=self.output,
                                            stderr=subprocess.STDOUT, preexec_fn=preexec)
            if wait_until(lambda: self._find_window() or self.process.poll() is not None,
                          timeout=20) and self.window:
                return
            self.kill()
            self.output.seek(0)
            log = self.output.read()[-2000:].decode(errors="replace")
            if "could not connect to display" not in log:
                break
            time.sleep(0.5)
        raise RuntimeError("the game window did not show: " + log)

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
        feeder = subprocess.Popen(["xclip", "-selection", "clipboard", "-loops", "1", "-quiet"],
                                  env=self.x.env(), stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        feeder.stdin.write(text.encode("utf-8"))
        feeder.stdin.close()
        time.sleep(0.1)
        self.key("ctrl+v")
        try:
            feeder.wait(5)
        except subprocess.TimeoutExpired:
            feeder.kill()

    def say(self, line):
        self.click(CHAT_INPUT)
        self.paste(line)
        self.key("Return")

    def log_text(self, timeout=5.0):
        """The chat log's text, copied as a person would; None when the copy did not happen."""
        marker = f"marker-{time.monotonic_ns()}"
        self.x.set_clipboard(marker)
        self.click(CHAT_LOG)
        self.key("ctrl+a", "ctrl+c")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.x.tool("xclip", "-o", "-selection", "clipboard", check=False,
                               timeout=5)
            if text != marker:
                return text
            time.sleep(0.05)
        return None

    def answers(self, timeout=1.0):
        """True when the window takes a click and keys and fills the clipboard within timeout:
        text typed into the chat input is copied back out, then removed again."""
        probe = f"probe{time.monotonic_ns() % 100000}"
        self.x.set_clipboard("marker")
        self.click(CHAT_INPUT)
        self.key("ctrl+a", "BackSpace")
        self.x.tool("xdotool", "type", probe)
        started = time.monotonic()
        self.key("ctrl+a", "ctrl+c")
        copied = wait_until(lambda: self.x.tool("xclip", "-o", "-selection", "clipboard",
                                                check=False) == probe, timeout=10)
        elapsed = time.monotonic() - started
        self.key("ctrl+a", "BackSpace")
        return bool(copied) and elapsed < timeout

    def clear_log(self):
        """Empties the log as a user can: it is an editable text."""
        self.click(CHAT_LOG)
        self.key("ctrl+a", "Delete")

    def log_lines(self):
        text = self.log_text()
        return None if text is None else text.split("\n")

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

    def dismiss(self, title):
        window = self.wait_dialog(title)
        if window is None:
            return False
        self.focus(window)
        self.key("Return")
        return bool(wait_until(lambda: window not in self.dialogs(title), timeout=5))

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
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(5)


def port_free(port):
    with socket.socket() as probe:
        # As the relay binds: connections lingering from an earlier run do not count.
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


class TableTestCase(unittest.TestCase):
    """A private X server for each test, and the tables it started ended afterwards."""

    program = os.environ.get("VARDIS", "vardis")

    def setUp(self):
        self.x = Xvfb()
        self.tables = []

    def tearDown(self):
        for table in self.tables:
            table.kill()
        self.x.stop()

    def start_table(self, **options):
        table = Table(self.x, self.program, **options)
        self.tables.append(table)
        return table
