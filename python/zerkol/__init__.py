"""zerkol: power-electronics circuit simulation for Python.

The compiled kernel is available as :mod:`zerkol.kernel` (the ``_zerkol``
extension module itself); the package adds named signals, one-call
simulation, plots and a command line on top of it::

    import zerkol
    result = zerkol.simulate("examples/circuits/buck.yaml")
    result.plot("v(out)", "i(L1)").savefig("buck.png")

- :func:`simulate` runs a circuit (builder, loaded circuit or YAML file) and
  returns a :class:`Result` with named signals (``result["v(out)"]``,
  ``result.i("L1")``), ``to_pandas()`` and ``plot()``;
- :func:`steady_state` finds the periodic steady state under a periodic
  schedule directly (shooting) and returns its periods as a :class:`Result`;
- :class:`Circuit` maps node, component and switch names to the kernel's
  numbering and checks the circuit's values and wiring (:meth:`Circuit.check`,
  run before every simulation); :mod:`zerkol.switching` builds native
  schedules by switch name;
- :func:`load_device` reads a semiconductor's loss tables and thermal chain
  from its device file; ``simulate(..., losses=Losses(...))`` counts the
  switches' and diodes' losses with their junction temperatures fed back,
  read with :func:`losses`, :meth:`Result.loss`, :meth:`Result.temperature`
  and :func:`efficiency`;
- :func:`frequency_response` gives a converter's small-signal response
  (control-to-output, audio susceptibility, output impedance) from its
  periodic steady state, :func:`ac_sweep_by_injection` measures it by brute
  force;
- :mod:`zerkol.schematic` draws a circuit; ``python -m zerkol`` runs, lists
  and draws circuit files from the shell.

Conventions: values in SI units; a current ``i(name)`` flows through the
device from its first terminal to its second; a transformer's dotted
terminals are ``p_from`` and ``s_from`` (currents entering both aid each
other's flux; with the secondary open, v(s_from, s_to) = (M / L_p) *
v(p_from, p_to)); a ``phase`` is a carrier delay in seconds for the switch
schedules and PWM sources, an angle in radians for sine sources and
``modulation_phase`` / ``phase_shift``, and a fraction of a carrier period
for the control chain's PWM generator.
"""

from __future__ import annotations

import os

import _zerkol as kernel

from . import switching
from ._check import CircuitWarning
from ._circuit import Circuit, Component
from ._frequency import (
    Perturbation,
    ac_sweep_by_injection,
    current_into,
    duty,
    frequency_response,
    loop,
    phase,
    source,
)
from ._losses import Losses, efficiency, load_device, losses
from ._result import Result
from ._simulate import FIDELITY_OPTIONS, simulate
from ._steady_state import SteadyStateResult, steady_state
from .sweep import monte_carlo, sweep

__version__: str = kernel.__version__


def load(path: str | os.PathLike[str]) -> Circuit:
    """Load a YAML circuit file as a :class:`Circuit` (see
    :meth:`Circuit.from_yaml`)."""
    return Circuit.from_yaml(path)


__all__ = [
    "FIDELITY_OPTIONS",
    "Circuit",
    "CircuitWarning",
    "Component",
    "Losses",
    "Perturbation",
    "Result",
    "SteadyStateResult",
    "__version__",
    "ac_sweep_by_injection",
    "current_into",
    "duty",
    "efficiency",
    "frequency_response",
    "kernel",
    "load",
    "load_device",
    "loop",
    "losses",
    "monte_carlo",
    "phase",
    "simulate",
    "source",
    "steady_state",
    "sweep",
    "switching",
]
