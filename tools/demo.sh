#!/usr/bin/env bash
# make demo: a local mosquitto as the bus, the simulated driver manager and the driver, all on
# free loopback ports. Shows the driver's start-up and its link to the manager (seven streams,
# health checks, the start request), a schema request through the manager's control
# interface, and on Ctrl-C (or after DEMO_SECONDS) the driver's ordered shutdown.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
sim="$build/bin/driver-manager-sim"
driver=${DRIVER_BIN:-"$build/bin/mqtt-driver"}

# A port on 127.0.0.1 where nothing listens now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

work=$(mktemp -d)
pids=()
driver_pid=
cleanup() {
  trap - EXIT INT TERM
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
    echo "== stopping the driver (SIGINT)"
    kill -INT "$driver_pid" 2>/dev/null || true
    status=0
    wait "$driver_pid" || status=$?
    echo "== driver exited with status $status"
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

bus_port=$(free_port)
grpc_port=$(free_port)
control_port=$(free_port)

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$bus_port" \
  > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_port "$bus_port" || { echo "mosquitto did not start"; cat "$work/mosquitto.log"; exit 1; }

"$sim" --listen "127.0.0.1:$grpc_port" --control "127.0.0.1:$control_port" \
  --config "$root/tools/demo-start.json" > >(sed -u 's/^/[manager] /') 2>&1 &
pids+=($!)
wait_port "$grpc_port" || { echo "the simulated driver manager did not start"; exit 1; }

# Everything the driver publishes on the bus (driver logs, points, warnings).
mosquitto_sub -h 127.0.0.1 -p "$bus_port" -t '#' -v > >(sed -u 's/^/[bus] /') 2>&1 &
pids+=($!)

mkdir -p "$work/etc"
sed -e "s/@BUS_PORT@/$bus_port/" -e "s/@GRPC_PORT@/$grpc_port/" \
  "$root/tools/demo/config.yaml" > "$work/etc/config.yaml"

echo "== bus: mqtt://127.0.0.1:$bus_port  manager: 127.0.0.1:$grpc_port  control: http://127.0.0.1:$control_port"
"$driver" --config "$work/etc/" > >(sed -u 's/^/[driver] /') 2>&1 &
driver_pid=$!

# Once the streams are up, ask for the schema through the manager, as the platform would.
sleep 3
echo "== schema request through the manager's control interface:"
curl -s -X POST "http://127.0.0.1:$control_port/schema" -d '{}' || true
echo
echo "== Ctrl-C stops everything"
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
  exit 0
fi
while kill -0 "$driver_pid" 2>/dev/null; do sleep 1; done
