# A three-node RabbitMQ cluster on loopback, for the cluster demo and the
# node-loss bench: three node names and port sets on this one machine, one
# private epmd, every file under one folder. Sourced, not run.
#
#   cluster_start DIR USER PASSWORD   starts and joins the nodes; sets
#                                     CLUSTER_MQTT_PORTS (A B C)
#   cluster_stop_node INDEX           stops one node (0, 1 or 2)
#   cluster_start_node INDEX          starts it again (it rejoins)
#   cluster_stop                      stops every node started and the epmd
#
# CLUSTER_QUEUE_TYPE=classic keeps the queues of QoS 1 subscriptions on one
# node (RabbitMQ's default), for comparison.
#
# Only processes started here are stopped: the nodes through rabbitmqctl and
# their own pid files, the epmd through its own port.
# shellcheck shell=bash

RABBIT_BIN=/usr/lib/rabbitmq/bin
CLUSTER_NAMES=(qvra qvrb qvrc)
CLUSTER_MQTT_PORTS=()
CLUSTER_AMQP_PORTS=()
CLUSTER_DIST_PORTS=()
CLUSTER_EPMD_PORT=
CLUSTER_DIR=
CLUSTER_STARTED=()
# The nodes' own processes, kept once they are up: a stop that found no pid
# file can still end them.
CLUSTER_PIDS=()

cluster_port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Ten free ports in a row from a random start: three sets of three and the epmd.
cluster_pick_ports() {
  local base tries ok p
  for tries in $(seq 1 50); do
    base=$((20000 + (RANDOM % 20000)))
    ok=1
    for p in $(seq "$base" $((base + 9))); do
      cluster_port_free "$p" || { ok=0; break; }
    done
    if [ "$ok" = 1 ]; then
      CLUSTER_EPMD_PORT=$base
      CLUSTER_MQTT_PORTS=($((base + 1)) $((base + 2)) $((base + 3)))
      CLUSTER_AMQP_PORTS=($((base + 4)) $((base + 5)) $((base + 6)))
      CLUSTER_DIST_PORTS=($((base + 7)) $((base + 8)) $((base + 9)))
      return 0
    fi
  done
  : "$tries"
  return 1
}

# The environment of node INDEX (for the server and for rabbitmqctl).
cluster_env() {
  local i=$1 node=${CLUSTER_NAMES[$1]}
  echo HOME="$CLUSTER_DIR/home" \
    ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT="$CLUSTER_EPMD_PORT" \
    RABBITMQ_NODENAME="$node@localhost" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT="${CLUSTER_AMQP_PORTS[$i]}" RABBITMQ_DIST_PORT="${CLUSTER_DIST_PORTS[$i]}" \
    RABBITMQ_CONFIG_FILE="$CLUSTER_DIR/$node/rabbitmq.conf" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$CLUSTER_DIR/enabled_plugins" \
    RABBITMQ_MNESIA_BASE="$CLUSTER_DIR/$node/mnesia" RABBITMQ_LOG_BASE="$CLUSTER_DIR/$node/log" \
    RABBITMQ_PID_FILE="$CLUSTER_DIR/$node/pid" RABBITMQ_LOGS=- \
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="'-kernel inet_dist_use_interface {127,0,0,1}'" \
    RABBITMQ_CTL_ERL_ARGS="'-kernel inet_dist_use_interface {127,0,0,1}'"
}

cluster_ctl() {
  local i=$1
  shift
  eval env "$(cluster_env "$i")" "$RABBIT_BIN/rabbitmqctl" -q "\"\$@\""
}

cluster_mqtt_answers() { ! cluster_port_free "${CLUSTER_MQTT_PORTS[$1]}"; }

# Starts node INDEX and waits for its MQTT port.
cluster_start_node() { cluster_launch_node "$1" && cluster_wait_node "$1"; }

