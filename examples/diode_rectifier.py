"""Half-wave rectifier with a smoothing capacitor: diode commutation events.

12 V / 50 Hz source, ideal switched diode (0.1 ohm on, threshold 0), 470 uF
and 100 ohm. The engine decides the diode's state inside every step by event
iteration, reports when the diode voltage changed sign (interpolated inside
the step) and, with sub-step correction on, re-integrates each commutating
step in two parts split at that instant.

Prints the commutation events of the last cycle, the conduction angle, the
output's average and ripple beside the usual estimate I_load / (f C), and
saves a plot to examples/output/diode_rectifier.png.
"""
import pathlib

import numpy as np

import _zerkol as z

V_PEAK = 12.0
F_LINE = 50.0
C = 470e-6
R_LOAD = 100.0
DT = 10e-6
CYCLES = 6


def main():
    b = z.CircuitBuilder()
    (b.add_sine_voltage_source("V", "in", "gnd", 0.0, V_PEAK, F_LINE)
      .add_diode("D", "in", "out", 10.0, 1e-9, 0.0)
      .add_capacitor("C", "out", "gnd", C)
      .add_resistor("R", "out", "gnd", R_LOAD))
    g, pool = b.graph, b.pool
    cache = z.PwlStateSpaceCache(g, pool)
    cache.build(DT)
    opts = z.SimulationOptions(0.0, CYCLES / F_LINE, DT)
    opts.enable_substep_state_correction = True
    all_off = z.SwitchStateMask(g.num_switches)  # the engine owns the diode's bit
    res = z.run_transient(cache, g, pool, opts, lambda t: all_off)

    t, states = res.time_array, res.state_array  # views of the result, no copy
    v_in, v_out = states[:, b.node_id_of("in")], states[:, b.node_id_of("out")]

    last = [e for e in res.commutation_events if e.t_estimated >= (CYCLES - 1) / F_LINE]
    print(f"half-wave rectifier: {res.num_steps - 1} steps, {len(res.commutation_events)} commutation events, "
          f"{sum(1 for n in res.event_iteration_count if n)} steps with a diode change")
    print("  last cycle:")
    for e in last:
        print(f"    t = {e.t_estimated * 1e3:8.4f} ms  diode {'on ' if e.new_state else 'off'}")
    on_times = [e.t_estimated for e in last if e.new_state]
    off_times = [e.t_estimated for e in last if not e.new_state]
    if on_times and off_times:
        angle = (off_times[0] - on_times[0]) * F_LINE * 360.0
        print(f"  conduction angle     {angle:7.2f} deg per cycle")

    window = t >= (CYCLES - 1) / F_LINE
    v_avg = v_out[window].mean()
    ripple = v_out[window].max() - v_out[window].min()
    print(f"  average V_out        {v_avg:7.3f} V  (peak {V_PEAK:.1f} V)")
    print(f"  ripple (p-p)         {ripple:7.3f} V  (I_load/(f C) = {v_avg / R_LOAD / (F_LINE * C):.3f} V)")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out_dir = pathlib.Path(__file__).resolve().parent / "output"
    out_dir.mkdir(exist_ok=True)
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.plot(t * 1e3, v_in, lw=0.8, label="source")
    ax.plot(t * 1e3, v_out, lw=1.2, label="output")
    for e in res.commutation_events:
        ax.axvline(e.t_estimated * 1e3, color="tab:green" if e.new_state else "tab:red", lw=0.4, alpha=0.6)
    ax.set_xlabel("t [ms]")
    ax.set_ylabel("V")
    ax.set_title("Half-wave rectifier: diode turns on (green) and off (red)")
    ax.legend(loc="lower right")
    fig.tight_layout()
    path = out_dir / "diode_rectifier.png"
    fig.savefig(path, dpi=120)
    print(f"  plot saved to {path}")


if __name__ == "__main__":
    main()
