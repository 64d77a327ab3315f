#!/usr/bin/env bash
# Takes docs/screenshot.png: the tool's window under Xvfb, with a few decoded
# uplinks fed through the same handler that received messages go through.
# Uses the tool built in $QVR_BUILD_DIR (default build/), building it if needed.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QVR_BUILD_DIR:-build}
OUT=${1:-docs/screenshot.png}
TOOL="$BUILD_DIR/app/window/lora-mqtt-tool"
if [ ! -x "$TOOL" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BUILD_DIR" lora-mqtt-tool
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The password key and the settings file stay in the scratch folder.
export XDG_CONFIG_HOME="$WORK/config"

cat >"$WORK/tool.ini" <<'INI'
[Host]
HostName=mqtt.lora.example.net
Port=1883
ClientID=pavlet-test-01
UserName=alice
[Gateway]
devEUI=00aa11bb22cc33dd
INI

uplink() { # date rssi snr gwid fq cnt data dr
  printf 'lora/alice/00aa11bb22cc33dd/rx {"gw":[{"date":"%s","rssi":%s,"snr":%s,"gwid":"%s"}],"mod":{"fq":%s,"cnt":%s,"data":"%s","mt":"unconfirmed","devEUI":"00aa11bb22cc33dd","dr":"%s","port":15}}\n' "$@"
}
{
  uplink 2019-09-11T05:23:45.678Z -110 7.50 00001c497bcafe01 923.2 101 0a1b2c3d4e5f6071 SF10BW125
  uplink 2019-09-11T05:28:45.102Z -98 9.25 00001c497bcafe01 923.4 102 1000 SF8BW125
  uplink 2019-09-11T05:33:45.511Z -115 -3.5 00001c497bcafe02 922.2 103 abcd1234 SF12BW125
  printf 'lora/alice/00aa11bb22cc33dd/status {"battery":87}\n'
} >"$WORK/uplinks.txt"

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1024x768x24" \
  "$TOOL" --settings "$WORK/tool.ini" --demo-uplinks "$WORK/uplinks.txt" --screenshot "$OUT"
echo "Wrote $OUT"
