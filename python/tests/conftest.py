"""Imports the module from the build tree when the test run does not say
where it is (ctest puts the build tree's python/ directory on PYTHONPATH),
and the pure-Python `ostrel` package from the source tree."""

import os
import pathlib
import sys

root = pathlib.Path(__file__).resolve().parents[2]
try:
    import ostrel_api  # noqa: F401
except ImportError:
    build = pathlib.Path(os.environ.get("OSTREL_TEST_BINARY_DIR", root / "build" / "dev"))
    sys.path.insert(0, str(build / "python"))
    import ostrel_api  # noqa: F401

try:
    import ostrel  # noqa: F401
except ImportError:
    # After the extension's directory: python/ also holds the extension's
    # pure-Python part, which cannot load without the compiled module.
    sys.path.append(str(root / "python"))
    import ostrel  # noqa: F401

# Programs the tests start (the CLI, Dask workers) import the same packages.
_paths = [str(pathlib.Path(ostrel_api.__file__).resolve().parents[1]),
          str(pathlib.Path(ostrel.__file__).resolve().parents[1])]
os.environ["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(_paths + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
