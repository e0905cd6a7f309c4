"""Three-phase modular multilevel converter (MMC), N half-bridge submodules per arm.

Per phase two arms hang between the DC rails (+Vdc/2 and -Vdc/2 about a
grounded midpoint): the upper arm from the positive rail through N submodules
and an arm inductor to the phase node, the lower arm from the phase node
through an arm inductor and N submodules to the negative rail. A submodule is
a half bridge with its own capacitor (charged to Vdc/N): inserted (upper
switch on) it adds its capacitor voltage to the arm, bypassed (lower switch
on) it adds nothing. The phase nodes feed a star-connected R-L load.

Modulation: phase-shifted carriers. Submodule k of an arm compares the arm's
insertion reference with a carrier delayed by k/(N f_c); the upper arm
inserts (1 - M sin)/2 of its submodules on average, the lower arm
(1 + M sin)/2, so the phase node moves through 2N + 1 levels of Vdc/(2N) (N
in each arm plus the interleaving of the two arms). 6N x 2 switches change
state at carrier edges that almost never coincide: the switch state of the
converter rarely repeats, and the cache solves each new one from a recently
factorised neighbour a cell or two away.

Plotted (examples/output/mmc_three_phase.png): the phase-a output voltage with
its levels, the three load currents, and phase a's circulating current
(i_upper + i_lower)/2, the current that flows from rail to rail through both
arms of a leg and not into the load.
"""
import math
import os

import numpy as np

import zerkol
from zerkol import kernel as z

N = 5                                # submodules per arm: 6 arms x 5 x 2 = 60 switches (a mask holds 64)
V_DC, F_CARRIER, F_REF, M = 4000.0, 1e3, 50.0, 0.85
C_SM, L_ARM, R_ARM = 4e-3, 2e-3, 0.05
R_LOAD, L_LOAD = 20.0, 10e-3
G_ON, G_OFF = 1e3, 1e-6
DT, PERIODS = 2e-6, 2
PHASES = "abc"


def arm_nodes(phase: str, arm: str) -> list[str]:
    """The string of nodes an arm's submodules sit between, from its rail side."""
    rail = "p" if arm == "u" else "n"
    return [rail] + [f"{phase}{arm}{k}" for k in range(1, N)] + [f"{phase}{arm}_end"]


def build_mmc() -> zerkol.Circuit:
    b = z.CircuitBuilder()
    b.add_voltage_source("Vp", "p", "gnd", V_DC / 2).add_voltage_source("Vn", "gnd", "n", V_DC / 2)
    for ph in PHASES:
        for arm in "ul":
            nodes = arm_nodes(ph, arm)
            for k in range(N):
                # Current flows from the positive rail towards the negative one
                # through both arms: the upper arm's string runs rail -> phase,
                # the lower arm's phase -> rail, so each submodule is written
                # from its upstream node `hi` to its downstream node `lo`.
                hi, lo = (nodes[k], nodes[k + 1]) if arm == "u" else (nodes[k + 1], nodes[k])
                cap = f"{ph}{arm}c{k}"
                b.add_switch(f"S{ph}{arm}{k}_ins", hi, cap, G_ON, G_OFF)
                b.add_switch(f"S{ph}{arm}{k}_byp", hi, lo, G_ON, G_OFF)
                b.add_capacitor(f"C{ph}{arm}{k}", cap, lo, C_SM)
        b.add_resistor(f"R{ph}u", f"{ph}u_end", f"{ph}u_l", R_ARM).add_inductor(f"L{ph}u", f"{ph}u_l", ph, L_ARM)
        b.add_inductor(f"L{ph}l", ph, f"{ph}l_l", L_ARM).add_resistor(f"R{ph}l", f"{ph}l_l", f"{ph}l_end", R_ARM)
        b.add_resistor(f"R{ph}", ph, f"{ph}x", R_LOAD).add_inductor(f"L{ph}", f"{ph}x", "star", L_LOAD)
    return zerkol.Circuit(b)


def schedule(circuit: zerkol.Circuit) -> zerkol.switching.Schedule:
    parts = []
    for i, ph in enumerate(PHASES):
        angle = -2 * math.pi / 3 * i
        for arm in "ul":
            # Upper arm: insertion 0.5 - 0.5 M sin; lower arm: 0.5 + 0.5 M sin.
            modulation_phase = angle + (math.pi if arm == "u" else 0.0)
            for k in range(N):
                parts.append(zerkol.switching.spwm_pair(
                    circuit, f"S{ph}{arm}{k}_ins", f"S{ph}{arm}{k}_byp", F_CARRIER, F_REF, M, 0.0,
                    carrier_phase=k / (N * F_CARRIER), modulation_phase=modulation_phase))
    return zerkol.switching.combine(circuit, *parts)


