"""Periodic steady state by shooting, beside brute-force start-up runs.

Four converters, each brought to periodic steady state directly with
``zerkol.steady_state`` and by simulating the start-up until it dies out:

- the synchronous buck of ``buck_converter.py`` (48 V -> 12 V, 100 kHz);
- a lightly damped series-resonant converter (quality factor about 450),
  whose start-up takes thousands of switching periods to die out;
- an LLC converter (400 V half bridge at 160 kHz, Lr 20 uH, Cr 47 nF,
  Lm 100 uH, 8:1 transformer, full-bridge diode rectifier, 470 uF, 5 ohm),
  whose rectifier diodes commutate at instants that move with the state;
- a boost in discontinuous conduction (12 V, 200 kHz, D = 0.5, 33 uH,
  47 uF, 200 ohm, an RC snubber across the switch), whose diode turns off
  where the inductor current ends.

For each it prints the periods simulated (every Newton iteration and damped
trial included) and the wall time of both ways, how far the brute-force run's
last period is from the steady-state period (relative to each state's peak),
and saves a plot of one steady-state period to
examples/output/steady_state_converters.png.
"""
import pathlib
import time

import numpy as np
import numpy.typing as npt

import buck_converter
import zerkol
from zerkol import kernel as z

FloatArray = npt.NDArray[np.float64]

# Series-resonant converter: a half bridge from 400 V drives Cr-Lr into the
# load resistance directly (as an induction heater drives its work coil),
# switched a little above the tank's resonance so that the body diodes take
# the current in the dead time (zero-voltage switching). The tank's quality
# factor is about 450: its start-up transient beats at f_sw - f_r and dies
# out over thousands of switching periods.
SRC_V_IN = 400.0
SRC_F_SW = 100e3
SRC_F_R = 95e3
SRC_LR = 60e-6
SRC_CR = 1.0 / ((2 * np.pi * SRC_F_R) ** 2 * SRC_LR)
SRC_R_LOAD = 0.08
SRC_DEAD_TIME = 200e-9
SRC_DT = 1.0 / SRC_F_SW / 200


def build_series_resonant() -> zerkol.Circuit:
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", SRC_V_IN)
      .add_mosfet_with_body_diode("Q_hs", "in", "sw")
      .add_mosfet_with_body_diode("Q_ls", "sw", "gnd")
      .add_capacitor("Cr", "sw", "a", SRC_CR)
      .add_inductor("Lr", "a", "load", SRC_LR)
      .add_resistor("R_load", "load", "gnd", SRC_R_LOAD))
    return zerkol.Circuit(b)


# LLC: half bridge (dead time 100 ns) into Cr and Lr, a transformer whose
# magnetising inductance is Lm (coupling 0.9999, 8:1) with core loss and
# winding capacitance, a full-bridge rectifier (0.7 V diodes) with an RC
# snubber across the secondary, and the output capacitor and load.
LLC_F_SW = 160e3
LLC_DT = 1.0 / LLC_F_SW / 200


def build_llc() -> zerkol.Circuit:
    n, lm = 8.0, 100e-6
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", 400.0)
      .add_mosfet_with_body_diode("Q_hs", "in", "sw")
      .add_mosfet_with_body_diode("Q_ls", "sw", "gnd")
      .add_capacitor("Cr", "sw", "a", 47e-9)
      .add_inductor("Lr", "a", "p", 20e-6)
      .add_resistor("Rcore", "p", "gnd", 20e3)
      .add_capacitor("Cw", "p", "gnd", 100e-12)
      .add_transformer("T", "p", "gnd", "s1", "s2", lm, lm / n**2, 0.9999)
      .add_diode("D1", "s1", "out", 1e3, 1e-7, 0.7)
      .add_diode("D2", "s2", "out", 1e3, 1e-7, 0.7)
      .add_diode("D3", "gnd", "s1", 1e3, 1e-7, 0.7)
      .add_diode("D4", "gnd", "s2", 1e3, 1e-7, 0.7)
      .add_resistor("Rs", "s1", "ns", 10.0)
      .add_capacitor("Cs", "ns", "s2", 1e-9)
      .add_capacitor("Co", "out", "gnd", 470e-6)
      .add_resistor("R", "out", "gnd", 5.0))
    return zerkol.Circuit(b)


BOOST_F_SW = 200e3
BOOST_DT = 1.0 / BOOST_F_SW / 200


def build_dcm_boost() -> zerkol.Circuit:
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", 12.0)
      .add_inductor("L", "in", "sw", 33e-6)
      .add_switch("S", "sw", "gnd", 1e3, 1e-7)
      .add_diode("D", "sw", "out", 1e3, 1e-7, 0.0)
      .add_resistor("Rsn", "sw", "sn", 47.0)  # RC snubber across the switch: the
      .add_capacitor("Csn", "sn", "gnd", 1e-9)  # switch node rings with it, damped, once the diode is off
      .add_capacitor("C", "out", "gnd", 47e-6)
      .add_resistor("R", "out", "gnd", 200.0))
    return zerkol.Circuit(b)


def options(dt: float, t_end: float, keep_every: int) -> z.SimulationOptions:
    """The options of both runs: the ones the package chooses for the runs it
    sets up (damping, forward drops, edge timing)."""
    opts = z.SimulationOptions(0.0, t_end, dt)
    opts.record_every = keep_every
    opts.enable_switching_damping = True
    opts.enable_diode_forward_drop = True
    opts.enable_switch_edge_timing = True
    return opts


