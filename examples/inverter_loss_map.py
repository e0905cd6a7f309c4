"""Efficiency and peak junction temperature of a three-phase inverter over
load current and switching frequency.

A 600 V two-level inverter with the example 1200 V IGBT module
(examples/devices/igbt_1200v_75a.yaml: v_CE and v_F tables, E_on, E_off and
E_rr tables, Foster chains junction to case) on one heat sink (0.15 K/W to a
40 degC ambient), sine PWM at M = 0.8 into star-connected R-L phases at
1 kHz. Each IGBT conducts forward only: a switch with a series diode that
counts no losses, beside its antiparallel diode.

For every (load current, switching frequency) point, swept with
zerkol.sweep on a thread pool:
  1. a run from ambient gives each device's average losses over the last
     fundamental period;
  2. a second run starts the thermal network in the steady state of those
     losses (Losses(steady_powers_W=...)), the tables read at the
     temperatures it gives: the peak junction temperature of its last period
     approaches the one long operation reaches (the first run's losses are
     those of cooler junctions; another pass would refine it), and its
     losses and meters give the efficiency.
Prints the table and saves heat maps to examples/output/inverter_loss_map.png.

Run with `MPLBACKEND=Agg .venv/bin/python examples/inverter_loss_map.py`.
"""
import math
import pathlib

import numpy as np

import zerkol
from zerkol import kernel as z

HERE = pathlib.Path(__file__).resolve().parent
DEVICE = HERE / "devices" / "igbt_1200v_75a.yaml"
V_DC, M, F_OUT = 600.0, 0.8, 1e3
L_PHASE = 0.3e-3
PHASES = "abc"


def inverter(R):
    b = z.CircuitBuilder()
    b.add_voltage_source("VP", "p", "gnd", V_DC / 2)
    b.add_voltage_source("VN", "gnd", "n", V_DC / 2)
    for x in PHASES:
        # A blocking switch leaks far less than its series diode: it blocks the whole bus.
        b.add_switch(f"T{x}h", "p", f"{x}h", 1e4, 1e-12)
        b.add_diode(f"S{x}h", f"{x}h", x, 1e4, 1e-6)
        b.add_diode(f"D{x}h", x, "p", 1e4, 1e-6)
        b.add_switch(f"T{x}l", x, f"{x}l", 1e4, 1e-12)
        b.add_diode(f"S{x}l", f"{x}l", "n", 1e4, 1e-6)
        b.add_diode(f"D{x}l", "n", x, 1e4, 1e-6)
        b.add_resistor(f"R{x}", x, f"{x}m", R)
        b.add_inductor(f"L{x}", f"{x}m", "gnd", L_PHASE)
    return zerkol.Circuit(b)


def loss_setup(steady_powers_W=None):
    devices = {f"T{x}{side}": {"file": DEVICE, "diode": f"D{x}{side}", "heat_sink": "sink"} for x in PHASES for side in "hl"}
    return zerkol.Losses(
        devices,
        heat_sinks={"sink": {"foster": {"R_K_per_W": [0.05, 0.10], "tau_s": [2.0, 30.0]}}},
        ambient_C=40.0,
        steady_powers_W=steady_powers_W,
    )


def loaded_inverter(I_load, f_sw):
    """The inverter whose phases draw I_load (peak) at the reference's
    M*V_dc/2, its sine-PWM schedule and the phases' steady state at t = 0."""
    w = 2 * math.pi * F_OUT
    Z = M * V_DC / 2 / I_load
    if Z <= w * L_PHASE:
        raise ValueError(f"{I_load} A needs less than the phase inductance's {w * L_PHASE:.3g} ohm")
    R = math.sqrt(Z**2 - (w * L_PHASE) ** 2)
    circ = inverter(R)
    phi = math.atan2(w * L_PHASE, R)
    x0 = np.zeros(len(circ.state_names()))
    for k, x in enumerate(PHASES):
        x0[circ.state_names().index(f"i(L{x})")] = I_load * math.sin(-2 * math.pi * k / 3 - phi)
    schedule = zerkol.switching.three_phase_spwm(circ, {x: (f"T{x}h", f"T{x}l") for x in PHASES}, f_sw, F_OUT, M, 0.0)
    return circ, schedule, x0


def run_point(I_load, f_sw):
    circ, schedule, x0 = loaded_inverter(I_load, f_sw)
    common = dict(switching=schedule, initial_state=x0, losses_from=1 / F_OUT, record_every=4)
    dt = 1 / f_sw / 40
    first = zerkol.simulate(circ, 2 / F_OUT, dt, losses=loss_setup(), **common)
    powers = {name: first.loss(name) for name in first.loss_report.devices}
    hot = zerkol.simulate(circ, 2 / F_OUT, dt, losses=loss_setup(powers), **common)
    last = hot.t >= 1 / F_OUT
    peak = max(hot.temperature(name)[last].max() for name in hot.loss_report.devices)
    table = zerkol.losses(hot)
    return {
        "efficiency_pct": 100 * zerkol.efficiency(hot, input=["VP", "VN"]),
        "losses_W": float(table["total"].sum()),
        "peak_T_j_C": float(peak),
    }


def main():
    currents = [20.0, 40.0, 60.0]
    frequencies = [5e3, 10e3, 20e3]
    frame = zerkol.sweep(run_point, {"I_load": currents, "f_sw": frequencies})
    print(frame.to_string(float_format=lambda v: f"{v:.4g}"))

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(10, 4))
    for ax, column, label in zip(axes, ("efficiency_pct", "peak_T_j_C"), ("efficiency (%)", "peak T_j (degC)")):
        grid = frame.pivot(index="I_load", columns="f_sw", values=column)
        image = ax.imshow(grid.to_numpy(), origin="lower", aspect="auto", cmap="viridis")
        ax.set_xticks(range(len(grid.columns)), [f"{f / 1e3:g}" for f in grid.columns])
        ax.set_yticks(range(len(grid.index)), [f"{i:g}" for i in grid.index])
        ax.set_xlabel("switching frequency (kHz)")
        ax.set_ylabel("phase current, peak (A)")
        for (r, c), value in np.ndenumerate(grid.to_numpy()):
            ax.text(c, r, f"{value:.1f}", ha="center", va="center", color="w")
        fig.colorbar(image, ax=ax, label=label)
    fig.suptitle("Three-phase inverter, 600 V, M = 0.8: efficiency and peak junction temperature")
    fig.tight_layout()
    out = HERE / "output" / "inverter_loss_map.png"
    out.parent.mkdir(exist_ok=True)
    fig.savefig(out, dpi=110)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
