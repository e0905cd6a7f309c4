"""Small-signal frequency response: zerkol.frequency_response,
zerkol.ac_sweep_by_injection and python -m zerkol bode."""

import pathlib

import numpy as np
import pytest

import _zerkol as z
import zerkol
from zerkol.cli import main

ROOT = pathlib.Path(__file__).resolve().parents[2]
F_SW = 50e3
PERIOD = 1.0 / F_SW
STEPS = 100
DT = PERIOD / STEPS
VIN, L, C, R, D = 12.0, 100e-6, 47e-6, 3.0, 0.4


def buck():
    """Switch and diode buck in continuous conduction, corner at 2.3 kHz."""
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", VIN)
      .add_switch("S", "in", "sw", 1e3, 1e-7)
      .add_diode("D", "gnd", "sw", 1e3, 1e-7, 0.0)
      .add_inductor("L", "sw", "out", L)
      .add_capacitor("C", "out", "gnd", C)
      .add_resistor("R", "out", "gnd", R))
    circuit = zerkol.Circuit(b)
    return circuit, zerkol.switching.pwm(circuit, "S", F_SW, D, phase=DT / 2)


def averaged(kind, f):
    """v(out) per unit of the input, from the averaged buck."""
    s = 2j * np.pi * np.asarray(f)
    den = 1 + s * L / R + s * s * L * C
    return {"duty": VIN / den, "source": D / den, "current": s * L / den}[kind]


PERTURBATIONS = {
    "duty": zerkol.duty("S"),
    "source": zerkol.source("Vin"),
    "current": zerkol.current_into("out"),
}


@pytest.mark.parametrize("kind", sorted(PERTURBATIONS))
def test_buck_matches_the_averaged_model_below_a_tenth_of_f_sw(kind):
    circuit, schedule = buck()
    f = np.array([200.0, 2e3, 5e3])
    res = zerkol.frequency_response(circuit, PERIOD, switching=schedule, perturb=PERTURBATIONS[kind],
                                    outputs=["v(out)", "i(R)"], frequencies=f, dt=DT)
    truth = averaged(kind, f)
    np.testing.assert_allclose(res["v(out) dB"], 20 * np.log10(np.abs(truth)), atol=0.1)
    np.testing.assert_allclose(res["v(out) deg"], np.degrees(np.unwrap(np.angle(truth))), atol=1.0)
    np.testing.assert_allclose(res["i(R)"], res["v(out)"] / R, rtol=1e-9)  # a resistor's current as an output
    assert list(res["frequency"]) == list(f)


def test_injection_agrees_up_to_half_the_switching_frequency():
    circuit, schedule = buck()
    f = [0.1 * F_SW, 0.45 * F_SW]
    kwargs = dict(switching=schedule, perturb=zerkol.duty("S"), outputs="v(out)", dt=DT)
    brute = zerkol.ac_sweep_by_injection(circuit, PERIOD, frequencies=f, **kwargs)
    np.testing.assert_allclose(brute["frequency"], f, rtol=1e-12)
    assert brute.figures["periods"] == [10, 20]
    fast = zerkol.frequency_response(circuit, PERIOD, frequencies=brute["frequency"], **kwargs)
    np.testing.assert_allclose(fast["v(out) dB"], brute["v(out) dB"], atol=0.2)
    np.testing.assert_allclose(fast["v(out) deg"], brute["v(out) deg"], atol=2.0)


