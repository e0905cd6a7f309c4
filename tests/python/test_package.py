"""The zerkol package: simulate, named signals, branch currents, circuit files."""
import math
import pathlib
import textwrap

import numpy as np
import pytest

import zerkol
from zerkol import kernel as z

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "circuits"


# The kernel's own commutation rules, with the package's fidelity options off.
KERNEL_RULES = dict(edge_timing=False, damping=False, forward_drop=False)


def rl_circuit():
    b = z.CircuitBuilder()
    (b.add_voltage_source("V1", "in", "gnd", 10.0)
      .add_resistor("R1", "in", "mid", 10.0)
      .add_inductor("L1", "mid", "gnd", 1e-3))
    return b


def rc_circuit():
    b = z.CircuitBuilder()
    (b.add_voltage_source("V1", "in", "gnd", 10.0)
      .add_resistor("R1", "in", "out", 1e3)
      .add_capacitor("C1", "out", "gnd", 1e-6))
    return b


def test_named_signals_follow_the_state_numbering():
    b = rl_circuit()
    res = zerkol.simulate(b, 1e-3, 1e-6)
    circuit = res.circuit
    state = np.asarray(res.kernel_result.states)
    assert res.state.shape == state.shape == (1001, 4)
    np.testing.assert_array_equal(res.t, np.asarray(res.kernel_result.times))
    for node in ("in", "mid"):
        np.testing.assert_array_equal(res.v(node), state[:, b.node_id_of(node)])
        np.testing.assert_array_equal(res[f"v({node})"], state[:, b.node_id_of(node)])
    k_l = b.pool.branch_var_id_for_inductor(2, b.graph)
    k_v = b.pool.branch_var_id_for_source(0, b.graph)
    np.testing.assert_array_equal(res["i(L1)"], state[:, k_l])
    np.testing.assert_array_equal(res.i("V1"), state[:, k_v])
    np.testing.assert_array_equal(res["v(in,mid)"], state[:, 0] - state[:, 1])
    np.testing.assert_array_equal(res["v( in , gnd )"], res.v("in"))
    np.testing.assert_array_equal(res.v("gnd"), np.zeros(1001))
    assert circuit.state_names() == ["v(in)", "v(mid)", "i(V1)", "i(L1)"]
    assert [circuit.state_index(n) for n in ("in", "mid", "V1", "L1")] == [0, 1, k_v, k_l]
    assert res.signals() == ["v(in)", "v(mid)", "i(V1)", "i(R1)", "i(L1)"]
    assert "v(mid)" in res and "v(nowhere)" not in res


def test_inductor_resistor_and_source_currents_match_the_rl_closed_form():
    # 10 V into 10 ohm + 1 mH: i = 1 A (1 - exp(-t R / L)), tau = 100 us.
    # The package's options start consistently: the inductor carries the
    # voltage the source puts across it from the first step on.
    dt = 1e-7
    res = zerkol.simulate(rl_circuit(), 5e-4, dt)
    exact = 1.0 * (1.0 - np.exp(-res.t / 1e-4))
    np.testing.assert_allclose(res.i("L1"), exact, atol=1e-6)
    np.testing.assert_allclose(res.i("R1"), exact, atol=1e-6)
    # The source carries the loop current from its - terminal to its +
    # terminal: from `in` to `gnd` through it, the current is negative.
    np.testing.assert_allclose(res.i("V1"), -exact, atol=1e-6)


def test_capacitor_current_is_the_trapezoidal_current_and_obeys_kcl():
    R, C = 1e3, 1e-6
    res = zerkol.simulate(rc_circuit(), 5e-3, 1e-6)
    i_c = res.i("C1")
    # Kirchhoff at `out`: the resistor's current is the capacitor's, step by step.
    np.testing.assert_allclose(i_c[1:], res.i("R1")[1:], rtol=1e-9, atol=1e-12)
    assert i_c[0] == 0.0  # the engine starts the capacitor's history at 0
    exact = 10.0 / R * np.exp(-res.t / (R * C))
    np.testing.assert_allclose(i_c[1:], exact[1:], rtol=2e-3)


