"""Named signals of a transient run."""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import TYPE_CHECKING, Any

import _zerkol as kernel
import numpy as np
import numpy.typing as npt

from ._circuit import CAPACITOR_KINDS, CONDUCTANCE_KINDS, INDUCTOR_KINDS, SOURCE_KINDS, Circuit, Component
from ._names import GROUND_NAMES, close_matches

if TYPE_CHECKING:
    import pandas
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
    - switches and switched diodes: g · (v_from - v_to), with g = g_on or
      g_off as the switch was at that point. A switch's state is the
      schedule's mask at that time (a native schedule is evaluated again at
      the recorded times; a Python schedule's masks are recorded during the
      run). A diode's state follows the engine's rule from its voltage:
      conducting at v >= V_th, blocking at v <= 0; in between, unchanged
      at a step where the engine changed no diode state, and at a step where
      it did, the states that satisfy Kirchhoff's current law at the
      diode's nodes. With forward drops (``enable_diode_forward_drop``, on
      in the options the package builds) a diode conducts at v >= V_th and
      carries g_on · (v - V_th);
    - capacitors: from the recorded voltages with the trapezoidal rule the
      engine integrates with, i_k = (2C/h_k)(v_k - v_{k-1}) - i_{k-1},
      starting from 0 at the first point (as the engine does; a run that
      continues a carried state, such as a steady-state period, starts from
      the carried current). Where a step was not one trapezoidal step of the
      whole interval (split at switching instants, damped with two
      backward-Euler half steps, re-integrated at a commutation) or points
      in between were not kept (``record_every`` > 1), the engine reports
      the current it carries on from that point and the rule restarts
      there; so the current is the one the engine carries at every
      recorded point.

    The result holds the kernel's result and the circuit's names; arrays are
    made when first asked for and kept.
    """

    def __init__(
        self,
        kernel_result: kernel.SimulationResult,
        circuit: Circuit,
        *,
        schedule: Schedule | None = None,
        recorded_masks: dict[float, str] | None = None,
        wall_time: float | None = None,
        started_from_dc_op: bool = False,
        decimated: bool = False,
        initial_currents: Mapping[str, float] | None = None,
        initial_diode_states: Mapping[str, bool] | None = None,
        forward_drop: bool = False,
    ) -> None:
        self.kernel_result = kernel_result
        # The names of the circuit as it ran, should its builder grow later.
        self.circuit = circuit.frozen()
        #: Seconds the run took, when known.
        self.wall_time = wall_time
        self._schedule = schedule
        self._recorded_masks = recorded_masks
        self._started_from_dc_op = started_from_dc_op
        self._decimated = decimated
        # A run that continues a carried state (a steady-state period) knows
        # the capacitor currents and diode states of its first point.
        self._initial_currents = dict(initial_currents or {})
        self._initial_diode_states = dict(initial_diode_states or {})
        self._forward_drop = forward_drop
        self._t: FloatArray | None = None
        self._state: FloatArray | None = None
        self._diode_table: npt.NDArray[np.bool_] | None = None
        self._diode_rows: dict[str, int] = {}

    # ---- arrays ---------------------------------------------------------------

    @property
    def t(self) -> FloatArray:
        """Times in seconds, one per recorded point."""
        if self._t is None:
            r: Any = self.kernel_result
            self._t = np.asarray(r.time_array if hasattr(r, "time_array") else r.times, dtype=np.float64)
        return self._t

    @property
    def state(self) -> FloatArray:
        """State vectors, one row per recorded point (columns as
        :meth:`Circuit.state_names`)."""
        if self._state is None:
            r: Any = self.kernel_result
            if hasattr(r, "state_array"):
                self._state = np.asarray(r.state_array, dtype=np.float64)
            else:
                states = r.states
                self._state = (
                    np.asarray(states, dtype=np.float64)
                    if states
                    else np.empty((0, self.circuit.state_size), dtype=np.float64)
                )
        return self._state

    @property
    def num_steps(self) -> int:
        """Number of recorded points."""
        return int(self.kernel_result.num_steps)

    # ---- voltages -------------------------------------------------------------

    def _node_voltage(self, node: int) -> FloatArray:
        if node < 0:
            return np.zeros(self.num_steps)
        return self.state[:, node]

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
        v = self._node_voltage(comp.nodes[0]) - self._node_voltage(comp.nodes[1])
        if comp.kind == "resistor":
            return v / comp.params["R_ohms"]
        if comp.kind in CONDUCTANCE_KINDS:
            on = self._diode_states(comp) if comp.kind == "diode" else self._switch_states(comp)
            if comp.kind == "diode" and self._forward_drop:
                return np.where(on, comp.params["g_on"] * (v - comp.params["V_th"]), comp.params["g_off"] * v)
            return np.where(on, comp.params["g_on"], comp.params["g_off"]) * v
        if comp.kind in CAPACITOR_KINDS:
            return self._capacitor_current(
                comp.params["C_farads"], v, comp.branch_id, self._initial_currents.get(comp.name, 0.0)
            )
        raise KeyError(
            f"Result.i: the current of {name!r} ({comp.kind}) is not available; currents are available for "
            f"voltage-type sources, inductors, resistors, switches, diodes and capacitors"
        )

    def _switch_states(self, comp: Component) -> npt.NDArray[np.bool_]:
        idx = self.circuit.switch_index(comp.name)
        if self._recorded_masks is not None:
            # Python schedules: the mask the engine used last at each time.
            masks = self._recorded_masks
            return np.array(
                [(m := masks.get(float(t))) is not None and _bit(m, idx) for t in self.t], dtype=bool
            )
        if self._schedule is None:
            return np.zeros(self.num_steps, dtype=bool)
        schedule = self._schedule
        return np.array([bool(schedule(float(t)).get(idx)) for t in self.t], dtype=bool)

    def _diode_states(self, comp: Component) -> npt.NDArray[np.bool_]:
        states = self._diode_state_table()
        row: npt.NDArray[np.bool_] = states[self._diode_rows[comp.name]]
        return row

    def _diode_state_table(self) -> npt.NDArray[np.bool_]:
        """Conduction state of every switched diode at every point.

        The engine's rule at a step: a conducting diode stays on while
        v > 0, a blocking one turns on where its blocking solution has
        v >= V_th, and the step is solved again until no state changes. So
        the recorded voltage decides v >= V_th (on) and v <= 0 (off). In
        between both states are consistent with the rule: at a step where
        the engine changed no state (event iteration count 0) the previous
        state holds; at a step where it did, the states are the ones whose
        currents satisfy Kirchhoff's current law at the diodes' nodes with
        the recorded state (g_on and g_off differ by orders of magnitude).
        """
        if self._diode_table is not None:
            return self._diode_table
        diodes = [c for c in self.circuit.components if c.kind == "diode"]
        self._diode_rows = {c.name: r for r, c in enumerate(diodes)}
        n = self.num_steps
        if self._forward_drop:
            # V_th is the forward voltage too: a conducting diode has
            # v > V_th, a blocking one v < V_th.
            self._diode_table = np.array(
                [
                    self._node_voltage(c.nodes[0]) - self._node_voltage(c.nodes[1]) >= c.params["V_th"]
                    for c in diodes
                ],
                dtype=bool,
            ).reshape(len(diodes), n)
            return self._diode_table
        volts = np.empty((len(diodes), n))
        decided = np.empty((len(diodes), n), dtype=np.int8)
        for r, c in enumerate(diodes):
            volts[r] = self._node_voltage(c.nodes[0]) - self._node_voltage(c.nodes[1])
            decided[r] = np.where(volts[r] >= c.params["V_th"], 1, np.where(volts[r] <= 0.0, 0, -1))
        changed = np.asarray(self.kernel_result.event_iteration_count, dtype=np.int64) > 0
        if n:
            # The run starts with every diode blocking; an operating point
            # settles them first.
            changed[0] = self._started_from_dc_op
            if not self._started_from_dc_op:
                decided[:, 0] = np.maximum(decided[:, 0], 0)
            for r, c in enumerate(diodes):
                if c.name in self._initial_diode_states:
                    decided[r, 0] = int(self._initial_diode_states[c.name])
        steps = np.nonzero(changed & (decided < 0).any(axis=0))[0]
        if steps.size:
            self._resolve_by_kirchhoff(diodes, volts, decided, steps)
        # Forward fill: an undecided point keeps the previous state.
        positions = np.where(decided >= 0, np.arange(n), 0)
        np.maximum.accumulate(positions, axis=1, out=positions)
        table: npt.NDArray[np.bool_] = np.take_along_axis(decided, positions, axis=1) == 1
        self._diode_table = table
        return table

    def _resolve_by_kirchhoff(
        self, diodes: list[Component], volts: FloatArray, decided: npt.NDArray[np.int8], steps: npt.NDArray[np.intp]
    ) -> None:
        num_nodes = len(self.circuit.node_names)
        # Current leaving each node through every element but the diodes, at
        # the steps in question; nodes touching a device whose current is not
        # known here (a nonlinear device) take no part.
        leaving = np.zeros((num_nodes, steps.size))
        usable = np.ones(num_nodes, dtype=bool)
        for c in self.circuit.components:
            if c.kind == "diode":
                continue
            current = self._known_current(c)
            for node, sign in ((c.nodes[0], 1.0), (c.nodes[1], -1.0)):
                if node < 0:
                    continue
                if current is None:
                    usable[node] = False
                else:
                    leaving[node] += sign * current[steps]
        g = np.array([[c.params["g_off"], c.params["g_on"]] for c in diodes])
        for j, k in enumerate(steps):
            unknown = [r for r in range(len(diodes)) if decided[r, k] < 0]
            residual = leaving[:, j].copy()
            for r, c in enumerate(diodes):
                if decided[r, k] >= 0:
                    _add_leaving(residual, c.nodes, g[r, decided[r, k]] * volts[r, k])
            nodes = sorted({n for r in unknown for n in diodes[r].nodes if n >= 0 and usable[n]})
            if not nodes or len(unknown) > 12:
                decided[unknown, k] = 1  # nothing to check against: the engine turned them on
                continue
            best, best_error = 0, math.inf
            for combo in range(1 << len(unknown)):
                trial = residual.copy()
                for bit, r in enumerate(unknown):
                    _add_leaving(trial, diodes[r].nodes, g[r, (combo >> bit) & 1] * volts[r, k])
                error = float(np.abs(trial[nodes]).sum())
                if error < best_error:
                    best, best_error = combo, error
            for bit, r in enumerate(unknown):
                decided[r, k] = (best >> bit) & 1

    def _known_current(self, comp: Component) -> FloatArray | None:
        """The current of a non-diode element, or None where it is not known."""
        if comp.kind == "current_source":
            # Stamped as I leaving its first node through the element.
            return np.full(self.num_steps, comp.params["I"])
        if comp.kind in SOURCE_KINDS or comp.kind in INDUCTOR_KINDS or comp.kind in CAPACITOR_KINDS:
            return self.i(comp.name)
        if comp.kind in ("resistor", "switch"):
            return self.i(comp.name)
        return None

    def _capacitor_current(self, capacitance: float, v: FloatArray, branch_id: int, i_first: float = 0.0) -> FloatArray:
        n = v.size
        out = np.zeros(n)
        if n:
            out[0] = i_first
        if n < 2:
            return out
        h = np.diff(self.t)
        # i_k + i_{k-1} = (2C/h_k)(v_k - v_{k-1}) for a step taken whole, i_0
        # given (0 from rest). At a point where that does not hold (a step
        # integrated in parts, or points not kept in between) the engine
        # reports the current it carries on, and the recurrence restarts there.
        a = 2.0 * capacitance / h * np.diff(v)
        points, i_carried = self._carried_currents(branch_id)
        start, i_start = 1, i_first
        for k, i_k in zip(points.tolist(), i_carried.tolist()):
            out[start:k] = _trapezoidal_currents(a[start - 1 : k - 1], i_start)
            out[k] = i_k
            start, i_start = k + 1, i_k
        out[start:] = _trapezoidal_currents(a[start - 1 :], i_start)
        return out

    def _carried_currents(self, branch_id: int) -> tuple[npt.NDArray[np.int64], FloatArray]:
        """The points where the engine reports a capacitor's current, and
        that current there."""
        points, branches, currents = self.kernel_result.carried_currents
        column = list(branches).index(branch_id)
        return np.asarray(points, dtype=np.int64), np.asarray(currents, dtype=np.float64)[:, column]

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

    def to_pandas(self, signals: Iterable[str] | None = None) -> pandas.DataFrame:
        """A ``DataFrame`` of the named signals (all of :meth:`signals` by
        default), indexed by time ``t`` in seconds."""
        import pandas

        names = self.signals() if signals is None else _names(signals, "to_pandas")
        index = pandas.Index(self.t, name="t")
        return pandas.DataFrame({name: self[name] for name in names}, index=index)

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


def _add_leaving(residual: FloatArray, nodes: tuple[int, int], current: float) -> None:
    if nodes[0] >= 0:
        residual[nodes[0]] += current
    if nodes[1] >= 0:
        residual[nodes[1]] -= current


def _bit(mask_string: str, idx: int) -> bool:
    # SwitchStateMask.to_string reads "0b<bits, highest first> N=<size>".
    bits = mask_string.split()[0][2:]
    return idx < len(bits) and bits[len(bits) - 1 - idx] == "1"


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


def _trapezoidal_currents(a: FloatArray, i_start: float) -> FloatArray:
    """i_j + i_{j-1} = a_j for j = 1..len(a), from i_0 = i_start."""
    sign = np.where(np.arange(1, a.size + 1) % 2 == 0, 1.0, -1.0)
    result: FloatArray = sign * (np.cumsum(sign * a) + i_start)
    return result
