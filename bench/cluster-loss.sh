#!/usr/bin/env bash
# A broker node lost under a recording subscriber: a three-node RabbitMQ
# cluster on loopback (scripts/rabbit-cluster.sh, QoS 1 subscription queues
# as quorum queues), the recorder subscribed at QoS 1 with a persistent
# session through node B with the addresses of B, C and A, and the uplink
# simulator publishing at QoS 1 through node A. Node B is stopped in the
# middle of the run; the recorder must go on through C. Counts the uplinks
# the simulator had published that the recorder never recorded (goal 0) and
# the duplicates. Not a test: starting the cluster alone takes a minute or
# more on a loaded two-core machine.
#
# Usage: bench/cluster-loss.sh [-n COUNT] [-R RATE] [--classic] [--build]
#   -n COUNT   uplinks published (default 600)
#   -R RATE    uplinks per second (default 20); node B is stopped at a third
#   --classic  subscription queues of RabbitMQ's default type, on one node
#   --build    build lora-recorder and uplink-sim first
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="${QVR_BUILD:-$ROOT/build}" # QVR_BUILD: another build folder
COUNT=600
RATE=20
while [[ $# -gt 0 ]]; do
  case $1 in
  -n) COUNT=$2; shift 2 ;;
  -R) RATE=$2; shift 2 ;;
  --classic) export CLUSTER_QUEUE_TYPE=classic; shift ;;
  --build) cmake --build "$BUILD" --target lora-recorder uplink-sim >/dev/null; shift ;;
  *) echo "usage: $0 [-n COUNT] [-R RATE] [--classic] [--build]" >&2; exit 2 ;;
  esac
done
RECORDER=$BUILD/app/recorder/lora-recorder
SIM=$BUILD/tools/uplink-sim/uplink-sim
[[ -x $RECORDER && -x $SIM ]] || { echo "cluster-loss.sh: build lora-recorder and uplink-sim first (or --build)" >&2; exit 2; }
[[ -x /usr/lib/rabbitmq/bin/rabbitmq-server ]] || { echo "cluster-loss.sh: needs rabbitmq-server (scripts/install-deps.sh)" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvr-cluster-loss.XXXXXX")
# shellcheck source=scripts/rabbit-cluster.sh
source "$ROOT/scripts/rabbit-cluster.sh"
PIDS=()
finish() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  cluster_stop
  rm -rf "$WORK/cluster"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

USER_NAME=demo
PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
START=$(date +%s)
cluster_start "$WORK/cluster" "$USER_NAME" "$PASSWORD"
A=${CLUSTER_MQTT_PORTS[0]} B=${CLUSTER_MQTT_PORTS[1]} C=${CLUSTER_MQTT_PORTS[2]}
echo "cluster up in $(($(date +%s) - START)) s: A=$A B=$B C=$C; subscription queues: ${CLUSTER_QUEUE_TYPE:-quorum}"

LORA_RECORDER_PASSWORD=$PASSWORD "$RECORDER" -h "127.0.0.1:$B,127.0.0.1:$C,127.0.0.1:$A" -u "$USER_NAME" \
  -i cluster-loss-recorder --qos 1 --keep-session --reconnect 2 --quiet \
  --csv "$WORK/uplinks.csv" --jsonl "$WORK/uplinks.jsonl" >"$WORK/recorder.out" 2>&1 &
RECORDER_PID=$!
PIDS+=("$RECORDER_PID")
for _ in $(seq 1 300); do
  grep -q '^subscribed ' "$WORK/recorder.out" && break
  kill -0 "$RECORDER_PID" 2>/dev/null || break
  sleep 0.1
done
grep -q '^subscribed ' "$WORK/recorder.out" || { cat "$WORK/recorder.out" >&2; echo "cluster-loss.sh: the recorder did not subscribe" >&2; exit 1; }

UPLINK_SIM_PASSWORD=$PASSWORD "$SIM" -h 127.0.0.1 -p "$A" -u "$USER_NAME" --qos 1 --devices 3 --rate "$RATE" \
  --count "$COUNT" --cnt-start 0 --seed 1 >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
PIDS+=("$SIM_PID")

# Node B goes once a third of the uplinks are out.
sleep "$(awk -v n="$COUNT" -v r="$RATE" 'BEGIN { printf "%.1f", n / r / 3 }')"
STOP_AT=$(date +%s.%N)
cluster_stop_node 1
echo "node B (the recorder's) stopped after $(awk -v a="$STOP_AT" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"

SIM_STATUS=0
wait "$SIM_PID" || SIM_STATUS=$?
echo "simulator ended (status $SIM_STATUS): $(grep '^SUMMARY' "$WORK/sim.out" || echo 'no summary')"

# The recorder takes what the queue still holds; up to a minute for the rest.
recorded() { grep -c '"topic"' "$WORK/uplinks.jsonl" 2>/dev/null || echo 0; }
for _ in $(seq 1 120); do
  [[ $(recorded) -ge $COUNT ]] && break
  sleep 0.5
done
sleep 2
kill -TERM "$RECORDER_PID" 2>/dev/null || true
wait "$RECORDER_PID" 2>/dev/null || true

# (devEUI, cnt) of every published and every recorded uplink.
grep '^SENT ' "$WORK/sim.out" | awk '{ sub("cnt=", "", $3); print $2, $3 }' | sort -u >"$WORK/sent.keys"
sed -n 's/.*devEUI\\":\\"\([0-9a-f]*\)\\".*/\1/p; ' "$WORK/uplinks.jsonl" >"$WORK/eui" || true
sed -n 's/.*\\"cnt\\":\([0-9]*\).*/\1/p' "$WORK/uplinks.jsonl" >"$WORK/cnt" || true
paste -d' ' "$WORK/eui" "$WORK/cnt" >"$WORK/recorded.all"
sort -u "$WORK/recorded.all" >"$WORK/recorded.keys"
SENT=$(wc -l <"$WORK/sent.keys")
RECORDED=$(wc -l <"$WORK/recorded.all")
LOST=$(comm -23 "$WORK/sent.keys" "$WORK/recorded.keys" | wc -l)
DUPLICATES=$((RECORDED - $(wc -l <"$WORK/recorded.keys")))
echo "recorder: $(grep -E 'lost|Reconnected|Connected' "$WORK/recorder.out" | tr '\n' ';')"
echo "published $SENT, recorded $RECORDED, lost $LOST, duplicates $DUPLICATES"
if [[ $LOST -gt 0 ]]; then
  echo "first lost: $(comm -23 "$WORK/sent.keys" "$WORK/recorded.keys" | head -5 | tr '\n' ';')"
fi
echo "files kept in $WORK"
[[ $LOST -eq 0 && $SIM_STATUS -eq 0 ]]
