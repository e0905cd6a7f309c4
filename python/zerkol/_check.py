"""Checks of a circuit's values and wiring before a run (Circuit.check)."""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING

import _zerkol as kernel

from ._names import GROUND_NAMES, closest

if TYPE_CHECKING:
    from ._circuit import Circuit, Component

OP = "Circuit.check"


class CircuitWarning(UserWarning):
    """Wiring that simulates but is rarely what was meant (see
    :meth:`zerkol.Circuit.check`)."""


def _si(value: float) -> str:
    return f"{value:g}"


# Each rule: (device kind as the kernel names it, field, whether the value is
# wrong, what the value is, what to give instead).
_Rule = tuple[str, str, Callable[[float], bool], Callable[[float], str], str]


def _not_positive(x: float) -> bool:
    return x <= 0.0


def _negative(x: float) -> bool:
    return x < 0.0


def _outside_unit(x: float) -> bool:
    return not 0.0 <= x <= 1.0 and not math.isnan(x)


VALUE_RULES: tuple[_Rule, ...] = (
    ("Resistor", "G", _negative, lambda g: f"R = {_si(1.0 / g)} ohm is negative", "give a resistance > 0"),
    ("Capacitor", "C", _not_positive, lambda c: f"C = {_si(c)} F is not positive", "give a capacitance > 0 in farads"),
    ("Inductor", "L", _not_positive, lambda v: f"L = {_si(v)} H is not positive", "give an inductance > 0 in henries"),
    ("SaturableInductor", "L_0", _not_positive, lambda v: f"L_0 = {_si(v)} H is not positive",
     "give an inductance > 0 in henries"),
    ("Switch", "g_on", _negative, lambda g: f"g_on = {_si(g)} S is negative (on-resistance {_si(1.0 / g)} ohm)",
     "give a positive on-resistance"),
    ("Switch", "g_off", _negative, lambda g: f"g_off = {_si(g)} S is negative (off-resistance {_si(1.0 / g)} ohm)",
     "give a positive off-resistance"),
    ("Diode", "g_on", _negative, lambda g: f"g_on = {_si(g)} S is negative", "give a positive on-conductance"),
    ("Diode", "g_off", _negative, lambda g: f"g_off = {_si(g)} S is negative", "give a positive off-conductance"),
    ("PWMVoltageSource", "frequency", _not_positive, lambda f: f"frequency = {_si(f)} Hz is not positive",
     "give the frequency in hertz, > 0"),
    ("PWMVoltageSource", "duty", _outside_unit, lambda d: f"duty = {_si(d)} is outside [0, 1]",
     "give the duty as a fraction of the period (0.25, not 25)"),
    ("SineVoltageSource", "frequency", _not_positive, lambda f: f"frequency = {_si(f)} Hz is not positive",
     "give the frequency in hertz, > 0 (a voltage_source gives a constant voltage)"),
)


def value_errors(circuit: Circuit) -> list[str]:
    """One message per value that cannot be meant, each naming the device,
    the value and what to give instead."""
    builder = circuit.builder
    errors: list[str] = []
    for comp in circuit.components:
        if comp.kind == "unknown":
            continue
        details = builder.device_details(comp.branch_id)
        kind, fields = str(details["kind"]), details["fields"]
        for rule_kind, field, wrong, what, fix in VALUE_RULES:
            if rule_kind == kind and field in fields and wrong(float(fields[field])):
                errors.append(f"{comp.name or f'branch {comp.branch_id}'}: {what(float(fields[field]))}; {fix}")
    if circuit.switching_section is not None:
        from .switching import schedule_from_section

        try:
            schedule_from_section(circuit, circuit.switching_section)
        except ValueError as e:
            errors.append(str(e))
    return errors


def _terminals(circuit: Circuit) -> Iterator[tuple[Component, int, bool]]:
    """Every terminal on a node (not ground): (device, node id, whether it
    is a control terminal, which draws no current)."""
    builder = circuit.builder
    for comp in circuit.components:
        for node in comp.nodes:
            if node >= 0:
                yield comp, node, False
        if comp.kind != "unknown":
            for node in builder.device_details(comp.branch_id)["controls"].values():
                if int(node) >= 0:
                    yield comp, int(node), True


