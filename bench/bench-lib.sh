# shellcheck shell=bash disable=SC2034 # the variables set here are read by the scripts
# Shared by run-bench.sh and profile.sh (sourced, not run): the build of the
# benchmark programs, a work folder, the bookkeeping of started processes
# (all ended on exit) and a private Mosquitto on a free loopback port.
# Expects ROOT, BUILD, DO_BUILD and SCRIPT_NAME to be set.

QVRBENCH="$BUILD/bench/qvrbench/qvrbench"
INGEST="$BUILD/bench/ingest/bench_ingest"
PROBE="$BUILD/bench/mosq-probe/mosq-probe"
PAHO="$BUILD/bench/paho-probe/paho-probe"

build_bench() {
  if [[ $DO_BUILD -eq 1 ]]; then
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    ninja -C "$BUILD" -j2 qvrbench bench_ingest >/dev/null
    mkdir -p "$(dirname "$PROBE")"
    g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -o "$PROBE" "$ROOT/bench/mosq-probe/mosq-probe.cpp" -lmosquitto
    mkdir -p "$(dirname "$PAHO")"
    g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -o "$PAHO" "$ROOT/bench/paho-probe/paho-probe.cpp" \
      -lpaho-mqttpp3 -lpaho-mqtt3as
  fi
  local tool
  for tool in "$QVRBENCH" "$PROBE" "$PAHO" /usr/sbin/mosquitto /usr/bin/mosquitto_sub; do
    [[ -x "$tool" ]] || { echo "$SCRIPT_NAME: missing $tool (build first)" >&2; exit 1; }
  done
}

WORK=$(mktemp -d /tmp/qvr-bench.XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
# Ended processes leave the list at once, so that cleanup never signals a
# process id the system has handed on.
forget() {
  local keep=() pid
  for pid in "${PIDS[@]}"; do [[ $pid == "$1" ]] || keep+=("$pid"); done
  PIDS=("${keep[@]}")
}
trap cleanup EXIT
trap 'exit 130' INT TERM

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Lines a script adds to the broker's config (an account, say); a setting
# given again here overrides the one above it.
BROKER_CONFIG_EXTRA=()

# Sets PORT and BROKER_PID.
start_broker() {
  local attempt i line
  for attempt in 1 2 3 4 5; do # a port taken meanwhile: try another
    PORT=$("$QVRBENCH" freeport)
    {
      echo "listener $PORT 127.0.0.1"
      echo "allow_anonymous true"
      echo "persistence false"
      # A subscriber that falls behind a fast publisher must not lose
      # messages, or it never reaches its count.
      echo "max_queued_messages 0"
      [[ $EUID -eq 0 ]] && echo "user root"
      for line in "${BROKER_CONFIG_EXTRA[@]}"; do echo "$line"; done
    } >"$WORK/mosquitto.conf"
    /usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
    BROKER_PID=$!
    PIDS+=("$BROKER_PID")
    for i in $(seq 100); do # up to 5 s
      accepts "$PORT" && return 0
      kill -0 "$BROKER_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$BROKER_PID" 2>/dev/null || true
    wait "$BROKER_PID" 2>/dev/null || true
    forget "$BROKER_PID"
  done
  echo "$SCRIPT_NAME: the broker did not start:" >&2
  cat "$WORK/mosquitto.log" >&2
  exit 1
}
