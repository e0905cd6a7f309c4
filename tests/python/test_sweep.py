"""Sweeps and Monte Carlo runs: point order, columns, failed points, executors, seeds."""

import concurrent.futures as cf
import importlib
import logging
import math
import multiprocessing
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest

import _sweep_runs as runs
import _zerkol as z
import zerkol

distributed = pytest.importorskip("distributed")
# The submodule, which the function zerkol.sweep shadows as a package attribute.
sweep_module = importlib.import_module("zerkol.sweep")


@pytest.fixture(scope="module")
def dask_client():
    """A local cluster of two worker processes, one thread each, for this module.

    Every port is the system's pick: a scheduler's HTTP server starts even
    without a dashboard, and dashboard_address=None means its default 8787,
    which a concurrent test run on the same machine may hold.
    """
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",
        silence_logs=logging.ERROR,
    )
    client = distributed.Client(cluster)
    try:
        yield client
    finally:
        client.close()
        cluster.close()
    # Closed cleanly: the scheduler is down and no worker process is left.
    assert cluster.status.name == "closed"
    assert client.status == "closed"
    assert all(not w.process or not w.process.is_alive() for w in cluster.workers.values())


def test_product_form_runs_the_grid_in_nested_loop_order():
    frame = zerkol.sweep(runs.arithmetic, {"a": [1, 3], "b": [10, 30, 50]}, executor="serial")
    assert list(frame.columns) == ["a", "b", "sum", "product", "error"]
    assert list(zip(frame.a, frame.b)) == [(1, 10), (1, 30), (1, 50), (3, 10), (3, 30), (3, 50)]
    assert list(frame["sum"]) == [11, 31, 51, 13, 33, 53]
    assert list(frame["product"]) == [10, 30, 50, 30, 90, 150]
    assert frame.error.isna().all() and list(frame.index) == list(range(6))


def test_list_form_keeps_the_order_given_and_passes_each_point_its_own_keys():
    points = [{"y": 2.0, "x": 1.0}, {"x": 5.0}, {"z": "c", "x": 0.5}]
    frame = zerkol.sweep(runs.echo, points, executor="serial")
    assert list(frame.columns) == ["y", "x", "z", "got_y", "got_x", "got_z", "error"]
    assert list(frame.x) == [1.0, 5.0, 0.5] and list(frame.got_x) == [1.0, 5.0, 0.5]
    # A point without a parameter neither gets it nor its echo.
    assert frame.y.isna().tolist() == [False, True, True]
    assert frame.got_y.isna().tolist() == [False, True, True]
    assert frame.got_z.tolist()[2] == "c"


def test_a_point_that_raises_fills_the_error_column_and_the_sweep_goes_on():
    frame = zerkol.sweep(runs.arithmetic, {"a": [1, 2], "b": [10, 20]}, executor="serial")
    assert frame.error.tolist() == [None, None, None, "ValueError: a = 2 with b = 20 is refused"]
    assert math.isnan(frame["sum"][3]) and math.isnan(frame["product"][3])
    assert frame["sum"][:3].tolist() == [11, 21, 12]


def test_a_run_that_returns_no_dict_is_a_failed_point():
    frame = zerkol.sweep(lambda a: a if a else {"m": 1.0}, [{"a": 0}, {"a": 7}], executor="serial")
    assert frame.error.tolist() == [None, "TypeError: run returned int, not a dict of metrics"]
    assert frame.m.tolist()[0] == 1.0 and math.isnan(frame.m[1])


def test_an_empty_sweep_is_an_empty_frame_with_the_parameter_columns():
    frame = zerkol.sweep(runs.arithmetic, {"a": [], "b": [1, 2]})
    assert len(frame) == 0 and list(frame.columns) == ["a", "b", "error"]


def test_kernel_runs_match_the_closed_form_and_a_singular_point_is_reported():
    frame = zerkol.sweep(runs.rc_charge, {"R": [0.0, 500.0, 1e3], "C": [1e-6, 2e-6]})
    assert frame.error[:2].str.startswith(
        "RuntimeError: PwlStateSpaceCache: non-finite values for mask 0b0 N=0 (dt=1e-05): R: R = 0 gives an "
        "infinite conductance").all()
    for _, row in frame[2:].iterrows():
        assert row.error is None
        assert row.v_end == pytest.approx(runs.rc_closed_form(row.R, row.C), rel=1e-4)
        assert row.tau == row.R * row.C


