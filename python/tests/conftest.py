"""Imports the module from the build tree when the test run does not say
where it is (ctest puts the build tree's python/ directory on PYTHONPATH)."""

import os
import pathlib
import sys

try:
    import ostrel_api  # noqa: F401
except ImportError:
    root = pathlib.Path(__file__).resolve().parents[2]
    build = pathlib.Path(os.environ.get("OSTREL_TEST_BINARY_DIR", root / "build" / "dev"))
    sys.path.insert(0, str(build / "python"))
