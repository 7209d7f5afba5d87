#!/usr/bin/env python3
"""Stream frames from the software sensor with the client's frame iterator.

    python3 stream_from_simulator.py PATH/TO/kestin-sim [FRAMES]

Starts the simulator on loopback, connects a client to it, prints FRAMES
frames (default 10) with their point counts and the time-sync state, then
stops both. A live sensor is read the same way: only the configuration's
addresses change.
"""
import re
import socket
import subprocess
import sys
import threading

import ostrel_api


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_simulator(program, data_port):
    sim = subprocess.Popen([program, "--register-bind", "127.0.0.1:0", "--data-dest", f"127.0.0.1:{data_port}",
                            "--data-bind", "127.0.0.1:0"], stderr=subprocess.PIPE, text=True)
    for line in sim.stderr:
        found = re.search(r"registers on (\S+),", line)
        if found:
            threading.Thread(target=sim.stderr.read, daemon=True).start()
            return sim, found.group(1)
    sim.wait()
    sys.exit("the simulator did not start")


def main(program, wanted):
    data_port = free_udp_port()
    sim, register_addr = start_simulator(program, data_port)
    try:
        config = ostrel_api.KestinConfig()
        config.set_bind_addr(f"127.0.0.1:{data_port}")
        config.set_group_addr("239.255.48.84")
        config.set_interface_addr("127.0.0.1")
        config.set_fpga_target_addr(register_addr)
        with ostrel_api.KestinClient(config) as client:
            client.start()
            client.wait_for_heartbeat()
            print(client.sensor_state().device)
            for count, frame in enumerate(client.frames(timeout=10.0), start=1):
                sync = client.time_sync_state()
                print(f"frame {frame.frame_index}: {frame.n_points} points ({frame.n_valid_points} valid), "
                      f"time sync {sync.quality}")
                if count == wanted:
                    break
    finally:
        sim.terminate()
        sim.wait()
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 10))