def test_switch_current_follows_the_schedule():
    b = z.CircuitBuilder()
    (b.add_voltage_source("V1", "in", "gnd", 10.0)
      .add_switch("S1", "in", "out", 1.0, 1e-6)
      .add_resistor("R1", "out", "gnd", 4.0))
    circuit = zerkol.Circuit(b)
    f, duty, dt = 1e3, 0.3, 1e-5
    phase = dt / 2  # no edge on the time grid
    schedule = zerkol.switching.pwm(circuit, "S1", f, duty, phase)
    res = zerkol.simulate(circuit, 3e-3, dt, switching=schedule)
    on = ((res.t - phase) % (1 / f)) < duty / f
    expected = np.where(on, 10.0 / (1.0 + 4.0), 10.0 / (1e6 + 4.0))
    np.testing.assert_allclose(res.i("S1")[1:], expected[1:], rtol=1e-9)
    np.testing.assert_allclose(res.i("S1"), res.i("R1"), rtol=1e-9, atol=1e-15)
    assert on[1:].any() and (~on[1:]).any()
    # The state over the step ending at each point is the schedule's at its end.
    np.testing.assert_array_equal(res.switch_state("S1")[1:], on[1:])
    with pytest.raises(KeyError, match="did you mean 'S1'"):
        res.switch_state("S2")
    # Every edge is logged at its exact instant, 0.3 ms apart within a period.
    edges = [(t, on_) for t, name, on_, _, _ in res.switching_events if name == "S1"]
    expected = [(phase + k * 1e-3 + (0 if rising else duty * 1e-3), rising) for k in range(3) for rising in (True, False)]
    np.testing.assert_allclose([t for t, _ in edges], [t for t, _ in expected], rtol=0, atol=1e-15)
    assert [o for _, o in edges] == [o for _, o in expected]


def test_circuits_beyond_eighteen_switches_simulate():
    # 24 switches in parallel, switched one after the other: the run meets a
    # handful of the 2^24 switch states and builds only those.
    b = z.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 10.0).add_resistor("R1", "out", "gnd", 1.0)
    for k in range(24):
        b.add_switch(f"S{k}", "in", "out", 1.0, 1e-9)

    def schedule(t):
        mask = z.SwitchStateMask(24)
        mask.set(int(t * 1e4) % 24, True)
        return mask

    res = zerkol.simulate(b, 1e-3, 1e-5, switching=schedule)
    np.testing.assert_allclose(res.v("out")[1:], 10.0 * (1 + 23e-9) / (2 + 23e-9), rtol=1e-12)


def test_python_schedule_masks_are_recorded():
    b = z.CircuitBuilder()
    (b.add_voltage_source("V1", "in", "gnd", 10.0)
      .add_switch("S1", "in", "out", 1.0, 1e-6)
      .add_resistor("R1", "out", "gnd", 4.0))
    circuit = zerkol.Circuit(b)
    times = []

    def every_other_point(t):  # a schedule with state of its own
        if not times or times[-1] != t:  # the engine asks more than once per step
            times.append(t)
        return circuit.mask(["S1"] if len(times) % 2 else [])

    res = zerkol.simulate(circuit, 1e-4, 1e-5, switching=every_other_point)
    conducting = np.isclose(res.i("S1"), 2.0)
    np.testing.assert_allclose(res.i("S1"), res.i("R1"), rtol=1e-9, atol=1e-15)
    assert conducting[1:].any() and (~conducting[1:]).any()


