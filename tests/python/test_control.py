"""Schedules, standalone control blocks and the block chain, as bound in _zerkol."""
import gc
import math
import pickle
import weakref

import numpy as np
import pytest

import _zerkol as z

IR = z.CxxInputRef
MASK_ERROR = (
    "SwitchStateMask supports at most 64 switches; got 65. "
    "Larger circuits need the (future) dynamic-bitset path."
)


def bits(mask):
    return sum(1 << i for i in range(mask.size) if mask.get(i))


def test_registration_order():
    names = [n for n in vars(z) if not n.startswith("__")]
    schedules = ["make_pwm_switch_fn", "make_dead_time_pwm_pair_fn", "make_spwm_pair_fn",
                 "ThreePhaseLegIndices", "make_combined_switch_fn", "make_phase_shift_full_bridge_fn",
                 "make_three_phase_spwm_fn"]
    control = ["CxxGain", "CxxSubtract", "CxxFirstOrderLowPass", "CxxPIController", "CxxPIDController",
               "CxxPwmGenerator", "CxxLimiter", "CxxIntegrator", "CxxClarkeTransform", "CxxParkTransform",
               "CxxInverseParkTransform", "CxxSpaceVectorModulator", "CxxPLL", "CxxInputRef", "CxxBlockChain",
               "make_chain_switch_fn"]
    start = names.index("make_pwm_switch_fn")
    assert names[start:start + 7] == schedules
    start = names.index("CxxGain")
    assert names[start:start + 16] == control


# --- schedules ---------------------------------------------------------------------------

@pytest.mark.parametrize("t, on", [(0.0, True), (0.2e-3, True), (0.25e-3, False), (0.9e-3, False),
                                   (1e-3, True), (-0.9e-3, True)])
def test_pwm_schedule(t, on):
    fn = z.make_pwm_switch_fn(1000.0, 0.25, 0, 1)
    mask = fn(t)
    assert isinstance(mask, z.SwitchStateMask)
    assert mask.size == 1 and mask.get(0) is on
    assert bits(z.make_pwm_switch_fn(1000.0, 0.25, 0, 1, phase=0.5e-3)(t)) == bits(fn(t - 0.5e-3))


def test_schedule_defaults_and_argument_names():
    legs = z.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
    t = 37e-6
    pairs = [
        (z.make_pwm_switch_fn(2e3, 0.3, 0, 2), z.make_pwm_switch_fn(2e3, 0.3, 0, 2, 0.0)),
        (z.make_dead_time_pwm_pair_fn(2e3, 0.3, 0, 1, 2, 1e-6),
         z.make_dead_time_pwm_pair_fn(frequency=2e3, duty=0.3, hs_switch_idx=0, ls_switch_idx=1,
                                      num_switches=2, dead_time=1e-6, phase=0.0)),
        (z.make_spwm_pair_fn(2e3, 50.0, 0.8, 0, 1, 2, 1e-6),
         z.make_spwm_pair_fn(2e3, 50.0, 0.8, 0, 1, 2, 1e-6, carrier_phase=0.0, modulation_phase=0.0)),
        (z.make_phase_shift_full_bridge_fn(2e3, 1.0, 0, 1, 2, 3, 4, 1e-6),
         z.make_phase_shift_full_bridge_fn(2e3, 1.0, 0, 1, 2, 3, 4, 1e-6, carrier_phase=0.0)),
        (z.make_three_phase_spwm_fn(2e3, 50.0, 0.8, legs, 6, 1e-6),
         z.make_three_phase_spwm_fn(2e3, 50.0, 0.8, legs, 6, 1e-6, modulation_phase=0.0, carrier_phase=0.0)),
    ]
    for a, b in pairs:
        for k in range(40):
            assert bits(a(t * k)) == bits(b(t * k))


