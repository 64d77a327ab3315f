#!/usr/bin/env bash
# Takes docs/decoded.png: the decoded view beside the window under Xvfb, with
# the demo formatter decoding the simulator's uplinks (fed through the
# handler that received messages go through), one uplink whose payload the
# formatter refuses, and the downlink helper's result.
# Uses the programs built in $QVR_BUILD_DIR (default build/), building them if needed.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QVR_BUILD_DIR:-build}
OUT=${1:-docs/decoded.png}
TOOL="$BUILD_DIR/app/window/lora-mqtt-tool"
SIM="$BUILD_DIR/tools/uplink-sim/uplink-sim"
if [ ! -x "$TOOL" ] || [ ! -x "$SIM" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BUILD_DIR" lora-mqtt-tool uplink-sim
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME="$WORK/config"

cat >"$WORK/tool.ini" <<'INI'
[Host]
HostName=127.0.0.1
Port=1883
UserName=demo
[Gateway]
devEUI=00aa11bb22cc3301
INI

# The simulator's frames as the broker would deliver them: "TOPIC PAYLOAD".
"$SIM" --dry-run --count 11 --devices 4 --seed 1 --rate 1000 --verbose |
  awk '/^SENT /{eui=$2} /^PAYLOAD /{print "lora/demo/" eui "/rx " substr($0, 9)}' >"$WORK/uplinks.txt"
printf '%s\n' 'lora/demo/00aa11bb22cc3304/rx {"gw":[{"date":"2026-01-01T00:00:00.000Z","rssi":-90,"snr":5.0,"gwid":"00aa55fffe000001"}],"mod":{"fq":922.0,"cnt":7,"data":"083518","mt":"UnconfirmedDataUp","devEUI":"00aa11bb22cc3304","dr":"SF7BW125","port":15}}' >>"$WORK/uplinks.txt"

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1400x900x24" \
  "$TOOL" --settings "$WORK/tool.ini" --formatter app/formatter/examples/demo-formatter.js \
  --demo-uplinks "$WORK/uplinks.txt" --screenshot "$WORK/window.png" --decoded-screenshot "$OUT"
echo "Wrote $OUT"
