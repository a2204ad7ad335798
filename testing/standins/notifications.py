#!/usr/bin/python3
# Stand-in of the desktop notification service on a private bus. It owns
# org.freedesktop.Notifications and records every Notify call, with the signature it arrived
# with, as one JSON line in the record file, written before the answer goes out. Prints "ready"
# once the name is owned.
#
#   notifications.py RECORD [--mode ok|error|silent]
# ok answers with a new notification id, error with a D-Bus error, silent never answers.
import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.Notifications'
PATH = '/org/freedesktop/Notifications'
IFACE = 'org.freedesktop.Notifications'


class Notifications(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, PATH)
        self.args = args
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature='susssasa{sv}i', out_signature='u',
                         message_keyword='msg', async_callbacks=('reply', 'error'))
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, expire_timeout, msg,
               reply, error):
        call_args = [app_name, replaces_id, icon, summary, body, actions, hints, expire_timeout]
        with open(self.args.record, 'a', encoding='utf-8') as f:
            f.write(json.dumps({'signature': msg.get_signature(), 'args': call_args}) + '\n')
        if self.args.mode == 'error':
            error(dbus.exceptions.DBusException('the stand-in refuses',
                                                name='org.freedesktop.DBus.Error.Failed'))
        elif self.args.mode == 'ok':
            reply(dbus.UInt32(self.next_id))
            self.next_id += 1
        # silent: the caller waits for an answer that never comes

    @dbus.service.method(IFACE, in_signature='', out_signature='ssss')
    def GetServerInformation(self):
        return ('zorvik-test-notifications', 'zorvik', '1', '1.2')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('record')
    parser.add_argument('--mode', default='ok', choices=['ok', 'error', 'silent'])
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    service = Notifications(bus, args)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print('ready', flush=True)
    GLib.MainLoop().run()
    del service, name


if __name__ == '__main__':
    sys.exit(main())
