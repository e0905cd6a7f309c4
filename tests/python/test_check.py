"""Circuit.check: values that cannot be meant, and wiring that is rarely meant."""
import pathlib
import warnings

import pytest

import zerkol
from zerkol import kernel as z

BUCK = (pathlib.Path(__file__).resolve().parents[2] / "examples" / "circuits" / "buck.yaml").read_text()
PWM_VIN = "{type: pwm_voltage_source, name: Vin, v_high: 48, v_low: 0, frequency: 1e3, duty: 0.5, from: vin, to: gnd}"
VIN = "{type: voltage_source, name: Vin, V: 48, from: vin, to: gnd}"


def buck_file(tmp_path, old=None, new=None):
    text = BUCK if old is None else BUCK.replace(old, new)
    assert old is None or text != BUCK
    path = tmp_path / "buck.yaml"
    path.write_text(text)
    return path


# The buck of examples/circuits/buck.yaml with one thing changed, and a
# fragment of the error message each change gives.
BAD_VALUES = [
    ("C: 100e-6", "C: -1e-6", "C1: C = -1e-06 F is not positive"),
    ("L: 22e-6", "L: 0", "L1: L = 0 H is not positive"),
    ("L: 22e-6", "L: -22e-6", "L1: L = -2.2e-05 H is not positive"),
    ("R: 1.0", "R: -1.0", "Rload: R = -1 ohm is negative"),
    ("R_on: 0.01", "R_on: -0.01", "S1: g_on = -100 S is negative"),
    ("g_off: 1e-9", "g_off: -1e-9", "D1: g_off = -1e-09 S is negative"),
    (VIN, PWM_VIN.replace("duty: 0.5", "duty: 1.5"), "Vin: duty = 1.5 is outside [0, 1]"),
    (VIN, PWM_VIN.replace("frequency: 1e3", "frequency: -1e3"), "Vin: frequency = -1000 Hz is not positive"),
    ("duty: 0.25", "duty: 1.5", "switching[0] (pwm): duty = 1.5 is outside [0, 1]"),
    ("frequency: 100e3", "frequency: -100e3", "switching[0] (pwm): frequency = -100000 Hz is not positive"),
    ("frequency: 100e3", "frequency: 0", "frequency = 0 Hz is not positive"),
    ("phase: 5e-8", "phase: .nan", "switching[0] (pwm): phase = nan is not a finite number"),
]


@pytest.mark.parametrize("old, new, message", BAD_VALUES)
def test_bad_values_are_refused_before_any_run(tmp_path, old, new, message):
    path = buck_file(tmp_path, old, new)
    circuit = zerkol.load(path)
    with pytest.raises(ValueError, match="Circuit.check: ") as error:
        circuit.check()
    assert message in str(error.value) and str(path) in str(error.value)
    steps = []
    with pytest.raises(ValueError, match=message.replace("[", r"\[").replace("(", r"\(").replace(")", r"\)")):
        zerkol.simulate(circuit, 1e-6, 1e-7, step_observer=lambda t, x: steps.append(t))
    assert steps == []  # the run never started


def test_every_bad_value_is_named_at_once(tmp_path):
    text = BUCK.replace("C: 100e-6", "C: -1e-6").replace("R: 1.0", "R: -2")
    circuit = zerkol.load(buck_file(tmp_path, BUCK, text))
    with pytest.raises(ValueError, match="C1: C = -1e-06 F.*; Rload: R = -2 ohm"):
        circuit.check()


def test_check_false_runs_anyway(tmp_path):
    circuit = zerkol.load(buck_file(tmp_path, "R: 1.0", "R: -1.0"))
    assert zerkol.simulate(circuit, 1e-6, 1e-7, check=False).num_steps == 11


def flyback(snubber=False):
    # 48 V, 100 kHz, 100 uH : 25 uH, k = 0.99: the leakage's current has no
    # path when S turns off unless a capacitor sits across the switch.
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "vin", "gnd", 48.0)
      .add_transformer("T1", "vin", "drain", "gnd", "sec", 100e-6, 25e-6, 0.99)
      .add_switch("S", "drain", "gnd", 1e3, 1e-9)
      .add_diode("D", "sec", "out", 1e3, 1e-9)
      .add_capacitor("C", "out", "gnd", 10e-6)
      .add_resistor("R", "out", "gnd", 10.0))
    if snubber:
        b.add_capacitor("Csn", "drain", "gnd", 1e-9)
    return zerkol.Circuit(b)


