"""Frames from a sensor or from a simulator started for the purpose."""

from __future__ import annotations

import contextlib
import queue
import re
import socket
import threading
import time
from typing import Iterator

import ostrel_api

from ostrel.errors import UserError
from ostrel.sim import start_simulator

# The simulator logs the register address it bound (port 0 picks a free one).
_REGISTER_LINE = re.compile(r"registers on (\d+\.\d+\.\d+\.\d+:\d+)")


def _free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def _simulator(sim_args: list[str]) -> Iterator[ostrel_api.KestinConfig]:
    """kestin-sim on loopback, and a client configuration that reaches it."""
    data_port = _free_udp_port()
    process = start_simulator(["--register-bind", "127.0.0.1:0", "--data-dest", f"127.0.0.1:{data_port}",
                               "--data-bind", "127.0.0.1:0", *sim_args])
    try:
        lines: queue.Queue = queue.Queue()

        def drain() -> None:
            # Reads the simulator's log to its end, so that it never blocks on a full pipe.
            for line in process.stderr:
                lines.put(line)
            lines.put(None)

        threading.Thread(target=drain, daemon=True).start()
        register, last = None, ""
        deadline = time.monotonic() + 30
        while register is None and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            last = line.strip() or last
            found = _REGISTER_LINE.search(line)
            register = found.group(1) if found else None
        if register is None:
            raise UserError(f"the simulator did not start: {last or f'exit status {process.poll()}'}")
        config = ostrel_api.KestinConfig()
        config.set_bind_addr(f"127.0.0.1:{data_port}")
        config.set_interface_addr("127.0.0.1")
        config.set_fpga_target_addr(register)
        yield config
    finally:
        process.terminate()
        try:
            process.wait(timeout=30)
        except Exception:
            process.kill()
            process.wait()


def sensor_config(config_path: str | None, sensor: str | None, bind: str | None,
                  observer: bool, interface: str | None = None) -> ostrel_api.KestinConfig:
    try:
        config = ostrel_api.KestinConfig.from_json(config_path) if config_path else ostrel_api.KestinConfig()
        if sensor:
            config.set_fpga_target_addr(sensor)
        if bind:
            config.set_bind_addr(bind)
        if interface:
            config.set_interface_addr(interface)
        if observer:
            config.set_observer_only(True)
    except (OSError, ValueError, RuntimeError) as error:
        raise UserError(f"client configuration: {error}") from None
    return config


@contextlib.contextmanager
def connected_client(*, use_sim: bool, config: ostrel_api.KestinConfig | None = None,
                     sim_args: list[str] | None = None) -> Iterator[ostrel_api.KestinClient]:
    """A started client, stopped on leaving the block."""
    if not hasattr(ostrel_api, "KestinClient"):
        raise UserError("this build of ostrel_api has no sensor client")
    with contextlib.ExitStack() as stack:
        if use_sim:
            config = stack.enter_context(_simulator(sim_args or []))
        try:
            client = ostrel_api.KestinClient(config)
            stack.enter_context(client)
            client.start()
        except (OSError, ValueError, RuntimeError) as error:
            raise UserError(f"cannot start the client: {error}") from None
        yield client


def live_frames(*, use_sim: bool, config_path: str | None, timeout: float = 10.0) -> Iterator[ostrel_api.OstrelFrame]:
    config = None if use_sim else sensor_config(config_path, None, None, False)
    with connected_client(use_sim=use_sim, config=config) as client:
        yield from frames_or_error(client, timeout)


def frames_or_error(client: ostrel_api.KestinClient, timeout: float) -> Iterator[ostrel_api.OstrelFrame]:
    """The client's frames; a sensor that sends none is an error that says so."""
    iterator = iter(client.frames(timeout=timeout))
    while True:
        try:
            frame = next(iterator)
        except StopIteration:
            return
        except TimeoutError:
            raise UserError(f"no frame from the sensor within {timeout:g} s: is it reachable, "
                            f"streaming to this host and in the PointCloud state?") from None
        yield frame
