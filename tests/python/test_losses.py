"""Loss tables, device files and thermal networks through the module and the package."""

import math
import pathlib

import numpy as np
import pytest

import _zerkol as z
import zerkol

DEVICES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "devices"


def test_tables_broadcast_over_arrays_and_keep_their_shapes():
    table = z.ConductionTable([0.0, 10.0, 100.0], [25.0, 125.0], [[0.0, 0.5, 1.5], [0.0, 0.6, 2.0]])
    assert table.v_on_V.shape == (2, 3)
    i = np.array([[5.0, 50.0], [-5.0, 200.0]])
    # At 75 degC, halfway between the rows: 0.55 V at 10 A, 1.75 V at 100 A,
    # linear between and beyond.
    expected = np.array([[0.275, 0.55 + 1.2 * 40 / 90], [0.275, 0.55 + 1.2 * 190 / 90]])
    np.testing.assert_allclose(table.voltage(i, 75.0), expected, rtol=1e-14)
    np.testing.assert_allclose(table.power(i, 75.0), expected * np.abs(i), rtol=1e-14)

    e = z.EnergyTable([600.0], [0.0, 50.0], [25.0, 125.0], [[[0.0, 2e-3]], [[0.0, 3e-3]]])
    assert e.energy_J.shape == (2, 1, 2)
    np.testing.assert_allclose(e.energy(np.array([300.0, 600.0, 0.0]), 25.0, 125.0), [0.75e-3, 1.5e-3, 0.0])
    fet = z.two_parameter_conduction([0.7, 0.5], [0.01, 0.02], [25.0, 125.0])
    assert fet.voltage(100.0, 125.0) == pytest.approx(2.5, rel=1e-14)


@pytest.mark.parametrize(
    "make, error, match",
    [
        (lambda: z.ConductionTable([0.0, 1.0], [25.0, 125.0], [[0.0, 1.0]]), ValueError, "1 rows for 2 temperatures"),
        (lambda: z.ConductionTable([1.0, 0.0], [25.0], [[0.0, 1.0]]), ValueError, "not strictly increasing"),
        (lambda: z.EnergyTable([600.0], [0.0, 50.0], [25.0], [[0.0, 1e-3]]), TypeError, "incompatible constructor arguments"),
        (lambda: z.EnergyTable([600.0], [0.0, 50.0], [25.0], [[[0.0]]]), ValueError, "must nest"),
        (lambda: z.EnergyTable([600.0], [0.0, 50.0], [25.0], [[[0.0, -1.0]]]), ValueError, "is negative"),
        (lambda: z.FosterChain([0.1], []), ValueError, "FosterChain: the Foster chain has 1 R and 0 tau"),
        (lambda: z.CauerChain([-0.1], [1.0]), ValueError, "R = -0.1 K/W"),
        (lambda: z.ThermalNetwork([("Q1", z.FosterChain([0.1], [1.0]), 2)]), ValueError, "sits on heat sink #2"),
        (lambda: z.load_device_string("kind: igbt"), RuntimeError, "a igbt needs its transistor: section"),
        (lambda: zerkol.load_device("no/such/device.yaml"), FileNotFoundError, "no such file"),
    ],
)
def test_invalid_descriptions_raise(make, error, match):
    with pytest.raises(error, match=match):
        make()


def test_example_devices_load_through_the_package():
    igbt = zerkol.load_device(DEVICES / "igbt_1200v_75a.yaml")
    assert (igbt.kind, igbt.name) == ("igbt", "ZK-IG75R12 (invented example)")
    on, off = igbt.transistor.losses.turn_on, igbt.transistor.losses.turn_off
    assert on.energy(600.0, 75.0, 125.0) + off.energy(600.0, 75.0, 125.0) == pytest.approx(14.3e-3, rel=1e-12)
    assert isinstance(igbt.diode.junction_to_case, z.FosterChain)
    assert igbt.diode.junction_to_case.resistance == pytest.approx(0.6)
    fet = zerkol.load_device(str(DEVICES / "mosfet_100v.yaml"))
    assert fet.diode.junction_to_case is None
    assert fet.transistor.losses.recovery is None and fet.diode.losses.recovery is not None


