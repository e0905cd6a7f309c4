"""Cost of the engine's progress hook on the buck benchmark.

Same synchronous buck as bench_transient.py (48 V in, 100 kHz, duty 0.25,
native dead-time schedule), 200,000 steps, run without a progress hook and
with one (a Python callable the engine calls at most every 0.1 s). Runs are
interleaved and the best of each kept; prints both and their ratio.
"""
import time

import _zerkol as z
from _circuits import synchronous_buck

F_SW = 100e3
DUTY = 0.25
DT = 50e-9
STEPS = 200_000
REPEATS = 7


def main():
    b = synchronous_buck()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(DT)
    schedule = z.make_dead_time_pwm_pair_fn(F_SW, DUTY, 0, 1, 2, 0.0, DT / 2)
    opts = z.SimulationOptions(0.0, STEPS * DT, DT)
    reports = []

    def timed(progress):
        start = time.perf_counter()
        z.run_transient(cache, b.graph, b.pool, opts, schedule, progress=progress)
        return time.perf_counter() - start

    best_plain = best_hook = float("inf")
    for _ in range(REPEATS):
        best_plain = min(best_plain, timed(None))
        best_hook = min(best_hook, timed(reports.append))
    print(f"progress_hook.py: synchronous buck, {STEPS} steps of {DT:g} s, best of {REPEATS}")
    print(f"  no progress hook  : {best_plain * 1e6 / STEPS:8.4f} us/step")
    print(f"  progress hook     : {best_hook * 1e6 / STEPS:8.4f} us/step  ({len(reports)} reports in all runs)")
    print(f"  ratio hook / none : {best_hook / best_plain:8.4f}")


if __name__ == "__main__":
    main()
