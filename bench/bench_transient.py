"""Transient engine through the Python module: native schedule vs Python switch_fn.

Same synchronous buck as bench_transient.cpp (48 V in, 100 kHz, duty 0.25,
22 uH, 100 uF, 1 ohm), 100,000 steps. The native schedule runs with no
interpreter round trip; the Python switch_fn takes the interpreter lock for
each call (twice per step: the step's schedule and the solve's). Prints
microseconds per step of each and their ratio (best of a few runs). Also the
native schedule with a native step observer that does nothing (an empty
chain's): any observer keeps a run off the loop's plain path, as the Ctrl-C
check did when it rode on the observer; the ratio is what a Python run with a
native schedule gains from taking the plain path.
"""
import time

import _zerkol as z
from _circuits import synchronous_buck

F_SW = 100e3
DUTY = 0.25
DT = 50e-9
STEPS = 100_000
REPEATS = 3


def per_step(b, cache, switch_fn, observer=None):
    opts = z.SimulationOptions(0.0, STEPS * DT, DT)
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        res = z.run_transient(cache, b.graph, b.pool, opts, switch_fn, step_observer=observer)
        best = min(best, (time.perf_counter() - start) / (res.num_steps - 1))
    return best, res


def main():
    b = synchronous_buck()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(DT)
    native = z.make_dead_time_pwm_pair_fn(F_SW, DUTY, 0, 1, 2, 0.0)

    hs, ls = z.SwitchStateMask(2), z.SwitchStateMask(2)
    hs.set(0, True)
    ls.set(1, True)
    period = 1.0 / F_SW

    def python_schedule(t):
        return hs if (t % period) < DUTY * period else ls

    t_native, r_native = per_step(b, cache, native)
    t_observed, _ = per_step(b, cache, native, z.CxxBlockChain().make_step_observer(DT))
    t_python, r_python = per_step(b, cache, python_schedule)
    out = b.node_id_of("out")
    print(f"bench_transient.py: synchronous buck, {STEPS} steps of {DT:g} s")
    print(f"  native schedule      : {t_native * 1e6:8.3f} us/step  (v_out(end) = {r_native.states[-1][out]:.4f} V)")
    print(f"  Python switch_fn     : {t_python * 1e6:8.3f} us/step  (v_out(end) = {r_python.states[-1][out]:.4f} V)")
    print(f"  ratio Python / native: {t_python / t_native:8.1f}")
    print(f"  native + no-op native observer: {t_observed * 1e6:8.3f} us/step, / native alone = "
          f"{t_observed / t_native:.2f}")


if __name__ == "__main__":
    main()