def test_thermal_network_and_its_steady_state_from_python():
    foster = z.FosterChain([0.1, 0.4], [1e-3, 1e-2])
    sink = z.CauerChain([0.2], [5.0])
    net = z.ThermalNetwork([("Q1", foster, 0), ("D1", foster, 0)], [("hs", sink)])
    assert net.num_junctions == 2 and net.num_heat_sinks == 1
    net.advance(1e-3, [10.0, 0.0])
    # The Foster terms and the sink's single pole, all from rest.
    sink_rise = 10.0 * 0.2 * -math.expm1(-1e-3 / 1.0)
    assert net.heat_sink_rise(0) == pytest.approx(sink_rise, rel=1e-12)
    assert net.junction_rise(0) == pytest.approx(
        10.0 * (0.1 * -math.expm1(-1.0) + 0.4 * -math.expm1(-0.1)) + sink_rise, rel=1e-12
    )
    assert net.junction_rise(1) == pytest.approx(sink_rise, rel=1e-12)
    with pytest.raises(IndexError, match="no junction 2 of 2"):
        net.junction_rise(2)
    with pytest.raises(ValueError, match="1 powers for 2 junctions"):
        net.advance(1e-3, [1.0])
    saved = net.state
    net.reset()
    assert net.junction_rise(0) == 0.0
    net.state = saved
    assert net.heat_sink_rise(0) == pytest.approx(sink_rise, rel=1e-12)

    # Losses rising with temperature, P = 20*(1 + 0.01*(T - 25)) W on Q1 only:
    # T = 40 + 0.7*P, so T - 25 = (15 + 14)/(1 - 0.14).
    found = z.thermal_steady_state(net, 40.0, lambda T: [20.0 * (1 + 0.01 * (T[0] - 25.0)), 0.0], tol_K=1e-9)
    assert found.junction_temperature_C[0] == pytest.approx(25.0 + 29.0 / 0.86, abs=1e-8)
    assert found.junction_temperature_C[1] == pytest.approx(40.0 + 0.2 * found.junction_power_W[0], abs=1e-8)
    with pytest.raises(RuntimeError, match="did not settle within 3 iterations"):
        z.thermal_steady_state(net, 40.0, lambda T: [T[0] ** 2, 0.0], max_iterations=3)
    with pytest.raises(ZeroDivisionError):
        z.thermal_steady_state(net, 40.0, lambda T: [1 / 0, 0.0])


def _buck_with_body_diode():
    b = z.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 48.0)
    b.add_mosfet_with_body_diode("S1", "in", "sw", 5e-3)
    b.add_mosfet_with_body_diode("S2", "sw", "gnd", 5e-3)
    b.add_igbt("Q1", "in", "x", 1e-3)
    b.add_diode("DQ1", "x", "in", 100.0, 1e-9)
    b.add_inductor("L1", "sw", "out", 22e-6)
    b.add_resistor("R1", "out", "gnd", 2.0)
    return zerkol.Circuit(b)


def test_losses_place_parts_junctions_and_meters_on_the_circuit():
    circ = _buck_with_body_diode()
    fet = DEVICES / "mosfet_100v.yaml"
    setup = zerkol.Losses(
        {
            "S1": {"file": fet, "heat_sink": "hs"},                      # S1_body takes the diode part, same die
            "S2": {"file": fet, "temperature_C": 90.0},                  # held at 90 degC, body diode too
            "Q1": {"file": DEVICES / "igbt_1200v_75a.yaml", "diode": "DQ1", "heat_sink": "hs"},
        },
        heat_sinks={"hs": {"foster": {"R_K_per_W": [0.2, 0.3], "tau_s": [1.0, 20.0]}}},
        ambient_C=40.0,
    )
    plan = setup.plan(circ)
    assert [(n, b, j, T) for n, b, _, j, T in plan.devices] == [
        ("S1", 1, 0, 25.0), ("S1_body", 2, 0, 25.0), ("S2", 3, -1, 90.0), ("S2_body", 4, -1, 90.0),
        ("Q1", 5, 1, 25.0), ("DQ1", 6, 2, 25.0),
    ]
    assert [(n, s) for n, _, s in plan.junctions] == [("S1", 0), ("Q1", 0), ("DQ1", 0)]
    # Sources and resistors, then the counted switches and diodes.
    assert plan.meters == [("V1", 0), ("R1", 8), ("S1", 1), ("S1_body", 2), ("S2", 3), ("S2_body", 4), ("Q1", 5),
                           ("DQ1", 6)]
    acc = plan.accountant(circ, forward_drop=True)
    assert acc.device_names == ["S1", "S1_body", "S2", "S2_body", "Q1", "DQ1"]
    assert acc.count_from == -math.inf
    acc.count_from = 1e-3
    assert acc.count_from == 1e-3
    assert acc.device_junctions == [0, 0, -1, -1, 1, 2]
    held = plan.accountant(circ, forward_drop=True, junction_temperatures=[100.0, 110.0, 120.0])
    assert held.device_junctions == [-1] * 6 and len(held.thermal_state) == 0
    # The network: three Foster chains of four terms on a two-term Foster sink.
    assert len(plan.network().time_constants) == 14
    # Tables given in Python, for one component.
    own = z.SemiconductorLosses(conduction=z.two_parameter_conduction([0.0], [5e-3]))
    alone = zerkol.Losses({"S2": {"losses": own, "thermal": {"foster": {"R_K_per_W": [0.5], "tau_s": [1e-3]}}}}).plan(circ)
    assert [(n, j) for n, _, _, j, _ in alone.devices] == [("S2", 0)]


