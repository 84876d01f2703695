#!/usr/bin/env python3
"""Prints what a screen reader is told about a program's windows, read over
AT-SPI (the accessibility bus) with pyatspi, as a screen reader reads it:
one line per object, indented by depth: ROLE<TAB>NAME<TAB>STATES.

    atspi_tree.py PID [SECONDS]

Waits up to SECONDS (10) for the program to show up on the bus. Exit 77
when pyatspi is missing."""
import sys
import time

try:
    import pyatspi
except ImportError:
    print("pyatspi missing", file=sys.stderr)
    sys.exit(77)


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def dump(node, depth, out):
    if node is None or depth > 30:
        return
    states = node.getState()
    marks = [n for n, s in (("focusable", pyatspi.STATE_FOCUSABLE),
                            ("focused", pyatspi.STATE_FOCUSED),
                            ("checked", pyatspi.STATE_CHECKED),
                            ("showing", pyatspi.STATE_SHOWING)) if states.contains(s)]
    name = (node.name or "").replace("\t", " ").replace("\n", " ")
    out.append("  " * depth + node.getRoleName() + "\t" + name + "\t" + ",".join(marks))
    for i in range(node.childCount):
        dump(node.getChildAtIndex(i), depth + 1, out)


def main():
    pid = int(sys.argv[1])
    wait = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    deadline = time.time() + wait
    app = None
    while app is None and time.time() < deadline:
        app = find_app(pid)
        if app is None or app.childCount == 0:
            app = None
            time.sleep(0.2)
    if app is None:
        print("the program is not on the accessibility bus", file=sys.stderr)
        return 1
    out = []
    dump(app, 0, out)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
