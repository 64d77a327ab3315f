#!/usr/bin/env bash
# A week in an hour: the headless recorder (QoS 1, kept session, hourly or
# size-rotated files) and the window (offscreen, reconnecting by itself)
# against a private Mosquitto with persistence, restarted every few minutes,
# while the uplink simulator publishes at QoS 1. Prints, every minute and at
# the end, the uplinks sent, recorded, lost and duplicated, the files written
# and both programs' resident memory; at the end, the window's grid rows.
#
# Usage: bench/field-run.sh [-d SECONDS] [-r RATE] [-R RESTART_EVERY] [--rotate WHEN] [-B BUILD_DIR] [--no-build] [--no-window]
# Defaults: 3600 s at 100 uplinks/s from 100 devices, the broker restarted
# every 600 s, files rotated at 1M. Everything it starts is ended on exit.
set -euo pipefail
# shellcheck disable=SC2034 # BUILD, DO_BUILD, SCRIPT_NAME: read by bench-lib.sh

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD="$ROOT/build-bench"
DO_BUILD=1
DURATION=3600
RATE=100
RESTART_EVERY=600
ROTATE=1M
WITH_WINDOW=1

while [[ $# -gt 0 ]]; do
  case "$1" in
    -d) DURATION="$2"; shift 2 ;;
    -r) RATE="$2"; shift 2 ;;
    -R) RESTART_EVERY="$2"; shift 2 ;;
    --rotate) ROTATE="$2"; shift 2 ;;
    -B) BUILD="$2"; shift 2 ;;
    --no-build) DO_BUILD=0; shift ;;
    --no-window) WITH_WINDOW=0; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "field-run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

SCRIPT_NAME=field-run.sh
# shellcheck source=bench-lib.sh
source "$ROOT/bench/bench-lib.sh"
RECORDER="$BUILD/app/recorder/lora-recorder"
SIM="$BUILD/tools/uplink-sim/uplink-sim"
WINDOW="$BUILD/app/window/lora-mqtt-tool"
TARGETS=(lora-recorder uplink-sim qvrbench)
TOOLS=("$RECORDER" "$SIM" "$QVRBENCH")
if [[ $WITH_WINDOW -eq 1 ]]; then
  TARGETS+=(lora-mqtt-tool)
  TOOLS+=("$WINDOW")
fi

if [[ $DO_BUILD -eq 1 ]]; then
  if ! { cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    ninja -C "$BUILD" -j2 "${TARGETS[@]}"; } >"$WORK/build.log" 2>&1; then
    cat "$WORK/build.log" >&2
    echo "$SCRIPT_NAME: the build failed" >&2
    exit 1
  fi
fi
for tool in "${TOOLS[@]}" /usr/sbin/mosquitto /usr/bin/mosquitto_passwd; do
  [[ -x "$tool" ]] || { echo "$SCRIPT_NAME: missing $tool (build first)" >&2; exit 1; }
done

ACCOUNT=field
PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf '%s:%s\n' "$ACCOUNT" "$PASSWORD" >"$WORK/passwd")
mosquitto_passwd -U "$WORK/passwd"
mkdir -p "$WORK/db" "$WORK/rec"
# Persistence keeps the recorder's session and its queue across restarts;
# the default queue of 1,000 messages per client must hold a restart's worth.
BROKER_CONFIG_EXTRA=("allow_anonymous false" "password_file $WORK/passwd" "persistence true"
  "persistence_location $WORK/db/" "max_queued_messages 0")
start_broker

# Stopped with SIGTERM, so that it writes its database, and started again on its port.
restart_broker() {
  kill -TERM "$BROKER_PID"
  wait "$BROKER_PID" 2>/dev/null || true
  forget "$BROKER_PID"
  /usr/sbin/mosquitto -c "$WORK/mosquitto.conf" >>"$WORK/mosquitto.log" 2>&1 &
  BROKER_PID=$!
  PIDS+=("$BROKER_PID")
  local i
  for i in $(seq 200); do
    accepts "$PORT" && return 0
    sleep 0.05
  done
  echo "$SCRIPT_NAME: the broker did not come back:" >&2
  tail -20 "$WORK/mosquitto.log" >&2
  exit 1
}

printf '[Host]\nHostName=127.0.0.1\nPort=%s\nClientID=field-recorder\nUserName=%s\n' "$PORT" "$ACCOUNT" \
  >"$WORK/recorder.ini"
LORA_RECORDER_PASSWORD=$PASSWORD "$RECORDER" --settings "$WORK/recorder.ini" --qos 1 --keep-session \
  --reconnect 1 --rotate "$ROTATE" -q -o "$WORK/rec" >"$WORK/recorder.out" 2>&1 &
RECORDER_PID=$!
PIDS+=("$RECORDER_PID")
for i in $(seq 200); do
  grep -q '^subscribed' "$WORK/recorder.out" 2>/dev/null && break
  sleep 0.05
done
grep -q '^subscribed' "$WORK/recorder.out" || { cat "$WORK/recorder.out" >&2; exit 1; }

