"""Finding and running the simulator program, kestin-sim."""

from __future__ import annotations

import os
import shutil
import subprocess
from pathlib import Path

from ostrel.errors import UserError

PROGRAM = "kestin-sim"
ENVIRONMENT_VARIABLE = "OSTREL_KESTIN_SIM"


def _candidates() -> list[Path]:
    found = []
    if os.environ.get(ENVIRONMENT_VARIABLE):
        found.append(Path(os.environ[ENVIRONMENT_VARIABLE]))
    # A wheel ships the program inside the package.
    found.append(Path(__file__).resolve().parent / "_bin" / PROGRAM)
    # A build tree keeps the module in <build>/python/ostrel_api and the
    # program in <build>/tools/kestin-sim.
    try:
        import ostrel_api

        build = Path(ostrel_api.__file__).resolve().parents[2]
        found.append(build / "tools" / PROGRAM / PROGRAM)
    except (ImportError, IndexError):
        pass
    on_path = shutil.which(PROGRAM)
    if on_path:
        found.append(Path(on_path))
    return found


def find_simulator() -> Path:
    for candidate in _candidates():
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return candidate
    raise UserError(f"cannot find the {PROGRAM} program: install the package with pip, build it "
                    f"(cmake --build --preset dev --target {PROGRAM}), or set {ENVIRONMENT_VARIABLE}")


def run_simulator(arguments: list[str]) -> int:
    """Runs kestin-sim in the foreground; Ctrl+C reaches it as it reaches us
    (one process group), and its exit status is returned."""
    program = find_simulator()
    process = subprocess.Popen([str(program), *arguments])
    while True:
        try:
            return process.wait()
        except KeyboardInterrupt:
            continue  # the simulator got the same signal and is finishing


def start_simulator(arguments: list[str]) -> subprocess.Popen:
    """Starts kestin-sim in the background: status lines discarded, its log
    (standard error) a pipe for the caller to read."""
    # At info level the simulator logs the addresses it bound, which a caller
    # that asked for port 0 needs to read back.
    env = {**os.environ, "OSTREL_LOG": "info"}
    return subprocess.Popen([str(find_simulator()), *arguments], stdin=subprocess.DEVNULL, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
