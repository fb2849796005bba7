#!/usr/bin/env python3
"""A stand-in for the desktop's file chooser portal on a private session bus.

It owns org.freedesktop.portal.Desktop, answers FileChooser.OpenFile the way
the real portal does (a request object named after the caller and its token,
then a Response signal on it), writes the call's title and options to a JSON
file, and answers with the given folder URI, or cancels when the answer is
"cancel".

    fake_portal.py ANSWER LOGFILE
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
answer, log = sys.argv[1], sys.argv[2]


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, code, results):
        pass


class Portal(dbus.service.Object):
    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}", out_signature="o",
                         sender_keyword="sender")
    def OpenFile(self, parent, title, options, sender=None):
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
        folder = bytes(bytearray(options.get("current_folder", []))).rstrip(b"\0").decode()
        with open(log, "w") as f:
            json.dump({"title": str(title), "directory": bool(options.get("directory", False)),
                       "current_folder": folder}, f, ensure_ascii=False)
        req = Request(bus, path)

        def respond():
            if answer == "cancel":
                req.Response(dbus.UInt32(1), dbus.Dictionary({}, signature="sv"))
            else:
                req.Response(dbus.UInt32(0), dbus.Dictionary({"uris": dbus.Array([answer], signature="s")},
                                                             signature="sv"))
            return False

        GLib.timeout_add(50, respond)
        return dbus.ObjectPath(path)


name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
Portal(bus, "/org/freedesktop/portal/desktop")
print("ready", flush=True)
GLib.MainLoop().run()