# The window as a user leaves it running: connected on opening, reconnecting
# every second, the pane at its default limit. Its settings (the password
# protected) are written by the recorder, as the demo does.
WINDOW_PID=
if [[ $WITH_WINDOW -eq 1 ]]; then
  LORA_RECORDER_PASSWORD=$PASSWORD "$RECORDER" --settings "$WORK/window.ini" --host 127.0.0.1 --port "$PORT" \
    --client-id field-window --user "$ACCOUNT" --save-settings >/dev/null
  printf '[Window]\nConnectOnOpen=true\n[Reconnect]\nEnabled=true\nInterval=1\n' >>"$WORK/window.ini"
  mkdir -m 700 "$WORK/xdg"
  XDG_RUNTIME_DIR=$WORK/xdg QT_QPA_PLATFORM=offscreen "$WINDOW" --settings "$WORK/window.ini" --csv-at-exit "$WORK/window.csv" \
    >"$WORK/window.out" 2>&1 &
  WINDOW_PID=$!
  PIDS+=("$WINDOW_PID")
  # It says nothing on standard output when it has subscribed: give it the
  # time a connect on opening takes before the first uplink.
  sleep 3
  kill -0 "$WINDOW_PID" 2>/dev/null || { cat "$WORK/window.out" >&2; exit 1; }
fi

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "?"; }
sent_so_far() { cat "$WORK"/sim-*.out 2>/dev/null | grep -c '^SENT ' || true; }
# Data rows of every CSV, and the distinct uplink documents of every JSON Lines file.
recorded_rows() { awk 'FNR > 1' "$WORK"/rec/*.csv 2>/dev/null | wc -l; }
# "LINES DISTINCT" of the JSON Lines files' messages (not their records of
# a lost session), the receive time left out.
messages() {
  cat "$WORK"/rec/*.jsonl 2>/dev/null | grep '^{"time":"[^"]*","topic":' | sed 's/^{"time":"[^"]*",//' |
    awk '{ lines++; if (!seen[$0]++) distinct++ } END { print lines + 0, distinct + 0 }'
}
distinct_messages() { messages | cut -d' ' -f2; }
# Read in the order written, so that a minute's figures count what is under
# way as lost, never as more than sent; the last report is the settled one.
report() {
  local sent recorded lines distinct
  read -r lines distinct < <(messages)
  recorded=$(recorded_rows)
  sent=$(sent_so_far)
  printf '%6ds sent %d recorded %d lost %d duplicated %d files %d restarts %d recorder RSS %s MB\n' \
    "$1" "$sent" "$recorded" $((sent - distinct)) $((lines - distinct)) \
    "$(find "$WORK/rec" -type f \( -name '*.csv' -o -name '*.jsonl' \) | wc -l)" "$RESTARTS" "$(rss_mb "$RECORDER_PID")"
  [[ -z $WINDOW_PID ]] || printf '        window RSS %s MB\n' "$(rss_mb "$WINDOW_PID")"
}

echo "Broker: mosquitto on 127.0.0.1:$PORT, persistence on, restarted every $RESTART_EVERY s;" \
  "$RATE uplinks/s at QoS 1 for $DURATION s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
START=$SECONDS
RESTARTS=0
SEGMENT=0
NEXT_REPORT=60
while ((SECONDS - START < DURATION)); do
  SEGMENT=$((SEGMENT + 1))
  LEFT=$((DURATION - (SECONDS - START)))
  LENGTH=$((LEFT < RESTART_EVERY ? LEFT : RESTART_EVERY))
  # The simulator ends with its connection: one run per broker lifetime, its
  # own seed, so that no two runs send the same document.
  UPLINK_SIM_PASSWORD=$PASSWORD "$SIM" --port "$PORT" --user "$ACCOUNT" --qos 1 --rate "$RATE" --devices 100 \
    --duration "$LENGTH" --seed "$SEGMENT" >"$WORK/sim-$SEGMENT.out" 2>&1 &
  SIM_PID=$!
  PIDS+=("$SIM_PID")
  while kill -0 "$SIM_PID" 2>/dev/null; do
    sleep 1
    if ((SECONDS - START >= NEXT_REPORT)); then
      report "$NEXT_REPORT"
      NEXT_REPORT=$((NEXT_REPORT + 60))
    fi
  done
  wait "$SIM_PID" || echo "$SCRIPT_NAME: simulator run $SEGMENT ended with status $?" >&2
  forget "$SIM_PID"
  if ((SECONDS - START < DURATION)); then
    restart_broker
    RESTARTS=$((RESTARTS + 1))
  fi
done

# What the broker still holds for the recorder arrives within a few seconds.
SENT=$(sent_so_far)
for i in $(seq 60); do
  (($(distinct_messages) >= SENT)) && break
  sleep 1
done
report $((SECONDS - START))
kill -TERM "$RECORDER_PID"
wait "$RECORDER_PID" || true
forget "$RECORDER_PID"
if [[ -n $WINDOW_PID ]]; then
  kill -TERM "$WINDOW_PID"
  wait "$WINDOW_PID" || echo "$SCRIPT_NAME: the window ended with status $?" >&2
  forget "$WINDOW_PID"
  # The window subscribes with a clean session, as it always has: what is
  # published while it reconnects is not kept for it.
  WINDOW_ROWS=$(awk 'NR > 1' "$WORK/window.csv" 2>/dev/null | wc -l)
  echo "Window: grid rows $WINDOW_ROWS of $SENT sent ($((SENT - WINDOW_ROWS)) not shown: published while it reconnected)"
  grep -v '^$' "$WORK/window.out" | tail -5
fi
echo "Recorder's summary:"
grep -E '^(Recorded|Disconnected|Ignored|Files)' "$WORK/recorder.out" | cut -c1-300
echo "Simulator: unconfirmed by the broker $(cat "$WORK"/sim-*.out | sed -n 's/.* unconfirmed=\([0-9]*\).*/\1/p' |
  awk '{ s += $1 } END { print s + 0 }')"
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
