import cmath
import math

import numpy as np
import pytest

import _zerkol as z

MODULE_NAMES = [
    "SwitchStateMask", "IdealDiodeParams", "CircuitBuilder", "BranchKind", "Graph", "DevicePool",
    "PwlStateSpaceCache", "SimulationOptions", "CommutationEvent", "SimulationResult",
    "LoadedCircuit", "load_yaml_string", "load_yaml_file",
    "make_pwm_switch_fn", "make_dead_time_pwm_pair_fn", "make_spwm_pair_fn", "ThreePhaseLegIndices",
    "make_combined_switch_fn", "make_phase_shift_full_bridge_fn", "make_three_phase_spwm_fn",
    "run_transient", "DCStrategy", "compute_dc_op_with_strategy", "compute_dc_op",
    "MnaSweepKernelResult", "run_mna_sweep_kernel",
    "CxxGain", "CxxSubtract", "CxxFirstOrderLowPass", "CxxPIController", "CxxPIDController",
    "CxxPwmGenerator", "CxxLimiter", "CxxIntegrator", "CxxClarkeTransform", "CxxParkTransform",
    "CxxInverseParkTransform", "CxxSpaceVectorModulator", "CxxPLL", "CxxInputRef", "CxxBlockChain",
    "make_chain_switch_fn",
    "run_transient_bdf1", "run_transient_with_chain",
]
# Names added after the original ones, in registration order.
EXTENSION_NAMES = ["make_npc_leg_spwm_fn", "SteadyStateResult", "steady_state", "SmallSignalModel", "small_signal_model",
                   "injection_response", "format_csv_rows", "ConductionTable",
                   "EnergyTable", "two_parameter_conduction", "SemiconductorLosses", "FosterChain", "CauerChain",
                   "DevicePart", "DeviceDescription", "load_device_string", "load_device_file", "ThermalNetwork",
                   "ThermalSteadyState", "thermal_steady_state", "LossAccountant", "run_transient_with_losses",
                   "_interrupt_threads"]


def test_module_registers_exactly_its_names_in_order():
    assert [n for n in vars(z) if not n.startswith("__")] == MODULE_NAMES + EXTENSION_NAMES


# ---- bound surface -------------------------------------------------------

def _parameters(func):
    """(name, default or None) pairs parsed from the signature line of the docstring."""
    line = func.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1: line.rindex(") ->")]
    params, depth, start = [], 0, 0
    for i, ch in enumerate(inner + ","):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            params.append(inner[start:i].strip())
            start = i + 1
    out = []
    for p in params:
        name = p.split(":")[0].strip()
        default = p.split(" = ")[1] if " = " in p else None
        out.append((name, default))
    return out


SURFACE = [
    (
        "run_transient_bdf1",
        "BDF1 (implicit Euler) transient simulation. Use when the trapezoidal path rings on stiff problems "
        "\u2014 BDF1 is L-stable (adds artificial damping that kills numerical oscillation). Slower than trap "
        "because it assembles + factors per step; intended for ROBUSTNESS over speed.",
        [("builder", None), ("opts", None), ("switch_fn", None), ("b_extra_fn", "None"),
         ("start_from_dc_op", "False"), ("step_observer", "None"), ("progress", "None")],
    ),
    (
        "run_transient_with_chain",
        "Run transient with a BlockChain as the per-step observer. The chain's step is invoked directly in C++ "
        "each step \u2014 no Python interpreter cost per step. Equivalent to `run_transient(..., "
        "step_observer=chain.make_step_observer(dt))` but ~10x faster on chains with > 5 blocks.",
        [("cache", None), ("graph", None), ("pool", None), ("opts", None), ("switch_fn", None), ("chain", None),
         ("chain_dt", None), ("b_extra_fn", "None"), ("start_from_dc_op", "False"),
         ("enable_nonlinear_refresh", "False"), ("initial_state", "None"), ("should_continue", "None"),
         ("progress", "None")],
    ),
    (
        "run_mna_sweep_kernel",
        "Direct kernel AC sweep via complex sparse LU at each frequency. Returns a MnaSweepKernelResult with "
        "parallel freqs/H arrays.",
        [("graph", None), ("pool", None), ("mask", None), ("freqs", None), ("input_state_idx", None),
         ("output_node_idx", None)],
    ),
]


@pytest.mark.parametrize("name, description, params", SURFACE, ids=[s[0] for s in SURFACE])
def test_entry_point_signature_and_description(name, description, params):
    func = getattr(z, name)
    assert func.__doc__.split("\n\n", 1)[1].strip() == description
    assert _parameters(func) == params


def test_sweep_result_class():
    assert z.MnaSweepKernelResult.__doc__ == (
        "Kernel-side MNA AC sweep result. `freqs` and `H` are parallel arrays; `H` is complex."
    )
    with pytest.raises(TypeError):
        z.MnaSweepKernelResult()
    for member in ("freqs", "H"):
        prop = getattr(z.MnaSweepKernelResult, member)
        assert isinstance(prop, property) and prop.fset is None


# ---- AC sweep ------------------------------------------------------------

