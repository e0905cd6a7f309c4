"""An arm of N half-bridge cells whose switch state rarely repeats, against
ngspice, in one run.

The arm: a DC link of N x 100 V, N cells in series (per cell k an upper switch
from x_k to c_k, a lower switch from x_k to x_k+1, its 2 mF capacitor from c_k
to x_k+1, all switches 1e3 S on and 1e-6 S off), a 1 mH arm inductor and an
R-L load (4N ohm, 2 mH) to a source at half the link. Each cell is a
complementary pair under sine PWM (50 Hz, M = 0.8) on its own carrier: 2 kHz
detuned by up to 1.3 % across the arm and phase shifted by 1/(N * 2 kHz), so
the arm's switch state (2N bits) almost never repeats. dt = 1 us over 5 ms,
the package's fidelity options on (switch-edge timing, damping), every cell
capacitor starting at 100 V.

For each N the script prints, from one run (best of REPEATS, interleaved; CPU
time of the calling thread for the kernel, of the child process for ngspice,
as the machine may be shared):
- the run with a fresh cache (everything the run costs: the cache's build and
  every segment the run meets) against ngspice on the same circuit with the
  same gate edges (PWL gate sources, 1 ns transitions, .tran with a 1 us
  maximum step, default tolerances), when ngspice is installed (`make bench`
  installs Debian's);
- the same run again on the cache the first left, which builds no switch
  state again (pieces of edge-timed steps are rebuilt where the bounded piece
  store dropped them): the fresh run less this one is the switch states'
  share of the work, a lower bound of the segment work;
- the RMS of the arm current over the window with neighbour updates (the
  default above 18 switches) and without (every switch state factorised), and
  ngspice's.
"""
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import _zerkol as z

REPEATS = 3
V_CELL, F_CARRIER, DETUNE, F_REF, M = 100.0, 2e3, 0.013, 50.0, 0.8
C_CELL, L_ARM, L_LOAD = 2e-3, 1e-3, 2e-3
G_ON, G_OFF = 1e3, 1e-6
DT, T_END = 1e-6, 5e-3


def arm(n):
    """(builder, schedule, initial state)."""
    b = z.CircuitBuilder()
    b.add_voltage_source("Vdc", "x0", "gnd", n * V_CELL)
    b.add_voltage_source("Vmid", "mid", "gnd", n * V_CELL / 2)
    for k in range(n):
        b.add_switch(f"Su{k}", f"x{k}", f"c{k}", G_ON, G_OFF)
        b.add_switch(f"Sl{k}", f"x{k}", f"x{k + 1}", G_ON, G_OFF)
        b.add_capacitor(f"C{k}", f"c{k}", f"x{k + 1}", C_CELL)
    b.add_inductor("Larm", f"x{n}", "out", L_ARM)
    b.add_resistor("Rload", "out", "o2", 4.0 * n)
    b.add_inductor("Lload", "o2", "mid", L_LOAD)
    num_switches = 2 * n
    cells = [z.make_spwm_pair_fn(F_CARRIER * (1 + DETUNE * k / n), F_REF, M, 2 * k, 2 * k + 1, num_switches, 0.0,
                                 k / (n * F_CARRIER)) for k in range(n)]
    schedule = z.make_combined_switch_fn(num_switches, cells)
    x0 = np.zeros(b.pool.state_size(b.graph))
    mask = schedule(0.0)
    v = n * V_CELL
    x0[b.node_id_of("x0")] = v
    for k in range(n):
        if mask.get(2 * k):
            v -= V_CELL
        x0[b.node_id_of(f"x{k + 1}")] = v
        x0[b.node_id_of(f"c{k}")] = v + V_CELL
    x0[b.node_id_of("mid")] = n * V_CELL / 2
    x0[b.node_id_of("out")] = x0[b.node_id_of("o2")] = v
    return b, schedule, x0


def arm_current_rms(b, n, states):
    row = b.pool.branch_var_id_for_inductor(3 * n + 2, b.graph)
    return float(np.sqrt(np.mean(states[:, row] ** 2)))


def run(b, schedule, x0, cache):
    opts = z.SimulationOptions(0.0, T_END, DT)
    opts.enable_switch_edge_timing = True
    opts.enable_switching_damping = True
    start = time.thread_time()
    result = z.run_transient(cache, b.graph, b.pool, opts, schedule, initial_state=x0)
    return time.thread_time() - start, result


def fresh_and_again(n, neighbour_updates):
    """(fresh run incl. the cache's build, the same run again, arm current RMS, cache)."""
    b, schedule, x0 = arm(n)
    start = time.thread_time()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(DT, lazy=True, neighbour_updates=neighbour_updates)
    _, result = run(b, schedule, x0, cache)
    fresh = time.thread_time() - start
    again, _ = run(b, schedule, x0, cache)
    return fresh, again, arm_current_rms(b, n, result.state_array), cache


