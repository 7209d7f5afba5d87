import pathlib
import subprocess
import sys

import pytest

import ostrel_api

STUB = pathlib.Path(__file__).resolve().parents[1] / "ostrel_api" / "_ostrel_api.pyi"


def test_committed_stubs_match_the_module(tmp_path):
    stubgen = pytest.importorskip("nanobind.stubgen")
    out = tmp_path / "_ostrel_api.pyi"
    subprocess.run([sys.executable, "-m", stubgen.__name__, "-q", "-m", "ostrel_api._ostrel_api", "-o", str(out)],
                   check=True, timeout=120)
    # Regenerate with: python -m nanobind.stubgen -m ostrel_api._ostrel_api -o python/ostrel_api/_ostrel_api.pyi
    assert out.read_text() == STUB.read_text()


def test_package_ships_type_information():
    package = pathlib.Path(ostrel_api.__file__).parent
    assert (package / "py.typed").exists() and (package / "_ostrel_api.pyi").exists()
