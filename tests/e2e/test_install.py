"""The Debian package and `cmake --install`, checked with Debian's own tools, without installing
anything into this machine."""

import os
import re
import select
import signal
import socket
import struct
import subprocess
import tempfile
import unittest

BUILD = os.path.abspath(os.environ.get("VARDIS_BUILD", "build"))

ICON_SIZES = (16, 22, 24, 48, 64, 128, 256)
METAINFO = "usr/share/metainfo/org.example.vardis.metainfo.xml"
UNIT = "usr/lib/systemd/system/vardis-relay.service"
# The two packages, as Debian ships a game and its server.
PACKAGES = {
    "vardis": {
        "section": "games",
        "files": {
            "usr/games/vardis",
            "usr/share/applications/vardis.desktop",
            "usr/share/icons/hicolor/32x32/apps/vardis.xpm",
            METAINFO,
            "usr/share/man/man6/vardis.6.gz",
            "usr/share/doc/vardis/copyright",
            "usr/share/doc/vardis/changelog.gz",
        } | {f"usr/share/icons/hicolor/{n}x{n}/apps/vardis.png" for n in ICON_SIZES},
        "libraries": ("libqt6core6", "libqt6dbus6", "libqt6widgets6", "libc6"),
    },
    "vardis-relay": {
        "section": "net",
        "files": {
            "usr/bin/vardis-relay",
            UNIT,
            "usr/share/man/man1/vardis-relay.1.gz",
            "usr/share/doc/vardis-relay/copyright",
            "usr/share/doc/vardis-relay/changelog.gz",
        },
        "libraries": ("libqt6core6", "libqt6dbus6", "libc6"),
    },
}


def run(*args, timeout=120, **options):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, **options)


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise RuntimeError("no project version in the build's cache")


def png_size(path):
    with open(path, "rb") as png:
        head = png.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


