"""Periodic steady state: the kernel entry point and zerkol.steady_state."""

import gc

import numpy as np
import pytest

import _zerkol as z
import zerkol

F_SW = 100e3
PERIOD = 1.0 / F_SW
STEPS = 200
DT = PERIOD / STEPS


def buck(r_load=2.0):
    """Switch and diode buck; its output settles in about 20 periods."""
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", 12.0)
      .add_switch("S", "in", "sw", 1e3, 1e-7)
      .add_diode("D", "gnd", "sw", 1e3, 1e-7, 0.0)
      .add_inductor("L", "sw", "out", 10e-6)
      .add_capacitor("C", "out", "gnd", 2e-6)
      .add_resistor("R", "out", "gnd", r_load))
    return zerkol.Circuit(b)


def test_buck_steady_state_is_the_settled_run():
    circuit = buck()
    schedule = zerkol.switching.pwm(circuit, "S", F_SW, 0.4, phase=DT / 2)  # no edge on the grid
    res = zerkol.steady_state(circuit, PERIOD, switching=schedule, dt=DT)
    assert isinstance(res, zerkol.Result)
    assert res.mismatch <= 1e-9
    assert res.iterations >= 1 and res.periods_simulated >= 2
    assert len(res.mismatch_history) == res.periods_simulated
    assert res.num_steps == STEPS + 1
    np.testing.assert_allclose(res.t, np.arange(STEPS + 1) * DT, rtol=0, atol=1e-18)

    periods = 300
    brute = zerkol.simulate(circuit, periods * PERIOD, DT, switching=schedule)
    last = brute.state[-(STEPS + 1):]
    peak = np.abs(last).max(axis=0)
    assert np.all(np.abs(res.state - last) <= 1e-6 * peak + 1e-12)
    # The capacitor current starts from the carried one, so Kirchhoff's law
    # at the output holds from the first point on.
    np.testing.assert_allclose(res.i("C"), res.i("L") - res.i("R"), rtol=0, atol=1e-9 * peak.max())


def test_two_recorded_periods_repeat():
    circuit = buck()
    schedule = zerkol.switching.pwm(circuit, "S", F_SW, 0.4, phase=DT / 2)  # no edge on the grid
    res = zerkol.steady_state(circuit, PERIOD, switching=schedule, dt=DT, periods_to_record=2)
    assert res.num_steps == 2 * STEPS + 1
    v = res["v(out)"]
    np.testing.assert_allclose(v[STEPS:], v[: STEPS + 1], rtol=0, atol=1e-8 * np.abs(v).max())


def test_kernel_entry_point_and_its_result():
    circuit = buck()
    graph, pool = circuit.builder.graph, circuit.builder.pool
    cache = z.PwlStateSpaceCache(graph, pool)
    cache.build(DT)
    switch_fn = z.make_pwm_switch_fn(F_SW, 0.4, 0, 2)
    found = z.steady_state(cache, graph, pool, z.SimulationOptions(0.0, 0.0, DT), switch_fn, PERIOD)
    assert found.steps_per_period == STEPS
    assert found.jacobian_columns == 4  # L and C: voltage and current each
    assert found.jacobian_sweeps == found.iterations
    assert [b for b, _, _ in found.history] == [3, 4]
    assert list(found.diodes_on) in ([False], [True])
    waveform = found.waveform
    del found
    gc.collect()
    # The waveform keeps its result alive; its first row is the steady state.
    assert waveform.num_steps == STEPS + 1
    assert waveform.state_array.shape == (STEPS + 1, circuit.state_size)


def test_dt_must_divide_the_period():
    with pytest.raises(ValueError, match=r"^steady_state: dt = 3e-07 s does not divide the period T = 1e-05 s "
                                         r"\(T/dt = 33\.33+\d*\); choose dt = T/N for a whole number of steps N$"):
        zerkol.steady_state(buck(), 1e-5, switching=None, dt=3e-7)


def test_an_integrator_with_a_dc_offset_has_no_steady_state():
    b = z.CircuitBuilder()
    b.add_pwm_voltage_source("V", "in", "gnd", 1.5, -0.5, F_SW, 0.5).add_inductor("L", "in", "gnd", 1e-3)
    with pytest.raises(RuntimeError, match=r"^steady_state: the period mismatch did not fall: it stays at "):
        zerkol.steady_state(b, PERIOD, switching=None, dt=DT)


