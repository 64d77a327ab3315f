#!/usr/bin/env bash
# Client benchmarks against a private Mosquitto on a free loopback port: our
# client (qvrbench) side by side with mosquitto_sub and a libmosquitto probe,
# interleaved over several rounds; prints medians, spreads (min-max) and
# ratios, then runs the tool's ingest benchmark. Everything it starts is ended
# on exit. Takes about three minutes with the defaults.
#
# Usage: bench/run-bench.sh [-r ROUNDS] [-B BUILD_DIR] [--no-build] [--quick] [--priority]
# --priority runs everything at nice -10 (root only), for a machine that is
# busy with other work.
set -euo pipefail
# shellcheck disable=SC2034 # BUILD, DO_BUILD, SCRIPT_NAME: read by bench-lib.sh

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-bench"
ROUNDS=5
DO_BUILD=1
PRIORITY=0
RECV0_N=30000   # QoS 0 messages per receive run
RECV1_N=10000   # QoS 1 messages per receive run
PUB_N=10000     # QoS 1 messages per publish run
RTT_N=2000      # measured round trips per run (after 200 warm-up ones)
IDLE_S=10       # idle window
KEEPALIVE=5     # keep-alive of the idle clients, so that pings fall into the window
PAYLOAD=100

while [[ $# -gt 0 ]]; do
  case "$1" in
    -r) ROUNDS="$2"; shift 2 ;;
    -B) BUILD="$2"; shift 2 ;;
    --no-build) DO_BUILD=0; shift ;;
    --priority) PRIORITY=1; shift ;;
    --quick) ROUNDS=1; RECV0_N=10000; RECV1_N=5000; PUB_N=5000; RTT_N=500; IDLE_S=5; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

SCRIPT_NAME=run-bench.sh
# shellcheck source=bench-lib.sh
source "$ROOT/bench/bench-lib.sh"
build_bench

# --- recording and statistics -------------------------------------------------
# record METRIC CLIENT VALUE
record() { echo "$3" >>"$WORK/r.$1.$2"; }
field() { grep -o "$1=[-0-9.]*" | head -1 | cut -d= -f2; }
values() { [[ -f "$WORK/r.$1.$2" ]] && cat "$WORK/r.$1.$2"; }
median() { values "$1" "$2" | sort -g | awk '{a[NR]=$1} END{if(NR==0)print "-"; else if(NR%2)print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }
spread() { values "$1" "$2" | sort -g | awk 'NR==1{lo=$1} {hi=$1} END{if(NR==0)print "-"; else printf "%s-%s", lo, hi}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{if(a=="-"||b=="-"||b==0)print "-"; else printf "%.2f", a/b}'; }

# Sum of voluntary and involuntary context switches of all threads of a process.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/{s+=$2} END{print s+0}'
}

# --- the measurements ---------------------------------------------------------
# recv CLIENT QOS COUNT ROUND: one subscriber receives COUNT messages of a
# libmosquitto publisher; its whole-process CPU time (wait4) per message.
recv() {
  local client=$1 qos=$2 count=$3 round=$4
  local topic="bench/recv/$round/$client/$qos" cpu_file="$WORK/cpu.$client" out="$WORK/out.$client"
  local cmd
  case $client in
    qvr) cmd=("$QVRBENCH" sub -p "$PORT" -t "$topic" -q "$qos" -n "$count" -W 120 --print) ;;
    mosquitto_sub) cmd=(/usr/bin/mosquitto_sub -h 127.0.0.1 -p "$PORT" -t "$topic" -q "$qos" -C "$count" -W 120) ;;
    probe) cmd=("$PROBE" sub -p "$PORT" -t "$topic" -q "$qos" -n "$count" -W 120) ;;
  esac
  "$QVRBENCH" time -o "$cpu_file" -- "${cmd[@]}" >/dev/null 2>"$out" &
  local sub_pid=$!
  PIDS+=("$sub_pid")
  sleep 0.6 # connected and subscribed
  "$PROBE" pub -p "$PORT" -t "$topic" -q "$qos" -n "$count" -s "$PAYLOAD" -w 1000 -m 10 -W 120 >/dev/null
  local status=0
  wait "$sub_pid" || status=$?
  forget "$sub_pid"
  if ((status != 0)); then
    echo "  recv $client qos $qos: subscriber failed ($status): $(cat "$out")" >&2
    return 0
  fi
  local cpu
  cpu=$(field cpu_us <"$cpu_file")
  record "recv$qos" "$client" "$(awk -v c="$cpu" -v n="$count" 'BEGIN{printf "%.2f", c/n}')"
  if [[ $client == qvr ]]; then
    record "recv${qos}_inner" qvr "$(field cpu_us_per_msg <"$out")"
    record "recv${qos}_switches" qvr "$(field switches_per_msg <"$out")"
  fi
}

