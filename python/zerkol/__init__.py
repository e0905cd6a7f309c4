"""zerkol: power-electronics circuit simulation for Python.

The compiled kernel is available as :mod:`zerkol.kernel` (the ``_zerkol``
extension module itself); the package adds named signals, one-call
simulation, plots and a command line on top of it.
"""

from __future__ import annotations

import _zerkol as kernel

from .sweep import monte_carlo, sweep

__version__: str = kernel.__version__

__all__ = ["kernel", "__version__", "sweep", "monte_carlo"]
