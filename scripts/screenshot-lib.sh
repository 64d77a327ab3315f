# Sourced by the screenshot scripts: the window built in $QVR_BUILD_DIR
# (default build/), a private work folder removed at exit with every process
# started through it, and a local Mosquitto on a free loopback port.
#
#   shot_setup              sets BUILD_DIR, TOOL and WORK; builds the window if needed
#   shot_track PID          ends PID at exit
#   shot_broker CONF-LINES  starts Mosquitto with "listener PORT 127.0.0.1" and
#                           CONF-LINES; sets PORT once it answers
#   shot_demo_uplinks ARGS  writes $WORK/tool.ini (user demo, first device) and
#                           $WORK/uplinks.txt: the simulator's frames (run with
#                           ARGS) as the broker would deliver them, for the
#                           window's --demo-uplinks

shot_setup() {
  cd "$(dirname "${BASH_SOURCE[1]}")/.."
  BUILD_DIR=${QVR_BUILD_DIR:-build}
  TOOL="$BUILD_DIR/app/window/lora-mqtt-tool"
  if [ ! -x "$TOOL" ]; then
    cmake -S . -B "$BUILD_DIR" -G Ninja >/dev/null
    ninja -C "$BUILD_DIR" lora-mqtt-tool
  fi
  WORK=$(mktemp -d)
  SHOT_PIDS=()
  trap shot_cleanup EXIT
  # Mosquitto started as root reads its files as the mosquitto user.
  chmod 755 "$WORK"
  export XDG_CONFIG_HOME="$WORK/config"
}

shot_track() { SHOT_PIDS+=("$1"); }

shot_cleanup() {
  local pid
  for pid in "${SHOT_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}

shot_broker() {
  PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  { echo "listener $PORT 127.0.0.1"; printf '%s\n' "$@"; } >"$WORK/mosquitto.conf"
  mosquitto -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 &
  shot_track $!
  local _
  for _ in $(seq 50); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 1)" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$0: the broker did not start; see $WORK/mosquitto.log" >&2
  return 1
}

shot_demo_uplinks() {
  local sim="$BUILD_DIR/tools/uplink-sim/uplink-sim"
  [ -x "$sim" ] || ninja -C "$BUILD_DIR" uplink-sim
  cat >"$WORK/tool.ini" <<'INI'
[Host]
HostName=127.0.0.1
Port=1883
UserName=demo
[Gateway]
devEUI=00aa11bb22cc3301
INI
  # "TOPIC PAYLOAD", one frame a line.
  "$sim" --dry-run "$@" --seed 1 --rate 1000 --verbose |
    awk '/^SENT /{eui=$2} /^PAYLOAD /{print "lora/demo/" eui "/rx " substr($0, 9)}' >"$WORK/uplinks.txt"
}
