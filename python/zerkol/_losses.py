"""Semiconductor losses and thermal networks: device files."""

from __future__ import annotations

import os

import _zerkol as kernel


def load_device(path: str | os.PathLike[str]) -> kernel.DeviceDescription:
    """Read a device file (YAML): a switch's and its diode's loss tables and
    junction-to-case thermal chains, as a datasheet gives them.

    The file states ``kind`` (igbt, mosfet, switch or diode) and a
    ``transistor:`` and/or ``diode:`` part, each with ``conduction``
    (v_on over current and temperature, or ``V_0`` and ``r``), switching
    energies (``turn_on``, ``turn_off``; the diode's ``recovery``) over
    voltage, current and temperature, and a ``thermal:`` Foster or Cauer
    chain. Every number carries its unit in its key (``energy_mJ``) or in a
    ``units:`` block; see ``examples/devices/``.
    """
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"load_device: path must be a str or os.PathLike, not {type(path).__name__}")
    fspath = os.fspath(path)
    if not os.path.isfile(fspath):
        raise FileNotFoundError(f"load_device: no such file {fspath!r}; check the path of the device file")
    return kernel.load_device_file(fspath)
