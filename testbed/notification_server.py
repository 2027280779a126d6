"""A desktop notification server of the test's own on the session bus named by
DBUS_SESSION_BUS_ADDRESS: owns org.freedesktop.Notifications, appends every Notify
call to LOG as one JSON line, prints "ready" once it owns the name, and ends when
its standard input closes or after LIFETIME seconds.

/usr/bin/python3 testbed/notification_server.py LOG
"""
import json
import os
import sys
import threading
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

LIFETIME = 600
INTERFACE = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
</interface></node>"""


def main():
    log_path = sys.argv[1]
    loop = GLib.MainLoop()
    counter = [0]

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
            return
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        counter[0] += 1
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"time": time.time(), "app": app, "replaces": replaces, "icon": icon, "summary": summary,
                                "body": body, "actions": actions, "hints": hints, "timeout": timeout},
                               ensure_ascii=False) + "\n")
        invocation.return_value(GLib.Variant("(u)", (counter[0],)))

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("name lost", file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                   acquired, lost)

    def end_when_stdin_closes():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=end_when_stdin_closes, daemon=True).start()
    GLib.timeout_add_seconds(LIFETIME, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
