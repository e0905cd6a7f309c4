import gc
import re
import weakref

import numpy as np
import pytest

import _zerkol as z


def divider(r1=1e3, r2=3e3, v=10.0):
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "a", "gnd", v).add_resistor("R1", "a", "b", r1).add_resistor("R2", "b", "gnd", r2)
    return b


def floating_node_circuit():
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "a", "gnd", 1.0).add_switch("S0", "a", "b", 1.0, 1e-3)
    b.add_switch("S1", "b", "gnd", 1.0, 1e-3).node("floating")
    mask = z.SwitchStateMask(b.graph.num_switches)
    mask.set(0, True)
    return b, mask


# ---------------------------------------------------------------- options ---


def test_options_defaults_and_window_constructor():
    d = z.SimulationOptions()
    assert (d.t_start, d.t_end, d.dt) == (0.0, 0.0, 0.0)
    assert not d.valid() and d.expected_step_count() == 0
    o = z.SimulationOptions(0.0, 1e-3, 1e-6)
    assert (o.t_start, o.t_end, o.dt) == (0.0, 1e-3, 1e-6)
    assert o.max_event_iterations == 16 and o.max_newton_iterations == 50
    assert o.tol_newton_dx == 1e-9 and o.tol_newton_res == 1e-9
    assert not (o.enable_newton_line_search or o.enable_newton_lm or o.enable_substep_state_correction)
    assert not o.enable_switch_edge_timing
    o2 = z.SimulationOptions(t_start=1.0, t_end=2.0, dt=0.25)
    assert o2.expected_step_count() == 5


def test_commutation_options_default_off_and_the_turn_on_is_recorded():
    # A switch closes an RC charge (tau = 100 us) between grid points 2 and 3.
    # Trapezoidal carries the capacitor current of the open switch (about 0)
    # into the step: a = dt/(2 tau) = 0.05 gives v3 = a/(1 + a). Damping takes
    # that step as two backward-Euler half steps: v <- (v + b)/(1 + b), b = 0.05.
    o = z.SimulationOptions(0.0, 1e-4, 1e-5)
    assert not (o.enable_switching_damping or o.enable_diode_forward_drop)
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 1.0).add_switch("S", "in", "out", 1e-2, 1e-9)
    b.add_capacitor("C", "out", "gnd", 1e-6)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-5)
    closed = z.SwitchStateMask(1)
    closed.set(0, True)
    schedule = lambda t: closed if t > 2.5e-5 else z.SwitchStateMask(1)  # noqa: E731
    half = 0.05 / 1.05
    for damping, v3 in [(False, half), (True, (half + 0.05) / 1.05)]:
        o.enable_switching_damping = damping
        res = z.run_transient(cache, b.graph, b.pool, o, schedule)
        assert res.mask_array.tolist() == [0, 0, 0] + [1] * 8
        assert res.state_array[3, 1] == pytest.approx(v3, rel=1e-6)
        [(t, branch, turn_on, by_schedule, v_blocking, i_conducting)] = res.switching_events
        assert (t, branch, turn_on, by_schedule) == (2e-5, 1, True, True)
        assert v_blocking == pytest.approx(1.0, rel=1e-6)
        # The current it takes is read at the end of the first interval after
        # the turn-on: the step, or with damping its first half step.
        assert i_conducting == pytest.approx(1e-2 * (1.0 - half), rel=1e-6)
        assert res.device_current_branches == [1, 2]
        assert res.device_current_array[3, 0] == pytest.approx(1e-2 * (1.0 - v3), rel=1e-6)


def test_options_attributes_are_writable_and_unsigned_counts_reject_negatives():
    o = z.SimulationOptions()
    values = {
        "t_start": 0.5, "t_end": 2.0, "dt": 1e-3, "max_event_iterations": 3, "max_newton_iterations": 7,
        "tol_newton_dx": 1e-6, "tol_newton_res": 1e-5, "enable_newton_line_search": True,
        "enable_newton_lm": True, "enable_substep_state_correction": True, "enable_switch_edge_timing": True,
    }
    for name, value in values.items():
        setattr(o, name, value)
    for name, value in values.items():
        assert getattr(o, name) == value
    assert o.valid() and o.expected_step_count() == 1501
    with pytest.raises(TypeError):
        o.max_event_iterations = -1


