#!/usr/bin/env bash
# The tool's main job. For now it installs what is missing and builds
# everything; the demo run joins once the tool is complete.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
QVR_BUILD_DIR=build bash scripts/build.sh
echo "Built everything in build/."
