"""Circuit files: the kernel's loader plus what the package reads itself.

The kernel reads ``circuit:`` and ``simulation:`` and ignores every key it
does not know. The package reads the same file again to report those keys
(a ``UserWarning`` naming the closest known key) and to read the
``switching:`` section (see :mod:`zerkol.switching`) and the ``thermal:``
section (see :class:`zerkol.Losses`).
"""

from __future__ import annotations

import os
import warnings
from collections.abc import Mapping

import _zerkol as kernel
import yaml

from ._circuit import Circuit
from ._names import closest

TOP_LEVEL_KEYS = ("circuit", "simulation", "switching", "thermal")
CIRCUIT_KEYS = ("nodes", "devices")
COMMON_DEVICE_KEYS = ("type", "name")
_TWO_NODES = ("from", "to")
_DIODE_NODES = ("anode", "cathode")
# Keys each device type reads, besides type and name.
DEVICE_KEYS: dict[str, tuple[str, ...]] = {
    "voltage_source": ("V", *_TWO_NODES),
    "current_source": ("I", *_TWO_NODES),
    "pwm_voltage_source": ("v_high", "v_low", "frequency", "duty", "phase", *_TWO_NODES),
    "sine_voltage_source": ("v_dc", "v_amplitude", "frequency", "phase", *_TWO_NODES),
    "pulse_voltage_source": (
        "v_initial", "v_pulsed", "t_start", "pulse_width", "period", "rise_time", "fall_time", *_TWO_NODES,
    ),
    "resistor": ("R", *_TWO_NODES),
    "capacitor": ("C", *_TWO_NODES),
    "inductor": ("L", *_TWO_NODES),
    "saturable_inductor": ("L_0", "I_sat", "L_residual", *_TWO_NODES),
    "diode": ("g_on", "g_off", "V_th", *_DIODE_NODES),
    "nonlinear_diode": ("V_F0", "R_d", "G_off", "kappa", *_DIODE_NODES),
    "switch": ("g_on", "g_off", *_TWO_NODES),
    "mosfet": ("R_on", "R_off", "drain", "source"),
    "mosfet_with_body_diode": ("R_on", "R_off", "V_F", "g_on_diode", "g_off_diode", "drain", "source"),
    "mosfet_level1": ("K", "V_T", "lambda", "kappa", "drain", "source", "gate"),
    "igbt": ("R_on", "R_off", "collector", "emitter"),
    "igbt_level1": ("V_CE_sat", "R_CE_sat", "V_T", "kappa", "collector", "emitter", "gate"),
    "vcvs": ("gain", "in_pos", "in_neg", "out_pos", "out_neg"),
    "op_amp_ideal": ("gain", "in_pos", "in_neg", "out"),
    "transformer": ("L_p", "L_s", "k", "p_from", "p_to", "s_from", "s_to"),
}


def simulation_keys() -> tuple[str, ...]:
    """The settings a ``simulation:`` section may set: the fields of
    ``SimulationOptions`` (kept in step with the kernel by asking it)."""
    opts = kernel.SimulationOptions()
    return tuple(
        name for name in dir(opts) if not name.startswith("_") and not callable(getattr(opts, name))
    )


def _warn_unknown(where: str, key: object, known: tuple[str, ...]) -> None:
    text = str(key)
    guess = closest(text, known)
    hint = f"; did you mean {guess!r}?" if guess else f" (known keys: {', '.join(known)})"
    warnings.warn(f"{where}: key {text!r} is not read{hint}", UserWarning, stacklevel=4)


