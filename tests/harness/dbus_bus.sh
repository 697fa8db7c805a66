#!/bin/bash
# Runs a private D-Bus "system" bus for end-to-end tests, in the foreground.
#
#   tests/harness/dbus_bus.sh DIR
#
# Writes DIR/bus.conf, listens on unix:path=DIR/bus.sock and prints the bus address as its
# first line on stdout; clients reach it with DBUS_SYSTEM_BUS_ADDRESS=<that address>. The
# policy lets anyone own com.oqx.igd1 (the device-information service) and talk to anyone.
# Start it in the background with a parent-death signal, read one line, kill it when done:
#   setpriv --pdeathsig KILL tests/harness/dbus_bus.sh "$tmp" > "$tmp/bus.addr" &
# From Python use tests/harness/foundation/procs.py, which wraps this script.
set -euo pipefail
dir=${1:?usage: dbus_bus.sh DIR}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=$dir/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow own="com.oqx.igd1"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
exec dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile --print-address=1
