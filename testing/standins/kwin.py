#!/usr/bin/python3
# Stand-in of KWin on a private bus, for the KDE active-window back-end. It owns org.kde.KWin and
# serves:
#   /KWin                 org.kde.KWin.supportInformation, Properties.Get("org.kde.KWin",
#                         "activeCaption")
#   /Scripting            loadScript(path, name) -> int32 id, unloadScript(name) -> bool, under
#                         "org.kde.kwin.Scripting" (KWin 6) and "org.kde.KWin.Scripting" (KWin 5)
#   /Scripting/ScriptN    run(), stop() under "org.kde.kwin.Script" and "org.kde.KWin.Script"
# A loaded script runs under node (kwin_script_host.js) with a mocked workspace; its callDBus
# calls are made by this process on its own bus connection, as KWin makes them.
#
# Every call it receives, every script line and every callDBus outcome is appended to the record
# file as one JSON line. It also eavesdrops on RequestName, ReleaseName and GetNameOwner calls to
# the bus, so a test sees those in the same order.
#
# The test steers it through /Standin, org.zorvik.test.KWinStandin:
#   SetState(json)        the workspace of scripts run from now on (kwin_script_host.js), plus
#                         "activeCaption" for the property
#   SetFaults(json)       {"<interface>.<member>": "error" | "stall" | "wrongtype"}; "stall"
#                         never answers, "wrongtype" answers with a value of another type;
#                         {"callDBus.<method>": "drop"} loses a script's calls of that method
#   Activate(json)        index or null: activation in every running script; returns how many
#   Call(method, caption, resourceClass) -> "" or the error name: calls com.zorvik.Window
#                         /Window directly from this connection
#
#   kwin.py --record FILE --host kwin_script_host.js [--kwin5] [--state JSON] [--faults JSON]
# Prints "ready" once the name is owned.
import argparse
import json
import os
import stat
import subprocess
import sys
import tempfile

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.kde.KWin'
KWIN6_SCRIPTING = 'org.kde.kwin.Scripting'
KWIN5_SCRIPTING = 'org.kde.KWin.Scripting'
KWIN6_SCRIPT = 'org.kde.kwin.Script'
KWIN5_SCRIPT = 'org.kde.KWin.Script'
CONTROL = 'org.zorvik.test.KWinStandin'


class Standin:
    def __init__(self, bus, args):
        self.bus = bus
        self.args = args
        self.state = json.loads(args.state)
        self.faults = json.loads(args.faults)
        self.next_id = 0
        self.scripts = {}  # id -> Script
        # The scripts' copies go beside the record, inside the test's own directory.
        self.tmp = tempfile.mkdtemp(prefix='kwin-standin-', dir=os.path.dirname(os.path.abspath(args.record)))

    def record(self, **entry):
        with open(self.args.record, 'a', encoding='utf-8') as f:
            f.write(json.dumps(entry) + '\n')

    def fault(self, member):
        return self.faults.get(member, '')

    # Answers a call as its fault says; True when the fault took over the answer.
    def faulted(self, member, error):
        mode = self.fault(member)
        if mode == 'error':
            error(dbus.exceptions.DBusException('the stand-in refuses ' + member,
                                                name='org.freedesktop.DBus.Error.Failed'))
            return True
        return mode == 'stall'

    # Makes a script's callDBus([service, path, iface, method, args...]) call.
    def forward(self, args, done=None):
        service, path, iface, method = args[0], args[1], args[2], args[3]
        values = [dbus.String(a) for a in args[4:]]
        if self.fault('callDBus.' + method) == 'drop':
            self.record(kind='callDBus', method=method, args=args[4:], result='dropped')
            return

        def ok(*_):
            self.record(kind='callDBus', method=method, args=args[4:], result='ok')
            if done:
                done('')

        def failed(e):
            self.record(kind='callDBus', method=method, args=args[4:], result=e.get_dbus_name())
            if done:
                done(e.get_dbus_name())

        self.bus.call_async(service, path, iface, method, 's' * len(values), values, ok, failed)