def test_npc_leg_schedule_levels_and_defaults():
    # Reference flat at +0.6 over the first carrier period (1 Hz, phase pi/2):
    # s2 on throughout, s1/s3 share the period 0.6 / 0.4, s4 off.
    fn = z.make_npc_leg_spwm_fn(1e3, 1.0, 0.6, 0, 1, 2, 3, 4, 0.0, modulation_phase=math.pi / 2)
    samples = [bits(fn((k + 0.5) * 1e-6)) for k in range(1000)]
    assert sum(m >> 1 & 1 for m in samples) == 1000
    assert abs(sum(m & 1 for m in samples) - 600) <= 2
    assert abs(sum(m >> 2 & 1 for m in samples) - 400) <= 2
    assert not any(m >> 3 & 1 for m in samples)
    named = z.make_npc_leg_spwm_fn(carrier_frequency=2e3, modulation_frequency=50.0, modulation_index=0.8,
                                   s1_idx=0, s2_idx=1, s3_idx=2, s4_idx=3, num_switches=4, dead_time=1e-6,
                                   carrier_phase=0.0, modulation_phase=0.0)
    plain = z.make_npc_leg_spwm_fn(2e3, 50.0, 0.8, 0, 1, 2, 3, 4, 1e-6)
    assert all(bits(named(k * 37e-6)) == bits(plain(k * 37e-6)) for k in range(600))


def test_three_phase_spwm_drives_the_six_legs():
    legs = z.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
    fn = z.make_three_phase_spwm_fn(10e3, 50.0, 0.9, legs, 6, 1e-6)
    seen = 0
    for k in range(2000):
        m = bits(fn(k * 10e-6 + 3e-6))
        for hs in (0, 2, 4):
            assert not (m >> hs & 1 and m >> (hs + 1) & 1)
        seen |= m
    assert seen == 0b111111


def test_leg_indices_record():
    legs = z.ThreePhaseLegIndices(hs_a=0, ls_a=1, hs_b=2, ls_b=3, hs_c=4, ls_c=5)
    legs.hs_c = 9
    assert (legs.hs_a, legs.ls_a, legs.hs_b, legs.ls_b, legs.hs_c, legs.ls_c) == (0, 1, 2, 3, 9, 5)
    with pytest.raises(TypeError):
        z.ThreePhaseLegIndices(0, 1, 2, 3, 4)
    with pytest.raises(TypeError):
        z.ThreePhaseLegIndices(0, 1, 2, 3, 4, -5)


@pytest.mark.parametrize("make", [
    lambda n: z.make_pwm_switch_fn(1e3, 0.5, 0, n),
    lambda n: z.make_pwm_switch_fn(0.0, 0.5, 0, n),
    lambda n: z.make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, n, 0.0),
    lambda n: z.make_combined_switch_fn(n, []),
    lambda n: z.make_chain_switch_fn(z.CxxBlockChain(), n, []),
])
def test_mask_size_error_is_raised_when_called(make):
    fn = make(65)
    for _ in range(2):
        with pytest.raises(ValueError) as err:
            fn(0.0)
        assert str(err.value) == MASK_ERROR


def test_negative_indices_and_counts_are_rejected():
    with pytest.raises(TypeError):
        z.make_pwm_switch_fn(1e3, 0.5, -1, 2)
    with pytest.raises(TypeError):
        z.make_dead_time_pwm_pair_fn(1e3, 0.5, 0, 1, -2, 0.0)


def test_out_of_range_switch_index_is_dropped():
    assert bits(z.make_pwm_switch_fn(1e3, 0.5, 64, 64)(0.0)) == 0
    assert bits(z.make_pwm_switch_fn(1e3, 0.5, 3, 2)(0.0)) == 0
    assert bits(z.make_pwm_switch_fn(1e3, 0.5, 63, 64)(0.0)) == 1 << 63


def test_combined_schedule_mixes_native_and_python_callables():
    def python_fn(t):
        m = z.SwitchStateMask(4)
        m.set(3, t > 0.5e-3)
        m.set(1, True)
        return m

    fn = z.make_combined_switch_fn(3, [z.make_pwm_switch_fn(1e3, 0.5, 0, 3), python_fn, None])
    assert bits(fn(0.1e-3)) == 0b011
    assert bits(fn(0.7e-3)) == 0b010  # bit 3 of the 4-switch sub-mask is dropped
    assert fn(0.0).size == 3


