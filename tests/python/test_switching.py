"""Switch schedules by name and the switching: section of circuit files."""
import numpy as np
import pytest

import zerkol
from zerkol import kernel as z
from zerkol import switching

EXAMPLES_BUCK = __import__("pathlib").Path(__file__).resolve().parents[2] / "examples" / "circuits" / "buck.yaml"


def bridge():
    """Two half-bridge legs of switch-model MOSFETs with body diodes, a load
    between them, and a freewheeling diode: switch bits in insertion order."""
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vdc", "bus", "gnd", 10.0)
      .add_mosfet_with_body_diode("Q1", "bus", "a")
      .add_mosfet_with_body_diode("Q2", "a", "gnd")
      .add_mosfet("Q3", "bus", "b")
      .add_mosfet("Q4", "b", "gnd")
      .add_resistor("Rload", "a", "b", 10.0)
      .add_diode("D1", "gnd", "a", 1e3, 1e-9))
    return zerkol.Circuit(b)


def test_switch_names_and_mask_indices():
    c = bridge()
    assert c.switch_names == ["Q1", "Q1_body", "Q2", "Q2_body", "Q3", "Q4", "D1"]
    assert [c.switch_index(n) for n in c.switch_names] == list(range(7))
    assert [c.switch_name(i) for i in range(7)] == c.switch_names
    assert c.num_switches == c.builder.graph.num_switches == 7
    mask = c.mask(["Q2", "Q3"])
    assert [mask.get(i) for i in range(7)] == [False, False, True, False, True, False, False]
    with pytest.raises(KeyError, match="did you mean 'Q1'"):
        c.switch_index("Q11")
    with pytest.raises(IndexError, match="out of range 0..6"):
        c.switch_name(7)


def on_bits(schedule, t):
    mask = schedule(t)
    return [i for i in range(mask.size) if mask.get(i)]


def test_named_schedules_drive_the_named_bits():
    c = bridge()
    T = 1e-5
    pwm = switching.pwm(c, "Q3", 1 / T, 0.25, phase=T / 2)  # phase: a delay in seconds
    assert on_bits(pwm, 0.6 * T) == [4] and on_bits(pwm, 0.9 * T) == []
    pair = switching.dead_time_pair(c, "Q1", "Q2", 1 / T, 0.5, dead_time=0.1 * T)
    assert on_bits(pair, 0.2 * T) == [0] and on_bits(pair, 0.7 * T) == [2] and on_bits(pair, 0.45 * T) == []
    psfb = switching.phase_shift_full_bridge(c, ["Q1", "Q2"], ["Q3", "Q4"], 1 / T, np.pi, 0.0)
    assert on_bits(psfb, 0.25 * T) == [0, 5]  # leg B in anti-phase
    both = switching.combine(c, pwm, switching.pwm(c, "Q1", 1 / T, 0.5))
    assert on_bits(both, 0.6 * T) == [4] and on_bits(both, 0.2 * T) == [0]


@pytest.mark.parametrize("call, message", [
    (lambda c: switching.pwm(c, "Q5", 1e3, 0.5), "no switch named 'Q5'"),
    (lambda c: switching.pwm(c, "Q1_body", 1e3, 0.5), "the engine sets a diode's state itself"),
    (lambda c: switching.pwm(c, "D1", 1e3, 0.5), "is a diode"),
    (lambda c: switching.phase_shift_full_bridge(c, ["Q1"], ["Q3", "Q4"], 1e3, 0.0, 0.0), "leg_a must be"),
    (lambda c: switching.three_phase_spwm(c, {"a": ["Q1", "Q2"]}, 1e4, 50, 0.8, 0.0), "legs must map a, b and c"),
])
def test_schedule_errors_name_the_fix(call, message):
    with pytest.raises(ValueError, match=message):
        call(bridge())


def three_phase():
    b = z.CircuitBuilder()
    b.add_voltage_source("Vdc", "bus", "gnd", 10.0)
    for leg in "abc":
        b.add_mosfet(f"H{leg}", "bus", leg).add_mosfet(f"L{leg}", leg, "gnd")
        b.add_resistor(f"R{leg}", leg, "n", 10.0)
    return zerkol.Circuit(b)


def test_section_entries_match_the_kernel_schedules():
    c = three_phase()
    section = [
        {"type": "three_phase_spwm", "legs": {"a": ["Ha", "La"], "b": ["Hb", "Lb"], "c": ["Hc", "Lc"]},
         "carrier_frequency": "10e3", "modulation_frequency": 50, "modulation_index": 0.8, "dead_time": 1e-6,
         "modulation_phase": 0.3},
    ]
    legs = z.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
    # The package's default carrier is the triangle; a section may ask for the kernel's sawtooth.
    for carrier, given in (("triangle", {}), ("sawtooth", {"carrier": "sawtooth"})):
        from_section = switching.schedule_from_section(c, [{**section[0], **given}])
        direct = z.make_three_phase_spwm_fn(10e3, 50, 0.8, legs, 6, 1e-6, 0.3, carrier=carrier)
        assert all(on_bits(from_section, t) == on_bits(direct, t) for t in np.linspace(0, 0.02, 997))
    saw, tri = (z.make_three_phase_spwm_fn(10e3, 50, 0.8, legs, 6, 1e-6, 0.3, carrier=k) for k in ("sawtooth", "triangle"))
    assert any(on_bits(saw, t) != on_bits(tri, t) for t in np.linspace(0, 0.02, 997))


