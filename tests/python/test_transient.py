import math
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import _zerkol as z


def rc_circuit(dt, V=1.0, R=1e3, C=1e-6):
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", V).add_resistor("R", "in", "out", R).add_capacitor("C", "out", "gnd", C)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    return b, cache


def no_switches(t):
    return z.SwitchStateMask(0)


def run(b, cache, opts, switch_fn=no_switches, **kw):
    return z.run_transient(cache, b.graph, b.pool, opts, switch_fn, **kw)


def test_rc_charge_and_result_types():
    dt, R, C = 1e-5, 1e3, 1e-6
    b, cache = rc_circuit(dt, R=R, C=C)
    res = run(b, cache, z.SimulationOptions(0.0, 2e-3, dt))
    assert res.num_steps == len(res.times) == len(res.states) == len(res.event_iteration_count) == 201
    assert all(isinstance(s, np.ndarray) and s.dtype == np.float64 and s.shape == (3,) for s in res.states)
    assert res.times[5] == 5 * dt
    # Trapezoidal rule from the engine's start (capacitor current history 0).
    v = i = 0.0
    for k in range(1, res.num_steps):
        v = (v * 2 * C / dt + i + 1.0 / R) / (2 * C / dt + 1 / R)
        i = (1.0 - v) / R
        assert res.states[k][1] == pytest.approx(v, abs=1e-12)
    assert res.event_iteration_count == [0] * 201
    assert res.commutation_events == []


def test_defaults_and_docstring():
    doc = z.run_transient.__doc__
    assert doc.rstrip().endswith(
        "Set `enable_nonlinear_refresh=True` for circuits with smooth-blend IdealDiode / SH1 MOSFET branches "
        "(constructs the refresh inside the binding to avoid Python-roundtrip aliasing of sparse-matrix "
        "references).")
    assert "Run a fixed-dt transient simulation. switch_fn(t) \u2192 SwitchStateMask;" in doc
    signature = doc.splitlines()[0]
    for fragment in ("b_extra_fn: ", "start_from_dc_op: bool = False", "enable_nonlinear_refresh: bool = False",
                     "initial_state: ", "should_continue: "):
        assert fragment in signature
    names = ["cache", "graph", "pool", "opts", "switch_fn", "b_extra_fn", "start_from_dc_op",
             "enable_nonlinear_refresh", "step_observer", "initial_state", "should_continue"]
    positions = [signature.index(("(" if i == 0 else ", ") + name + ": ") for i, name in enumerate(names)]
    assert positions == sorted(positions)
    for name in ("b_extra_fn", "step_observer", "initial_state", "should_continue"):
        assert re.search(name + r": [^=]*= None[,)]", signature), name


def test_switch_fn_none_is_rejected_by_the_engine():
    b, cache = rc_circuit(1e-6)
    with pytest.raises(ValueError, match=r"^run_transient: switch_fn callback is required$"):
        run(b, cache, z.SimulationOptions(0.0, 1e-5, 1e-6), None)


def test_invalid_options_and_initial_state():
    b, cache = rc_circuit(1e-6)
    with pytest.raises(ValueError, match=r"^run_transient: SimulationOptions are not valid"):
        run(b, cache, z.SimulationOptions())
    with pytest.raises(ValueError, match=r"^run_transient: initial_state size mismatch$"):
        run(b, cache, z.SimulationOptions(0.0, 1e-5, 1e-6), initial_state=[1.0, 2.0])
    # Not a float vector: the conversion's cast error, raised before the run starts.
    calls = []
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'str'>"):
        run(b, cache, z.SimulationOptions(0.0, 1e-5, 1e-6), lambda t: calls.append(t) or no_switches(t),
            initial_state="not a vector")
    assert calls == []


def test_b_extra_of_wrong_length_is_a_value_error():
    b, cache = rc_circuit(1e-6)
    with pytest.raises(ValueError, match=r"^run_transient: b_extra_fn returned a vector of length 2 but the state "
                                         r"size is 3$"):
        run(b, cache, z.SimulationOptions(0.0, 1e-5, 1e-6), b_extra_fn=lambda t: np.zeros(2))