@pytest.mark.parametrize(
    "params, executor, exc, match",
    [
        ({"a": 1.0}, "serial", TypeError, r"sweep: params\['a'\] must be a sequence of values, not float"),
        ({"a": "abc"}, "serial", TypeError, r"sweep: params\['a'\] must be a sequence of values, not str"),
        ({1: [1]}, "serial", TypeError, "sweep: parameter names must be strings"),
        ({"error": [1]}, "serial", ValueError, "sweep: 'error' is the name of the error column"),
        ([{"a": 1}, 3], "serial", TypeError, r"sweep: params\[1\] must be a dict of parameter values, not int"),
        (42, "serial", TypeError, "sweep: params must be a dict of name -> sequence of values"),
        ({"a": [1]}, "threads", ValueError, "sweep: executor must be None, 'serial', a concurrent.futures.Executor or a dask.distributed.Client, not 'threads'"),
        ({"a": [1]}, 4, TypeError, "sweep: executor must be None, 'serial', a concurrent.futures.Executor or a dask.distributed.Client, not int"),
    ],
)
def test_malformed_arguments_are_refused(params, executor, exc, match):
    with pytest.raises(exc, match=match):
        zerkol.sweep(runs.arithmetic, params, executor=executor)


@pytest.mark.parametrize("executor", ["serial", None])
def test_a_metric_named_like_a_parameter_stops_the_sweep_at_the_first_point(executor):
    ran = []

    def run(a):
        ran.append(a)
        time.sleep(0.01)
        return {"a": 2 * a}

    with pytest.raises(ValueError, match=r"sweep: run returned metrics named \['a'\], which are also parameter"):
        zerkol.sweep(run, {"a": list(range(50))}, executor=executor)
    assert len(ran) < 50  # refused before the sweep ran on


def test_a_later_point_with_a_clashing_metric_fails_alone():
    frame = zerkol.sweep(lambda a: {"error": 1} if a == 2 else {"twice": 2 * a}, {"a": [1, 2, 3]}, executor="serial")
    assert frame.twice.tolist()[::2] == [2, 6]
    assert frame.error.tolist() == [None, "ValueError: sweep: run returned metrics named ['error'], which are also "
                                    "parameter or column names; rename those metrics", None]


# A point that ends its worker process breaks the whole process pool: every
# point in it fails with BrokenProcessPool, and the pool takes no more. The
# sweep runs the lost points again on fresh pools, then the ones in flight
# when a pool broke alone, so only the point that ends its process fails,
# with its cause; with more points than one submission window, the ones not
# yet submitted are not lost either.
def test_a_point_that_ends_its_process_fails_alone_and_the_others_run_again(monkeypatch):
    monkeypatch.setattr(sweep_module, "_MAX_IN_FLIGHT", 4)
    spawn = multiprocessing.get_context("spawn")  # forking a multi-threaded test process is unsafe
    with cf.ProcessPoolExecutor(max_workers=2, mp_context=spawn) as pool:
        frame = zerkol.sweep(runs.ends_its_process_at, {"a": list(range(8))}, executor=pool)
    assert list(frame.a) == list(range(8))
    fine = frame.a != 3
    assert frame.error[fine].isna().all(), frame.error.tolist()
    assert (frame.twice[fine] == 2 * frame.a[fine]).all()
    assert frame.error[3] == (
        "RuntimeError: sweep: the process running this point ended abruptly (killed by signal SIGKILL); it did so "
        "again when run alone, so the point itself ends its process"
    )


# A worker without a nanny is not restarted when a point ends its process:
# the cluster is left without workers, and the sweep stops waiting.
def test_a_cluster_that_loses_every_worker_ends_the_sweep(monkeypatch):
    monkeypatch.setattr(sweep_module, "_NO_WORKER_GRACE", 2.0)
    with distributed.LocalCluster(n_workers=0, processes=True, dashboard_address=":0",
                                  silence_logs=logging.CRITICAL) as cluster, distributed.Client(cluster) as client:
        worker = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler_address, "--no-nanny",
             "--nthreads", "1", "--no-dashboard"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
        )
        try:
            client.wait_for_workers(1, timeout=120)
            frame = zerkol.sweep(runs.ends_its_dask_worker, {"a": [1, 2, 3]}, executor=client)
        finally:
            worker.kill()
            worker.wait()
    assert frame.error.str.startswith("RuntimeError: sweep: the Dask cluster has had no worker for 2 s").all()