@pytest.mark.parametrize(
    "window, count",
    [
        ((0.0, 1e-3, 1e-5), 101),
        ((0.0, 1.0, 0.3), 4),
        ((0.0, 0.3, 0.1), 4),
        ((0.0, 1e-9, 2e-9), 1),
        ((0.0, 1.0, 0.0), 0),
        ((1.0, 1.0, 0.1), 0),
        ((2.0, 1.0, 0.1), 0),
        ((0.0, float("nan"), 0.1), 0),
        ((0.0, float("inf"), 0.1), 0),
    ],
)
def test_options_valid_and_expected_step_count(window, count):
    o = z.SimulationOptions(*window)
    assert o.valid() is (count > 0)
    assert o.expected_step_count() == count


@pytest.mark.parametrize("cls", [z.CommutationEvent, z.SimulationResult])
def test_result_records_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_simulation_result_lists_are_fresh_copies():
    if not hasattr(z, "run_transient"):
        pytest.skip("run_transient is not bound in this build")
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "a", "gnd", 1.0).add_resistor("R", "a", "b", 1.0).add_capacitor("C", "b", "gnd", 1.0)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(0.1)
    opts = z.SimulationOptions(0.0, 0.3, 0.1)
    result = z.run_transient(cache, b.graph, b.pool, opts, lambda t: z.SwitchStateMask(0))
    assert result.num_steps == len(result.times) == len(result.states) == len(result.event_iteration_count) == 4
    states = result.states
    assert all(isinstance(s, np.ndarray) and s.dtype == np.float64 and s.shape == (3,) for s in states)
    states[0][:] = 99.0
    result.times.append(1.0)
    assert result.states[0][0] != 99.0 and len(result.times) == 4
    assert result.commutation_events == []


# ------------------------------------------------- arrays and decimation ---


def rectifier_run(record_every=1, t_end=3e-3, dt=1e-5, should_continue=None):
    """Half-wave rectifier into an RC load: diode events every half period."""
    b = z.CircuitBuilder()
    b.add_sine_voltage_source("V", "in", "gnd", 0.0, 10.0, 1e3, 0.3).add_diode("D", "in", "out", 1.0, 1e-6, 0.2)
    b.add_resistor("R", "out", "gnd", 10.0).add_capacitor("C", "out", "gnd", 20e-6)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    opts = z.SimulationOptions(0.0, t_end, dt)
    opts.record_every = record_every
    return z.run_transient(cache, b.graph, b.pool, opts, lambda t: z.SwitchStateMask(1),
                           should_continue=should_continue)


def test_state_and_time_arrays_hold_what_the_lists_hold():
    res = rectifier_run()
    a, t = res.state_array, res.time_array
    assert a.dtype == np.float64 and a.shape == (res.num_steps, 3) and a.flags.c_contiguous
    assert t.dtype == np.float64 and t.shape == (res.num_steps,)
    np.testing.assert_array_equal(a, np.array(res.states))
    np.testing.assert_array_equal(t, np.array(res.times))


def test_state_and_time_arrays_share_the_results_memory_read_only():
    res = rectifier_run()
    for name in ("state_array", "time_array"):
        first, second = getattr(res, name), getattr(res, name)
        assert np.shares_memory(first, second)
        assert not first.flags.writeable and not first.flags.owndata
        with pytest.raises(ValueError, match="read-only"):
            first[0] = 1.0
        with pytest.raises(ValueError):
            first.setflags(write=True)
        with pytest.raises(AttributeError):
            setattr(res, name, first)
    # The lists stay copies.
    assert not np.shares_memory(res.states[0], res.state_array)


def test_arrays_outlive_a_dropped_result():
    res = rectifier_run()
    expected_states, expected_times = np.array(res.states), np.array(res.times)
    a, t = res.state_array, res.time_array
    del res
    gc.collect()
    # New runs reuse freed memory if the arrays did not hold the result.
    others = [rectifier_run() for _ in range(3)]
    np.testing.assert_array_equal(a, expected_states)
    np.testing.assert_array_equal(t, expected_times)
    assert others[0].num_steps == len(t)


