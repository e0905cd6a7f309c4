"""One-call transient simulation."""

from __future__ import annotations

import math
import os
import time
import warnings
from collections.abc import Callable
from typing import Any, TypeAlias

import _zerkol as kernel

from ._circuit import Circuit
from ._losses import LossReport, Losses, resolve_losses
from ._names import closest
from ._result import Result, Schedule
from .switching import all_off, schedule_from_section

#: Fidelity options of ``SimulationOptions`` that options built by the
#: package turn on, when the kernel offers them.
FIDELITY_OPTIONS = (
    "enable_switching_damping",
    "enable_diode_forward_drop",
    "enable_switch_edge_timing",
    "enable_consistent_start",
)
#: The bound on |state| of the options the package builds: a run whose
#: state grows past it stops as diverged instead of reporting success.
PACKAGE_MAX_ABS_STATE = 1e9

#: Keywords of simulate and steady_state -> the SimulationOptions field each sets.
OPTION_KEYWORDS = {
    "record_every": "record_every",
    "edge_timing": "enable_switch_edge_timing",
    "damping": "enable_switching_damping",
    "forward_drop": "enable_diode_forward_drop",
    "consistent_start": "enable_consistent_start",
    "max_abs_state": "max_abs_state",
}

# Keyword arguments of run_transient that simulate passes through.
RUN_OPTIONS = (
    "b_extra_fn",
    "start_from_dc_op",
    "enable_nonlinear_refresh",
    "step_observer",
    "initial_state",
    "should_continue",
)

CircuitLike: TypeAlias = Circuit | kernel.CircuitBuilder | kernel.LoadedCircuit | str | os.PathLike[str]


def as_circuit(circuit: object, op: str = "simulate") -> Circuit:
    """A :class:`Circuit` from a Circuit, CircuitBuilder, LoadedCircuit or a
    path to a YAML file."""
    if isinstance(circuit, Circuit):
        return circuit
    if isinstance(circuit, kernel.CircuitBuilder):
        return Circuit(circuit)
    if isinstance(circuit, kernel.LoadedCircuit):
        return Circuit(circuit.builder, circuit.options)
    if isinstance(circuit, (str, os.PathLike)):
        return Circuit.from_yaml(circuit)
    raise TypeError(
        f"{op}: circuit must be a CircuitBuilder, a LoadedCircuit, a zerkol.Circuit or the path of a YAML file, "
        f"not {type(circuit).__name__}"
    )


def _time(value: object, name: str, *, positive: bool) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"simulate: {name} must be a number of seconds, not {type(value).__name__}")
    x = float(value)
    if not math.isfinite(x) or (positive and x <= 0.0):
        raise ValueError(f"simulate: {name} must be a finite{' positive' if positive else ''} number of seconds, got {x!r}")
    return x


def _copy_options(src: kernel.SimulationOptions) -> kernel.SimulationOptions:
    out = kernel.SimulationOptions()
    for name in dir(src):
        if name.startswith("_"):
            continue
        value = getattr(src, name)
        if not callable(value):
            setattr(out, name, value)
    return out


def turn_on_fidelity(opts: kernel.SimulationOptions, keep: frozenset[str] = frozenset()) -> list[str]:
    """Give ``opts`` the package's defaults for the fidelity options and the
    divergence bound this kernel offers (except those named in ``keep``);
    returns the names set."""
    enabled = []
    for name in FIDELITY_OPTIONS:
        if hasattr(opts, name) and name not in keep:
            setattr(opts, name, True)
            enabled.append(name)
    if hasattr(opts, "max_abs_state") and "max_abs_state" not in keep:
        opts.max_abs_state = PACKAGE_MAX_ABS_STATE
        enabled.append("max_abs_state")
    return enabled