def compare(name: str, circuit: zerkol.Circuit, schedule: zerkol.switching.Schedule, dt: float, period: float,
            brute_periods: int, keep_every: int) -> zerkol.SteadyStateResult:
    """Shooting, then a brute-force run from rest keeping every `keep_every`-th point."""
    steps = round(period / dt)
    start = time.perf_counter()
    ss = zerkol.steady_state(circuit, period, switching=schedule, options=options(dt, period, 1))
    shooting_time = time.perf_counter() - start

    start = time.perf_counter()
    brute = zerkol.simulate(circuit, switching=schedule,
                            options=options(dt, brute_periods * steps * dt, keep_every)).state
    brute_time = time.perf_counter() - start

    rows = steps // keep_every
    steady = ss.state[::keep_every]
    peak = max(float(np.abs(ss.state).max()), 1e-12)
    # Settled: from this period on, every period start is within 1e-6 of the
    # peak (the largest over the states) of the steady-state start.
    off = (np.abs(brute[::rows] - steady[0]) / peak).max(axis=1)
    unsettled = np.nonzero(off > 1e-6)[0]
    settled_after = int(unsettled[-1]) + 1 if unsettled.size else 0
    last_off = float((np.abs(brute[-(rows + 1):] - steady) / peak).max())

    recorded = (ss.num_steps - 1) // steps
    print(f"{name}:")
    print(f"  shooting      {ss.iterations:3d} Newton iterations, {ss.periods_simulated:4d} periods simulated "
          f"(+{recorded} recorded), {ss.steady_state.jacobian_sweeps} Jacobian passes of "
          f"{ss.steady_state.jacobian_columns} columns, mismatch {ss.mismatch:.1e}, {shooting_time:7.3f} s")
    print(f"  brute force   {brute_periods:4d} periods from rest, {brute_time:7.3f} s; "
          f"settled to 1e-6 of peak after {settled_after} periods")
    print(f"  last brute-force period vs steady state: {last_off:.1e} of peak (largest over the states)")
    print(f"  work: {ss.periods_simulated} periods vs {brute_periods} (1/{brute_periods / ss.periods_simulated:.0f}), "
          f"vs the {settled_after} needed (1/{settled_after / ss.periods_simulated:.0f}); "
          f"time: 1/{brute_time / shooting_time:.0f}")
    return ss


def main() -> None:
    buck = buck_converter.build()
    # Carriers delayed by half a step, so that no switching edge falls on a
    # grid point: there the rounding of t would decide the switch state, and
    # differently in different periods of the long brute-force run.
    buck_schedule = zerkol.switching.dead_time_pair(buck, "Q_hs", "Q_ls", buck_converter.F_SW, buck_converter.DUTY,
                                                    buck_converter.DEAD_TIME, phase=buck_converter.DT / 2)
    buck_ss = compare("synchronous buck (48 V -> 12 V, 100 kHz)", buck, buck_schedule, buck_converter.DT,
                      1.0 / buck_converter.F_SW, 400, 1)

    src = build_series_resonant()
    src_schedule = zerkol.switching.dead_time_pair(src, "Q_hs", "Q_ls", SRC_F_SW, 0.5, SRC_DEAD_TIME, phase=SRC_DT / 2)
    src_ss = compare("series-resonant converter, Q = 450 (400 V, 100 kHz, f_r = 95 kHz)", src, src_schedule, SRC_DT,
                     1.0 / SRC_F_SW, 4000, 10)

    llc = build_llc()
    llc_schedule = zerkol.switching.dead_time_pair(llc, "Q_hs", "Q_ls", LLC_F_SW, 0.5, 100e-9, phase=LLC_DT / 2)
    llc_ss = compare("LLC converter, full-bridge rectifier (400 V, 160 kHz)", llc, llc_schedule, LLC_DT,
                     1.0 / LLC_F_SW, 1200, 10)

    boost = build_dcm_boost()
    boost_schedule = zerkol.switching.pwm(boost, "S", BOOST_F_SW, 0.5, phase=BOOST_DT / 2)
    boost_ss = compare("boost in discontinuous conduction (12 V, 200 kHz, D = 0.5)", boost, boost_schedule, BOOST_DT,
                       1.0 / BOOST_F_SW, 16000, 20)

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 4, figsize=(18, 6), sharex="col")
    for col, (res, title, signals) in enumerate([
        (buck_ss, "Synchronous buck", (("v(out)", "V"), ("i(L)", "A"))),
        (src_ss, "Series-resonant converter", (("v(sw, a)", "V"), ("i(Lr)", "A"))),
        (llc_ss, "LLC converter", (("v(sw, a)", "V"), ("i(Lr)", "A"))),
        (boost_ss, "Boost, discontinuous conduction", (("v(sw)", "V"), ("i(L)", "A"))),
    ]):
        t_us = (res.t - res.t[0]) * 1e6
        for row, (signal, unit) in enumerate(signals):
            ax = axes[row][col]
            ax.plot(t_us, res[signal], lw=1.0)
            ax.set_ylabel(f"{signal} [{unit}]")
            ax.grid(True, lw=0.3)
        axes[0][col].set_title(title + ", one steady-state period", fontsize=9)
        axes[1][col].set_xlabel("time in the period [µs]")
    fig.tight_layout()
    out_dir = pathlib.Path(__file__).resolve().parent / "output"
    out_dir.mkdir(exist_ok=True)
    path = out_dir / "steady_state_converters.png"
    fig.savefig(path, dpi=120)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    main()
