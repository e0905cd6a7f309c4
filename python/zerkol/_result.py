"""Named signals of a transient run."""

from __future__ import annotations

import re
from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING

import _zerkol as kernel
import numpy as np
import numpy.typing as npt

from ._circuit import CAPACITOR_KINDS, CONDUCTANCE_KINDS, INDUCTOR_KINDS, SOURCE_KINDS, Circuit, Component
from ._names import GROUND_NAMES, close_matches

if TYPE_CHECKING:
    import pandas

    from ._losses import LossReport
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

FloatArray = npt.NDArray[np.float64]
Schedule = Callable[[float], kernel.SwitchStateMask]

_SIGNAL = re.compile(r"^\s*([vViI])\s*\(\s*([^,()]+?)\s*(?:,\s*([^,()]+?)\s*)?\)\s*$")


class Result:
    """The outcome of :func:`zerkol.simulate`: times, states and named signals.

    Signals are named ``v(node)``, ``v(node, ref)`` (the difference) and
    ``i(component)``; ``result["v(out)"]`` is ``result.v("out")``.

    **Current sign convention**: ``i(name)`` is the current through the
    element from its first node to its second (``from`` → ``to``, anode →
    cathode, drain → source), as in the circuit's description. A voltage
    source that delivers power therefore shows a negative current.

    How each current is obtained:

    - voltage-type sources and inductors: their entry of the state vector;
    - resistors: (v_from - v_to) / R;
    - switches, switched diodes and capacitors: as the engine recorded them
      at each point: a switch or diode carries g · (v_from - v_to) with g =
      g_on or g_off as the mask in force over the step that ends there had
      it (a conducting diode less its forward drop, g_on · (v - V_th), when
      the run gives diodes one: ``enable_diode_forward_drop``, on in the
      options the package builds); a capacitor the current the integration
      rule carries at that point (0 at the start of a run from rest; a run
      that continues a carried state, such as a steady-state period, starts
      from the carried current).

    :meth:`switch_state` reads the recorded masks, and ``switching_events``
    lists every turn-on and turn-off with its instant.

    The result holds the kernel's result and the circuit's names; arrays are
    made when first asked for and kept.
    """

    def __init__(
        self,
        kernel_result: kernel.SimulationResult,
        circuit: Circuit,
        *,
        wall_time: float | None = None,
        losses: LossReport | None = None,
    ) -> None:
        self.kernel_result = kernel_result
        # The names of the circuit as it ran, should its builder grow later.
        self.circuit = circuit.frozen()
        #: Seconds the run took, when known.
        self.wall_time = wall_time
        #: What the run counted of its switches' and diodes' losses (None
        #: for a run without losses; see :func:`zerkol.losses`).
        self.loss_report = losses
        self._t: FloatArray | None = None
        self._state: FloatArray | None = None
        self._masks: npt.NDArray[np.uint64] | None = None
        self._device_currents: FloatArray | None = None
        self._device_columns: dict[int, int] = {}

    # ---- arrays ---------------------------------------------------------------

    @property
    def t(self) -> FloatArray:
        """Times in seconds, one per recorded point."""
        if self._t is None:
            self._t = np.asarray(self.kernel_result.time_array, dtype=np.float64)
        return self._t

    @property
    def state(self) -> FloatArray:
        """State vectors, one row per recorded point (columns as
        :meth:`Circuit.state_names`)."""
        if self._state is None:
            self._state = np.asarray(self.kernel_result.state_array, dtype=np.float64)
        return self._state

    @property
    def masks(self) -> npt.NDArray[np.uint64]:
        """The switch-state mask in force over the step that ends at each
        recorded point (bit i is switch index i, see
        :meth:`Circuit.switch_index`; switched diodes included)."""
        if self._masks is None:
            self._masks = np.asarray(self.kernel_result.mask_array, dtype=np.uint64)
        return self._masks

    @property
    def switching_events(self) -> list[tuple[float, str, bool, float, float]]:
        """Every turn-on and turn-off of a switch or switched diode, in the
        order the run met them: (t, name, turned_on, v_blocking,
        i_conducting), the device's voltage while it blocks (just before a
        turn-on, just after a turn-off) and its current while it conducts
        (just after a turn-on, just before a turn-off), in volts and amperes
        from its first node to its second. A switch's instant is its
        schedule edge (exact with edge timing, else the start of the step
        that takes the new state), a diode's its commutation estimate."""
        names = {c.branch_id: c.name for c in self.circuit.components}
        return [(t, names.get(b, str(b)), on, v, i) for t, b, on, _, v, i in self.kernel_result.switching_events]

    def switch_state(self, name: str) -> npt.NDArray[np.bool_]:
        """Whether switch or switched diode ``name`` conducts over the step
        that ends at each recorded point, as the engine solved it."""
        if not isinstance(name, str):
            raise TypeError(f"Result.switch_state: a switch is named by a string, not {type(name).__name__}")
        try:
            idx = self.circuit.switch_index(name)
        except KeyError:
            raise KeyError(
                f"Result.switch_state: no switch or diode named {name!r}"
                f"{close_matches(name, self.circuit.switch_names)}"
            ) from None
        on: npt.NDArray[np.bool_] = (self.masks >> np.uint64(idx)) & np.uint64(1) == 1
        return on

    def _loss_report(self, op: str) -> LossReport:
        if self.loss_report is None:
            raise ValueError(
                f"{op}: the run counted no losses; simulate with losses=zerkol.Losses(...) (or a circuit file with "
                "a thermal: section)"
            )
        return self.loss_report

    def loss(self, name: str, kind: str = "total") -> float:
        """Average loss of switch or diode ``name`` over the run's window (W):
        ``total``, or one of ``conduction``, ``turn_on``, ``turn_off``,
        ``recovery`` (see :func:`zerkol.losses`)."""
        return self._loss_report("Result.loss").power_W(name, kind)

    def temperature(self, name: str) -> FloatArray:
        """Junction temperature of switch or diode ``name`` at each recorded
        point (degC), as the thermal network gave it with the losses fed
        back (constant for a device held at a fixed temperature)."""
        report = self._loss_report("Result.temperature")
        T = report.temperature_C(name)
        if len(T) == len(self.t):
            return T
        return np.asarray(np.interp(self.t, report.record_times, T), dtype=np.float64)

    def _device_current(self, comp: Component) -> FloatArray:
        if self._device_currents is None:
            r = self.kernel_result
            self._device_currents = np.asarray(r.device_current_array, dtype=np.float64)
            self._device_columns = {b: k for k, b in enumerate(r.device_current_branches)}
        return self._device_currents[:, self._device_columns[comp.branch_id]]

    @property
    def num_steps(self) -> int:
        """Number of recorded points."""
        return int(self.kernel_result.num_steps)

    # ---- voltages -------------------------------------------------------------

    def _node_voltage(self, node: int) -> FloatArray:
        if node < 0:
            return np.zeros(self.num_steps)
        return self.state[:, node]

    def _branch_voltage(self, comp: Component) -> FloatArray:
        a, b = comp.nodes[0], comp.nodes[1]
        if b < 0:
            return self._node_voltage(a)
        if a < 0:
            return -self._node_voltage(b)
        return self.state[:, a] - self.state[:, b]

    def v(self, node: str, ref: str | None = None) -> FloatArray:
        """Voltage of ``node`` (volts) with respect to ground, or to ``ref``.
        Ground names (``gnd``, ``GND``, ``0``) read as 0."""
        out = self._node_voltage(self._node(node, "v"))
        if ref is None:
            return out
        return out - self._node_voltage(self._node(ref, "v"))

    def _node(self, name: str, op: str) -> int:
        if not isinstance(name, str):
            raise TypeError(f"Result.{op}: a node is named by a string, not {type(name).__name__}")
        if name in GROUND_NAMES:
            return -1
        try:
            return self.circuit.node_id(name)
        except KeyError:
            raise KeyError(
                f"Result.{op}: no node named {name!r}{close_matches(name, self.circuit.node_names + ['gnd'])}"
            ) from None

    # ---- currents -------------------------------------------------------------

    def i(self, name: str) -> FloatArray:
        """Current through component ``name`` in amperes, from its first node
        to its second (see the class documentation for the sign convention
        and how each kind of device is computed)."""
        if not isinstance(name, str):
            raise TypeError(f"Result.i: a component is named by a string, not {type(name).__name__}")
        try:
            comp = self.circuit.component(name)
        except KeyError:
            available = self.circuit.current_names()
            raise KeyError(f"Result.i: no component named {name!r}{close_matches(name, available)}") from None
        if comp.kind in SOURCE_KINDS or comp.kind in INDUCTOR_KINDS:
            return self.state[:, self.circuit.state_index(comp.name)]
        if comp.kind == "resistor":
            return self._branch_voltage(comp) / comp.params["R_ohms"]
        if comp.kind in CONDUCTANCE_KINDS or comp.kind in CAPACITOR_KINDS:
            return self._device_current(comp)
        raise KeyError(
            f"Result.i: the current of {name!r} ({comp.kind}) is not available; currents are available for "
            f"voltage-type sources, inductors, resistors, switches, diodes and capacitors"
        )

    # ---- names ------------------------------------------------------------------

    def signals(self) -> list[str]:
        """Every signal name: ``v(node)`` for each node, then ``i(name)`` for
        each component whose current is available."""
        return [f"v({n})" for n in self.circuit.node_names] + [f"i({c})" for c in self.circuit.current_names()]

    def __getitem__(self, signal: str) -> FloatArray:
        if not isinstance(signal, str):
            raise TypeError(f"Result[...]: a signal is named by a string like 'v(out)', not {type(signal).__name__}")
        m = _SIGNAL.match(signal)
        if m is None:
            guess = close_matches(signal, self.signals())
            if not guess and (signal in self.circuit.node_names or signal in self.circuit.current_names()):
                guess = f"; write 'v({signal})' or 'i({signal})'"
            raise KeyError(f"Result[{signal!r}]: not a signal name like 'v(out)', 'v(a,b)' or 'i(L1)'{guess}")
        kind, first, second = m.group(1).lower(), m.group(2), m.group(3)
        try:
            if kind == "v":
                return self.v(first, second)
            if second is not None:
                raise KeyError(f"Result[{signal!r}]: a current takes one component name, e.g. 'i(L1)'")
            return self.i(first)
        except KeyError as e:
            raise KeyError(f"Result[{signal!r}]: {_message(e)}{close_matches(signal, self.signals())}") from None

    def __contains__(self, signal: object) -> bool:
        if not isinstance(signal, str):
            return False
        try:
            self[signal]
        except KeyError:
            return False
        return True

    # ---- tables and plots -------------------------------------------------------

    def to_pandas(self, signals: Iterable[str] | None = None, *, copy: bool = True) -> pandas.DataFrame:
        """A ``DataFrame`` of the named signals (all of :meth:`signals` by
        default), indexed by time ``t`` in seconds. With ``copy=False`` the
        columns that are recorded arrays (node voltages, the currents the
        kernel records) are shared with the result instead of copied:
        several times faster on a long run, but those columns are read-only
        (an in-place edit raises; edit a ``.copy()``)."""
        import pandas

        names = self.signals() if signals is None else _names(signals, "to_pandas")
        index = pandas.Index(self.t, name="t")
        if not copy:
            return pandas.DataFrame({name: self[name] for name in names}, index=index, copy=False)
        # One writable block filled column by column: pandas keeps it as is.
        block = np.empty((len(names), self.num_steps))
        for row, name in zip(block, names):
            np.copyto(row, self[name])
        return pandas.DataFrame(block.T, columns=names, index=index, copy=False)

    def plot(
        self,
        *signals: str,
        ax: Axes | None = None,
        t_from: float | None = None,
        t_to: float | None = None,
        every: int = 1,
    ) -> Figure:
        """A matplotlib figure of the named signals against time (all node
        voltages if none is named), over ``t_from`` .. ``t_to`` seconds
        (either may be None: the run's start or end), every ``every``-th
        point. One panel per kind of quantity (voltages, currents) unless
        ``ax`` is given; axes are labelled with their units. A signal that
        jumps across most of its range many times (a switch node, a switch
        or diode current: a band at the scale of the window) is drawn thin
        and underneath, so that the slower signals of its panel stay
        visible."""
        import matplotlib.pyplot as plt

        from ._output import window

        names = list(signals) if signals else [f"v({n})" for n in self.circuit.node_names]
        span = window(self.t, t_from, t_to, every, "Result.plot")
        data = {name: self[name][span] for name in names}  # fails early on a bad name
        t, t_unit = _time_scale(self.t[span])
        groups = [[n for n in names if n.lstrip()[0] in "vV"], [n for n in names if n.lstrip()[0] in "iI"]]
        groups = [g for g in groups if g]
        if ax is not None:
            fig = ax.get_figure()
            axes = [ax] * len(groups)
        else:
            fig, created = plt.subplots(len(groups), 1, sharex=True, squeeze=False, figsize=(8, 2.8 * len(groups) + 1))
            axes = [a for row in created for a in row]
        for group, a in zip(groups, axes):
            for name in group:
                if switching_band(data[name]):
                    a.plot(t, data[name], label=name, linewidth=0.5, alpha=0.6, zorder=1)
                else:
                    a.plot(t, data[name], label=name, linewidth=1.5, zorder=2)
            a.set_ylabel(_axis_label(group))
            a.grid(True, alpha=0.3)
            a.legend(loc="best")
        axes[-1].set_xlabel(f"time [{t_unit}]")
        assert fig is not None
        return fig  # type: ignore[return-value]

    def __repr__(self) -> str:
        span = f"{self.t[0]:g}..{self.t[-1]:g} s" if self.num_steps else "empty"
        return f"<zerkol.Result: {self.num_steps} points, {span}, {len(self.signals())} signals>"