def test_combined_schedule_propagates_python_errors_unchanged():
    class Boom(Exception):
        pass

    def bad(t):
        raise Boom("schedule failed")

    fn = z.make_combined_switch_fn(2, [bad])
    with pytest.raises(Boom, match="schedule failed"):
        fn(0.0)


@pytest.mark.parametrize("make", [
    lambda: z.make_pwm_switch_fn(1e3, 0.5, 0, 1),
    lambda: z.make_chain_switch_fn(z.CxxBlockChain(), 1, [("g", 0)]),
    lambda: z.CxxBlockChain().make_step_observer(1e-6),
    lambda: z.CxxBlockChain().make_b_extra_fn(2),
], ids=["schedule", "chain_schedule", "step_observer", "b_extra_fn"])
def test_returned_callables_are_not_pickleable(make):
    # Refused like any bound function that is not a module attribute.
    with pytest.raises(RuntimeError, match=" is not pickleable.$"):
        pickle.dumps(make())


def test_schedule_docstrings():
    assert z.make_pwm_switch_fn.__doc__.endswith(
        "Returns a Python callable usable as `switch_fn=` in run_transient.\n")
    assert "two HS/LS half-bridge legs at 50 %% duty each" in z.make_phase_shift_full_bridge_fn.__doc__
    assert z.ThreePhaseLegIndices.__doc__ == (
        "Switch-index assignment for the 6 power devices of a 3-phase 2-level VSI. "
        "Caller must add the switches in the same order to the CircuitBuilder.")
    assert "sine modulation references at 0\u00b0/-120\u00b0/-240\u00b0" in z.make_three_phase_spwm_fn.__doc__
    assert z.make_chain_switch_fn.__doc__.endswith(
        "`mapping` is a list of (channel_name, switch_idx) pairs.\n")


# --- standalone blocks ---------------------------------------------------------------------

INF = math.inf
BLOCKS = [
    (z.CxxGain, "C++ Gain block.", {"k": 1.0}),
    (z.CxxSubtract, "C++ Subtract block.", {}),
    (z.CxxFirstOrderLowPass, "C++ first-order IIR low-pass filter.", {"tau": 1.0, "y": 0.0}),
    (z.CxxPIController, "C++ PI controller with anti-windup (trapezoidal integration).",
     {"Kp": 0.0, "Ki": 0.0, "output_min": -INF, "output_max": INF, "integral": 0.0, "prev_error": 0.0}),
    (z.CxxPIDController, "C++ PID controller with anti-windup + derivative filter.",
     {"Kp": 0.0, "Ki": 0.0, "Kd": 0.0, "tau_d": 0.0, "output_min": -INF, "output_max": INF}),
    (z.CxxPwmGenerator, "C++ PWM generator (sawtooth comparator, 0/1 output).",
     {"frequency": 100000.0, "phase": 0.0}),
    (z.CxxLimiter, "C++ hard-clamp limiter.", {"min_v": -INF, "max_v": INF}),
    (z.CxxIntegrator, "C++ integrator with clamp.",
     {"gain": 1.0, "output_min": -INF, "output_max": INF, "y": 0.0}),
    (z.CxxClarkeTransform, "C++ Clarke transform (abc \u2192 \u03b1\u03b20).", {}),
    (z.CxxParkTransform, "C++ Park transform (\u03b1\u03b2 \u2192 dq).", {}),
    (z.CxxInverseParkTransform, "C++ inverse Park transform (dq \u2192 \u03b1\u03b2).", {}),
    (z.CxxSpaceVectorModulator, "C++ centered space-vector modulator (\u03b1\u03b2 \u2192 3 duty cycles).",
     {"v_dc": 1.0}),
    (z.CxxPLL, "C++ phase-locked loop on \u03b1\u03b2 (cross-product PD + PI on q).",
     {"f_nominal": 50.0, "Kp": 50.0, "Ki": 500.0, "theta": 0.0, "omega": 0.0, "integral": 0.0}),
]


@pytest.mark.parametrize("cls, doc, defaults", BLOCKS, ids=[b[0].__name__ for b in BLOCKS])
def test_block_defaults_docstrings_and_attributes(cls, doc, defaults):
    assert cls.__doc__ == doc
    block = cls()
    public = [n for n in vars(cls) if not n.startswith("_")]
    assert public == list(defaults) + ["reset", "update"]
    for name, value in defaults.items():
        assert getattr(block, name) == value
        setattr(block, name, 0.25)
        assert getattr(block, name) == 0.25
    assert block.reset() is None