@pytest.mark.parametrize(
    "devices, sinks, match",
    [
        ({"S3": DEVICES / "mosfet_100v.yaml"}, None, r"no switch or diode 'S3' \(switches and diodes: S1, S1_body, S2, S2_body, Q1, DQ1\)"),
        ({"L1": DEVICES / "mosfet_100v.yaml"}, None, r"'L1' \(inductor\) is not a switch or diode"),
        ({"S1": {"file": DEVICES / "mosfet_100v.yaml", "heatsink": "hs"}}, None, "unknown key 'heatsink'; did you mean 'heat_sink'"),
        ({"S1": {"file": DEVICES / "mosfet_100v.yaml", "heat_sink": "hs2"}}, {"hs": {"foster": {"R_K_per_W": [1], "tau_s": [1]}}},
         r"no heat sink named 'hs2' \(heat sinks: hs\)"),
        ({"S1": {"file": DEVICES / "mosfet_100v.yaml", "temperature_C": 80, "heat_sink": "hs"}},
         {"hs": {"foster": {"R_K_per_W": [1], "tau_s": [1]}}}, "a fixed temperature_C takes no heat_sink"),
        ({"S1": {"file": DEVICES / "mosfet_100v.yaml"}, "S1_body": {"file": DEVICES / "mosfet_100v.yaml"}}, None,
         "'S1_body' is counted twice"),
        ({"Q1": {"file": DEVICES / "mosfet_100v.yaml", "part": "gate"}}, None, "part is 'transistor' or 'diode'"),
        ({"S1": {}}, None, "give its device file"),
        ({"S1": {"losses": z.SemiconductorLosses(), "file": DEVICES / "mosfet_100v.yaml"}}, None, "one of them"),
        ({"S1": {"losses": z.SemiconductorLosses(), "part": "diode"}}, None, "part and diode need a device file"),
        ({"S1": DEVICES / "mosfet_100v.yaml"}, {"hs": {"foster": {"R_K_per_W": [1, 2], "tau_s": [1]}}},
         "heat sink 'hs': the Foster chain has 2 R and 1 tau"),
        ({"S1": DEVICES / "mosfet_100v.yaml"}, {"hs": {"zobel": {}}}, "write one chain"),
    ],
)
def test_losses_setup_errors_name_the_device_and_the_fix(devices, sinks, match):
    circ = _buck_with_body_diode()
    with pytest.raises(ValueError, match=match):
        zerkol.Losses(devices, heat_sinks=sinks).plan(circ)


def test_a_circuit_files_thermal_section_sets_up_its_losses(tmp_path):
    import shutil

    from zerkol._losses import resolve_losses

    (tmp_path / "devices").mkdir()
    shutil.copy(DEVICES / "mosfet_100v.yaml", tmp_path / "devices" / "fet.yaml")
    text = (pathlib.Path(__file__).resolve().parents[2] / "examples" / "circuits" / "buck.yaml").read_text()
    thermal = """
thermal:
  ambient_C: {t_s: [0, 1], T_C: [25, 45]}
  heat_sinks:
    hs: {cauer: {R_K_per_W: [0.4], C_J_per_K: [30]}}
  devices:
    S1: {file: devices/fet.yaml, heat_sink: hs}
    D1: {file: devices/fet.yaml, part: diode, temperature_C: 100}
"""
    path = tmp_path / "buck.yaml"
    path.write_text(text + thermal)
    circ = zerkol.load(path)  # no warning for the thermal: key
    setup = resolve_losses(circ, None, "simulate")
    assert setup is not None and setup.ambient_C == ([0.0, 1.0], [25.0, 45.0])
    plan = setup.plan(circ)
    assert [(n, j, T) for n, _, _, j, T in plan.devices] == [("S1", 0, 25.0), ("D1", -1, 100.0)]
    assert resolve_losses(circ, False, "simulate") is None
    assert resolve_losses(zerkol.Circuit(circ.builder), None, "simulate") is None
    with pytest.raises(ValueError, match="losses=True needs a circuit file with a thermal: section"):
        resolve_losses(zerkol.Circuit(circ.builder), True, "simulate")

    path.write_text(text + thermal.replace("heat_sinks:", "heatsinks:"))
    with pytest.raises(ValueError, match=r"simulate: .*buck.yaml: thermal: unknown key 'heatsinks'; did you mean 'heat_sinks'"):
        resolve_losses(zerkol.load(path), None, "simulate")
    path.write_text(text + thermal.replace("devices/fet.yaml, part", "devices/none.yaml, part"))
    with pytest.raises(FileNotFoundError, match=r"none.yaml"):
        resolve_losses(zerkol.load(path), None, "simulate")