def caught(call):
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        call()
    assert all(issubclass(w.category, zerkol.CircuitWarning) for w in seen)
    return [str(w.message) for w in seen]


MISSPELT_OUT = ("{type: resistor, name: Rload, R: 1.0, from: out, to: gnd}",
                "{type: resistor, name: Rload, R: 1.0, from: outt, to: gnd}")


def test_wiring_warnings(tmp_path):
    # A misspelt node in a file that declares its nodes.
    [message] = caught(zerkol.load(buck_file(tmp_path, *MISSPELT_OUT)).check)
    assert "node 'outt' of Rload is not in the circuit's nodes: list (vin, sw, out); did you mean 'out'?" in message
    # The same in Python: a node only one terminal touches.
    b = z.CircuitBuilder()
    (b.add_voltage_source("V1", "in", "gnd", 10.0).add_resistor("R1", "in", "out", 1e3)
      .add_capacitor("C1", "out", "gnd", 1e-6).add_resistor("R2", "outt", "gnd", 1e3))
    [message] = caught(zerkol.Circuit(b).check)
    assert "node 'outt' is touched only by R2, so no current flows through it; did you mean 'out'?" in message
    # An inductor a switch interrupts, worded by the run's damping.
    [message] = caught(flyback().check)
    assert message == (
        "Circuit.check: the energy of T1.p is absorbed by damping at each turn-off; add a clamp or snubber to see "
        "the spike (S interrupts its current, and no capacitor, diode or resistor gives it another path)")
    opts = z.SimulationOptions(0.0, 1e-6, 1e-8)
    [message] = caught(lambda: flyback().check(opts))
    assert "interrupted at each turn-off of S" in message and "without damping" in message
    # A gate driven by a source alone is not a dangling node; a snubber gives
    # the leakage a path; the example buck's diode carries its inductor.
    gate = z.CircuitBuilder()
    (gate.add_voltage_source("Vd", "d", "gnd", 5.0).add_voltage_source("Vg", "g", "gnd", 5.0)
      .add_mosfet_level1("M", "d", "gnd", "g", 1.0, 2.0))
    for quiet in (flyback(snubber=True), zerkol.Circuit(gate), zerkol.load(buck_file(tmp_path))):
        assert caught(quiet.check) == []


def test_simulate_warns_and_still_runs():
    circuit = flyback()
    with pytest.warns(zerkol.CircuitWarning, match="the energy of T1.p"):
        res = zerkol.simulate(circuit, 2e-5, 1e-7, switching=zerkol.switching.pwm(circuit, "S", 1e5, 0.4))
    assert res.num_steps == 201


def test_duplicate_names_are_refused():
    b = z.CircuitBuilder()
    (b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1.0)
      .add_resistor("R1", "out", "gnd", 2.0).add_capacitor("V1", "out", "gnd", 1e-6))
    with pytest.raises(ValueError, match="'V1' names branches 0, 3; 'R1' names branches 1, 2; give each device"):
        zerkol.Circuit(b)
    with pytest.raises(ValueError, match="component names must be unique"):
        zerkol.simulate(b, 1e-6, 1e-7)


def test_a_circuit_follows_its_builder_and_a_result_keeps_its_own():
    b = z.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 10.0).add_resistor("R1", "in", "mid", 10.0)
    b.add_inductor("L1", "mid", "gnd", 1e-3)
    circuit = zerkol.Circuit(b)
    res = zerkol.simulate(circuit, 1e-4, 1e-6)
    before = res.i("L1").copy()
    # A new node and a new source move the inductor's state column.
    b.add_voltage_source("V2", "aux", "gnd", 3.0).add_resistor("R2", "aux", "gnd", 1.0)
    assert circuit.state_index("L1") == 5 and circuit.state_index("V2") == 4
    assert circuit.state_size == 6 and "aux" in circuit.node_names
    # The result reads the columns of the circuit that ran.
    assert res.circuit.state_index("L1") == 3
    assert (res.i("L1") == before).all() and res.i("L1")[-1] > 0.6
    again = zerkol.simulate(circuit, 1e-4, 1e-6)
    assert again.i("V2")[-1] == pytest.approx(-3.0) and again.i("L1")[-1] == pytest.approx(before[-1])
    # A name added to the builder twice is caught when the circuit is next used.
    b.add_resistor("R2", "aux", "gnd", 1.0)
    with pytest.raises(ValueError, match="'R2' names branches"):
        circuit.state_index("L1")
