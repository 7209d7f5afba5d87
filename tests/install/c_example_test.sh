#!/usr/bin/env bash
# The C example against the software sensor over loopback: it must reach
# PointCloud and record ten frames that play back.
#
#   c_example_test.sh EXAMPLE KESTIN_SIM WORK_DIR
set -euo pipefail
example=$1 sim=$2 work=$3
mkdir -p "$work"

sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
  fi
}
trap stop_sim EXIT

# One run. The simulator picks its register port and says which; the data
# port is one nobody held a moment ago, which another program on a busy
# machine may take in between: that run is repeated.
run_once() {
  local data_port register_addr
  data_port=$(python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
  "$sim" --state Standby --register-bind 127.0.0.1:0 --data-dest "127.0.0.1:$data_port" \
    --data-bind 127.0.0.1:0 --duration 120 >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    register_addr=$(sed -n 's/.*registers on \(127\.0\.0\.1:[0-9]*\),.*/\1/p' "$work/sim.err")
    [ -n "$register_addr" ] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err" >&2; return 1; }
    sleep 0.1
  done
  [ -n "$register_addr" ] || { echo "the simulator did not report its register address" >&2; return 1; }

  cat >"$work/config.json" <<JSON
{
  "receiver": {"multicast": {"bind_addr": "127.0.0.1:$data_port", "group_addr": "239.255.77.91", "interface_addr": "127.0.0.1"}},
  "sdl": {"target_addr": "$register_addr"}
}
JSON
  local status=0
  "$example" "$work/config.json" "$work/example.ostl" >"$work/output.txt" 2>"$work/example.err" || status=$?
  stop_sim
  cat "$work/output.txt"
  return $status
}

for attempt in 1 2 3; do
  if run_once; then break; fi
  if ! grep -q "Address already in use" "$work/example.err" "$work/sim.err" 2>/dev/null || [ "$attempt" = 3 ]; then
    cat "$work/example.err" >&2
    exit 1
  fi
  echo "attempt $attempt: a port was taken by someone else; trying again" >&2
done
grep -q "recorded 10 frames to" "$work/output.txt"
test "$(grep -c '^frame [0-9]*: [1-9][0-9]* points, time sync' "$work/output.txt")" -eq 10
test -s "$work/example.ostl"
