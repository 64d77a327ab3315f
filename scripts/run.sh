#!/usr/bin/env bash
# The tool's main job. Installs what is missing, builds, then by default runs
# a self-contained demo: a private Mosquitto on loopback with a demo account,
# the uplink simulator publishing for that account, and the tool connected to
# it (the window when a display is present, the headless recorder otherwise).
# With --broker the tool talks to your real operator broker instead.
# Ctrl-C stops everything this script started.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

usage() {
  cat <<'EOF'
Usage: bash scripts/run.sh [--broker | --cluster] [--settings FILE] [--headless | --window] [-- TOOL-ARGS...]

Without options: builds, starts a private demo broker on 127.0.0.1 (files in
run/demo/), the uplink simulator and the tool connected to the demo account,
decoding the simulated sensors with app/formatter/examples/demo-formatter.js.

  --broker, --real   run the tool against your operator's broker, with your
                     own settings file (no demo broker, no simulator)
  --cluster          the demo on a three-node RabbitMQ cluster on 127.0.0.1
                     (files in run/cluster/): the simulator publishes through
                     node A, the tool subscribes through node B with the
                     addresses of B, C and A; after QVR_CLUSTER_STOP_AFTER
                     seconds (default 30, 0: never) node B is stopped and the
                     tool carries on through C
  --settings FILE    the settings file for --broker (default: the tool's
                     own settings file, see README)
  --headless         use the headless recorder even when a display is present
  --window           use the window (needs $DISPLAY or $WAYLAND_DISPLAY)
  -- TOOL-ARGS       pass the remaining arguments on to the tool
  -h, --help         show this help

Environment: QVR_BUILD_DIR (build folder, default build), QVR_RUN_NO_BUILD=1
(use the programs already built: no installing, no building), QVR_DEMO_DIR
(the demo's folder, default run/demo).
EOF
}

MODE=demo
SETTINGS=
FRONT=auto
TOOL_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --broker | --real) MODE=broker ;;
    --cluster) MODE=cluster ;;
    --settings)
      [ $# -ge 2 ] || { echo "run.sh: --settings needs a file name" >&2; exit 2; }
      SETTINGS=$2
      shift
      ;;
    --headless) FRONT=recorder ;;
    --window) FRONT=window ;;
    -h | --help) usage; exit 0 ;;
    --) shift; TOOL_ARGS=("$@"); break ;;
    *) echo "run.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

