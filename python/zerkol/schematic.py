"""Schematic pictures of a circuit, drawn with schemdraw.

Layout: the nodes (other than ground) stand side by side on one line, each a
junction with its name. A device between a node and ground hangs below its
node, with the ground symbol at its foot; a device between two nodes spans
from one node's column to the other's above the line, on the lowest track
free over that span. Every device shows its usual symbol, its name and its
main value. A transformer's two windings (``T1.p``, ``T1.s``) are drawn where
their nodes put them, each with a dot at its dotted end (its first terminal:
``p_from``, ``s_from``), joined by a dashed coupling line labelled with the
transformer's name.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable
from typing import Any

from ._circuit import Circuit, Component

H_SPACING = 3.0  # between columns
TRACK_HEIGHT = 2.5  # between tracks of node-to-node devices
DROP = 3.0  # length of a device hanging to ground


def _si(value: float, unit: str) -> str:
    """Engineering notation: 2.2e-05, "H" -> "22 µH"."""
    if value == 0 or not math.isfinite(value):
        return f"{value:g} {unit}"
    prefixes = {-12: "p", -9: "n", -6: "µ", -3: "m", 0: "", 3: "k", 6: "M", 9: "G"}
    exponent = max(-12, min(9, int(math.floor(math.log10(abs(value)) / 3) * 3)))
    return f"{value / 10**exponent:.3g} {prefixes[exponent]}{unit}"


def _value_text(c: Component) -> str:
    p = c.params
    if c.kind == "resistor":
        return _si(p["R_ohms"], "Ω")
    if c.kind == "capacitor":
        return _si(p["C_farads"], "F")
    if c.kind == "inductor":
        return _si(p["L_henries"], "H")
    if c.kind == "voltage_source":
        return _si(p["V"], "V")
    if c.kind == "current_source":
        return _si(p["I"], "A")
    if c.kind == "switch":
        return f"R_on {_si(1.0 / p['g_on'], 'Ω')}" if p.get("g_on") else ""
    if c.kind == "diode":
        return f"V_th {_si(p['V_th'], 'V')}" if p.get("V_th") else ""
    return ""


def _symbol(c: Component) -> tuple[Any, bool]:
    """The schemdraw element of a device, and whether it is drawn from its
    second node to its first (sources: schemdraw's + sits at the end)."""
    import schemdraw.elements as elm

    table: dict[str, tuple[Callable[[], Any], bool]] = {
        "resistor": (elm.Resistor, False),
        "capacitor": (elm.Capacitor, False),
        "inductor": (elm.Inductor2, False),
        "saturable_inductor": (elm.Inductor2, False),
        "diode": (elm.Diode, False),
        "nonlinear_diode": (elm.Diode, False),
        "switch": (elm.Switch, False),
        "voltage_source": (elm.SourceV, True),
        "pwm_voltage_source": (elm.SourceSquare, True),
        "sine_voltage_source": (elm.SourceSin, True),
        "pulse_voltage_source": (elm.SourcePulse, True),
        "current_source": (elm.SourceI, False),
        "vcvs": (elm.SourceControlledV, True),
    }
    make, reverse = table.get(c.kind, (elm.RBox, False))
    return make(), reverse


def _label(c: Component) -> str:
    value = _value_text(c)
    kind = "" if c.kind in {"resistor", "capacitor", "inductor", "diode", "switch", "voltage_source"} else c.kind
    return "\n".join(s for s in (c.name, value, kind) if s)


def transformer_windings(components: list[Component]) -> dict[str, tuple[str, str]]:
    """Transformer name -> (primary, secondary) winding names, from the two
    inductors a transformer T lists as ``T.p`` and ``T.s``."""
    inductors = {c.name for c in components if c.kind == "inductor"}
    return {
        name[:-2]: (name, name[:-2] + ".s")
        for name in inductors
        if name.endswith(".p") and name[:-2] + ".s" in inductors
    }


def _dot_position(start: Any, end: Any) -> tuple[float, float]:
    """Beside a winding, near its first terminal (the dotted end)."""
    dx, dy = float(end[0] - start[0]), float(end[1] - start[1])
    length = math.hypot(dx, dy) or 1.0
    ux, uy = dx / length, dy / length
    return float(start[0]) + 0.6 * ux - 0.35 * uy, float(start[1]) + 0.6 * uy + 0.35 * ux


def draw(circuit: object, path: str | os.PathLike[str]) -> None:
    """Draw ``circuit`` (a :class:`zerkol.Circuit`, ``CircuitBuilder``,
    ``LoadedCircuit`` or YAML path) to ``path``: SVG for ``.svg``, PNG for
    ``.png``."""
    import schemdraw
    import schemdraw.elements as elm

    from ._simulate import as_circuit

    circ = as_circuit(circuit, "schematic.draw")
    fspath = os.fspath(path)
    suffix = os.path.splitext(fspath)[1].lower()
    if suffix not in (".svg", ".png"):
        raise ValueError(f"schematic.draw: {fspath!r} must end in .svg or .png")

    # Columns: one per node, widened for the devices hanging from it.
    to_ground: dict[int, list[Component]] = {}
    between: list[Component] = []
    for c in circ.components:
        a, b = c.nodes
        if a < 0 and b < 0:
            continue  # a device shorted to ground is not drawn
        if a < 0 or b < 0:
            to_ground.setdefault(b if a < 0 else a, []).append(c)
        else:
            between.append(c)
    x: dict[int, float] = {}
    cursor = 0.0
    for node in range(len(circ.node_names)):
        x[node] = cursor
        cursor += H_SPACING * max(1, len(to_ground.get(node, []))) + H_SPACING

    # Tracks: the lowest one whose devices do not overlap this span (touching
    # at a node is fine: that point is the same net).
    tracks: list[list[tuple[float, float]]] = []
    placed: list[tuple[Component, int]] = []
    for c in sorted(between, key=lambda c: abs(x[c.nodes[0]] - x[c.nodes[1]])):
        lo, hi = sorted((x[c.nodes[0]], x[c.nodes[1]]))
        for level, spans in enumerate(tracks):
            if all(hi <= s_lo or lo >= s_hi for s_lo, s_hi in spans):
                spans.append((lo, hi))
                break
        else:
            level = len(tracks)
            tracks.append([(lo, hi)])
        placed.append((c, level))

    windings = transformer_windings(circ.components)
    winding_names = {name for pair in windings.values() for name in pair}
    centres: dict[str, Any] = {}

    canvas = "matplotlib" if suffix == ".png" else "svg"
    with schemdraw.Drawing(show=False, canvas=canvas) as d:
        d.config(fontsize=11)

        def place(c: Component, element: Any) -> None:
            if c.name in winding_names:
                anchors = element.absanchors
                centres[c.name] = anchors["center"]
                d.add(elm.Dot(radius=0.09).at(_dot_position(anchors["start"], anchors["end"])))

        top: dict[int, float] = {}
        for c, level in placed:
            y = TRACK_HEIGHT * (level + 1)
            a, b = c.nodes
            element, reverse = _symbol(c)
            start, end = (x[b], y), (x[a], y)
            if not reverse:
                start, end = end, start
            d.add(element.endpoints(start, end).label(_label(c)))
            place(c, element)
            for node in (a, b):
                top[node] = max(top.get(node, 0.0), y)
                d.add(elm.Dot().at((x[node], y)))
        for node, height in top.items():
            d.add(elm.Line().endpoints((x[node], 0.0), (x[node], height)))
        for node, devices in to_ground.items():
            for slot, c in enumerate(devices):
                xs = x[node] + slot * H_SPACING
                if slot:
                    d.add(elm.Line().endpoints((xs - H_SPACING, 0.0), (xs, 0.0)))
                element, reverse = _symbol(c)
                node_end, ground_end = (xs, 0.0), (xs, -DROP)
                # Drawn from the device's first node to its second.
                first_is_node = c.nodes[0] >= 0
                start, end = (node_end, ground_end) if first_is_node else (ground_end, node_end)
                if reverse:
                    start, end = end, start
                d.add(element.endpoints(start, end).label(_label(c), loc="bottom"))
                place(c, element)
                d.add(elm.Ground().at(ground_end))
        for name, (primary, secondary) in sorted(windings.items()):
            if primary in centres and secondary in centres:
                d.add(
                    elm.Line()
                    .endpoints(centres[primary], centres[secondary])
                    .linestyle("--")
                    .color("gray")
                    .label(name, color="gray")
                )
        for node, name in enumerate(circ.node_names):
            d.add(elm.Dot().at((x[node], 0.0)).label(name, loc="left", color="blue"))
        d.save(fspath, dpi=120)