def test_record_every_option():
    o = z.SimulationOptions(0.0, 1e-3, 1e-5)
    assert o.record_every == 1
    o.record_every = 7
    assert o.record_every == 7 and o.valid()
    o.record_every = 0
    assert not o.valid() and o.expected_step_count() == 0
    with pytest.raises(TypeError):
        o.record_every = -1
    with pytest.raises(ValueError, match=r"^run_transient: SimulationOptions are not valid \(record_every is 0"):
        rectifier_run(record_every=0)


@pytest.mark.parametrize("every", [3, 7, 300, 10**6])
def test_decimated_rows_are_the_full_runs_rows(every):
    full, dec = rectifier_run(), rectifier_run(record_every=every)
    n = full.num_steps
    kept = sorted(set(range(0, n, every)) | {n - 1})
    np.testing.assert_array_equal(dec.time_array, full.time_array[kept])
    assert np.array_equal(dec.state_array, full.state_array[kept])  # bit for bit
    counts = np.array(full.event_iteration_count)
    assert dec.event_iteration_count == [0] + [int(counts[p + 1:k + 1].sum()) for p, k in zip(kept, kept[1:])]
    assert [(e.t_estimated, e.branch_id, e.new_state) for e in dec.commutation_events] == [
        (e.t_estimated, e.branch_id, e.new_state) for e in full.commutation_events]
    assert len(dec.commutation_events) > 2 and sum(dec.event_iteration_count) > 2


def test_decimated_run_stopped_early_keeps_its_last_point():
    full = rectifier_run()
    calls = iter(range(10**6))
    dec = rectifier_run(record_every=10, should_continue=lambda: next(calls) < 45)  # steps 1..45 run
    assert dec.times == [full.times[k] for k in (0, 10, 20, 30, 40, 45)]
    np.testing.assert_array_equal(dec.state_array[-1], full.state_array[45])


def test_yaml_simulation_record_every():
    text = "circuit: {devices: [{type: resistor, R: 1, from: a, to: gnd}]}\nsimulation: {record_every: 25}\n"
    assert z.load_yaml_string(text).options.record_every == 25


# ------------------------------------------------------------------ cache ---


def test_cache_build_and_dt():
    b = divider()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    assert cache.dt == 0.0
    cache.build()
    assert cache.dt == 0.0
    cache.build(dt=1e-6)
    assert cache.dt == 1e-6
    with pytest.raises(AttributeError):
        cache.dt = 1.0


def test_cache_build_errors():
    b = z.CircuitBuilder()
    b.add_resistor("R", "a", "gnd", 1.0).add_inductor("L", "a", "gnd", 1e-3)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    with pytest.raises(RuntimeError) as info:
        cache.build(0.0)
    assert str(info.value) == (
        "PwlStateSpaceCache: numerically singular for mask 0b0 N=0 (dt=0): the current of L is undetermined: a loop "
        "of voltage sources, inductors or closed switches, or an inductor at dt = 0; add a series resistance or "
        "remove one of them")

    b = z.CircuitBuilder()
    b.add_resistor("R", "a", "gnd", 1.0)
    for i in range(30):
        b.add_switch(f"S{i}", "a", "gnd", 1.0, 1e-6)
    with pytest.raises(ValueError, match=r"^PwlStateSpaceCache::build: 30 switches exceed the eager-build cap"):
        z.PwlStateSpaceCache(b.graph, b.pool).build(1e-6, lazy=False)
    with pytest.raises(ValueError, match=r"^PwlStateSpaceCache\.build: max_segments is -1; pass 0"):
        z.PwlStateSpaceCache(b.graph, b.pool).build(1e-6, max_segments=-1)
    for i in range(30, 65):
        b.add_switch(f"S{i}", "a", "gnd", 1.0, 1e-6)
    for lazy in (None, True, False):
        with pytest.raises(ValueError, match=r"^SwitchStateMask supports at most 64 switches; got 65"):
            z.PwlStateSpaceCache(b.graph, b.pool).build(1e-6, lazy=lazy)


def half_bridge_on_rl():
    """A half bridge with body diodes on an RL load; 4 switch bits."""
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "p", "gnd", 100.0)
    b.add_mosfet_with_body_diode("Qh", "p", "m").add_mosfet_with_body_diode("Ql", "m", "gnd")
    b.add_resistor("R", "m", "x", 2.0).add_inductor("L", "x", "gnd", 1e-3)
    return b


