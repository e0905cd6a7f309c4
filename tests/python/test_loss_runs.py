"""Losses counted during runs, against closed forms, energy balance and the thermal steady state."""

import math
import pathlib

import numpy as np
import pytest

import _zerkol as z
import zerkol

DEVICES = pathlib.Path(__file__).resolve().parents[2] / "examples" / "devices"

# A buck at 50 kHz, duty 0.4: 48 V in, a 20 mOhm switch, a diode of 0.7 V
# and 10 mOhm, 22 uH, 47 uF and 1 Ohm out (settled within the 60 periods run).
VIN, R_S, V_F, R_D = 48.0, 0.02, 0.7, 0.01
F_SW, DUTY = 50e3, 0.4
PERIOD = 1 / F_SW
DT = PERIOD / 200
L, C = 22e-6, 47e-6


def buck():
    b = z.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", VIN)
    b.add_switch("S1", "in", "sw", 1 / R_S, 1e-9)
    b.add_diode("D1", "gnd", "sw", 1 / R_D, 1e-9, V_F)
    b.add_inductor("L1", "sw", "out", L)
    b.add_capacitor("C1", "out", "gnd", C)
    b.add_resistor("R1", "out", "gnd", 1.0)
    return zerkol.Circuit(b)


def buck_losses(**placement):
    """The switch and diode with the electrical model's own conduction
    (V_0 + r*i equal to its R_on and V_th) and the example MOSFET's switching
    and recovery tables."""
    fet = zerkol.load_device(DEVICES / "mosfet_100v.yaml")
    s1 = z.SemiconductorLosses(
        conduction=z.two_parameter_conduction([0.0], [R_S]),
        turn_on=fet.transistor.losses.turn_on,
        turn_off=fet.transistor.losses.turn_off,
    )
    d1 = z.SemiconductorLosses(conduction=z.two_parameter_conduction([V_F], [R_D]), recovery=fet.diode.losses.recovery)
    where = placement or {"temperature_C": 100.0}
    return fet, zerkol.Losses({"S1": {"losses": s1, **where}, "D1": {"losses": d1, "temperature_C": 100.0}})


@pytest.fixture(scope="module")
def buck_run():
    circ = buck()
    fet, setup = buck_losses()
    periods = 10
    t_end = 60 * PERIOD
    result = zerkol.simulate(
        circ, t_end, DT, switching=zerkol.switching.pwm(circ, "S1", F_SW, DUTY), losses=setup,
        losses_from=t_end - periods * PERIOD, damping=False,
    )
    return circ, fet, result, t_end - periods * PERIOD


def test_buck_conduction_and_switching_losses_match_their_closed_forms(buck_run):
    _, fet, result, t0 = buck_run
    window = result.t >= t0 - 1e-15
    i_L = result.i("L1")[window]
    # The window holds whole periods: the mean current is the trapezoid of
    # the recorded points, the ripple their extremes.
    I = np.trapezoid(i_L, result.t[window]) / (result.t[-1] - t0)
    I_valley, I_peak = i_L.min(), i_L.max()
    dI = I_peak - I_valley
    ms = I * I + dI * dI / 12  # mean square of a triangle about I
    table = zerkol.losses(result)
    assert list(table.columns) == ["conduction", "turn_on", "turn_off", "recovery", "total"]
    assert table.loc["S1", "conduction"] == pytest.approx(DUTY * ms * R_S, rel=5e-3)
    assert table.loc["D1", "conduction"] == pytest.approx((1 - DUTY) * (ms * R_D + V_F * I), rel=5e-3)
    assert result.loss("D1", "conduction") == table.loc["D1", "conduction"]

    # The switch blocks the input plus the diode's drop at its current; the
    # diode recovers blocking the input less the switch's drop.
    T = 100.0
    E_on = fet.transistor.losses.turn_on.energy(VIN + V_F + R_D * I_valley, I_valley, T)
    E_off = fet.transistor.losses.turn_off.energy(VIN + V_F + R_D * I_peak, I_peak, T)
    E_rr = fet.diode.losses.recovery.energy(VIN - R_S * I_valley, I_valley, T)
    assert table.loc["S1", "turn_on"] == pytest.approx(F_SW * E_on, rel=5e-3)
    assert table.loc["S1", "turn_off"] == pytest.approx(F_SW * E_off, rel=5e-3)
    assert table.loc["D1", "recovery"] == pytest.approx(F_SW * E_rr, rel=5e-3)
    assert table.loc["S1", "total"] == pytest.approx(table.loc["S1", ["conduction", "turn_on", "turn_off"]].sum())
    assert result.loss("S1") == table.loc["S1", "total"]

    events = zerkol.losses(result, events=True)
    # Ten periods: a turn-on and a turn-off of S1, a recovery of D1 (and its
    # turn-on, free) each.
    counts = events.groupby(["device", "kind"]).size().to_dict()
    assert counts == {("D1", "recovery"): 10, ("D1", "turn_on"): 10, ("S1", "turn_off"): 10, ("S1", "turn_on"): 10}
    assert (events["t"] >= t0 - 1e-15).all() and (events["T_j_C"] == T).all()
    on = events[(events.device == "S1") & (events.kind == "turn_on")]
    np.testing.assert_allclose(np.diff(on["t"]), PERIOD, rtol=1e-9)
    assert events["energy_J"].sum() / (result.t[-1] - t0) == pytest.approx(
        table[["turn_on", "turn_off", "recovery"]].to_numpy().sum(), rel=1e-12
    )


