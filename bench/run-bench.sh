#!/usr/bin/env bash
# Client benchmarks against a private Mosquitto on a free loopback port: our
# client (qvrbench; "qvr" with events on the application thread, "direct"
# with events on the client's own threads) side by side with mosquitto_sub,
# a libmosquitto probe (one thread, its own loop) and a Paho C++ probe
# (callbacks on the library's threads), interleaved over several rounds;
# prints medians, spreads (min-max), ratios and each goal met or not, then
# runs the tool's ingest benchmark. Everything it starts is ended on exit.
# Takes about seven minutes with the defaults.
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
BURST_N=50000   # QoS 0 messages per publish burst
RTT_N=2000      # measured round trips per run (after 200 warm-up ones)
IDLE_S=10       # idle window
KEEPALIVE=5     # keep-alive of the idle clients, so that pings fall into the window
KEEPALIVE_LONG=60
PAYLOAD=100

while [[ $# -gt 0 ]]; do
  case "$1" in
    -r) ROUNDS="$2"; shift 2 ;;
    -B) BUILD="$2"; shift 2 ;;
    --no-build) DO_BUILD=0; shift ;;
    --priority) PRIORITY=1; shift ;;
    --quick) ROUNDS=1; RECV0_N=10000; RECV1_N=5000; PUB_N=5000; BURST_N=20000; RTT_N=500; IDLE_S=5; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run-bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

SCRIPT_NAME=run-bench.sh
# shellcheck source=bench-lib.sh
source "$ROOT/bench/bench-lib.sh"
build_bench

# --- recording and statistics -------------------------------------------------
# record METRIC CLIENT VALUE
# Each value is also kept with its round, for the paired ratios below.
ROUND=0
record() {
  echo "$3" >>"$WORK/r.$1.$2"
  echo "$ROUND $3" >>"$WORK/p.$1.$2"
}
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
    direct) cmd=("$QVRBENCH" sub -p "$PORT" -t "$topic" -q "$qos" -n "$count" -W 120 --print --direct) ;;
    paho) cmd=("$PAHO" sub -p "$PORT" -t "$topic" -q "$qos" -n "$count" -W 120) ;;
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
  if [[ $client == qvr || $client == direct ]]; then
    record "recv${qos}_inner" "$client" "$(field cpu_us_per_msg <"$out")"
    record "recv${qos}_switches" "$client" "$(field switches_per_msg <"$out")"
  fi
}

# pub CLIENT QOS COUNT ROUND: QoS 1 with 10 in flight, or a QoS 0 burst.
pub() {
  local client=$1 qos=$2 count=$3 round=$4 line
  local args=(pub -p "$PORT" -t "bench/pub/$round/$qos" -q "$qos" -n "$count" -s "$PAYLOAD" -W 120)
  case $client in
    qvr) line=$("$QVRBENCH" "${args[@]}") ;;
    direct) line=$("$QVRBENCH" "${args[@]}" --direct) ;;
    probe) line=$("$PROBE" "${args[@]}" -m 10) ;;
    paho) line=$("$PAHO" "${args[@]}" -m 10) ;;
  esac
  record "pub$qos" "$client" "$(field msg_per_s <<<"$line")"
  record "pub${qos}_cpu" "$client" "$(field cpu_us_per_msg <<<"$line")"
}

rtt() {
  local client=$1 qos=$2 round=$3 line
  case $client in
    qvr) line=$("$QVRBENCH" rtt -p "$PORT" -t "bench/rtt/$round/$client" -q "$qos" -n "$RTT_N" -s "$PAYLOAD" -W 120) ;;
    direct) line=$("$QVRBENCH" rtt -p "$PORT" -t "bench/rtt/$round/$client" -q "$qos" -n "$RTT_N" -s "$PAYLOAD" \
      -W 120 --direct) ;;
    probe) line=$("$PROBE" rtt -p "$PORT" -t "bench/rtt/$round/$client" -q "$qos" -n "$RTT_N" -s "$PAYLOAD" -W 120) ;;
    paho) line=$("$PAHO" rtt -p "$PORT" -t "bench/rtt/$round/$client" -q "$qos" -n "$RTT_N" -s "$PAYLOAD" -W 120) ;;
  esac
  record "rtt${qos}_p50" "$client" "$(field p50_us <<<"$line")"
  record "rtt${qos}_p99" "$client" "$(field p99_us <<<"$line")"
}

