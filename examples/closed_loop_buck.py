"""Synchronous buck regulated by a PI voltage loop running in a CxxBlockChain.

48 V in, 12 V out, 100 kHz, 22 uH, 100 uF, 1 ohm load stepped to 0.5 ohm
half-way through. The chain filters the output voltage, runs the PI, limits
the duty, compares it with a 100 kHz sawtooth and splits the gate into the
high- and low-side signals; make_chain_switch_fn turns them into the switch
mask. Everything runs natively, once per time step. Saves
examples/output/closed_loop_buck.png.
"""
import os
import time

import numpy as np

import _zerkol as z

V_IN, V_REF, F_SW = 48.0, 12.0, 100e3
L, C, R_LOAD = 22e-6, 100e-6, 1.0
DT, T_END, T_STEP = 50e-9, 8e-3, 4e-3
KP, KI = 0.005, 60.0

I = z.CxxInputRef


def build_buck():
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", V_IN)
      .add_mosfet("Q_hs", "in", "sw")              # switch 0
      .add_mosfet("Q_ls", "sw", "gnd")             # switch 1
      .add_inductor("L1", "sw", "out", L)
      .add_capacitor("C1", "out", "gnd", C)
      .add_resistor("R_load", "out", "gnd", R_LOAD)
      .add_switch("S_load", "out", "extra", 1e3, 1e-9)  # switch 2: connects the extra load
      .add_resistor("R_extra", "extra", "gnd", R_LOAD))
    return b


def build_controller(b):
    chain = z.CxxBlockChain()
    chain.add_first_order_lpf(2e-6, I.node("out"), I.dt(), "v_f")
    chain.add_pi_controller(KP, KI, 0.0, 0.95, I.const_value(V_REF), I.channel("v_f"), I.dt(), "u")
    chain.add_limiter(0.02, 0.95, I.channel("u"), "duty")
    chain.add_pwm_generator(F_SW, 0.0, I.channel("duty"), I.time(), "gate")
    chain.add_math_block("sub", I.const_value(1.0), I.channel("gate"), "gate_ls")
    # The load step is part of the chain too: a comparator on time.
    chain.add_math_block("sub", I.time(), I.const_value(T_STEP), "after_step")
    chain.add_gain(1e9, I.channel("after_step"), "load_on")
    chain.bind_nodes(b.node_id_of)
    n = int(T_END / DT) + 2
    for name in ("v_f", "duty"):
        chain.record_channel(name, n)
    return chain


def main():
    b = build_buck()
    g, pool = b.graph, b.pool
    chain = build_controller(b)
    switch_fn = z.make_chain_switch_fn(chain, g.num_switches, [("gate", 0), ("gate_ls", 1), ("load_on", 2)])

    cache = z.PwlStateSpaceCache(g, pool)
    cache.build(DT)
    opts = z.SimulationOptions(0.0, T_END, DT)
    t0 = time.perf_counter()
    result = z.run_transient(cache, g, pool, opts, switch_fn, step_observer=chain.make_step_observer(DT))
    elapsed = time.perf_counter() - t0

    t = result.time_array
    v_out = result.state_array[:, b.node_id_of("out")]
    duty = chain.get_channel_history("duty")
    t_rec = chain.get_recording_times()
    assert len(t_rec) == len(duty) == len(t)

    def window(t_a, t_b):
        return (t >= t_a) & (t < t_b)

    before = window(T_STEP - 1e-3, T_STEP)
    after = window(T_END - 1e-3, T_END)
    band = np.abs(v_out - V_REF) > 0.02 * V_REF
    settle_start = t[np.nonzero(band & (t < T_STEP))[0][-1]] if np.any(band & (t < T_STEP)) else 0.0
    dip = V_REF - v_out[t >= T_STEP].min()

    print(f"{len(t)} steps of {DT * 1e9:g} ns in {elapsed:.2f} s ({elapsed / len(t) * 1e6:.2f} us/step), "
          f"chain of {chain.size()} blocks")
    print(f"start-up: within 2 % of {V_REF:g} V after {settle_start * 1e3:.2f} ms")
    for label, sel, r in (("1 ohm load", before, R_LOAD), ("0.5 ohm load", after, R_LOAD / 2)):
        print(f"{label:>13}: mean v_out {v_out[sel].mean():7.3f} V, ripple {np.ptp(v_out[sel]) * 1e3:6.1f} mV pk-pk,"
              f" mean duty {duty[sel].mean():.4f} (ideal {V_REF / V_IN:.4f}), load {V_REF ** 2 / r:.0f} W")
    print(f"load step at {T_STEP * 1e3:g} ms: dip {dip:.3f} V")

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output")
    os.makedirs(out_dir, exist_ok=True)
    fig, (ax_v, ax_d) = plt.subplots(2, 1, sharex=True, figsize=(9, 6))
    ax_v.plot(t * 1e3, v_out, lw=0.6, label="v_out")
    ax_v.plot(t_rec * 1e3, chain.get_channel_history("v_f"), lw=0.6, label="filtered")
    ax_v.axhline(V_REF, color="k", lw=0.6, ls="--")
    ax_v.set_ylabel("[V]")
    ax_v.legend(loc="lower right")
    ax_d.plot(t_rec * 1e3, duty, lw=0.6)
    ax_d.set_ylabel("duty")
    ax_d.set_xlabel("t [ms]")
    fig.suptitle("Buck 48 V -> 12 V, PI voltage loop in a native block chain, load step")
    fig.tight_layout()
    path = os.path.join(out_dir, "closed_loop_buck.png")
    fig.savefig(path, dpi=120)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    main()
