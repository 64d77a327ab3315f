#!/usr/bin/env bash
# Takes docs/refused.png: the tool's window under Xvfb after a local Mosquitto
# refused its connection (wrong password), with "connect on open" set so that
# no click is needed, and reconnection on: a refused login is still not sent
# again. Uses the tool built in $QVR_BUILD_DIR (default build/).
set -euo pipefail
# shellcheck source=scripts/screenshot-lib.sh
source "$(dirname "$0")/screenshot-lib.sh"
shot_setup
OUT=${1:-docs/refused.png}
mosquitto_passwd -b -c "$WORK/passwords" alice 'wonder land'
chmod 644 "$WORK/passwords"
shot_broker "allow_anonymous false" "password_file $WORK/passwords"

cat >"$WORK/tool.ini" <<INI
[Host]
HostName=127.0.0.1
Port=$PORT
ClientID=pavlet-test-01
UserName=alice
Password=not the password
[Gateway]
devEUI=00aa11bb22cc33dd
[Window]
ConnectOnOpen=true
[Reconnect]
Enabled=true
Interval=10
INI

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1024x768x24" "$TOOL" --settings "$WORK/tool.ini" --screenshot "$OUT"
echo "Wrote $OUT"