# Before the build: a refusal must not cost one.
if [ "$FRONT" = window ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: --window needs a display (\$DISPLAY or \$WAYLAND_DISPLAY)" >&2
  exit 2
fi

BUILD=${QVR_BUILD_DIR:-build}
if [ "${QVR_RUN_NO_BUILD:-}" != 1 ]; then
  bash scripts/install-deps.sh
  # Only what this run starts: the window only when it may be shown.
  TARGETS=(lora-recorder uplink-sim)
  if [ "$FRONT" != recorder ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then TARGETS+=(lora-mqtt-tool); fi
  QVR_BUILD_DIR=$BUILD bash scripts/build.sh "${TARGETS[@]}"
fi
case $BUILD in
  /*) ;;
  *) BUILD=$ROOT/$BUILD ;;
esac

WINDOW=$BUILD/app/window/lora-mqtt-tool
RECORDER=$BUILD/app/recorder/lora-recorder
SIM=$BUILD/tools/uplink-sim/uplink-sim
DEMO_FORMATTER=app/formatter/examples/demo-formatter.js

if [ "$FRONT" = auto ]; then
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$WINDOW" ]; then
    FRONT=window
  else
    FRONT=recorder
  fi
fi

# Everything started here is listed, stopped on the way out and waited for.
PIDS=()
BROKER_PID=
# Copies the recorder's output; it ends once the recorder has.
TEE_PID=
# TERM, up to 3 s to end, then KILL; every process is reaped.
# shellcheck disable=SC2317 # reached through the EXIT trap
stop_pids() {
  local pid alive
  [ $# -eq 0 ] && return 0
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 1 30); do
    alive=0
    for pid in "$@"; do
      if kill -0 "$pid" 2>/dev/null; then alive=1; fi
    done
    if [ "$alive" = 0 ]; then break; fi
    sleep 0.1
  done
  for pid in "$@"; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "run.sh: process $pid did not stop; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
}
# shellcheck disable=SC2317 # the EXIT trap
stop_all() {
  trap - EXIT INT TERM
  local pid others=()
  for pid in "${PIDS[@]}"; do
    if [ "$pid" != "$BROKER_PID" ] && [ "$pid" != "$TEE_PID" ]; then others+=("$pid"); fi
  done
  # The tool and the simulator first, while the broker still listens; then
  # the copy of the tool's output and the broker (SIGTERM lets it save its
  # retained messages).
  stop_pids "${others[@]}"
  if [ -n "$TEE_PID" ]; then stop_pids "$TEE_PID"; fi
  if [ -n "$BROKER_PID" ]; then stop_pids "$BROKER_PID"; fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ini_set FILE SECTION KEY VALUE: sets KEY in [SECTION] of an INI file (names
# without regard to case), adding the key or the section when missing; the
# file's other lines stay as they are.
ini_set() {
  local file=$1 section=$2 key=$3 value=$4 tmp
  tmp=$(mktemp "$file.XXXXXX")
  awk -v s="$section" -v k="$key" -v v="$value" '
    function settle() { if (inside && !done) { print k "=" v; done = 1 } }
    /^\[.*\][[:space:]]*$/ { settle(); inside = (tolower($0) ~ "^\\[" tolower(s) "\\]"); print; next }
    inside && tolower($0) ~ "^" tolower(k) "[[:space:]]*=" { if (!done) print k "=" v; done = 1; next }
    { print }
    END { settle(); if (!done) { print "[" s "]"; print k "=" v } }' "$file" >"$tmp" && mv "$tmp" "$file"
}

# Runs the tool in the background and waits for it, so that a signal to this
# script is acted on at once; the EXIT trap then stops the rest.
run_tool() {
  "$@" &
  TOOL_PID=$!
  PIDS+=("$TOOL_PID")
  local status=0
  wait "$TOOL_PID" || status=$?
  return $status
}

# Starts the recorder (TOOL) in the background, its output on the terminal
# and in the log $1, and runs the command $2 once it has subscribed: no
# uplink goes unheard. Sets TOOL_PID.
start_recorder_then() {
  local log=$1 then=$2 shown=${1#"$ROOT"/}
  : >"$log"
  exec 3> >(exec tee -a "$log")
  TEE_PID=$!
  PIDS+=("$TEE_PID")
  "${TOOL[@]}" >&3 &
  TOOL_PID=$!
  PIDS+=("$TOOL_PID")
  exec 3>&-
  for _ in $(seq 1 300); do
    grep -q '^subscribed ' "$log" && break
    kill -0 "$TOOL_PID" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^subscribed ' "$log"; then
    "$then"
  elif kill -0 "$TOOL_PID" 2>/dev/null; then
    echo "run.sh: the recorder has not subscribed within 30 s; see $shown" >&2
  fi
}

tool_command() {
  # $1: settings file (may be empty: the tool's own)
  local settings=$1
  if [ "$FRONT" = window ]; then TOOL=("$WINDOW"); else TOOL=("$RECORDER"); fi
  if [ -n "$settings" ]; then TOOL+=(--settings "$settings"); fi
  if [ "$FRONT" = recorder ] && [ -n "${RECORDINGS:-}" ]; then TOOL+=(--output-dir "$RECORDINGS"); fi
  # Against a real broker a network outage must not end the recording; a
  # --reconnect of the user's own, coming later, wins.
  if [ "$FRONT" = recorder ] && [ "$MODE" = broker ]; then TOOL+=(--reconnect 10); fi
  # The demo's devices send the sensor layout of the shipped formatter: its
  # uplinks show decoded values (the recorder's "decoded: …" lines, the
  # window's decoded view).
  if [ "$MODE" = demo ]; then TOOL+=(--formatter "$DEMO_FORMATTER"); fi
  TOOL+=("${TOOL_ARGS[@]}")
}

if [ "$MODE" = broker ]; then
  tool_command "$SETTINGS"
  echo "run.sh: starting ${TOOL[0]##*/} against the broker of your settings file (Ctrl-C to stop)"
  status=0
  run_tool "${TOOL[@]}" || status=$?
  exit $status
fi

# --- The cluster demo -------------------------------------------------------
if [ "$MODE" = cluster ]; then
  [ -x /usr/lib/rabbitmq/bin/rabbitmq-server ] || {
    echo "run.sh: --cluster needs rabbitmq-server (scripts/install-deps.sh installs it)" >&2
    exit 1
  }
  # shellcheck source=scripts/rabbit-cluster.sh
  source scripts/rabbit-cluster.sh
  RUN=${QVR_DEMO_DIR:-$ROOT/run/cluster}
  SHOWN=${RUN#"$ROOT"/}
  RECORDINGS=$SHOWN/recordings
  mkdir -p "$RUN" "$RECORDINGS"
  chmod 700 "$RUN"
  # The nodes go after the tool and the simulator.
  trap 'stop_all; cluster_stop' EXIT
  DEMO_USER=demo
  DEMO_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  echo "run.sh: starting three RabbitMQ nodes on 127.0.0.1 (a minute or more; logs in $SHOWN/nodes/)"
  cluster_start "$RUN/nodes" "$DEMO_USER" "$DEMO_PASSWORD" || exit 1
  NODE_A=${CLUSTER_MQTT_PORTS[0]} NODE_B=${CLUSTER_MQTT_PORTS[1]} NODE_C=${CLUSTER_MQTT_PORTS[2]}
  echo "run.sh: cluster up: node A on port $NODE_A, B on $NODE_B, C on $NODE_C (account '$DEMO_USER')"
  SETTINGS_FILE=$SHOWN/lora-mqtt-tool.ini
  # B first: the node to be stopped; then C and A.
  if ! LORA_RECORDER_PASSWORD=$DEMO_PASSWORD "$RECORDER" --settings "$SETTINGS_FILE" \
    --host "127.0.0.1:$NODE_B,127.0.0.1:$NODE_C,127.0.0.1:$NODE_A" --client-id cluster-demo-tool \
    --user "$DEMO_USER" --deveui 00aa11bb22cc3301 --save-settings 2>"$RUN/settings.err"; then
    cat "$RUN/settings.err" >&2
    exit 1
  fi
  rm -f "$RUN/settings.err"
  grep -q '^ConnectOnOpen=' "$SETTINGS_FILE" || printf '[Window]\nConnectOnOpen=true\n' >>"$SETTINGS_FILE"
  grep -q '^\[Reconnect\]' "$SETTINGS_FILE" || printf '[Reconnect]\nEnabled=true\nInterval=3\n' >>"$SETTINGS_FILE"
  # Before the user's own arguments, which win.
  CLUSTER_ARGS=(--formatter "$DEMO_FORMATTER")
  if [ "$FRONT" = recorder ]; then CLUSTER_ARGS+=(--reconnect 3 --qos 1 --keep-session); fi
  TOOL_ARGS=("${CLUSTER_ARGS[@]}" "${TOOL_ARGS[@]}")
  tool_command "$SETTINGS_FILE"
  start_cluster_simulator() {
    UPLINK_SIM_PASSWORD=$DEMO_PASSWORD "$SIM" --host 127.0.0.1 --port "$NODE_A" --user "$DEMO_USER" --qos 1 \
      --devices 3 --gateways 2 --rate 1 --seed 1 >"$RUN/uplink-sim.log" 2>&1 &
    PIDS+=("$!")
    echo "run.sh: simulator publishing through node A (its log: $SHOWN/uplink-sim.log)"
  }
  STOP_AFTER=${QVR_CLUSTER_STOP_AFTER:-30}
  echo "run.sh: starting ${TOOL[0]##*/} with $SETTINGS_FILE (Ctrl-C to stop everything)"
  if [ "$FRONT" = recorder ]; then
    start_recorder_then "$RUN/recorder.out" start_cluster_simulator
  else
    start_cluster_simulator
    "${TOOL[@]}" &
    TOOL_PID=$!
    PIDS+=("$TOOL_PID")
  fi
  if [ "$STOP_AFTER" != 0 ]; then
    for _ in $(seq 1 "$STOP_AFTER"); do
      kill -0 "$TOOL_PID" 2>/dev/null || break
      sleep 1
    done
    if kill -0 "$TOOL_PID" 2>/dev/null; then
      echo "run.sh: stopping node B (port $NODE_B), the one the tool is connected to"
      cluster_stop_node 1
      echo "run.sh: node B stopped; the tool goes on through node C (port $NODE_C)"
    fi
  fi
  status=0
  wait "$TOOL_PID" || status=$?
  exit $status
fi

# --- The demo ---------------------------------------------------------------
RUN=${QVR_DEMO_DIR:-$ROOT/run/demo}
# As the user sees it: within the project folder (this script's working folder), relative to it.
SHOWN=${RUN#"$ROOT"/}
RECORDINGS=$SHOWN/recordings
mkdir -p "$RUN/data" "$RECORDINGS"
chmod 700 "$RUN"

DEMO_USER=demo
if [ ! -s "$RUN/password" ]; then
  (umask 077 && od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$RUN/password")
fi
DEMO_PASSWORD=$(cat "$RUN/password")
if [ ! -s "$RUN/passwd" ] || [ "$RUN/password" -nt "$RUN/passwd" ]; then
  # Hashed in place, so the password never shows on a command line.
  (umask 077 && printf '%s:%s\n' "$DEMO_USER" "$DEMO_PASSWORD" >"$RUN/passwd")
  mosquitto_passwd -U "$RUN/passwd"
fi

port_answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# broker_listens PORT PID: whether the socket listening on PORT is PID's.
broker_listens() {
  if command -v ss >/dev/null 2>&1 && [ "$(id -u)" -eq 0 ]; then
    ss -Hltnp "sport = :$1" 2>/dev/null | grep -q "pid=$2,"
  else
    sleep 0.3
    kill -0 "$2" 2>/dev/null
  fi
}

PORT=
for candidate in $(seq 18830 18929); do
  port_answers "$candidate" && continue
  {
    echo "# Written by scripts/run.sh at every start of the demo."
    echo "listener $candidate 127.0.0.1"
    echo "allow_anonymous false"
    echo "password_file $RUN/passwd"
    echo "persistence true"
    echo "persistence_location $RUN/data/"
    echo "log_dest file $RUN/mosquitto.log"
    # Started as root, Mosquitto would drop to its own user and could not
    # read the files of this run folder.
    [ "$(id -u)" -eq 0 ] && echo "user root"
  } >"$RUN/mosquitto.conf"
  mosquitto -c "$RUN/mosquitto.conf" >>"$RUN/mosquitto.out" 2>&1 &
  BROKER_PID=$!
  PIDS+=("$BROKER_PID")
  for _ in $(seq 1 50); do
    if port_answers "$candidate"; then
      # Another demo may have started its broker on the same port a moment
      # earlier; ours then fails to bind and exits at once.
      broker_listens "$candidate" "$BROKER_PID" && PORT=$candidate
      break
    fi
    kill -0 "$BROKER_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$PORT" ] && break
  # Someone took the port meanwhile, or the broker failed: try the next one.
  kill -TERM "$BROKER_PID" 2>/dev/null || true
  wait "$BROKER_PID" 2>/dev/null || true
  unset 'PIDS[-1]'
  BROKER_PID=
done
if [ -z "$PORT" ]; then
  echo "run.sh: could not start the demo broker; see $RUN/mosquitto.log and $RUN/mosquitto.out" >&2
  exit 1
fi

DEMO_DEVICE=00aa11bb22cc3301
SETTINGS_FILE=$SHOWN/lora-mqtt-tool.ini
# The broker's port changes from run to run, so the demo's keys are set at
# every start; the password goes in protected (never in clear, nor on a
# command line) and the file's other keys stay as the window left them.
if ! LORA_RECORDER_PASSWORD=$DEMO_PASSWORD "$RECORDER" --settings "$SETTINGS_FILE" --host 127.0.0.1 \
  --port "$PORT" --client-id demo-tool --user "$DEMO_USER" --deveui "$DEMO_DEVICE" --save-settings \
  2>"$RUN/settings.err"; then
  cat "$RUN/settings.err" >&2
  echo "run.sh: could not write the demo's settings file $SETTINGS_FILE" >&2
  exit 1
fi
rm -f "$RUN/settings.err"
# The demo's window connects and subscribes as soon as it opens, and connects
# again when the connection is lost (a broker restarted under it).
ini_set "$SETTINGS_FILE" Window ConnectOnOpen true
ini_set "$SETTINGS_FILE" Reconnect Enabled true

start_simulator() {
  UPLINK_SIM_PASSWORD=$DEMO_PASSWORD "$SIM" --host 127.0.0.1 --port "$PORT" --user "$DEMO_USER" \
    --devices 3 --gateways 2 --rate 1 --seed 1 >"$RUN/uplink-sim.log" 2>&1 &
  PIDS+=("$!")
  echo "run.sh: simulator publishing 3 devices at 1 uplink/s (its log: $SHOWN/uplink-sim.log)"
}

echo "run.sh: demo broker on 127.0.0.1:$PORT (account '$DEMO_USER', files in $SHOWN/)"
tool_command "$SETTINGS_FILE"
status=0
if [ "$FRONT" = window ]; then
  start_simulator
  echo "run.sh: starting the window with $SETTINGS_FILE: it connects and subscribes by itself (Ctrl-C here to stop)"
  run_tool "${TOOL[@]}" || status=$?
  exit $status
fi

echo "run.sh: no display: starting the headless recorder (files in $RECORDINGS/; Ctrl-C to stop)"
start_recorder_then "$RUN/recorder.out" start_simulator
wait "$TOOL_PID" || status=$?
exit $status
