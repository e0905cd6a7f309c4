"""The engine's progress hook and the package's progress bar."""
import time

import numpy as np
import pytest

import zerkol
from zerkol import kernel as z


def slow_rc(delay):
    """An RC run whose Python schedule sleeps: 200 steps take at least
    200 * delay seconds of wall time, whatever the machine."""
    b = z.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "out", 1e3).add_capacitor("C1", "out", "gnd", 1e-6)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-5)
    opts = z.SimulationOptions(0.0, 2e-3, 1e-5)

    def schedule(t):
        time.sleep(delay)
        return z.SwitchStateMask(0)

    return b, cache, opts, schedule


def test_run_reports_fractions_done():
    b, cache, opts, schedule = slow_rc(2e-3)  # >= 0.4 s: reports are due
    fractions = []
    res = z.run_transient(cache, b.graph, b.pool, opts, schedule, progress=fractions.append)
    assert res.num_steps == 201
    assert fractions and all(0.0 < f < 1.0 for f in fractions)
    assert fractions == sorted(fractions)
    # Fewer reports than steps: the engine reports at most every 0.1 s.
    assert len(fractions) < res.num_steps // 16 + 1


def test_an_error_in_the_progress_callable_ends_the_run():
    b, cache, opts, schedule = slow_rc(2e-3)

    def progress(fraction):
        raise ValueError(f"stop at {fraction}")

    with pytest.raises(ValueError, match="stop at"):
        z.run_transient(cache, b.graph, b.pool, opts, schedule, progress=progress)


@pytest.mark.parametrize("run", ["bdf1", "chain"])
def test_other_runs_take_the_hook(run):
    b, cache, opts, schedule = slow_rc(2e-3)
    fractions = []
    if run == "bdf1":
        res = z.run_transient_bdf1(b, opts, schedule, progress=fractions.append)
    else:
        chain = z.CxxBlockChain()
        res = z.run_transient_with_chain(cache, b.graph, b.pool, opts, schedule, chain, 1e-5,
                                         progress=fractions.append)
    assert res.num_steps == 201 and fractions and fractions == sorted(fractions)


def test_simulate_shows_a_bar_that_ends_full(capsys):
    b = z.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 1.0).add_resistor("R1", "in", "gnd", 1e3)
    res = zerkol.simulate(b, 1e-3, 1e-5, progress=True)
    assert np.allclose(res.i("R1")[1:], 1e-3)
    err = capsys.readouterr().err
    assert "100%" in err