# Our idle clients (both modes) and mosquitto_sub at once, each measured from
# outside over the same window, at keep-alive KEEPALIVE (suffix SUFFIX).
idle() {
  local round=$1 keepalive=$2 suffix=$3
  "$QVRBENCH" idle -p "$PORT" -t "bench/idle/$round" -k "$keepalive" -S $((IDLE_S + 3)) -W $((IDLE_S + 30)) \
    >"$WORK/idle.qvr" 2>&1 &
  local qvr_pid=$!
  PIDS+=("$qvr_pid")
  "$QVRBENCH" idle -p "$PORT" -t "bench/idle/$round" -k "$keepalive" -S $((IDLE_S + 3)) -W $((IDLE_S + 30)) \
    --direct >"$WORK/idle.direct" 2>&1 &
  local direct_pid=$!
  PIDS+=("$direct_pid")
  /usr/bin/mosquitto_sub -h 127.0.0.1 -p "$PORT" -t "bench/idle/$round" -k "$keepalive" >/dev/null 2>&1 &
  local sub_pid=$!
  PIDS+=("$sub_pid")
  sleep 1.5
  local q0 d0 m0 q1 d1 m1
  q0=$(switches "$qvr_pid")
  d0=$(switches "$direct_pid")
  m0=$(switches "$sub_pid")
  sleep "$IDLE_S"
  q1=$(switches "$qvr_pid")
  d1=$(switches "$direct_pid")
  m1=$(switches "$sub_pid")
  kill "$sub_pid" 2>/dev/null || true
  wait "$sub_pid" 2>/dev/null || true
  forget "$sub_pid"
  wait "$qvr_pid" || echo "  idle qvr: $(cat "$WORK/idle.qvr")" >&2
  forget "$qvr_pid"
  wait "$direct_pid" || echo "  idle direct: $(cat "$WORK/idle.direct")" >&2
  forget "$direct_pid"
  local rate='BEGIN{printf "%.2f", (b-a)/s}'
  record "idle$suffix" qvr "$(awk -v a="$q0" -v b="$q1" -v s="$IDLE_S" "$rate")"
  record "idle$suffix" direct "$(awk -v a="$d0" -v b="$d1" -v s="$IDLE_S" "$rate")"
  record "idle$suffix" mosquitto_sub "$(awk -v a="$m0" -v b="$m1" -v s="$IDLE_S" "$rate")"
  record "idle${suffix}_pings" qvr "$(field pings <"$WORK/idle.qvr")"
  record "idle${suffix}_silence" qvr "$(field longest_silence_s <"$WORK/idle.qvr")"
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
  ROUND=$round
  echo "Round $round/$ROUNDS ... ($SECONDS s)"
  # Alternate who goes first, so that neither side always meets a warmer
  # (or busier) machine.
  if ((round % 2)); then
    order=(qvr direct mosquitto_sub probe paho)
  else
    order=(paho probe mosquitto_sub direct qvr)
  fi
  for client in "${order[@]}"; do recv "$client" 0 "$RECV0_N" "$round"; done
  for client in "${order[@]}"; do recv "$client" 1 "$RECV1_N" "$round"; done
  if ((round % 2)); then peers=(qvr direct probe paho); else peers=(paho probe direct qvr); fi
  for client in "${peers[@]}"; do pub "$client" 1 "$PUB_N" "$round"; done
  for client in "${peers[@]}"; do pub "$client" 0 "$BURST_N" "$round"; done
  for qos in 0 1; do
    for client in "${peers[@]}"; do rtt "$client" "$qos" "$round"; done
  done
  idle "$round" "$KEEPALIVE" ""
  idle "$round" "$KEEPALIVE_LONG" _long
done

# value METRIC CLIENT: the median, or "-".
value() { median "$1" "$2"; }

# One line per client of a metric: median, spread, and the ratio to each reference.
table() { # LABEL METRIC CLIENT...
  local label=$1 metric=$2 client line
  shift 2
  line=$(printf "%-34s" "$label")
  for client in "$@"; do
    line+=$(printf " %9s %-8s" "$(value "$metric" "$client")" "$client")
  done
  echo "$line"
}

# paired METRIC OURS REF: the median over the rounds of OURS/REF within one
# round, which the host's slow drifts (they last longer than a round) move
# less than the ratio of the medians; "-" without a round that has both.
paired() {
  [[ -f "$WORK/p.$1.$2" && -f "$WORK/p.$1.$3" ]] || { echo "-"; return; }
  join <(sort -k1,1 "$WORK/p.$1.$2") <(sort -k1,1 "$WORK/p.$1.$3") |
    awk '$3 != 0 {print $2 / $3}' | sort -g |
    awk '{a[NR]=$1} END{if(NR==0)print "-"; else if(NR%2)printf "%.2f\n", a[(NR+1)/2]; else printf "%.2f\n", (a[NR/2]+a[NR/2+1])/2}'
}

# goal TEXT OURS REF OP LIMIT [PAIRED]: OURS/REF (or OURS alone when REF is
# "abs") against LIMIT with OP (le or ge); prints the ratio, whether it is
# met and, when given, the paired ratio (for reading, not judged).
goal() {
  local text=$1 ours=$2 ref=$3 op=$4 limit=$5 pairs=${6:-} figure met
  if [[ $ref == abs ]]; then figure=$ours; else figure=$(ratio "$ours" "$ref"); fi
  met=$(awk -v f="$figure" -v l="$limit" -v op="$op" \
    'BEGIN{if(f=="-")print "no figure"; else if((op=="le"&&f+0<=l+0)||(op=="ge"&&f+0>=l+0))print "met"; else print "NOT met"}')
  [[ -n $pairs ]] && met=$(printf "%-9s  (paired %s)" "$met" "$pairs")
  printf "  %-66s %8s  %s %s  %s\n" "$text" "$figure" "$([[ $op == le ]] && echo "<=" || echo ">=")" "$limit" "$met"
}

echo
echo "Medians over $ROUNDS rounds; qvr: events on the application thread, direct: on the client's threads"
table "recv QoS 0 CPU us/msg" recv0 qvr direct mosquitto_sub probe paho
table "recv QoS 1 CPU us/msg" recv1 qvr direct mosquitto_sub probe paho
table "publish QoS 1 msg/s (10 in flight)" pub1 qvr direct probe paho
table "publish QoS 1 CPU us/msg" pub1_cpu qvr direct probe paho
table "QoS 0 burst msg/s" pub0 qvr direct probe paho
table "QoS 0 burst CPU us/msg" pub0_cpu qvr direct probe paho
table "rtt QoS 0 p50 us" rtt0_p50 qvr direct probe paho
table "rtt QoS 0 p99 us" rtt0_p99 qvr direct probe paho
table "rtt QoS 1 p50 us" rtt1_p50 qvr direct probe paho
table "rtt QoS 1 p99 us" rtt1_p99 qvr direct probe paho
table "idle wake-ups/s, keep-alive $KEEPALIVE s" idle qvr direct mosquitto_sub
table "idle wake-ups/s, keep-alive $KEEPALIVE_LONG s" idle_long qvr direct mosquitto_sub
echo "spreads (min-max): recv0 direct $(spread recv0 direct), mosquitto_sub $(spread recv0 mosquitto_sub);" \
  "rtt0 p50 direct $(spread rtt0_p50 direct), probe $(spread rtt0_p50 probe)"

echo
echo "Goals (ratio = ours / reference; the command-line client runs with direct events):"
# compare TEXT METRIC OURS REF OP LIMIT: a goal on the ratio of two clients.
compare() {
  goal "$1" "$(value "$2" "$3")" "$(value "$2" "$4")" "$5" "$6" "$(paired "$2" "$3" "$4")"
}
for q in 0 1; do
  compare "recv QoS $q CPU, printing: direct / mosquitto_sub" recv$q direct mosquitto_sub le 1.0
  compare "recv QoS $q CPU, printing: direct / libmosquitto probe (not printing)" recv$q direct probe le 1.1
  compare "rtt QoS $q p50: direct / libmosquitto probe" rtt${q}_p50 direct probe le 1.0
  compare "rtt QoS $q p50: default / libmosquitto probe" rtt${q}_p50 qvr probe le 1.2
  goal "rtt QoS $q p99 us, default" "$(value rtt${q}_p99 qvr)" abs le 1000
  goal "rtt QoS $q p99 us, direct" "$(value rtt${q}_p99 direct)" abs le 1000
done
compare "publish QoS 1 msg/s, 10 in flight: default / libmosquitto probe" pub1 qvr probe ge 1.0
compare "publish QoS 1 msg/s, 10 in flight: direct / libmosquitto probe" pub1 direct probe ge 1.0
compare "QoS 0 burst CPU/msg: default / libmosquitto probe" pub0_cpu qvr probe le 1.0
compare "QoS 0 burst CPU/msg: direct / libmosquitto probe" pub0_cpu direct probe le 1.0
goal "idle wake-ups/s, keep-alive $KEEPALIVE_LONG s, default" "$(value idle_long qvr)" abs le 1
goal "idle wake-ups/s, keep-alive $KEEPALIVE_LONG s, direct" "$(value idle_long direct)" abs le 1
echo "  (measured, no goal: idle wake-ups/s at keep-alive $KEEPALIVE s: default $(value idle qvr)," \
  "direct $(value idle direct))"
echo "ours, receive phase only (from SUBACK): QoS 0 $(median recv0_inner qvr) us/msg default," \
  "$(median recv0_inner direct) direct, context switches/msg $(median recv0_switches qvr) default," \
  "$(median recv0_switches direct) direct; QoS 1 $(median recv1_inner qvr) and $(median recv1_inner direct) us/msg"
echo "ours, idle with keep-alive $KEEPALIVE s over $((IDLE_S + 3)) s: pings $(values idle_pings qvr | tr '\n' ' ')" \
  "longest outgoing silence $(spread idle_silence qvr) s"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"

if [[ -x "$INGEST" ]]; then
  echo
  echo "Ingest: 100,000 uplinks decoded into the grid (CPU per run of 100,000)"
  "$INGEST" --benchmark_counters_tabular=true 2>/dev/null | sed -n '/^Benchmark\|^BM_\|^---/p'
fi