@pytest.mark.parametrize("kwargs, error, text", [
    ({}, ValueError, "steady_state: dt is required for a circuit without simulation settings"),
    ({"dt": DT, "options": z.SimulationOptions(0.0, 1e-3, DT)}, ValueError, "steady_state: give either options"),
    ({"dt": DT, "periods_to_record": 0}, ValueError, "steady_state: periods_to_record must be at least 1, got 0"),
    ({"dt": DT, "max_iterations": 1.5}, TypeError, "steady_state: max_iterations must be a whole number"),
    ({"dt": DT, "tol": 0.0}, ValueError, "steady_state: tol must be finite and positive, got 0"),
])
def test_arguments_are_checked(kwargs, error, text):
    with pytest.raises(error, match="^" + text.replace("(", r"\(").replace(")", r"\)")):
        zerkol.steady_state(buck(), PERIOD, switching=None, **kwargs)


def test_a_failing_python_schedule_ends_the_search():
    circuit = buck()

    def schedule(t):
        if t > 3 * PERIOD / 2:
            raise ZeroDivisionError("schedule gave up")
        return z.SwitchStateMask(2)

    with pytest.raises(ZeroDivisionError, match="schedule gave up"):
        zerkol.steady_state(circuit, 2 * PERIOD, switching=schedule, dt=DT)


def observing_chain(circuit):
    """A chain that filters the output voltage and follows its error with a
    controller of no gain, without acting on the circuit."""
    ref = z.CxxInputRef
    chain = z.CxxBlockChain()
    chain.add_first_order_lpf(2 * PERIOD, ref.node("out"), ref.dt(), "v_f")
    chain.add_subtract(ref.const_value(4.8), ref.channel("v_f"), "err")
    chain.add_pi_controller(0.0, 0.0, -1.0, 1.0, ref.const_value(0.0), ref.channel("err"), ref.dt(), "u")
    chain.bind_nodes(circuit.builder.node_id_of)
    return chain


def test_a_chain_s_states_are_part_of_the_steady_state():
    circuit = buck()
    schedule = zerkol.switching.pwm(circuit, "S", F_SW, 0.4, phase=DT / 2)
    chain = observing_chain(circuit)
    res = zerkol.steady_state(circuit, PERIOD, switching=schedule, dt=DT, chain=chain)
    states = res.chain_states
    assert set(states) == {"low-pass filter 'v_f': output", "PI controller 'u': integral",
                           "PI controller 'u': last error"}
    # The chain is left in the steady state.
    assert chain.get_channel("v_f") == pytest.approx(states["low-pass filter 'v_f': output"], rel=1e-9)

    # A simulated start-up with the same chain: the filter settles to the same
    # value at the start of a period.
    brute_chain = observing_chain(circuit)
    graph, pool = circuit.builder.graph, circuit.builder.pool
    cache = z.PwlStateSpaceCache(graph, pool)
    cache.build(DT)
    opts = z.SimulationOptions(0.0, 300 * PERIOD, DT)
    opts.record_every = STEPS
    for name in ("enable_switching_damping", "enable_diode_forward_drop", "enable_switch_edge_timing"):
        setattr(opts, name, True)
    z.run_transient_with_chain(cache, graph, pool, opts, schedule, brute_chain, DT)
    assert brute_chain.get_channel("v_f") == pytest.approx(states["low-pass filter 'v_f': output"], rel=1e-7)
    # With no gain the controller's integral stays at 0 (an integral of a
    # non-zero mean error would have no periodic state).
    assert states["PI controller 'u': integral"] == 0.0


@pytest.mark.parametrize("add, kind", [
    (lambda c, ref: c.add_fuse(ref.node("out"), 1.0, "intact"), "a fuse"),
    (lambda c, ref: c.add_thyristor(ref.const_value(1.0), ref.node("out"), "on", 0.1), "a latching thyristor"),
])
def test_a_chain_whose_state_cannot_repeat_is_refused(add, kind):
    circuit = buck()
    chain = z.CxxBlockChain()
    chain.add_gain(2.0, z.CxxInputRef.node("out"), "twice")
    add(chain, z.CxxInputRef)
    chain.bind_nodes(circuit.builder.node_id_of)
    with pytest.raises(ValueError, match=rf"^steady_state: the chain's step 1 \({kind}\) carries a state that need "
                                         r"not repeat from one period to the next"):
        zerkol.steady_state(circuit, PERIOD, switching=None, dt=DT, chain=chain)
    with pytest.raises(TypeError, match="^steady_state: chain must be a zerkol.kernel.CxxBlockChain, not dict"):
        zerkol.steady_state(circuit, PERIOD, switching=None, dt=DT, chain={})
