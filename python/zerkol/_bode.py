"""The table a frequency response returns, and its Bode plot."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
import pandas

if TYPE_CHECKING:
    from matplotlib.figure import Figure


class FrequencyResponse(pandas.DataFrame):
    """A frequency response: one row per frequency, with ``frequency`` in
    hertz and, per output, ``"<output> dB"``, ``"<output> deg"`` (unwrapped
    along the frequencies) and the complex response ``"<output>"`` per unit
    of the perturbation. ``plot()`` draws the Bode plot; ``outputs``,
    ``perturbation`` and ``figures`` (the model, or the periods measured
    over) ride along."""

    _metadata = ["outputs", "perturbation", "figures"]
    outputs: list[str]
    perturbation: str
    figures: dict[str, Any]

    @property
    def _constructor(self) -> type[pandas.DataFrame]:
        # Tables derived from this one are plain DataFrames.
        return pandas.DataFrame

    def plot(self, *outputs: str) -> Figure:  # type: ignore[override]
        """A Bode plot: magnitude in dB and phase in degrees of ``outputs``
        (default: every output) over a logarithmic frequency axis."""
        from matplotlib.figure import Figure

        names = list(outputs) or list(self.outputs)
        for name in names:
            if name not in self.outputs:
                raise KeyError(f"FrequencyResponse.plot: {name!r} is not an output (outputs: {', '.join(self.outputs)})")
        fig = Figure(figsize=(7.0, 5.5), layout="constrained")
        mag, ph = fig.subplots(2, 1, sharex=True)
        f = self["frequency"].to_numpy()
        for name in names:
            mag.semilogx(f, self[f"{name} dB"].to_numpy(), label=name)
            ph.semilogx(f, self[f"{name} deg"].to_numpy(), label=name)
        mag.set_ylabel("magnitude / dB")
        ph.set_ylabel("phase / deg")
        ph.set_xlabel("frequency / Hz")
        mag.set_title(f"response to {self.perturbation}")
        for ax in (mag, ph):
            ax.grid(True, which="both", alpha=0.3)
        mag.legend()
        return fig


def frame(
    frequencies: Sequence[float],
    outputs: Sequence[str],
    response: npt.ArrayLike,
    perturbation: str,
    **figures: Any,
) -> FrequencyResponse:
    """The table of ``response`` (frequencies x outputs)."""
    h = np.asarray(response, dtype=complex).reshape(len(frequencies), len(outputs))
    columns: dict[str, Any] = {"frequency": np.asarray(frequencies, dtype=float)}
    for k, name in enumerate(outputs):
        with np.errstate(divide="ignore"):
            columns[f"{name} dB"] = 20.0 * np.log10(np.abs(h[:, k]))
        columns[f"{name} deg"] = np.degrees(np.unwrap(np.angle(h[:, k])))
        columns[name] = h[:, k]
    out = FrequencyResponse(columns)
    out.outputs = list(outputs)
    out.perturbation = perturbation
    out.figures = figures
    return out