def test_executors_give_the_same_frame(dask_client):
    params = {"R": [0.0, 250.0, 1e3], "C": [1e-6, 4.7e-6]}
    serial = zerkol.sweep(runs.rc_charge, params, executor="serial")
    assert serial.error.notna().tolist() == [True, True, False, False, False, False]
    with cf.ThreadPoolExecutor(max_workers=2) as pool:
        frames = {
            "threads": zerkol.sweep(runs.rc_charge, params),
            "own pool": zerkol.sweep(runs.rc_charge, params, executor=pool),
            "dask": zerkol.sweep(runs.rc_charge, params, executor=dask_client),
        }
    for name, frame in frames.items():
        pd.testing.assert_frame_equal(frame, serial, check_exact=True, obj=name)


def test_points_beyond_one_batch_come_back_in_order(dask_client, monkeypatch):
    # Shrink the in-flight window so a small sweep goes out in several batches.
    monkeypatch.setattr(sweep_module, "_MAX_IN_FLIGHT", 4)
    monkeypatch.setattr(sweep_module, "_BATCH", 2)
    params = {"a": list(range(5)), "b": [10, 20, 30]}
    expected = zerkol.sweep(runs.arithmetic, params, executor="serial")
    with cf.ThreadPoolExecutor(max_workers=2) as pool:
        pd.testing.assert_frame_equal(zerkol.sweep(runs.arithmetic, params, executor=pool), expected)
    pd.testing.assert_frame_equal(zerkol.sweep(runs.arithmetic, params, executor=dask_client), expected)


def test_an_unpicklable_run_fails_before_anything_reaches_the_cluster(dask_client, monkeypatch):
    builder = z.CircuitBuilder()
    submitted = []
    monkeypatch.setattr(dask_client, "map", lambda *args, **kwargs: submitted.append(args))

    def uses_a_captured_builder(R):
        return {"nodes": builder.graph.num_nodes + R}

    with pytest.raises(TypeError) as info:
        zerkol.sweep(uses_a_captured_builder, {"R": [1.0, 2.0]}, executor=dask_client)
    message = str(info.value)
    assert message.startswith("sweep: the run function cannot be sent to the Dask workers: captured variable 'builder'")
    assert "cannot pickle '_zerkol.CircuitBuilder' object" in message
    assert submitted == []


def test_a_process_pool_gets_the_same_check_with_plain_pickle():
    with cf.ProcessPoolExecutor(max_workers=1) as pool:  # no process starts: nothing is submitted
        with pytest.raises(TypeError, match="sweep: the run function cannot be sent to the worker processes"):
            zerkol.sweep(lambda a: {"a2": a}, {"a": [1]}, executor=pool)


def test_progress_bar_counts_the_points(capsys):
    zerkol.sweep(runs.arithmetic, {"a": [1, 3], "b": [1, 2, 3]}, executor="serial", progress=True)
    assert "6/6" in capsys.readouterr().err


NOMINAL = {"R": 1e3, "C": 4.7e-6, "label": "filter"}
TOLERANCES = {"R": 0.05, "C": 0.2}


@pytest.mark.parametrize("distribution", ["uniform", "normal"])
def test_monte_carlo_draws_in_documented_order_from_the_seed(distribution):
    frame = zerkol.monte_carlo(runs.echo, NOMINAL, TOLERANCES, 5, seed=7, distribution=distribution, executor="serial")
    rng = np.random.default_rng(7)
    tol = np.array([0.05, 0.2])
    if distribution == "uniform":
        factors = 1 + tol * rng.uniform(-1, 1, size=(5, 2))
    else:
        factors = 1 + tol / 3 * rng.standard_normal(size=(5, 2))
    np.testing.assert_array_equal(frame[["R", "C"]].to_numpy(), np.array([1e3, 4.7e-6]) * factors)
    assert list(frame.columns) == ["R", "C", "label", "got_R", "got_C", "got_label", "error"]
    assert (frame.label == "filter").all() and (frame.got_R == frame.R).all()


