"""Writing and windowing named signals: CSV files, time windows, decimation."""

from __future__ import annotations

import csv
import io
import math
import os
from collections.abc import Mapping

import _zerkol as kernel
import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

# Rows formatted per call: bounds the text held in memory at once.
_ROWS_PER_CHUNK = 1 << 16


def _time_bound(value: object, name: str, op: str) -> float | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)) or math.isnan(value):
        raise TypeError(f"{op}: {name} must be a time in seconds, not {value!r}")
    return float(value)


def window(
    t: FloatArray, t_from: object = None, t_to: object = None, every: object = 1, op: str = "window"
) -> slice:
    """The points with t_from <= t <= t_to (either bound may be None), then
    every ``every``-th of them, as a slice of the time axis."""
    lo_time = _time_bound(t_from, "t_from", op)
    hi_time = _time_bound(t_to, "t_to", op)
    if isinstance(every, bool) or not isinstance(every, int) or every < 1:
        raise ValueError(f"{op}: every must be a whole number of points >= 1, not {every!r}")
    if lo_time is not None and hi_time is not None and lo_time > hi_time:
        raise ValueError(f"{op}: t_from = {lo_time:g} s is after t_to = {hi_time:g} s; give t_from <= t_to")
    lo = 0 if lo_time is None else int(np.searchsorted(t, lo_time, side="left"))
    hi = t.size if hi_time is None else int(np.searchsorted(t, hi_time, side="right"))
    return slice(lo, max(lo, hi), every)


def write_csv(path: str | os.PathLike[str], t: FloatArray, columns: Mapping[str, FloatArray], precision: int = 9) -> None:
    """A CSV file: a header ``t,<names>`` (names quoted where they hold a
    comma), then one row per point with every value as printf's
    ``%.<precision>g``, formatted by the kernel a block of rows at a time."""
    block = np.empty((t.size, 1 + len(columns)), dtype=np.float64)
    block[:, 0] = t
    for j, values in enumerate(columns.values(), start=1):
        block[:, j] = values
    header = io.StringIO()
    csv.writer(header, lineterminator="\n").writerow(["t", *columns])
    with open(path, "wb") as f:
        f.write(header.getvalue().encode("utf-8"))
        for start in range(0, t.size, _ROWS_PER_CHUNK):
            f.write(kernel.format_csv_rows(block[start : start + _ROWS_PER_CHUNK], precision))