def _option_value(op: str, keyword: str, value: object) -> object:
    if keyword == "record_every":
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"{op}: record_every must be a whole number of steps, not {type(value).__name__}")
        if value < 1:
            raise ValueError(f"{op}: record_every must be at least 1 (keep every k-th point), got {value}")
        return value
    if keyword == "max_abs_state":
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{op}: max_abs_state must be a number, not {type(value).__name__}")
        if not float(value) > 0.0:
            raise ValueError(
                f"{op}: max_abs_state must be positive (volts and amperes; math.inf for no bound), got {value!r}"
            )
        return float(value)
    if not isinstance(value, bool):
        raise TypeError(f"{op}: {keyword} must be True or False, not {type(value).__name__}")
    return value


def apply_option_keywords(op: str, opts: kernel.SimulationOptions, keywords: dict[str, object]) -> None:
    """Set the fields named by the keywords given (None: not given)."""
    for keyword, value in keywords.items():
        if value is None:
            continue
        field = OPTION_KEYWORDS[keyword]
        checked = _option_value(op, keyword, value)
        if not hasattr(opts, field):
            raise ValueError(f"{op}: {keyword} is not available in this kernel (SimulationOptions has no {field})")
        setattr(opts, field, checked)


_FIDELITY_KEYWORDS = ("edge_timing", "damping", "forward_drop")


def _warn_if_fidelity_off(op: str, opts: kernel.SimulationOptions, keywords: dict[str, object]) -> None:
    if any(keywords.get(k) is not None for k in _FIDELITY_KEYWORDS):
        return  # the caller said what they want
    offered = [OPTION_KEYWORDS[k] for k in _FIDELITY_KEYWORDS if hasattr(opts, OPTION_KEYWORDS[k])]
    if offered and not any(getattr(opts, name) for name in offered):
        warnings.warn(
            f"{op}: the options given have edge timing, damping and forward drop all off (the kernel's "
            "defaults), so gate edges move to the time grid and switching events ring; pass "
            "edge_timing=True, damping=True, forward_drop=True for the package's defaults (or leave options "
            "out and use the keywords), or pass them False to keep them off without this warning",
            UserWarning,
            stacklevel=4,
        )


def build_options(
    circ: Circuit,
    t_end: float | None,
    dt: float | None,
    t_start: float,
    options: kernel.SimulationOptions | None,
    keywords: dict[str, object] | None = None,
    op: str = "simulate",
) -> kernel.SimulationOptions:
    """The options a run uses; see :func:`simulate`."""
    keywords = keywords or {}
    if options is not None:
        if not isinstance(options, kernel.SimulationOptions):
            raise TypeError(f"{op}: options must be a zerkol.kernel.SimulationOptions, not {type(options).__name__}")
        if t_end is not None or dt is not None:
            raise ValueError(f"{op}: give either options or t_end/dt, not both (set options.t_end, options.dt)")
        given = _copy_options(options)
        apply_option_keywords(op, given, keywords)
        _warn_if_fidelity_off(op, given, keywords)
        return given
    opts = _package_options(circ, t_end, dt, t_start, op)
    apply_option_keywords(op, opts, keywords)
    return opts


def _package_options(
    circ: Circuit, t_end: float | None, dt: float | None, t_start: float, op: str
) -> kernel.SimulationOptions:
    t_start = _time(t_start, "t_start", positive=False)
    if t_end is not None:
        t_end = _time(t_end, "t_end", positive=False)
    if dt is not None:
        dt = _time(dt, "dt", positive=True)
    if circ.options is not None:
        opts = _copy_options(circ.options)
        keep = circ.options_keys
        if keep is None:
            # A LoadedCircuit's settings are taken as given unless overridden.
            if t_end is None and dt is None and t_start == 0.0:
                return opts
            keep = frozenset((*FIDELITY_OPTIONS, "max_abs_state"))
        turn_on_fidelity(opts, keep)
        if t_start != 0.0:
            opts.t_start = t_start
    else:
        if t_end is None or dt is None:
            missing = "t_end" if t_end is None else "dt"
            raise ValueError(
                f"{op}: {missing} is required for a circuit without simulation settings "
                f"(pass t_end=... and dt=... in seconds, or options=SimulationOptions(...))"
            )
        opts = kernel.SimulationOptions(t_start, t_end, dt)
        turn_on_fidelity(opts)
    if t_end is not None:
        opts.t_end = t_end
    if dt is not None:
        opts.dt = dt
    if not opts.valid():
        raise ValueError(
            f"{op}: the time window t_start={opts.t_start:g} s, t_end={opts.t_end:g} s, dt={opts.dt:g} s is "
            "not valid; t_end must be after t_start and dt positive"
            + (" (set them in the file's simulation: section or pass t_end=..., dt=...)" if circ.source else "")
        )
    return opts


