"""Parameter sweeps and Monte Carlo runs over many simulations.

A sweep calls a user function ``run(**point)`` once per point and collects
the metrics it returns into a :class:`pandas.DataFrame`. The points run on a
thread pool over the cores of this machine by default (a run releases the
interpreter lock for its time steps, so threads share the cores), in order in
this thread, on any :class:`concurrent.futures.Executor`, or on a Dask
cluster through a ``dask.distributed.Client``.
"""

from __future__ import annotations

import functools
import importlib
import inspect
import itertools
import math
import multiprocessing
import operator
import os
import pickle
import signal
import time
import uuid
from collections.abc import Callable, Iterable, Mapping
from concurrent import futures as cf
from typing import TYPE_CHECKING, Any, Literal, TypeAlias

import _zerkol as kernel
import numpy as np

if TYPE_CHECKING:
    import pandas as pd
    from distributed import Client

__all__ = ["sweep", "monte_carlo"]

RunFn: TypeAlias = Callable[..., Mapping[str, Any]]
Params: TypeAlias = Mapping[str, Iterable[Any]] | Iterable[Mapping[str, Any]]
ExecutorArg: TypeAlias = "cf.Executor | Client | Literal['serial'] | None"

# At most this many points are submitted and not yet gathered at any time,
# so a sweep of a million points does not hold a million futures (nor, on a
# cluster, a million tasks in the scheduler).
_MAX_IN_FLIGHT = 2000
# Points are submitted in batches of this many as earlier ones finish.
_BATCH = 500

# What one point gives back: its metrics, or the text of the exception its
# run raised.
_Outcome: TypeAlias = tuple[dict[str, Any] | None, str | None]
# A Dask cluster without any worker for this long (seconds; a worker that
# died is usually back within a few) ends the sweep's wait.
_NO_WORKER_GRACE = 30.0


def sweep(
    run: RunFn,
    params: Params,
    *,
    executor: ExecutorArg = None,
    progress: bool = False,
) -> pd.DataFrame:
    """Run ``run(**point)`` for every point of ``params`` and tabulate the metrics.

    ``run`` builds and simulates one point and returns a dict of metrics
    (name -> value; floats are the common case, any picklable value works).

    ``params`` is either a dict of name -> sequence of values, whose Cartesian
    product is swept (the last name varies fastest, as in nested loops), or a
    sequence of dicts, each one point (Monte Carlo draws, hand-picked cases).

    ``executor`` chooses where the points run:

    - ``None``: a thread pool with one thread per core of this machine (the
      runs release the interpreter lock, so the threads share the cores);
    - ``"serial"``: one after another in this thread (for debugging);
    - a :class:`concurrent.futures.Executor` (left open for the caller);
    - a ``dask.distributed.Client``: points are submitted to the cluster in
      batches, with at most a few thousand in flight, and gathered as they
      finish. ``run`` and the points are sent to the workers with
      cloudpickle; a ``run`` that cannot be pickled fails at once, naming
      the cause.

    The frame has one row per point, in the order of ``params``: the
    parameter columns, then the metric columns (in the order they first
    appear), then ``error``, which is None for a point whose run returned and
    holds ``"ExceptionType: message"`` for a point whose run raised (its
    metrics are then NaN and the sweep goes on with the other points).

    Nothing is lost: a point whose run ends its worker process (a crash, a
    kill, the memory exhausted) is reported failed with the cause, and the
    other points of the broken process pool run again on a fresh pool made
    like it; the points that were running when a pool broke run again one
    at a time, each in a process of its own, so the point that ended its
    process is told from its neighbours (each point runs at most three
    times). The caller's broken pool is not replaced. On a Dask cluster the
    scheduler retries the points of a lost worker itself; when the cluster
    has no worker left for ``_NO_WORKER_GRACE`` seconds, the points not yet
    run are reported failed and the sweep returns.

    A metric named like a parameter (or ``error``) has no column of its own:
    when the first point to come back returns one, the sweep raises
    ValueError before any further point starts; a later point returning one
    is reported failed with the same message.

    ``progress=True`` shows a tqdm bar over the points.
    """
    if not callable(run):
        raise TypeError(f"sweep: run must be a callable taking the parameters as keywords, not {type(run).__name__}")
    if not isinstance(progress, bool):
        raise TypeError(f"sweep: progress must be True or False, not {type(progress).__name__}")
    names, points = _points(params)
    outcomes = _run_all(run, points, names, executor, progress)
    return _frame(names, points, outcomes)


