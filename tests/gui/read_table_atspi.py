#!/usr/bin/python3
# Reads a table of a running program through the AT-SPI bus, as a screen
# reader does: the program by its process id, the table by its accessible
# name. Prints the row and column counts, the column titles and the cells of
# the first rows, one row a line, cells separated by tabs.
#
#   read_table_atspi.py PID NAME [ROWS]
import sys
import time

import pyatspi

pid, name = int(sys.argv[1]), sys.argv[2]
rows_wanted = int(sys.argv[3]) if len(sys.argv) > 3 else 3


TABLES = (pyatspi.ROLE_TABLE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_TREE)


def find(node, named=False, depth=0):
    """The table named NAME, or the first table inside the control of that name."""
    if node is None or depth > 40:
        return None
    try:
        named = named or node.name == name
        if named and node.getRole() in TABLES:
            return node
        for i in range(node.childCount):
            hit = find(node.getChildAtIndex(i), named, depth + 1)
            if hit is not None:
                return hit
    except Exception:
        return None
    return None


deadline = time.time() + 10
table = None
while table is None and time.time() < deadline:
    for app in pyatspi.Registry.getDesktop(0):
        try:
            if app is not None and app.get_process_id() == pid:
                table = find(app)
        except Exception:
            pass
        if table is not None:
            break
    if table is None:
        time.sleep(0.2)
def dump(node, depth=0):
    if node is None or depth > 8:
        return
    try:
        print("  " * depth + "%s %r" % (node.getRoleName(), node.name), file=sys.stderr)
        for i in range(min(node.childCount, 80)):
            dump(node.getChildAtIndex(i), depth + 1)
    except Exception as e:
        print("  " * depth + "(%s)" % e, file=sys.stderr)


if table is None:
    print("no table named %r in process %d; the programs on the bus:" % (name, pid),
          file=sys.stderr)
    for app in pyatspi.Registry.getDesktop(0):
        try:
            print("%s pid %d" % (app.name, app.get_process_id()), file=sys.stderr)
            if app.get_process_id() == pid:
                dump(app)
        except Exception as e:
            print("(%s)" % e, file=sys.stderr)
    sys.exit(1)
t = table.queryTable()
print(t.nRows, t.nColumns)
print("\t".join(t.getColumnDescription(c) for c in range(t.nColumns)))
for r in range(min(rows_wanted, t.nRows)):
    print("\t".join(t.getAccessibleAt(r, c).name for c in range(t.nColumns)))
