#!/usr/bin/env bash
# Configures and builds the project in build/ (or $QVR_BUILD_DIR).
#
#   scripts/build.sh [-DOPTION=VALUE...] [TARGET...]
#
# Options go to CMake; without targets everything is built. ccache is used
# when installed (see cmake/QVRBuildSpeed.cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${QVR_BUILD_DIR:-build}
OPTIONS=()
TARGETS=()
for arg in "$@"; do
  case "$arg" in
    -*) OPTIONS+=("$arg") ;;
    *) TARGETS+=("$arg") ;;
  esac
done
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${OPTIONS[@]}" >/dev/null
ninja -C "$BUILD_DIR" -j"$(nproc)" "${TARGETS[@]}"
