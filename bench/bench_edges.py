"""Switch-edge timing: accuracy and cost at coarse steps, with the option on
and off, in one run.

1. The ideal buck (48 V, switch and switched diode of 1e3 S, 22 uH, 100 uF,
   1 ohm, 100 kHz, duty 0.3137), started near its steady state, 1 ms: the
   mean output over the last 40 periods against a 1 ns run whose edges lie
   half a step from the grid (so the grid rounding cannot move them).
2. A two-level three-phase inverter (400 V, sine PWM from
   make_three_phase_spwm_fn, 10 kHz carrier, 50 Hz, M = 0.8, 10 ohm + 5 mH
   per phase), 40 ms: the fundamental of phase A's current over the last
   period against a 10 ns run.

For each step: the relative error with the option off and on, and the wall
time of the run with it on over the run with it off (best of three each,
interleaved; the segment factorisations of a run are part of its time).
"""
import time

import numpy as np

import _zerkol as z

REPEATS = 3


def buck():
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", 48.0)
      .add_switch("S", "in", "sw", 1e3, 1e-6)
      .add_diode("D", "gnd", "sw", 1e3, 1e-6)
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "gnd", 100e-6)
      .add_resistor("R", "out", "gnd", 1.0))
    return b


def buck_mean(dt, edges):
    """(mean output over the last 40 periods, wall time)."""
    duty, period, t_end = 0.3137, 1e-5, 1e-3
    b = buck()
    start = time.perf_counter()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    opts = z.SimulationOptions(0.0, t_end, dt)
    opts.enable_switch_edge_timing = edges
    x0 = np.zeros(b.pool.state_size(b.graph))
    x0[b.node_id_of("out")] = duty * 48.0
    x0[b.pool.branch_var_id_for_inductor(3, b.graph)] = duty * 48.0
    res = z.run_transient(cache, b.graph, b.pool, opts, z.make_pwm_switch_fn(1 / period, duty, 0, 2, 0.5e-9),
                          initial_state=x0)
    elapsed = time.perf_counter() - start
    n = int(round(40 * period / dt))
    return res.state_array[-1 - n:-1, b.node_id_of("out")].mean(), elapsed


def inverter_fundamental(dt, edges):
    """(fundamental amplitude of i_a over the last 20 ms, wall time)."""
    t_end = 0.04
    b = z.CircuitBuilder()
    b.add_voltage_source("Vdc", "p", "gnd", 400.0)
    for ph in "abc":
        b.add_switch(f"S{ph}h", "p", ph, 1e3, 1e-6).add_switch(f"S{ph}l", ph, "gnd", 1e3, 1e-6)
    for ph in "abc":
        b.add_resistor(f"R{ph}", ph, f"{ph}1", 10.0).add_inductor(f"L{ph}", f"{ph}1", "n", 5e-3)
    start = time.perf_counter()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    opts = z.SimulationOptions(0.0, t_end, dt)
    opts.enable_switch_edge_timing = edges
    fn = z.make_three_phase_spwm_fn(10e3, 50.0, 0.8, z.ThreePhaseLegIndices(0, 1, 2, 3, 4, 5), 6, 0.0)
    res = z.run_transient(cache, b.graph, b.pool, opts, fn)
    elapsed = time.perf_counter() - start
    t = res.time_array
    i_a = res.state_array[:, b.pool.branch_var_id_for_inductor(8, b.graph)]
    last = t >= t_end - 0.02 - 1e-12
    return abs(2 * np.mean(i_a[last][:-1] * np.exp(-2j * np.pi * 50.0 * t[last][:-1]))), elapsed


def compare(label, measure, reference, steps):
    print(f"  {label:>12}   error off    error on    time on / off")
    for name, dt in steps:
        best = {False: float("inf"), True: float("inf")}
        value = {}
        for _ in range(REPEATS):
            for edges in (False, True):
                value[edges], elapsed = measure(dt, edges)
                best[edges] = min(best[edges], elapsed)
        err_off = (value[False] - reference) / reference
        err_on = (value[True] - reference) / reference
        print(f"  {name:>12}   {err_off:+9.2e}   {err_on:+9.2e}   {best[True] / best[False]:6.2f}")


def main():
    print("bench_edges.py: switch-edge timing on and off")
    ref, _ = buck_mean(1e-9, False)
    print(f"buck, mean output over the last 40 periods (reference {ref:.6f} V at dt = 1 ns, D*V_in = "
          f"{0.3137 * 48:.4f} V)")
    compare("steps/period", buck_mean, ref, [(str(n), 1e-5 / n) for n in (10, 20, 50, 100)])
    ref, _ = inverter_fundamental(1e-8, False)
    print(f"three-phase inverter, fundamental of i_a (reference {ref:.6f} A at dt = 10 ns)")
    compare("dt", inverter_fundamental, ref, [(f"{dt * 1e6:g} us", dt) for dt in (0.5e-6, 1e-6, 2e-6)])


if __name__ == "__main__":
    main()
