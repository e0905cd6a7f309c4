"""Periodic steady state without simulating the start-up."""

from __future__ import annotations

import math
import time

import _zerkol as kernel

from ._result import Result, Schedule
from ._simulate import CircuitLike, as_circuit, build_options, resolve_schedule


class SteadyStateResult(Result):
    """A :class:`zerkol.Result` holding the recorded steady-state periods,
    with the search's figures beside the signals."""

    #: The kernel's outcome (``zerkol.kernel.SteadyStateResult``).
    steady_state: kernel.SteadyStateResult
    #: The period, in seconds.
    period: float

    @property
    def iterations(self) -> int:
        """Newton updates the search took."""
        return int(self.steady_state.iterations)

    @property
    def periods_simulated(self) -> int:
        """One-period runs of the search, damped trials included (the
        recorded periods are not)."""
        return int(self.steady_state.periods_simulated)

    @property
    def mismatch(self) -> float:
        """Relative mismatch ||z(T) - z(0)|| of the steady-state period."""
        return float(self.steady_state.mismatch)

    @property
    def mismatch_history(self) -> list[float]:
        """Relative mismatch after each one-period run of the search."""
        return list(self.steady_state.mismatch_history)

    @property
    def chain_states(self) -> dict[str, float]:
        """The control chain's states at the start of the steady-state
        period, by name (a PI controller's integral, a filter's output);
        empty without a chain."""
        return {str(k): float(v) for k, v in self.steady_state.chain_states.items()}

    def __repr__(self) -> str:
        return (
            f"<zerkol.SteadyStateResult: {self.num_steps} points over {self.t[-1] - self.t[0]:g} s, "
            f"{self.iterations} iterations, {self.periods_simulated} periods simulated, "
            f"mismatch {self.mismatch:.3g}>"
        )


def _count(value: object, name: str, *, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"steady_state: {name} must be a whole number, not {type(value).__name__}")
    if value < minimum:
        raise ValueError(f"steady_state: {name} must be at least {minimum}, got {value}")
    return value


def steady_state(
    circuit: CircuitLike,
    period: float,
    *,
    switching: Schedule | None,
    dt: float | None = None,
    options: kernel.SimulationOptions | None = None,
    periods_to_record: int = 1,
    tol: float = 1e-9,
    max_iterations: int = 50,
    record_every: int | None = None,
    edge_timing: bool | None = None,
    damping: bool | None = None,
    forward_drop: bool | None = None,
    consistent_start: bool | None = None,
    max_abs_state: float | None = None,
    check: bool = True,
    chain: kernel.CxxBlockChain | None = None,
) -> SteadyStateResult:
    """The periodic steady state of ``circuit`` under the schedule
    ``switching`` of period ``period`` seconds, found by shooting instead of
    simulating the start-up.

    ``circuit`` is anything :func:`zerkol.simulate` takes. ``switching`` is a
    schedule (time -> ``SwitchStateMask``) that repeats every ``period``; None
    takes the file's ``switching:`` section, else every switch stays off. The
    circuit's own time-varying sources must repeat with the period too.

    The step is ``dt`` (or the file's, or ``options.dt``; give either
    ``options`` or ``dt``). It must divide the period: ``period/dt`` within
    1e-9 of a whole number (relative). Options are built, given and set by
    the keywords ``record_every``, ``edge_timing``, ``damping``,
    ``forward_drop``, ``consistent_start`` and ``max_abs_state`` as in
    :func:`zerkol.simulate`, and ``check`` runs :meth:`zerkol.Circuit.check`
    first.

    ``chain`` is a control loop (``zerkol.kernel.CxxBlockChain``) whose pass
    runs at the start of every step, as ``run_transient_with_chain`` runs it
    with the step ``dt``; ``switching`` is then usually its schedule
    (``make_chain_switch_fn``). Its controllers' and filters' states are
    solved for with the circuit's, and the chain is left in the steady
    state. A chain with a latching thyristor, a fuse, a motor or a heat
    injection is refused (ValueError).

    The search starts from rest, or from the options' start (``t_start`` is
    the phase of the period), and stops when the relative mismatch between
    the state the integration rule carries at the start and at the end of a
    period is at most ``tol``. Newton's method on the period map converges
    from rest in a handful of updates on the converters whose diodes switch
    at instants that move with the state (resonant converters with diode
    rectifiers, converters in discontinuous conduction, rectifiers). It
    raises RuntimeError when the mismatch does not fall (a circuit with no
    periodic steady state, e.g. an integrator driven by a DC offset) or after
    ``max_iterations`` Newton updates, naming the slowest mode of the map.

    Returns a :class:`zerkol.Result` (a ``SteadyStateResult``) with the last
    ``periods_to_record`` periods from the steady state, every point kept
    (or as ``options.record_every`` says); ``iterations``,
    ``periods_simulated``, ``mismatch``, ``mismatch_history``,
    ``chain_states`` and the kernel's ``steady_state`` outcome are on it.
    """
    circ = as_circuit(circuit, "steady_state")
    if isinstance(period, bool) or not isinstance(period, (int, float)):
        raise TypeError(f"steady_state: period must be a number of seconds, not {type(period).__name__}")
    period = float(period)
    if not math.isfinite(period) or period <= 0.0:
        raise ValueError(f"steady_state: period must be a finite positive number of seconds, got {period!r}")
    periods_to_record = _count(periods_to_record, "periods_to_record", minimum=1)
    max_iterations = _count(max_iterations, "max_iterations", minimum=0)
    if options is not None and not isinstance(options, kernel.SimulationOptions):
        raise TypeError(
            f"steady_state: options must be a zerkol.kernel.SimulationOptions, not {type(options).__name__}"
        )
    if options is None and dt is None and circ.options is None:
        raise ValueError(
            "steady_state: dt is required for a circuit without simulation settings "
            "(pass dt=... in seconds, dividing the period, or options=SimulationOptions(...))"
        )
    if options is not None and dt is not None:
        raise ValueError("steady_state: give either options or dt, not both (set options.dt)")
    # The window's end is not used: the period sets it.
    keywords: dict[str, object] = dict(
        record_every=record_every, edge_timing=edge_timing, damping=damping, forward_drop=forward_drop,
        consistent_start=consistent_start, max_abs_state=max_abs_state,
    )
    opts = build_options(circ, None if options is not None else period, dt, 0.0, options, keywords, "steady_state")
    if check:
        from ._check import check_circuit

        check_circuit(circ, opts, stacklevel=3)

    if chain is not None and not isinstance(chain, kernel.CxxBlockChain):
        raise TypeError(f"steady_state: chain must be a zerkol.kernel.CxxBlockChain, not {type(chain).__name__}")
    schedule = resolve_schedule(circ, switching, "steady_state")

    graph, pool = circ.builder.graph, circ.builder.pool
    cache = kernel.PwlStateSpaceCache(graph, pool)
    cache.build(opts.dt, lazy=True)
    start = time.perf_counter()
    found = kernel.steady_state(
        cache,
        graph,
        pool,
        opts,
        schedule,
        period,
        tol=tol,
        max_iterations=max_iterations,
        periods_to_record=periods_to_record,
        chain=chain,
    )
    wall = time.perf_counter() - start

    result = SteadyStateResult(found.waveform, circ, wall_time=wall)
    result.steady_state = found
    result.period = period
    return result