def test_table_and_bode_plot():
    circuit, schedule = buck()
    res = zerkol.frequency_response(circuit, PERIOD, switching=schedule, perturb=zerkol.duty("S"),
                                    outputs=["v(out)", "i(L)"], frequencies=np.geomspace(100, 20e3, 7), dt=DT)
    assert list(res.columns) == ["frequency", "v(out) dB", "v(out) deg", "v(out)", "i(L) dB", "i(L) deg", "i(L)"]
    assert res["v(out)"].dtype == complex
    np.testing.assert_allclose(res["v(out) dB"], 20 * np.log10(np.abs(res["v(out)"])))
    # Past the LC corner the phase of v(out) falls through -90 degrees, unwrapped.
    assert res["v(out) deg"].iloc[0] > -5 and res["v(out) deg"].iloc[-1] < -150
    assert res.perturbation == "duty('S')"
    assert res.figures["model"].largest_multiplier < 1.0
    fig = res.plot()
    assert len(fig.axes) == 2 and len(fig.axes[0].lines) == 2
    with pytest.raises(KeyError, match="'v\\(in\\)' is not an output"):
        res.plot("v(in)")


@pytest.mark.parametrize(
    "perturb, outputs, error, says",
    [
        (zerkol.loop("v_err"), "v(out)", ValueError, "loop gain of a control chain's signal is not available"),
        (zerkol.duty("Q"), "v(out)", ValueError, "no switch named 'Q'"),
        (zerkol.duty("D"), "v(out)", ValueError, "name a switch instead"),
        (zerkol.source("R"), "v(out)", ValueError, "'R' is a resistor, not a source"),
        (zerkol.current_into("gnd"), "v(out)", ValueError, "a current into ground goes nowhere"),
        (zerkol.duty("S"), "i(C)", ValueError, "not a linear function of the state"),
        (zerkol.duty("S"), "v(nowhere)", ValueError, "no node named 'nowhere'"),
        ("S", "v(out)", TypeError, "perturb must name what is perturbed"),
    ],
)
def test_refusals(perturb, outputs, error, says):
    circuit, schedule = buck()
    for fn in (zerkol.frequency_response, zerkol.ac_sweep_by_injection):
        with pytest.raises(error, match=says):
            fn(circuit, PERIOD, switching=schedule, perturb=perturb, outputs=outputs, frequencies=[1e3], dt=DT)


def test_a_switch_that_does_not_switch_is_refused_naming_the_injection():
    circuit, _ = buck()
    always_on = zerkol.switching.pwm(circuit, "S", F_SW, 1.0)
    with pytest.raises(ValueError, match=r"frequency_response: duty\('S'\): the switch has no edge.*ac_sweep_by_injection"):
        zerkol.frequency_response(circuit, PERIOD, switching=always_on, perturb=zerkol.duty("S"), outputs="v(out)",
                                  frequencies=[1e3], dt=DT)
    with pytest.raises(ValueError, match="multiple of half the switching frequency"):
        zerkol.ac_sweep_by_injection(circuit, PERIOD, switching=buck()[1], perturb=zerkol.duty("S"),
                                     outputs="v(out)", frequencies=[F_SW / 2], dt=DT)


def test_bode_command(tmp_path, capsys):
    csv, png = tmp_path / "bode.csv", tmp_path / "bode.png"
    path = str(ROOT / "examples" / "circuits" / "buck.yaml")
    status = main(["bode", path, "--perturb", "duty:S1", "--output", "v(out)", "--from", "100", "--to", "50e3",
                   "--points", "4", "--csv", str(csv), "--plot", str(png)])
    out = capsys.readouterr()
    assert status == 0, out.err
    assert "response to duty('S1'), f_sw = 100000 Hz" in out.out
    assert png.stat().st_size > 0
    import pandas

    table = pandas.read_csv(csv)
    assert list(table.columns) == ["frequency", "v(out) dB", "v(out) deg"]
    direct = zerkol.frequency_response(path, 1e-5, switching=None, perturb=zerkol.duty("S1"), outputs="v(out)",
                                       frequencies=np.geomspace(100, 50e3, 4))
    np.testing.assert_allclose(table["v(out) dB"], direct["v(out) dB"], rtol=1e-7)
    assert main(["bode", path, "--perturb", "width:S1", "--output", "v(out)"]) == 2
    assert "write duty:S1" in capsys.readouterr().err