def monte_carlo(
    run: RunFn,
    nominal: Mapping[str, Any],
    tolerances: Mapping[str, float],
    n: int,
    *,
    seed: int | np.random.SeedSequence,
    distribution: Literal["uniform", "normal"] = "uniform",
    executor: ExecutorArg = None,
    progress: bool = False,
) -> pd.DataFrame:
    """Sweep ``n`` random draws of the toleranced parameters around their nominal values.

    ``nominal`` maps every parameter of ``run`` to its nominal value;
    ``tolerances`` maps some of them to a relative tolerance (0.05 for
    ±5 %); the others stay at their nominal value in every draw. Each
    toleranced parameter is drawn independently:

    - ``"uniform"``: uniformly in ``nominal * (1 - tol)`` .. ``nominal * (1 + tol)``;
    - ``"normal"``: normally around ``nominal`` with standard deviation
      ``nominal * tol / 3``, so the tolerance is the 3-sigma bound (99.7 %
      of draws fall inside it); the tails are not clipped.

    All draws are made up front, in order, from ``numpy.random.default_rng(seed)``
    (draw i, then the parameters in the order of ``nominal``), so the same seed
    gives the same points, and so the same frame, on every executor.

    Returns the frame of :func:`sweep` (row i is draw i, with every parameter
    of ``nominal`` as a column); ``executor`` and ``progress`` are as there.
    """
    if distribution not in ("uniform", "normal"):
        raise ValueError(f"monte_carlo: distribution must be 'uniform' or 'normal', not {distribution!r}")
    if seed is None or isinstance(seed, np.random.Generator | np.random.BitGenerator):
        raise TypeError(
            "monte_carlo: seed must be an integer or a numpy SeedSequence, so that the same seed gives "
            f"the same draws; got {type(seed).__name__}"
        )
    try:
        count = operator.index(n)
    except TypeError:
        raise TypeError(f"monte_carlo: n must be an integer number of draws, not {type(n).__name__}") from None
    if count < 0 or isinstance(n, bool):
        raise ValueError(f"monte_carlo: n must be a non-negative number of draws, got {n!r}")
    unknown = [name for name in tolerances if name not in nominal]
    if unknown:
        raise ValueError(
            f"monte_carlo: tolerances name {unknown} which are not in nominal; give each a nominal value"
        )
    names = [name for name in nominal if name in tolerances]
    try:
        centre = np.array([float(nominal[name]) for name in names], dtype=np.float64)
        tol = np.array([float(tolerances[name]) for name in names], dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"monte_carlo: toleranced nominal values and tolerances must be real numbers ({exc})") from None
    bad = [name for name, t in zip(names, tol) if not (math.isfinite(t) and t >= 0.0)]
    if bad:
        raise ValueError(f"monte_carlo: tolerances of {bad} must be finite and non-negative (relative, 0.05 = 5 %)")

    rng = np.random.default_rng(seed)
    shape = (count, len(names))
    if distribution == "uniform":
        factors = 1.0 + tol * rng.uniform(-1.0, 1.0, size=shape)
    else:
        factors = 1.0 + (tol / 3.0) * rng.standard_normal(size=shape)
    values = (centre * factors).tolist()
    points = [{**nominal, **dict(zip(names, row))} for row in values]
    return sweep(run, points, executor=executor, progress=progress)


