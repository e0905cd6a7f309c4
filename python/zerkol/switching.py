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
``phase_shift`` are angles in *radians*. Each function refuses (ValueError) a
frequency that is not positive, a duty outside [0, 1], a dead time that is
negative or not shorter than half a period, and values that are not finite.

Sine PWM (:func:`spwm_pair`, :func:`three_phase_spwm`, :func:`npc_leg`)
compares the reference with a carrier of shape ``carrier``:

- ``"triangle"`` (the default): a symmetric triangle, at its peak at the start
  of each carrier period and its valley in the middle; the high side conducts
  where the duty exceeds it, a pulse centred in the period. The usual
  choice: at the same carrier frequency it leaves less ripple in a load
  current than the sawtooth;
- ``"sawtooth"``: the high side turns on at the start of every carrier period
  (trailing-edge modulation), the kernel's own default.

Either way each device conducts as long per period (duty x period less the
dead time for the high side), and the dead time precedes each nominal edge.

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
      - {type: npc_leg, switches: [S1, S2, S3, S4], carrier_frequency: 10e3, modulation_frequency: 50,
         modulation_index: 0.9, dead_time: 1e-6, carrier: sawtooth}

Sine-PWM entries take ``carrier: triangle`` (the default) or ``carrier: sawtooth``.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from typing import Literal

import _zerkol as kernel

from ._circuit import Circuit
from ._names import close_matches, closest

#: A switch schedule: time in seconds -> the mask of switches that are on.
Schedule = Callable[[float], kernel.SwitchStateMask]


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


Carrier = Literal["triangle", "sawtooth"]
CARRIERS: tuple[str, ...] = ("triangle", "sawtooth")
_FREQUENCY_KEYS = ("frequency", "carrier_frequency")


def check_values(where: str, **values: object) -> None:
    """Refuse schedule values that cannot be meant, with the fix: every
    number finite, the (carrier) frequency positive, a duty in [0, 1], a
    dead time at least 0 and shorter than half a period, a known carrier."""
    for key, value in values.items():
        if key == "carrier":
            if value not in CARRIERS:
                raise ValueError(f"{where}: carrier must be 'triangle' or 'sawtooth', not {value!r}")
            continue
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise TypeError(f"{where}: {key} must be a number, not {type(value).__name__}")
        if not math.isfinite(value):
            raise ValueError(f"{where}: {key} = {value} is not a finite number; give a finite value")
    frequency = next((float(values[k]) for k in _FREQUENCY_KEYS if k in values), None)  # type: ignore[arg-type]
    key = next((k for k in _FREQUENCY_KEYS if k in values), "frequency")
    if frequency is not None and frequency <= 0.0:
        raise ValueError(
            f"{where}: {key} = {frequency:g} Hz is not positive; give the switching frequency in hertz, > 0 "
            "(a switch never switches at 0)"
        )
    duty = values.get("duty")
    if isinstance(duty, (int, float)) and not 0.0 <= duty <= 1.0:
        raise ValueError(
            f"{where}: duty = {duty:g} is outside [0, 1]; give the duty as a fraction of the period "
            "(0.25, not 25; 1 keeps the switch on)"
        )
    dead_time = values.get("dead_time")
    if isinstance(dead_time, (int, float)) and frequency is not None:
        half = 0.5 / frequency
        if dead_time < 0.0:
            raise ValueError(f"{where}: dead_time = {dead_time:g} s is negative; give a dead time >= 0 in seconds")
        if dead_time >= half:
            raise ValueError(
                f"{where}: dead_time = {dead_time:g} s is not shorter than half a period ({half:g} s at "
                f"{frequency:g} Hz), which would keep both switches off; give a dead time below {half:g} s"
            )


def _check_sine_pwm(
    where: str,
    carrier_frequency: float,
    modulation_frequency: float,
    modulation_index: float,
    dead_time: float,
    carrier_phase: float,
    modulation_phase: float,
    carrier: str,
) -> None:
    check_values(
        where, carrier_frequency=carrier_frequency, modulation_frequency=modulation_frequency,
        modulation_index=modulation_index, dead_time=dead_time, carrier_phase=carrier_phase,
        modulation_phase=modulation_phase, carrier=carrier,
    )


def pwm(circuit: Circuit, switch: str, frequency: float, duty: float, phase: float = 0.0) -> Schedule:
    """``switch`` on for the first ``duty`` of each period 1/``frequency``
    (Hz), the carrier delayed by ``phase`` seconds."""
    check_values("pwm", frequency=frequency, duty=duty, phase=phase)
    idx = _index(circuit, switch, "pwm")
    fn: Schedule = kernel.make_pwm_switch_fn(frequency, duty, idx, circuit.num_switches, phase)
    return fn