def test_cache_builds_lazily_on_request_and_above_18_switches():
    b = half_bridge_on_rl()
    eager = z.PwlStateSpaceCache(b.graph, b.pool)
    eager.build(1e-6)
    assert eager.num_segments == 16
    lazy = z.PwlStateSpaceCache(b.graph, b.pool)
    lazy.build(1e-6, lazy=True)
    assert lazy.num_segments == 0
    with pytest.raises(AttributeError):
        lazy.num_segments = 3

    opts = z.SimulationOptions(0.0, 1e-3, 1e-6)
    schedule = z.make_dead_time_pwm_pair_fn(20e3, 0.3, 0, 2, 4, 0.5e-6)
    runs = [z.run_transient(c, b.graph, b.pool, opts, schedule) for c in (eager, lazy)]
    assert np.array_equal(np.array(runs[0].states), np.array(runs[1].states))
    assert 2 <= lazy.num_segments < 16

    # A bound below the masks visited: same run, at most that many held.
    bounded = z.PwlStateSpaceCache(b.graph, b.pool)
    bounded.build(1e-6, None, 1)
    held = []
    run = z.run_transient(bounded, b.graph, b.pool, opts, schedule,
                          step_observer=lambda t, x: held.append(bounded.num_segments))
    assert np.array_equal(np.array(run.states), np.array(runs[0].states))
    assert max(held) == 1

    many = z.CircuitBuilder()
    many.add_resistor("R", "a", "gnd", 1.0)
    for i in range(30):
        many.add_switch(f"S{i}", "a", "gnd", 1.0, 1e-6)
    cache = z.PwlStateSpaceCache(many.graph, many.pool)
    cache.build(1e-6)
    assert cache.num_segments == 0


def test_cache_keeps_graph_and_pool_alive():
    def make():
        b = divider()
        graph, pool = b.graph, b.pool
        cache = z.PwlStateSpaceCache(graph, pool)
        return cache, weakref.ref(b), weakref.ref(graph), weakref.ref(pool)

    cache, builder_ref, graph_ref, pool_ref = make()
    gc.collect()
    assert builder_ref() is not None and graph_ref() is not None and pool_ref() is not None
    cache.build(1e-6)  # reads the graph and pool of the otherwise unreferenced builder
    del cache
    gc.collect()
    assert builder_ref() is None and graph_ref() is None and pool_ref() is None


# --------------------------------------------------------------------- DC ---

STRATEGIES = [z.DCStrategy.Naive, z.DCStrategy.PseudoTransient, z.DCStrategy.SourceStepping, z.DCStrategy.Auto]


def test_dc_strategy_enum():
    assert [(s.name, int(s)) for s in STRATEGIES] == [
        ("Naive", 0), ("PseudoTransient", 1), ("SourceStepping", 2), ("Auto", 3)]
    assert z.DCStrategy.__doc__.startswith("DC operating-point strategy selector.")
    for text in (
        "Naive : Single-shot compute_dc_op \u2014 fastest, fails on stiff problems.",
        "PseudoTransient : Modified Newton with dt regularisation \u2014 globally convergent.",
        "SourceStepping : Source-amplitude homotopy from \u03b1=0 to \u03b1=1 in n_steps.",
        "Auto : Try naive \u2192 pseudo-trans \u2192 source-stepping in order.",
    ):
        assert text in z.DCStrategy.__doc__
    assert not hasattr(z, "Naive")


@pytest.mark.parametrize("strategy", STRATEGIES)
def test_divider_gives_the_same_state_under_every_strategy(strategy):
    b = divider()
    x = z.compute_dc_op_with_strategy(b.graph, b.pool, z.SwitchStateMask(0), strategy, pt_tol_res=1e-12)
    np.testing.assert_allclose(x, [10.0, 7.5, -2.5e-3], rtol=1e-9, atol=1e-12)


def test_dc_results_are_arrays_that_own_the_kernel_vector():
    b = divider()
    x = z.compute_dc_op(b.graph, b.pool, z.SwitchStateMask(0))
    assert isinstance(x, np.ndarray) and x.dtype == np.float64 and x.shape == (b.pool.state_size(b.graph),)
    assert type(x.base).__name__ == "PyCapsule"  # moved, not copied
    x[0] = 0.0  # writable, owned by the array
    np.testing.assert_allclose(z.compute_dc_op(b.graph, b.pool, z.SwitchStateMask(0), t_eval=0.0)[0], 10.0)


