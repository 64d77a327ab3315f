#!/usr/bin/env bash
# Takes docs/refused.png: the tool's window under Xvfb after a local Mosquitto
# refused its connection (wrong password), with "connect on open" set so that
# no click is needed. Uses the tool built in $QVR_BUILD_DIR (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QVR_BUILD_DIR:-build}
OUT=${1:-docs/refused.png}
TOOL="$BUILD_DIR/app/window/lora-mqtt-tool"
if [ ! -x "$TOOL" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
  ninja -C "$BUILD_DIR" lora-mqtt-tool
fi

WORK=$(mktemp -d)
BROKER_PID=
cleanup() {
  if [ -n "$BROKER_PID" ]; then
    kill "$BROKER_PID" 2>/dev/null || true
    wait "$BROKER_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
# Mosquitto started as root reads its files as the mosquitto user.
chmod 755 "$WORK"
export XDG_CONFIG_HOME="$WORK/config"

mosquitto_passwd -b -c "$WORK/passwords" alice 'wonder land'
chmod 644 "$WORK/passwords"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$WORK/mosquitto.conf" <<CONF
listener $PORT 127.0.0.1
allow_anonymous false
password_file $WORK/passwords
CONF
mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
BROKER_PID=$!
for _ in $(seq 50); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2>/dev/null; then break; fi
  sleep 0.1
done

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
INI

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1024x768x24" "$TOOL" --settings "$WORK/tool.ini" --screenshot "$OUT"
echo "Wrote $OUT"
