"""Reads a program's accessibility tree over AT-SPI, as a screen reader does, and prints it as
JSON. Runs under Debian's own python3, which has the AT-SPI bindings.

    atspi_reader.py tree PID              the tree of the application with that process id
    atspi_reader.py insert PID NAME TEXT SECS
        prints the text inserted anywhere in the application until NAME's holds TEXT
    atspi_reader.py shown PID TEXT SECS
        prints the objects the application shows until one is named TEXT, with the object
        that has the focus at that moment; PID 0 listens before any application starts, for
        whichever is on the bus, which an application then learns as it starts
    atspi_reader.py told PID LINES SECS
        the same until the notifications told LINES lines, "N new lines" counting N
    atspi_reader.py rows PID NAME ROWS SECS
        watches the list named NAME in the application's shown windows until it shows exactly
        the rows ROWS (a JSON list; [] for the list there and hidden): prints "ready" once it
        has read it a first time, then each change with its CLOCK_MONOTONIC time, and what
        has the focus at the end
    atspi_reader.py includes PID NAME ROW SECS [LEAST]
        the same until one of the list's rows is ROW ("": any) and it has LEAST rows at least,
        however many others it has, telling the number of rows read each time it changed"""

import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def application(pid, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and pid in (0, app.get_process_id()) and app.get_child_count():
                    return app
            except GLib.Error:
                continue
        time.sleep(0.1)
    return None


def node(accessible, depth=0):
    entry = {"name": accessible.get_name(), "role": accessible.get_role_name(), "children": []}
    text = accessible.get_text_iface()
    if text is not None:
        entry["text"] = text.get_text(0, text.get_character_count())
    if depth < 30:
        for i in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(i)
            if child is not None:
                entry["children"].append(node(child, depth + 1))
    return entry


def wait_insert(pid, source, wanted, seconds):
    seen = []
    loop = GLib.MainLoop()

    def on_event(event):
        try:
            if event.source.get_process_id() != pid:
                return
        except GLib.Error:
            return
        text = event.any_data if isinstance(event.any_data, str) else ""
        seen.append({"source": event.source.get_name(), "role": event.source.get_role_name(),
                     "text": text})
        if wanted in text and seen[-1]["source"] == source:
            loop.quit()

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:text-changed:insert")
    print(json.dumps({"ready": True}), flush=True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    listener.deregister("object:text-changed:insert")
    return seen


def focused(app):
    def visit(accessible, depth=0):
        if accessible.get_state_set().contains(Atspi.StateType.FOCUSED):
            return accessible.get_name()
        if depth < 30:
            for i in range(accessible.get_child_count()):
                child = accessible.get_child_at_index(i)
                if child is not None:
                    name = visit(child, depth + 1)
                    if name is not None:
                        return name
        return None
    return visit(app)


def lines_told(name):
    words = name.split()
    if len(words) == 3 and words[0].isdigit() and words[1:] == ["new", "lines"]:
        return int(words[0])
    return 1


def wait_shown(pid, done, seconds):
    seen = []
    loop = GLib.MainLoop()

    def on_event(event):
        try:
            if pid not in (0, event.source.get_process_id()) or not event.detail1:
                return
            # Read at once, as a screen reader does when the event reaches it.
            seen.append({"name": event.source.get_name(),
                         "role": event.source.get_role_name()})
        except GLib.Error:
            return
        if done(seen):
            loop.quit()

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:state-changed:showing")
    print(json.dumps({"ready": True}), flush=True)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    loop.run()
    listener.deregister("object:state-changed:showing")
    app = application(pid)
    return {"shown": seen, "focus": focused(app) if app is not None else None}


def find(accessible, name, role, depth=0):
    if accessible.get_name() == name and accessible.get_role_name() == role:
        return accessible
    if depth < 30:
        for i in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(i)
            if child is not None:
                found = find(child, name, role, depth + 1)
                if found is not None:
                    return found
    return None


class ListChanged(Exception):
    """A row went away between counting the rows and reading them."""


def shown_rows(app, name):
    """The rows of the list named name in a shown window; "hidden" for such a list not shown,
    None when no shown window has one."""
    showing = Atspi.StateType.SHOWING
    for i in range(app.get_child_count()):
        window = app.get_child_at_index(i)
        if window is None or not window.get_state_set().contains(showing):
            continue
        found = find(window, name, "list")
        if found is not None:
            if not found.get_state_set().contains(showing):
                return "hidden"
            rows = [found.get_child_at_index(row) for row in range(found.get_child_count())]
            if None in rows:
                raise ListChanged()
            return [row.get_name() for row in rows]
    return None


def watch_rows(app, name, wanted, seconds):
    """Reads the list until it shows wanted, [] meaning a list there and hidden."""
    # Read afresh each time: the window sends no events nobody asked for, so a cache would
    # keep the first rows.
    app.set_cache_mask(Atspi.Cache.NONE)
    wanted = wanted or "hidden"
    changes = []
    deadline = time.monotonic() + seconds
    last = False
    while True:
        try:
            rows = shown_rows(app, name)
        except (GLib.Error, ListChanged):
            # A window or a row went away while it was read: read again.
            rows = last
        now = time.monotonic()
        if rows != last:
            if not changes:
                print(json.dumps({"ready": True}), flush=True)
            changes.append({"at": now, "rows": rows})
            last = rows
        if rows == wanted or now > deadline:
            break
        time.sleep(0.01)
    try:
        focus = focused(app)
    except GLib.Error:
        focus = None
    return {"changes": changes, "done": last == wanted, "focus": focus}


def watch_includes(app, name, wanted, seconds, least=0):
    """Reads the list until one of its rows is wanted ("": any), among however many others,
    and it has at least least rows; tells how many rows it read each time the count changed."""
    app.set_cache_mask(Atspi.Cache.NONE)
    counts = []
    deadline = time.monotonic() + seconds
    found = False
    print(json.dumps({"ready": True}), flush=True)
    while not found and time.monotonic() < deadline:
        try:
            rows = shown_rows(app, name)
        except (GLib.Error, ListChanged):
            continue
        rows = rows if isinstance(rows, list) else []
        found = (not wanted or wanted in rows) and len(rows) >= least
        if not counts or counts[-1]["rows"] != len(rows) or found:
            counts.append({"at": time.monotonic(), "rows": len(rows)})
        time.sleep(0.01)
    return {"changes": counts, "done": found}


def main():
    mode, pid = sys.argv[1], int(sys.argv[2])
    if mode == "shown":
        wanted = sys.argv[3]
        print(json.dumps(wait_shown(pid, lambda seen: seen[-1]["name"] == wanted,
                                    float(sys.argv[4]))))
        return 0
    if mode == "told":
        lines = int(sys.argv[3])

        def done(seen):
            return sum(lines_told(e["name"]) for e in seen if e["role"] == "notification") >= lines
        print(json.dumps(wait_shown(pid, done, float(sys.argv[4]))))
        return 0
    app = application(pid)
    if app is None:
        print(json.dumps({"error": f"no application with pid {pid} on the accessibility bus"}))
        return 1
    if mode == "tree":
        print(json.dumps(node(app)))
    elif mode == "includes":
        least = int(sys.argv[6]) if len(sys.argv) > 6 else 0
        print(json.dumps(watch_includes(app, sys.argv[3], sys.argv[4], float(sys.argv[5]),
                                        least)))
    elif mode == "rows":
        print(json.dumps(watch_rows(app, sys.argv[3], json.loads(sys.argv[4]),
                                    float(sys.argv[5]))))
    else:
        print(json.dumps({"events": wait_insert(pid, sys.argv[3], sys.argv[4],
                                                 float(sys.argv[5]))}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
