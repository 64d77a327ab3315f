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
  # the other brokers the tests run against (aedes comes from npm, below),
  # also the cluster demo's
  rabbitmq-server nodejs
  # tool
  qt6-base-dev qt6-declarative-dev qt6-charts-dev libgl1-mesa-dev libsimpleini-dev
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

# npm comes with some builds of nodejs; Debian's own needs its npm package.
if ! command -v npm >/dev/null 2>&1 && ! dpkg-query -W -f='${Status}' npm 2>/dev/null | grep -q 'install ok installed'; then
  missing+=(npm)
fi

# The aedes broker (Node.js) for the broker tests, in a fixed folder that
# tests/brokers reads (QVR_AEDES_DIR); pinned, so every machine tests the same.
AEDES_DIR=/usr/local/lib/qvr-test-brokers
AEDES_VERSION=1.2.0
aedes_present() {
  [ -f "$AEDES_DIR/node_modules/aedes/package.json" ] &&
    grep -q "\"version\": *\"$AEDES_VERSION\"" "$AEDES_DIR/node_modules/aedes/package.json"
}

if [ ${#missing[@]} -eq 0 ] && aedes_present; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  [ ${#missing[@]} -eq 0 ] || echo "install-deps: missing packages: ${missing[*]}" >&2
  aedes_present || echo "install-deps: missing: aedes $AEDES_VERSION in $AEDES_DIR" >&2
  echo "install-deps: run as root (or with sudo) to install them" >&2
  exit 1
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # tshark asks whether non-root users may capture; the default (no) is right.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
  # The tests start their own RabbitMQ nodes: the package's service must not
  # start (nor its port mapper). A policy that forbids starting services,
  # only for this install and only when the machine has none of its own.
  policy=/usr/sbin/policy-rc.d
  own_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  rabbit_before=$(dpkg-query -W -f='${Status}' rabbitmq-server 2>/dev/null || true)
  status=0
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || status=$?
  [ -z "$own_policy" ] || rm -f "$policy"
  [ "$status" -eq 0 ] || exit "$status"
  # Where the policy was not ours to set: stop the node the install started,
  # through its own control tool, and keep it from starting at boot.
  if [[ "$rabbit_before" != *"install ok installed"* ]]; then
    if rabbitmqctl -q status >/dev/null 2>&1; then
      echo "install-deps: stopping the RabbitMQ service the package started"
      rabbitmqctl -q stop || true
    fi
    if [ -d /run/systemd/system ]; then
      systemctl disable -q rabbitmq-server.service || true
    fi
  fi
fi

if ! aedes_present; then
  echo "install-deps: installing aedes $AEDES_VERSION into $AEDES_DIR"
  mkdir -p "$AEDES_DIR"
  npm install --prefix "$AEDES_DIR" --no-audit --no-fund --omit=dev --loglevel=error "aedes@$AEDES_VERSION" >/dev/null
fi