R, C = 1e3, 1e-6


@pytest.fixture
def rc_lowpass():
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", R).add_capacitor("C", "out", "gnd", C)
    source_row = b.pool.branch_var_id_for_source(0, b.graph)
    return b, source_row, b.node_id_of("out")


def test_sweep_rc_lowpass(rc_lowpass):
    b, source_row, out = rc_lowpass
    freqs = [1e4, 0.0, 1.0 / (2 * math.pi * R * C), 10.0]
    res = z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(0), freqs, source_row, out)
    assert res.freqs == freqs
    assert all(type(h) is complex for h in res.H)
    for f, h in zip(res.freqs, res.H):
        expected = 1.0 / (1.0 + 2j * math.pi * f * R * C)
        assert h == pytest.approx(expected, rel=1e-9)
        assert cmath.phase(h) == pytest.approx(cmath.phase(expected), abs=1e-9)
    assert abs(res.H[2]) == pytest.approx(1 / math.sqrt(2), rel=1e-12)
    # Each read is a fresh list.
    res.H.clear()
    assert len(res.H) == len(freqs)


def test_sweep_errors(rc_lowpass):
    b, source_row, out = rc_lowpass
    n = b.pool.state_size(b.graph)
    empty = z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(0), [], source_row, out)
    assert empty.freqs == [] and empty.H == []
    for idx in [(n, out), (source_row, n)]:
        with pytest.raises(RuntimeError, match=r"^run_mna_sweep: input/output index out of range$"):
            z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(0), [1.0], *idx)
    with pytest.raises(TypeError):
        z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(0), [1.0], -1, out)
    b.add_switch("S", "out", "x", 1.0, 0.0)  # open with g_off = 0: node x floats
    with pytest.raises(RuntimeError, match=r"^run_mna_sweep: complex factorisation failed at f=2\.500000$"):
        z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(1), [2.5, 5.0], source_row, out)


# ---- BDF1 ----------------------------------------------------------------

def _no_switches(t):
    return z.SwitchStateMask(0)


def test_bdf1_rc_recurrence_and_callbacks():
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 2.0).add_resistor("R", "in", "out", 100.0)
    b.add_capacitor("C", "out", "gnd", 1e-6)
    dt = 2e-5
    observed = []
    res = z.run_transient_bdf1(b, z.SimulationOptions(0.0, 1e-3, dt), _no_switches,
                               step_observer=lambda t, x: observed.append((t, x)))
    assert res.num_steps == len(res.times) == len(res.states) == 51
    a = dt / (100.0 * 1e-6)
    v = 0.0
    for k, x in enumerate(res.states):
        assert isinstance(x, np.ndarray) and x.dtype == np.float64 and x.shape == (3,)
        assert x[1] == pytest.approx(v, rel=1e-12, abs=1e-15)
        v = (v + a * 2.0) / (1.0 + a)
    assert res.event_iteration_count == [0] * 51 and res.commutation_events == []
    # The observer sees the new time and the previous state.
    assert [t for t, _ in observed] == res.times
    assert all(np.array_equal(x, prev) for (_, x), prev in zip(observed[1:], res.states[:-1]))


def test_bdf1_b_extra_and_dc_start():
    b = z.CircuitBuilder()
    b.add_resistor("R", "a", "gnd", 4.0).add_capacitor("C", "a", "gnd", 1e-6)
    dt = 1e-6
    # b(a) -= I injects I = 0.5 A into node a: i_C = (C/dt)(v - v_prev) = I - v/R.
    res = z.run_transient_bdf1(b, z.SimulationOptions(0.0, 2e-5, dt), _no_switches, b_extra_fn=lambda t: [-0.5])
    v = 0.0
    for x in res.states:
        assert x[0] == pytest.approx(v, rel=1e-12, abs=1e-15)
        v = (v * 1e-6 / dt + 0.5) / (1e-6 / dt + 0.25)
    with pytest.raises(ValueError, match=r"^run_transient_bdf1: b_extra_fn returned a vector of length 2"):
        z.run_transient_bdf1(b, z.SimulationOptions(0.0, 1e-4, 1e-5), _no_switches, lambda t: np.zeros(2))

    b.add_voltage_source("V", "in", "gnd", 3.0).add_resistor("Rin", "in", "a", 4.0)
    for dc_start, v0 in [(False, 0.0), (True, 1.5)]:
        res = z.run_transient_bdf1(b, z.SimulationOptions(0.0, 1e-5, 1e-6), _no_switches, None, dc_start)
        assert res.states[0][0] == pytest.approx(v0, rel=1e-12)