def test_initial_state_none_equals_omitted_and_lists_are_accepted():
    b, cache = rc_circuit(1e-6)
    opts = z.SimulationOptions(0.0, 2e-5, 1e-6)
    a = run(b, cache, opts)
    c = run(b, cache, opts, initial_state=None)
    assert [s.tolist() for s in a.states] == [s.tolist() for s in c.states]
    d = run(b, cache, opts, initial_state=[1.0, 0.5, 0.0])
    assert d.states[0].tolist() == [1.0, 0.5, 0.0]


class Boom(Exception):
    pass


@pytest.mark.parametrize("where", ["switch_fn", "b_extra_fn", "step_observer", "should_continue"])
def test_callback_exception_is_reraised_unchanged(where):
    b, cache = rc_circuit(1e-6)
    raised = Boom("from " + where)

    def fail(*args):
        raise raised

    callbacks = {"switch_fn": no_switches}
    callbacks[where] = fail
    switch_fn = callbacks.pop("switch_fn")
    with pytest.raises(Boom) as info:
        run(b, cache, z.SimulationOptions(0.0, 1e-5, 1e-6), switch_fn, **callbacks)
    assert info.value is raised


def test_observer_sees_new_time_and_previous_state_and_drives_the_schedule():
    # An observer-driven "controller" closes the switch from the third step on;
    # the same step's switch_fn already reads the new decision.
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 2.0).add_switch("S", "in", "out", 1e3, 1e-9)
    b.add_resistor("R", "out", "gnd", 1e3)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    dt = 1e-6
    cache.build(dt)
    seen = []
    closed = {"on": False}

    def observe(t, x):
        assert isinstance(x, np.ndarray) and x.dtype == np.float64
        seen.append((t, x.copy()))
        closed["on"] = t >= 3 * dt - 1e-15

    def schedule(t):
        m = z.SwitchStateMask(1)
        m.set(0, closed["on"])
        return m

    res = run(b, cache, z.SimulationOptions(0.0, 5 * dt, dt), schedule, step_observer=observe)
    assert [t for t, _ in seen] == res.times
    for k in range(1, res.num_steps):
        np.testing.assert_array_equal(seen[k][1], res.states[k - 1])
    v_out = [s[1] for s in res.states]
    assert v_out[2] == pytest.approx(2.0 * 1e-9 * 1e3 / (1 + 1e-9 * 1e3))
    assert v_out[3] == pytest.approx(2.0 * 1e3 * 1e3 / (1 + 1e3 * 1e3))


def test_should_continue_stops_early():
    b, cache = rc_circuit(1e-6)
    calls = []

    def keep_going():
        calls.append(1)
        return len(calls) <= 4

    res = run(b, cache, z.SimulationOptions(0.0, 1e-4, 1e-6), should_continue=keep_going)
    assert res.num_steps == 5
    assert res.event_iteration_count == [0] * 5


def test_start_from_dc_op_stays_at_the_operating_point():
    b, cache = rc_circuit(1e-6, V=3.0)
    res = run(b, cache, z.SimulationOptions(0.0, 5e-5, 1e-6), start_from_dc_op=True, initial_state=[9.0, 9.0, 9.0])
    for s in res.states:
        np.testing.assert_allclose(s, [3.0, 3.0, 0.0], atol=1e-9)