class Package(unittest.TestCase):
    """`cpack` makes both .deb files from the test build; every check works on the files or on
    copies unpacked into a temporary folder: each package alone, and both into one tree."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="vardis-package-")
        made = run("cpack", "-G", "DEB", "-B", cls.work.name, cwd=BUILD, timeout=300)
        if made.returncode != 0:
            raise RuntimeError("cpack failed: " + made.stdout + made.stderr)
        cls.version = project_version()
        cls.arch = run("dpkg", "--print-architecture").stdout.strip()
        cls.debs = {name: os.path.join(cls.work.name, f"{name}_{cls.version}_{cls.arch}.deb")
                    for name in PACKAGES}
        cls.roots = {name: os.path.join(cls.work.name, name) for name in PACKAGES}
        cls.together = os.path.join(cls.work.name, "together")
        for name, deb in cls.debs.items():
            for root in (cls.roots[name], cls.together):
                unpacked = run("dpkg-deb", "-x", deb, root)
                if unpacked.returncode != 0:
                    raise RuntimeError("dpkg-deb -x failed: " + unpacked.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def path(self, package, relative):
        return os.path.join(self.roots[package], relative)

    def test_metadata(self):
        for name, expected in PACKAGES.items():
            with self.subTest(package=name):
                deb = self.debs[name]
                field = lambda key: run("dpkg-deb", "-f", deb, key).stdout.strip()  # noqa: E731
                self.assertEqual(field("Package"), name)
                self.assertEqual(field("Version"), self.version)
                self.assertEqual(field("Architecture"), self.arch)
                self.assertEqual(field("Section"), expected["section"])
                depends = [d.strip() for d in field("Depends").split(",")]
                # Computed from the binaries, not written by hand.
                for library in expected["libraries"]:
                    self.assertTrue(any(d.startswith(library + " ") for d in depends), depends)
                # The font is the window's; the relay needs neither it nor a widget library.
                font = "fonts-ipafont-gothic | fonts-noto-cjk"
                self.assertEqual(font in depends, name == "vardis", depends)
                # Both announce or find relay hosts through the mDNS responder when it runs.
                self.assertEqual(field("Recommends"), "avahi-daemon")
                if name == "vardis-relay":
                    self.assertFalse([d for d in depends if d.startswith(("libqt6gui",
                                                                          "libqt6widgets"))])
                info = run("dpkg-deb", "-I", deb)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertIn("md5sums", info.stdout)

    def files_of(self, deb):
        listing = run("dpkg-deb", "-c", deb)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        files, modes = set(), {}
        for line in listing.stdout.splitlines():
            mode, owner, *_, name = line.split()
            self.assertEqual(owner, "root/root", line)
            if not mode.startswith("d"):
                name = name.removeprefix("./")
                files.add(name)
                modes[name] = mode
        return files, modes

    def test_file_lists_apart_and_together(self):
        lists = {}
        for (name, expected), program in zip(PACKAGES.items(),
                                             ("usr/games/vardis", "usr/bin/vardis-relay")):
            with self.subTest(package=name):
                files, modes = self.files_of(self.debs[name])
                self.assertEqual(files, expected["files"])
                self.assertEqual(modes[program], "-rwxr-xr-x")
                lists[name] = files
        # Both install side by side: no file is in both, and one tree holds them all.
        self.assertEqual(lists["vardis"] & lists["vardis-relay"], set())
        for name in lists["vardis"] | lists["vardis-relay"]:
            self.assertTrue(os.path.isfile(os.path.join(self.together, name)), name)
        for size in ICON_SIZES:
            self.assertEqual(png_size(self.path("vardis", f"usr/share/icons/hicolor/{size}x{size}"
                                                "/apps/vardis.png")), (size, size))

    def test_lintian_is_clean_for_both(self):
        lint = run("lintian", *self.debs.values(), timeout=300)
        complaints = [line for line in lint.stdout.splitlines()
                      if line.startswith(("E:", "W:"))]
        self.assertEqual(complaints, [])
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)

    def test_desktop_entry_and_metainfo_validate(self):
        entry = run("desktop-file-validate",
                    self.path("vardis", "usr/share/applications/vardis.desktop"))
        self.assertEqual(entry.returncode, 0, entry.stdout + entry.stderr)
        self.assertEqual(entry.stdout.strip(), "")
        metainfo = run("appstreamcli", "validate", "--pedantic", "--no-net",
                       self.path("vardis", METAINFO))
        self.assertEqual(metainfo.returncode, 0, metainfo.stdout + metainfo.stderr)

    def test_service_unit_verifies(self):
        with open(self.path("vardis-relay", UNIT)) as unit:
            text = unit.read()
        for setting in ("DynamicUser=yes", "NoNewPrivileges=yes", "ProtectSystem=strict",
                        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX", "Restart=on-failure"):
            self.assertIn(setting + "\n", text)
        # Up after the network, restarted after a pause however often it fails, except for a
        # bad argument, and without a privilege it does not need.
        for setting in ("Wants=network-online.target", "After=network-online.target",
                        "StartLimitIntervalSec=0", "RestartSec=5", "RestartPreventExitStatus=2",
                        "CapabilityBoundingSet=", "PrivateUsers=yes",
                        "SystemCallFilter=@system-service", "MemoryDenyWriteExecute=yes"):
            self.assertIn("\n" + setting + "\n", text)
        # systemd-analyze looks for the program on this machine: point the copy at the
        # unpacked one, and man at the unpacked manual pages.
        self.assertIn("ExecStart=/usr/bin/vardis-relay\n", text)
        copy = os.path.join(self.work.name, "vardis-relay.service")
        with open(copy, "w") as unit:
            unit.write(text.replace("ExecStart=/usr/bin/vardis-relay",
                                    "ExecStart=" + self.path("vardis-relay",
                                                             "usr/bin/vardis-relay")))
        env = dict(os.environ, MANPATH=self.path("vardis-relay", "usr/share/man"))
        verify = run("systemd-analyze", "verify", copy, env=env)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
        self.assertEqual(verify.stderr.strip(), "")
        # What is left is the relay's job: the host's network, and the system bus it announces
        # itself on.
        security = run("systemd-analyze", "security", "--offline=yes", copy, env=env)
        level = re.search(r"Overall exposure level for vardis-relay\.service: (\d+\.\d)",
                          security.stdout)
        self.assertTrue(level, security.stdout + security.stderr)
        self.assertLess(float(level.group(1)), 3.0, security.stdout)

    def test_each_package_alone_runs_its_program(self):
        for program, name in (("usr/bin/vardis-relay", "vardis-relay"),
                              ("usr/games/vardis", "vardis")):
            printed = run(self.path(name, program), "--version", timeout=10)
            self.assertEqual(printed.returncode, 0, printed.stderr)
            self.assertEqual(printed.stdout, f"{name} {self.version}\n")

    def test_unpacked_relay_relays_and_ends_on_sigterm(self):
        relay = subprocess.Popen([self.path("vardis-relay", "usr/bin/vardis-relay"),
                                  "--listen", "127.0.0.1",
                                  "--port", "0"], stderr=subprocess.PIPE, text=True)
        try:
            ready, _, _ = select.select([relay.stderr], [], [], 10)
            self.assertTrue(ready, "no start line")
            start = relay.stderr.readline()
            match = re.fullmatch(r"vardis-relay: listening on 127\.0\.0\.1 port (\d+)\n", start)
            self.assertTrue(match, start)
            port = int(match.group(1))
            with socket.create_connection(("127.0.0.1", port), timeout=5) as a, \
                    socket.create_connection(("127.0.0.1", port), timeout=5) as b:
                self.assertRegex(relay.stderr.readline(), r" joined, 1 connection\n$")
                self.assertRegex(relay.stderr.readline(), r" joined, 2 connections\n$")
                a.sendall("テーブルへ".encode("shift_jis"))
                expected = "テーブルへ".encode("shift_jis")
                received = b""
                while len(received) < len(expected):
                    chunk = b.recv(100)
                    self.assertTrue(chunk, "relay closed the stream")
                    received += chunk
                self.assertEqual(received, expected)
                relay.send_signal(signal.SIGTERM)
                self.assertEqual(relay.wait(10), 0)
                self.assertEqual(b.recv(100), b"")
        finally:
            if relay.poll() is None:
                relay.kill()
                relay.wait(5)
            relay.stderr.close()


class Install(unittest.TestCase):
    def test_cmake_install_lays_out_the_programs_desktop_entry_and_icon(self):
        with tempfile.TemporaryDirectory() as prefix:
            installed = run("cmake", "--install", BUILD, "--prefix", prefix, timeout=60)
            self.assertEqual(installed.returncode, 0, installed.stderr)
            for path in ("games/vardis", "bin/vardis-relay"):
                self.assertTrue(os.access(os.path.join(prefix, path), os.X_OK), path)
            # The menu entry's Exec=vardis, as a PATH with the prefix's bin finds it.
            self.assertEqual(os.readlink(os.path.join(prefix, "bin/vardis")), "../games/vardis")
            found = run("vardis", "--version", timeout=10,
                        env=dict(os.environ, PATH=os.path.join(prefix, "bin") + ":/usr/bin:/bin"))
            self.assertEqual(found.returncode, 0, found.stderr)
            self.assertEqual(found.stdout, f"vardis {project_version()}\n")
            entry = os.path.join(prefix, "share/applications/vardis.desktop")
            check = run("desktop-file-validate", entry, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout.strip(), "", check.stdout)
            icon = os.path.join(prefix, "share/icons/hicolor/32x32/apps/vardis.xpm")
            with open(icon) as xpm:
                self.assertIn('"32 32 5 1"', xpm.read())


if __name__ == "__main__":
    unittest.main()
