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
Usage: bash scripts/run.sh [--broker] [--settings FILE] [--headless | --window] [-- TOOL-ARGS...]

Without options: builds, starts a private demo broker on 127.0.0.1 (files in
run/demo/), the uplink simulator and the tool connected to the demo account.

  --broker, --real   run the tool against your operator's broker, with your
                     own settings file (no demo broker, no simulator)
  --settings FILE    the settings file for --broker (default: the tool's
                     own settings file, see README)
  --headless         use the headless recorder even when a display is present
  --window           use the window (needs $DISPLAY or $WAYLAND_DISPLAY)
  -- TOOL-ARGS       pass the remaining arguments on to the tool
  -h, --help         show this help
EOF
}

MODE=demo
SETTINGS=
FRONT=auto
TOOL_ARGS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --broker | --real) MODE=broker ;;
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

bash scripts/install-deps.sh
BUILD=${QVR_BUILD_DIR:-build}
# Only what this run starts: the window only when it may be shown.
TARGETS=(lora-recorder uplink-sim)
if [ "$FRONT" != recorder ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then TARGETS+=(lora-mqtt-tool); fi
QVR_BUILD_DIR=$BUILD bash scripts/build.sh "${TARGETS[@]}"

WINDOW=$ROOT/$BUILD/app/window/lora-mqtt-tool
RECORDER=$ROOT/$BUILD/app/recorder/lora-recorder
SIM=$ROOT/$BUILD/tools/uplink-sim/uplink-sim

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
    if [ "$pid" != "$BROKER_PID" ]; then others+=("$pid"); fi
  done
  # The tool and the simulator first, while the broker still listens; then
  # the broker (SIGTERM lets it save its retained messages).
  stop_pids "${others[@]}"
  if [ -n "$BROKER_PID" ]; then stop_pids "$BROKER_PID"; fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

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

tool_command() {
  # $1: settings file (may be empty: the tool's own)
  local settings=$1
  if [ "$FRONT" = window ]; then TOOL=("$WINDOW"); else TOOL=("$RECORDER"); fi
  if [ -n "$settings" ]; then TOOL+=(--settings "$settings"); fi
  if [ "$FRONT" = recorder ] && [ -n "${RECORDINGS:-}" ]; then TOOL+=(--output-dir "$RECORDINGS"); fi
  # Against a real broker a network outage must not end the recording; a
  # --reconnect of the user's own, coming later, wins.
  if [ "$FRONT" = recorder ] && [ "$MODE" = broker ]; then TOOL+=(--reconnect 10); fi
  TOOL+=("${TOOL_ARGS[@]}")
}

if [ "$MODE" = broker ]; then
  tool_command "$SETTINGS"
  echo "run.sh: starting ${TOOL[0]##*/} against the broker of your settings file (Ctrl-C to stop)"
  status=0
  run_tool "${TOOL[@]}" || status=$?
  exit $status
fi

# --- The demo ---------------------------------------------------------------
RUN=$ROOT/run/demo
RECORDINGS=$RUN/recordings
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
    port_answers "$candidate" && { PORT=$candidate; break; }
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
SETTINGS_FILE=$RUN/lora-mqtt-tool.ini
# Rewritten at every start: the broker's port changes from run to run.
(
  umask 077
  cat >"$SETTINGS_FILE" <<EOF
[Host]
HostName=127.0.0.1
Port=$PORT
ClientID=demo-tool
UserName=$DEMO_USER
Password=$DEMO_PASSWORD
[Gateway]
devEUI=$DEMO_DEVICE
[Subscribe]
Topic=lora/<username>/+/#
[Publish]
Topic=lora/<username>/<devEUI>/tx
conf=false
ref=abcd1234
port=15
data=1000
EOF
)

UPLINK_SIM_PASSWORD=$DEMO_PASSWORD "$SIM" --host 127.0.0.1 --port "$PORT" --user "$DEMO_USER" \
  --devices 3 --gateways 2 --rate 1 --seed 1 >"$RUN/uplink-sim.log" 2>&1 &
PIDS+=("$!")

echo "run.sh: demo broker on 127.0.0.1:$PORT (account '$DEMO_USER', files in run/demo/)"
echo "run.sh: simulator publishing 3 devices at 1 uplink/s (its log: run/demo/uplink-sim.log)"
tool_command "$SETTINGS_FILE"
if [ "$FRONT" = window ]; then
  echo "run.sh: starting the window with run/demo/lora-mqtt-tool.ini: click Connect, then Subscribe (Ctrl-C here to stop)"
else
  echo "run.sh: no display: starting the headless recorder (files in run/demo/recordings/; Ctrl-C to stop)"
fi
status=0
run_tool "${TOOL[@]}" || status=$?
exit $status
