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