def test_pid_keeps_its_integral_private():
    assert not hasattr(z.CxxPIDController(), "integral")


def test_block_updates():
    pi = z.CxxPIController()
    assert pi.update(5.0, 1.0, 1e-3) == 0.0
    pi.Kp = 1.0
    assert pi.update(1.0, 0.0, 1e-3) == 1.0
    assert z.CxxPwmGenerator().update(0.5, 0.0) == 1.0
    pll = z.CxxPLL()
    theta, omega, freq = pll.update(1.0, 0.5, 1e-3)  # err = 0.5 at theta = 0
    assert omega == pytest.approx(2 * math.pi * 50 + 50 * 0.5 + 500 * 0.5 * 1e-3, rel=1e-15)
    assert (pll.theta, pll.omega) == (theta, omega)
    assert freq == pytest.approx(omega / (2 * math.pi))
    pll.reset()
    assert pll.omega == 0.0
    assert z.CxxClarkeTransform().update(1.0, -0.5, -0.5) == pytest.approx((1.0, 0.0, 0.0))
    d, q = z.CxxParkTransform().update(0.0, 1.0, math.pi / 2)
    assert (d, q) == pytest.approx((1.0, 0.0))
    assert z.CxxInverseParkTransform().update(d, q, math.pi / 2) == pytest.approx((0.0, 1.0))
    assert z.CxxSpaceVectorModulator().update(0.0, 0.0) == (0.5, 0.5, 0.5)
    integ = z.CxxIntegrator()
    integ.output_max = 1.0
    assert integ.update(3.0, 1.0) == 1.0
    assert integ.update(-0.5, 1.0) == 0.5
    lpf = z.CxxFirstOrderLowPass()
    assert lpf.update(3.0, 1.0) == 1.5
    assert z.CxxLimiter().update(-1e300) == -1e300
    assert z.CxxSubtract().update(a=3.0, b=5.0) == -2.0


# --- input references and the chain --------------------------------------------------------

def test_input_ref_has_only_factories():
    with pytest.raises(TypeError):
        IR()
    assert IR.__doc__ == "Where to read a block input each step."
    assert IR.node_idx.__doc__.endswith("Build a pre-resolved Node InputRef \u2014 skips name lookup.\n")
    for ref in (IR.const_value(1.0), IR.channel("a"), IR.node("n"), IR.node_idx(2), IR.time(), IR.dt()):
        assert isinstance(ref, IR)


def run_steps(chain, times, x, dt=1e-3):
    observer = chain.make_step_observer(dt)
    for t in times:
        observer(t, x)


def test_chain_defaults_and_keyword_only_use_of_required_arguments():
    chain = z.CxxBlockChain()
    assert chain.size() == 0
    chain.add_sum(a=IR.const_value(2.0), b=IR.const_value(3.0), output="s")  # w 1, 1, 0; c = 0
    chain.add_sum(1.0, 2.0, 4.0, IR.const_value(1.0), IR.const_value(1.0), IR.const_value(1.0), "s3")
    chain.add_inverse_clarke(IR.const_value(1.0), IR.const_value(0.0), output_a="a", output_b="b", output_c="c")
    chain.add_pwm_generator(frequency=1000.0, duty=IR.const_value(0.25), t=IR.time(), output="pwm")
    chain.add_thyristor(IR.const_value(1.0), IR.const_value(0.0), "thy")
    chain.add_fuse(IR.const_value(0.0), 1.0, "fuse")
    chain.add_thermal_power_injection(IR.const_value(2.0), 0)
    chain.add_resistive_power_injection(0.5, IR.const_value(2.0), 1)
    with pytest.raises(TypeError):
        chain.add_sum(1.0, 1.0, 0.0, IR.const_value(1.0))  # a required argument is missing
    assert chain.size() == 8
    run_steps(chain, [0.3e-3], np.zeros(2))
    assert chain.get_channel("s") == 5.0
    assert chain.get_channel("s3") == 7.0
    assert (chain.get_channel("a"), chain.get_channel("b"), chain.get_channel("c")) == (1.0, -0.5, -0.5)
    assert chain.get_channel("pwm") == 0.0  # 0.3 ms > 0.25 of a 1 ms period, phase 0
    assert chain.get_channel("thy") == 1.0  # i_holding 0: fires
    assert chain.get_channel("fuse") == 1.0  # intact by default
    assert list(chain.make_b_extra_fn(2)(0.0)) == [-2.0, -2.0]


