"""Cost of a block chain as the step observer: native vs through the interpreter.

One regulated PWM stage with an eight-block control chain, run three ways on
the same cache and options:
  native   run_transient_with_chain (the chain's observer called in C++)
  handed   run_transient(step_observer=chain.make_step_observer(dt)), the
           kernel callable handed back in (unwrapped, so also native)
  python   run_transient with a Python lambda that forwards to that callable
           (one interpreter call and one state copy per step)
Prints the times as ratios to the native run, best of several repetitions.
"""
import time

import _zerkol as z

DT = 1e-6
T_END = 20e-3
REPEATS = 5


def build():
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "vin", "gnd", 10.0).add_switch("S", "vin", "sw", 1e3, 1e-6)
    b.add_resistor("R", "sw", "out", 10.0).add_capacitor("C", "out", "gnd", 10e-6)
    b.add_resistor("Rbleed", "out", "gnd", 100.0)
    ref = z.CxxInputRef
    chain = z.CxxBlockChain()
    chain.add_gain(1.0, ref.node("out"), "v")
    chain.add_first_order_lpf(5e-6, ref.channel("v"), ref.dt(), "v_f")
    chain.add_subtract(ref.const_value(5.0), ref.channel("v_f"), "err")
    chain.add_limiter(-2.0, 2.0, ref.channel("err"), "err_l")
    chain.add_pi_controller(0.05, 200.0, -1.0, 2.0, ref.channel("err_l"), ref.const_value(0.0), ref.dt(), "u")
    chain.add_limiter(0.0, 1.0, ref.channel("u"), "duty")
    chain.add_moving_average(50, ref.channel("v"), "v_avg")
    chain.add_pwm_generator(20e3, 0.0, ref.channel("duty"), ref.time(), "gate")
    chain.bind_nodes(b.node_id_of)
    return b, chain


def best_time(run):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    b, chain = build()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(DT)
    opts = z.SimulationOptions(0.0, T_END, DT)
    switch_fn = z.make_chain_switch_fn(chain, 1, [("gate", 0)])
    observer = chain.make_step_observer(DT)

    def native():
        chain.reset()
        z.run_transient_with_chain(cache, b.graph, b.pool, opts, switch_fn, chain, DT)

    def handed():
        chain.reset()
        z.run_transient(cache, b.graph, b.pool, opts, switch_fn, step_observer=observer)

    def python():
        chain.reset()
        z.run_transient(cache, b.graph, b.pool, opts, switch_fn, step_observer=lambda t, x: observer(t, x))

    t_native = best_time(native)
    steps = opts.expected_step_count()
    print(f"{steps} steps, {chain.size()} blocks; native {t_native * 1e9 / steps:.0f} ns/step, "
          f"v_avg at the end {chain.get_channel('v_avg'):.2f} V (set point 5 V)")
    for name, run in [("handed", handed), ("python", python)]:
        print(f"{name:>7}: {best_time(run) / t_native:.2f}x the native run")


if __name__ == "__main__":
    main()
