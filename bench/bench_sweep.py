"""A 64-point sweep of the buck's output filter: two threads against one.

The 8 x 8 grid of L and C of examples/sweep_buck_filter.py (one start-up
transient of the synchronous buck per point), swept serially in this thread
and on a pool of two threads, twice each, alternating; prints the best wall
time of each and their ratio (the runs release the interpreter lock, so two
threads approach half the serial time on two idle cores; the machine must be
otherwise quiet for the figure to mean anything).

Then the same points plus one that raises (L = 0) on a local Dask cluster of
two worker processes: prints whether its frame equals the serial one, value
for value, error text included.
"""
import concurrent.futures as cf
import logging
import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "examples"))

import zerkol  # noqa: E402
from sweep_buck_filter import buck_filter, grid  # noqa: E402

THREADS = 2
REPEATS = 2


def timed(executor, params):
    start = time.perf_counter()
    frame = zerkol.sweep(buck_filter, params, executor=executor)
    return time.perf_counter() - start, frame


def main():
    params = grid()
    points = len(params["L"]) * len(params["C"])
    serial_best = threads_best = float("inf")
    with cf.ThreadPoolExecutor(max_workers=THREADS) as pool:
        for _ in range(REPEATS):
            t_serial, serial = timed("serial", params)
            t_threads, threaded = timed(pool, params)
            serial_best, threads_best = min(serial_best, t_serial), min(threads_best, t_threads)
    assert serial.error.isna().all() and threaded.equals(serial)
    print(f"bench_sweep.py: {points}-point buck filter sweep, best of {REPEATS}, "
          f"{os.process_cpu_count()} cores, load average {os.getloadavg()[0]:.2f}")
    print(f"  serial             : {serial_best:7.2f} s  ({serial_best / points * 1e3:.1f} ms/point)")
    print(f"  {THREADS} threads          : {threads_best:7.2f} s")
    print(f"  ratio threads/serial: {threads_best / serial_best:6.3f}")

    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("  dask.distributed not installed: cluster comparison skipped")
        return
    failing = [*({"L": L, "C": C} for L in params["L"] for C in params["C"]), {"L": 0.0, "C": 100e-6}]
    expected = zerkol.sweep(buck_filter, failing, executor="serial")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        on_cluster = zerkol.sweep(buck_filter, failing, executor=client)
    print(f"  Dask, {len(failing)} points   : frame equals serial: {on_cluster.equals(expected)}; "
          f"last point's error: {on_cluster.error.iloc[-1]!r}")


if __name__ == "__main__":
    main()
