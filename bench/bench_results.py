"""Reading results and keeping long runs small, through the Python module.

Synchronous buck (48 V in, 100 kHz, duty 0.25, 22 uH, 100 uF, 1 ohm) driven by
the native dead-time PWM schedule, dt = 50 ns.

1. A 1,000,000-step run: the run's time, then the time to read
   `state_array` and `time_array` (shared views, no copy) as a fraction of
   it, beside reading the `states` list of copies.
2. A 20,000,000-step run with record_every = 1000, in a fresh interpreter:
   peak resident memory above that interpreter's baseline (module imported,
   circuit and cache built), against the 2.2 GB a run keeping every point
   would hold.
3. Writing 400,000 points of the state signals as CSV: the package's path
   (the kernel formats a block of rows at a time, as `python -m zerkol run
   --csv` does) against a pandas DataFrame's `to_csv` with the same "%.9g".
"""
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

import _zerkol as z
from _circuits import synchronous_buck

DT = 50e-9
SHORT_STEPS = 1_000_000
LONG_STEPS = 20_000_000
LONG_RECORD_EVERY = 1000


def buck():
    b = synchronous_buck()
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(DT)
    return b, cache, z.make_dead_time_pwm_pair_fn(100e3, 0.25, 0, 1, 2, 0.0)


def run(b, cache, schedule, steps, record_every=1):
    opts = z.SimulationOptions(0.0, steps * DT, DT)
    opts.record_every = record_every
    return z.run_transient(cache, b.graph, b.pool, opts, schedule)


def peak_rss_bytes():
    # The address space's own high-water mark (VmHWM), which starts afresh at
    # exec; getrusage's ru_maxrss does not, and would report the size of the
    # parent this child was forked from.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024  # kB
    raise RuntimeError("bench_results: /proc/self/status has no VmHWM line")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def long_run():
    """Runs in a child interpreter so the short run's memory does not count."""
    b, cache, schedule = buck()
    # Resident now against the peak afterwards: an upper bound of what the
    # run added, even if the peak so far was set before it.
    baseline = rss_bytes()
    start = time.perf_counter()
    res = run(b, cache, schedule, LONG_STEPS, LONG_RECORD_EVERY)
    elapsed = time.perf_counter() - start
    v_out = res.state_array[-1, b.node_id_of("out")]
    growth = peak_rss_bytes() - baseline
    state_size = b.pool.state_size(b.graph)
    full = (LONG_STEPS + 1) * (state_size + 2) * 8
    print(f"  {LONG_STEPS} steps, record_every={LONG_RECORD_EVERY}: {res.num_steps} points kept, "
          f"{elapsed:.2f} s ({elapsed / LONG_STEPS * 1e9:.0f} ns/step), v_out(end) = {v_out:.4f} V")
    print(f"  peak memory above the interpreter's baseline: {growth / 1e6:8.1f} MB "
          f"(limit 100 MB; every point kept: {full / 1e9:.1f} GB)")


CSV_POINTS = 400_000


def csv_writing(b, cache, schedule):
    """Seconds to write the run's state signals as CSV, both ways (best of 3)."""
    import zerkol
    from zerkol._output import write_csv

    res = run(b, cache, schedule, CSV_POINTS - 1)
    result = zerkol.Result(res, zerkol.Circuit(b))
    signals = [s for s in result.circuit.state_names() if s]
    columns = {name: result[name] for name in signals}
    times = {"kernel rows": [], "pandas to_csv": []}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "out.csv")
        for _ in range(3):
            start = time.perf_counter()
            write_csv(path, result.t, columns)
            times["kernel rows"].append(time.perf_counter() - start)
            start = time.perf_counter()
            result.to_pandas(signals).to_csv(path, float_format="%.9g")
            times["pandas to_csv"].append(time.perf_counter() - start)
    fast, slow = min(times["kernel rows"]), min(times["pandas to_csv"])
    print(f"  CSV of {CSV_POINTS} points x {len(signals) + 1} columns: kernel rows {fast * 1e3:8.1f} ms, "
          f"pandas to_csv {slow * 1e3:8.1f} ms: {slow / fast:.1f}x")


def main():
    if "--long-run" in sys.argv:
        long_run()
        return
    b, cache, schedule = buck()
    print(f"bench_results.py: synchronous buck, dt = {DT:g} s")
    start = time.perf_counter()
    res = run(b, cache, schedule, SHORT_STEPS)
    t_run = time.perf_counter() - start

    start = time.perf_counter()
    states, times = np.asarray(res.state_array), np.asarray(res.time_array)
    t_arrays = time.perf_counter() - start
    start = time.perf_counter()
    listed = res.states
    t_list = time.perf_counter() - start
    assert states.shape == (res.num_steps, len(listed[0])) and times.shape == (res.num_steps,)
    print(f"  {SHORT_STEPS} steps: run {t_run * 1e3:8.1f} ms")
    print(f"  state_array + time_array : {t_arrays * 1e6:8.1f} us = {t_arrays / t_run * 100:.4f} % of the run "
          f"(limit 1 %)")
    print(f"  states list (copies)     : {t_list * 1e3:8.1f} ms = {t_list / t_run * 100:.0f} % of the run")
    del listed
    csv_writing(b, cache, schedule)

    sys.stdout.flush()
    subprocess.run([sys.executable, __file__, "--long-run"], check=True)


if __name__ == "__main__":
    main()