def check_keys(document: object, where: str) -> None:
    """Warn about every key of a circuit document that nothing reads."""
    if not isinstance(document, Mapping):
        return
    for key in document:
        if key not in TOP_LEVEL_KEYS:
            _warn_unknown(where, key, TOP_LEVEL_KEYS)
    circuit = document.get("circuit")
    if isinstance(circuit, Mapping):
        for key in circuit:
            if key not in CIRCUIT_KEYS:
                _warn_unknown(f"{where}: circuit", key, CIRCUIT_KEYS)
        devices = circuit.get("devices")
        if isinstance(devices, list):
            for index, device in enumerate(devices):
                if not isinstance(device, Mapping):
                    continue
                kind = str(device.get("type", ""))
                known = COMMON_DEVICE_KEYS + DEVICE_KEYS.get(kind, ())
                if kind not in DEVICE_KEYS:
                    continue  # the kernel refuses an unknown type itself
                label = f"device {device['name']!r}" if "name" in device else f"device #{index}"
                for key in device:
                    if key not in known:
                        _warn_unknown(f"{where}: {label} ({kind})", key, known)
    simulation = document.get("simulation")
    if isinstance(simulation, Mapping):
        known_sim = simulation_keys()
        for key in simulation:
            if key not in known_sim:
                _warn_unknown(f"{where}: simulation", key, known_sim)


class _DuplicateKey(Exception):
    """A mapping of the document gives one key twice."""


class _UniqueKeyLoader(yaml.SafeLoader):
    """PyYAML's safe loader, refusing a key given twice in one mapping: the
    kernel's reader would take the first value where PyYAML takes the last.
    Keys brought in by a merge (``<<: *base``) may be overridden, as YAML
    intends."""

    def construct_mapping(self, node: yaml.MappingNode, deep: bool = False) -> dict[object, object]:
        seen: set[object] = set()
        for key_node, _ in node.value:
            if key_node.tag == "tag:yaml.org,2002:merge":
                continue
            key = self.construct_object(key_node, deep=True)
            try:
                repeated = key in seen
                seen.add(key)
            except TypeError:  # an unhashable key: PyYAML refuses it itself
                continue
            if repeated:
                raise _DuplicateKey(f"the key {key!r} appears twice in one mapping (line {key_node.start_mark.line + 1})")
        return super().construct_mapping(node, deep=deep)


def load_circuit_file(path: str | os.PathLike[str]) -> Circuit:
    """Load a circuit file; see :meth:`Circuit.from_yaml`."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"load: path must be a str or os.PathLike, not {type(path).__name__}")
    fspath = os.fspath(path)
    if not os.path.isfile(fspath):
        raise FileNotFoundError(f"load: no such file {fspath!r}; check the path to the circuit's YAML file")
    # The kernel's loader gives the authoritative circuit and its errors.
    loaded = kernel.load_yaml_file(fspath)
    try:
        with open(fspath, encoding="utf-8") as f:
            document = yaml.load(f, Loader=_UniqueKeyLoader)
    except yaml.YAMLError as e:
        raise ValueError(f"load: {fspath} is not valid YAML: {e}") from None
    except _DuplicateKey as e:
        raise ValueError(f"load: {fspath}: {e}; keep one of them") from None
    check_keys(document, fspath)
    simulation = document.get("simulation") if isinstance(document, Mapping) else None
    options_keys = frozenset(str(k) for k in simulation) if isinstance(simulation, Mapping) else frozenset()
    switching = document.get("switching") if isinstance(document, Mapping) else None
    thermal = document.get("thermal") if isinstance(document, Mapping) else None
    # The builder refers to the loaded circuit, which it keeps alive.
    circuit = Circuit(
        loaded.builder,
        loaded.options,
        options_keys=options_keys,
        switching_section=switching,
        source=fspath,
        thermal_section=thermal,
    )
    circuit.declared_nodes = declared_nodes(document)
    return circuit


def declared_nodes(document: object) -> tuple[str, ...] | None:
    """The names of the circuit's ``nodes:`` list, or None when there is none."""
    circuit = document.get("circuit") if isinstance(document, Mapping) else None
    nodes = circuit.get("nodes") if isinstance(circuit, Mapping) else None
    if not isinstance(nodes, list):
        return None
    return tuple(str(n) for n in nodes)