def _points(params: Params) -> tuple[list[str], list[dict[str, Any]]]:
    """The parameter names and the points of ``params`` in sweep order, each a fresh dict."""
    if isinstance(params, Mapping):
        names = list(params)
        axes: list[list[Any]] = []
        for name in names:
            _check_name(name)
            values = params[name]
            if isinstance(values, str | bytes | Mapping) or not isinstance(values, Iterable):
                raise TypeError(
                    f"sweep: params[{name!r}] must be a sequence of values, not {type(values).__name__}; "
                    "wrap a single value in a list"
                )
            axes.append(list(values))
        return names, [dict(zip(names, combo)) for combo in itertools.product(*axes)]
    if isinstance(params, str | bytes) or not isinstance(params, Iterable):
        raise TypeError(
            "sweep: params must be a dict of name -> sequence of values (swept as a grid) or a sequence "
            f"of dicts (one per point), not {type(params).__name__}"
        )
    points = []
    for i, point in enumerate(params):
        if not isinstance(point, Mapping):
            raise TypeError(f"sweep: params[{i}] must be a dict of parameter values, not {type(point).__name__}")
        for name in point:
            _check_name(name)
        points.append(dict(point))
    return list(dict.fromkeys(name for point in points for name in point)), points


def _check_name(name: object) -> None:
    if not isinstance(name, str):
        raise TypeError(f"sweep: parameter names must be strings (they are passed as keywords), got {name!r}")
    if name == "error":
        raise ValueError("sweep: 'error' is the name of the error column; rename that parameter")


def _run_point(run: RunFn, point: dict[str, Any]) -> _Outcome:
    """One point, on whichever thread, process or worker runs it."""
    try:
        metrics = run(**point)
    except Exception as exc:  # the point's failure is data; Ctrl-C and exits still propagate
        return None, _error_text(exc)
    if not isinstance(metrics, Mapping):
        return None, f"TypeError: run returned {type(metrics).__name__}, not a dict of metrics"
    return dict(metrics), None