def initial_state(circuit: zerkol.Circuit, switching: zerkol.switching.Schedule) -> np.ndarray:
    """Every submodule capacitor at Vdc/N and the node voltages the switch state at t = 0 gives."""
    b = circuit.builder
    x0 = np.zeros(b.pool.state_size(b.graph))
    mask = switching(0.0)
    node = b.node_id_of
    v_sm = V_DC / N
    for ph in PHASES:
        for arm in "ul":
            nodes = arm_nodes(ph, arm)
            v = V_DC / 2 if arm == "u" else -V_DC / 2
            inserted = 0.0
            for k in range(N):
                on = mask.get(circuit.switch_index(f"S{ph}{arm}{k}_ins"))
                # Upper arm: voltage drops along the string; lower arm: rises.
                step = v_sm if on else 0.0
                hi_v = v - inserted if arm == "u" else v + inserted + step
                lo_v = hi_v - step
                inserted += step
                hi, lo = (nodes[k], nodes[k + 1]) if arm == "u" else (nodes[k + 1], nodes[k])
                for name, value in ((hi, hi_v), (lo, lo_v)):
                    if name not in ("p", "n"):
                        x0[node(name)] = value
                x0[node(f"{ph}{arm}c{k}")] = lo_v + v_sm
    return x0


def main() -> None:
    circuit = build_mmc()
    switching = schedule(circuit)
    result = zerkol.simulate(circuit, PERIODS / F_REF, DT, switching=switching,
                             initial_state=initial_state(circuit, switching))
    t = result.t
    v_a = result.v("a")
    i_load = {ph: result.i(f"L{ph}") for ph in PHASES}
    i_up, i_low = result.i("Lau"), result.i("Lal")
    i_circ = (i_up + i_low) / 2

    run = result.wall_time or 0.0
    print(f"{circuit.num_switches} switches ({N} submodules per arm), {len(t)} steps of {DT * 1e6:g} us: "
          f"run {run:.2f} s ({run / len(t) * 1e6:.2f} us/step)")
    level = V_DC / (2 * N)
    on_level = np.abs(v_a / level - np.round(v_a / level)) < 0.1
    levels = np.unique(np.round(v_a[on_level] / level)).astype(int)
    print(f"v_a sits within 10 % of a level of Vdc/2N = {level:g} V at {np.mean(on_level):.1%} of the points; "
          f"levels met: {levels.min()} .. {levels.max()} ({len(levels)} of {2 * N + 1})")
    samples = int(round(1.0 / F_REF / DT))
    last = slice(len(t) - samples - 1, len(t) - 1)
    w = 2 * math.pi * F_REF
    expected = M * V_DC / 2 / abs(complex(R_LOAD, w * L_LOAD))
    for ph in PHASES:
        amplitude = abs(2.0 * np.mean(i_load[ph][last] * np.exp(-1j * w * t[last])))
        print(f"  load current {ph}: fundamental {amplitude:6.2f} A (about M*Vdc/2/|Z| = {expected:.2f} A)")
    print(f"phase a circulating current over the last period: mean {np.mean(i_circ[last]):+.2f} A, "
          f"peak to peak {np.ptp(i_circ[last]):.2f} A")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output")
    os.makedirs(out_dir, exist_ok=True)
    fig, (ax_v, ax_i, ax_c) = plt.subplots(3, 1, sharex=True, figsize=(9, 8))
    ax_v.plot(t * 1e3, v_a, lw=0.4)
    for k in range(-N, N + 1):
        ax_v.axhline(k * level, color="0.85", lw=0.4, zorder=0)
    ax_v.set_ylabel("v_a [V]")
    ax_v.set_title(f"Three-phase MMC, {N} submodules per arm: {2 * N + 1}-level phase voltage")
    for ph in PHASES:
        ax_i.plot(t * 1e3, i_load[ph], label=f"i_{ph}")
    ax_i.set_ylabel("load current [A]")
    ax_i.legend(loc="upper right")
    ax_c.plot(t * 1e3, i_circ, color="C3")
    ax_c.set_ylabel("circulating current,\nphase a [A]")
    ax_c.set_xlabel("t [ms]")
    fig.tight_layout()
    path = os.path.join(out_dir, "mmc_three_phase.png")
    fig.savefig(path, dpi=120)
    print(f"saved {path}")


if __name__ == "__main__":
    main()
