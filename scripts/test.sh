#!/usr/bin/env bash
# The whole test suite: the normal build with every test, the component's tests
# under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and bounded fuzzing runs of the packet decoder and of the
# tool's JSON reader. Each step prints its wall and CPU time; a summary of all
# steps comes at the end. A test step mostly waits (on brokers, timers and
# time-outs), so it runs beside the next build, which has the cores to itself
# otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

JOBS=$(nproc)
# Tests at once: a test mostly waits on brokers, timers and time-outs
# (measured: under a fifth of a core per test running, in the sanitizer builds
# too), so twice as many as there are cores. Their waits are sized for a busy
# machine.
TEST_JOBS=${QVR_TEST_JOBS:-$((JOBS * 2))}
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

SUMMARY=()
STARTED=$SECONDS
# step NAME COMMAND...: runs COMMAND, then prints its wall time and the CPU
# time (user + system) of everything it ran.
step() {
  local name=$1 before after status=0
  shift
  printf '\n=== %s\n' "$name"
  cpu_seconds
  before=$CPU
  local start=$SECONDS
  "$@" || status=$?
  cpu_seconds
  after=$CPU
  report "$name" $((SECONDS - start)) "$(awk -v a="$after" -v b="$before" 'BEGIN { print a - b }')" ""
  if [ "$status" -ne 0 ]; then
    echo "=== FAILED: $name" >&2
    exit "$status"
  fi
}
# report NAME WALL CPU NOTE: the step's line, now and in the summary.
report() {
  local line
  line=$(printf '%-32s %4d s wall  %6.0f s CPU%s' "$1" "$2" "$3" "$4")
  echo "--- $line"
  SUMMARY+=("$line")
}
# The user and system time of this shell's finished children, in seconds.
# `times` must run in this shell itself: in a pipe or $(…) it would report a
# subshell's.
TIMES_FILE=$(mktemp)
# Sets CPU to it.
cpu_seconds() {
  times >"$TIMES_FILE"
  CPU=$(tail -1 "$TIMES_FILE" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
}

# together NAME1 FUNCTION1 NAME2 FUNCTION2: runs the two steps at once, each
# with its output in a log of its own that is printed when both have ended;
# each one's wall and CPU time go in the summary.
LOGS=$(mktemp -d)
trap 'rm -f "$TIMES_FILE"; rm -rf "$LOGS"' EXIT
together() {
  local names=("$1" "$3") funcs=("$2" "$4") pids=() i failed=0
  printf '\n=== %s and %s, side by side (their output follows when both end)\n' "$1" "$3"
  for i in 0 1; do
    (
      TIMES_FILE=$LOGS/$i.times
      start=$SECONDS
      status=0
      "${funcs[$i]}" >"$LOGS/$i.log" 2>&1 || status=$?
      cpu_seconds
      printf '%s %s %s\n' "$status" $((SECONDS - start)) "$CPU" >"$LOGS/$i.result"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  for i in 0 1; do
    local status wall cpu
    read -r status wall cpu <"$LOGS/$i.result" || { status=1 wall=0 cpu=0; }
    printf '\n=== %s (beside %s)\n' "${names[$i]}" "${names[$((1 - i))]}"
    cat "$LOGS/$i.log"
    report "${names[$i]}" "$wall" "$cpu" "  (side by side)"
    if [ "$status" -ne 0 ]; then
      echo "=== FAILED: ${names[$i]}" >&2
      failed=$status
    fi
  done
  [ "$failed" -eq 0 ] || exit "$failed"
}

# The normal build: everything the tests use (benchmarks are not tests; bench/
# builds them in its own folder). Line tables only for debug information: the
# stack traces keep their lines, the build takes far less time.
step "build" env QVR_BUILD_DIR=build bash scripts/build.sh -DQVR_BUILD_BENCH=OFF -DQVR_DEBUG_INFO=lines

# The sanitizer builds: the component and the tests that drive it, nothing
# else. The wire format has no threads: ThreadSanitizer skips its tests.
sanitizer_build() {
  local san=$1 dir=build-$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVR_SANITIZE="$san" \
    -DQVR_BUILD_APP=OFF -DQVR_BUILD_BENCH=OFF -DQVR_DEBUG_INFO=lines >/dev/null &&
    ninja -C "$dir" -j"$JOBS" "$@"
}
tests() { ctest --test-dir build --output-on-failure -j"$TEST_JOBS" --timeout 300; }
build_address() { sanitizer_build address test_wire test_transport test_threads test_client test_tools; }
tests_address() { ctest --test-dir build-address --output-on-failure -j"$TEST_JOBS" --timeout 600; }
build_thread() { sanitizer_build thread test_transport test_threads test_client test_tools; }
tests_thread() {
  ctest --test-dir build-thread --output-on-failure -j"$TEST_JOBS" --timeout 600 \
    -E '^(wire\.)?test_wire_NOT_BUILT$|^wire\.'
}
together "tests" tests "build (address sanitizer)" build_address
together "tests (address sanitizer)" tests_address "build (thread sanitizer)" build_thread
# Both fuzzers at once, one per core, for QVR_FUZZ_SECONDS (0: build them and
# replay their regression inputs only); each one's output follows when both end.
fuzzers() {
  local seconds=$1 wire_status=0 json_status=0
  mkdir -p build-fuzz build-fuzz-json
  bash scripts/fuzz.sh "$seconds" >build-fuzz/run.log 2>&1 &
  local wire=$!
  bash scripts/fuzz-json.sh "$seconds" >build-fuzz-json/run.log 2>&1 &
  local json=$!
  wait "$wire" || wire_status=$?
  wait "$json" || json_status=$?
  echo "--- the packet decoder (build-fuzz/run.log)"
  tail -n 12 build-fuzz/run.log
  echo "--- the JSON reader (build-fuzz-json/run.log)"
  tail -n 12 build-fuzz-json/run.log
  [ "$wire_status" -eq 0 ] && [ "$json_status" -eq 0 ]
}
build_fuzzers() { fuzzers 0; }
fuzz_both() { fuzzers "${QVR_FUZZ_SECONDS:-60}"; }
# The sanitizer tests leave a core mostly idle: the fuzzers build there.
together "tests (thread sanitizer)" tests_thread "build (fuzzers)" build_fuzzers
step "fuzzing" fuzz_both

printf '\n=== all tests passed in %d s\n' $((SECONDS - STARTED))
printf '%s\n' "${SUMMARY[@]}"
