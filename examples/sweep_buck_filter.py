"""Output ripple and settling of a buck converter over a grid of L and C.

The synchronous buck of buck_converter.py (48 V in, 100 kHz, duty 0.25,
1 ohm load, 100 ns dead time) started from rest, for 8 inductances and 8
capacitances: 64 simulations swept with zerkol.sweep, first on a thread pool
over this machine's cores, then on a local Dask cluster of two worker
processes (the same call with a Client; pointed at a scheduler's address it
runs on a real cluster). Prints both wall times, checks the two frames are
equal, compares the ripple with the textbook (1 - D) V_out / (8 L C f^2), and
saves heat maps of ripple and settling time to
examples/output/sweep_buck_filter.png.

Run with `.venv/bin/python examples/sweep_buck_filter.py` (Dask is
installed by `make demo`; without it the cluster part is skipped).
"""
import logging
import os
import pathlib
import time

import numpy as np
import pandas as pd

import zerkol
from zerkol import kernel as z

V_IN = 48.0
F_SW = 100e3
DUTY = 0.25
R_LOAD = 1.0
DEAD_TIME = 100e-9
DT = 100e-9  # 100 steps per switching period
# The slowest corner settles to 2 % in about 1.7 ms; its ringing needs until
# about 4 ms to fall well below its 10 mV ripple.
T_END = 4e-3
FINAL_PERIODS = 20  # the final value and the ripple come from the last 20 periods
SETTLING_BAND = 0.02  # settled: every period's average within 2 % of the final value

L_VALUES = np.geomspace(10e-6, 47e-6, 8)
C_VALUES = np.geomspace(22e-6, 220e-6, 8)


def buck_filter(L, C, t_end=T_END):
    """One point of the grid: simulate the buck with this L and C; return its metrics.

    Everything is built inside the function, so that it runs unchanged on a
    thread, in a worker process or on a cluster node.
    """
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", V_IN)
      .add_mosfet_with_body_diode("Q_hs", "in", "sw")    # switches 0 (channel) and 1 (body diode)
      .add_mosfet_with_body_diode("Q_ls", "sw", "gnd")   # switches 2 and 3
      .add_inductor("L", "sw", "out", L)
      .add_capacitor("C", "out", "gnd", C)
      .add_resistor("R_load", "out", "gnd", R_LOAD))
    g, pool = b.graph, b.pool
    cache = z.PwlStateSpaceCache(g, pool)
    cache.build(DT)
    schedule = z.make_dead_time_pwm_pair_fn(F_SW, DUTY, 0, 2, g.num_switches, DEAD_TIME)
    res = z.run_transient(cache, g, pool, z.SimulationOptions(0.0, t_end, DT), schedule)

    v_out = res.state_array[:, b.node_id_of("out")]  # a view of the result: no copy
    if not np.isfinite(v_out).all():
        raise ArithmeticError(f"buck_filter: the output voltage is not finite with L = {L:g} H, C = {C:g} F")
    steps_per_period = round(1 / (F_SW * DT))
    periods = v_out[1: 1 + (len(v_out) - 1) // steps_per_period * steps_per_period].reshape(-1, steps_per_period)
    final = periods[-FINAL_PERIODS:]
    v_final = float(final.mean())
    ripple = float(np.mean(final.max(axis=1) - final.min(axis=1)))
    # Settling of the period average (the ripple itself may span the band).
    outside = np.flatnonzero(np.abs(periods.mean(axis=1) - v_final) > SETTLING_BAND * v_final)
    settled_from = outside[-1] + 1 if outside.size else 0
    return {
        "v_out": v_final,
        "ripple": ripple,
        "settling": settled_from / F_SW,
        "overshoot": float(periods.mean(axis=1).max() / v_final - 1.0),
    }


def grid():
    return {"L": L_VALUES.tolist(), "C": C_VALUES.tolist()}


def on_dask(params):
    """The same sweep on a local cluster of two worker processes, or None without Dask."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("  dask.distributed is not installed (pip install '.[dask]'): cluster run skipped")
        return None
    # For a real cluster: Client("tcp://scheduler-host:8786") instead.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        start = time.perf_counter()
        frame = zerkol.sweep(buck_filter, params, executor=client)
        print(f"  local Dask cluster, 2 workers: {time.perf_counter() - start:6.2f} s")
    return frame


def plot(frame):
    os.environ.setdefault("MPLBACKEND", "Agg")
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.colors import LogNorm

    out_dir = pathlib.Path(__file__).resolve().parent / "output"
    out_dir.mkdir(exist_ok=True)
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5))
    for ax, (metric, scale, label) in zip(axes, [("ripple", 1e3, "ripple p-p [mV]"),
                                                 ("settling", 1e3, "settling to 2 % [ms]")]):
        table = frame.pivot(index="C", columns="L", values=metric) * scale
        norm = LogNorm() if metric == "ripple" else None  # the ripple spans a decade and more
        image = ax.imshow(table.to_numpy(), origin="lower", aspect="auto", cmap="viridis", norm=norm)
        ax.set_xticks(range(len(table.columns)), [f"{v * 1e6:.0f}" for v in table.columns])
        ax.set_yticks(range(len(table.index)), [f"{v * 1e6:.0f}" for v in table.index])
        ax.set_xlabel("L [µH]")
        ax.set_ylabel("C [µF]")
        ax.set_title(label)
        fig.colorbar(image, ax=ax)
    fig.suptitle("Buck 48 V → 12 V, 100 kHz: output filter sweep (64 simulations)")
    fig.tight_layout()
    path = out_dir / "sweep_buck_filter.png"
    fig.savefig(path, dpi=120)
    return path


def main():
    params = grid()
    print(f"buck output filter: {len(L_VALUES)} x {len(C_VALUES)} points, "
          f"{round(T_END / DT)} steps of {DT * 1e9:g} ns each")
    start = time.perf_counter()
    frame = zerkol.sweep(buck_filter, params)
    print(f"  threads, {os.process_cpu_count()} cores: {time.perf_counter() - start:6.2f} s")
    assert frame.error.isna().all(), frame.error.dropna()

    dask_frame = on_dask(params)
    if dask_frame is not None:
        print(f"  cluster frame equals the threads frame: {dask_frame.equals(frame)}")

    textbook = (1 - DUTY) * frame.v_out / (8 * frame.L * frame.C * F_SW**2)
    worst = frame.loc[frame.ripple.idxmax()]
    best = frame.loc[frame.ripple.idxmin()]
    slowest = frame.loc[frame.settling.idxmax()]
    print(f"  ripple / textbook ripple over the grid: {(frame.ripple / textbook).min():.3f} .. "
          f"{(frame.ripple / textbook).max():.3f}")
    print(f"  largest ripple  {worst.ripple * 1e3:7.1f} mV at L = {worst.L * 1e6:4.1f} uH, C = {worst.C * 1e6:5.1f} uF")
    print(f"  smallest ripple {best.ripple * 1e3:7.1f} mV at L = {best.L * 1e6:4.1f} uH, C = {best.C * 1e6:5.1f} uF")
    print(f"  slowest settling {slowest.settling * 1e3:6.2f} ms at L = {slowest.L * 1e6:4.1f} uH, "
          f"C = {slowest.C * 1e6:5.1f} uF (overshoot {slowest.overshoot:.0%})")
    with pd.option_context("display.width", 120, "display.float_format", "{:.4g}".format):
        print(frame.head(8).to_string(index=False))
    print(f"  plot saved to {plot(frame)}")


if __name__ == "__main__":
    main()
