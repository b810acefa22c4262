#!/usr/bin/env bash
# make demo: a local mosquitto as device broker and bus, the simulated driver manager and the
# driver, all on free loopback ports. The manager starts the driver with tools/demo-start.json
# (two device tables: line1 on the default parse script, line2 on a script of its own); three
# sample device publishers send readings; bus-watch prints every data point the driver
# publishes, one line each, with a count per second. Also shows the driver's link to the
# manager, a schema request through the manager's control interface, and on Ctrl-C (or after
# DEMO_SECONDS) the driver's ordered shutdown. Every 5 s a command goes to meter m1 through the
# manager; the meter answers it. DEMO_RATE sets the messages per second of each device
# (default 1).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
sim="$build/bin/driver-manager-sim"
driver=${DRIVER_BIN:-"$build/bin/mqtt-driver"}
devsim="$build/bin/device-sim"
buswatch="$build/bin/bus-watch"
rate=${DEMO_RATE:-1}

. "$(dirname "$0")/ports.sh"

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
  # Newest first, each gone before the next: the devices and the watcher leave before the
  # broker they talk to.
  stop_pids
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

bus_port=$(free_port)
grpc_port=$(free_port)
control_port=$(free_port)

printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n' \
  "$bus_port" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_port "$bus_port" || { echo "mosquitto did not start"; cat "$work/mosquitto.log"; exit 1; }

# The devices' broker is the bus broker here: the start configuration names it per table.
sed -e "s/@DEVICE_PORT@/$bus_port/g" "$root/tools/demo-start.json" > "$work/start.json"
"$sim" --listen "127.0.0.1:$grpc_port" --control "127.0.0.1:$control_port" \
  --config "$work/start.json" > >(sed -u 's/^/[manager] /') 2>&1 &
pids+=($!)
wait_port "$grpc_port" || { echo "the simulated driver manager did not start"; exit 1; }

# Everything the driver publishes on the bus: points one line each, driver logs, warnings.
"$buswatch" --port "$bus_port" --topic 'data/#' --topic 'logs/#' --topic 'warningStorage/#' \
  --topic 'warningUpdate/#' > >(sed -u 's/^/[bus] /') 2>&1 &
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

# The devices. line1: d1..d3 in the default layout on demo/line1/<id>/data (the table's topic
# demo/line1/+/data); d9 is in no table, so the driver raises the table's "deviceNotFound"
# event (a [manager] line) instead of a point. line2: meters that report under their serial
# numbers (the devices' custom ids) on topics of their own, read by line2's own script.
echo "== devices publishing at $rate message(s)/s each"
"$devsim" --port "$bus_port" --devices d1,d2,d3 --topic 'demo/line1/{device}/data' \
  --rate "$rate" --quiet --report 10 > >(sed -u 's/^/[device] /') 2>&1 &
pids+=($!)
"$devsim" --port "$bus_port" --devices SN-1001,SN-1002 --topic 'demo/line2/{device}' \
  --layout meter --rate "$rate" --quiet --report 10 --command-topic 'demo/line2/{device}/cmd' \
  > >(sed -u 's/^/[device] /') 2>&1 &
pids+=($!)
"$devsim" --port "$bus_port" --devices d9 --topic 'demo/line1/{device}/data' --rate 0.1 \
  --quiet --report 0 > >(sed -u 's/^/[device] /') 2>&1 &
pids+=($!)
# A command to meter m1 every 5 s, as the platform would send one: line2's command script
# publishes it on the meter's command topic, the meter answers on its response topic, the
# response script reports the outcome (a CommandLog line of the [manager]) and ends the wait
# (without the answer the driver would re-send after 3 s, twice).
(
  n=0
  while sleep 5; do
    n=$((n + 1))
    command=$(printf '{"table":"line2","tableData":"m1","name":"setPowerLimit","ops":[{"topic":"demo/line2/{sn}/cmd","tag":"power","param":"limit","responseTimeout":3,"commandRetryCount":2}],"params":{"limit":%d}}' $((1000 + n)))
    body=$(printf '{"tableId":"line2","id":"m1","serialNo":"demo-%d","command":%s}' "$n" "$command")
    echo "[control] run demo-$n: $(curl -s -X POST "http://127.0.0.1:$control_port/run" -d "$body")"
  done
) &
pids+=($!)
echo "== Ctrl-C stops everything"
if [ -n "${DEMO_SECONDS:-}" ]; then
  sleep "$DEMO_SECONDS"
  exit 0
fi
while kill -0 "$driver_pid" 2>/dev/null; do sleep 1; done