def test_diode_current_follows_its_switching_rule():
    # Half-wave rectifier on a resistor: the diode turns on where the source
    # first exceeds V_th and stays on until its voltage falls to 0 (the
    # kernel's own rule: V_th a threshold only, options given as they are).
    b = z.CircuitBuilder()
    (b.add_sine_voltage_source("Vac", "ac", "gnd", 0.0, 10.0, 50.0)
      .add_diode("D1", "ac", "out", 100.0, 1e-9, 0.7)
      .add_resistor("R1", "out", "gnd", 100.0))
    res = zerkol.simulate(b, options=z.SimulationOptions(0.0, 0.04, 1e-5), **KERNEL_RULES)
    v_s = 10.0 * np.sin(2 * np.pi * 50.0 * res.t)
    phase = (res.t * 50.0) % 1.0
    on = (v_s > 0) & (phase >= math.asin(0.07) / (2 * np.pi))
    expected = np.where(on, v_s / (100.0 + 0.01), v_s / (1e9 + 100.0))
    np.testing.assert_allclose(res.i("D1"), expected, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(res.i("D1"), res.i("R1"), rtol=1e-6, atol=1e-12)
    # Points between 0 and V_th on the falling side conduct, on the rising side not.
    falling = (v_s > 0.05) & (v_s < 0.7) & (phase > 0.25)
    rising = (v_s > 0.05) & (v_s < 0.7) & (phase < 0.25)
    assert falling.any() and rising.any()
    assert (res.i("D1")[falling] > 1e-4).all() and (np.abs(res.i("D1")[rising]) < 1e-8).all()


def test_capacitor_current_across_damped_steps_obeys_kcl():
    # Half-wave rectifier into C || R: the package's options damp every
    # commutation step, and the capacitor's current the kernel records there
    # still closes Kirchhoff's law at `out`.
    b = z.CircuitBuilder()
    (b.add_sine_voltage_source("Vac", "ac", "gnd", 0.0, 10.0, 50.0)
      .add_diode("D1", "ac", "out", 1e3, 1e-9, 0.7)
      .add_capacitor("C1", "out", "gnd", 100e-6)
      .add_resistor("R1", "out", "gnd", 100.0))
    res = zerkol.simulate(b, 0.06, 1e-5)
    diode_events = [e for e in res.kernel_result.switching_events if not e[3]]
    assert len(diode_events) >= 6  # three periods, each a turn-on and a turn-off
    i_d, i_c, i_r = res.i("D1"), res.i("C1"), res.i("R1")
    np.testing.assert_allclose(i_d[1:], i_c[1:] + i_r[1:], rtol=0, atol=1e-9 * np.abs(i_d).max())
    assert res.v("out").max() < 10.0 - 0.7


def snubbed_buck():
    """Buck whose switch node carries an RC snubber: the snubber capacitor's
    current jumps at every edge."""
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", 48.0)
      .add_switch("S", "in", "sw", 1e3, 1e-7)
      .add_diode("D", "gnd", "sw", 1e3, 1e-7, 0.7)
      .add_resistor("Rs", "sw", "snub", 10.0)
      .add_capacitor("Cs", "snub", "gnd", 10e-9)
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "gnd", 100e-6)
      .add_resistor("R", "out", "gnd", 1.0))
    return zerkol.Circuit(b)


@pytest.mark.parametrize("damping", [False, True])
@pytest.mark.parametrize("record_every", [1, 7])
def test_capacitor_currents_of_an_edge_timed_run_obey_kcl(damping, record_every):
    # 100 kHz, duty 0.3137, 13 steps per period: every edge falls inside a
    # step, which the engine integrates in parts. Each capacitor's current
    # must close Kirchhoff's law with the currents of its neighbours, which
    # are read directly from the state (L) or from Ohm's law (R, Rs).
    circuit = snubbed_buck()
    dt = 1e-5 / 13
    opts = z.SimulationOptions(0.0, 40e-6, dt)
    opts.enable_switch_edge_timing = True
    opts.enable_switching_damping = damping
    opts.enable_diode_forward_drop = True
    opts.record_every = record_every
    res = zerkol.simulate(circuit, options=opts, switching=zerkol.switching.pwm(circuit, "S", 100e3, 0.3137))
    kernel = res.kernel_result
    assert len(kernel.device_current_branches) == 4  # S, D, Cs, C
    assert kernel.device_current_array.shape == (res.num_steps, 4)
    assert sum(e[3] for e in kernel.switching_events) >= 6  # two schedule edges a period
    i_l = res.i("L")
    np.testing.assert_allclose(res.i("C"), i_l - res.i("R"), rtol=0, atol=1e-9 * np.abs(i_l).max())
    i_rs = res.i("Rs")
    assert np.abs(i_rs).max() > 0.1  # the snubber carries current after the edges
    np.testing.assert_allclose(res.i("Cs"), i_rs, rtol=0, atol=1e-9 * np.abs(i_rs).max())


