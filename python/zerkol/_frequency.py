"""Small-signal frequency response of switching converters."""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import _zerkol as kernel
import numpy as np
import numpy.typing as npt

from ._circuit import INDUCTOR_KINDS, SOURCE_KINDS, Circuit
from ._names import GROUND_NAMES, close_matches
from ._result import _SIGNAL, Schedule
from ._simulate import CircuitLike, as_circuit, build_options, resolve_schedule

if TYPE_CHECKING:
    from ._bode import FrequencyResponse


@dataclass(frozen=True)
class Perturbation:
    """What a frequency response perturbs; made by :func:`duty`,
    :func:`phase`, :func:`source`, :func:`current_into` and :func:`loop`."""

    kind: str
    target: str
    others: tuple[str, ...] = ()

    def __str__(self) -> str:
        names = ", ".join(repr(n) for n in (self.target, *self.others))
        return f"{self.kind}({names})"


def duty(switch: str, complementary: str | None = None) -> Perturbation:
    """The duty of ``switch``: its turn-off edges move later by the period
    per unit of duty (trailing-edge modulation, the control sampled at the
    edge). ``complementary`` names the other switch of a half-bridge pair,
    whose turn-on edges move with them."""
    return Perturbation("duty", switch, () if complementary is None else (complementary,))


def phase(switch: str, *others: str) -> Perturbation:
    """The phase of ``switch`` (and of ``others``, which move with it): every
    edge later by period / (2 pi) per radian."""
    return Perturbation("phase", switch, tuple(others))


def source(name: str) -> Perturbation:
    """The value of a source: a voltage-type source's voltage, or a current
    source's current (audio susceptibility from the input source)."""
    return Perturbation("source", name)


def current_into(node: str) -> Perturbation:
    """A current injected into ``node`` from ground: the response of the
    node's voltage is the output impedance there."""
    return Perturbation("current_into", node)


def loop(signal: str) -> Perturbation:
    """A signal of a control chain, for the loop gain (not available yet:
    :func:`frequency_response` and :func:`ac_sweep_by_injection` refuse it)."""
    return Perturbation("loop", signal)


def _output_row(circ: Circuit, size: int, signal: str, op: str) -> npt.NDArray[np.float64]:
    """The output as a linear function of the state."""
    if not isinstance(signal, str):
        raise TypeError(f"{op}: an output is named by a string like 'v(out)', not {type(signal).__name__}")
    m = _SIGNAL.match(signal)
    if m is None:
        raise ValueError(f"{op}: {signal!r} is not an output like 'v(out)', 'v(a,b)' or 'i(L1)'")
    kind, first, second = m.group(1).lower(), m.group(2), m.group(3)
    row = np.zeros(size)

    def node(name: str) -> int:
        if name in GROUND_NAMES:
            return -1
        try:
            return circ.node_id(name)
        except KeyError:
            raise ValueError(f"{op}: no node named {name!r}{close_matches(name, circ.node_names)}") from None

    if kind == "v":
        a = node(first)
        b = node(second) if second is not None else -1
        if a >= 0:
            row[a] += 1.0
        if b >= 0:
            row[b] -= 1.0
        return row
    if second is not None:
        raise ValueError(f"{op}: a current takes one component name, e.g. 'i(L1)', not {signal!r}")
    try:
        comp = circ.component(first)
    except KeyError:
        raise ValueError(f"{op}: no component named {first!r}{close_matches(first, circ.current_names())}") from None
    if comp.kind in SOURCE_KINDS or comp.kind in INDUCTOR_KINDS:
        row[circ.state_index(comp.name)] = 1.0
        return row
    if comp.kind == "resistor":
        g = 1.0 / float(comp.params["R_ohms"])
        a, b = comp.nodes[0], comp.nodes[1]
        if a >= 0:
            row[a] += g
        if b >= 0:
            row[b] -= g
        return row
    raise ValueError(
        f"{op}: the current of {first!r} ({comp.kind}) is not a linear function of the state; outputs are node "
        f"voltages and the currents of sources, inductors and resistors"
    )