def test_input_output_and_losses_balance_with_the_stored_energy(buck_run):
    circ, _, result, t0 = buck_run
    report = result.loss_report
    assert report.meters == ["V1", "R1", "S1", "D1"]
    k0 = int(np.searchsorted(result.t, t0 - 1e-15))
    assert result.t[k0] == pytest.approx(t0, abs=1e-15)

    def stored(k):
        return 0.5 * L * result.i("L1")[k] ** 2 + 0.5 * C * result.v("out")[k] ** 2

    span = result.t[-1] - t0
    p_in = -report.meter_power_W("V1", "test")
    p_out = report.meter_power_W("R1", "test")
    table = zerkol.losses(result)
    balance = p_in - p_out - table["conduction"].sum() - (stored(-1) - stored(k0)) / span
    assert abs(balance) < 1e-6 * p_in
    # The model dissipates the tables' conduction in the switch and diode,
    # besides their leakage while blocking (1e-9 S under 49 V).
    for name in ("S1", "D1"):
        assert report.meter_power_W(name, "test") == pytest.approx(table.loc[name, "conduction"], abs=3e-6)
    # Efficiency replaces that with the tables' losses: here it adds the
    # switching losses, which the model does not dissipate, to the input.
    switching = table[["turn_on", "turn_off", "recovery"]].to_numpy().sum()
    eta = zerkol.efficiency(result, input="V1", output="R1")
    assert eta == pytest.approx(p_out / (p_in + switching), rel=1e-7)
    assert zerkol.efficiency(result, input="V1") == eta == zerkol.efficiency(result, input=["V1"], output=["R1"])
    assert 0.9 < eta < p_out / p_in < 0.99


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda r: r.loss("S2"), KeyError, r"Result.loss: no losses were counted for 'S2' \(counted: S1, D1\)"),
        (lambda r: r.loss("S1", "switching"), ValueError, "kind is one of conduction, turn_on"),
        (lambda r: r.temperature(1), TypeError, "a device is named by a string"),
        (lambda r: zerkol.efficiency(r, input="V2"), KeyError, "'V2' is not a metered source or resistor"),
        (lambda r: zerkol.efficiency(r, input="R1", output="V1"), ValueError, "delivered -"),
        (lambda r: zerkol.losses(r.kernel_result), TypeError, "losses: give a zerkol.Result"),
    ],
)
def test_loss_readers_name_the_fix(buck_run, call, error, match):
    with pytest.raises(error, match=match):
        call(buck_run[2])


def test_a_run_without_losses_says_how_to_count_them():
    circ = buck()
    result = zerkol.simulate(circ, 4 * DT, DT)
    for call in (lambda: zerkol.losses(result), lambda: result.loss("S1"), lambda: result.temperature("S1")):
        with pytest.raises(ValueError, match="the run counted no losses; simulate with losses=zerkol.Losses"):
            call()
    with pytest.raises(ValueError, match="losses_from needs losses counted"):
        zerkol.simulate(circ, 4 * DT, DT, losses_from=0.0)
    # One accountant serves one circuit as it is.
    _, setup = buck_losses()
    acc = setup.plan(circ).accountant(circ, forward_drop=True)
    other = buck()
    opts = z.SimulationOptions(0.0, 4 * DT, DT)
    cache = z.PwlStateSpaceCache(other.builder.graph, other.builder.pool)
    cache.build(DT)
    off = zerkol.switching.all_off(other)
    with pytest.raises(ValueError, match="run_transient_with_losses: the losses were set up for another circuit"):
        z.run_transient_with_losses(cache, other.builder.graph, other.builder.pool, opts, off, acc)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        z.run_transient_with_losses(cache, other.builder.graph, other.builder.pool, opts, off, setup)


