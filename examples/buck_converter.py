"""Synchronous buck converter from start-up to steady state.

48 V in, 100 kHz, duty 0.25, 22 uH, 100 uF, 1 ohm load. Both MOSFETs carry
body diodes and the native half-bridge schedule inserts a dead time, so the
low-side body diode takes the inductor current at every edge (the engine's
diode event iteration).

Prints the average output voltage and its ripple beside the ideal D*V_in and
the textbook ripple (1 - D) * V_out / (8 L C f^2), and saves a plot of the
output voltage and the inductor current to examples/output/buck_converter.png.
"""
import pathlib

import numpy as np

import zerkol
from zerkol import kernel as z

V_IN = 48.0
F_SW = 100e3
DUTY = 0.25
L = 22e-6
C = 100e-6
R_LOAD = 1.0
DEAD_TIME = 100e-9
DT = 25e-9  # 400 steps per switching period
T_END = 3e-3


def build() -> zerkol.Circuit:
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", V_IN)
      .add_mosfet_with_body_diode("Q_hs", "in", "sw")    # switches Q_hs (channel) and Q_hs_body (body diode)
      .add_mosfet_with_body_diode("Q_ls", "sw", "gnd")   # switches Q_ls and Q_ls_body
      .add_inductor("L", "sw", "out", L)
      .add_capacitor("C", "out", "gnd", C)
      .add_resistor("R_load", "out", "gnd", R_LOAD))
    return zerkol.Circuit(b)


def main() -> None:
    circuit = build()
    schedule = zerkol.switching.dead_time_pair(circuit, "Q_hs", "Q_ls", F_SW, DUTY, DEAD_TIME)
    res = zerkol.simulate(circuit, T_END, DT, switching=schedule)
    t, v_out, current = res.t, res["v(out)"], res["i(L)"]

    # Steady state: the last 50 switching periods.
    window = t >= T_END - 50 / F_SW
    v_avg = v_out[window].mean()
    # Ripple of one period, averaged over the window's periods.
    steps_per_period = round(1 / (F_SW * DT))
    periods = v_out[window][: (window.sum() // steps_per_period) * steps_per_period].reshape(-1, steps_per_period)
    ripple = float(np.mean(periods.max(axis=1) - periods.min(axis=1)))

    ideal = DUTY * V_IN
    # The dead time precedes the high-side turn-off, shortening its on-time.
    effective_duty = DUTY - DEAD_TIME * F_SW
    textbook_ripple = (1 - DUTY) * ideal / (8 * L * C * F_SW**2)

    print(f"synchronous buck: {res.num_steps - 1} steps of {DT * 1e9:g} ns, "
          f"{sum(1 for n in res.kernel_result.event_iteration_count if n)} steps with body-diode events")
    print(f"  average V_out        {v_avg:8.4f} V")
    print(f"  ideal D*V_in         {ideal:8.4f} V   (with dead time: {effective_duty * V_IN:.4f} V)")
    print(f"  ripple (p-p)         {ripple * 1e3:8.3f} mV")
    print(f"  (1-D)V/(8LCf^2)      {textbook_ripple * 1e3:8.3f} mV")
    print(f"  average inductor I   {current[window].mean():8.4f} A  (load {v_avg / R_LOAD:.4f} A)")
    # Once on, a switched diode conducts while forward-biased, so the body
    # diode shares the low side's current with the channel.
    print(f"  low side, average    channel {res['i(Q_ls)'][window].mean():.4f} A, "
          f"body diode {res['i(Q_ls_body)'][window].mean():.4f} A (source to drain)")

    import matplotlib

    matplotlib.use("Agg")
    out_dir = pathlib.Path(__file__).resolve().parent / "output"
    out_dir.mkdir(exist_ok=True)
    fig = res.plot("v(out)", "i(L)")
    axes = fig.get_axes()
    axes[0].axhline(ideal, color="gray", ls="--", lw=0.8, label="D·V_in")
    axes[0].legend(loc="lower right")
    fig.suptitle("Synchronous buck, 48 V → 12 V, 100 kHz")
    fig.tight_layout()
    path = out_dir / "buck_converter.png"
    fig.savefig(path, dpi=120)
    print(f"  plot saved to {path}")


if __name__ == "__main__":
    main()
