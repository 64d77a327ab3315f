#!/usr/bin/env bash
# Takes docs/link-devices.png and docs/link-gateways.png (from the name
# given, default docs/link.png): the link-quality
# view under Xvfb, its window connected to a local Mosquitto ("connect on
# open"), after uplink-sim published a seeded run with losses, duplicates and
# a counter reset from five devices through three gateways. Uses the programs
# built in $QVR_BUILD_DIR (default build/).
set -euo pipefail
# shellcheck source=scripts/screenshot-lib.sh
source "$(dirname "$0")/screenshot-lib.sh"
shot_setup
OUT=${1:-docs/link.png}
SIM="$BUILD_DIR/tools/uplink-sim/uplink-sim"
[ -x "$SIM" ] || ninja -C "$BUILD_DIR" uplink-sim
shot_broker "allow_anonymous true"

cat >"$WORK/tool.ini" <<INI
[Host]
HostName=127.0.0.1
Port=$PORT
ClientID=pavlet-test-01
UserName=alice
[Gateway]
devEUI=00aa11bb22cc3301
[Window]
ConnectOnOpen=true
INI

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1920x1080x24" \
  "$TOOL" --settings "$WORK/tool.ini" --screenshot "$WORK/window.png" --link-screenshot "$OUT" \
  --screenshot-after 20000 &
TOOL_PID=$!
shot_track "$TOOL_PID"
sleep 3
# 20 s at 8 uplinks/s: a plot with some history and a spread of figures.
"$SIM" -h 127.0.0.1 -p "$PORT" -u alice --devices 5 --gateways 3 --rate 8 --count 150 --seed 4 \
  --loss 4 --dup 3 --reset-at 90 >"$WORK/sim.out"
wait "$TOOL_PID"
echo "Wrote ${OUT%.png}-devices.png and ${OUT%.png}-gateways.png"