def _message(e: KeyError) -> str:
    return str(e.args[0]) if e.args else str(e)


def _names(signals: Iterable[str], op: str) -> list[str]:
    if isinstance(signals, str):
        return [s.strip() for s in _split_signals(signals)]
    names = list(signals)
    for s in names:
        if not isinstance(s, str):
            raise TypeError(f"Result.{op}: signals are names like 'v(out)', not {type(s).__name__}")
    return names


def _split_signals(text: str) -> Sequence[str]:
    """Split "v(out),i(L1),v(a,b)" at the commas outside parentheses."""
    out, depth, current = [], 0, ""
    for ch in text:
        depth += (ch == "(") - (ch == ")")
        if ch == "," and depth == 0:
            out.append(current)
            current = ""
        else:
            current += ch
    if current.strip():
        out.append(current)
    return [s.strip() for s in out if s.strip()]


def _time_scale(t: FloatArray) -> tuple[FloatArray, str]:
    span = float(t[-1] - t[0]) if t.size else 0.0
    for factor, unit in ((1.0, "s"), (1e3, "ms"), (1e6, "µs"), (1e9, "ns")):
        if span * factor >= 1.0 or unit == "ns":
            return t * factor, unit
    return t, "s"


def switching_band(values: FloatArray, min_jumps: int = 10) -> bool:
    """Whether a signal jumps between neighbouring points by more than a
    quarter of its range at least ``min_jumps`` times: switched, so that at
    the scale of its window it draws as a band."""
    finite = values[np.isfinite(values)]
    if finite.size < 3:
        return False
    spread = float(finite.max() - finite.min())
    if spread == 0.0:
        return False
    jumps = int(np.count_nonzero(np.abs(np.diff(finite)) > 0.25 * spread))
    return jumps >= min_jumps


def _axis_label(group: Sequence[str]) -> str:
    voltage = group[0].lstrip()[0] in "vV"
    quantity, unit = ("voltage", "V") if voltage else ("current", "A")
    return f"{quantity} [{unit}]"
