"""`ostrel sim`: the simulator program, found and run from the tool."""

import pytest

from cli_support import invoke, run
from ostrel.errors import UserError
from ostrel.sim import find_simulator

try:
    find_simulator()
    have_simulator = True
except UserError:
    have_simulator = False

needs_simulator = pytest.mark.skipif(not have_simulator, reason="kestin-sim is not built")


@needs_simulator
def test_sim_runs_the_simulator_with_its_options_and_passes_its_exit_status():
    result = run("sim", "--register-bind", "127.0.0.1:0", "--data-dest", "127.0.0.1:9", "--frames", "3",
                 "--max-rate", timeout=120)
    assert result.returncode == 0, result.stderr
    assert "kestin-sim: 3 frames" in result.stdout
    listed = run("sim", "--options")
    assert listed.returncode == 0 and "--data-dest" in listed.stdout
    wrong = run("sim", "--fps", "zero")
    assert wrong.returncode == 2 and "invalid value for --fps" in wrong.stderr


def test_a_missing_simulator_is_one_clear_error(tmp_path, monkeypatch):
    import ostrel.sim

    monkeypatch.setattr(ostrel.sim, "_candidates", lambda: [tmp_path / "kestin-sim"])
    result = invoke("sim", "--fps", "10")
    assert result.exit_code == 1
    assert result.output.startswith("ostrel: error: cannot find the kestin-sim program")
