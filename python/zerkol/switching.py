"""Switch schedules by component name, and the ``switching:`` section of a
circuit file.

Every function returns one of the kernel's native schedules (the engine calls
it with no interpreter round trip per step). Switches are named by their
component name; a switch-model MOSFET with a body diode has its channel as
``name`` and its diode as ``name_body`` (the diode, like every switched diode,
is set by the engine, not by a schedule).

Units: frequencies in hertz, duties in [0, 1], dead times in seconds;
``phase`` and ``carrier_phase`` are carrier *delays in seconds* (the schedule
at t is the undelayed one at t - phase); ``modulation_phase`` and
``phase_shift`` are angles in *radians*.

A ``switching:`` section is one entry or a list of entries; several entries
are OR-composed (a switch is on when any entry turns it on)::

    switching:
      - {type: pwm, switch: S1, frequency: 100e3, duty: 0.25, phase: 5e-8}
      - {type: dead_time_pair, high: Q1, low: Q2, frequency: 100e3, duty: 0.4, dead_time: 100e-9}
      - {type: spwm_pair, high: Q1, low: Q2, carrier_frequency: 20e3, modulation_frequency: 50,
         modulation_index: 0.8, dead_time: 0}
      - {type: three_phase_spwm, legs: {a: [Q1, Q2], b: [Q3, Q4], c: [Q5, Q6]},
         carrier_frequency: 10e3, modulation_frequency: 50, modulation_index: 0.8, dead_time: 1e-6}
      - {type: phase_shift_full_bridge, leg_a: [Q1, Q2], leg_b: [Q3, Q4], frequency: 100e3,
         phase_shift: 1.57, dead_time: 100e-9}
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence

import _zerkol as kernel

from ._circuit import Circuit
from ._names import close_matches, closest

#: A switch schedule: time in seconds -> the mask of switches that are on.
Schedule = Callable[[float], kernel.SwitchStateMask]


# What each number of a schedule is, for the messages.
_MEANING = {
    "frequency": "the switching frequency in hertz",
    "carrier_frequency": "the carrier frequency in hertz",
    "modulation_frequency": "the modulation frequency in hertz",
    "duty": "the duty as a fraction of the period",
    "modulation_index": "the modulation index",
    "dead_time": "the dead time in seconds",
    "phase": "the carrier delay in seconds",
    "carrier_phase": "the carrier delay in seconds",
    "modulation_phase": "the angle in radians",
    "phase_shift": "the angle in radians",
}


def _require_finite(where: str, **values: float) -> None:
    """A NaN or an infinity (a ``.nan`` or ``1e400`` in a file) would leave
    the switches stuck without a word; refused, naming the parameter."""
    for key, value in values.items():
        if isinstance(value, (int, float)) and not isinstance(value, bool) and not math.isfinite(value):
            raise ValueError(f"{where}: {key} = {value!r} is not a finite number; give {_MEANING[key]}")


def _index(circuit: Circuit, name: str, where: str) -> int:
    if not isinstance(name, str):
        raise TypeError(f"{where}: a switch is named by its component name (a string), not {name!r}")
    if name not in circuit.switch_names:
        raise ValueError(
            f"{where}: no switch named {name!r}{close_matches(name, circuit.switch_names)}"
            + (f" (switches: {', '.join(circuit.switch_names)})" if circuit.switch_names else " (no switches)")
        )
    kind = circuit.component(name).kind
    if kind != "switch":
        raise ValueError(
            f"{where}: {name!r} is a {kind}; the engine sets a diode's state itself, name a switch instead"
        )
    return circuit.switch_index(name)


def pwm(circuit: Circuit, switch: str, frequency: float, duty: float, phase: float = 0.0) -> Schedule:
    """``switch`` on for the first ``duty`` of each period 1/``frequency``
    (Hz), the carrier delayed by ``phase`` seconds."""
    _require_finite("pwm", frequency=frequency, duty=duty, phase=phase)
    idx = _index(circuit, switch, "pwm")
    fn: Schedule = kernel.make_pwm_switch_fn(frequency, duty, idx, circuit.num_switches, phase)
    return fn


def dead_time_pair(
    circuit: Circuit, high: str, low: str, frequency: float, duty: float, dead_time: float, phase: float = 0.0
) -> Schedule:
    """A complementary half-bridge pair: ``high`` on for ``duty``, ``low``
    for the rest, both off for ``dead_time`` seconds at each edge; carrier
    delayed by ``phase`` seconds."""
    _require_finite("dead_time_pair", frequency=frequency, duty=duty, dead_time=dead_time, phase=phase)
    hs, ls = _index(circuit, high, "dead_time_pair"), _index(circuit, low, "dead_time_pair")
    fn: Schedule = kernel.make_dead_time_pwm_pair_fn(frequency, duty, hs, ls, circuit.num_switches, dead_time, phase)
    return fn


def spwm_pair(
    circuit: Circuit,
    high: str,
    low: str,
    carrier_frequency: float,
    modulation_frequency: float,
    modulation_index: float,
    dead_time: float,
    carrier_phase: float = 0.0,
    modulation_phase: float = 0.0,
) -> Schedule:
    """A half-bridge with sine PWM: duty 0.5 + 0.5·M·sin(2π·f_mod·t +
    modulation_phase [rad]); carrier delayed by ``carrier_phase`` seconds."""
    _require_finite(
        "spwm_pair", carrier_frequency=carrier_frequency, modulation_frequency=modulation_frequency,
        modulation_index=modulation_index, dead_time=dead_time, carrier_phase=carrier_phase,
        modulation_phase=modulation_phase,
    )
    hs, ls = _index(circuit, high, "spwm_pair"), _index(circuit, low, "spwm_pair")
    fn: Schedule = kernel.make_spwm_pair_fn(
        carrier_frequency, modulation_frequency, modulation_index, hs, ls, circuit.num_switches, dead_time,
        carrier_phase, modulation_phase,
    )
    return fn


def three_phase_spwm(
    circuit: Circuit,
    legs: Mapping[str, Sequence[str]],
    carrier_frequency: float,
    modulation_frequency: float,
    modulation_index: float,
    dead_time: float,
    modulation_phase: float = 0.0,
    carrier_phase: float = 0.0,
) -> Schedule:
    """A two-level three-phase inverter with sine PWM; ``legs`` maps ``a``,
    ``b``, ``c`` to (high side, low side) switch names. References at 0,
    -120 and -240 degrees plus ``modulation_phase`` [rad]; carrier delayed by
    ``carrier_phase`` seconds."""
    where = "three_phase_spwm"
    _require_finite(
        where, carrier_frequency=carrier_frequency, modulation_frequency=modulation_frequency,
        modulation_index=modulation_index, dead_time=dead_time, modulation_phase=modulation_phase,
        carrier_phase=carrier_phase,
    )
    if not isinstance(legs, Mapping) or sorted(legs) != ["a", "b", "c"]:
        raise ValueError(f"{where}: legs must map a, b and c to [high side, low side], e.g. {{a: [Q1, Q2], ...}}")
    idx: dict[str, int] = {}
    for phase_name in "abc":
        pair = legs[phase_name]
        if isinstance(pair, str) or len(pair) != 2:
            raise ValueError(f"{where}: leg {phase_name} must be [high side, low side], not {pair!r}")
        idx[f"hs_{phase_name}"] = _index(circuit, pair[0], where)
        idx[f"ls_{phase_name}"] = _index(circuit, pair[1], where)
    fn: Schedule = kernel.make_three_phase_spwm_fn(
        carrier_frequency, modulation_frequency, modulation_index, kernel.ThreePhaseLegIndices(**idx),
        circuit.num_switches, dead_time, modulation_phase, carrier_phase,
    )
    return fn


def phase_shift_full_bridge(
    circuit: Circuit,
    leg_a: Sequence[str],
    leg_b: Sequence[str],
    frequency: float,
    phase_shift: float,
    dead_time: float,
    carrier_phase: float = 0.0,
) -> Schedule:
    """Two 50 % half-bridge legs (each [high side, low side]), leg B lagging
    leg A by ``phase_shift`` radians; carrier delayed by ``carrier_phase``
    seconds."""
    where = "phase_shift_full_bridge"
    _require_finite(
        where, frequency=frequency, phase_shift=phase_shift, dead_time=dead_time, carrier_phase=carrier_phase
    )
    pairs = []
    for label, leg in (("leg_a", leg_a), ("leg_b", leg_b)):
        if isinstance(leg, str) or len(leg) != 2:
            raise ValueError(f"{where}: {label} must be [high side, low side], not {leg!r}")
        pairs.append((_index(circuit, leg[0], where), _index(circuit, leg[1], where)))
    fn: Schedule = kernel.make_phase_shift_full_bridge_fn(
        frequency, phase_shift, pairs[0][0], pairs[0][1], pairs[1][0], pairs[1][1], circuit.num_switches,
        dead_time, carrier_phase,
    )
    return fn


def combine(circuit: Circuit, *schedules: Schedule) -> Schedule:
    """One schedule whose mask is the OR of the given ones."""
    fn: Schedule = kernel.make_combined_switch_fn(circuit.num_switches, list(schedules))
    return fn


def all_off(circuit: Circuit) -> Schedule:
    """Every switch off at every time."""
    return combine(circuit)


# ---- the switching: section ---------------------------------------------------

_Builder = Callable[..., Schedule]
# type -> (function, required keys, optional keys)
ENTRY_TYPES: dict[str, tuple[_Builder, tuple[str, ...], tuple[str, ...]]] = {
    "pwm": (pwm, ("switch", "frequency", "duty"), ("phase",)),
    "dead_time_pair": (dead_time_pair, ("high", "low", "frequency", "duty", "dead_time"), ("phase",)),
    "spwm_pair": (
        spwm_pair,
        ("high", "low", "carrier_frequency", "modulation_frequency", "modulation_index", "dead_time"),
        ("carrier_phase", "modulation_phase"),
    ),
    "three_phase_spwm": (
        three_phase_spwm,
        ("legs", "carrier_frequency", "modulation_frequency", "modulation_index", "dead_time"),
        ("modulation_phase", "carrier_phase"),
    ),
    "phase_shift_full_bridge": (
        phase_shift_full_bridge,
        ("leg_a", "leg_b", "frequency", "phase_shift", "dead_time"),
        ("carrier_phase",),
    ),
}
_NAME_KEYS = frozenset({"switch", "high", "low", "legs", "leg_a", "leg_b"})


def _number(value: object, where: str, key: str) -> float:
    # YAML 1.1 (PyYAML) reads 100e3 as a string; the kernel's loader reads it
    # as a number, so the package does too.
    if isinstance(value, bool) or not isinstance(value, (int, float, str)):
        raise ValueError(f"{where}: {key} must be a number, not {value!r}")
    try:
        return float(value)
    except ValueError:
        raise ValueError(f"{where}: {key} must be a number, not {value!r}") from None


def schedule_from_entry(circuit: Circuit, entry: object, where: str = "switching") -> Schedule:
    """The schedule of one ``switching:`` entry."""
    if not isinstance(entry, Mapping):
        raise ValueError(f"{where}: an entry is a mapping with a type, e.g. {{type: pwm, switch: S1, ...}}")
    kind = entry.get("type")
    if kind not in ENTRY_TYPES:
        raise ValueError(
            f"{where}: type {kind!r} is not a schedule type{close_matches(str(kind), ENTRY_TYPES)} "
            f"(types: {', '.join(ENTRY_TYPES)})"
        )
    function, required, optional = ENTRY_TYPES[str(kind)]
    where = f"{where} ({kind})"
    known = ("type", *required, *optional)
    for key in entry:
        if key not in known:
            guess = closest(str(key), known)
            raise ValueError(
                f"{where}: unknown key {key!r}"
                + (f"; did you mean {guess!r}?" if guess else f" (keys: {', '.join(known[1:])})")
            )
    for key in required:
        if key not in entry:
            raise ValueError(f"{where}: missing key {key!r} (keys: {', '.join(required)})")
    kwargs: dict[str, object] = {}
    for key in (*required, *optional):
        if key in entry:
            value = entry[key]
            kwargs[key] = value if key in _NAME_KEYS else _number(value, where, key)
    return function(circuit, **kwargs)


def schedule_from_section(circuit: Circuit, section: object, where: str = "switching") -> Schedule | None:
    """The schedule of a ``switching:`` section (one entry or a list, OR-
    composed), or None when the section is empty."""
    if section is None:
        return None
    entries = section if isinstance(section, list) else [section]
    schedules = [schedule_from_entry(circuit, e, f"{where}[{i}]") for i, e in enumerate(entries)]
    if not schedules:
        return None
    if len(schedules) == 1:
        return schedules[0]
    return combine(circuit, *schedules)
