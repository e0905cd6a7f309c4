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
    from_section = switching.schedule_from_section(c, section)
    legs = z.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5)
    direct = z.make_three_phase_spwm_fn(10e3, 50, 0.8, legs, 6, 1e-6, 0.3)
    for t in np.linspace(0, 0.02, 997):
        assert on_bits(from_section, t) == on_bits(direct, t)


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
    ({"type": "pwn", "switch": "Ha", "frequency": 1e3, "duty": 0.5}, "did you mean 'pwm'"),
    ({"type": "pwm", "switch": "Ha", "frequency": 1e3}, "missing key 'duty'"),
    ({"type": "pwm", "switch": "Ha", "frequency": 1e3, "duty": 0.5, "phse": 0}, "did you mean 'phase'"),
    ({"type": "pwm", "switch": "Ha", "frequency": "fast", "duty": 0.5}, "frequency must be a number"),
    # A file's .nan and 1e400 (read as infinity) would leave the switch stuck.
    ({"type": "pwm", "switch": "Ha", "frequency": float("nan"), "duty": 0.5},
     r"pwm: frequency = nan is not a finite number; give the switching frequency in hertz"),
    ({"type": "dead_time_pair", "high": "Ha", "low": "La", "frequency": 1e3, "duty": 0.5, "dead_time": "1e400"},
     r"dead_time_pair: dead_time = inf is not a finite number; give the dead time in seconds"),
    ({"type": "spwm_pair", "high": "Ha", "low": "La", "carrier_frequency": 1e4, "modulation_frequency": 50,
      "modulation_index": float("nan"), "dead_time": 0}, "spwm_pair: modulation_index = nan is not a finite"),
    ({"type": "phase_shift_full_bridge", "leg_a": ["Ha", "La"], "leg_b": ["Hb", "Lb"], "frequency": 1e3,
      "phase_shift": float("-inf"), "dead_time": 0}, "phase_shift = -inf is not a finite number; give the angle"),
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
