#!/usr/bin/python3
# Stand-in of GNOME Shell's window-introspection service on a private bus, for the GNOME
# active-window tests. It owns org.gnome.Shell and answers GetWindows on
# /org/gnome/Shell/Introspect (a{ta{sv}}: window id to properties) and counts the calls; a
# control interface lets the test set the windows, emit WindowsChanged in bursts and make
# GetWindows go unanswered. Prints "ready" once the name is owned.
#
#   gnome_shell_introspect.py
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.gnome.Shell'
PATH = '/org/gnome/Shell/Introspect'
IFACE = 'org.gnome.Shell.Introspect'
CONTROL = 'org.zorvik.Test.Control'


def prop(value):
    # JSON true/false, numbers and text as D-Bus b, i and s inside the variants of a{sv}.
    if isinstance(value, bool):
        return dbus.Boolean(value, variant_level=1)
    if isinstance(value, int):
        return dbus.Int32(value, variant_level=1)
    return dbus.String(value, variant_level=1)


class Shell(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.windows = {}
        self.calls = 0
        self.silent = False
        self.unanswered = []

    @dbus.service.method(IFACE, in_signature='', out_signature='a{ta{sv}}',
                         async_callbacks=('reply', 'error'))
    def GetWindows(self, reply, error):
        self.calls += 1
        if self.silent:
            self.unanswered.append(reply)  # never answered
            return
        reply(dbus.Dictionary(self.windows, signature='ta{sv}'))

    @dbus.service.signal(IFACE, signature='')
    def WindowsChanged(self):
        pass

    # Windows as JSON: {"<id>": {"has-focus": true, "title": "...", "app-id": "..."}}.
    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def SetWindows(self, text):
        self.windows = {
            dbus.UInt64(int(wid)): dbus.Dictionary({k: prop(v) for k, v in props.items()}, signature='sv')
            for wid, props in json.loads(text).items()
        }

    @dbus.service.method(CONTROL, in_signature='u', out_signature='')
    def EmitChanged(self, count):
        for _ in range(count):
            self.WindowsChanged()

    @dbus.service.method(CONTROL, in_signature='', out_signature='u')
    def Calls(self):
        return self.calls

    @dbus.service.method(CONTROL, in_signature='b', out_signature='')
    def SetSilent(self, silent):
        self.silent = silent


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    shell = Shell(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print('ready', flush=True)
    GLib.MainLoop().run()
    del shell, name


if __name__ == '__main__':
    sys.exit(main())