def _input(
    circ: Circuit, size: int, perturb: object, period: float, op: str
) -> tuple[npt.NDArray[np.float64] | None, list[tuple[int, float, float]] | None, str]:
    """The kernel's input: an injection vector or edge shifts, and its name."""
    if not isinstance(perturb, Perturbation):
        raise TypeError(
            f"{op}: perturb must name what is perturbed: zerkol.duty('S1'), zerkol.phase('S1'), "
            f"zerkol.source('Vin') or zerkol.current_into('out'), not {type(perturb).__name__}"
        )
    name = str(perturb)
    if perturb.kind == "loop":
        raise ValueError(
            f"{op}: {name}: the loop gain of a control chain's signal is not available yet; break the loop "
            f"and measure control-to-output with zerkol.duty(...) instead"
        )
    if perturb.kind in ("duty", "phase"):
        edges = []
        for k, sw in enumerate((perturb.target, *perturb.others)):
            from .switching import _index

            idx = _index(circ, sw, op)
            if perturb.kind == "duty":
                edges.append((idx, 0.0, period) if k == 0 else (idx, period, 0.0))
            else:
                shift = period / (2.0 * math.pi)
                edges.append((idx, shift, shift))
        return None, edges, name
    b = np.zeros(size)
    if perturb.kind == "current_into":
        node = perturb.target
        if node in GROUND_NAMES:
            raise ValueError(f"{op}: {name}: a current into ground goes nowhere; name another node")
        try:
            b[circ.node_id(node)] = -1.0
        except KeyError:
            raise ValueError(f"{op}: {name}: no node named {node!r}{close_matches(node, circ.node_names)}") from None
        return b, None, name
    try:
        comp = circ.component(perturb.target)
    except KeyError:
        names = [c.name for c in circ.components if c.kind in SOURCE_KINDS or c.kind == "current_source"]
        raise ValueError(f"{op}: {name}: no source named {perturb.target!r}{close_matches(perturb.target, names)}") from None
    if comp.kind in SOURCE_KINDS:
        b[circ.state_index(comp.name)] = -1.0
    elif comp.kind == "current_source":
        a, c = comp.nodes[0], comp.nodes[1]
        if a >= 0:
            b[a] -= 1.0
        if c >= 0:
            b[c] += 1.0
    else:
        raise ValueError(f"{op}: {name}: {perturb.target!r} is a {comp.kind}, not a source")
    return b, None, name


def _frequencies(frequencies: Iterable[float] | float, op: str) -> list[float]:
    values = np.atleast_1d(np.asarray(frequencies, dtype=float))
    if values.ndim != 1 or len(values) == 0:
        raise ValueError(f"{op}: frequencies must be one or more numbers of hertz")
    if not np.all(np.isfinite(values)) or np.any(values <= 0.0):
        raise ValueError(f"{op}: frequencies must be finite and positive (hertz)")
    return [float(f) for f in values]


def _setup(
    circuit: CircuitLike, period: float, switching: Schedule | None, perturb: object, outputs: Sequence[str] | str,
    options: kernel.SimulationOptions | None, dt: float | None, op: str, check: bool,
) -> dict[str, Any]:
    circ = as_circuit(circuit, op)
    if isinstance(period, bool) or not isinstance(period, (int, float)):
        raise TypeError(f"{op}: period must be a number of seconds, not {type(period).__name__}")
    period = float(period)
    if not math.isfinite(period) or period <= 0.0:
        raise ValueError(f"{op}: period must be a finite positive number of seconds, got {period!r}")
    if options is not None and dt is not None:
        raise ValueError(f"{op}: give either options or dt, not both (set options.dt)")
    if options is None and dt is None and circ.options is None:
        raise ValueError(f"{op}: dt is required for a circuit without simulation settings (dt dividing the period)")
    opts = build_options(circ, None if options is not None else period, dt, 0.0, options)
    if check:
        from ._check import check_circuit

        check_circuit(circ, opts, stacklevel=4)
    schedule = resolve_schedule(circ, switching, op)
    graph, pool = circ.builder.graph, circ.builder.pool
    size = int(pool.state_size(graph))
    names = [outputs] if isinstance(outputs, str) else list(outputs)
    if not names:
        raise ValueError(f"{op}: outputs must name at least one signal, e.g. ['v(out)']")
    rows = np.array([_output_row(circ, size, s, op) for s in names])
    injection, edges, name = _input(circ, size, perturb, period, op)
    cache = kernel.PwlStateSpaceCache(graph, pool)
    cache.build(opts.dt, lazy=True)
    return dict(
        cache=cache, graph=graph, pool=pool, opts=opts, switch_fn=schedule, period=period, outputs=rows,
        injection=injection, edges=edges, name=name, names=names,
    )