def test_bdf1_errors():
    b = z.CircuitBuilder()
    b.add_resistor("R", "a", "gnd", 1.0)
    with pytest.raises(ValueError, match=r"^run_transient_bdf1: invalid SimulationOptions$"):
        z.run_transient_bdf1(b, z.SimulationOptions(), _no_switches)
    with pytest.raises(ValueError, match=r"^run_transient_bdf1: switch_fn is required$"):
        z.run_transient_bdf1(b, z.SimulationOptions(0.0, 1e-3, 1e-5), None)
    with pytest.raises(RuntimeError, match=r"^run_transient_bdf1: structurally singular at t=0\.000010$"):
        z.run_transient_bdf1(z.CircuitBuilder(), z.SimulationOptions(0.0, 1e-3, 1e-5), _no_switches)

    class Stop(Exception):
        pass

    def failing(t):
        raise Stop("from the schedule")

    with pytest.raises(Stop, match="from the schedule"):
        z.run_transient_bdf1(b, z.SimulationOptions(0.0, 1e-3, 1e-5), failing)


def test_bdf1_smooth_diode_meets_the_trapezoidal_operating_point():
    # 10 V through 10 ohm into a smooth diode; BDF1 stamps the diode itself.
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 10.0).add_resistor("R", "in", "a", 10.0)
    b.add_nonlinear_diode("D", "a", "gnd", z.IdealDiodeParams())
    dt = 1e-6
    opts = z.SimulationOptions(0.0, 1e-5, dt)
    be = z.run_transient_bdf1(b, opts, _no_switches)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    trap = z.run_transient(cache, b.graph, b.pool, opts, _no_switches, enable_nonlinear_refresh=True)
    a = b.node_id_of("a")
    assert 0.6 < trap.states[-1][a] < 0.8
    for x_be, x_trap in zip(be.states[1:], trap.states[1:]):
        assert x_be[a] == pytest.approx(x_trap[a], abs=1e-9)


# ---- chain as native observer -------------------------------------------

def _regulated_rc():
    """A PWM switch feeding an RC load, regulated to 5 V by a PI loop in a block chain."""
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "vin", "gnd", 10.0).add_switch("S", "vin", "sw", 1e3, 1e-6)
    b.add_resistor("R", "sw", "out", 10.0).add_capacitor("C", "out", "gnd", 10e-6)
    b.add_resistor("Rbleed", "out", "gnd", 100.0)
    chain = z.CxxBlockChain()
    ref = z.CxxInputRef
    chain.add_gain(1.0, ref.node("out"), "v")
    chain.add_pi_controller(0.05, 200.0, 0.0, 1.0, ref.const_value(5.0), ref.channel("v"), ref.dt(), "duty")
    chain.add_pwm_generator(20e3, 0.0, ref.channel("duty"), ref.time(), "gate")
    chain.bind_nodes(b.node_id_of)
    for name in ("v", "duty", "gate"):
        chain.record_channel(name, 0)
    return b, chain


def test_run_transient_with_chain_equals_python_observer():
    b, chain = _regulated_rc()
    dt, chain_dt = 1e-6, 2e-6  # the chain integrates with its own step
    opts = z.SimulationOptions(0.0, 2e-3, dt)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    switch_fn = z.make_chain_switch_fn(chain, 1, [("gate", 0)])

    native = z.run_transient_with_chain(cache, b.graph, b.pool, opts, switch_fn, chain, chain_dt)
    native_rec = {name: chain.get_channel_history(name) for name in ("v", "duty", "gate")}
    native_times = chain.get_recording_times()

    chain.reset()
    reference = z.run_transient(cache, b.graph, b.pool, opts, switch_fn,
                                step_observer=chain.make_step_observer(chain_dt))

    assert native.times == reference.times
    assert len(native.states) == len(reference.states) == opts.expected_step_count()
    assert all(np.array_equal(a, r) for a, r in zip(native.states, reference.states))
    assert np.array_equal(native_times, chain.get_recording_times())
    for name, history in native_rec.items():
        assert np.array_equal(history, chain.get_channel_history(name)), name
    # The loop did regulate: the duty moved and the output approaches 5 V.
    assert 0.0 < native_rec["duty"][-1] < 1.0
    assert native.states[-1][b.node_id_of("out")] == pytest.approx(5.0, abs=0.5)


def test_run_transient_with_chain_options_and_errors():
    b, chain = _regulated_rc()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-6)
    switch_fn = z.make_chain_switch_fn(chain, 1, [("gate", 0)])
    calls = []

    def stop_after_three():
        calls.append(1)
        return len(calls) <= 3

    x0 = np.zeros(b.pool.state_size(b.graph))
    x0[b.node_id_of("out")] = 1.0
    res = z.run_transient_with_chain(cache, b.graph, b.pool, z.SimulationOptions(0.0, 1e-3, 1e-6), switch_fn,
                                     chain, 1e-6, initial_state=x0, should_continue=stop_after_three)
    assert res.num_steps == 4
    assert res.states[0][b.node_id_of("out")] == 1.0
    # The chain ran once per step, start point included.
    assert len(chain.get_recording_times()) == 4
    with pytest.raises(ValueError, match=r"^run_transient: switch_fn callback is required$"):
        z.run_transient_with_chain(cache, b.graph, b.pool, z.SimulationOptions(0.0, 1e-3, 1e-6), None, chain, 1e-6)
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'str'>"):
        z.run_transient_with_chain(cache, b.graph, b.pool, z.SimulationOptions(0.0, 1e-3, 1e-6), switch_fn, chain,
                                   1e-6, initial_state="not a vector")
