"""Run functions for the sweep tests.

They live in a module of their own so that Dask worker processes can import
them by name (the test directory is on the workers' path, as on pytest's).
"""

import math
import os
import signal

import _zerkol as z


def rc_charge(R, C, t_end=1e-3, dt=1e-5):
    """An RC low-pass charged from 1 V: the output at t_end and the time constant.

    R = 0 is an infinite conductance, so the kernel refuses that point.
    """
    b = z.CircuitBuilder()
    (b.add_voltage_source("V", "in", "gnd", 1.0)
      .add_resistor("R", "in", "out", R)
      .add_capacitor("C", "out", "gnd", C))
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(dt)
    mask = z.SwitchStateMask(b.graph.num_switches)
    res = z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0.0, t_end, dt), lambda t: mask)
    return {"v_end": float(res.state_array[-1, b.node_id_of("out")]), "tau": R * C}


def rc_closed_form(R, C, t_end=1e-3, dt=1e-5):
    # The source steps from 0 to 1 V over the first step, which the
    # trapezoidal rule averages: the response lags the ideal step by dt/2.
    return 1.0 - math.exp(-(t_end - dt / 2) / (R * C))


def arithmetic(a, b=0):
    if a == 2 and b == 20:
        raise ValueError("a = 2 with b = 20 is refused")
    return {"sum": a + b, "product": a * b}


def echo(**point):
    """Returns the parameters it got, renamed, so a frame shows what each run saw."""
    return {f"got_{name}": value for name, value in point.items()}


def ends_its_process_at(a, fatal=3):
    """Twice a, except at a == fatal, where the point ends its own process
    the way a crash in the kernel would (no exception, no result)."""
    if a == fatal:
        os.kill(os.getpid(), signal.SIGKILL)
    return {"twice": 2 * a}


def ends_its_dask_worker(a):
    """Ends the Dask worker process running it."""
    os.kill(os.getpid(), signal.SIGKILL)
