#!/usr/bin/env bash
# The tool's window while uplinks pour in: builds bench_window_load and
# uplink-sim (Release, in build-bench), starts a private Mosquitto with an
# account on a free loopback port, runs the benchmark (which opens the window,
# connects it through its buttons and starts the simulator) and prints its
# figures. Everything it starts is ended on exit. About 30 s with the defaults.
#
# Usage: bench/window-load.sh [-r RATE] [-d SECONDS] [-n DEVICES] [-g GATEWAYS] [-B BUILD_DIR] [--no-build] [--xvfb] [--priority] [--link-view]
# Defaults: 1000 uplinks/s for 20 s from 100 devices and 2 gateways, on the
# offscreen platform; --xvfb runs the window on a virtual X server instead.
# --priority runs everything at nice -10 (root only), for a busy machine.
# --link-view shows the link-quality view (its tables and live plot) as well.
set -euo pipefail
# shellcheck disable=SC2034 # BUILD, DO_BUILD, SCRIPT_NAME: read by bench-lib.sh

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-bench"
DO_BUILD=1
XVFB=0
PRIORITY=0
LINK_VIEW=()
RATE=1000
DURATION=20
DEVICES=100
GATEWAYS=2

while [[ $# -gt 0 ]]; do
  case "$1" in
    -r) RATE="$2"; shift 2 ;;
    -d) DURATION="$2"; shift 2 ;;
    -n) DEVICES="$2"; shift 2 ;;
    -g) GATEWAYS="$2"; shift 2 ;;
    -B) BUILD="$2"; shift 2 ;;
    --no-build) DO_BUILD=0; shift ;;
    --xvfb) XVFB=1; shift ;;
    --priority) PRIORITY=1; shift ;;
    --link-view) LINK_VIEW=(--link-view); shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "window-load.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

SCRIPT_NAME=window-load.sh
# shellcheck source=bench-lib.sh
source "$ROOT/bench/bench-lib.sh"
WINDOW_BENCH="$BUILD/bench/window/bench_window_load"
SIM="$BUILD/tools/uplink-sim/uplink-sim"

if [[ $DO_BUILD -eq 1 ]]; then
  # qvrbench picks the broker's free port.
  if ! { cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    ninja -C "$BUILD" -j2 bench_window_load uplink-sim qvrbench; } >"$WORK/build.log" 2>&1; then
    cat "$WORK/build.log" >&2
    echo "$SCRIPT_NAME: the build failed" >&2
    exit 1
  fi
fi
for tool in "$WINDOW_BENCH" "$SIM" "$QVRBENCH" /usr/sbin/mosquitto /usr/bin/mosquitto_passwd; do
  [[ -x "$tool" ]] || { echo "$SCRIPT_NAME: missing $tool (build first)" >&2; exit 1; }
done
if [[ $XVFB -eq 1 ]] && ! command -v xvfb-run >/dev/null; then
  echo "$SCRIPT_NAME: --xvfb needs xvfb-run (Debian xvfb)" >&2
  exit 1
fi

# The account: a fresh password, hashed in place so that it never shows on a
# command line; the benchmark and the simulator read it from the environment.
ACCOUNT=bench
PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s:%s\n' "$ACCOUNT" "$PASSWORD" >"$WORK/passwd")
mosquitto_passwd -U "$WORK/passwd"
# shellcheck disable=SC2034 # read by start_broker
BROKER_CONFIG_EXTRA=("allow_anonymous false" "password_file $WORK/passwd")
if [[ $PRIORITY -eq 1 ]]; then
  # The broker, the benchmark and the simulator inherit it.
  renice -n -10 -p $$ >/dev/null || echo "$SCRIPT_NAME: could not raise the priority (needs root)" >&2
fi
start_broker

echo "Broker: mosquitto on 127.0.0.1:$PORT with account '$ACCOUNT'; $(nproc) cores; load average before the run:" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
cmd=("$WINDOW_BENCH" --port "$PORT" --user "$ACCOUNT" --rate "$RATE" --seconds "$DURATION" --devices "$DEVICES"
  --gateways "$GATEWAYS" --sim "$SIM" "${LINK_VIEW[@]}")
if [[ $XVFB -eq 1 ]]; then
  cmd=(xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb "${cmd[@]}")
fi
# In the background and waited for, so that Ctrl-C reaches the trap at once;
# the benchmark takes the simulator down with it.
UPLINK_SIM_PASSWORD=$PASSWORD "${cmd[@]}" &
BENCH_PID=$!
PIDS+=("$BENCH_PID")
status=0
wait "$BENCH_PID" || status=$?
forget "$BENCH_PID"
if ((status != 0)); then
  echo "$SCRIPT_NAME: the benchmark could not run (status $status); broker log:" >&2
  cat "$WORK/mosquitto.log" >&2
  exit "$status"
fi
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
