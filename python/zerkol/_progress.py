"""Progress bars driven by the engine.

The engine calls the reporter with the fraction done at most every 0.1 s of
wall time (never per step), taking the interpreter lock only for that call.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from contextlib import contextmanager

ProgressFn = Callable[[float], None]


@contextmanager
def progress_reporter(
    progress: bool | ProgressFn, *, delay: float = 0.0, leave: bool = True
) -> Iterator[ProgressFn | None]:
    """The ``progress`` callable a run gets: None for ``False``, a tqdm bar
    (shown after ``delay`` seconds) for ``True``, or the caller's own
    callable."""
    if progress is False or progress is None:
        yield None
        return
    if progress is not True:
        if not callable(progress):
            raise TypeError(
                f"simulate: progress must be True, False or a callable taking the fraction done, "
                f"not {type(progress).__name__}"
            )
        yield progress
        return
    from tqdm import tqdm

    bar = tqdm(total=100, unit="%", delay=delay, leave=leave, bar_format="{l_bar}{bar}| {n:.0f}% [{elapsed}<{remaining}]")

    def report(fraction: float) -> None:
        bar.update(round(100 * fraction) - bar.n)

    try:
        yield report
        bar.update(100 - bar.n)
    finally:
        bar.close()
