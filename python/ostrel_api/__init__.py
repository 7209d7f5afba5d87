"""Point clouds from Kestin LiDAR sensors.

Frames, sensor state, SDL commands, recording and playback, with points
as NumPy arrays. Everything lives in the compiled extension; this package
re-exports it in the order the extension registers it.
"""

from ostrel_api._ostrel_api import *  # noqa: F401,F403
from ostrel_api._ostrel_api import __doc__ as _native_doc  # noqa: F401