pub() {
  local client=$1 round=$2 line
  case $client in
    qvr) line=$("$QVRBENCH" pub -p "$PORT" -t "bench/pub/$round" -q 1 -n "$PUB_N" -s "$PAYLOAD" -W 120) ;;
    probe) line=$("$PROBE" pub -p "$PORT" -t "bench/pub/$round" -q 1 -n "$PUB_N" -s "$PAYLOAD" -m 10 -W 120) ;;
  esac
  record pub1 "$client" "$(field msg_per_s <<<"$line")"
  record pub1_cpu "$client" "$(field cpu_us_per_msg <<<"$line")"
}

rtt() {
  local client=$1 qos=$2 round=$3 line
  case $client in
    qvr) line=$("$QVRBENCH" rtt -p "$PORT" -t "bench/rtt/$round/$client" -q "$qos" -n "$RTT_N" -s "$PAYLOAD" -W 120) ;;
    probe) line=$("$PROBE" rtt -p "$PORT" -t "bench/rtt/$round/$client" -q "$qos" -n "$RTT_N" -s "$PAYLOAD" -W 120) ;;
  esac
  record "rtt${qos}_p50" "$client" "$(field p50_us <<<"$line")"
  record "rtt${qos}_p99" "$client" "$(field p99_us <<<"$line")"
}

# Both idle clients at once, each measured from outside over the same window.
idle() {
  local round=$1
  "$QVRBENCH" idle -p "$PORT" -t "bench/idle/$round" -k "$KEEPALIVE" -S $((IDLE_S + 3)) -W $((IDLE_S + 30)) \
    >"$WORK/idle.qvr" 2>&1 &
  local qvr_pid=$!
  PIDS+=("$qvr_pid")
  /usr/bin/mosquitto_sub -h 127.0.0.1 -p "$PORT" -t "bench/idle/$round" -k "$KEEPALIVE" >/dev/null 2>&1 &
  local sub_pid=$!
  PIDS+=("$sub_pid")
  sleep 1.5
  local q0 m0 q1 m1
  q0=$(switches "$qvr_pid")
  m0=$(switches "$sub_pid")
  sleep "$IDLE_S"
  q1=$(switches "$qvr_pid")
  m1=$(switches "$sub_pid")
  kill "$sub_pid" 2>/dev/null || true
  wait "$sub_pid" 2>/dev/null || true
  forget "$sub_pid"
  wait "$qvr_pid" || echo "  idle qvr: $(cat "$WORK/idle.qvr")" >&2
  forget "$qvr_pid"
  record idle qvr "$(awk -v a="$q0" -v b="$q1" -v s="$IDLE_S" 'BEGIN{printf "%.2f", (b-a)/s}')"
  record idle mosquitto_sub "$(awk -v a="$m0" -v b="$m1" -v s="$IDLE_S" 'BEGIN{printf "%.2f", (b-a)/s}')"
  record idle_pings qvr "$(field pings <"$WORK/idle.qvr")"
  record idle_silence qvr "$(field longest_silence_s <"$WORK/idle.qvr")"
}

# --- the run --------------------------------------------------------------------
if [[ $PRIORITY -eq 1 ]]; then
  # The broker and every client inherit it: steadier figures on a busy machine.
  renice -n -10 -p $$ >/dev/null || echo "run-bench.sh: could not raise the priority (needs root)" >&2