def _error_text(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def _run_all(
    run: RunFn, points: list[dict[str, Any]], param_names: list[str], executor: ExecutorArg, progress: bool
) -> list[_Outcome]:
    outcomes: list[_Outcome | None] = [None] * len(points)

    from tqdm import tqdm

    with tqdm(total=len(points), unit="point", disable=not progress, desc="sweep") as bar:

        returned_metrics = False

        def record(index: int, outcome: _Outcome) -> None:
            nonlocal returned_metrics
            metrics = outcome[0]
            if metrics is not None:
                clash = [name for name in metrics if name in param_names or name == "error"]
                if clash:
                    message = (
                        f"sweep: run returned metrics named {clash}, which are also parameter or column "
                        "names; rename those metrics"
                    )
                    if not returned_metrics:
                        raise ValueError(message)
                    outcome = (None, f"ValueError: {message}")
                else:
                    returned_metrics = True
            outcomes[index] = outcome
            bar.update(1)

        if executor is None:
            pool = cf.ThreadPoolExecutor(max_workers=os.process_cpu_count() or 1, thread_name_prefix="zerkol-sweep")
            finished = False
            try:
                _drive_executor(pool, run, points, record)
                finished = True
            finally:
                # After an error or Ctrl-C, return at once: queued points are
                # cancelled, and the kernel calls of the running ones raise
                # KeyboardInterrupt at their next check, so they end in the
                # background within milliseconds.
                if not finished:
                    threads: Iterable[Any] = getattr(pool, "_threads", ())
                    kernel._interrupt_threads([thread.ident for thread in threads if thread.ident is not None])
                pool.shutdown(wait=finished, cancel_futures=True)
        elif isinstance(executor, str):
            if executor != "serial":
                raise ValueError(
                    "sweep: executor must be None, 'serial', a concurrent.futures.Executor or a "
                    f"dask.distributed.Client, not {executor!r}"
                )
            for index, point in enumerate(points):
                record(index, _run_point(run, point))
        elif isinstance(executor, cf.Executor):
            if isinstance(executor, cf.ProcessPoolExecutor):
                _check_picklable(run, pickle.dumps, "the worker processes")
            held, unsent, cause = _drive_executor(executor, run, points, record)
            if isinstance(executor, cf.ProcessPoolExecutor):
                _run_again(_ProcessPoolMaker(executor), run, points, sorted(held + unsent), record)
            else:  # another kind of executor that broke: nothing to make a fresh one from
                for index in held + unsent:
                    record(index, (None, cause))
        elif _is_dask_client(executor):
            # cloudpickle (a dependency of distributed) is what sends
            # functions to the workers; imported by name as it ships no types.
            cloudpickle: Any = importlib.import_module("cloudpickle")
            payload = _check_picklable(run, cloudpickle.dumps, "the Dask workers")
            _check_loadable_on_workers(executor, payload)
            _drive_dask(executor, run, points, record)
        else:
            raise TypeError(
                "sweep: executor must be None, 'serial', a concurrent.futures.Executor or a "
                f"dask.distributed.Client, not {type(executor).__name__}"
            )
    return [outcome if outcome is not None else (None, "RuntimeError: sweep: point not run") for outcome in outcomes]


def _drive_executor(
    executor: cf.Executor,
    run: RunFn,
    points: list[dict[str, Any]],
    record: Callable[[int, _Outcome], None],
    indices: Iterable[int] | None = None,
    in_flight: int = _MAX_IN_FLIGHT,
) -> tuple[list[int], list[int], str]:
    """Keep at most ``in_flight`` of the points (those of ``indices``, all by
    default) submitted; record each as it finishes. When the executor breaks
    (a worker process died), returns the points it lost, in sweep order: the
    ones it held then and the ones it no longer took, and the cause."""
    pending: dict[cf.Future[_Outcome], int] = {}
    todo = iter(range(len(points)) if indices is None else indices)
    held: list[int] = []
    unsent: list[int] = []
    cause = ""

    def submit_more() -> None:
        nonlocal cause
        for index in itertools.islice(todo, in_flight - len(pending)):
            try:
                pending[executor.submit(_run_point, run, points[index])] = index
            except cf.BrokenExecutor as exc:
                cause = _error_text(exc)
                unsent.append(index)
                unsent.extend(todo)

    try:
        submit_more()
        while pending:
            done, _ = cf.wait(pending, return_when=cf.FIRST_COMPLETED)
            for future in done:
                index = pending.pop(future)
                try:
                    outcome = future.result()
                except cf.BrokenExecutor as exc:
                    cause = _error_text(exc)
                    held.append(index)
                    continue
                except Exception as exc:
                    # _run_point catches the run's own exceptions; what arrives
                    # here failed around it (a result that could not be sent back).
                    outcome = (None, _error_text(exc))
                record(index, outcome)
            submit_more()
    finally:
        for future in pending:
            future.cancel()
    return sorted(held), unsent, cause


class _ProcessPoolMaker:
    """Fresh process pools made like a caller's, and single processes of the
    same kind for a point run alone."""

    def __init__(self, like: cf.ProcessPoolExecutor) -> None:
        # The pool's own settings; only private attributes hold them.
        self.workers: int = getattr(like, "_max_workers", None) or os.process_cpu_count() or 1
        self.context: Any = getattr(like, "_mp_context", None) or multiprocessing.get_context()
        self.initializer: Callable[..., object] | None = getattr(like, "_initializer", None)
        self.initargs: tuple[Any, ...] = getattr(like, "_initargs", ())

    def pool(self) -> cf.ProcessPoolExecutor:
        return cf.ProcessPoolExecutor(self.workers, self.context, self.initializer, self.initargs)

    def run_alone(self, run: RunFn, point: dict[str, Any]) -> _Outcome:
        """The point in a process of its own; a process that ends without
        sending its outcome back is reported with its exit status."""
        reader, writer = self.context.Pipe(duplex=False)
        process = self.context.Process(
            target=_run_alone_in_child, args=(writer, self.initializer, self.initargs, run, point), daemon=True
        )
        process.start()
        writer.close()
        try:
            outcome: _Outcome = reader.recv()
        except EOFError:
            process.join()
            return None, (
                f"RuntimeError: sweep: the process running this point ended abruptly ({_exit_cause(process.exitcode)}); "
                "it did so again when run alone, so the point itself ends its process"
            )
        finally:
            reader.close()
        process.join()
        return outcome


def _run_alone_in_child(
    writer: Any, initializer: Callable[..., object] | None, initargs: tuple[Any, ...], run: RunFn, point: dict[str, Any]
) -> None:
    if initializer is not None:
        initializer(*initargs)
    outcome = _run_point(run, point)
    try:
        writer.send(outcome)
    except Exception as exc:  # metrics that cannot be pickled
        writer.send((None, f"{_error_text(exc)} (sending the metrics back)"))


def _exit_cause(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            return f"killed by signal {signal.Signals(-exitcode).name}"
        except ValueError:
            return f"killed by signal {-exitcode}"
    return f"exit status {exitcode}"


def _run_again(
    maker: _ProcessPoolMaker, run: RunFn, points: list[dict[str, Any]], lost: list[int],
    record: Callable[[int, _Outcome], None],
) -> None:
    """The points a broken pool lost, again: on a fresh pool with no more
    points in flight than it has workers, so that when it breaks too, only
    those few were in it; each of those then runs alone in a process of its
    own, which tells the point that ends its process from its neighbours.
    Every round settles at least one point."""
    queue = lost
    while queue:
        pool = maker.pool()
        try:
            held, unsent, _ = _drive_executor(pool, run, points, record, queue, in_flight=maker.workers)
        finally:
            pool.shutdown(wait=True, cancel_futures=True)
        for index in held:
            record(index, maker.run_alone(run, points[index]))
        queue = unsent


def _is_dask_client(executor: object) -> bool:
    if not type(executor).__module__.startswith("distributed"):
        return False
    from distributed import Client

    return isinstance(executor, Client)


def _drive_dask(client: Client, run: RunFn, points: list[dict[str, Any]], record: Callable[[int, _Outcome], None]) -> None:
    """Submit the points in batches, at most _MAX_IN_FLIGHT at a time; gather as they finish."""
    from distributed import as_completed as as_completed_untyped

    as_completed: Callable[..., Any] = as_completed_untyped
    prefix = f"zerkol-sweep-{uuid.uuid4().hex}"
    # One callable for every task: the scheduler and the workers see the
    # same function, and cloudpickle sends run once per batch.
    task = functools.partial(_run_point, run)
    index_of: dict[object, int] = {}
    in_flight: dict[object, Any] = {}
    next_index = 0
    gathered: Any = as_completed(with_results=True, raise_errors=False)

    def submit_batch(count: int) -> None:
        nonlocal next_index
        stop = min(next_index + count, len(points))
        if stop <= next_index:
            return
        keys = [f"{prefix}-{i}" for i in range(next_index, stop)]
        batch = client.map(task, points[next_index:stop], key=keys)
        for i, future in zip(range(next_index, stop), batch):
            index_of[future.key] = i
            in_flight[future.key] = future
        gathered.update(batch)
        next_index = stop

    workers = _WorkerWatch(client)
    try:
        submit_batch(_MAX_IN_FLIGHT)
        while not gathered.is_empty():
            batch = gathered.next_batch(block=False)
            if not batch:
                if workers.lost_for() > _NO_WORKER_GRACE:
                    break
                time.sleep(0.02)
                continue
            for future, result in batch:
                in_flight.pop(future.key, None)
                index = index_of.pop(future.key)
                if future.status == "error":
                    # The task failed around _run_point: a worker died (Dask
                    # gives up on a point after a few workers died running
                    # it), or the function or a point could not be unpickled
                    # there. Dask hands the exception over as (type,
                    # exception, traceback).
                    outcome: _Outcome = (None, _error_text(result[1]))
                elif isinstance(result, BaseException):  # cancelled
                    outcome = (None, _error_text(result))
                else:
                    outcome = result
                future.release()
                record(index, outcome)
            if len(in_flight) <= _MAX_IN_FLIGHT - _BATCH:
                submit_batch(_MAX_IN_FLIGHT - len(in_flight))
        # The cluster has had no worker for the whole grace period: what is
        # left cannot run.
        cause = (
            f"RuntimeError: sweep: the Dask cluster has had no worker for {_NO_WORKER_GRACE:g} s, so this point "
            "was not run (its workers died; a point that ends its worker takes it down each time it is retried)"
        )
        for index in [*index_of.values(), *range(next_index, len(points))]:
            record(index, (None, cause))
    finally:
        if in_flight:
            cancel: Callable[[list[Any]], object] = client.cancel
            cancel(list(in_flight.values()))


class _WorkerWatch:
    """How long a Dask cluster has been without any worker, asked at most
    once a second."""

    def __init__(self, client: Client) -> None:
        self._client = client
        self._asked = -math.inf
        self._none_since: float | None = None

    def lost_for(self) -> float:
        now = time.monotonic()
        if now - self._asked >= 1.0:
            self._asked = now
            nthreads: Callable[[], dict[str, int]] = self._client.nthreads
            if nthreads():
                self._none_since = None
            elif self._none_since is None:
                self._none_since = now
        return 0.0 if self._none_since is None else now - self._none_since


def _check_picklable(run: RunFn, dumps: Callable[[Any], bytes], where: str) -> bytes:
    """Run pickled; fails before anything is submitted when run cannot be sent to ``where``."""
    try:
        return dumps(run)
    except Exception as exc:
        culprit = _unpicklable_part(run, dumps)
        part = f" {culprit} cannot be pickled:" if culprit else ""
        raise TypeError(
            f"sweep: the run function cannot be sent to {where}:{part} {_error_text(exc)}. "
            "Build kernel objects (builders, caches, schedules) inside run instead of capturing them, "
            "and define run at module level"
        ) from exc


def _check_loadable_on_workers(client: Client, payload: bytes) -> None:
    """Fail before submitting anything when the workers cannot unpickle run.

    cloudpickle sends a function defined in an importable module by name; a
    worker without that module would fail every task (and Dask restarts a
    worker that cannot load a task's function, so the sweep would stall).
    Each worker unpickles run once here instead, and an error comes back.
    """
    run_on_workers: Callable[..., dict[str, object]] = client.run
    results = run_on_workers(pickle.loads, payload, on_error="return")
    failures = {worker: result for worker, result in results.items() if isinstance(result, BaseException)}
    if failures:
        worker, error = next(iter(failures.items()))
        assert isinstance(error, BaseException)
        raise RuntimeError(
            f"sweep: the Dask workers cannot load the run function ({len(failures)} of {len(results)} workers; "
            f"{worker}: {_error_text(error)}). Install the module that defines run on the workers, or send it "
            "by value with cloudpickle.register_pickle_by_value(module)"
        )


def _unpicklable_part(run: RunFn, dumps: Callable[[Any], bytes]) -> str | None:
    """Name the variable that run captures and that cannot be pickled, if one is found."""
    candidates: list[tuple[str, Any]] = []
    if isinstance(run, functools.partial):
        candidates += [(f"partial argument {i}", value) for i, value in enumerate(run.args)]
        candidates += [(f"partial keyword {name!r}", value) for name, value in run.keywords.items()]
        func: Any = run.func
    else:
        func = run
    if inspect.isfunction(func):
        captured = inspect.getclosurevars(func)
        candidates += [(f"captured variable {name!r}", value) for name, value in captured.nonlocals.items()]
        candidates += [
            (f"global {name!r}", value) for name, value in captured.globals.items() if not inspect.ismodule(value)
        ]
    for label, value in candidates:
        try:
            dumps(value)
        except Exception:
            return f"{label} ({type(value).__name__})"
    return None


def _frame(param_columns: list[str], points: list[dict[str, Any]], outcomes: list[_Outcome]) -> pd.DataFrame:
    # pandas is imported when a sweep first tabulates, not with the package.
    import pandas as pd

    metric_columns = list(dict.fromkeys(name for metrics, _ in outcomes if metrics for name in metrics))
    rows = [{**point, **(metrics or {})} for point, (metrics, _) in zip(points, outcomes)]
    frame = pd.DataFrame(rows, columns=[*param_columns, *metric_columns])
    # None (not NaN) where a point ran, whichever points failed.
    frame["error"] = pd.Series([error for _, error in outcomes], index=frame.index, dtype=object)
    return frame
