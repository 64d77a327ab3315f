#!/usr/bin/env bash
# How long the command-line client takes to move over to a live broker when
# the nodes before it in its address list are dead or paused (a paused node
# takes the connection and the CONNECT and never answers). Three list shapes:
#   start-up      paused, live                  from launch to subscribed
#   after a loss  lost, paused, live            from the loss to resubscribed
#   after a loss  lost, dead, dead, live        from the loss to resubscribed
# Each on Mosquitto brokers on loopback, with --reconnect 3 and the client's
# default CONNACK time-out (10 s). Not a test: it measures wall time.
#
# Usage: bench/failover-times.sh [--build]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="${QVR_BUILD:-$ROOT/build}" # QVR_BUILD: another build folder
[[ ${1:-} == --build ]] && cmake --build "$BUILD" --target qvrmqtt-cli >/dev/null
CLI=$BUILD/tools/qvrmqtt-cli/qvrmqtt-cli
[[ -x $CLI ]] || { echo "failover-times.sh: build qvrmqtt-cli first (or --build)" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qvr-failover.XXXXXX")
PIDS=()
cleanup() {
  for Pid in "${PIDS[@]}"; do kill "$Pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# A port nobody listens on: bound, read and closed.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# start_broker NAME: a Mosquitto on a free port; sets PORT.
start_broker() {
  PORT=$(free_port)
  printf 'user root\nlistener %s 127.0.0.1\nallow_anonymous true\nlog_type all\n' "$PORT" >"$WORK/$1.conf"
  mosquitto -c "$WORK/$1.conf" >"$WORK/$1.log" 2>&1 &
  PIDS+=($!)
  eval "PID_$1=$!"
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && return; sleep 0.05; done
  echo "failover-times.sh: Mosquitto $1 did not start" >&2
  exit 1
}

# A paused node: listens, and never accepts (the kernel completes the
# handshakes and keeps what the client sends). Sets PORT.
start_paused() {
  PORT=$(free_port)
  python3 -c "import socket,time; s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1',$PORT)); s.listen(16); time.sleep(3600)" &
  PIDS+=($!)
  sleep 0.3
}

# wait_for FILE TEXT: until TEXT is in FILE (60 s at most); prints the time.
wait_for() {
  for _ in $(seq 6000); do
    grep -q "$2" "$1" 2>/dev/null && { date +%s.%N; return; }
    sleep 0.01
  done
  echo "failover-times.sh: no '$2' in $1" >&2
  cat "$1" >&2
  exit 1
}

seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f s", b - a }'; }

# Start-up: paused, live.
start_paused; PAUSED=$PORT
start_broker live1; LIVE=$PORT
Start=$(date +%s.%N)
"$CLI" sub -h "127.0.0.1:$PAUSED,127.0.0.1:$LIVE" -i fo-start -t fo/# --reconnect 3 >"$WORK/start.out" 2>&1 &
PIDS+=($!)
End=$(wait_for "$WORK/live1.log" "Received SUBSCRIBE from fo-start")
echo "start-up, paused then live:           $(seconds "$Start" "$End")"

# After a loss: lost, then the ports given, then live. $1: a name, $2: the
# label to print.
after_loss() {
  local Name=$1 Label=$2
  shift 2
  start_broker "lost_$Name"; local Lost=$PORT
  start_broker "live_$Name"; local Live=$PORT
  local Hosts="127.0.0.1:$Lost"
  for Port in "$@"; do Hosts="$Hosts,127.0.0.1:$Port"; done
  Hosts="$Hosts,127.0.0.1:$Live"
  "$CLI" sub -h "$Hosts" -i "fo-$Name" -t fo/# --reconnect 3 >"$WORK/$Name.out" 2>&1 &
  PIDS+=($!)
  wait_for "$WORK/lost_$Name.log" "Received SUBSCRIBE from fo-$Name" >/dev/null
  local Pid
  eval "Pid=\$PID_lost_$Name"
  local Start
  Start=$(date +%s.%N)
  kill "$Pid"
  local End
  End=$(wait_for "$WORK/live_$Name.log" "Received SUBSCRIBE from fo-$Name")
  echo "after a loss, $Label $(seconds "$Start" "$End")"
}
start_paused
after_loss paused "paused then live:     " "$PORT"
after_loss dead "two dead then live:   " "$(free_port)" "$(free_port)"
