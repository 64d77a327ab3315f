#!/usr/bin/env bash
# Soak run: a persistent QoS 1 subscriber and a paced QoS 1 publisher, both
# qvrmqtt-cli with automatic reconnection, through a private Mosquitto with
# persistence that is stopped (SIGTERM) and started again several times on
# the way. Reports the messages acknowledged to the publisher, received,
# lost and duplicated, and the subscriber's memory at each restart.
# Goal: nothing lost, memory flat after the warm-up. Not a test: it runs for
# half an hour by default.
#
# Usage: bench/soak.sh [-m MINUTES] [-r RESTARTS] [-R RATE] [--build]
#   -m MINUTES   length of the publishing phase (default 30)
#   -r RESTARTS  broker restarts, evenly spread (default 10)
#   -R RATE      messages per second (default 20)
#   --build      build qvrmqtt-cli and qvrbench first (into build-soak/)
set -euo pipefail

SCRIPT_NAME=soak.sh
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="${QVR_BUILD:-$ROOT/build}" # QVR_BUILD: another build folder
DO_BUILD=0
MINUTES=30
RESTARTS=10
RATE=20
while [[ $# -gt 0 ]]; do
  case $1 in
  -m) MINUTES=$2; shift 2 ;;
  -r) RESTARTS=$2; shift 2 ;;
  -R) RATE=$2; shift 2 ;;
  --build) DO_BUILD=1; BUILD="$ROOT/build-soak"; shift ;;
  *) echo "usage: $0 [-m MINUTES] [-r RESTARTS] [-R RATE] [--build]" >&2; exit 2 ;;
  esac
done

QVRBENCH="$BUILD/bench/qvrbench/qvrbench"
CLI="$BUILD/tools/qvrmqtt-cli/qvrmqtt-cli"
if [[ $DO_BUILD -eq 1 ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVR_BUILD_APP=OFF >/dev/null
  ninja -C "$BUILD" -j2 qvrmqtt-cli qvrbench >/dev/null
fi
for tool in "$QVRBENCH" "$CLI" /usr/sbin/mosquitto; do
  [[ -x "$tool" ]] || { echo "$SCRIPT_NAME: missing $tool (build first, or --build)" >&2; exit 1; }
done

WORK=$(mktemp -d /tmp/qvr-soak.XXXXXX)
chmod 755 "$WORK"
mkdir -p "$WORK/db"
BROKER_PID=""
SUB_PID=""
PUB_PID=""
cleanup() {
  local pid
  for pid in "$PUB_PID" "$SUB_PID" "$BROKER_PID"; do
    [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  done
  for pid in "$PUB_PID" "$SUB_PID" "$BROKER_PID"; do
    [[ -n $pid ]] && wait "$pid" 2>/dev/null || true
  done
  [[ ${KEEP_WORK:-0} -eq 1 ]] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

PORT=$("$QVRBENCH" freeport)
{
  echo "listener $PORT 127.0.0.1"
  echo "allow_anonymous true"
  echo "persistence true"
  echo "persistence_location $WORK/db/"
  echo "autosave_interval 0"
  echo "max_queued_messages 0"
  echo "max_inflight_messages 0"
  [[ $EUID -eq 0 ]] && echo "user root"
} >"$WORK/mosquitto.conf"

start_broker() {
  local i
  /usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >>"$WORK/mosquitto.log" 2>&1 &
  BROKER_PID=$!
  for i in $(seq 200); do # up to 10 s
    accepts "$PORT" && return 0
    kill -0 "$BROKER_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "$SCRIPT_NAME: the broker did not start:" >&2
  tail -20 "$WORK/mosquitto.log" >&2
  exit 1
}

stop_broker() {
  kill -TERM "$BROKER_PID"
  wait "$BROKER_PID" 2>/dev/null || true
  BROKER_PID=""
}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "?"; }

TOTAL=$((MINUTES * 60 * RATE))
start_broker
"$CLI" sub -h 127.0.0.1 -p "$PORT" -i qvr-soak-sub -c -q 1 --reconnect 1 -k 10 -t soak/t >"$WORK/sub.out" 2>"$WORK/sub.err" &
SUB_PID=$!
for _ in $(seq 100); do
  grep -q "Received SUBSCRIBE from qvr-soak-sub" "$WORK/mosquitto.log" 2>/dev/null && break
  sleep 0.1
done
# The texts 1 to TOTAL, paced; in flight across each restart.
"$CLI" pub -h 127.0.0.1 -p "$PORT" -i qvr-soak-pub -c -q 1 --reconnect 1 -k 10 -t soak/t -n "$TOTAL" \
  --rate "$RATE" >"$WORK/pub.out" 2>"$WORK/pub.err" &
PUB_PID=$!

echo "soak: port $PORT, $TOTAL messages at $RATE/s over $MINUTES min, $RESTARTS broker restarts"
printf '%-8s %-10s %-10s %-12s\n' restart elapsed_s received sub_rss_kb
START=$(date +%s)
SPACING=$((MINUTES * 60 / (RESTARTS + 1)))
for n in $(seq "$RESTARTS"); do
  WAIT=$((START + n * SPACING - $(date +%s)))
  [[ $WAIT -gt 0 ]] && sleep "$WAIT"
  printf '%-8s %-10s %-10s %-12s\n' "$n" $(($(date +%s) - START)) "$(wc -l <"$WORK/sub.out")" "$(rss_kb "$SUB_PID")"
  stop_broker
  sleep 2
  start_broker
done

PUB_STATUS=0
wait "$PUB_PID" || PUB_STATUS=$?
PUB_PID=""
# Let the subscriber drain what the broker still holds for it.
LAST=-1
for _ in $(seq 60); do
  NOW=$(wc -l <"$WORK/sub.out")
  [[ $NOW -eq $LAST ]] && break
  LAST=$NOW
  sleep 2
done
printf '%-8s %-10s %-10s %-12s\n' end $(($(date +%s) - START)) "$(wc -l <"$WORK/sub.out")" "$(rss_kb "$SUB_PID")"

# A message counts as sent unless the publisher named it as given up or refused.
NOT_SENT=$(grep -c '^qvrmqtt-cli: Message ' "$WORK/pub.err" || true)
SENT=$((TOTAL - NOT_SENT))
read -r UNIQUE DUPLICATES LOST < <(awk -v total="$TOTAL" '
  { n = $2 + 0; seen[n]++ }
  END {
    unique = 0; dup = 0; lost = 0
    for (k in seen) { unique++; dup += seen[k] - 1 }
    for (i = 1; i <= total; i++) if (!(i in seen)) lost++
    print unique, dup, lost
  }' "$WORK/sub.out")
echo "publisher exit $PUB_STATUS; sent $SENT, received $UNIQUE unique, lost $LOST, duplicated $DUPLICATES"
if [[ -s $WORK/pub.err ]]; then
  echo "publisher said:"
  head -20 "$WORK/pub.err"
fi
[[ $LOST -eq 0 && $PUB_STATUS -eq 0 ]]
