#!/usr/bin/env bash
# Fuzzes the wire format (packet factory, remaining length, the framer) with
# libFuzzer, outside the main build: clang with ASan and UBSan.
#
#   scripts/fuzz.sh [seconds]     run time, default 60
#
# Every file in tests/fuzz/regressions/ is replayed first; a crash there fails
# the run. New crash inputs are kept in tests/fuzz/regressions/ to be fixed and
# committed; the growing corpus lives in build-fuzz/corpus/, seeded from
# tests/fuzz/corpus/.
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
  -fno-omit-frame-pointer -Wall -Wextra -Wpedantic -I"$ROOT/QVRMQTT"
  -include "$ROOT/tests/fuzz/SourceLocationShim.h")
OUT=$ROOT/build-fuzz
REGRESSIONS=$ROOT/tests/fuzz/regressions
mkdir -p "$OUT/obj" "$OUT/corpus" "$REGRESSIONS"

# The wire-format sources, as the qvrmqtt_wire library has them.
cd "$ROOT/QVRMQTT"
SOURCES=(QVR.System.cpp QVR.MQTT.Global.cpp QVR.MQTT.Utils.cpp QVR.MQTT.Framing.cpp QVR.MQTT.Packets.cpp QVR.MQTT.Packets.*.cpp
  QVR.MQTT.PacketFactory.cpp QVR.MQTT.Topics.cpp)
SOURCES=("${SOURCES[@]/#/$ROOT/QVRMQTT/}" "$ROOT/tests/fuzz/FuzzWire.cpp")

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
export FUZZ_SCRIPT="$ROOT/scripts/fuzz.sh"
printf '"%s"\n' "${CXXFLAGS[@]}" >"$OUT/cxxflags.rsp.new"
if ! cmp -s "$OUT/cxxflags.rsp.new" "$OUT/cxxflags.rsp"; then
  mv "$OUT/cxxflags.rsp.new" "$OUT/cxxflags.rsp"
  rm -f "$OUT"/obj/*.o
fi
echo "Building the fuzz target with $CXX"
# shellcheck disable=SC2016 # $1 is expanded by the inner shell
printf '%s\n' "${SOURCES[@]}" | xargs -P 2 -I{} bash -c 'compile "$1"' _ {}
OBJECTS=()
for src in "${SOURCES[@]}"; do OBJECTS+=("$OUT/obj/$(basename "${src%.cpp}").o"); done
"$CXX" "${CXXFLAGS[@]}" "${OBJECTS[@]}" -o "$OUT/fuzz_wire"

shopt -s nullglob
KNOWN=("$REGRESSIONS"/*)
if ((${#KNOWN[@]} > 0)); then
  echo "Replaying ${#KNOWN[@]} regression input(s)"
  "$OUT/fuzz_wire" -runs=1 "${KNOWN[@]}"
fi

echo "Fuzzing for $RUN_SECONDS s"
"$OUT/fuzz_wire" -max_total_time="$RUN_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$REGRESSIONS/" "$OUT/corpus" "$ROOT/tests/fuzz/corpus"
