"""Gate edges between grid points: the buck's average output against the step.

Ideal buck: 48 V, switch and switched diode of 1e3 S, 22 uH, 100 uF, 1 ohm,
100 kHz, duty 0.3137. Without switch-edge timing the mask at each grid point
holds over the whole step before it, so every gate edge moves to the grid and
the average output jumps about as the step changes. With
SimulationOptions.enable_switch_edge_timing the step that holds an edge is
integrated in parts split there, and the recorded points stay on the grid.

Prints the error of the mean output over the last 40 periods against a
converged run at each step, with the option off and on, and saves a plot to
examples/output/edge_timing_buck.png.
"""
import pathlib

import numpy as np

import _zerkol as z

V_IN = 48.0
F_SW = 100e3
DUTY = 0.3137
PERIOD = 1.0 / F_SW
T_END = 1e-3


def mean_output(dt, edge_timing):
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", V_IN)
      .add_switch("S", "in", "sw", 1e3, 1e-6)
      .add_diode("D", "gnd", "sw", 1e3, 1e-6)
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "gnd", 100e-6)
      .add_resistor("R", "out", "gnd", 1.0))
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    opts = z.SimulationOptions(0.0, T_END, dt)
    opts.enable_switch_edge_timing = edge_timing
    # Start near the steady state: output at D*V_in, inductor at the load current.
    x0 = np.zeros(b.pool.state_size(b.graph))
    x0[b.node_id_of("out")] = DUTY * V_IN
    x0[b.pool.branch_var_id_for_inductor(3, b.graph)] = DUTY * V_IN
    # The carrier is delayed by half a nanosecond, so the 1 ns reference run
    # has every edge half a step from its grid.
    schedule = z.make_pwm_switch_fn(F_SW, DUTY, 0, 2, 0.5e-9)
    res = z.run_transient(cache, b.graph, b.pool, opts, schedule, initial_state=x0)
    n = int(round(40 * PERIOD / dt))
    return res.state_array[-1 - n:-1, b.node_id_of("out")].mean()


def main():
    reference = mean_output(1e-9, False)
    steps_per_period = np.array([8, 10, 13, 16, 20, 25, 32, 40, 50, 64, 80, 100, 128, 160, 200])
    errors = {False: [], True: []}
    print(f"buck, mean output over the last 40 periods; converged {reference:.5f} V (D*V_in = {DUTY * V_IN:.4f} V)")
    print("  steps/period   error, edges on the grid   error, edge timing")
    for n in steps_per_period:
        for on in (False, True):
            errors[on].append((mean_output(PERIOD / n, on) - reference) / reference)
        print(f"  {n:12d}   {errors[False][-1] * 100:+22.3f} %   {errors[True][-1] * 100:+16.4f} %")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out_dir = pathlib.Path(__file__).resolve().parent / "output"
    out_dir.mkdir(exist_ok=True)
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.loglog(steps_per_period, np.abs(errors[False]) * 100, "o-", label="edges moved to the grid")
    ax.loglog(steps_per_period, np.maximum(np.abs(errors[True]), 1e-7) * 100, "s-",
              label="enable_switch_edge_timing")
    ax.axhline(0.05, color="grey", lw=0.8, ls="--")
    ax.set_xlabel("steps per switching period")
    ax.set_ylabel("|error| of the mean output [%]")
    ax.set_title("Buck, duty 0.3137: average output against the step")
    ax.legend()
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    path = out_dir / "edge_timing_buck.png"
    fig.savefig(path, dpi=120)
    print(f"  plot saved to {path}")


if __name__ == "__main__":
    main()