def test_compute_dc_op_with_strategy_defaults():
    doc = z.compute_dc_op_with_strategy.__doc__
    defaults = dict(re.findall(r"(\w+): [^=,]+ = ([^,)]+)", doc.splitlines()[0]))
    assert defaults == {
        "strategy": "<DCStrategy.Auto: 3>", "t_eval": "0.0", "pt_dt_init": "1.0", "pt_dt_max": "10000000000.0",
        "pt_max_iters": "500", "pt_tol_res": "1e-07", "ss_n_steps": "10",
    }
    # With the defaults, the pseudo-transient path meets its residual tolerance.
    b = divider()
    x = z.compute_dc_op_with_strategy(b.graph, b.pool, z.SwitchStateMask(0), z.DCStrategy.PseudoTransient)
    assert abs(x[0] - 10.0) < 1e-7 and abs(x[2] + x[0] / 4e3) < 1e-7
    assert "compute_dc_op(graph: _zerkol.Graph, pool: _zerkol.DevicePool, mask: _zerkol.SwitchStateMask, t_eval: " \
        in z.compute_dc_op.__doc__


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b, m: z.compute_dc_op(b.graph, b.pool, m),
         "compute_dc_op: DC matrix numerically singular for mask 0b01 N=2"),
        (lambda b, m: z.compute_dc_op_with_strategy(b.graph, b.pool, m, z.DCStrategy.Naive),
         "compute_dc_op: DC matrix numerically singular for mask 0b01 N=2"),
        # Auto is the default; only its last fallback's failure is reported.
        (lambda b, m: z.compute_dc_op_with_strategy(b.graph, b.pool, m),
         "source_stepping_dc: matrix numerically singular for mask 0b01 N=2"),
    ],
)
def test_singular_dc_matrix_messages(call, message):
    b, mask = floating_node_circuit()
    with pytest.raises(RuntimeError) as info:
        call(b, mask)
    assert str(info.value) == message


def test_source_stepping_with_zero_steps_returns_zeros():
    b = divider()
    x = z.compute_dc_op_with_strategy(b.graph, b.pool, z.SwitchStateMask(0), z.DCStrategy.SourceStepping,
                                      ss_n_steps=0)
    assert np.array_equal(x, np.zeros(3))


def test_pseudo_transient_iteration_limit():
    b = divider()
    with pytest.raises(RuntimeError) as info:
        z.compute_dc_op_with_strategy(b.graph, b.pool, z.SwitchStateMask(0), z.DCStrategy.PseudoTransient,
                                      pt_max_iters=0)
    assert str(info.value) == "pseudo_transient_solve: failed to converge after 0 iterations (last ||F||_inf = inf)"


def test_docstrings():
    assert z.PwlStateSpaceCache.__doc__ == (
        "PWL state-space cache. Pre-factors the MNA matrix for every reachable switch combination + dt.")
    assert ("\nBuild the PWL cache eagerly. dt=0 means static-only (no trap companion). "
            in z.PwlStateSpaceCache.build.__doc__)
    assert "build(self: _zerkol.PwlStateSpaceCache, dt: " in z.PwlStateSpaceCache.build.__doc__
    assert z.SimulationOptions.__doc__ == (
        "Inputs to run_transient: time window + dt + Newton / event-iteration knobs.")
    assert z.CommutationEvent.__doc__ == "Sub-step commutation timing event (V2.2 + V3)."
    assert z.SimulationResult.__doc__ == (
        "Output of run_transient: parallel `times` and `states` arrays, plus event diagnostics.")
    assert z.compute_dc_op.__doc__.rstrip().endswith(
        "Naive single-shot DC operating-point solve. Returns a numpy array of length pool.state_size(graph). "
        "Use compute_dc_op_with_strategy(...) for stiff circuits.")
    assert z.compute_dc_op_with_strategy.__doc__.rstrip().endswith(
        "Compute the DC operating-point state vector with strategy selection. Returns a numpy array of length "
        "pool.state_size(graph).")
