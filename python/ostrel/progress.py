"""Progress displays on standard error, shown only on a terminal."""

from __future__ import annotations

import contextlib
import sys
from typing import Callable, Iterator


def _console():
    from rich.console import Console

    return Console(stderr=True)


@contextlib.contextmanager
def status_line(disabled: bool = False) -> Iterator[Callable[[str], None]]:
    """A single live line that each call replaces."""
    console = _console() if not disabled else None
    if console is None or not console.is_terminal:
        yield lambda text: None
        return
    from rich.live import Live
    from rich.text import Text

    with Live(Text(""), console=console, refresh_per_second=8, transient=True) as live:
        yield lambda text: live.update(Text(text))


class _FrameProgress:
    def __init__(self, progress) -> None:
        self._progress = progress

    def task(self, label: str, total: int | None = None) -> Callable[[int], None]:
        if self._progress is None:
            return lambda n: None
        task_id = self._progress.add_task(label, total=total)
        return lambda n: self._progress.advance(task_id, n)


@contextlib.contextmanager
def frame_progress(disabled: bool = False, unit: str = "frames") -> Iterator[_FrameProgress]:
    """One bar per recording counting frames (or recordings)."""
    console = _console() if not disabled else None
    if console is None or not console.is_terminal:
        yield _FrameProgress(None)
        return
    from rich.progress import BarColumn, MofNCompleteColumn, Progress, SpinnerColumn, TextColumn, TimeElapsedColumn

    columns = [SpinnerColumn(), TextColumn("{task.description}"), BarColumn(), MofNCompleteColumn(),
               TextColumn(unit), TimeElapsedColumn()]
    with Progress(*columns, console=console, transient=False) as progress:
        yield _FrameProgress(progress)