def test_chain_pwm_generator_drives_a_pair_with_dead_time():
    # 1 kHz, duty 0.25, dead time 0.1 ms: high side [0, 0.15) ms, low side
    # [0.25, 0.9) ms of each period, both off in between.
    chain = z.CxxBlockChain()
    chain.add_pwm_generator(1000.0, 0.0, IR.const_value(0.25), IR.time(), "hi", dead_time=1e-4,
                            complementary_output="lo")
    expected = {0.05e-3: (1.0, 0.0), 0.2e-3: (0.0, 0.0), 0.5e-3: (0.0, 1.0), 0.95e-3: (0.0, 0.0), 1.1e-3: (1.0, 0.0)}
    for t, (hi, lo) in expected.items():
        run_steps(chain, [t], np.zeros(1))
        assert (chain.get_channel("hi"), chain.get_channel("lo")) == (hi, lo), t


def test_chain_docstrings():
    c = z.CxxBlockChain
    assert c.__doc__ == ("C++ block chain executor. Build via add_<block>(...) methods, bind nodes, then pass "
                         "make_step_observer(dt) to simulate().")
    assert c.bind_nodes.__doc__.endswith("Resolve every InputRef::Node by calling node_id_of(name).\n")
    assert "I\u00b2t fuse" in c.add_fuse.__doc__
    assert "latches OFF when |current| < i_holding." in c.add_thyristor.__doc__
    assert c.set_b_extra.__doc__.endswith(
        "Diagnostic \u2014 directly set a b_extra entry. Most users should add motor blocks instead.\n")


def test_chain_errors():
    chain = z.CxxBlockChain()
    with pytest.raises(RuntimeError, match=r"^unknown MathBlock op: pow3 \(valid ops: add, sub, mul, div, abs, neg, sqrt, pow2\)$"):
        chain.add_math_block("pow3", IR.const_value(1.0), IR.const_value(1.0), "m")
    assert chain.size() == 0
    with pytest.raises(TypeError):
        chain.add_pmsm(1.0, 0.0, 0.0, 0.1, 1e-3, 0.1, 2, [0, 1], [2, 3, 4], "w", "th")
    with pytest.raises(TypeError):
        chain.record_channel("v", -1)


def test_bind_nodes_with_the_builder():
    b = z.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1.0)
    b.add_resistor("R2", "out", "gnd", 1.0)
    chain = z.CxxBlockChain()
    chain.add_gain(2.0, IR.node("out"), "g")
    chain.add_gain(1.0, IR.node_idx(0), "raw")  # pre-resolved: works without bind_nodes
    x = np.array([10.0, 4.0, -1.0])
    run_steps(chain, [0.0], x)
    assert (chain.get_channel("g"), chain.get_channel("raw")) == (0.0, 10.0)
    chain.bind_nodes(b.node_id_of)
    run_steps(chain, [1e-3], x)
    assert chain.get_channel("g") == 2.0 * x[b.node_id_of("out")]

    grounded = z.CxxBlockChain()
    grounded.add_gain(1.0, IR.node("gnd"), "g")
    with pytest.raises(RuntimeError, match="^BlockChain::bind_nodes: unknown node 'gnd'$"):
        grounded.bind_nodes(lambda name: -1)
    missing = z.CxxBlockChain()
    missing.add_gain(1.0, IR.node("nowhere"), "g")
    with pytest.raises(IndexError, match="nowhere"):
        missing.bind_nodes(b.node_id_of)