class KWin(dbus.service.Object):
    def __init__(self, standin):
        super().__init__(standin.bus, '/KWin')
        self.s = standin

    @dbus.service.method('org.kde.KWin', in_signature='', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def supportInformation(self, sender, reply, error):
        self.s.record(kind='call', member='org.kde.KWin.supportInformation', args=[], sender=sender)
        if not self.s.faulted('org.kde.KWin.supportInformation', error):
            reply(dbus.String('KWin stand-in'))

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def Get(self, iface, prop, sender, reply, error):
        self.s.record(kind='call', member='Get', args=[iface, prop], sender=sender)
        if self.s.faulted('activeCaption', error):
            return
        if iface != 'org.kde.KWin' or prop != 'activeCaption':
            error(dbus.exceptions.DBusException('no such property',
                                                name='org.freedesktop.DBus.Error.UnknownProperty'))
        elif self.s.fault('activeCaption') == 'wrongtype':
            reply(dbus.Int32(7, variant_level=1))
        else:
            reply(dbus.String(self.s.state.get('activeCaption', ''), variant_level=1))


class Script5(dbus.service.Object):
    # dbus-python finds a member by name along the class hierarchy, taking the first whose
    # interface matches: the KWin 5 interface's members live in this base class.
    @dbus.service.method(KWIN5_SCRIPT, in_signature='', sender_keyword='sender', async_callbacks=('reply', 'error'))
    def run(self, sender, reply, error):
        self.call(KWIN5_SCRIPT, 'run', sender, reply, error)

    @dbus.service.method(KWIN5_SCRIPT, in_signature='', sender_keyword='sender', async_callbacks=('reply', 'error'))
    def stop(self, sender, reply, error):
        self.call(KWIN5_SCRIPT, 'stop', sender, reply, error)


class Script(Script5):
    def __init__(self, standin, sid, name, text):
        super().__init__(standin.bus, '/Scripting/Script%d' % sid)
        self.s = standin
        self.sid = sid
        self.name = name
        fd, self.file = tempfile.mkstemp(dir=standin.tmp, suffix='.js')
        with os.fdopen(fd, 'w', encoding='utf-8') as f:
            f.write(text)
        self.proc = None
        self.watch = None
        self.pending_run = None
        self.buffer = b''

    def call(self, iface, member, sender, reply, error):
        full = iface + '.' + member
        self.s.record(kind='call', member=full, args=[], script=self.name, id=self.sid, sender=sender)
        if self.s.args.kwin5 and iface == KWIN6_SCRIPT:
            error(dbus.exceptions.DBusException('no such interface',
                                                name='org.freedesktop.DBus.Error.UnknownMethod'))
            return
        if self.s.faulted(full, error):
            return
        if member == 'run':
            self.start(reply)
        else:
            self.halt()
            reply()

    def start(self, reply):
        if self.proc is not None:
            reply()
            return
        self.pending_run = reply
        self.proc = subprocess.Popen(['/usr/bin/node', self.s.args.host, self.file, json.dumps(self.s.state)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        fd = self.proc.stdout.fileno()
        os.set_blocking(fd, False)
        self.watch = GLib.io_add_watch(fd, GLib.IO_IN | GLib.IO_HUP, self.on_output)

    # Reads what the script wrote; False once it ended (the watch is then gone).
    def on_output(self, fd, cond):
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            return True
        if not data:
            self.watch = None
            self.finish_run()
            return False
        self.take(data)
        return True

    def take(self, data):
        self.buffer += data
        while b'\n' in self.buffer:
            line, self.buffer = self.buffer.split(b'\n', 1)
            self.on_line(json.loads(line))

    def on_line(self, line):
        if 'callDBus' in line:
            self.s.forward(line['callDBus'])
        elif 'ran' in line:
            self.finish_run()
        else:
            self.s.record(kind='script', script=self.name, **line)
            if 'activate' in line:
                # As in KWin, the activation reaches every other running script.
                for other in self.s.scripts.values():
                    if other is not self:
                        other.activate(line.get('index'))

    def finish_run(self):
        if self.pending_run is not None:
            self.pending_run()
            self.pending_run = None

    def activate(self, index):
        if self.proc is None or self.proc.poll() is not None:
            return False
        self.proc.stdin.write((json.dumps({'activate': index}) + '\n').encode())
        self.proc.stdin.flush()
        return True

    # Ends the script: its input closes, what it still wrote is taken, and its output descriptor
    # is closed only after its watch is gone (a reused descriptor number must not meet it).
    def halt(self):
        if self.proc is not None:
            self.proc.stdin.close()
            self.proc.wait()
            fd = self.proc.stdout.fileno()
            while self.watch is not None:
                try:
                    data = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if not data:
                    break
                self.take(data)
            if self.watch is not None:
                GLib.source_remove(self.watch)
                self.watch = None
            self.proc.stdout.close()
            self.proc = None
        self.finish_run()

    @dbus.service.method(KWIN6_SCRIPT, in_signature='', sender_keyword='sender', async_callbacks=('reply', 'error'))
    def run(self, sender, reply, error):
        self.call(KWIN6_SCRIPT, 'run', sender, reply, error)

    @dbus.service.method(KWIN6_SCRIPT, in_signature='', sender_keyword='sender', async_callbacks=('reply', 'error'))
    def stop(self, sender, reply, error):
        self.call(KWIN6_SCRIPT, 'stop', sender, reply, error)


class Scripting5(dbus.service.Object):
    @dbus.service.method(KWIN5_SCRIPTING, in_signature='ss', sender_keyword='sender', async_callbacks=('reply', 'error'))
    def loadScript(self, path, name, sender, reply, error):
        self.load(KWIN5_SCRIPTING, path, name, sender, reply, error)

    @dbus.service.method(KWIN5_SCRIPTING, in_signature='s', sender_keyword='sender', async_callbacks=('reply', 'error'))
    def unloadScript(self, name, sender, reply, error):
        self.unload(KWIN5_SCRIPTING, name, sender, reply, error)


class Scripting(Scripting5):
    def __init__(self, standin):
        super().__init__(standin.bus, '/Scripting')
        self.s = standin

    def load(self, iface, path, name, sender, reply, error):
        full = iface + '.loadScript'
        entry = dict(kind='call', member=full, args=[path, name], sender=sender)
        try:
            st = os.lstat(path)
            entry['mode'] = '%04o' % stat.S_IMODE(st.st_mode)
            entry['regular'] = stat.S_ISREG(st.st_mode)
            with open(path, encoding='utf-8') as f:
                text = f.read()
        except OSError as e:
            text = None
            entry['open_error'] = str(e)
        self.s.record(**entry)
        if self.refused(iface, full, error):
            return
        if self.s.fault(full) == 'wrongtype':
            reply(dbus.UInt32(7))
            return
        if text is None:
            error(dbus.exceptions.DBusException('cannot read ' + path, name='org.freedesktop.DBus.Error.Failed'))
            return
        sid = self.s.next_id
        self.s.next_id += 1
        self.s.scripts[sid] = Script(self.s, sid, name, text)
        reply(dbus.Int32(sid))

    def unload(self, iface, name, sender, reply, error):
        full = iface + '.unloadScript'
        self.s.record(kind='call', member=full, args=[name], sender=sender)
        if self.refused(iface, full, error):
            return
        found = False
        for sid, script in list(self.s.scripts.items()):
            if script.name == name:
                script.halt()
                script.remove_from_connection()
                del self.s.scripts[sid]
                found = True
        reply(dbus.Boolean(found))

    def refused(self, iface, full, error):
        if self.s.args.kwin5 and iface == KWIN6_SCRIPTING:
            error(dbus.exceptions.DBusException('no such interface',
                                                name='org.freedesktop.DBus.Error.UnknownMethod'))
            return True
        return self.s.faulted(full, error)

    @dbus.service.method(KWIN6_SCRIPTING, in_signature='ss', sender_keyword='sender', async_callbacks=('reply', 'error'))
    def loadScript(self, path, name, sender, reply, error):
        self.load(KWIN6_SCRIPTING, path, name, sender, reply, error)

    @dbus.service.method(KWIN6_SCRIPTING, in_signature='s', sender_keyword='sender', async_callbacks=('reply', 'error'))
    def unloadScript(self, name, sender, reply, error):
        self.unload(KWIN6_SCRIPTING, name, sender, reply, error)


class Control(dbus.service.Object):
    def __init__(self, standin):
        super().__init__(standin.bus, '/Standin')
        self.s = standin

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def SetState(self, text):
        self.s.state = json.loads(text)

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def SetFaults(self, text):
        self.s.faults = json.loads(text)

    @dbus.service.method(CONTROL, in_signature='s', out_signature='i')
    def Activate(self, text):
        index = json.loads(text)
        return sum(1 for script in self.s.scripts.values() if script.activate(index))

    @dbus.service.method(CONTROL, in_signature='sss', out_signature='s', async_callbacks=('reply', 'error'))
    def Call(self, method, caption, resource_class, reply, error):
        self.s.forward(['com.zorvik.Window', '/Window', 'com.zorvik.Window', method, caption, resource_class],
                       done=reply)


def eavesdrop(standin):
    for member in ('RequestName', 'ReleaseName', 'GetNameOwner'):
        standin.bus.add_match_string("eavesdrop='true',type='method_call',interface='org.freedesktop.DBus',"
                                     "member='%s'" % member)

    def on_message(_bus, msg):
        if (msg.get_type() == 1 and msg.get_interface() == 'org.freedesktop.DBus'
                and msg.get_member() in ('RequestName', 'ReleaseName', 'GetNameOwner')
                and msg.get_sender() != standin.bus.get_unique_name()):
            standin.record(kind='bus', member=msg.get_member(), args=[str(a) if isinstance(a, str) else int(a)
                                                                      for a in msg.get_args_list()],
                           sender=msg.get_sender())
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    standin.bus.add_message_filter(on_message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--record', required=True)
    parser.add_argument('--host', required=True)
    parser.add_argument('--kwin5', action='store_true')
    parser.add_argument('--state', default='{}')
    parser.add_argument('--faults', default='{}')
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    standin = Standin(bus, args)
    eavesdrop(standin)
    objects = [KWin(standin), Scripting(standin), Control(standin)]
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del objects, name


if __name__ == '__main__':
    sys.exit(main())