def test_section_or_composes_entries():
    c = three_phase()
    section = [
        {"type": "pwm", "switch": "Ha", "frequency": 1e3, "duty": 0.5},
        {"type": "pwm", "switch": "Lb", "frequency": 1e3, "duty": 0.5, "phase": 5e-4},
    ]
    schedule = switching.schedule_from_section(c, section)
    assert on_bits(schedule, 1e-4) == [0]
    assert on_bits(schedule, 6e-4) == [3]
    single = switching.schedule_from_section(c, section[0])
    assert on_bits(single, 1e-4) == [0]
    assert switching.schedule_from_section(c, None) is None


@pytest.mark.parametrize("entry, message", [
    ({"type": "pwm", "switch": "Ha", "frequency": 1e3, "duty": 25}, r"\(pwm\): duty = 25 is outside \[0, 1\]"),
    ({"type": "pwm", "switch": "Ha", "frequency": -1e3, "duty": 0.5}, "frequency = -1000 Hz is not positive"),
    ({"type": "spwm_pair", "high": "Ha", "low": "La", "carrier_frequency": 1e4, "modulation_frequency": 50,
      "modulation_index": 0.8, "dead_time": 5e-5}, r"dead_time = 5e-05 s is not shorter than half a period \(5e-05 s"),
    ({"type": "spwm_pair", "high": "Ha", "low": "La", "carrier_frequency": 1e4, "modulation_frequency": 50,
      "modulation_index": 0.8, "dead_time": 0, "carrier": "sine"}, "carrier must be 'triangle' or 'sawtooth'"),
    ({"type": "pwn", "switch": "Ha", "frequency": 1e3, "duty": 0.5}, "did you mean 'pwm'"),
    ({"type": "pwm", "switch": "Ha", "frequency": 1e3}, "missing key 'duty'"),
    ({"type": "pwm", "switch": "Ha", "frequency": 1e3, "duty": 0.5, "phse": 0}, "did you mean 'phase'"),
    ({"type": "pwm", "switch": "Ha", "frequency": "fast", "duty": 0.5}, "frequency must be a number"),
    # A file's .nan and 1e400 (read as infinity) would leave the switch stuck.
    ({"type": "pwm", "switch": "Ha", "frequency": float("nan"), "duty": 0.5},
     r"\(pwm\): frequency = nan is not a finite number"),
    ({"type": "dead_time_pair", "high": "Ha", "low": "La", "frequency": 1e3, "duty": 0.5, "dead_time": "1e400"},
     r"\(dead_time_pair\): dead_time = inf is not a finite number"),
    ("pwm Ha", "an entry is a mapping"),
])
def test_section_errors_name_the_fix(entry, message):
    with pytest.raises(ValueError, match=message):
        switching.schedule_from_section(three_phase(), [entry])


def test_buck_file_switches_its_mosfet():
    res = zerkol.simulate(EXAMPLES_BUCK, t_end=3e-4)
    circuit = res.circuit
    assert circuit.switching_section is not None
    i_s1 = res.i("S1")
    assert i_s1.max() > 1.0 and np.abs(i_s1).min() < 1e-6  # conducts and blocks
    # The diode carries the inductor current while the MOSFET is off.
    off = np.abs(i_s1) < 1e-6
    np.testing.assert_allclose(res.i("D1")[off][50:], res.i("L1")[off][50:], rtol=1e-3, atol=1e-3)


