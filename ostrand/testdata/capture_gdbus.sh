#!/bin/bash
# Makes gdbus_signals.bin: signals sent by `gdbus emit` to a private dbus-daemon, as
# `dbus-monitor --binary` wrote them (whole messages, one after another, as the bus delivered
# them; the monitor's own NameAcquired/NameLost come with them). Run from this folder.
set -euo pipefail
dir=$(mktemp -d)
pid=""
mon=""
# Whatever happens, the bus and the monitor go (they would hold our output open).
trap '[ -n "$mon" ] && kill "$mon" 2>/dev/null; [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$dir"' EXIT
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
# The monitor is ready once the bus told it its name.
for _ in $(seq 100); do [ -s gdbus_signals.bin ] && break; sleep 0.05; done
emit() { gdbus emit --address "$addr" --object-path /com/zorvik/Test --signal "com.zorvik.Test.$1" "${@:2}"; }
# a{sv} with nested variants, a struct and an array inside.
emit Props "{'count': <uint32 5>, 'nested': <<<int64 -7>>>, 'name': <'text'>, 'pair': <(int32 1, 'two')>, 'paths': <[objectpath '/a', '/b/c']>}"
# A struct of several kinds, then a byte array.
emit Struct "(int32 -1, 'two', objectpath '/three', [byte 1, 2, 3], true, 2.5)"
# Arrays: of int32, an empty array of texts, nested arrays of doubles, a dict of arrays.
emit Arrays "[int32 1, 2, 3]" "@as []" "[[1.5, -2.0], @ad []]" "{uint32 7: [true, false]}" "[(uint16 1, int16 -2, uint64 3, byte 4)]"
# Without structs or dicts of several entries, so that the body goes out again byte for byte.
emit Plain "[int32 1, 2, 3]" "@as []" "[[1.5, -2.0], @ad []]" "{uint32 7: [true, false]}" "<<'deep'>>" "@ah []" "[signature 'a{sv}', 'g']" "uint64 18446744073709551615"
# Until the last signal has been written out.
for _ in $(seq 100); do grep -aq Plain gdbus_signals.bin && break; sleep 0.05; done
sleep 0.1