def resolve_schedule(circ: Circuit, switching: object, op: str) -> Schedule:
    """The schedule a run uses: the one given, else the circuit file's
    ``switching:`` section, else every switch off."""
    if switching is None:
        switching = schedule_from_section(circ, circ.switching_section)
    elif not callable(switching):
        raise TypeError(
            f"{op}: switching must be a schedule t -> SwitchStateMask (e.g. zerkol.switching.pwm(...)) or "
            f"None, not {type(switching).__name__}"
        )
    return switching if switching is not None else all_off(circ)


def simulate(
    circuit: CircuitLike,
    t_end: float | None = None,
    dt: float | None = None,
    *,
    switching: Schedule | None = None,
    t_start: float = 0.0,
    options: kernel.SimulationOptions | None = None,
    record_every: int | None = None,
    edge_timing: bool | None = None,
    damping: bool | None = None,
    forward_drop: bool | None = None,
    consistent_start: bool | None = None,
    max_abs_state: float | None = None,
    check: bool = True,
    progress: bool | Callable[[float], None] = False,
    losses: Losses | bool | None = None,
    losses_from: float | None = None,
    **run_options: Any,
) -> Result:
    """Simulate ``circuit`` over a time window with the trapezoidal engine.

    ``circuit`` is a ``CircuitBuilder``, a ``LoadedCircuit``, a
    :class:`zerkol.Circuit` or the path (str or ``os.PathLike``) of a YAML
    circuit file.

    Time window, in seconds: ``t_start`` .. ``t_end`` in steps of ``dt``.
    A circuit from a file runs with the file's ``simulation:`` settings
    unless ``t_end``, ``dt`` (or a non-zero ``t_start``) override them; a
    builder needs ``t_end`` and ``dt``.

    Options the package builds itself (from ``t_end``/``dt``, or from a file
    that does not set these keys) turn on the kernel's fidelity options, when
    the kernel offers them, so that the result is the most faithful one; the
    keywords set each one (None keeps the default):

    - ``damping`` (``enable_switching_damping``, on): damping of the
      trapezoidal ringing after a switching event;
    - ``forward_drop`` (``enable_diode_forward_drop``, on): switched diodes
      conduct with their threshold voltage as forward drop;
    - ``edge_timing`` (``enable_switch_edge_timing``, on): a step in which
      the schedule's switch state changes is integrated in parts split at
      the switching instants, so gate edges are not moved to the grid
      (recorded points stay on it). The kernel's schedules report their
      instants exactly; a Python schedule is read at each grid point and,
      where its mask changed, bisected to 1e-6 of a step, so its pulses
      narrower than a step are not seen;
    - ``consistent_start`` (``enable_consistent_start``, on): the first step
      starts from the capacitor currents and inductor voltages the initial
      state implies;
    - ``max_abs_state`` (1e9): a run whose state grows past this many volts
      or amperes stops with an error instead of reporting success;
    - ``record_every`` (1): keep every k-th point (and the last).

    A ``SimulationOptions`` passed as ``options`` is used as given (a copy:
    the object itself is not changed), with the keywords above applied on
    top; when it has edge timing, damping and forward drop all off (the
    kernel's defaults, e.g. a fresh ``SimulationOptions``) a ``UserWarning``
    says so, since such a run moves gate edges to the grid.

    ``check`` (True) runs :meth:`zerkol.Circuit.check` first: bad values
    raise ValueError before anything runs, suspicious wiring warns.

    ``switching`` is a schedule (time -> ``SwitchStateMask``; the kernel's
    native schedules or any Python callable, see :mod:`zerkol.switching`).
    None takes the file's ``switching:`` section if there is one, else every
    switch stays off. Switched diodes are set by the engine.

    ``progress=True`` shows a progress bar (tqdm) updated by the engine at
    most every 0.1 s; a callable receives the fraction done instead.

    ``run_options`` go to ``run_transient``: ``start_from_dc_op``,
    ``enable_nonlinear_refresh`` (on by default when the circuit has
    nonlinear devices), ``b_extra_fn``, ``step_observer``,
    ``initial_state``, ``should_continue``.

    ``losses`` counts the losses of the circuit's switches and diodes from
    their devices' tables (a :class:`zerkol.Losses`; None takes the circuit
    file's ``thermal:`` section when it has one, False counts none): every
    accepted step's conduction energy, every switching event's energy at the
    junction temperature the thermal network gives, with the sources' and
    resistors' powers metered. ``losses_from`` (s) counts from that time on
    (the last periods of a run that starts up; the junctions heat
    throughout). Read them with :func:`zerkol.losses`, :meth:`Result.loss`,
    :meth:`Result.temperature` and :func:`zerkol.efficiency`.

    Returns a :class:`zerkol.Result`.
    """
    circ = as_circuit(circuit)
    for key in run_options:
        if key not in RUN_OPTIONS:
            guess = closest(
                key,
                (*RUN_OPTIONS, *OPTION_KEYWORDS, "switching", "options", "t_start", "progress", "check", "losses",
                 "losses_from"),
            )
            if key == "switch_fn":
                raise TypeError("simulate: pass the schedule as switching=..., not switch_fn=")
            raise TypeError(
                f"simulate: unexpected keyword argument {key!r}"
                + (f"; did you mean {guess!r}?" if guess else f" (run options: {', '.join(RUN_OPTIONS)})")
            )
    keywords: dict[str, object] = dict(
        record_every=record_every, edge_timing=edge_timing, damping=damping, forward_drop=forward_drop,
        consistent_start=consistent_start, max_abs_state=max_abs_state,
    )
    opts = build_options(circ, t_end, dt, t_start, options, keywords)
    if check:
        from ._check import check_circuit

        check_circuit(circ, opts, stacklevel=3)

    schedule = resolve_schedule(circ, switching, "simulate")

    accountant = None
    setup = resolve_losses(circ, losses, "simulate")
    if setup is not None:
        accountant = setup.plan(circ).accountant(
            circ, forward_drop=bool(getattr(opts, "enable_diode_forward_drop", False))
        )
        if losses_from is not None:
            accountant.count_from = _time(losses_from, "losses_from", positive=False)
    elif losses_from is not None:
        raise ValueError("simulate: losses_from needs losses counted (losses=zerkol.Losses(...))")

    run_options.setdefault("enable_nonlinear_refresh", circ.has_nonlinear_devices)
    cache = kernel.PwlStateSpaceCache(circ.builder.graph, circ.builder.pool)
    # One run: build only the switch states it meets (same results as eager).
    cache.build(opts.dt, lazy=True)

    from ._progress import progress_reporter

    with progress_reporter(progress) as report:
        start = time.perf_counter()
        graph, pool = circ.builder.graph, circ.builder.pool
        if accountant is None:
            kernel_result = kernel.run_transient(cache, graph, pool, opts, schedule, progress=report, **run_options)
        else:
            kernel_result = kernel.run_transient_with_losses(
                cache, graph, pool, opts, schedule, accountant, progress=report, **run_options
            )
        wall = time.perf_counter() - start
    loss_report = LossReport(accountant) if accountant is not None else None
    return Result(kernel_result, circ, wall_time=wall, losses=loss_report)
