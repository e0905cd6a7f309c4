"""Hostile calls from Python end in a Python exception, never in a crash."""
import numpy as np
import pytest

import _zerkol as z

DT = 1e-5


def diode_clamp():
    """5 V -> 10 ohm -> smooth diode || 1 uF: state size 3 (in, a, source current)."""
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 5.0).add_resistor("R", "in", "a", 10.0)
    b.add_nonlinear_diode("D", "a", "gnd", z.IdealDiodeParams()).add_capacitor("C", "a", "gnd", 1e-6)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(DT)
    return b, cache


def no_switches(t):
    return z.SwitchStateMask(0)


class GrowOnce:
    """Adds a smooth diode on a new node the first time it is called: the
    circuit's state size goes from 3 to 4 in the middle of a run."""

    def __init__(self, builder):
        self.builder = builder
        self.done = False

    def __call__(self, *args):
        if not self.done:
            self.done = True
            self.builder.add_nonlinear_diode("Dx", "new", "gnd", z.IdealDiodeParams())


def trapezoidal_observer(b, cache, grow):
    z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0.0, 1e-4, DT), no_switches,
                    step_observer=grow, enable_nonlinear_refresh=True)


def trapezoidal_schedule(b, cache, grow):
    z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0.0, 1e-4, DT),
                    lambda t: (grow(), z.SwitchStateMask(0))[1], enable_nonlinear_refresh=True)


def trapezoidal_injection(b, cache, grow):
    z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0.0, 1e-4, DT), no_switches,
                    b_extra_fn=lambda t: (grow(), np.zeros(3))[1], enable_nonlinear_refresh=True)


def with_chain_schedule(b, cache, grow):
    z.run_transient_with_chain(cache, b.graph, b.pool, z.SimulationOptions(0.0, 1e-4, DT),
                               lambda t: (grow(), z.SwitchStateMask(0))[1], z.CxxBlockChain(), DT,
                               enable_nonlinear_refresh=True)


def bdf1_observer(b, cache, grow):
    z.run_transient_bdf1(b, z.SimulationOptions(0.0, 1e-4, DT), no_switches, step_observer=grow)


def bdf1_schedule(b, cache, grow):
    z.run_transient_bdf1(b, z.SimulationOptions(0.0, 1e-4, DT), lambda t: (grow(), z.SwitchStateMask(0))[1])


GROWN = ("CircuitBuilder::add_nonlinear_diode: this circuit is in use by a running simulation; change the circuit "
         "between runs, or give each thread its own circuit")


# The documented contract forbids changing the circuit during a run; a
# callback that does so anyway must get an error, not a heap overrun (the
# nonlinear refresh and the BDF1 solve would index the new node past the ends
# of the run's vectors). The run marks the circuit, so the builder refuses
# the change itself and stays as it was.
@pytest.mark.parametrize("run", [trapezoidal_observer, trapezoidal_schedule, trapezoidal_injection,
                                 with_chain_schedule, bdf1_observer, bdf1_schedule],
                         ids=lambda v: getattr(v, "__name__", ""))
def test_circuit_grown_by_a_callback_during_a_run(run):
    b, cache = diode_clamp()
    with pytest.raises(RuntimeError) as err:
        run(b, cache, GrowOnce(b))
    assert str(err.value) == GROWN
    assert b.num_branches == 4 and b.graph.num_nodes == 2


CLASSES = [name for name in dir(z) if isinstance(getattr(z, name), type) and not hasattr(getattr(z, name), "__members__")]
NATIVE_CALLABLES = [type(z.make_pwm_switch_fn(1e3, 0.5, 0, 1)), type(z.CxxBlockChain().make_step_observer(DT)),
                    type(z.CxxBlockChain().make_b_extra_fn(1))]


# An instance made by __new__ alone holds no constructed C++ object: calling
# a method on it used to crash (CircuitBuilder.add_*, PwlStateSpaceCache.build,
# SimulationResult.times) or read uninitialised memory.
@pytest.mark.parametrize("cls", [getattr(z, name) for name in CLASSES] + NATIVE_CALLABLES,
                         ids=lambda c: c.__qualname__)
def test_bare_new_is_refused(cls):
    with pytest.raises(TypeError, match=r"^" + cls.__qualname__ + r"\.__new__\(\): an instance without __init__"):
        cls.__new__(cls)


def test_python_subclasses_still_construct():
    class Builder(z.CircuitBuilder):
        pass

    b = Builder().add_resistor("R", "a", "gnd", 1.0)
    assert isinstance(b, Builder) and b.num_branches == 1
