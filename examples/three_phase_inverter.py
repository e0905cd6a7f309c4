"""Two-level three-phase inverter on a star-connected RL load, sine PWM.

Six MOSFETs with body diodes form legs A, B and C on a 400 V bus; the native
make_three_phase_spwm_fn drives them (10 kHz carrier, 50 Hz reference,
M = 0.8, 1 us dead time). The fundamental of each phase current is compared
with its expected amplitude M*Vdc/2 / |R + j*w*L| (the floating star point
removes the common mode). Saves examples/output/three_phase_inverter.png.
"""
import cmath
import math
import os
import time

import numpy as np

import _zerkol as z

V_DC, F_CARRIER, F_REF, M, DEAD_TIME = 400.0, 10e3, 50.0, 0.8, 1e-6
R_LOAD, L_LOAD = 10.0, 10e-3
DT, PERIODS = 0.5e-6, 3


def build_inverter():
    b = z.CircuitBuilder()
    b.add_voltage_source("Vdc", "p", "gnd", V_DC)
    # Each MOSFET with its body diode takes two switch indices: the MOSFET
    # first, then its diode (driven by the engine, not by the schedule).
    for leg in "abc":
        b.add_mosfet_with_body_diode(f"Q{leg}_hs", "p", leg)
        b.add_mosfet_with_body_diode(f"Q{leg}_ls", leg, "gnd")
    for leg in "abc":
        b.add_resistor(f"R{leg}", leg, f"x{leg}", R_LOAD)
        b.add_inductor(f"L{leg}", f"x{leg}", "star", L_LOAD)
    return b


def fundamental(t, y, f):
    """Complex amplitude of the component of y at frequency f over whole periods."""
    w = 2 * math.pi * f
    return 2.0 * np.mean(y * np.exp(-1j * w * t))


def main():
    b = build_inverter()
    g, pool = b.graph, b.pool
    legs = z.ThreePhaseLegIndices(hs_a=0, ls_a=2, hs_b=4, ls_b=6, hs_c=8, ls_c=10)
    schedule = z.make_three_phase_spwm_fn(F_CARRIER, F_REF, M, legs, g.num_switches, DEAD_TIME)

    t0 = time.perf_counter()
    cache = z.PwlStateSpaceCache(g, pool)
    cache.build(DT)
    t_build = time.perf_counter() - t0
    opts = z.SimulationOptions(0.0, PERIODS / F_REF, DT)
    t0 = time.perf_counter()
    result = z.run_transient(cache, g, pool, opts, schedule)
    t_run = time.perf_counter() - t0

    branch = {c["name"]: c["branch_id"] for c in b.components()}
    rows = {leg: pool.branch_var_id_for_inductor(branch[f"L{leg}"], g) for leg in "abc"}
    t, x = result.time_array, result.state_array  # views of the result, no copy
    currents = {leg: x[:, rows[leg]] for leg in "abc"}

    # Last whole fundamental period (the RL transient has died away by then).
    samples = int(round(1.0 / F_REF / DT))
    last = slice(len(t) - samples - 1, len(t) - 1)
    w = 2 * math.pi * F_REF
    z_load = complex(R_LOAD, w * L_LOAD)
    expected = M * V_DC / 2 / abs(z_load)
    # Dead time: each leg loses Vdc*td*fc of average voltage against the sign
    # of its current, a square wave whose fundamental (4/pi of it) lies in
    # phase with the current, i.e. lagging the voltage by the load angle.
    load_angle = cmath.phase(z_load)
    dead_time_loss = 4 / math.pi * V_DC * DEAD_TIME * F_CARRIER
    expected_with_dead_time = abs(M * V_DC / 2 - dead_time_loss * cmath.exp(-1j * load_angle)) / abs(z_load)
    phasors = {leg: fundamental(t[last], currents[leg][last], F_REF) for leg in "abc"}

    print(f"{g.num_switches} switch indices, {len(t)} steps of {DT * 1e6:g} us: "
          f"cache {t_build:.2f} s, run {t_run:.2f} s ({t_run / len(t) * 1e6:.2f} us/step)")
    print(f"expected fundamental amplitude  M*Vdc/2/|Z| = {expected:.2f} A, "
          f"{expected_with_dead_time:.2f} A after the dead-time loss of {dead_time_loss:.2f} V; "
          f"phase a at {math.degrees(-math.pi / 2 - load_angle):.1f} deg (sine reference, lagging load)")
    for leg in "abc":
        p = phasors[leg]
        print(f"  phase {leg}: {abs(p):6.2f} A  ({(abs(p) / expected_with_dead_time - 1) * 100:+.2f} %), "
              f"angle {math.degrees(cmath.phase(p)):7.1f} deg")
    shift_ab = math.degrees(cmath.phase(phasors["a"] / phasors["b"]))
    print(f"  a leads b by {shift_ab:.1f} deg")
    print(f"  sum of the three currents (star point): max |i_a+i_b+i_c| = "
          f"{np.max(np.abs(sum(currents.values()))):.2e} A")

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output")
    os.makedirs(out_dir, exist_ok=True)
    fig, (ax_i, ax_v) = plt.subplots(2, 1, sharex=True, figsize=(9, 6))
    for leg in "abc":
        ax_i.plot(t * 1e3, currents[leg], label=f"i_{leg}")
    ax_i.axhline(expected, color="k", lw=0.6, ls="--")
    ax_i.axhline(-expected, color="k", lw=0.6, ls="--")
    ax_i.set_ylabel("phase current [A]")
    ax_i.legend(loc="upper right")
    v_ab = x[:, b.node_id_of("a")] - x[:, b.node_id_of("b")]
    ax_v.plot(t * 1e3, v_ab, lw=0.4)
    ax_v.set_ylabel("v_ab [V]")
    ax_v.set_xlabel("t [ms]")
    fig.suptitle(f"Two-level inverter, SPWM M={M}, {F_CARRIER / 1e3:g} kHz carrier, RL load")
    fig.tight_layout()
    path = os.path.join(out_dir, "three_phase_inverter.png")
    fig.savefig(path, dpi=120)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    main()
