#!/usr/bin/env bash
# Takes docs/windows.png: the window with its two tool windows (link quality,
# decoded uplinks) as they open on a 1600x900 screen under Xvfb, with the
# simulator's uplinks fed through the handler that received messages go
# through. Xvfb runs no window manager: the windows show without frames.
# Uses the programs built in $QVR_BUILD_DIR (default build/), building them if needed.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QVR_BUILD_DIR:-build}
OUT=${1:-docs/windows.png}
TOOL="$BUILD_DIR/app/window/lora-mqtt-tool"
SIM="$BUILD_DIR/tools/uplink-sim/uplink-sim"
if [ ! -x "$TOOL" ] || [ ! -x "$SIM" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BUILD_DIR" lora-mqtt-tool uplink-sim
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME="$WORK/config"

# No [Window] layout: the windows open where the program places them.
cat >"$WORK/tool.ini" <<'INI'
[Host]
HostName=127.0.0.1
Port=1883
UserName=demo
[Gateway]
devEUI=00aa11bb22cc3301
INI

# The simulator's frames as the broker would deliver them: "TOPIC PAYLOAD".
"$SIM" --dry-run --count 24 --devices 3 --gateways 2 --seed 1 --rate 1000 --verbose |
  awk '/^SENT /{eui=$2} /^PAYLOAD /{print "lora/demo/" eui "/rx " substr($0, 9)}' >"$WORK/uplinks.txt"

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1600x900x24" \
  "$TOOL" --settings "$WORK/tool.ini" --formatter app/formatter/examples/demo-formatter.js \
  --demo-uplinks "$WORK/uplinks.txt" --screenshot "$WORK/window.png" --screen-screenshot "$OUT"
echo "Wrote $OUT"
