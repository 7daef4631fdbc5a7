#!/usr/bin/env python3
"""Makes the README's picture: two real game tables under a private Xvfb, one hosting, both
chatting, and the host's window captured mid-chat.

    python3 scripts/screenshot.py [OUTPUT.png]     (default docs/screenshot.png)

Needs a built tree (make build; VARDIS names another program), port 10000 free (run it in a
network namespace of its own when something else holds it), and x11-apps and netpbm for the
capture (xwd, xwdtopnm, pnmtopng)."""

import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import CLIENT_BUTTON, SERVER_BUTTON, Table, Xvfb, port_free, wait_until  # noqa: E402

LINES = [
    ("host", "こんばんは、始めましょうか"),
    ("guest", "Hi! Player 2 here, ready when you are"),
    ("host", "サイコロ振ります"),
    ("guest", "Good luck :)"),
]


def main():
    output = os.path.abspath(sys.argv[1] if len(sys.argv) > 1
                             else os.path.join(ROOT, "docs", "screenshot.png"))
    program = os.environ.get("VARDIS", os.path.join(ROOT, "build", "src", "app", "vardis"))
    missing = [tool for tool in ("xwd", "xwdtopnm", "pnmtopng") if not shutil.which(tool)]
    if missing:
        sys.exit("screenshot: missing " + ", ".join(missing) + " (apt-get install x11-apps netpbm)")
    if not port_free(10000):
        sys.exit("screenshot: port 10000 is taken; run it inside its own network namespace")

    x = Xvfb()
    tables = []
    try:
        host = Table(x, program)
        tables.append(host)
        host.click(SERVER_BUTTON)
        if not wait_until(lambda: host.caption() == "Vardis - Server"):
            sys.exit("screenshot: the host did not start")
        guest = Table(x, program)
        tables.append(guest)
        guest.click(CLIENT_BUTTON)
        guest.answer_prompt()
        if not wait_until(lambda: guest.caption() == "Vardis - Client"):
            sys.exit("screenshot: the guest did not join")
        # Each line is back in the host's log before the next is typed: the order stays.
        for who, line in LINES:
            (host if who == "host" else guest).say(line)
            if not wait_until(lambda: line in (host.log_text() or ""), timeout=10):
                sys.exit(f"screenshot: {line!r} did not reach the host's log")
        # Leave the host's input focused and empty, as after sending.
        host.click((200, 556))
        host.key("End")
        capture = subprocess.run(
            f"xwd -silent -id {host.window} | xwdtopnm 2>/dev/null | pnmtopng > '{output}'",
            shell=True, env=x.env(), timeout=30)
        if capture.returncode != 0:
            sys.exit("screenshot: capture failed")
        print(output)
    finally:
        for table in tables:
            table.kill()
        x.stop()


if __name__ == "__main__":
    main()
