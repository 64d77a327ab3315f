#!/usr/bin/env bash
# Takes docs/decoded.png: the decoded view beside the window under Xvfb, with
# the demo formatter decoding the simulator's uplinks (fed through the
# handler that received messages go through), one uplink whose payload the
# formatter refuses, and the downlink helper's result.
# Uses the programs built in $QVR_BUILD_DIR (default build/), building them if needed.
set -euo pipefail
# shellcheck source=scripts/screenshot-lib.sh
source "$(dirname "$0")/screenshot-lib.sh"
shot_setup
OUT=${1:-docs/decoded.png}
shot_demo_uplinks --count 11 --devices 4
printf '%s\n' 'lora/demo/00aa11bb22cc3304/rx {"gw":[{"date":"2026-01-01T00:00:00.000Z","rssi":-90,"snr":5.0,"gwid":"00aa55fffe000001"}],"mod":{"fq":922.0,"cnt":7,"data":"083518","mt":"UnconfirmedDataUp","devEUI":"00aa11bb22cc3304","dr":"SF7BW125","port":15}}' >>"$WORK/uplinks.txt"

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1400x900x24" \
  "$TOOL" --settings "$WORK/tool.ini" --formatter app/formatter/examples/demo-formatter.js \
  --demo-uplinks "$WORK/uplinks.txt" --screenshot "$WORK/window.png" --decoded-screenshot "$OUT"
echo "Wrote $OUT"
