#!/usr/bin/env bash
# Takes docs/windows.png: the window with its two tool windows (link quality,
# decoded uplinks) as they open on a 1600x900 screen under Xvfb, with the
# simulator's uplinks fed through the handler that received messages go
# through. Xvfb runs no window manager: the windows show without frames.
# Uses the programs built in $QVR_BUILD_DIR (default build/), building them if needed.
set -euo pipefail
# shellcheck source=scripts/screenshot-lib.sh
source "$(dirname "$0")/screenshot-lib.sh"
shot_setup
OUT=${1:-docs/windows.png}
# No [Window] layout: the windows open where the program places them.
shot_demo_uplinks --count 24 --devices 3 --gateways 2

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1600x900x24" \
  "$TOOL" --settings "$WORK/tool.ini" --formatter app/formatter/examples/demo-formatter.js \
  --demo-uplinks "$WORK/uplinks.txt" --screenshot "$WORK/window.png" --screen-screenshot "$OUT"
echo "Wrote $OUT"
