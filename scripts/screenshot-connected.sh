#!/usr/bin/env bash
# Takes docs/connected.png: the tool's window under Xvfb, connected to a local
# Mosquitto ("connect on open" set, so no click is needed), after a few
# uplinks were published to it from outside, with the status bar showing the
# connection and the counts. Uses the tool built in $QVR_BUILD_DIR (default build/).
set -euo pipefail
# shellcheck source=scripts/screenshot-lib.sh
source "$(dirname "$0")/screenshot-lib.sh"
shot_setup
OUT=${1:-docs/connected.png}
shot_broker "allow_anonymous true"

cat >"$WORK/tool.ini" <<INI
[Host]
HostName=127.0.0.1
Port=$PORT
ClientID=pavlet-test-01
UserName=alice
[Gateway]
devEUI=00aa11bb22cc33dd
[Window]
ConnectOnOpen=true
INI

uplink() { # devEUI date rssi snr gwid fq cnt data dr
  mosquitto_pub -h 127.0.0.1 -p "$PORT" -t "lora/alice/$1/rx" -m "$(printf '{"gw":[{"date":"%s","rssi":%s,"snr":%s,"gwid":"%s"}],"mod":{"fq":%s,"cnt":%s,"data":"%s","mt":"unconfirmed","devEUI":"%s","dr":"%s","port":15}}' "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$1" "$9")"
}

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1024x768x24" \
  "$TOOL" --settings "$WORK/tool.ini" --screenshot "$OUT" --screenshot-after 4000 &
TOOL_PID=$!
shot_track "$TOOL_PID"
sleep 2
uplink 00aa11bb22cc33dd 2019-09-11T05:23:45.678Z -110 7.50 00001c497bcafe01 923.2 101 0a1b2c3d4e5f6071 SF10BW125
uplink 1122334455667788 2019-09-11T05:24:02.310Z -104 8.25 00001c497bcafe01 923.4 57 0102 SF9BW125
uplink 00aa11bb22cc33dd 2019-09-11T05:28:45.102Z -98 9.25 00001c497bcafe01 923.4 102 1000 SF8BW125
wait "$TOOL_PID"
echo "Wrote $OUT"
