#!/usr/bin/python3
# Stand-in of the desktop portal's Settings interface on a private bus, for the colour-scheme
# tests. It owns org.freedesktop.portal.Desktop and answers ReadOne and Read for the key
# color-scheme of org.freedesktop.appearance; a control interface lets the test set the value
# and send SettingChanged signals (also malformed ones). Prints "ready" once the name is owned.
#
#   portal_settings.py [--no-read-one] [--read-levels N] [--kind K --value V] [--silent]
# K is a D-Bus type code (y n q i u x t d s b); Read wraps the value in N variants (default 2,
# as older portals do). --silent: the name is owned, but ReadOne and Read never answer.
import argparse
import sys

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
IFACE = 'org.freedesktop.portal.Settings'
CONTROL = 'org.zorvik.Test.Control'
NAMESPACE = 'org.freedesktop.appearance'
KEY = 'color-scheme'

MAKERS = {
    'y': dbus.Byte, 'n': dbus.Int16, 'q': dbus.UInt16, 'i': dbus.Int32, 'u': dbus.UInt32,
    'x': dbus.Int64, 't': dbus.UInt64,
}


def make(kind, text, level):
    if kind == 'd':
        return dbus.Double(float(text), variant_level=level)
    if kind == 's':
        return dbus.String(text, variant_level=level)
    if kind == 'b':
        return dbus.Boolean(text == 'true', variant_level=level)
    return MAKERS[kind](int(text), variant_level=level)


class Portal(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.bus = bus
        self.args = args
        self.kind = args.kind
        self.value = args.value

    @dbus.service.method(IFACE, in_signature='ss', out_signature='v',
                         async_callbacks=('reply', 'error'))
    def ReadOne(self, namespace, key, reply, error):
        if self.args.silent:
            return  # the caller waits for an answer that never comes
        try:
            reply(self.read_one(namespace, key))
        except dbus.exceptions.DBusException as e:
            error(e)

    def read_one(self, namespace, key):
        if self.args.no_read_one:
            raise dbus.exceptions.DBusException('No such method “ReadOne”',
                                                name='org.freedesktop.DBus.Error.UnknownMethod')
        if namespace != NAMESPACE or key != KEY:
            raise dbus.exceptions.DBusException('Requested setting not found',
                                                name='org.freedesktop.portal.Error.NotFound')
        return make(self.kind, self.value, 1)

    @dbus.service.method(IFACE, in_signature='ss', out_signature='v',
                         async_callbacks=('reply', 'error'))
    def Read(self, namespace, key, reply, error):
        if self.args.silent:
            return
        try:
            reply(self.read(namespace, key))
        except dbus.exceptions.DBusException as e:
            error(e)

    def read(self, namespace, key):
        if namespace != NAMESPACE or key != KEY:
            raise dbus.exceptions.DBusException('Requested setting not found',
                                                name='org.freedesktop.portal.Error.NotFound')
        return make(self.kind, self.value, self.args.read_levels)

    def emit(self, signature, *values):
        msg = dbus.lowlevel.SignalMessage(PATH, IFACE, 'SettingChanged')
        msg.append(*values, signature=signature)
        self.bus.send_message(msg)

    # The stored value changes without a signal.
    @dbus.service.method(CONTROL, in_signature='ss', out_signature='')
    def Set(self, kind, text):
        self.kind, self.value = kind, text

    # SettingChanged with the value in a variant; the stored value follows when it is ours.
    @dbus.service.method(CONTROL, in_signature='ssss', out_signature='')
    def Change(self, namespace, key, kind, text):
        if namespace == NAMESPACE and key == KEY:
            self.kind, self.value = kind, text
        self.emit('ssv', namespace, key, make(kind, text, 1))

    # SettingChanged whose third value is a plain string, not a variant.
    @dbus.service.method(CONTROL, in_signature='sss', out_signature='')
    def ChangePlain(self, namespace, key, text):
        self.emit('sss', namespace, key, text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--no-read-one', action='store_true')
    parser.add_argument('--read-levels', type=int, default=2)
    parser.add_argument('--kind', default='u')
    parser.add_argument('--value', default='0')
    parser.add_argument('--silent', action='store_true')
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus, args)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print('ready', flush=True)
    GLib.MainLoop().run()
    del portal, name


if __name__ == '__main__':
    sys.exit(main())