def dead_time_pair(
    circuit: Circuit, high: str, low: str, frequency: float, duty: float, dead_time: float, phase: float = 0.0
) -> Schedule:
    """A complementary half-bridge pair: ``high`` on for ``duty``, ``low``
    for the rest, both off for ``dead_time`` seconds at each edge; carrier
    delayed by ``phase`` seconds."""
    check_values("dead_time_pair", frequency=frequency, duty=duty, dead_time=dead_time, phase=phase)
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
    carrier: Carrier = "triangle",
) -> Schedule:
    """A half-bridge with sine PWM: duty 0.5 + 0.5·M·sin(2π·f_mod·t +
    modulation_phase [rad]); carrier delayed by ``carrier_phase`` seconds;
    ``carrier`` "triangle" or "sawtooth" (see the module documentation)."""
    _check_sine_pwm("spwm_pair", carrier_frequency, modulation_frequency, modulation_index, dead_time,
                    carrier_phase, modulation_phase, carrier)
    hs, ls = _index(circuit, high, "spwm_pair"), _index(circuit, low, "spwm_pair")
    fn: Schedule = kernel.make_spwm_pair_fn(
        carrier_frequency, modulation_frequency, modulation_index, hs, ls, circuit.num_switches, dead_time,
        carrier_phase, modulation_phase, carrier,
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
    carrier: Carrier = "triangle",
) -> Schedule:
    """A two-level three-phase inverter with sine PWM; ``legs`` maps ``a``,
    ``b``, ``c`` to (high side, low side) switch names. References at 0,
    -120 and -240 degrees plus ``modulation_phase`` [rad]; one carrier,
    delayed by ``carrier_phase`` seconds, of shape ``carrier`` "triangle" or
    "sawtooth" (see the module documentation)."""
    where = "three_phase_spwm"
    _check_sine_pwm(where, carrier_frequency, modulation_frequency, modulation_index, dead_time, carrier_phase,
                    modulation_phase, carrier)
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
        circuit.num_switches, dead_time, modulation_phase, carrier_phase, carrier,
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
    check_values(where, frequency=frequency, phase_shift=phase_shift, dead_time=dead_time, carrier_phase=carrier_phase)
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


def npc_leg(
    circuit: Circuit,
    switches: Sequence[str],
    carrier_frequency: float,
    modulation_frequency: float,
    modulation_index: float,
    dead_time: float,
    carrier_phase: float = 0.0,
    modulation_phase: float = 0.0,
    carrier: Carrier = "triangle",
) -> Schedule:
    """One leg of a three-level neutral-point-clamped inverter, ``switches``
    = [s1, s2, s3, s4] from the positive rail down (s1, s3 a complementary
    pair, s2, s4 the other), by level-shifted sine PWM: the reference
    M·sin(2π·f_mod·t + modulation_phase [rad]) against an upper carrier on
    [0, 1] for s1/s3 and a lower one on [-1, 0] for s2/s4, in phase, of shape
    ``carrier`` and delayed by ``carrier_phase`` seconds. Combine three legs
    (references 120 degrees apart) with :func:`combine`."""
    where = "npc_leg"
    _check_sine_pwm(where, carrier_frequency, modulation_frequency, modulation_index, dead_time, carrier_phase,
                    modulation_phase, carrier)
    if isinstance(switches, str) or len(switches) != 4:
        raise ValueError(f"{where}: switches must be [s1, s2, s3, s4] from the positive rail down, not {switches!r}")
    s1, s2, s3, s4 = (_index(circuit, name, where) for name in switches)
    fn: Schedule = kernel.make_npc_leg_spwm_fn(
        carrier_frequency, modulation_frequency, modulation_index, s1, s2, s3, s4, circuit.num_switches,
        dead_time, carrier_phase, modulation_phase, carrier,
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
        ("carrier_phase", "modulation_phase", "carrier"),
    ),
    "three_phase_spwm": (
        three_phase_spwm,
        ("legs", "carrier_frequency", "modulation_frequency", "modulation_index", "dead_time"),
        ("modulation_phase", "carrier_phase", "carrier"),
    ),
    "npc_leg": (
        npc_leg,
        ("switches", "carrier_frequency", "modulation_frequency", "modulation_index", "dead_time"),
        ("carrier_phase", "modulation_phase", "carrier"),
    ),
    "phase_shift_full_bridge": (
        phase_shift_full_bridge,
        ("leg_a", "leg_b", "frequency", "phase_shift", "dead_time"),
        ("carrier_phase",),
    ),
}
_NAME_KEYS = frozenset({"switch", "high", "low", "legs", "leg_a", "leg_b", "switches"})
_TEXT_KEYS = frozenset({"carrier"})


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
            kwargs[key] = value if key in _NAME_KEYS or key in _TEXT_KEYS else _number(value, where, key)
    # The values are refused here first, so that the message names the entry.
    check_values(where, **{k: v for k, v in kwargs.items() if k not in _NAME_KEYS})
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
