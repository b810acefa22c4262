#!/usr/bin/env bash
# The driver's resident memory when started and idle: a local mosquitto as device broker and
# bus, the simulated driver manager starting the driver with one table of N devices on the
# default script (the end-to-end benchmark's table), then, after it settled, the driver's
# VmRSS/VmHWM and where its resident pages are: file-backed per library, anonymous per kind.
#
#   tools/idle_memory.sh [BUILD_DIR] [DEVICES] [SETTLE_SECONDS]
#
# DRIVER_SETTINGS adds lines to the driver's settings file (e.g. $'vm: 10\n' for more parse
# workers); DRIVER_BIN runs another driver executable.
set -euo pipefail
build=${1:-build}
devices=${2:-100}
settle=${3:-8}
sim="$build/bin/driver-manager-sim"
driver=${DRIVER_BIN:-"$build/bin/mqtt-driver"}

. "$(dirname "$0")/ports.sh"

work=$(mktemp -d)
pids=()
cleanup() {
  stop_pids
  rm -rf "$work"
}
trap cleanup EXIT

bus_port=$(free_port)
grpc_port=$(free_port)
control_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$bus_port" \
  > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_port "$bus_port" || { echo "mosquitto did not start"; exit 1; }

{
  printf '{"id":"idle-memory","groupId":"","device":{"settings":{}},"tables":[{"id":"idle",'
  printf '"project":"idle","device":{"settings":{"server":"tcp://127.0.0.1:%s",' "$bus_port"
  printf '"topic":"idle/+/data","usenodetopic":false,"qos":0},"tags":['
  printf '{"id":"t1","name":"level","dataType":"number","fixed":2,"tagValue":{"minRaw":0,'
  printf '"maxRaw":4095,"minValue":0,"maxValue":100}},'
  printf '{"id":"t2","name":"temperature","dataType":"number","mod":0.1},'
  printf '{"id":"t3","name":"flow","dataType":"number","fixed":1,"tagValue":{"minRaw":0,'
  printf '"maxRaw":1000,"minValue":-50,"maxValue":50}}]},"devices":['
  for ((i = 1; i <= devices; i++)); do
    [ "$i" -gt 1 ] && printf ','
    printf '{"id":"dev%04d"}' "$i"
  done
  printf ']}]}\n'
} > "$work/start.json"
"$sim" --listen "127.0.0.1:$grpc_port" --control "127.0.0.1:$control_port" \
  --config "$work/start.json" > "$work/sim.log" 2>&1 &
pids+=($!)
wait_port "$grpc_port" || { echo "the simulated driver manager did not start"; exit 1; }

mkdir -p "$work/etc"
printf 'serviceId: idle-memory\nproject: idle\ndriver:\n  id: idle-memory\n  name: MQTT\n' \
  > "$work/etc/config.yaml"
printf 'log:\n  level: 3\n  format: text\n  output: stdout\nmq:\n  type: mqtt\n  mqtt:\n' \
  >> "$work/etc/config.yaml"
printf '    host: 127.0.0.1\n    port: %s\ndriverGrpc:\n  host: 127.0.0.1\n  port: %s\n' \
  "$bus_port" "$grpc_port" >> "$work/etc/config.yaml"
printf '  waitTime: 2s\n%s' "${DRIVER_SETTINGS:-}" >> "$work/etc/config.yaml"

"$driver" --config "$work/etc/" > "$work/driver.log" 2>&1 &
driver_pid=$!
pids+=("$driver_pid")
sleep "$settle"
if ! kill -0 "$driver_pid" 2>/dev/null; then
  echo "the driver ended:"
  cat "$work/driver.log"
  exit 1
fi
grep -q '"event":"result"' "$work/sim.log" || echo "warning: the driver has not answered its start request"

echo "== driver pid $driver_pid, one table of $devices devices, after ${settle}s"
grep -E '^(VmHWM|VmRSS|RssAnon|RssFile|Threads)' "/proc/$driver_pid/status"
awk '
  # Addresses need 48 bits: plain awk numbers (doubles) hold them exactly.
  function hex(s,    i, v) {
    v = 0
    for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
    return v
  }
  function flush() {
    if (!have) return
    if (path != "" && path !~ /^\[/) {
      n = path; sub(/.*\//, "", n); file[n] += rss - anon
    }
    if (anon == 0) return
    if (path != "" && path !~ /^\[/) kind = "library data (relocated, .data, .bss)"
    else if (path == "[heap]") kind = "malloc main arena"
    else if (path == "[stack]") kind = "main thread stack"
    else if (perm ~ /x/) kind = "JIT code"
    else if (start % 67108864 == 0) kind = "malloc thread arenas"
    else if (size == 1024 && start % 1048576 == 0) kind = "script engine GC chunks"
    else if (size >= 8000 && size <= 8200 && prev_guard) kind = "thread stacks"
    else kind = "other anonymous (large allocations)"
    kinds[kind] += anon
  }
  /^[0-9a-f]+-[0-9a-f]+ / {
    flush()
    split($1, r, "-")
    start = hex(r[1]); size = (hex(r[2]) - start) / 1024
    prev_guard = (last_perm == "---p" && last_size == 4)
    last_perm = $2; last_size = size
    perm = $2; path = (NF >= 6) ? $6 : ""; rss = 0; anon = 0; have = 1
    next
  }
  /^Rss:/ { rss = $2 }
  /^Anonymous:/ { anon = $2 }
  END {
    flush()
    print "-- anonymous, kB"
    for (k in kinds) printf "%8d  %s\n", kinds[k], k | "sort -rn"
    close("sort -rn")
    print "-- file-backed, kB (largest)"
    for (f in file) if (file[f] >= 200) printf "%8d  %s\n", file[f], f | "sort -rn"
    close("sort -rn")
  }
' "/proc/$driver_pid/smaps"
