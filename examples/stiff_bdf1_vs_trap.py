"""A stiff circuit under both transient engines: trapezoidal ringing vs BDF1.

A 10 V step drives, through a 10 mOhm source resistance, a 1 uF decoupling
capacitor (time constant 10 ns) that feeds an LC output filter with load
(time constants of tens of microseconds). At a 1 us step the fast pole is
100 times shorter than the step: the trapezoidal rule maps it to a factor
(1 - dt/2tau)/(1 + dt/2tau) = -0.96 per step, so the capacitor voltage
alternates around its true value for dozens of steps. Backward Euler maps it
to 1/(1 + dt/tau) ~ 0.01 and settles at once. The ringing is plainest in the
current drawn from the source, (2C/dt)(v - v_prev) - i_prev for the trapezoidal
capacitor: tens of amperes of alternating current where the circuit only
carries the slowly rising inductor current.

Prints the ringing of each engine (largest step-to-step swing of the source
current from 5 steps after the edge on) and writes
examples/output/stiff_bdf1_vs_trap.png.
"""
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _zerkol as z  # noqa: E402

DT = 1e-6
T_EDGE = 20e-6


def build() -> z.CircuitBuilder:
    b = z.CircuitBuilder()
    (b.add_pulse_voltage_source("Vstep", "src", "gnd", 0.0, 10.0, T_EDGE, 1.0)
      .add_resistor("R_src", "src", "bus", 10e-3)
      .add_capacitor("C_dec", "bus", "gnd", 1e-6)
      .add_inductor("L_f", "bus", "out", 100e-6)
      .add_capacitor("C_out", "out", "gnd", 47e-6)
      .add_resistor("R_load", "out", "gnd", 4.0))
    return b


def no_switches(t: float) -> z.SwitchStateMask:
    return z.SwitchStateMask(0)


def ringing(t: np.ndarray, v: np.ndarray) -> float:
    """Largest step-to-step swing from 5 steps after the edge on."""
    late = t >= T_EDGE + 5 * DT
    return float(np.max(np.abs(np.diff(v[late]))))


def main() -> None:
    b = build()
    opts = z.SimulationOptions(0.0, 200e-6, DT)
    out = b.node_id_of("out")
    src = b.pool.branch_var_id_for_source(0, b.graph)

    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(DT)
    trap = z.run_transient(cache, b.graph, b.pool, opts, no_switches)
    bdf1 = z.run_transient_bdf1(b, opts, no_switches)

    t = trap.time_array
    # The source-current unknown counts current flowing into the source.
    i_trap, i_bdf1 = -trap.state_array[:, src], -bdf1.state_array[:, src]
    o_trap, o_bdf1 = trap.state_array[:, out], bdf1.state_array[:, out]

    r_trap, r_bdf1 = ringing(t, i_trap), ringing(t, i_bdf1)
    print(f"source-current ringing (largest step-to-step swing after the edge): "
          f"trapezoidal {r_trap:.2f} A, BDF1 {r_bdf1:.3f} A, ratio {r_trap / r_bdf1:.0f}x")
    print(f"slow output node at t_end: trapezoidal {o_trap[-1]:.4f} V, BDF1 {o_bdf1[-1]:.4f} V")

    fig, (ax_bus, ax_out) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    us = t * 1e6
    ax_bus.plot(us, i_trap, ".-", lw=0.8, ms=3, label="trapezoidal")
    ax_bus.plot(us, i_bdf1, lw=2, label="BDF1")
    ax_bus.set_ylabel("source current [A]")
    ax_bus.set_title("fast pole (tau = 10 ns) sampled at dt = 1 us")
    ax_bus.legend()
    ax_bus.grid(alpha=0.3)
    ax_out.plot(us, o_trap, lw=1, label="trapezoidal")
    ax_out.plot(us, o_bdf1, "--", lw=1.5, label="BDF1")
    ax_out.set_ylabel("v(out) [V]")
    ax_out.set_xlabel("t [us]")
    ax_out.legend()
    ax_out.grid(alpha=0.3)
    fig.tight_layout()

    out_dir = pathlib.Path(__file__).resolve().parent / "output"
    out_dir.mkdir(exist_ok=True)
    path = out_dir / "stiff_bdf1_vs_trap.png"
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