def test_junction_temperature_fed_back_reaches_the_thermal_steady_state():
    """The switch's on-state resistance doubles from 25 to 125 degC; its
    junction (two Foster terms, 0.1 and 0.3 ms) sits on ambient 40 degC.
    After fifteen of the slow time constant the run's mean T_j over a period
    is the fixed point T = 40 + R_th*P(T) that alternating runs at held
    temperatures with the network's DC solution finds."""
    circ = buck()
    fet = zerkol.load_device(DEVICES / "mosfet_100v.yaml")
    s1 = z.SemiconductorLosses(
        conduction=z.two_parameter_conduction([0.0, 0.0], [R_S, 2 * R_S], [25.0, 125.0]),
        turn_on=fet.transistor.losses.turn_on,
        turn_off=fet.transistor.losses.turn_off,
    )
    chain = z.FosterChain([1.0, 3.0], [1e-4, 3e-4])
    schedule = zerkol.switching.pwm(circ, "S1", F_SW, DUTY)
    t_end = 250 * PERIOD  # 5 ms
    result = zerkol.simulate(
        circ, t_end, DT, switching=schedule, record_every=10, losses_from=t_end - PERIOD,
        losses=zerkol.Losses({"S1": {"losses": s1, "thermal": chain}}, ambient_C=40.0),
    )
    T = result.temperature("S1")
    assert T.shape == result.t.shape and T[0] == 40.0
    last = result.t >= t_end - PERIOD - 1e-15
    T_mean = np.trapezoid(T[last], result.t[last]) / PERIOD

    # The electrical start-up has settled by the last 30 periods: hold the
    # temperature and count those.
    def average_power(temperatures):
        held = zerkol.simulate(
            circ, 100 * PERIOD, DT, switching=schedule, losses_from=70 * PERIOD,
            losses=zerkol.Losses({"S1": {"losses": s1, "temperature_C": temperatures[0]}}),
        )
        return [held.loss("S1")]

    network = z.ThermalNetwork([("S1", chain, -1)])
    steady = z.thermal_steady_state(network, 40.0, average_power, tol_K=1e-4)
    assert steady.junction_temperature_C[0] > 55.0  # a rise worth the feedback
    # Within a period T_j ripples with the conduction it drives (the
    # resistance follows it): 0.1 % of the rise apart from the fixed point
    # of the period's average.
    assert T_mean == pytest.approx(steady.junction_temperature_C[0], rel=1e-3)
    assert result.loss("S1") == pytest.approx(steady.junction_power_W[0], rel=2e-3)
    # A run may start where long operation at those losses leaves the junction.
    warm = zerkol.simulate(
        circ, 2 * DT, DT, switching=schedule,
        losses=zerkol.Losses({"S1": {"losses": s1, "thermal": chain}}, ambient_C=40.0,
                             steady_powers_W={"S1": steady.junction_power_W[0]}),
    )
    assert warm.temperature("S1")[0] == pytest.approx(40.0 + 4.0 * steady.junction_power_W[0], rel=1e-12)
    with pytest.raises(ValueError, match=r"steady_powers_W names 'S2', which is not a counted device \(devices: S1\)"):
        zerkol.Losses({"S1": {"losses": s1, "thermal": chain}}, steady_powers_W={"S2": 1.0}).plan(circ).accountant(
            circ, forward_drop=True
        )