def test_half_wave_rectifier_reports_commutations_inside_their_steps():
    dt = 1e-5
    b = z.CircuitBuilder()
    b.add_sine_voltage_source("V", "in", "gnd", 0.0, 10.0, 1e3, 0.3)
    b.add_diode("D", "in", "out", 1.0, 1e-6, 0.0)
    b.add_resistor("R", "out", "gnd", 1.0)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    res = run(b, cache, z.SimulationOptions(0.0, 3e-3, dt), lambda t: z.SwitchStateMask(1))
    times = np.array(res.times)
    for k, s in enumerate(res.states[1:], start=1):
        v = 10.0 * math.sin(2 * math.pi * 1e3 * times[k] + 0.3)
        g = 1.0 if v > 0 else 1e-6
        assert s[1] == pytest.approx(v * g / (g + 1.0), abs=1e-12)
    polarity = [math.sin(2 * math.pi * 1e3 * t + 0.3) > 0 for t in times]
    assert len(res.commutation_events) == sum(polarity[k] != polarity[k - 1] for k in range(2, len(times)))
    for e in res.commutation_events:
        k = int(math.ceil(e.t_estimated / dt - 1e-9))
        assert times[k - 1] <= e.t_estimated <= times[k]
        assert e.branch_id == 1
        assert e.new_state == (math.sin(2 * math.pi * 1e3 * times[k] + 0.3) > 0)
        assert res.event_iteration_count[k] == 1


def test_nonlinear_refresh_is_built_natively():
    p = z.IdealDiodeParams(V_F0=0.7, R_d=0.05, G_off=1e-9, kappa=20.0)
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 5.0).add_resistor("R", "in", "a", 10.0)
    b.add_nonlinear_diode("D", "a", "gnd", p)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-6)
    res = run(b, cache, z.SimulationOptions(0.0, 1e-5, 1e-6), enable_nonlinear_refresh=True)
    v = res.states[-1][1]
    s = 1 / (1 + math.exp(-20.0 * (v - 0.7)))
    i_diode = s * (v - 0.7) / 0.05 + (1 - s) * 1e-9 * v
    assert (5.0 - v) / 10.0 == pytest.approx(i_diode, abs=1e-9)
    # Without the refresh the diode branch carries nothing and the node floats
    # to the source voltage.
    plain = run(b, cache, z.SimulationOptions(0.0, 1e-5, 1e-6))
    assert plain.states[-1][1] == pytest.approx(5.0)


def test_interpreter_lock_is_released_while_native_code_runs():
    # A native schedule keeps the whole run in native code; a Python thread
    # must make progress meanwhile.
    make = getattr(z, "make_pwm_switch_fn", None)
    if make is None:
        pytest.skip("native schedules are not bound in this build")
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 1.0).add_switch("S", "in", "out", 1e3, 1e-9)
    b.add_resistor("R", "out", "gnd", 1.0).add_capacitor("C", "out", "gnd", 1e-6)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-7)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.001)

    th = threading.Thread(target=ticker)
    th.start()
    try:
        res = run(b, cache, z.SimulationOptions(0.0, 0.02, 1e-7), make(1e5, 0.5, 0, 1))
    finally:
        stop.set()
        th.join()
    assert res.num_steps == 200001
    assert len(ticks) > 5


