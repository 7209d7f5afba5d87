#!/usr/bin/env bash
# The C example against the software sensor over loopback: it must reach
# PointCloud and record ten frames that play back.
#
#   c_example_test.sh EXAMPLE KESTIN_SIM WORK_DIR
set -euo pipefail
example=$1 sim=$2 work=$3
mkdir -p "$work"

# Two loopback ports nobody holds now: the sensor's register port and the
# client's data port.
read -r register_port data_port < <(python3 -c '
import socket
s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')

cat >"$work/config.json" <<JSON
{
  "receiver": {"multicast": {"bind_addr": "127.0.0.1:$data_port", "group_addr": "239.255.77.91", "interface_addr": "127.0.0.1"}},
  "sdl": {"target_addr": "127.0.0.1:$register_port"}
}
JSON

"$sim" --quiet --state Standby --register-bind "127.0.0.1:$register_port" \
  --data-dest "127.0.0.1:$data_port" --data-bind 127.0.0.1:0 --duration 120 &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true' EXIT

"$example" "$work/config.json" "$work/example.ostl" | tee "$work/output.txt"
grep -q "recorded 10 frames to" "$work/output.txt"
test "$(grep -c '^frame [0-9]*: [1-9][0-9]* points, time sync' "$work/output.txt")" -eq 10
test -s "$work/example.ostl"