cluster_launch_node() {
  local i=$1 node=${CLUSTER_NAMES[$1]}
  mkdir -p "$CLUSTER_DIR/$node/log"
  {
    echo "listeners.tcp.default = 127.0.0.1:${CLUSTER_AMQP_PORTS[$i]}"
    echo "mqtt.listeners.tcp.default = 127.0.0.1:${CLUSTER_MQTT_PORTS[$i]}"
    echo "mqtt.allow_anonymous = false"
    # Queues of QoS 1 subscriptions replicated on every node: a persistent
    # session outlives the loss of the node that held it.
    echo "mqtt.durable_queue_type = ${CLUSTER_QUEUE_TYPE:-quorum}"
    echo "loopback_users = none"
  } >"$CLUSTER_DIR/$node/rabbitmq.conf"
  eval env "$(cluster_env "$i")" "$RABBIT_BIN/rabbitmq-server" >>"$CLUSTER_DIR/$node/server.out" 2>&1 &
  CLUSTER_STARTED+=("$i")
}

# Up to 5 minutes: a loaded two-core machine has taken three. The port is
# probed first, since every rabbitmqctl call starts a VM of its own.
cluster_wait_node() {
  local i=$1 node=${CLUSTER_NAMES[$1]} deadline=$((SECONDS + 300))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if cluster_mqtt_answers "$i"; then
      if cluster_ctl "$i" await_startup --timeout 120 >/dev/null 2>&1; then
        CLUSTER_PIDS[i]=$(cat "$CLUSTER_DIR/$node/pid" 2>/dev/null)
        return 0
      fi
    fi
    sleep 0.5
  done
  echo "rabbit-cluster: node $node did not start; see $CLUSTER_DIR/$node/server.out" >&2
  return 1
}

# rabbitmqctl stop waits for the node's process to end; should it hang, the
# node's own process (its pid file) gets SIGTERM, then SIGKILL.
cluster_stop_node() {
  local i=$1 node=${CLUSTER_NAMES[$1]} pid=${CLUSTER_PIDS[$1]:-}
  if [ -s "$CLUSTER_DIR/$node/pid" ]; then
    pid=$(cat "$CLUSTER_DIR/$node/pid")
    timeout 120 bash -c "$(declare -f cluster_env cluster_ctl); $(declare -p CLUSTER_NAMES CLUSTER_AMQP_PORTS \
      CLUSTER_DIST_PORTS CLUSTER_EPMD_PORT CLUSTER_DIR RABBIT_BIN); cluster_ctl $i stop '$CLUSTER_DIR/$node/pid'" \
      >/dev/null 2>&1 || true
  fi
  CLUSTER_PIDS[i]=
  case $pid in '' | *[!0-9]*) return 0 ;; esac
  # Only this node's own process: its environment names its data folder.
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "RABBITMQ_MNESIA_BASE=$CLUSTER_DIR/$node/mnesia" ||
    return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
}

cluster_start() {
  CLUSTER_DIR=$1
  local user=$2 password=$3 i
  rm -rf "$CLUSTER_DIR"
  mkdir -p "$CLUSTER_DIR/home"
  chmod 700 "$CLUSTER_DIR"
  (umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$CLUSTER_DIR/home/.erlang.cookie")
  echo '[rabbitmq_mqtt].' >"$CLUSTER_DIR/enabled_plugins"
  cluster_pick_ports || { echo "rabbit-cluster: no free ports" >&2; return 1; }
  for i in 0 1 2; do cluster_launch_node "$i"; done
  for i in 0 1 2; do cluster_wait_node "$i" || return 1; done
  for i in 1 2; do
    if ! { cluster_ctl "$i" stop_app >/dev/null &&
      cluster_ctl "$i" join_cluster "${CLUSTER_NAMES[0]}@localhost" >/dev/null &&
      cluster_ctl "$i" start_app >/dev/null; }; then
      echo "rabbit-cluster: ${CLUSTER_NAMES[$i]} could not join the cluster" >&2
      return 1
    fi
  done
  cluster_ctl 0 add_user "$user" "$password" >/dev/null
  cluster_ctl 0 set_permissions -p / "$user" '.*' '.*' '.*' >/dev/null
  local deadline=$((SECONDS + 300))
  for i in 0 1 2; do
    while ! cluster_mqtt_answers "$i" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.5; done
  done
}

cluster_stop() {
  local i
  for i in "${CLUSTER_STARTED[@]}"; do cluster_stop_node "$i"; done
  CLUSTER_STARTED=()
  if [ -n "$CLUSTER_EPMD_PORT" ]; then
    ERL_EPMD_ADDRESS=127.0.0.1 epmd -port "$CLUSTER_EPMD_PORT" -kill >/dev/null 2>&1 || true
    CLUSTER_EPMD_PORT=
  fi
}