def frequency_response(
    circuit: CircuitLike,
    period: float,
    *,
    switching: Schedule | None,
    perturb: Perturbation,
    outputs: Sequence[str] | str,
    frequencies: Iterable[float] | float,
    options: kernel.SimulationOptions | None = None,
    dt: float | None = None,
    tol: float = 1e-9,
    max_iterations: int = 50,
    check: bool = True,
) -> FrequencyResponse:
    """The small-signal frequency response of a switching converter about
    its periodic steady state, without simulating a transient per frequency.

    ``circuit``, ``period``, ``switching``, ``options`` and ``dt`` are as
    :func:`zerkol.steady_state` takes them (edge timing on, as options the
    package builds have it, lets the edges move by less than a step).
    ``perturb`` names the input: :func:`duty`, :func:`phase`,
    :func:`source` or :func:`current_into`. ``outputs`` are signals like
    ``"v(out)"``, ``"v(a,b)"``, ``"i(L1)"`` (node voltages, currents of
    sources, inductors and resistors). ``frequencies`` in hertz.

    The converter's period map at its steady state is its exact small-signal
    model over one period, diode commutations that move with the state
    included; each output's response is the component at the perturbation's
    frequency per unit of it (below half the switching frequency, what a
    measurement with a small sinusoid finds; at and beyond it, the baseband
    term of the harmonic transfer function).

    ``check`` runs :meth:`zerkol.Circuit.check` first, as
    :func:`zerkol.steady_state` does.

    Raises ValueError where the model does not hold (a switch that does not
    switch, edges of the same instant moved apart) naming the brute-force
    alternative :func:`ac_sweep_by_injection`, and RuntimeError where there
    is no stable periodic steady state.
    """
    op = "frequency_response"
    freqs = _frequencies(frequencies, op)
    call = _setup(circuit, period, switching, perturb, outputs, options, dt, op, check)
    model = kernel.small_signal_model(
        call["cache"], call["graph"], call["pool"], call["opts"], call["switch_fn"], call["period"], call["outputs"],
        injection=call["injection"], edges=call["edges"], name=call["name"], tol=tol, max_iterations=max_iterations,
    )
    from ._bode import frame

    return frame(freqs, call["names"], model.response(freqs), str(perturb), model=model)


def ac_sweep_by_injection(
    circuit: CircuitLike,
    period: float,
    *,
    switching: Schedule | None,
    perturb: Perturbation,
    outputs: Sequence[str] | str,
    frequencies: Iterable[float] | float,
    options: kernel.SimulationOptions | None = None,
    dt: float | None = None,
    amplitude: float = 1e-3,
    max_periods: int = 1000,
    frequency_tolerance: float = 1e-2,
    tol: float = 1e-9,
    max_iterations: int = 50,
    check: bool = True,
) -> FrequencyResponse:
    """The frequency response measured by brute force, as a network analyser
    on the converter would: for each frequency, the perturbation as a
    sinusoid of ``amplitude`` (in its unit: duty, volts, amperes, radians),
    the periodic steady state over the common period of the switching and
    the sinusoid, and the component of each output at the frequency.

    Arguments as :func:`frequency_response`. Each frequency is moved to the
    nearest p / (n period) with the smallest whole n (at most
    ``max_periods``) within ``frequency_tolerance`` of it (relative); the
    result's frequencies are the ones measured. Frequencies at a multiple of
    half the switching frequency are refused. Slow (a steady state over up to
    ``max_periods`` periods per frequency): the reference the fast method is
    checked against, and the way to measure where it refuses.
    """
    op = "ac_sweep_by_injection"
    freqs = _frequencies(frequencies, op)
    call = _setup(circuit, period, switching, perturb, outputs, options, dt, op, check)
    measured, periods, response = kernel.injection_response(
        call["cache"], call["graph"], call["pool"], call["opts"], call["switch_fn"], call["period"], call["outputs"],
        freqs, injection=call["injection"], edges=call["edges"], name=call["name"], amplitude=amplitude,
        max_periods=max_periods, frequency_tolerance=frequency_tolerance, tol=tol, max_iterations=max_iterations,
    )
    from ._bode import frame

    return frame(measured, call["names"], response, str(perturb), periods=list(periods))
