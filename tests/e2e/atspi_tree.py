"""Prints the accessible tree of one application, as the accessibility bus
shows it, as one line of JSON for every line read from standard input. Run
in a process of its own with the session bus of the test in
DBUS_SESSION_BUS_ADDRESS: the AT-SPI client binds to the buses it finds
when it starts.

    atspi_tree.py APPLICATION-NAME TIMEOUT-SECONDS
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def node(acc, depth=0):
    try:
        states = acc.get_state_set()
        attributes = acc.get_attributes() or {}
        out = {
            "role": acc.get_role_name(),
            "name": acc.get_name(),
            "states": [s.value_nick for s in states.get_states()],
            "attributes": dict(attributes),
            "text": None,
            "children": [],
        }
        if "Text" in acc.get_interfaces():
            out["text"] = Atspi.Text.get_text(acc, 0, 200)
        if depth < 60:
            for i in range(acc.get_child_count()):
                child = acc.get_child_at_index(i)
                if child is not None:
                    out["children"].append(node(child, depth + 1))
        return out
    except gi.repository.GLib.Error as e:
        return {"role": "error", "name": str(e), "states": [], "attributes": {}, "text": None, "children": []}


def find_app(name, timeout):
    deadline = time.monotonic() + timeout
    while True:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_name() == name:
                return app
        if time.monotonic() > deadline:
            names = [desktop.get_child_at_index(i).get_name() for i in range(desktop.get_child_count())]
            raise SystemExit(f"no application {name!r} on the accessibility bus; there are {names}")
        time.sleep(0.2)


def main():
    name, timeout = sys.argv[1], float(sys.argv[2])
    Atspi.init()
    app = find_app(name, timeout)
    for _ in sys.stdin:
        print(json.dumps(node(app)), flush=True)


if __name__ == "__main__":
    main()
