#!/usr/bin/env bash
# Fuzzes the wire format (packet factory, remaining length, the framer) with
# libFuzzer, outside the main build: clang with ASan and UBSan.
#
#   scripts/fuzz.sh [seconds]     run time, default 60; 0 only builds and
#                                 replays the regression inputs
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
CXXFLAGS=(-std=c++20 -g1 -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -Wall -Wextra -Wpedantic -I"$ROOT/QVRMQTT"
  -include "$ROOT/tests/fuzz/SourceLocationShim.h")
OUT=$ROOT/build-fuzz
REGRESSIONS=$ROOT/tests/fuzz/regressions

# The wire-format sources, as the qvrmqtt_wire library has them.
cd "$ROOT/QVRMQTT"
SOURCES=(QVR.System.cpp QVR.MQTT.Global.cpp QVR.MQTT.Utils.cpp QVR.MQTT.Framing.cpp QVR.MQTT.Packets.cpp QVR.MQTT.Packets.*.cpp
  QVR.MQTT.PacketFactory.cpp QVR.MQTT.Topics.cpp)
SOURCES=("${SOURCES[@]/#/$ROOT/QVRMQTT/}" "$ROOT/tests/fuzz/FuzzWire.cpp")

FUZZ_SCRIPT="$ROOT/scripts/fuzz.sh"
# shellcheck source=scripts/fuzz-common.sh
source "$ROOT/scripts/fuzz-common.sh"
fuzz_run fuzz_wire "$ROOT/tests/fuzz/corpus"
