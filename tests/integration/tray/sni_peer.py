#!/usr/bin/python3
"""A tray host's side of the StatusNotifierItem and dbusmenu protocols, for the tray tests.

Talks to the bus in DBUS_SESSION_BUS_ADDRESS and prints one JSON document per answer:
  find                          the first org.kde.StatusNotifierItem-* name on the bus
  item NAME                     the item's properties
  layout NAME                   the menu as a host reads it (GetLayout 0 -1 [])
  activate NAME                 the primary click (Activate 0 0)
  secondary NAME                the middle click (SecondaryActivate 0 0)
  click NAME LABEL              a "clicked" event on the item with this label
  event NAME ID EVENT           any event on a numeric item id (prints the D-Bus error, if any)
  wait-label NAME LABEL SECS    prints "ready", then the first ItemsPropertiesUpdated that sets LABEL
  watcher SECS                  a StatusNotifierWatcher: prints "ready", then one line per registration
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"


def out(value):
    print(json.dumps(value), flush=True)


def plain(v):
    """dbus-python values to JSON-able ones."""
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, dbus.Array) and v.signature == "y":
        return len(v)  # pixel bytes: only their number matters here
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    return v


def node(layout):
    item_id, props, children = layout
    return {"id": int(item_id), "props": plain(props), "children": [node(c) for c in children]}


def menu(bus, name):
    return dbus.Interface(bus.get_object(name, "/MenuBar"), MENU)


def find_id(bus, name, label):
    _, root = menu(bus, name).GetLayout(0, -1, dbus.Array([], signature="s"))
    for child in node(root)["children"]:
        if child["props"].get("label") == label:
            return child["id"]
    raise SystemExit("no menu item labelled %r" % label)


def main(argv):
    cmd = argv[1]
    if cmd in ("wait-label", "watcher"):
        DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    if cmd == "find":
        names = [str(n) for n in bus.list_names() if str(n).startswith(ITEM + "-")]
        out(sorted(names)[0] if names else None)
    elif cmd == "item":
        props = dbus.Interface(bus.get_object(argv[2], "/StatusNotifierItem"), PROPS).GetAll(ITEM)
        out(plain(props))
    elif cmd == "layout":
        m = menu(bus, argv[2])
        revision, root = m.GetLayout(0, -1, dbus.Array([], signature="s"))
        version = dbus.Interface(bus.get_object(argv[2], "/MenuBar"), PROPS).Get(MENU, "Version")
        out({"revision": int(revision), "version": int(version), "root": node(root)})
    elif cmd == "activate":
        dbus.Interface(bus.get_object(argv[2], "/StatusNotifierItem"), ITEM).Activate(0, 0)
        out("ok")
    elif cmd == "secondary":
        dbus.Interface(bus.get_object(argv[2], "/StatusNotifierItem"), ITEM).SecondaryActivate(0, 0)
        out("ok")
    elif cmd == "click":
        item_id = find_id(bus, argv[2], argv[3])
        menu(bus, argv[2]).Event(item_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        out(item_id)
    elif cmd == "event":
        try:
            menu(bus, argv[2]).Event(int(argv[3]), argv[4], dbus.Int32(0, variant_level=1), dbus.UInt32(0))
            out("ok")
        except dbus.DBusException as e:
            out(e.get_dbus_name())
    elif cmd == "wait-label":
        name, label, secs = argv[2], argv[3], float(argv[4])
        loop = GLib.MainLoop()
        seen = {"layout_updated": 0}

        def on_props(updated, removed):
            for item_id, props in updated:
                if plain(props).get("label") == label:
                    out({"id": int(item_id), "props": plain(props), "layout_updated": seen["layout_updated"]})
                    loop.quit()

        def on_layout(revision, parent):
            seen["layout_updated"] += 1

        bus.add_signal_receiver(on_props, "ItemsPropertiesUpdated", MENU, name, "/MenuBar")
        bus.add_signal_receiver(on_layout, "LayoutUpdated", MENU, name, "/MenuBar")
        bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")  # round trip: matches are in place
        bus.list_names()
        out("ready")
        GLib.timeout_add(int(secs * 1000), lambda: (out("timeout"), loop.quit()))
        loop.run()
    elif cmd == "watcher":
        secs = float(argv[2])

        class Watcher(dbus.service.Object):
            @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="")
            def RegisterStatusNotifierItem(self, service):
                out({"registered": str(service)})

        name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
        watcher = Watcher(bus, "/StatusNotifierWatcher")
        out("ready")
        loop = GLib.MainLoop()
        GLib.timeout_add(int(secs * 1000), loop.quit)
        loop.run()
        del watcher, name
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
