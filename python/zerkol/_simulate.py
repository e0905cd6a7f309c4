"""One-call transient simulation."""

from __future__ import annotations

import math
import os
import time
from collections.abc import Callable
from typing import Any, TypeAlias

import _zerkol as kernel

from ._circuit import Circuit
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
#: Largest magnitude, in volts or amperes, that a state may reach in a run
#: with options the package builds: a diverging run stops with an error.
PACKAGE_MAX_ABS_STATE = 1e9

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
    """Turn on the fidelity options this kernel offers (except those named in
    ``keep``); returns their names."""
    enabled = []
    for name in FIDELITY_OPTIONS:
        if hasattr(opts, name) and name not in keep:
            setattr(opts, name, True)
            enabled.append(name)
    if hasattr(opts, "max_abs_state") and "max_abs_state" not in keep and math.isinf(opts.max_abs_state):
        opts.max_abs_state = PACKAGE_MAX_ABS_STATE
    return enabled


def build_options(
    circ: Circuit,
    t_end: float | None,
    dt: float | None,
    t_start: float,
    options: kernel.SimulationOptions | None,
) -> kernel.SimulationOptions:
    """The options a run uses; see :func:`simulate`."""
    if options is not None:
        if not isinstance(options, kernel.SimulationOptions):
            raise TypeError(
                f"simulate: options must be a zerkol.kernel.SimulationOptions, not {type(options).__name__}"
            )
        if t_end is not None or dt is not None:
            raise ValueError("simulate: give either options or t_end/dt, not both (set options.t_end, options.dt)")
        return options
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
            keep = frozenset(FIDELITY_OPTIONS)
        turn_on_fidelity(opts, keep)
        if t_start != 0.0:
            opts.t_start = t_start
    else:
        if t_end is None or dt is None:
            missing = "t_end" if t_end is None else "dt"
            raise ValueError(
                f"simulate: {missing} is required for a circuit without simulation settings "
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
            f"simulate: the time window t_start={opts.t_start:g} s, t_end={opts.t_end:g} s, dt={opts.dt:g} s is "
            "not valid; t_end must be after t_start and dt positive"
            + (" (set them in the file's simulation: section or pass t_end=..., dt=...)" if circ.source else "")
        )
    return opts


class _RecordingSchedule:
    """A Python schedule that remembers the last mask it gave for each time."""

    def __init__(self, fn: Schedule) -> None:
        self.fn = fn
        self.masks: dict[float, str] = {}

    def __call__(self, t: float) -> kernel.SwitchStateMask:
        mask = self.fn(t)
        self.masks[t] = mask.to_string()
        return mask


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


def _is_native(fn: object) -> bool:
    return type(fn).__module__.startswith("_zerkol")


def simulate(
    circuit: CircuitLike,
    t_end: float | None = None,
    dt: float | None = None,
    *,
    switching: Schedule | None = None,
    t_start: float = 0.0,
    options: kernel.SimulationOptions | None = None,
    progress: bool | Callable[[float], None] = False,
    **run_options: Any,
) -> Result:
    """Simulate ``circuit`` over a time window with the trapezoidal engine.

    ``circuit`` is a ``CircuitBuilder``, a ``LoadedCircuit``, a
    :class:`zerkol.Circuit` or the path (str or ``os.PathLike``) of a YAML
    circuit file.

    Time window, in seconds: ``t_start`` .. ``t_end`` in steps of ``dt``.
    A circuit from a file runs with the file's ``simulation:`` settings
    unless ``t_end``, ``dt`` (or a non-zero ``t_start``) override them; a
    builder needs ``t_end`` and ``dt``. A ``SimulationOptions`` passed as
    ``options`` is used exactly as given.

    Options the package builds itself (from ``t_end``/``dt``, or from a file
    that does not set these keys) turn on the kernel's fidelity options, when
    the kernel offers them, so that the result is the most faithful one:

    - ``enable_switching_damping``: damping of the trapezoidal ringing after
      a switching event;
    - ``enable_diode_forward_drop``: switched diodes conduct with their
      threshold voltage as forward drop;
    - ``enable_switch_edge_timing``: a step in which the schedule's switch
      state changes is integrated in parts split at the switching instants,
      so gate edges are not moved to the grid (recorded points stay on it).
      The kernel's schedules report their instants exactly; a Python
      schedule is read at each grid point and, where its mask changed,
      bisected to 1e-6 of a step, so its pulses narrower than a step are not
      seen;
    - ``enable_consistent_start``: the first step starts from the capacitor
      currents and inductor voltages the circuit has at ``t_start`` instead
      of zeros;

    and bound the state: a run whose node voltages or branch currents exceed
    ``max_abs_state`` = 1e9 (V or A) stops with an error instead of
    returning a diverged result.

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

    Returns a :class:`zerkol.Result`.
    """
    circ = as_circuit(circuit)
    for key in run_options:
        if key not in RUN_OPTIONS:
            guess = closest(key, (*RUN_OPTIONS, "switching", "options", "t_start", "progress"))
            if key == "switch_fn":
                raise TypeError("simulate: pass the schedule as switching=..., not switch_fn=")
            raise TypeError(
                f"simulate: unexpected keyword argument {key!r}"
                + (f"; did you mean {guess!r}?" if guess else f" (run options: {', '.join(RUN_OPTIONS)})")
            )
    opts = build_options(circ, t_end, dt, t_start, options)

    schedule = resolve_schedule(circ, switching, "simulate")
    recorder = None if _is_native(schedule) else _RecordingSchedule(schedule)

    run_options.setdefault("enable_nonlinear_refresh", circ.has_nonlinear_devices)
    cache = kernel.PwlStateSpaceCache(circ.builder.graph, circ.builder.pool)
    # One run: build only the switch states it meets (same results as eager).
    cache.build(opts.dt, lazy=True)

    from ._progress import progress_reporter

    with progress_reporter(progress) as report:
        start = time.perf_counter()
        kernel_result = kernel.run_transient(
            cache,
            circ.builder.graph,
            circ.builder.pool,
            opts,
            recorder if recorder is not None else schedule,
            progress=report,
            **run_options,
        )
        wall = time.perf_counter() - start
    return Result(
        kernel_result,
        circ,
        schedule=schedule,
        recorded_masks=recorder.masks if recorder is not None else None,
        wall_time=wall,
        started_from_dc_op=bool(run_options.get("start_from_dc_op", False)),
        decimated=int(getattr(opts, "record_every", 1)) > 1,
        forward_drop=bool(getattr(opts, "enable_diode_forward_drop", False)),
    )