def test_schedule_values_are_refused_with_the_fix():
    c = bridge()
    cases = [
        (lambda: switching.pwm(c, "Q3", 1e3, 1.5), "pwm: duty = 1.5 is outside [0, 1]"),
        (lambda: switching.pwm(c, "Q3", 0.0, 0.5), "pwm: frequency = 0 Hz is not positive"),
        (lambda: switching.dead_time_pair(c, "Q1", "Q2", 1e5, 0.5, 6e-6),
         "dead_time_pair: dead_time = 6e-06 s is not shorter than half a period (5e-06 s at 100000 Hz)"),
        (lambda: switching.dead_time_pair(c, "Q1", "Q2", 1e5, 0.5, -1e-9), "dead_time = -1e-09 s is negative"),
        (lambda: switching.phase_shift_full_bridge(c, ["Q1", "Q2"], ["Q3", "Q4"], 1e5, float("inf"), 0.0),
         "phase_shift_full_bridge: phase_shift = inf is not a finite number"),
        (lambda: switching.spwm_pair(c, "Q1", "Q2", 1e4, 50, 0.8, 0.0, carrier="square"),
         "spwm_pair: carrier must be 'triangle' or 'sawtooth', not 'square'"),
        (lambda: switching.npc_leg(c, ["Q1", "Q2", "Q3"], 1e4, 50, 0.8, 0.0), "npc_leg: switches must be"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as error:
            call()
        assert message in str(error.value)


def test_npc_leg_by_name_matches_the_kernel_schedule():
    b = z.CircuitBuilder()
    b.add_voltage_source("Vp", "p", "gnd", 10.0).add_voltage_source("Vn", "gnd", "m", 10.0)
    for name, a, k in (("S1", "p", "x"), ("S2", "x", "o"), ("S3", "o", "y"), ("S4", "y", "m")):
        b.add_mosfet(name, a, k)
    b.add_resistor("R", "o", "gnd", 10.0)
    c = zerkol.Circuit(b)
    entry = {"type": "npc_leg", "switches": ["S1", "S2", "S3", "S4"], "carrier_frequency": 5e3,
             "modulation_frequency": 50, "modulation_index": 0.9, "dead_time": 1e-6, "carrier_phase": 2e-5}
    for carrier in ("triangle", "sawtooth"):
        named = switching.schedule_from_section(c, {**entry, "carrier": carrier})
        direct = z.make_npc_leg_spwm_fn(5e3, 50, 0.9, 0, 1, 2, 3, 4, 1e-6, 2e-5, 0.0, carrier)
        assert all(on_bits(named, t) == on_bits(direct, t) for t in np.linspace(0, 0.02, 1999))
    with pytest.raises(ValueError, match='make_npc_leg_spwm_fn: carrier must be "sawtooth" or "triangle"'):
        z.make_npc_leg_spwm_fn(5e3, 50, 0.9, 0, 1, 2, 3, 4, 1e-6, carrier="sine")


# ---- the carrier's shape in a three-phase inverter's current ------------------------

F1, FC, M, VDC, R_LOAD, L_LOAD = 50.0, 2000.0, 0.8, 400.0, 10.0, 10e-3


def inverter():
    b = z.CircuitBuilder()
    b.add_voltage_source("Vdc", "p", "gnd", VDC)
    for leg in "abc":
        b.add_switch(f"H{leg}", "p", leg, 1e3, 1e-9).add_switch(f"L{leg}", leg, "gnd", 1e3, 1e-9)
        b.add_resistor(f"R{leg}", leg, f"x{leg}", R_LOAD).add_inductor(f"L{leg}_load", f"x{leg}", "n", L_LOAD)
    return zerkol.Circuit(b)


def thd(samples):
    spectrum = np.abs(np.fft.rfft(samples))
    return float(np.sqrt(np.sum(spectrum[2:] ** 2)) / spectrum[1])


def model_phase_current(carrier, samples_per_period, refine=128):
    """Phase a's steady-state current under the same natural-sampled
    modulation, in the frequency domain: the legs' switching functions on a
    grid `refine` times finer than the samples, the load's phase voltage
    v_a - (v_a + v_b + v_c)/3, each harmonic through R + j*h*w*L, then read
    at the sample times."""
    n = samples_per_period * refine
    t = np.arange(n) / (n * F1)
    r = np.mod(t * FC, 1.0)  # carrier position, fraction of its period
    level = np.abs(1.0 - 2.0 * r) if carrier == "triangle" else r
    on = [0.5 + 0.5 * M * np.sin(2 * np.pi * F1 * t - k * 2 * np.pi / 3) > level for k in range(3)]
    v_a = VDC * (on[0] - (on[0].astype(float) + on[1] + on[2]) / 3.0)
    h = np.arange(n // 2 + 1)
    current = np.fft.irfft(np.fft.rfft(v_a) / (R_LOAD + 1j * 2 * np.pi * F1 * h * L_LOAD), n)
    return current[::refine]


def test_three_phase_current_distortion_matches_a_model_of_the_modulation():
    circuit = inverter()
    legs = {leg: [f"H{leg}", f"L{leg}"] for leg in "abc"}
    per_period = 2000
    distortion = {}
    for carrier in ("triangle", "sawtooth"):
        schedule = switching.three_phase_spwm(circuit, legs, FC, F1, M, 0.0, carrier=carrier)
        res = zerkol.simulate(circuit, 3 / F1, 1 / (F1 * per_period), switching=schedule)
        # The last whole period, 2 periods (40 time constants) after the start from rest.
        simulated = thd(res.i("La_load")[-per_period - 1 : -1])
        modelled = thd(model_phase_current(carrier, per_period))
        assert abs(simulated - modelled) < 1e-3, (carrier, simulated, modelled)
        distortion[carrier] = simulated
    assert distortion["triangle"] < 0.8 * distortion["sawtooth"], distortion