def gate_edges(schedule, n):
    """Per cell, the initial state of its upper switch and its edges (time, on), bisected to 1 ps."""
    times = np.arange(0.0, T_END + DT / 2, DT)
    previous = schedule(0.0)
    initial = [previous.get(2 * k) for k in range(n)]
    edges = [[] for _ in range(n)]
    for i in range(1, len(times)):
        mask = schedule(times[i])
        for k in range(n):
            before = previous.get(2 * k)
            if before != mask.get(2 * k):
                lo, hi = times[i - 1], times[i]
                while hi - lo > 1e-12:
                    mid = 0.5 * (lo + hi)
                    if schedule(mid).get(2 * k) == before:
                        lo = mid
                    else:
                        hi = mid
                edges[k].append((hi, not before))
        previous = mask
    return initial, edges


def netlist(n, schedule, out_path):
    initial, edges = gate_edges(schedule, n)
    lines = ["* arm of half-bridge cells", f"Vdc x0 0 {n * V_CELL}", f"Vmid mid 0 {n * V_CELL / 2}",
             f".model swp sw(vt=0.5 vh=0 ron={1 / G_ON} roff={1 / G_OFF})",
             f".model swn sw(vt=-0.5 vh=0 ron={1 / G_ON} roff={1 / G_OFF})"]
    for k in range(n):
        # The lower switch reads the gate negated: on while the upper is off.
        lines += [f"Su{k} x{k} c{k} g{k} 0 swp", f"Sl{k} x{k} x{k + 1} 0 g{k} swn",
                  f"C{k} c{k} x{k + 1} {C_CELL} ic={V_CELL}"]
        points = [(0.0, 1.0 if initial[k] else 0.0)]
        for t, on in edges[k]:
            points += [(t - 1e-9, points[-1][1]), (t, 1.0 if on else 0.0)]
        lines.append(f"Vg{k} g{k} 0 PWL(" + " ".join(f"{t:.12g} {v:g}" for t, v in points) + ")")
    lines += [f"Larm x{n} out {L_ARM} ic=0", f"Rload out o2 {4.0 * n}", f"Lload o2 mid {L_LOAD} ic=0",
              f".tran {DT} {T_END} 0 {DT} uic", ".control", "run", f"wrdata {out_path} i(Larm)", ".endc", ".end"]
    return "\n".join(lines) + "\n"


def ngspice_run(n):
    """(wall time, arm current RMS) of ngspice on the arm, or None when it is not installed."""
    if shutil.which("ngspice") is None:
        return None
    _, schedule, _ = arm(n)
    with tempfile.TemporaryDirectory() as folder:
        circuit, out = os.path.join(folder, "arm.cir"), os.path.join(folder, "out.txt")
        with open(circuit, "w") as f:
            f.write(netlist(n, schedule, out))
        best = float("inf")
        for _ in range(REPEATS):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            # Batch mode exits with status 1 after a .control run that prints nothing.
            subprocess.run(["ngspice", "-b", circuit], capture_output=True)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            best = min(best, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
        data = np.loadtxt(out)
    t, i = data[:, 0], data[:, 1]
    grid = np.arange(0.0, T_END + DT / 2, DT)
    return best, float(np.sqrt(np.mean(np.interp(grid, t, i) ** 2)))


def main():
    cells = [int(a) for a in sys.argv[1:]] or [16, 32]
    print("bench_cell_arm.py: an arm of N half-bridge cells on detuned carriers, edge timing and damping on, "
          f"dt = {DT * 1e6:g} us over {T_END * 1e3:g} ms")
    for n in cells:
        ngspice = ngspice_run(n)
        best = {True: (float("inf"), 0.0), False: (float("inf"), 0.0)}
        rms = {}
        for _ in range(REPEATS):
            for updates in (True, False):
                fresh, again, rms[updates], cache = fresh_and_again(n, updates)
                if fresh < best[updates][0]:
                    best[updates] = (fresh, again)
                    if updates:
                        held = (cache.num_segments, cache.segments_updated, cache.substep_segments_built)
        fresh, again = best[True]
        print(f"N = {n:3d} ({2 * n} switches): run {fresh * 1e3:7.1f} ms, again on its cache {again * 1e3:7.1f} ms "
              f"(switch states {(fresh - again) / fresh:5.1%} of the run); without neighbour updates "
              f"{best[False][0] * 1e3:7.1f} ms")
        print(f"        {held[0]} switch states met, {held[1]} solved from a neighbour's factors, "
              f"{held[2]} pieces built over both runs; arm current RMS {rms[True]:.9f} A "
              f"(without updates {rms[False]:.9f} A)")
        if ngspice is None:
            print("        ngspice not installed: no ratio against it (`make bench` installs Debian's ngspice)")
        else:
            print(f"        ngspice {ngspice[0] * 1e3:7.1f} ms: {ngspice[0] / fresh:5.1f}x faster "
                  f"({ngspice[0] / best[False][0]:5.1f}x without neighbour updates); ngspice's arm current RMS "
                  f"{ngspice[1]:.6f} A ({(rms[True] - ngspice[1]) / ngspice[1]:+.2e})")


if __name__ == "__main__":
    main()