def test_monte_carlo_tolerance_semantics():
    n = 4000
    uniform = zerkol.monte_carlo(runs.echo, NOMINAL, TOLERANCES, n, seed=1, executor="serial")
    assert uniform.R.between(950.0, 1050.0).all() and uniform.C.between(4.7e-6 * 0.8, 4.7e-6 * 1.2).all()
    assert uniform.R.min() < 951.0 and uniform.R.max() > 1049.0
    normal = zerkol.monte_carlo(runs.echo, NOMINAL, TOLERANCES, n, seed=1, distribution="normal", executor="serial")
    # Tolerance = 3 sigma: sigma of R is 1e3 * 0.05 / 3; the sample spread
    # of 4000 draws is within a few percent of it.
    assert normal.R.std() == pytest.approx(1e3 * 0.05 / 3, rel=0.05)
    assert normal.R.mean() == pytest.approx(1e3, abs=3 * (50 / 3) / math.sqrt(n))


def test_monte_carlo_same_seed_same_frame_on_every_executor(dask_client):
    args = (runs.rc_charge, {"R": 1e3, "C": 1e-6}, {"R": 0.1, "C": 0.1}, 12)
    serial = zerkol.monte_carlo(*args, seed=2024, executor="serial")
    assert serial.error.isna().all() and serial.R.nunique() == 12
    pd.testing.assert_frame_equal(zerkol.monte_carlo(*args, seed=2024), serial, check_exact=True)
    pd.testing.assert_frame_equal(zerkol.monte_carlo(*args, seed=2024, executor=dask_client), serial, check_exact=True)
    other = zerkol.monte_carlo(*args, seed=2025, executor="serial")
    assert not np.array_equal(other.R.to_numpy(), serial.R.to_numpy())


@pytest.mark.parametrize(
    "kwargs, exc, match",
    [
        ({"distribution": "lognormal"}, ValueError, "monte_carlo: distribution must be 'uniform' or 'normal'"),
        ({"seed": None}, TypeError, "monte_carlo: seed must be an integer or a numpy SeedSequence"),
        ({"n": -1}, ValueError, "monte_carlo: n must be a non-negative number of draws"),
        ({"n": 2.5}, TypeError, "monte_carlo: n must be an integer number of draws, not float"),
        ({"tolerances": {"L": 0.1}}, ValueError, r"monte_carlo: tolerances name \['L'\] which are not in nominal"),
        ({"tolerances": {"R": -0.1}}, ValueError, r"monte_carlo: tolerances of \['R'\] must be finite and non-negative"),
        ({"tolerances": {"label": 0.1}}, TypeError, "monte_carlo: toleranced nominal values and tolerances must be real numbers"),
    ],
)
def test_monte_carlo_refuses_malformed_arguments(kwargs, exc, match):
    call = {"nominal": NOMINAL, "tolerances": TOLERANCES, "n": 3, "seed": 1} | kwargs
    with pytest.raises(exc, match=match):
        zerkol.monte_carlo(runs.echo, **call)



def test_a_run_the_workers_cannot_import_fails_before_anything_is_submitted(dask_client, tmp_path, monkeypatch):
    # A module on this process's path only: cloudpickle sends its function by
    # name, and the workers, started earlier, cannot import it.
    (tmp_path / "_only_here.py").write_text("def run(a):\n    return {'twice': 2 * a}\n")
    monkeypatch.syspath_prepend(tmp_path)
    monkeypatch.delitem(sys.modules, "_only_here", raising=False)  # and gone again afterwards
    only_here = importlib.import_module("_only_here")
    assert zerkol.sweep(only_here.run, {"a": [1, 2]}, executor="serial").twice.tolist() == [2, 4]
    submitted = []
    monkeypatch.setattr(dask_client, "map", lambda *args, **kwargs: submitted.append(args))
    with pytest.raises(RuntimeError) as info:
        zerkol.sweep(only_here.run, {"a": [1, 2]}, executor=dask_client)
    message = str(info.value)
    assert message.startswith("sweep: the Dask workers cannot load the run function (2 of 2 workers; tcp://")
    assert "ModuleNotFoundError: No module named '_only_here'" in message
    assert submitted == []