fi
start_broker
echo "Broker: mosquitto on 127.0.0.1:$PORT; $ROUNDS rounds; payload $PAYLOAD bytes; $(nproc) cores;" \
  "nice $(nice); load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

for round in $(seq "$ROUNDS"); do
  echo "Round $round/$ROUNDS ... ($SECONDS s)"
  # Alternate who goes first, so that neither side always meets a warmer
  # (or busier) machine.
  if ((round % 2)); then order=(qvr mosquitto_sub probe); else order=(probe mosquitto_sub qvr); fi
  for client in "${order[@]}"; do recv "$client" 0 "$RECV0_N" "$round"; done
  for client in "${order[@]}"; do recv "$client" 1 "$RECV1_N" "$round"; done
  if ((round % 2)); then pair=(qvr probe); else pair=(probe qvr); fi
  for client in "${pair[@]}"; do pub "$client" "$round"; done
  for qos in 0 1; do
    for client in "${pair[@]}"; do rtt "$client" "$qos" "$round"; done
  done
  idle "$round"
done

row() { # LABEL METRIC OURS REF GOAL
  local ours ref
  ours=$(median "$2" "$3")
  ref=$(median "$2" "$4")
  printf "%-34s %10s %-15s %10s %-15s %6s  %s\n" "$1" "$ours" "($(spread "$2" "$3"))" "$ref" \
    "($(spread "$2" "$4"))" "$(ratio "$ours" "$ref")" "$5"
}

echo
echo "Medians over $ROUNDS rounds (min-max in brackets); ratio = ours / reference"
printf "%-34s %10s %-15s %10s %-15s %6s  %s\n" "metric" "ours" "" "ref" "" "ratio" "reference / goal"
row "recv QoS 0 CPU us/msg" recv0 qvr mosquitto_sub "mosquitto_sub; goal ratio <= 1.2"
row "recv QoS 0 CPU us/msg (library)" recv0 qvr probe "libmosquitto probe, no printing"
row "recv QoS 1 CPU us/msg" recv1 qvr mosquitto_sub "mosquitto_sub; goal ratio <= 1.2"
row "recv QoS 1 CPU us/msg (library)" recv1 qvr probe "libmosquitto probe, no printing"
row "publish QoS 1 msg/s (10 in flight)" pub1 qvr probe "libmosquitto probe; goal ratio >= 0.9"
row "publish QoS 1 CPU us/msg" pub1_cpu qvr probe "libmosquitto probe"
row "rtt QoS 0 p50 us" rtt0_p50 qvr probe "libmosquitto probe; goal ratio <= 1.2"
row "rtt QoS 0 p99 us" rtt0_p99 qvr probe "goal: ours < 1000"
row "rtt QoS 1 p50 us" rtt1_p50 qvr probe "libmosquitto probe; goal ratio <= 1.2"
row "rtt QoS 1 p99 us" rtt1_p99 qvr probe "goal: ours < 1000"
row "idle wake-ups/s (all threads)" idle qvr mosquitto_sub "mosquitto_sub -k $KEEPALIVE; goal: ours <= 2"
echo "ours, receive phase only (from SUBACK): QoS 0 $(median recv0_inner qvr) us/msg and" \
  "$(median recv0_switches qvr) context switches/msg, QoS 1 $(median recv1_inner qvr) us/msg and" \
  "$(median recv1_switches qvr) context switches/msg"
echo "ours, idle with keep-alive $KEEPALIVE s over $((IDLE_S + 3)) s: pings $(values idle_pings qvr | tr '\n' ' ')" \
  "longest outgoing silence $(spread idle_silence qvr) s"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ -x "$INGEST" ]]; then
  echo
  echo "Ingest: 100,000 uplinks decoded into the grid (CPU per run of 100,000)"
  "$INGEST" --benchmark_counters_tabular=true 2>/dev/null | sed -n '/^Benchmark\|^BM_\|^---/p'
fi
