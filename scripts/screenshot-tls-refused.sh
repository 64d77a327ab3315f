#!/usr/bin/env bash
# Takes docs/tls-refused.png: the tool's window under Xvfb after it refused a
# local Mosquitto's TLS certificate, made by a throwaway authority for another
# host name than the one the window connects to. Uses the tool built in
# $QVR_BUILD_DIR (default build/).
set -euo pipefail
# shellcheck source=scripts/screenshot-lib.sh
source "$(dirname "$0")/screenshot-lib.sh"
shot_setup
OUT=${1:-docs/tls-refused.png}

# The authority, and a certificate it signs for "other.invalid" only.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Throwaway test CA" \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=other.invalid" \
  -keyout "$WORK/server.key" -out "$WORK/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:other.invalid\n' >"$WORK/server.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
  -extfile "$WORK/server.ext" -out "$WORK/server.pem" 2>/dev/null
chmod 644 "$WORK"/*.pem "$WORK"/*.key

shot_broker "allow_anonymous true" "cafile $WORK/ca.pem" "certfile $WORK/server.pem" "keyfile $WORK/server.key"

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
