#!/usr/bin/env bash
# Where our client spends its CPU, per message, against a private Mosquitto:
# - system calls and context switches of qvrbench sub (QoS 0 and 1) and
#   qvrbench pub (QoS 1), from perf's software events and syscall tracepoints;
# - under callgrind (instructions, threads serialised): instructions per
#   message in the application thread's hand-overs and the workers, and heap
#   allocations per message by calling function;
# - payload copies per message, publish and receive: the bytes that pass
#   through memcpy/memmove (counted by a preloaded wrapper, no build option)
#   divided by the payload bytes, with 64 KiB payloads; --copies: only this.
# perf (Debian linux-perf) and valgrind are optional; a part whose tool is
# missing is skipped.
#
# Usage: bench/profile.sh [-n COUNT] [-B BUILD_DIR] [--no-build] [--copies]
set -euo pipefail
# shellcheck disable=SC2034 # BUILD, DO_BUILD, SCRIPT_NAME: read by bench-lib.sh

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-bench"
DO_BUILD=1
COUNT=20000
CG_COUNT=5000
COPIES_ONLY=0
COPY_COUNT=2000
COPY_SIZE=65536

while [[ $# -gt 0 ]]; do
  case "$1" in
    -n) COUNT="$2"; shift 2 ;;
    -B) BUILD="$2"; shift 2 ;;
    --no-build) DO_BUILD=0; shift ;;
    --copies) COPIES_ONLY=1; shift ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "profile.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

SCRIPT_NAME=profile.sh
# shellcheck source=bench-lib.sh
source "$ROOT/bench/bench-lib.sh"
build_bench
start_broker
echo "Broker on 127.0.0.1:$PORT; load average $(cut -d' ' -f1-3 /proc/loadavg)"

# with_publisher COUNT QOS TOPIC COMMAND...: runs COMMAND (a subscriber) and,
# once it is subscribed, a libmosquitto publisher of COUNT messages.
with_publisher() {
  local count=$1 qos=$2 topic=$3 settle=$4
  shift 4
  "$@" &
  local pid=$!
  PIDS+=("$pid")
  sleep "$settle"
  "$PROBE" pub -p "$PORT" -t "$topic" -q "$qos" -n "$count" -w 1000 -m 10 -W 300 >/dev/null
  wait "$pid" || echo "profile.sh: $1 failed" >&2
  forget "$pid"
}

# Payload copies. The wrapper replaces memcpy, memmove and mempcpy for the
# whole process and adds up the bytes each call moves; what the kernel copies
# in send and recv is not seen, so each direction has one more copy than shown.
payload_copies() {
  cat >"$WORK/memcount.c" <<'C'
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
static unsigned long long Moved;
static void* Move(void* ADest, const void* ASource, size_t ACount)
{
  __atomic_add_fetch(&Moved, ACount, __ATOMIC_RELAXED);
  unsigned char* D = ADest;
  const unsigned char* S = ASource;
  if (D < S)
    for (size_t I = 0; I < ACount; ++I) D[I] = S[I];
  else
    for (size_t I = ACount; I > 0; --I) D[I - 1] = S[I - 1];
  return ADest;
}
void* memcpy(void* D, const void* S, size_t N) { return Move(D, S, N); }
void* memmove(void* D, const void* S, size_t N) { return Move(D, S, N); }
void* mempcpy(void* D, const void* S, size_t N) { return (char*)Move(D, S, N) + N; }
void* __memcpy_chk(void* D, const void* S, size_t N, size_t L) { (void)L; return Move(D, S, N); }
void* __memmove_chk(void* D, const void* S, size_t N, size_t L) { (void)L; return Move(D, S, N); }
__attribute__((destructor)) static void Report(void)
{
  const char* Out = getenv("MEMCOUNT_OUT");
  FILE* F = Out ? fopen(Out, "w") : NULL;
  if (F) { fprintf(F, "%llu\n", Moved); fclose(F); }
}
C
  # No builtins: the loops must not become calls to the functions they replace.
  gcc -O2 -fno-builtin -fno-tree-loop-distribute-patterns -shared -fPIC -o "$WORK/memcount.so" "$WORK/memcount.c"
  copies() { # FILE
    awk -v n="$COPY_COUNT" -v s="$COPY_SIZE" '{ printf "%.1f", $1 / (n * s) }' "$1"
  }
  echo
  echo "payload copies per message ($COPY_COUNT messages of $COPY_SIZE bytes, memcpy/memmove bytes / payload bytes):"
  MEMCOUNT_OUT="$WORK/copies.pub" LD_PRELOAD="$WORK/memcount.so" "$QVRBENCH" pub -p "$PORT" -t prof/copies/pub -q 1 \
    -n "$COPY_COUNT" -s "$COPY_SIZE" -w 100 -W 300 >/dev/null
  echo "payload copies per message, publish: $(copies "$WORK/copies.pub")"
  MEMCOUNT_OUT="$WORK/copies.sub" LD_PRELOAD="$WORK/memcount.so" "$QVRBENCH" sub -p "$PORT" -t prof/copies/sub \
    -q 1 -n "$COPY_COUNT" -W 300 >/dev/null &
  local pid=$!
  PIDS+=("$pid")
  sleep 1.5
  "$PROBE" pub -p "$PORT" -t prof/copies/sub -q 1 -n "$COPY_COUNT" -s "$COPY_SIZE" -w 1000 -m 10 -W 300 >/dev/null
  wait "$pid" || echo "profile.sh: qvrbench sub failed" >&2
  forget "$pid"
  echo "payload copies per message, receive: $(copies "$WORK/copies.sub")"
}

