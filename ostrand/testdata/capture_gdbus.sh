#!/bin/bash
# Makes gdbus_signals.bin: signals sent by `gdbus emit` to a private dbus-daemon, as
# `dbus-monitor --binary` wrote them (whole messages, one after another, as the bus delivered
# them; the monitor's own NameAcquired/NameLost come with them). Run from this folder.
set -euo pipefail
dir=$(mktemp -d)
pid=""
mon=""
# Whatever happens, the bus and the monitor go (they would hold our output open). The monitor
# is waited for, so that nothing more is written to the capture once this script has ended.
cleanup() {
  if [ -n "$mon" ]; then kill "$mon" 2>/dev/null && wait "$mon" 2>/dev/null || true; fi
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$dir/bus.conf" --print-address=1 --print-pid=1 --fork > "$dir/out" 2> "$dir/daemon.err"
addr=$(sed -n 1p "$dir/out")
pid=$(sed -n 2p "$dir/out")
dbus-monitor --address "$addr" --binary "type='signal',interface='com.zorvik.Test'" > gdbus_signals.bin 2> "$dir/monitor.err" &
mon=$!
# Waits until the command after WHAT succeeds. A tool that hangs fails the run with the reason
# (going on without the condition would only lose signals and leave a capture that lies).
wait_for() {
  local what=$1 end=$((SECONDS + 20))
  shift
  until "$@"; do
    if ((SECONDS >= end)); then
      echo "capture_gdbus.sh: $what: not within 20 s" >&2
      return 1
    fi
    sleep 0.05
  done
}
# The monitor writes its own NameAcquired only once the bus made it a monitor.
wait_for "monitor ready" test -s gdbus_signals.bin
# gdbus registers with the bus (Hello) only when it is told the bus is a message bus, as
# --session is. With a bare --address it sends its signal on a connection that never said Hello;
# the bus still shows that signal to monitors, then drops the connection, which races gdbus's own
# flush ("Error flushing connection: The connection is closed").
emit() {
  DBUS_SESSION_BUS_ADDRESS="$addr" gdbus emit --session --object-path /com/zorvik/Test \
    --signal "com.zorvik.Test.$1" "${@:2}"
}
# a{sv} with nested variants, a struct and an array inside.
emit Props "{'count': <uint32 5>, 'nested': <<<int64 -7>>>, 'name': <'text'>, 'pair': <(int32 1, 'two')>, 'paths': <[objectpath '/a', '/b/c']>}"
# A struct of several kinds, then a byte array.
emit Struct "(int32 -1, 'two', objectpath '/three', [byte 1, 2, 3], true, 2.5)"
# Arrays: of int32, an empty array of texts, nested arrays of doubles, a dict of arrays.
emit Arrays "[int32 1, 2, 3]" "@as []" "[[1.5, -2.0], @ad []]" "{uint32 7: [true, false]}" "[(uint16 1, int16 -2, uint64 3, byte 4)]"
# Without structs or dicts of several entries, so that the body goes out again byte for byte.
emit Plain "[int32 1, 2, 3]" "@as []" "[[1.5, -2.0], @ad []]" "{uint32 7: [true, false]}" "<<'deep'>>" "@ah []" "[signature 'a{sv}', 'g']" "uint64 18446744073709551615"
# Until the last signal has been written out: the monitor writes each message with one write.
wait_for "last signal captured" grep -aq Plain gdbus_signals.bin