def test_ctrl_c_interrupts_a_long_native_run():
    # Newton steps on a smooth diode under a native schedule: seconds of work
    # that never enter the interpreter, with little memory per step. Only the
    # engine's periodic signal check can end it early.
    script = textwrap.dedent("""
        import os, signal, sys, threading, time
        import _zerkol as z
        b = z.CircuitBuilder()
        b.add_sine_voltage_source("V", "in", "gnd", 0.0, 5.0, 50.0).add_resistor("R", "in", "a", 10.0)
        b.add_nonlinear_diode("D", "a", "gnd", z.IdealDiodeParams())
        cache = z.PwlStateSpaceCache(b.graph, b.pool)
        cache.build(1e-6)
        opts = z.SimulationOptions(0.0, 2.0, 1e-6)
        opts.enable_newton_line_search = True
        # A child of a non-interactive shell (`make test &`, CI runners)
        # inherits an ignored SIGINT; Ctrl-C must reach this run regardless.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            z.run_transient(cache, b.graph, b.pool, opts, z.make_pwm_switch_fn(1e3, 0.5, 0, 0),
                            enable_nonlinear_refresh=True)
        except KeyboardInterrupt:
            print("interrupted after", round(time.monotonic() - start, 3))
            sys.exit(0)
        print("completed")
        sys.exit(1)
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert float(proc.stdout.split()[-1]) < 2.0


# ------------------------------------------------- smooth diode, bad inputs ---


def diode_current_and_voltage(b, x):
    return (x[b.node_id_of("src")] - x[b.node_id_of("a")]) / 1.0, x[b.node_id_of("a")]


def test_smooth_diode_below_its_knee_absorbs_a_trickle():
    # 0.5 V through 1 ohm: the diode sits below V_F0 and conducts only its
    # leakage, forward. It must not drive current back against the source.
    b = z.CircuitBuilder()
    b.add_voltage_source("V1", "src", "gnd", 0.5).add_resistor("R1", "src", "a", 1.0)
    b.add_nonlinear_diode("D1", "a", "gnd", z.IdealDiodeParams())
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-6)
    res = run(b, cache, z.SimulationOptions(0.0, 2e-5, 1e-6), enable_nonlinear_refresh=True)
    for x in res.states[1:]:
        i, v = diode_current_and_voltage(b, x)
        assert 0.0 <= i < 1e-9
        assert 0.49 < v < 0.5


def sine_rectifier():
    # 10 V, 50 Hz through 10 ohm into a smooth diode feeding 100 ohm || 100 uF.
    b = z.CircuitBuilder()
    b.add_sine_voltage_source("V1", "src", "gnd", 0.0, 10.0, 50.0).add_resistor("R1", "src", "a", 10.0)
    b.add_nonlinear_diode("D1", "a", "out", z.IdealDiodeParams())
    b.add_resistor("RL", "out", "gnd", 100.0).add_capacitor("C1", "out", "gnd", 100e-6)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-6)
    return b, cache


@pytest.mark.parametrize("line_search", [False, True])
def test_sine_driven_smooth_diode_rectifier_runs_two_periods(line_search):
    b, cache = sine_rectifier()
    opts = z.SimulationOptions(0.0, 0.04, 1e-6)
    opts.enable_newton_line_search = line_search
    res = run(b, cache, opts, enable_nonlinear_refresh=True)
    assert res.num_steps == opts.expected_step_count()
    a, out, src = (b.node_id_of(n) for n in ("a", "out", "src"))
    X = np.array(res.states)
    i_d = (X[:, src] - X[:, a]) / 10.0  # the diode's current is the series resistor's
    v_d = X[:, a] - X[:, out]
    assert np.all(i_d * v_d >= 0.0)  # the diode never delivers power
    assert np.all(i_d >= -1e-7)      # reverse current is leakage only
    # Peak charging: 10 V less the drop of a conducting diode and of 10 ohm.
    assert 7.0 < X[:, out].max() < 9.3


def build_cache(b, dt=1e-6):
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    return cache


def rc(b, r="R1", c="C1", R=1e3, C=1e-6):
    return b.add_resistor(r, "in", "out", R).add_capacitor(c, "out", "gnd", C)


def source(V=1.0):
    return z.CircuitBuilder().add_voltage_source("V1", "in", "gnd", V)


def bad_build(make):
    def act():
        build_cache(make())
    return act


def bad_run(make, **kw):
    def act():
        b = make()
        n = b.graph.num_switches
        opts = z.SimulationOptions(0.0, 1e-5, 1e-6)
        for key in ("max_newton_iterations",):
            if key in kw:
                setattr(opts, key, kw.pop(key))
        switch_fn = kw.pop("switch_fn", lambda t: z.SwitchStateMask(n))
        run(b, build_cache(b), opts, switch_fn, **kw)
    return act


NAN = float("nan")
NONFINITE = "PwlStateSpaceCache: non-finite values for mask 0b0 N=0 (dt=1e-06): "
# (case, action, exception, [start of the message, fragments it contains]).
BAD_INPUTS = [
    ("R = 0", bad_build(lambda: rc(source(), R=0.0)), RuntimeError,
     [NONFINITE + "R1: R = 0 gives an infinite conductance",
      "use a small positive resistance"]),
    ("L = 0", bad_build(lambda: source().add_inductor("L1", "in", "out", 0.0).add_resistor("R1", "out", "gnd", 1.0)),
     RuntimeError, [NONFINITE, "L1: L = 0 gives an infinite companion conductance dt/(2L) at dt = 1e-06",
                    "give a positive inductance"]),
    ("L = 1e-320", bad_build(lambda: source().add_inductor("L1", "in", "out", 1e-320)
                             .add_resistor("R1", "out", "gnd", 1.0)),
     RuntimeError, [NONFINITE, "L1: L = 1e-320 gives an infinite companion conductance"]),
    ("C = nan", bad_build(lambda: rc(source(), C=NAN)), RuntimeError, [NONFINITE, "C1: C = nan is not a number"]),
    ("V = nan", bad_build(lambda: rc(source(NAN))), RuntimeError, [NONFINITE, "V1: V = nan is not a number"]),
    ("amplitude = nan", bad_build(lambda: rc(z.CircuitBuilder().add_sine_voltage_source("V1", "in", "gnd", 0.0, NAN,
                                                                                           50.0))),
     RuntimeError, [NONFINITE, "V1: v_amplitude = nan is not a number"]),
    ("gain = nan", bad_build(lambda: rc(source()).add_vcvs("E1", "out", "gnd", "o2", "gnd", NAN)
                             .add_resistor("R2", "o2", "gnd", 1.0)),
     RuntimeError, [NONFINITE, "E1: gain = nan is not a number"]),
    ("R_on = 0", bad_build(lambda: source().add_mosfet("M1", "in", "out", R_on=0.0).add_resistor("R1", "out", "gnd",
                                                                                                  1.0)),
     RuntimeError, [NONFINITE.replace("N=0", "N=1"), "M1: g_on = inf is not finite", "an on-resistance of 0 gives g_on = inf"]),
    ("b_extra nan", bad_run(lambda: rc(source()), b_extra_fn=lambda t: np.full(3, NAN)), RuntimeError,
     ["run_transient: the solution is not finite at t=0.000001: ", "check the values returned by b_extra_fn"]),
    ("initial state nan", bad_run(lambda: rc(source()), initial_state=[1.0, NAN, 0.0]), ValueError,
     ["run_transient: initial_state has a non-finite entry: node 'out' = nan"]),
    ("mask width", bad_run(lambda: rc(source()).add_switch("S1", "out", "gnd", 1.0, 0.0),
                           switch_fn=lambda t: z.SwitchStateMask(3)), IndexError,
     ["PwlStateSpaceCache: no segment built for mask 0b000 N=3 (dt=1e-06): the mask is 3 switches wide but the "
      "circuit has 1 switch; make masks with SwitchStateMask(graph.num_switches)"]),
    ("switch_fn None", bad_run(lambda: rc(source()), switch_fn=lambda t: None), RuntimeError,
     ["switch_fn: returned None (NoneType) at t=1e-06; it must return a SwitchStateMask"]),
    ("switch_fn int", bad_run(lambda: rc(source()), switch_fn=lambda t: 0), RuntimeError,
     ["switch_fn: returned 0 (int)", "m.set(i, True)"]),
    ("floating node", bad_build(lambda: rc(source()).add_capacitor("C2", "lonely", "gnd", 0.0)), RuntimeError,
     ["PwlStateSpaceCache: numerically singular for mask 0b0 N=0 (dt=1e-06): the voltage of node 'lonely' is "
      "undetermined: connect"]),
    ("source loop", bad_build(lambda: rc(source()).add_voltage_source("V2", "in", "gnd", 1.0)), RuntimeError,
     ["PwlStateSpaceCache: numerically singular", "the current of V1, the current of V2 are undetermined",
      "a loop of voltage sources"]),
    ("newton", bad_run(lambda: source().add_resistor("R1", "in", "a", 1.0)
                       .add_nonlinear_diode("D1", "a", "gnd", z.IdealDiodeParams()), max_newton_iterations=2,
                       enable_nonlinear_refresh=True), RuntimeError,
     ["solve_with_newton: failed to converge after 2 iterations (||dx||_inf = ",
      "; at t=0.000001, the largest residual is at node 'a', where D1 connects; try enable_newton_line_search"]),
]


@pytest.mark.parametrize("act, error, fragments", [c[1:] for c in BAD_INPUTS], ids=[c[0] for c in BAD_INPUTS])
def test_bad_inputs_say_what_is_wrong_and_what_to_change(act, error, fragments):
    with pytest.raises(error) as info:
        act()
    text = str(info.value)
    assert text.startswith(fragments[0])
    for fragment in fragments[1:]:
        assert fragment in text


# ------------------------------------------------------ switch-edge timing


def edge_buck(diode=True, capacitor=True):
    """48 V buck: switch and switched diode (or a second switch) of 1e3 S,
    22 uH, 100 uF (or none), 1 ohm."""
    b = z.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "gnd", 48.0).add_switch("S", "in", "sw", 1e3, 1e-6)
    if diode:
        b.add_diode("D", "gnd", "sw", 1e3, 1e-6)
    else:
        b.add_switch("D", "gnd", "sw", 1e3, 1e-6)
    b.add_inductor("L", "sw", "out", 22e-6).add_resistor("R", "out", "gnd", 1.0)
    if capacitor:
        b.add_capacitor("C", "out", "gnd", 100e-6)
    return b


def result_digest(result):
    import hashlib

    h = hashlib.sha256(np.ascontiguousarray(result.state_array).tobytes())
    h.update(np.ascontiguousarray(result.time_array).tobytes())
    h.update(np.asarray(result.event_iteration_count, dtype=np.uint64).tobytes())
    for e in result.commutation_events:
        h.update(np.array([e.t_estimated, e.branch_id, e.new_state], dtype=np.float64).tobytes())
    return h.hexdigest()[:16]


def digests_with_edge_timing_off():
    out = {}
    dt = 0.5e-6
    for correction in (False, True):
        b = edge_buck()
        cache = z.PwlStateSpaceCache(b.graph, b.pool)
        cache.build(dt)
        o = z.SimulationOptions(0.0, 2e-4, dt)
        o.enable_substep_state_correction = correction
        fn = z.make_pwm_switch_fn(1e5, 0.3137, 0, 2)
        out[f"native correction={correction}"] = result_digest(z.run_transient(cache, b.graph, b.pool, o, fn))
    b = edge_buck()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    on, off = z.SwitchStateMask(2), z.SwitchStateMask(2)
    on.set(0, True)
    o = z.SimulationOptions(0.0, 2e-4, dt)
    out["python"] = result_digest(
        z.run_transient(cache, b.graph, b.pool, o, lambda t: on if (t % 1e-5) < 0.3137e-5 else off))
    # A rectifier whose diode commutates inside steps, with a saturable
    # inductor (Newton): the re-integration and the Newton path.
    for correction in (False, True):
        b = z.CircuitBuilder()
        (b.add_sine_voltage_source("V", "in", "gnd", 0.0, 10.0, 50.0).add_diode("D", "in", "a", 10.0, 1e-9, 0.0)
          .add_saturable_inductor("L", "a", "out", 1e-3, 2.0, 1e-4).add_capacitor("C", "out", "gnd", 1e-4)
          .add_resistor("R", "out", "gnd", 10.0))
        cache = z.PwlStateSpaceCache(b.graph, b.pool)
        cache.build(5e-5)
        o = z.SimulationOptions(0.0, 0.04, 5e-5)
        o.enable_substep_state_correction = correction
        res = z.run_transient(cache, b.graph, b.pool, o, lambda t: z.SwitchStateMask(1))
        out[f"rectifier correction={correction}"] = result_digest(res)
    b = edge_buck(diode=False)
    o = z.SimulationOptions(0.0, 2e-4, dt)
    out["bdf1"] = result_digest(z.run_transient_bdf1(b, o, z.make_dead_time_pwm_pair_fn(1e5, 0.3137, 0, 1, 2, 0.0)))
    return out


def test_switch_edge_timing_off_leaves_every_result_bit_for_bit():
    # Digests of the same runs made before switch-edge timing existed.
    assert digests_with_edge_timing_off() == {
        "native correction=False": "8fa2604a5c1a5755",
        "native correction=True": "8fa2604a5c1a5755",
        "python": "8fa2604a5c1a5755",
        "rectifier correction=False": "e0f0b112649b7e7b",
        "rectifier correction=True": "51e901395c94cb40",
        "bdf1": "ef36571aa25ccade",
    }


def buck_run(dt, switch_fn, edges=True, t_end=4e-4, engine="trapezoidal"):
    # Backward Euler's own damping of the LC transient would hide the edges:
    # its run has no capacitor, and the mean of an RL current is exact
    # under the rule once the edges are.
    b = edge_buck(diode=engine == "trapezoidal", capacitor=engine == "trapezoidal")
    o = z.SimulationOptions(0.0, t_end, dt)
    o.enable_switch_edge_timing = edges
    if engine == "bdf1":
        return z.run_transient_bdf1(b, o, switch_fn)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    return z.run_transient(cache, b.graph, b.pool, o, switch_fn)


def test_python_schedule_equal_to_a_native_pwm_gives_the_native_result():
    # The Python schedule's edges are bisected to 1e-6 of a step, far inside
    # the 1/2048-step placement both share, so the runs agree to rounding.
    dt, duty, period = 0.5e-6, 0.3137, 1e-5
    on, off = z.SwitchStateMask(2), z.SwitchStateMask(2)
    on.set(0, True)
    calls = []

    def python_pwm(t):
        calls.append(t)
        return on if math.fmod(t / period, 1.0) < duty else off

    native = buck_run(dt, z.make_pwm_switch_fn(1 / period, duty, 0, 2))
    bisected = buck_run(dt, python_pwm)
    np.testing.assert_allclose(bisected.state_array, native.state_array, rtol=0, atol=1e-9)
    # Once per step, plus about 20 calls at each of the two edges a period.
    steps = bisected.num_steps - 1
    assert steps < len(calls) < steps + 2 * 25 * (steps // 20 + 1)
    snapped = buck_run(dt, python_pwm, edges=False)
    assert np.abs(snapped.state_array - native.state_array).max() > 0.1


@pytest.mark.parametrize("engine", ["trapezoidal", "bdf1"])
def test_edges_between_grid_points_converge_at_coarse_steps(engine):
    # Mean output over the last 20 periods against a run with 100 times finer
    # steps; without edge timing the coarse run is off by percents.
    duty = 0.3137

    def schedule(dt):
        if engine == "bdf1":
            return z.make_dead_time_pwm_pair_fn(1e5, duty, 0, 1, 2, 0.0, 0.25 * dt)
        return z.make_pwm_switch_fn(1e5, duty, 0, 2, 0.25 * dt)

    def mean_out(res, dt):
        n = int(round(2e-4 / dt))
        return res.state_array[-1 - n:-1, 2].mean()  # v(out)

    fine = 5e-9
    ref = mean_out(buck_run(fine, schedule(fine), edges=False, engine=engine), fine)
    coarse = 0.5e-6
    on = mean_out(buck_run(coarse, schedule(fine), engine=engine), coarse)
    off = mean_out(buck_run(coarse, schedule(fine), edges=False, engine=engine), coarse)
    assert abs(on - ref) < 1e-3 * ref
    assert abs(off - ref) > 1e-2 * ref


def fundamental_over_last_period(t, y, f):
    """Amplitude of y's component at f over the last whole period of the run
    (the run's last point, one period after the first one kept, left out)."""
    last = t >= t[-1] - 1.0 / f - 1e-12
    return abs(2 * np.mean(y[last][:-1] * np.exp(-2j * np.pi * f * t[last][:-1])))


def three_phase_fundamental(dt, edges, t_end=0.03):
    # Two-level inverter, 400 V link, sine PWM from one 10 kHz carrier at
    # 50 Hz (M = 0.8), star-connected 10 ohm + 5 mH load: the fundamental
    # amplitude of phase A's current over the last period.
    b = z.CircuitBuilder()
    b.add_voltage_source("Vdc", "p", "gnd", 400.0)
    for ph in "abc":
        b.add_switch(f"S{ph}h", "p", ph, 1e3, 1e-6).add_switch(f"S{ph}l", ph, "gnd", 1e3, 1e-6)
    for ph in "abc":
        b.add_resistor(f"R{ph}", ph, f"{ph}1", 10.0).add_inductor(f"L{ph}", f"{ph}1", "n", 5e-3)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    o = z.SimulationOptions(0.0, t_end, dt)
    o.enable_switch_edge_timing = edges
    fn = z.make_three_phase_spwm_fn(10e3, 50.0, 0.8, z.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5), 6, 0.0)
    res = z.run_transient(cache, b.graph, b.pool, o, fn)
    i_a = res.state_array[:, b.pool.branch_var_id_for_inductor(8, b.graph)]
    return fundamental_over_last_period(res.time_array, i_a, 50.0)


def test_three_phase_inverter_fundamental_at_one_microsecond():
    ref = three_phase_fundamental(2e-8, False)
    assert abs(ref - 0.8 * 200 / abs(10 + 2j * np.pi * 50 * 5e-3)) < 0.02 * ref  # M V_dc / 2 / |Z|
    assert abs(three_phase_fundamental(1e-6, True) - ref) < 1e-3 * ref
    assert abs(three_phase_fundamental(1e-6, False) - ref) > 1e-3 * ref


def npc_leg_fundamental(dt, edges, t_end=8e-3):
    # One three-level NPC leg on a +-200 V link (MOSFETs with body diodes,
    # clamp diodes to the neutral point), level-shifted sine PWM from
    # make_npc_leg_spwm_fn (10 kHz carrier, 250 Hz, M = 0.9, 1 us dead time),
    # 5 ohm + 2 mH to the neutral: the fundamental amplitude of the load
    # current over the last reference period. Both pairs saturate each half
    # period, so the run also meets the edges of entering and leaving
    # saturation.
    b = z.CircuitBuilder()
    b.add_voltage_source("Vp", "p", "gnd", 200.0).add_voltage_source("Vn", "gnd", "n", 200.0)
    for name, a, c in (("S1", "p", "x1"), ("S2", "x1", "a"), ("S3", "a", "x2"), ("S4", "x2", "n")):
        b.add_mosfet_with_body_diode(name, a, c)
    b.add_diode("D5", "gnd", "x1", 1000.0, 1e-9, 0.0).add_diode("D6", "x2", "gnd", 1000.0, 1e-9, 0.0)
    b.add_resistor("R", "a", "y", 5.0).add_inductor("L", "y", "gnd", 2e-3)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    o = z.SimulationOptions(0.0, t_end, dt)
    o.enable_switch_edge_timing = edges
    fn = z.make_npc_leg_spwm_fn(10e3, 250.0, 0.9, 0, 2, 4, 6, b.graph.num_switches, 1e-6)
    res = z.run_transient(cache, b.graph, b.pool, o, fn)
    inductor = next(c["branch_id"] for c in b.components() if c["name"] == "L")
    i = res.state_array[:, b.pool.branch_var_id_for_inductor(inductor, b.graph)]
    return fundamental_over_last_period(res.time_array, i, 250.0)


def test_npc_leg_with_edge_timing_converges_at_coarse_steps():
    ref = npc_leg_fundamental(2e-8, False)
    assert abs(ref - 0.9 * 200 / abs(5 + 2j * np.pi * 250 * 2e-3)) < 0.02 * ref  # M V_dc / 2 / |Z|
    assert abs(npc_leg_fundamental(2e-6, True) - ref) < 1e-4 * ref
    assert abs(npc_leg_fundamental(2e-6, False) - ref) > 1e-3 * ref
