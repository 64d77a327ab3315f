#!/usr/bin/env bash
# Fuzzes the tool's JSON reader (the uplink documents it reads from the
# network) with libFuzzer, outside the main build: clang with ASan and UBSan.
# The target checks every input against nlohmann-json (same accept or reject,
# same values) and runs the uplink decoding on what parses.
#
#   scripts/fuzz-json.sh [seconds]     run time, default 60
#
# Every file in tests/fuzz/json-regressions/ is replayed first; a failure
# there fails the run. New failing inputs are kept there to be fixed and
# committed; the growing corpus lives in build-fuzz-json/corpus/, seeded from
# tests/fuzz/json-corpus/.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUN_SECONDS=${1:-60}
if ! [[ $RUN_SECONDS =~ ^[0-9]+$ ]]; then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi

CXX=${CXX_FUZZ:-clang++-14}
# shellcheck disable=SC2054 # the commas belong to -fsanitize=
CXXFLAGS=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -Wall -Wextra -Wpedantic -I"$ROOT/app/core")
OUT=$ROOT/build-fuzz-json
REGRESSIONS=$ROOT/tests/fuzz/json-regressions
mkdir -p "$OUT/obj" "$OUT/corpus" "$REGRESSIONS"

# The reader and the uplink decoding with what they need of the tool's core.
SOURCES=()
for unit in JSON Errors Formats Text Grid Uplink; do SOURCES+=("$ROOT/app/core/QVR.LoRa.$unit.cpp"); done
SOURCES+=("$ROOT/tests/fuzz/FuzzJSON.cpp")

# An object is rebuilt when it is missing or anything it was built from (its
# dependency file lists the source and every header) is newer; two at a time.
compile() {
  local src=$1 obj dep f stale=0
  obj=$OUT/obj/$(basename "${src%.cpp}").o
  dep=${obj%.o}.d
  if [[ ! -f $obj || ! -f $dep || $FUZZ_SCRIPT -nt $obj ]]; then
    stale=1
  else
    # shellcheck disable=SC2013 # a dependency file is a list of words
    for f in $(sed -e 's/^[^:]*://' -e 's/\\$//' "$dep"); do
      if [[ $f -nt $obj ]]; then
        stale=1
        break
      fi
    done
  fi
  if ((stale)); then
    echo "  CXX $(basename "$src")"
    "$CXX" @"$OUT/cxxflags.rsp" -MMD -MF "$dep" -c "$src" -o "$obj"
  fi
}
export -f compile
export CXX OUT
export FUZZ_SCRIPT="$ROOT/scripts/fuzz-json.sh"
printf '"%s"\n' "${CXXFLAGS[@]}" >"$OUT/cxxflags.rsp.new"
if ! cmp -s "$OUT/cxxflags.rsp.new" "$OUT/cxxflags.rsp"; then
  mv "$OUT/cxxflags.rsp.new" "$OUT/cxxflags.rsp"
  rm -f "$OUT"/obj/*.o
fi
echo "Building the JSON fuzz target with $CXX"
# shellcheck disable=SC2016 # $1 is expanded by the inner shell
printf '%s\n' "${SOURCES[@]}" | xargs -P 2 -I{} bash -c 'compile "$1"' _ {}
OBJECTS=()
for src in "${SOURCES[@]}"; do OBJECTS+=("$OUT/obj/$(basename "${src%.cpp}").o"); done
"$CXX" "${CXXFLAGS[@]}" "${OBJECTS[@]}" -o "$OUT/fuzz_json"

shopt -s nullglob
KNOWN=("$REGRESSIONS"/*)
if ((${#KNOWN[@]} > 0)); then
  echo "Replaying ${#KNOWN[@]} regression input(s)"
  "$OUT/fuzz_json" -runs=1 "${KNOWN[@]}"
fi

echo "Fuzzing for $RUN_SECONDS s"
"$OUT/fuzz_json" -max_total_time="$RUN_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -max_len=4096 -artifact_prefix="$REGRESSIONS/" "$OUT/corpus" "$ROOT/tests/fuzz/json-corpus"
