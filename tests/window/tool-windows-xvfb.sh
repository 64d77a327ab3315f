#!/usr/bin/env bash
# The tool windows under a real X server of two sizes: the program opens,
# places its windows and saves their places as it closes; each must lie
# inside the screen, and beside the main window where there is room.
#   tool-windows-xvfb.sh LORA-MQTT-TOOL FORMATTER
set -euo pipefail
TOOL=$1
FORMATTER=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export XDG_CONFIG_HOME="$WORK/config"
# The X server's screen, not the offscreen platform the other window tests use.
export QT_QPA_PLATFORM=xcb

# "<Name>Window=left,top,width,height" of [Window], as "Name left top width height".
places() {
  awk -F'[=,]' '/^\[/ { inside = ($0 == "[Window]") } inside && $1 ~ /Window$/ { sub(/Window$/, "", $1); print $1, $2, $3, $4, $5 }' "$1"
}

status=0
check() { # WIDTH HEIGHT ROOM
  local width=$1 height=$2 room=$3 ini="$WORK/tool-$1x$2.ini"
  xvfb-run -a -s "-screen 0 ${width}x${height}x24" \
    "$TOOL" --settings "$ini" --formatter "$FORMATTER" --screenshot "$WORK/shot.png" --screenshot-after 0 \
    >"$WORK/out" 2>&1 || { cat "$WORK/out"; echo "FAIL ${width}x${height}: the program failed"; status=1; return; }
  # Without a window manager there are no frames: the places are the frames.
  if ! places "$ini" | awk -v W="$width" -v H="$height" -v room="$room" '
      { name[NR] = $1; l[NR] = $2; t[NR] = $3; r[NR] = $2 + $4; b[NR] = $3 + $5; if ($1 == "Main") main = NR }
      END {
        bad = 0
        if (NR != 3 || !main) { print "expected three windows, got " NR; exit 1 }
        for (i = 1; i <= NR; i++) {
          if (i == main) continue
          if (l[i] < 0 || t[i] < 0 || r[i] > W || b[i] > H) { print name[i] " outside the screen"; bad = 1 }
          if (room && l[i] < r[main] && l[main] < r[i] && t[i] < b[main] && t[main] < b[i]) {
            print name[i] " over the main window"; bad = 1
          }
        }
        exit bad
      }'; then
    places "$ini"
    echo "FAIL ${width}x${height}"
    status=1
    return
  fi
  echo "ok ${width}x${height}: $(places "$ini" | tr '\n' ';')"
}

check 1600 900 1
check 1280 800 0
exit $status
