#!/usr/bin/env bash
# Fuzzes the tool's JSON reader (the uplink documents it reads from the
# network) with libFuzzer, outside the main build: clang with ASan and UBSan.
# The target checks every input against nlohmann-json (same accept or reject,
# same values) and runs the uplink decoding on what parses.
#
#   scripts/fuzz-json.sh [seconds]     run time, default 60; 0 only builds
#                                      and replays the regression inputs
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
CXXFLAGS=(-std=c++20 -g1 -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -Wall -Wextra -Wpedantic -I"$ROOT/app/core")
OUT=$ROOT/build-fuzz-json
REGRESSIONS=$ROOT/tests/fuzz/json-regressions

# The reader and the uplink decoding with what they need of the tool's core.
SOURCES=()
for unit in JSON Errors Formats Text Grid Uplink; do SOURCES+=("$ROOT/app/core/QVR.LoRa.$unit.cpp"); done
SOURCES+=("$ROOT/tests/fuzz/FuzzJSON.cpp")

FUZZ_SCRIPT="$ROOT/scripts/fuzz-json.sh"
# shellcheck source=scripts/fuzz-common.sh
source "$ROOT/scripts/fuzz-common.sh"
fuzz_run fuzz_json "$ROOT/tests/fuzz/json-corpus" -max_len=4096
