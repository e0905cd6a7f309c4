"""Three-level neutral-point-clamped (NPC) inverter, 30 switch bits, on a star RL load.

Each phase leg has four MOSFETs with anti-parallel diodes (s1 and s2 from the
positive rail to the output, s3 and s4 from the output to the negative rail)
and two clamp diodes from the neutral point o of the split DC link to the
inner nodes: 3 x (4 x 2 + 2) = 30 switch bits. An eager cache would factorise
2^30 switch states; built lazily, the cache assembles and factorises only the
switch states the run meets. Level-shifted sine PWM comes from the native
make_npc_leg_spwm_fn, one per leg, OR-ed by make_combined_switch_fn.

The output of leg a against o takes the three levels +Vdc/2, 0 and -Vdc/2; the
fundamental of each load current is compared with M*(Vdc/2)/|R + j*w*L| (the
floating star point removes the common mode). Saves
examples/output/npc_inverter.png.
"""
import math
import os
import time

import numpy as np

import _zerkol as z

V_DC, F_CARRIER, F_REF, M, DEAD_TIME = 600.0, 5e3, 50.0, 0.8, 0.5e-6
C_LINK, R_BALANCE = 2e-3, 10e3
R_LOAD, L_LOAD = 5.0, 5e-3
DT, PERIODS = 1e-6, 3
PHASES = "abc"


def build_inverter():
    b = z.CircuitBuilder()
    b.add_voltage_source("Vdc", "in", "gnd", V_DC)
    b.add_resistor("Rdc", "in", "p", 0.01)
    # Split link: p - o - gnd, with balancing resistors across each half.
    b.add_capacitor("C1", "p", "o", C_LINK).add_capacitor("C2", "o", "gnd", C_LINK)
    b.add_resistor("Rb1", "p", "o", R_BALANCE).add_resistor("Rb2", "o", "gnd", R_BALANCE)
    # Per leg: s1..s4 take bits 10k + 0, 2, 4, 6 (each followed by its
    # diode's bit, driven by the engine), the clamp diodes 10k + 8 and 9.
    for k in PHASES:
        b.add_mosfet_with_body_diode(f"S1{k}", "p", f"x1{k}")
        b.add_mosfet_with_body_diode(f"S2{k}", f"x1{k}", k)
        b.add_mosfet_with_body_diode(f"S3{k}", k, f"x2{k}")
        b.add_mosfet_with_body_diode(f"S4{k}", f"x2{k}", "gnd")
        b.add_diode(f"D5{k}", "o", f"x1{k}", 1000.0, 1e-9, 0.7)
        b.add_diode(f"D6{k}", f"x2{k}", "o", 1000.0, 1e-9, 0.7)
    for k in PHASES:
        b.add_resistor(f"R{k}", k, f"y{k}", R_LOAD)
        b.add_inductor(f"L{k}", f"y{k}", "star", L_LOAD)
    return b


def schedule(num_switches):
    legs = []
    for i in range(3):
        base = 10 * i
        legs.append(z.make_npc_leg_spwm_fn(F_CARRIER, F_REF, M, base, base + 2, base + 4, base + 6, num_switches,
                                           DEAD_TIME, modulation_phase=-2 * math.pi / 3 * i))
    return z.make_combined_switch_fn(num_switches, legs)


def fundamental(t, y, f):
    """Complex amplitude of the component of y at frequency f over whole periods."""
    return 2.0 * np.mean(y * np.exp(-2j * math.pi * f * t))


def main():
    b = build_inverter()
    g, pool = b.graph, b.pool

    cache = z.PwlStateSpaceCache(g, pool)
    t0 = time.perf_counter()
    cache.build(DT)  # more than 18 switch bits: segments are built on first use
    t_build = time.perf_counter() - t0
    opts = z.SimulationOptions(0.0, PERIODS / F_REF, DT)
    t0 = time.perf_counter()
    result = z.run_transient(cache, g, pool, opts, schedule(g.num_switches))
    t_run = time.perf_counter() - t0

    branch = {c["name"]: c["branch_id"] for c in b.components()}
    t = result.time_array
    x = result.state_array
    currents = {k: x[:, pool.branch_var_id_for_inductor(branch[f"L{k}"], g)] for k in PHASES}
    v_o = x[:, b.node_id_of("o")]
    v_ao = x[:, b.node_id_of("a")] - v_o

    print(f"{g.num_switches} switch bits, {len(t)} steps of {DT * 1e6:g} us: cache build {t_build * 1e6:.0f} us, "
          f"run {t_run:.2f} s ({t_run / len(t) * 1e6:.2f} us/step)")
    print(f"switch states met and factorised: {cache.num_segments} of 2^{g.num_switches} = "
          f"{2 ** g.num_switches:,}")

    levels = np.array([-V_DC / 2, 0.0, V_DC / 2])
    nearest = np.min(np.abs(v_ao[:, None] - levels[None, :]), axis=1)
    print(f"v_ao within 3 % of Vdc of one of the three levels at {np.mean(nearest < 0.03 * V_DC) * 100:.1f} % "
          f"of the points; neutral point at {np.mean(v_o[len(t) // 3:]):.1f} V (Vdc/2 = {V_DC / 2:g} V)")

    samples = int(round(1.0 / F_REF / DT))
    last = slice(len(t) - samples - 1, len(t) - 1)
    expected = M * V_DC / 2 / abs(complex(R_LOAD, 2 * math.pi * F_REF * L_LOAD))
    print(f"expected fundamental M*(Vdc/2)/|Z| = {expected:.2f} A")
    for k in PHASES:
        p = fundamental(t[last], currents[k][last], F_REF)
        print(f"  phase {k}: {abs(p):6.2f} A ({(abs(p) / expected - 1) * 100:+.2f} %), "
              f"angle {math.degrees(np.angle(p)):7.1f} deg")

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output")
    os.makedirs(out_dir, exist_ok=True)
    fig, (ax_v, ax_i) = plt.subplots(2, 1, sharex=True, figsize=(9, 6))
    ax_v.plot(t * 1e3, v_ao, lw=0.4)
    ax_v.set_ylabel("v_ao [V]")
    for k in PHASES:
        ax_i.plot(t * 1e3, currents[k], label=f"i_{k}")
    ax_i.axhline(expected, color="k", lw=0.6, ls="--")
    ax_i.axhline(-expected, color="k", lw=0.6, ls="--")
    ax_i.set_ylabel("load current [A]")
    ax_i.set_xlabel("t [ms]")
    ax_i.legend(loc="upper right")
    fig.suptitle(f"Three-level NPC inverter, level-shifted SPWM M={M}, {F_CARRIER / 1e3:g} kHz, "
                 f"{cache.num_segments} of 2^30 switch states built")
    fig.tight_layout()
    path = os.path.join(out_dir, "npc_inverter.png")
    fig.savefig(path, dpi=120)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    main()
