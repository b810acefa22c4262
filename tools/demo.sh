#!/usr/bin/env bash
# make demo: a local mosquitto as the bus, the simulated driver manager and the driver, all on
# free loopback ports; shows the link coming up (seven streams, health checks) until Ctrl-C.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
sim="$build/bin/driver-manager-sim"
driver=${DRIVER_BIN:-"$build/bin/mqtt-driver"}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

work=$(mktemp -d)
pids=()
cleanup() {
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

"$sim" --listen "127.0.0.1:$grpc_port" --control "127.0.0.1:$control_port" \
  --config "$root/tools/demo-start.json" > >(sed -u 's/^/[manager] /') 2>&1 &
pids+=($!)

mkdir -p "$work/etc"
cat > "$work/etc/config.yaml" <<YAML
serviceId: demo-service
project: demo
driver:
  id: mqtt-demo
  name: MQTT客户端
log:
  level: 4
  format: text
  output: stdout
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: $bus_port
driverGrpc:
  host: 127.0.0.1
  port: $grpc_port
  waitTime: 2s
YAML

echo "bus: mqtt://127.0.0.1:$bus_port  manager: 127.0.0.1:$grpc_port  control: http://127.0.0.1:$control_port"
echo "try: curl -s -X POST http://127.0.0.1:$control_port/schema -d '{}'"
if [ -x "$driver" ]; then
  "$driver" --config "$work/etc/" > >(sed -u 's/^/[driver] /') 2>&1 &
  pids+=($!)
else
  echo "driver binary $driver not built; the manager waits alone (set DRIVER_BIN to use another)"
fi
echo "Ctrl-C stops everything"
while true; do sleep 1; done
