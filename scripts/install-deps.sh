#!/usr/bin/env bash
# Installs every Debian 12 package the project needs. Idempotent: does nothing
# (not even apt-get update) when all packages are already present.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config git
  # component
  libssl-dev openssl ca-certificates
  # tests
  libgtest-dev libgmock-dev clang-14 libfuzzer-14-dev libclang-rt-14-dev
  mosquitto mosquitto-clients tshark nlohmann-json3-dev
  # tool
  qt6-base-dev qt6-declarative-dev libgl1-mesa-dev libsimpleini-dev
  xvfb xauth fonts-noto-cjk
  # benchmarks
  libbenchmark-dev libmosquitto-dev libpaho-mqttpp-dev libpaho-mqtt-dev
  # the demo run
  tmux procps
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root (or with sudo) to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; the default (no) is right.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