def test_three_phase_sine_pwm_losses_match_the_analytic_averages():
    """A 600 V two-level inverter at 50 kHz, M = 0.8, into R-L phases from
    their steady state at 100 Hz (neutral at the bus midpoint), over one
    period; 0.3 A of ripple on 47 A, which the formulas neglect. Each IGBT is
    a switch with a series diode, so that only its antiparallel diode
    conducts backwards; the loss model (V_0 + r*i, energies proportional to
    current and voltage) is independent of the near-ideal electrical one.
    Over a fundamental period each device's averages are the classic
    sine-PWM ones in M, cos(phi) and the phase current's amplitude."""
    V_dc, M, f, f_sw = 600.0, 0.8, 100.0, 50e3
    R, L_phase = 4.0, 5e-3
    b = z.CircuitBuilder()
    b.add_voltage_source("VP", "p", "gnd", V_dc / 2)
    b.add_voltage_source("VN", "gnd", "n", V_dc / 2)
    for x in "abc":
        # A blocking switch's own leakage far below its series diode's: it blocks the whole bus.
        b.add_switch(f"T{x}h", "p", f"{x}h", 1e3, 1e-12)
        b.add_diode(f"S{x}h", f"{x}h", x, 1e3, 1e-6)
        b.add_diode(f"D{x}h", x, "p", 1e3, 1e-6)
        b.add_switch(f"T{x}l", x, f"{x}l", 1e3, 1e-12)
        b.add_diode(f"S{x}l", f"{x}l", "n", 1e3, 1e-6)
        b.add_diode(f"D{x}l", "n", x, 1e3, 1e-6)
        b.add_resistor(f"R{x}", x, f"{x}m", R)
        b.add_inductor(f"L{x}", f"{x}m", "gnd", L_phase)
    circ = zerkol.Circuit(b)

    V0_T, r_T, V0_D, r_D = 0.8, 0.010, 1.0, 0.008
    k_on, k_off, k_rr = 0.10e-3, 0.12e-3, 0.05e-3  # J per A at 600 V

    def per_amp(k):
        return z.EnergyTable([V_dc], [0.0, 100.0], [25.0], [[[0.0, 100.0 * k]]])

    igbt = z.SemiconductorLosses(
        conduction=z.two_parameter_conduction([V0_T], [r_T]), turn_on=per_amp(k_on), turn_off=per_amp(k_off)
    )
    diode = z.SemiconductorLosses(conduction=z.two_parameter_conduction([V0_D], [r_D]), recovery=per_amp(k_rr))
    devices = {}
    for x in "abc":
        for side in "hl":
            devices[f"T{x}{side}"] = {"losses": igbt, "temperature_C": 25.0}
            devices[f"D{x}{side}"] = {"losses": diode, "temperature_C": 25.0}

    # The phase currents' steady state at t = 0, references at 0, -120, -240 degrees.
    w = 2 * math.pi * f
    Z = complex(R, w * L_phase)
    I_amp, phi = M * V_dc / 2 / abs(Z), math.atan2(w * L_phase, R)
    x0 = np.zeros(len(circ.state_names()))
    for k, x in enumerate("abc"):
        x0[circ.state_names().index(f"i(L{x})")] = I_amp * math.sin(-2 * math.pi * k / 3 - phi)
    schedule = zerkol.switching.three_phase_spwm(
        circ, {x: (f"T{x}h", f"T{x}l") for x in "abc"}, f_sw, f, M, 0.0
    )
    result = zerkol.simulate(
        circ, 1 / f, 1 / f_sw / 20, switching=schedule, losses=zerkol.Losses(devices), initial_state=x0,
        damping=False,
    )
    table = zerkol.losses(result)
    t = result.t
    for k, x in enumerate("abc"):
        # The current's fundamental against its leg's reference, from the run.
        i = result.i(f"L{x}")
        angle = w * t - 2 * math.pi * k / 3
        a = 2 * f * np.trapezoid(i * np.cos(angle), t)
        s = 2 * f * np.trapezoid(i * np.sin(angle), t)
        I_pk = math.hypot(a, s)
        cos_phi = s / I_pk
        assert I_pk == pytest.approx(I_amp, rel=1e-2) and cos_phi == pytest.approx(math.cos(phi), rel=1e-2)
        mc = M * cos_phi
        T_cond = V0_T * I_pk * (1 / (2 * math.pi) + mc / 8) + r_T * I_pk**2 * (1 / 8 + mc / (3 * math.pi))
        D_cond = V0_D * I_pk * (1 / (2 * math.pi) - mc / 8) + r_D * I_pk**2 * (1 / 8 - mc / (3 * math.pi))
        for side in "hl":
            T, D = table.loc[f"T{x}{side}"], table.loc[f"D{x}{side}"]
            assert T["conduction"] == pytest.approx(T_cond, rel=1e-2), (x, side)
            assert D["conduction"] == pytest.approx(D_cond, rel=1e-2), (x, side)
            assert T["turn_on"] + T["turn_off"] == pytest.approx(f_sw * (k_on + k_off) * I_pk / math.pi, rel=1e-2)
            assert D["recovery"] == pytest.approx(f_sw * k_rr * I_pk / math.pi, rel=1e-2)
