#!/usr/bin/env bash
# The whole test suite: the normal build with every test, the component's tests
# under AddressSanitizer + UndefinedBehaviorSanitizer and under
# ThreadSanitizer, and a bounded fuzzing run of the packet decoder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

JOBS=$(nproc)
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

step() { printf '\n=== %s\n' "$*"; }

step "build"
QVR_BUILD_DIR=build bash scripts/build.sh
step "tests"
ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 300

# The sanitizer builds need only the component and its tests.
for san in address thread; do
  dir=build-$san
  step "build ($san sanitizer)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQVR_SANITIZE=$san \
    -DQVR_BUILD_APP=OFF -DQVR_BUILD_BENCH=OFF >/dev/null
  ninja -C "$dir" -j"$JOBS"
  step "tests ($san sanitizer)"
  ctest --test-dir "$dir" --output-on-failure -j"$JOBS" --timeout 600
done

if [ -x scripts/fuzz.sh ]; then
  step "fuzzing the packet decoder"
  bash scripts/fuzz.sh "${QVR_FUZZ_SECONDS:-60}"
fi

step "all tests passed"