def test_recordings_are_parallel_copies():
    chain = z.CxxBlockChain()
    chain.add_gain(2.0, IR.time(), "v")
    chain.record_channel("v", 1000)
    times = [k * 1e-3 for k in range(10)]
    run_steps(chain, times, np.zeros(1))
    hist, rec_t = chain.get_channel_history("v"), chain.get_recording_times()
    assert hist.dtype == np.float64 and hist.ndim == 1
    np.testing.assert_array_equal(rec_t, times)
    np.testing.assert_array_equal(hist, 2.0 * np.array(times))
    hist[:] = -1.0
    assert chain.get_channel_history("v")[3] == 6e-3
    empty = chain.get_channel_history("other")
    assert empty.shape == (0,) and empty.dtype == np.float64
    chain.clear_recordings()
    assert chain.get_recording_times().size == 0
    assert chain.get_channel("v") == 2.0 * times[-1]
    chain.reset()
    assert chain.get_channel("v") == 0.0


def test_chain_switch_fn_threshold_and_b_extra_rows():
    chain = z.CxxBlockChain()
    fn = z.make_chain_switch_fn(chain, 3, [("a", 0), ("b", 1), ("missing", 2), ("b", 7)])
    chain.set_channel("a", 0.5)
    chain.set_channel("b", 0.5000001)
    assert bits(fn(0.0)) == 0b010
    chain.set_b_extra(1, 2.5)
    chain.set_b_extra(5, 9.0)
    rows = chain.make_b_extra_fn(3)(0.0)
    assert rows.dtype == np.float64
    assert list(rows) == [0.0, 2.5, 0.0]


def test_chain_callables_keep_the_chain_alive():
    chain = z.CxxBlockChain()
    chain.add_integrator(1.0, -INF, INF, IR.const_value(1.0), IR.dt(), "y")
    chain.add_thermal_power_injection(IR.channel("y"), 0)
    chain.record_channel("y")
    observer = chain.make_step_observer(0.5)
    b_extra = chain.make_b_extra_fn(1)
    switch = z.make_chain_switch_fn(chain, 1, [("y", 0)])
    combined = z.make_combined_switch_fn(1, [switch])
    alive = weakref.ref(chain)
    del chain
    gc.collect()
    assert alive() is not None
    observer(0.0, np.zeros(1))
    observer(0.5, [0.0])  # any array-like
    assert list(b_extra(0.0)) == [-1.0]
    assert switch(0.0).get(0) and combined(0.0).get(0)
    np.testing.assert_array_equal(alive().get_channel_history("y"), [0.5, 1.0])
    del observer, b_extra, switch
    gc.collect()
    assert alive() is not None  # the combined schedule still holds it
    del combined
    gc.collect()
    assert alive() is None  # and nothing leaks once every callable is gone


# --- a chain driving a transient run -----------------------------------------------------

needs_transient = pytest.mark.skipif(not hasattr(z, "run_transient"), reason="run_transient is not bound")

R_RC, C_RC, I_INJ, DT_RC = 1e3, 1e-6, 2e-3, 1e-5  # tau = 1 ms


def rc_circuit():
    b = z.CircuitBuilder()
    b.add_resistor("R", "n", "gnd", R_RC).add_capacitor("C", "n", "gnd", C_RC)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(DT_RC)
    return b, cache


def no_switches():
    return z.make_pwm_switch_fn(0.0, 0.0, 0, 0)


def injection_chain(b):
    """Injects I_INJ into node n through b_extra and logs the observed voltage."""
    chain = z.CxxBlockChain()
    chain.add_gain(1.0, IR.node("n"), "v")
    chain.add_thermal_power_injection(IR.const_value(I_INJ), b.node_id_of("n"), "p")
    chain.bind_nodes(b.node_id_of)
    chain.record_channel("v", 200)
    return chain


def run_rc(b, cache, chain, t_end=5e-4, observer=None):
    opts = z.SimulationOptions(0.0, t_end, DT_RC)
    return z.run_transient(cache, b.graph, b.pool, opts, no_switches(),
                           b_extra_fn=chain.make_b_extra_fn(b.pool.state_size(b.graph)),
                           step_observer=observer or chain.make_step_observer(DT_RC))