if [[ $COPIES_ONLY -eq 1 ]]; then
  payload_copies
  exit 0
fi

if command -v perf >/dev/null && perf stat -e task-clock true >/dev/null 2>&1; then
  events=task-clock,context-switches
  perf list tracepoint >"$WORK/tracepoints" 2>/dev/null || true
  for call in futex recvfrom sendto poll read write; do
    if grep -q "syscalls:sys_enter_$call " "$WORK/tracepoints"; then events+=",syscalls:sys_enter_$call"; fi
  done
  per_message() { # FILE COUNT
    awk -v n="$2" '
      /task-clock/ { printf "  %-30s %8.2f\n", "CPU us", $1 * 1000 / n }
      /context-switches/ { gsub(",", "", $1); printf "  %-30s %8.2f\n", "context switches", $1 / n }
      /syscalls:sys_enter_/ { gsub(",", "", $1); sub("syscalls:sys_enter_", "", $2); printf "  %-30s %8.2f\n", $2 " calls", $1 / n }' "$1"
  }
  for qos in 0 1; do
    echo
    echo "qvrbench sub, QoS $qos, $COUNT messages: per message"
    with_publisher "$COUNT" "$qos" "prof/sub/$qos" 0.8 \
      perf stat -x' ' -e "$events" -o "$WORK/perf.sub$qos" "$QVRBENCH" sub -p "$PORT" -t "prof/sub/$qos" -q "$qos" \
      -n "$COUNT" -W 300 >/dev/null
    # -x' ' gives "value unit event ..."; bring it to "value event".
    sed -i -E 's/^([0-9.,]+) (msec )?/\1 /' "$WORK/perf.sub$qos"
    per_message "$WORK/perf.sub$qos" "$COUNT"
  done
  echo
  echo "qvrbench pub, QoS 1, $COUNT messages: per message"
  perf stat -x' ' -e "$events" -o "$WORK/perf.pub" "$QVRBENCH" pub -p "$PORT" -t prof/pub -q 1 -n "$COUNT" \
    -W 300 >/dev/null
  sed -i -E 's/^([0-9.,]+) (msec )?/\1 /' "$WORK/perf.pub"
  per_message "$WORK/perf.pub" "$COUNT"
else
  echo "(perf not usable here: system call counts skipped)"
fi

if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
  # callgrind_annotate's caller tree: blocks of "< caller (Nx)" lines around
  # one "* function" line. Prints the callers of TARGET by calls per message.
  callers_of() { # TREE TARGET COUNT
    awk -v target="$2" -v n="$3" '
      function flush(   i, line, count, name) {
        if (hit)
          for (i = 1; i <= k; i++) {
            line = block[i]
            if (line !~ /< / || match(line, /\(([0-9,]+)x\)/) == 0) continue
            count = substr(line, RSTART + 1, RLENGTH - 3); gsub(",", "", count)
            name = line; sub(/^.*< +(\?\?\?:)?/, "", name); sub(/ \([0-9,]+x\).*$/, "", name)
            sub(/\(.*$/, "", name)
            if (count / n >= 0.5) printf "  %7.2f  %s\n", count / n, name
          }
        k = 0; hit = 0
      }
      /^ *$/ { flush(); next }
      { block[++k] = $0; if (index($0, "*  ") && index($0, target)) hit = 1 }
      END { flush() }' "$1" | sort -rn | head -15
  }
  inclusive_of() { # TREE-FREE-ANNOTATION NAME COUNT
    awk -v name="$2" -v n="$3" 'index($0, name) && !done { v = $1; gsub(",", "", v); printf "%.0f", v / n; done = 1 }' "$1"
  }
  profile() { # LABEL FILE
    local label=$1 out=$2
    callgrind_annotate --inclusive=yes "$out" >"$out.incl" 2>/dev/null
    callgrind_annotate --inclusive=yes --tree=caller "$out" >"$out.tree" 2>/dev/null
    echo
    echo "$label, $CG_COUNT messages under callgrind: instructions per message"
    echo "  application thread (hand-overs, handlers): $(inclusive_of "$out.incl" "TQVRSynchronizer::CheckSynchronize" "$CG_COUNT")"
    echo "  worker threads:                            $(inclusive_of "$out.incl" "TQVRMQTTWorkerThread::Execute" "$CG_COUNT")"
    echo "  heap allocations per message by caller (operator new):"
    callers_of "$out.tree" "operator new(unsigned long) [" "$CG_COUNT"
  }
  for qos in 0 1; do
    with_publisher "$CG_COUNT" "$qos" "prof/cg/$qos" 4 \
      valgrind -q --tool=callgrind --callgrind-out-file="$WORK/cg.sub$qos" "$QVRBENCH" sub -p "$PORT" \
      -t "prof/cg/$qos" -q "$qos" -n "$CG_COUNT" -W 300 >/dev/null
    profile "qvrbench sub, QoS $qos" "$WORK/cg.sub$qos"
  done
  valgrind -q --tool=callgrind --callgrind-out-file="$WORK/cg.pub" "$QVRBENCH" pub -p "$PORT" -t prof/cg/pub -q 1 \
    -n "$CG_COUNT" -W 300 >/dev/null
  profile "qvrbench pub, QoS 1" "$WORK/cg.pub"
else
  echo "(valgrind not installed: instruction and allocation counts skipped)"
fi

payload_copies