def test_diode_current_with_its_forward_drop():
    # The package's options give the diode its V_th as a forward voltage: it
    # conducts where the source exceeds 0.7 V, with i = (v_s - 0.7)/(R + 1/g_on).
    b = z.CircuitBuilder()
    (b.add_sine_voltage_source("Vac", "ac", "gnd", 0.0, 10.0, 50.0)
      .add_diode("D1", "ac", "out", 100.0, 1e-9, 0.7)
      .add_resistor("R1", "out", "gnd", 100.0))
    res = zerkol.simulate(b, 0.04, 1e-5)
    v_s = 10.0 * np.sin(2 * np.pi * 50.0 * res.t)
    expected = np.where(v_s > 0.7, (v_s - 0.7) / (100.0 + 0.01), v_s / (1e9 + 100.0))
    np.testing.assert_allclose(res.i("D1"), expected, rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose(res.i("D1"), res.i("R1"), rtol=1e-6, atol=1e-12)
    events = res.kernel_result.commutation_events
    assert [e.new_state for e in events] == [True, False, True, False]


def test_to_pandas_and_plot(tmp_path):
    res = zerkol.simulate(rc_circuit(), 1e-3, 1e-5)
    frame = res.to_pandas(["v(out)", "i(C1)"])
    assert list(frame.columns) == ["v(out)", "i(C1)"] and frame.index.name == "t"
    np.testing.assert_array_equal(frame.index.to_numpy(), res.t)
    np.testing.assert_array_equal(frame["v(out)"].to_numpy(), res.v("out"))
    assert list(res.to_pandas().columns) == res.signals()
    # The copied frame is the user's to edit; the shared one refuses in-place
    # edits instead of writing into the result.
    for copy in (True, False):
        shared = res.to_pandas(copy=copy)
        np.testing.assert_array_equal(shared.to_numpy(), np.column_stack([res[s] for s in res.signals()]))
        if copy:
            shared.iloc[1, 0] = -1.0
        else:
            with pytest.raises(ValueError, match="read-only"):
                shared.iloc[1, 0] = -1.0
        assert res[res.signals()[0]][1] != -1.0
    fig = res.plot("v(out)", "v(in)", "i(C1)")
    axes = fig.get_axes()
    assert [a.get_ylabel() for a in axes] == ["voltage [V]", "current [A]"]
    assert axes[-1].get_xlabel() == "time [ms]"
    fig.savefig(tmp_path / "rc.png")
    assert (tmp_path / "rc.png").stat().st_size > 0


def test_plot_window_panels_and_switching_bands():
    res = zerkol.simulate(EXAMPLES / "buck.yaml", t_end=3e-4)
    fig = res.plot("v(sw)", "v(out)", "i(L1)", "i(S1)", t_from=0.99995e-4, t_to=2.00005e-4, every=2)
    voltage, current = fig.get_axes()
    assert (voltage.get_ylabel(), current.get_ylabel()) == ("voltage [V]", "current [A]")
    widths = {line.get_label(): line.get_linewidth() for a in (voltage, current) for line in a.get_lines()}
    # The switch node and the switch current jump every period: thin bands.
    assert widths["v(sw)"] < widths["v(out)"] and widths["i(S1)"] < widths["i(L1)"]
    t = voltage.get_lines()[0].get_xdata()
    assert t[0] == pytest.approx(100.0) and t[-1] == pytest.approx(200.0) and len(t) == 501  # in µs
    assert zerkol._result.switching_band(res.v("sw")) and not zerkol._result.switching_band(res.v("out"))
    with pytest.raises(ValueError, match="Result.plot: t_from = 0.0002 s is after t_to = 0.0001 s"):
        res.plot("v(out)", t_from=2e-4, t_to=1e-4)


BAD_NAMES = [
    ("v(outt)", "v(out)"),
    ("i(C2)", "C1"),
    ("out", "v(out)"),
    ("v(out", "v(out)"),
    ("i(a,b)", "one component"),
]


@pytest.mark.parametrize("name, hint", BAD_NAMES)
def test_unknown_signal_names_list_close_matches(name, hint):
    res = zerkol.simulate(rc_circuit(), 1e-4, 1e-5)
    with pytest.raises(KeyError, match=hint.replace("(", r"\(").replace(")", r"\)")):
        res[name]


def test_unknown_names_in_methods():
    res = zerkol.simulate(rc_circuit(), 1e-4, 1e-5)
    with pytest.raises(KeyError, match="'R1'"):
        res.i("R11")
    with pytest.raises(KeyError, match="'out'"):
        res.v("ou")
    with pytest.raises(TypeError, match="string"):
        res.v(3)


BAD_ARGUMENTS = [
    (dict(circuit=42), TypeError, "circuit must be a CircuitBuilder"),
    (dict(t_end=None, dt=1e-6), ValueError, "t_end is required"),
    (dict(t_end=1e-3), ValueError, "dt is required"),
    (dict(t_end="1e-3", dt=1e-6), TypeError, "t_end must be a number of seconds"),
    (dict(t_end=1e-3, dt=-1.0), ValueError, "dt must be a finite positive"),
    (dict(t_end=1e-3, dt=math.nan), ValueError, "dt must be a finite positive"),
    (dict(t_end=-1e-3, dt=1e-6), ValueError, "t_end must be after t_start"),
    (dict(t_end=1e-3, dt=1e-6, switching=5), TypeError, "switching must be a schedule"),
    (dict(t_end=1e-3, dt=1e-6, options="fast"), TypeError, "options must be a zerkol.kernel.SimulationOptions"),
    (dict(t_end=1e-3, dt=1e-6, switch_fn=None), TypeError, "switching="),
    (dict(t_end=1e-3, dt=1e-6, start_from_dc=True), TypeError, "did you mean 'start_from_dc_op'"),
    (dict(t_end=1e-3, dt=1e-6, progress="yes"), TypeError, "progress must be True, False or a callable"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD_ARGUMENTS)
def test_bad_arguments_name_the_fix(kwargs, error, message):
    kwargs = dict(kwargs)
    circuit = kwargs.pop("circuit", rc_circuit())
    with pytest.raises(error, match=message):
        zerkol.simulate(circuit, **kwargs)


def test_given_options_are_used_as_they_are():
    opts = z.SimulationOptions(0.0, 1e-4, 1e-5)
    opts.max_event_iterations = 3
    opts.enable_switching_damping = True
    res = zerkol.simulate(rc_circuit(), options=opts)
    assert res.num_steps == 11
    with pytest.raises(ValueError, match="either options or t_end/dt"):
        zerkol.simulate(rc_circuit(), 1e-3, options=opts)


FIELDS = {"edge_timing": "enable_switch_edge_timing", "damping": "enable_switching_damping",
          "forward_drop": "enable_diode_forward_drop"}


def test_option_keywords_compose_with_built_and_given_options():
    circuit = zerkol.Circuit(rc_circuit())
    built = zerkol._simulate.build_options
    # Built options: the package's defaults, then the keywords.
    opts = built(circuit, 1e-4, 1e-6, 0.0, None, {"record_every": 10, "damping": False})
    assert (opts.record_every, opts.enable_switching_damping, opts.enable_switch_edge_timing) == (10, False, True)
    # Given options: a copy, the keywords on top, the caller's object untouched.
    given = z.SimulationOptions(0.0, 1e-4, 1e-6)
    opts = built(circuit, None, None, 0.0, given, {"edge_timing": True, "damping": True, "forward_drop": True,
                                                   "record_every": 3})
    assert [getattr(opts, f) for f in FIELDS.values()] == [True, True, True] and opts.record_every == 3
    assert [getattr(given, f) for f in FIELDS.values()] == [False] * 3 and given.record_every == 1
    # Given with every fidelity option off: a warning saying how to turn them on,
    # unless the keywords say they are meant to be off.
    with pytest.warns(UserWarning, match="edge timing, damping and forward drop all off.*edge_timing=True"):
        built(circuit, None, None, 0.0, given, {"record_every": 3})
    assert not built(circuit, None, None, 0.0, given, {"damping": False}).enable_switching_damping
    # A run keeps every tenth point (and the last).
    res = zerkol.simulate(rc_circuit(), 1e-4, 1e-6, record_every=10)
    assert res.num_steps == 11 and res.t[-1] == pytest.approx(1e-4)


@pytest.mark.parametrize("keywords, error, message", [
    ({"record_every": 0}, ValueError, "record_every must be at least 1"),
    ({"record_every": 2.5}, TypeError, "record_every must be a whole number"),
    ({"damping": "yes"}, TypeError, "damping must be True or False"),
    ({"max_abs_state": -1.0}, ValueError, "max_abs_state must be positive"),
])
def test_option_keywords_are_checked(keywords, error, message):
    with pytest.raises(error, match=f"simulate: {message}"):
        zerkol.simulate(rc_circuit(), 1e-4, 1e-6, **keywords)


def test_package_built_options_turn_on_the_fidelity_options(monkeypatch):
    # Whatever fidelity options this kernel offers are turned on; a kernel
    # without them runs with the options it has.
    built = zerkol._simulate.build_options(zerkol.Circuit(rc_circuit()), 1e-3, 1e-6, 0.0, None)
    for name in zerkol.FIDELITY_OPTIONS:
        if hasattr(built, name):
            assert getattr(built, name) is True

    class Options:
        enable_switching_damping = False
        enable_diode_forward_drop = False

    opts = Options()
    assert zerkol._simulate.turn_on_fidelity(opts, frozenset({"enable_diode_forward_drop"})) == [
        "enable_switching_damping"]
    assert opts.enable_switching_damping is True and opts.enable_diode_forward_drop is False


def test_package_options_place_gate_edges_between_grid_points():
    # The buck of snubbed_buck at 20 steps per period, edges off the grid:
    # with the options the package builds the average output matches a run
    # at 2000 steps per period; with edge timing off (the rest as built) the
    # edges move to the grid and the average is far off.
    circuit = snubbed_buck()
    period, duty = 1e-5, 0.3137
    schedule = zerkol.switching.pwm(circuit, "S", 1 / period, duty, phase=0.37 * period / 20)
    x0 = np.zeros(circuit.state_size)
    x0[circuit.node_id("out")] = x0[circuit.state_index("L")] = duty * 48.0
    window = 100 * period

    def mean_output(res, steps_per_period):
        return res.v("out")[-40 * steps_per_period - 1 : -1].mean()

    built = zerkol.simulate(circuit, window, period / 20, switching=schedule, initial_state=x0)
    fine = zerkol._simulate.build_options(circuit, window, period / 2000, 0.0, None)
    reference = mean_output(zerkol.simulate(circuit, options=fine, switching=schedule, initial_state=x0), 2000)
    snapped_opts = zerkol._simulate.build_options(circuit, window, period / 20, 0.0, None)
    snapped_opts.enable_switch_edge_timing = False
    snapped = zerkol.simulate(circuit, options=snapped_opts, switching=schedule, initial_state=x0)
    assert abs(mean_output(built, 20) / reference - 1) < 5e-4
    assert abs(mean_output(snapped, 20) / reference - 1) > 5e-3


RC_FILE = """
circuit:
  nodes: [in, out]
  devices:
    - {type: voltage_source, name: V1, V: 10, from: in, to: gnd}
    - {type: resistor, name: R1, R: 1000, from: in, to: out}
    - {type: capacitor, name: C1, C: 1e-6, from: out, to: gnd}
simulation:
  t_end: 1e-3
  dt: 1e-5
  max_event_iterations: 7
"""


def test_yaml_file_settings_and_overrides(tmp_path):
    path = tmp_path / "rc.yaml"
    path.write_text(RC_FILE, encoding="utf-8")
    res = zerkol.simulate(path)
    assert res.num_steps == 101 and res.t[-1] == pytest.approx(1e-3)
    res = zerkol.simulate(str(path), t_end=2e-4)
    assert res.num_steps == 21
    res = zerkol.simulate(z.load_yaml_file(str(path)), dt=2e-5)
    assert res.num_steps == 51
    circuit = zerkol.load(path)
    assert circuit.options.max_event_iterations == 7
    assert circuit.options_keys == {"t_end", "dt", "max_event_iterations"}


@pytest.mark.parametrize("line, bad, guess", [
    ("    - {type: diode, name: D1, anode: in, cathode: out, g_on: 1, g_off: 1e-9, Vth: 0.7}", "Vth", "V_th"),
    ("    - {type: resistor, name: R2, R: 1, from: out, to: gnd, tolerence: 0.1}", "tolerence", None),
])
def test_keys_the_loader_ignores_are_reported(tmp_path, line, bad, guess):
    text = RC_FILE.replace("simulation:", line + "\nsimulation:")
    path = tmp_path / "c.yaml"
    path.write_text(text, encoding="utf-8")
    with pytest.warns(UserWarning, match=f"key '{bad}' is not read") as record:
        zerkol.load(path)
    assert len(record) == 1
    if guess:
        assert f"did you mean '{guess}'" in str(record[0].message)


def test_misspelled_simulation_and_top_level_keys_are_reported(tmp_path):
    text = RC_FILE.replace("max_event_iterations", "max_event_iteration") + "swiching: []\n"
    path = tmp_path / "c.yaml"
    path.write_text(text, encoding="utf-8")
    with pytest.warns(UserWarning) as record:
        zerkol.load(path)
    messages = [str(r.message) for r in record]
    assert len(messages) == 2
    assert any(m.endswith("c.yaml: simulation: key 'max_event_iteration' is not read; did you mean "
                          "'max_event_iterations'?") for m in messages)
    assert any(m.endswith("c.yaml: key 'swiching' is not read; did you mean 'switching'?") for m in messages)


# The kernel's reader kept the first of two values under one key, PyYAML the
# last: both readers refuse a key given twice, naming it, wherever it is.
@pytest.mark.parametrize("edit, error, message", [
    (lambda t: t.replace("  dt: 1e-5", "  dt: 1e-5\n  dt: 2e-5"), RuntimeError,
     "the key 'dt' appears twice in 'simulation:'"),
    (lambda t: t + "switching:\n  type: pwm\n  type: pwm\n", ValueError,
     r"the key 'type' appears twice in one mapping \(line \d+\); keep one of them"),
])
def test_keys_given_twice_are_refused(tmp_path, edit, error, message):
    path = tmp_path / "c.yaml"
    path.write_text(edit(RC_FILE), encoding="utf-8")
    with pytest.raises(error, match=message):
        zerkol.load(path)


def test_merged_keys_may_be_overridden(tmp_path):
    text = RC_FILE + "switching:\n  - &base {type: pwm, switch: S1, frequency: 1e3, duty: 0.5}\n"
    path = tmp_path / "c.yaml"
    path.write_text(text + "  - {<<: *base, duty: 0.25}\n", encoding="utf-8")
    circuit = zerkol.load(path)
    assert circuit.switching_section[1]["duty"] == 0.25


def test_bad_files_raise():
    with pytest.raises(FileNotFoundError, match="no such file"):
        zerkol.load("/nonexistent/circuit.yaml")
    with pytest.raises(TypeError, match="os.PathLike"):
        zerkol.load(3)


def test_diode_conducting_from_the_operating_point():
    # Started from the DC operating point the diode conducts from the first
    # point, though its on-state voltage (i / g_on) is below V_th.
    b = z.CircuitBuilder()
    (b.add_voltage_source("V1", "in", "gnd", 10.0)
      .add_diode("D1", "in", "out", 100.0, 1e-9, 0.7)
      .add_resistor("R1", "out", "gnd", 100.0))
    res = zerkol.simulate(b, options=z.SimulationOptions(0.0, 1e-4, 1e-5), start_from_dc_op=True, **KERNEL_RULES)
    assert 0 < res.v("in", "out")[0] < 0.7
    np.testing.assert_allclose(res.i("D1"), 10.0 / 100.01, rtol=1e-9)
    np.testing.assert_allclose(res.i("R1"), 10.0 / 100.01, rtol=1e-9)
    # With the package's options it drops its forward voltage from the start.
    res = zerkol.simulate(b, 1e-4, 1e-5, start_from_dc_op=True)
    np.testing.assert_allclose(res.v("in", "out"), 0.7 + 9.3 / 100.01 / 100.0, rtol=1e-9)
    np.testing.assert_allclose(res.i("D1"), 9.3 / 100.01, rtol=1e-9)
    np.testing.assert_allclose(res.i("R1"), 9.3 / 100.01, rtol=1e-9)


def test_bridge_diode_currents_satisfy_kirchhoff():
    # Diodes commutate in pairs, with on-state voltages below V_th: each
    # node's currents must still add up to zero at every point.
    b = z.CircuitBuilder()
    (b.add_sine_voltage_source("Vac", "a", "b", 0.0, 10.0, 50.0)
      .add_diode("D1", "a", "p", 100.0, 1e-9, 0.7)
      .add_diode("D2", "b", "p", 100.0, 1e-9, 0.7)
      .add_diode("D3", "n", "a", 100.0, 1e-9, 0.7)
      .add_diode("D4", "n", "b", 100.0, 1e-9, 0.7)
      .add_resistor("R1", "p", "n", 100.0)
      .add_capacitor("C1", "p", "n", 100e-6)
      .add_resistor("Rg", "n", "gnd", 1e3))
    res = zerkol.simulate(b, 0.04, 1e-5)
    i = {name: res.i(name) for name in ("Vac", "D1", "D2", "D3", "D4", "R1", "C1", "Rg")}
    scale = np.abs(i["R1"]).max()
    assert scale > 0.05
    for node_sum in (i["D1"] + i["D2"] - i["R1"] - i["C1"],          # p
                     i["Vac"] + i["D1"] - i["D3"],                    # a
                     -i["Vac"] + i["D2"] - i["D4"],                   # b
                     i["D3"] + i["D4"] - i["R1"] - i["C1"] + i["Rg"]):  # n
        assert np.abs(node_sum).max() < 1e-9 * scale
    assert (i["D1"] > 1e-3).any() and (i["D2"] > 1e-3).any()


def test_capacitor_current_of_a_decimated_run_is_the_engine_current():
    whole = zerkol.simulate(rc_circuit(), 5e-3, 1e-6)
    res = zerkol.simulate(rc_circuit(), 5e-3, 1e-6, record_every=10)
    assert res.num_steps == 501
    # At each kept point the current is the one of the run that kept every
    # point, and it is the resistor's (Kirchhoff's law at `out`).
    np.testing.assert_allclose(res.i("C1"), whole.i("C1")[::10], rtol=0, atol=1e-12)
    np.testing.assert_allclose(res.i("C1")[1:], res.i("R1")[1:], rtol=0, atol=1e-12)


def test_transformer_dotted_ends_are_p_from_and_s_from(tmp_path):
    # A sine across the primary (p_from -> p_to), the secondary nearly open:
    # v(s_from) - v(s_to) = (M / L_p) * v_p, in phase, when p_from and s_from
    # are the dotted ends (currents entering them aid each other's flux).
    L_p, L_s, k = 1e-3, 4e-3, 0.95
    b = z.CircuitBuilder()
    (b.add_sine_voltage_source("V1", "a", "gnd", 0.0, 10.0, 1e3)
      .add_transformer("T1", "a", "gnd", "s", "gnd", L_p, L_s, k)
      .add_resistor("Rs", "s", "gnd", 1e9))
    res = zerkol.simulate(b, 2e-3, 1e-6)
    np.testing.assert_allclose(res.v("s"), k * np.sqrt(L_s / L_p) * res.v("a"), rtol=1e-6, atol=1e-6)
    # The schematic draws the two windings coupled, each with its dot.
    from zerkol import schematic

    circuit = zerkol.Circuit(b)
    assert schematic.transformer_windings(circuit.components) == {"T1": ("T1.p", "T1.s")}
    schematic.draw(circuit, tmp_path / "t.svg")
    svg = (tmp_path / "t.svg").read_text()
    assert "T1.p" in svg and "T1.s" in svg and "stroke-dasharray" in svg


def boost_from_a_script():
    b = z.CircuitBuilder()
    b.add_voltage_source("Vin", "in", "gnd", 12.0)
    b.add_inductor("L1", "in", "sw", 33e-6)
    b.add_switch("S1", "sw", "gnd", 1e3, 1e-9)
    b.add_diode("D1", "sw", "out", 1e3, 1e-9, 0.0)
    b.add_capacitor("C1", "out", "gnd", 47e-6)
    b.add_resistor("R1", "out", "gnd", 10.0)
    return zerkol.Circuit(b)


def test_boost_with_edges_on_the_grid_from_a_script():
    # dt = T/200 in floating point puts every carrier edge on a grid point
    # within rounding; the output is the converged 23.988 V (a lost edge
    # keeps the switch on for whole periods and reads ~26 V).
    circuit = boost_from_a_script()
    f = 200e3
    res = zerkol.simulate(circuit, 4e-3, (1 / f) / 200, switching=zerkol.switching.pwm(circuit, "S1", f, 0.5))
    v = res.v("out")
    assert np.mean(v[res.t > 3e-3]) == pytest.approx(23.988, rel=2e-3)


def test_package_options_start_consistently_and_bound_the_state():
    # 1 A into 1 uF: exact from the first step, at any step count.
    b = z.CircuitBuilder()
    b.add_current_source("I1", "a", "gnd", 1.0)
    b.add_capacitor("C1", "a", "gnd", 1e-6)
    for steps in (1, 3, 10):
        res = zerkol.simulate(zerkol.Circuit(b), 10e-6, 10e-6 / steps)
        np.testing.assert_allclose(res.v("a"), res.t * 1e6, rtol=1e-12, atol=1e-12)
    # An amplifier of gain 2 feeding its input capacitor through a resistor
    # grows as exp(t/RC) without bound: an error at 1e9 V, not a result.
    grow = z.CircuitBuilder()
    grow.add_current_source("I1", "a", "gnd", 1e-3)
    grow.add_capacitor("C1", "a", "gnd", 1e-6)
    grow.add_vcvs("E1", "a", "gnd", "amp", "gnd", 2.0)
    grow.add_resistor("R1", "amp", "a", 1.0)
    with pytest.raises(RuntimeError, match=r"exceeds max_abs_state=1e\+09 at t="):
        zerkol.simulate(zerkol.Circuit(grow), 40e-6, 1e-7)