@needs_transient
def test_chain_injection_charges_the_capacitor():
    b, cache = rc_circuit()
    chain = injection_chain(b)
    res = run_rc(b, cache, chain, t_end=5e-3)
    n = b.node_id_of("n")
    v = np.array([s[n] for s in res.states])
    t = np.array(res.times)
    # The injected current charges the RC towards I*R along the trapezoidal
    # recurrence of C dv/dt = I - v/R, starting from rest (capacitor current
    # 0 at t = 0, so the step of I is spread over the first interval).
    g, cap = 1.0 / R_RC, 2.0 * C_RC / DT_RC
    expected, v_prev, i_c = [0.0], 0.0, 0.0
    for _ in t[1:]:
        v_new = (I_INJ + cap * v_prev + i_c) / (g + cap)
        i_c = cap * (v_new - v_prev) - i_c
        expected.append(v_new)
        v_prev = v_new
    np.testing.assert_allclose(v, expected, rtol=1e-9, atol=1e-12)
    assert v[-1] == pytest.approx(I_INJ * R_RC * (1 - math.exp(-5.0)), rel=1e-3)


@needs_transient
def test_recordings_are_parallel_to_the_result_and_see_the_previous_state():
    b, cache = rc_circuit()
    chain = injection_chain(b)
    res = run_rc(b, cache, chain)
    n = b.node_id_of("n")
    np.testing.assert_array_equal(chain.get_recording_times(), res.times)
    hist = chain.get_channel_history("v")
    v = [s[n] for s in res.states]
    # The observer runs at the start of each step with the new time and the
    # previous state; the start-up call sees the initial state.
    assert hist[0] == v[0]
    np.testing.assert_array_equal(hist[1:], v[:-1])


@needs_transient
def test_reset_gives_a_fresh_identical_run():
    b, cache = rc_circuit()
    chain = injection_chain(b)
    first = run_rc(b, cache, chain)
    hist = chain.get_channel_history("v").copy()
    chain.reset()
    assert chain.get_recording_times().size == 0 and chain.get_channel("p") == 0.0
    assert list(chain.make_b_extra_fn(1)(0.0)) == [0.0]  # injections cleared
    second = run_rc(b, cache, chain)  # node binding survives the reset
    np.testing.assert_array_equal(chain.get_channel_history("v"), hist)
    np.testing.assert_array_equal(np.array(first.states), np.array(second.states))
    # Without a reset the recordings simply continue.
    run_rc(b, cache, chain)
    assert chain.get_channel_history("v").size == 2 * hist.size


@needs_transient
def test_python_observer_around_the_chain_matches_the_native_one():
    b, cache = rc_circuit()
    chain = injection_chain(b)
    native = run_rc(b, cache, chain)
    chain.reset()
    observer = chain.make_step_observer(DT_RC)
    wrapped = run_rc(b, cache, chain, observer=lambda t, x: observer(t, x))
    np.testing.assert_array_equal(np.array(native.states), np.array(wrapped.states))


@needs_transient
def test_chain_switch_fn_regulates_in_the_same_step():
    # A comparator in the chain connects a 10 V supply through 100 ohm to an
    # RC whenever the node is below 5 V: a bang-bang regulator.
    b = z.CircuitBuilder()
    (b.add_voltage_source("V", "src", "gnd", 10.0).add_switch("S", "src", "a", 1e3, 1e-9)
      .add_resistor("Rs", "a", "n", 100.0).add_capacitor("C", "n", "gnd", 1e-6)
      .add_resistor("R", "n", "gnd", 1e3))
    dt = 1e-6
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    chain = z.CxxBlockChain()
    chain.add_math_block("sub", IR.const_value(5.0), IR.node("n"), "err")
    chain.add_gain(1e6, IR.channel("err"), "on")
    chain.bind_nodes(b.node_id_of)
    res = z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0.0, 2e-3, dt),
                          z.make_chain_switch_fn(chain, b.graph.num_switches, [("on", 0)]),
                          step_observer=chain.make_step_observer(dt))
    n = b.node_id_of("n")
    v = np.array([s[n] for s in res.states])
    settled = v[len(v) // 2:]
    # One step of charging moves the node by less than 0.06 V around 5 V.
    assert settled.min() > 4.9 and settled.max() < 5.1
    assert np.ptp(settled) > 0.0