def wiring_warnings(circuit: Circuit) -> list[str]:
    """Nodes touched by one terminal only, and nodes a circuit file's
    ``nodes:`` list does not declare."""
    names = circuit.node_names
    touches: dict[int, list[tuple[Component, bool]]] = {}
    for comp, node, control in _terminals(circuit):
        touches.setdefault(node, []).append((comp, control))
    out: list[str] = []
    undeclared: set[int] = set()
    if circuit.declared_nodes is not None:
        declared = [n for n in circuit.declared_nodes if n not in GROUND_NAMES]
        where = f"{circuit.source}: " if circuit.source else ""
        for node, users in sorted(touches.items()):
            if names[node] in declared:
                continue
            undeclared.add(node)
            devices = ", ".join(dict.fromkeys(c.name for c, _ in users))
            guess = closest(names[node], declared)
            out.append(
                f"{OP}: {where}node {names[node]!r} of {devices} is not in the circuit's nodes: list "
                f"({', '.join(declared)})" + (f"; did you mean {guess!r}?" if guess else "; declare it or fix the name")
            )
    for node, users in sorted(touches.items()):
        if node in undeclared or len(users) != 1 or users[0][1]:
            continue
        comp = users[0][0]
        others = [n for i, n in enumerate(names) if i != node]
        guess = closest(names[node], others + ["gnd"])
        out.append(
            f"{OP}: node {names[node]!r} is touched only by {comp.name}, so no current flows through it"
            + (f"; did you mean {guess!r}?" if guess else "; connect it or fix the name")
        )
    return out


# Devices that carry an inductor's current around a switch (a resistor, a
# capacitor, a diode, another inductor, a source, a smooth device). A switch
# is the device whose turning off is considered.
_NOT_A_PATH = frozenset({"switch", "unknown"})
INDUCTORS = frozenset({"inductor", "saturable_inductor"})


def _bridges(num_nodes: int, edges: list[tuple[int, int, int]]) -> set[int]:
    """Edges (id, a, b) whose removal disconnects their two ends: those in
    no loop (Tarjan's low-link, iterative; parallel edges form loops)."""
    adjacent: list[list[tuple[int, int]]] = [[] for _ in range(num_nodes)]
    for edge, a, b in edges:
        adjacent[a].append((b, edge))
        adjacent[b].append((a, edge))
    order = [-1] * num_nodes
    low = [0] * num_nodes
    counter = 0
    bridges: set[int] = set()
    for root in range(num_nodes):
        if order[root] >= 0:
            continue
        order[root] = low[root] = counter
        counter += 1
        stack = [(root, -1, iter(adjacent[root]))]
        while stack:
            node, via, neighbours = stack[-1]
            for nxt, edge in neighbours:
                if edge == via:
                    continue
                if order[nxt] < 0:
                    order[nxt] = low[nxt] = counter
                    counter += 1
                    stack.append((nxt, edge, iter(adjacent[nxt])))
                    break
                low[node] = min(low[node], order[nxt])
            else:
                stack.pop()
                if stack:
                    parent = stack[-1][0]
                    low[parent] = min(low[parent], low[node])
                    if low[node] > order[parent]:
                        bridges.add(via)
    return bridges


def interrupted_inductors(circuit: Circuit) -> list[tuple[str, str]]:
    """(inductor, switch) pairs: the switch, turning off while every other
    switch conducts, leaves the inductor's current no path, where with it
    on the inductor sits in a loop."""
    comps = circuit.components
    ground = len(circuit.node_names)

    def end(node: int) -> int:
        return ground if node < 0 else node

    edges = [(i, end(c.nodes[0]), end(c.nodes[1])) for i, c in enumerate(comps) if c.kind != "unknown"]
    edges = [e for e in edges if e[1] != e[2]]
    inductors = [i for i, c in enumerate(comps) if c.kind in INDUCTORS]
    switches = [i for i, c in enumerate(comps) if c.kind == "switch"]
    if not inductors or not switches:
        return []
    in_no_loop = _bridges(ground + 1, edges)
    found: list[tuple[str, str]] = []
    reported: set[int] = set()
    for s in switches:
        opened = _bridges(ground + 1, [e for e in edges if e[0] != s])
        for i in inductors:
            if i in opened and i not in in_no_loop and i not in reported:
                reported.add(i)
                found.append((comps[i].name, comps[s].name))
    return found


def interruption_warning(inductor: str, switch: str, damping: bool) -> str:
    if damping:
        return (
            f"{OP}: the energy of {inductor} is absorbed by damping at each turn-off; add a clamp or snubber to "
            f"see the spike ({switch} interrupts its current, and no capacitor, diode or resistor gives it "
            "another path)"
        )
    return (
        f"{OP}: the current of {inductor} is interrupted at each turn-off of {switch}, and no capacitor, diode "
        "or resistor gives it another path; without damping the step rings there; add a clamp or snubber to "
        "see the spike"
    )


def check_circuit(circuit: Circuit, options: kernel.SimulationOptions | None, *, stacklevel: int = 2) -> None:
    """Circuit.check: raise on bad values, warn about suspicious wiring."""
    errors = value_errors(circuit)
    if errors:
        where = f"{circuit.source}: " if circuit.source else ""
        raise ValueError(f"{OP}: {where}" + "; ".join(errors))
    damping = True if options is None else bool(getattr(options, "enable_switching_damping", False))
    messages = wiring_warnings(circuit)
    messages += [interruption_warning(i, s, damping) for i, s in interrupted_inductors(circuit)]
    for message in messages:
        warnings.warn(message, CircuitWarning, stacklevel=stacklevel)

