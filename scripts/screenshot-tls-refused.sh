#!/usr/bin/env bash
# Takes docs/tls-refused.png: the tool's window under Xvfb after it refused a
# local Mosquitto's TLS certificate, made by a throwaway authority for another
# host name than the one the window connects to. Uses the tool built in
# $QVR_BUILD_DIR (default build/).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${QVR_BUILD_DIR:-build}
OUT=${1:-docs/tls-refused.png}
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
chmod 755 "$WORK"
export XDG_CONFIG_HOME="$WORK/config"

# The authority, and a certificate it signs for "other.invalid" only.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Throwaway test CA" \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=other.invalid" \
  -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:other.invalid\n' >"$WORK/server.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
  -extfile "$WORK/server.ext" -out "$WORK/server.pem" 2>/dev/null
chmod 644 "$WORK"/*.pem "$WORK"/*.key

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$WORK/mosquitto.conf" <<CONF
listener $PORT 127.0.0.1
allow_anonymous true
cafile $WORK/ca.pem
certfile $WORK/server.pem
keyfile $WORK/server.key
CONF
mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
BROKER_PID=$!
for _ in $(seq 50); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2>/dev/null; then break; fi
  sleep 0.1
done

cat >"$WORK/tool.ini" <<INI
[Host]
HostName=localhost
Port=$PORT
ClientID=pavlet-test-01
UserName=alice
[Gateway]
devEUI=00aa11bb22cc33dd
[Window]
ConnectOnOpen=true
[TLS]
Enabled=true
CAFile=$WORK/ca.pem
INI

mkdir -p "$(dirname "$OUT")"
xvfb-run -a -s "-screen 0 1024x768x24" "$TOOL" --settings "$WORK/tool.ini" --screenshot "$OUT" --screenshot-after 1500
echo "Wrote $OUT"
