"""A circuit with its names: nodes, components, state numbering, switch indices."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field

import _zerkol as kernel

from ._names import GROUND_NAMES, close_matches

# Component kinds whose current is an unknown of the state vector.
SOURCE_KINDS = frozenset({"voltage_source", "pwm_voltage_source", "sine_voltage_source", "pulse_voltage_source", "vcvs"})
INDUCTOR_KINDS = frozenset({"inductor", "saturable_inductor"})
# Component kinds whose current follows from a conductance and the state.
CONDUCTANCE_KINDS = frozenset({"resistor", "switch", "diode"})
CAPACITOR_KINDS = frozenset({"capacitor"})
CURRENT_KINDS = SOURCE_KINDS | INDUCTOR_KINDS | CONDUCTANCE_KINDS | CAPACITOR_KINDS


@dataclass(frozen=True)
class Component:
    """One device as the builder lists it.

    ``nodes`` are the (from, to) node ids (-1 is ground); ``node_names`` the
    same as names; ``params`` the device's main values in SI units.
    """

    kind: str
    name: str
    branch_id: int
    nodes: tuple[int, int]
    node_names: tuple[str, str]
    params: dict[str, float] = field(default_factory=dict)


class Circuit:
    """A ``CircuitBuilder`` with the names a user works with.

    Node names map to node ids, switch component names to the bit of a
    ``SwitchStateMask`` (in the order the switches were added; a switch-model
    MOSFET with a body diode has two bits, ``name`` for the channel and
    ``name_body`` for the diode; switched diodes take bits too, which the
    engine sets itself), and state indices to signal names.

    Build one from a builder (``Circuit(builder)``) or a YAML file
    (``Circuit.from_yaml(path)``, which also reads its ``simulation:`` and
    ``switching:`` sections).
    """

    def __init__(
        self,
        builder: kernel.CircuitBuilder,
        options: kernel.SimulationOptions | None = None,
        *,
        options_keys: frozenset[str] | None = None,
        switching_section: object = None,
        source: str | None = None,
    ) -> None:
        if not isinstance(builder, kernel.CircuitBuilder):
            raise TypeError(
                f"Circuit: builder must be a zerkol.kernel.CircuitBuilder, not {type(builder).__name__}; "
                "load a YAML file with Circuit.from_yaml(path)"
            )
        self.builder = builder
        #: Simulation settings read from the circuit's file, if any.
        self.options = options
        #: Keys the file's ``simulation:`` section sets (others took their
        #: defaults); None when unknown (options handed over as they are).
        self.options_keys = options_keys
        #: The file's ``switching:`` section as read (see :mod:`zerkol.switching`).
        self.switching_section = switching_section
        #: Where the circuit came from (a file path), for messages.
        self.source = source
        self._refresh()

    def _refresh(self) -> None:
        graph = self.builder.graph
        nodes = sorted(graph.nodes, key=lambda n: int(n["id"]))
        self.node_names: list[str] = [str(n["name"]) for n in nodes]
        self._node_ids = {name: i for i, name in enumerate(self.node_names)}
        self.components: list[Component] = []
        for c in self.builder.components():
            a, b = (int(n) for n in c["nodes"])
            self.components.append(
                Component(
                    kind=str(c["kind"]),
                    name=str(c["name"]),
                    branch_id=int(c["branch_id"]),
                    nodes=(a, b),
                    node_names=(self.node_name(a), self.node_name(b)),
                    params={str(k): float(v) for k, v in c["params"].items()},
                )
            )
        self._by_name = {c.name: c for c in self.components}
        kinds = {int(br["id"]): br["kind"] for br in graph.branches}
        self.switch_names: list[str] = [
            self.builder.name_of(int(br_id)) for br_id, kind in kinds.items() if kind == kernel.BranchKind.Switch
        ]
        self._switch_index = {name: i for i, name in enumerate(self.switch_names)}
        self._state_size = int(self.builder.pool.state_size(graph))
        self._state_index: dict[str, int] = {}
        for c in self.components:
            if c.kind in SOURCE_KINDS:
                self._state_index[c.name] = int(self.builder.pool.branch_var_id_for_source(c.branch_id, graph))
            elif c.kind in INDUCTOR_KINDS:
                self._state_index[c.name] = int(self.builder.pool.branch_var_id_for_inductor(c.branch_id, graph))

    @classmethod
    def from_yaml(cls, path: str | os.PathLike[str]) -> Circuit:
        """Load a circuit file: the kernel reads ``circuit:`` and
        ``simulation:``; the package reads ``switching:`` and warns
        (``UserWarning``) about keys the kernel would silently ignore."""
        from ._yamlfile import load_circuit_file

        return load_circuit_file(path)

    # ---- nodes -------------------------------------------------------------

    def node_id(self, name: str) -> int:
        """Node id of ``name`` (ground names ``gnd``, ``GND``, ``0`` give -1)."""
        if name in GROUND_NAMES:
            return -1
        try:
            return self._node_ids[name]
        except KeyError:
            raise KeyError(
                f"Circuit.node_id: no node named {name!r}{close_matches(name, self.node_names + ['gnd'])}"
            ) from None

    def node_name(self, node_id: int) -> str:
        """Name of node ``node_id`` (``gnd`` for -1)."""
        if node_id < 0:
            return "gnd"
        if node_id >= len(self.node_names):
            raise IndexError(f"Circuit.node_name: node id {node_id} is out of range 0..{len(self.node_names) - 1}")
        return self.node_names[node_id]

    # ---- components --------------------------------------------------------

    def component(self, name: str) -> Component:
        """The component named ``name``."""
        try:
            return self._by_name[name]
        except KeyError:
            raise KeyError(f"Circuit.component: no component named {name!r}{close_matches(name, list(self._by_name))}") from None

    @property
    def has_nonlinear_devices(self) -> bool:
        return bool(self.builder.pool.has_nonlinear_devices())

    # ---- switches ----------------------------------------------------------

    @property
    def num_switches(self) -> int:
        """Number of bits of a ``SwitchStateMask`` for this circuit."""
        return len(self.switch_names)

    def switch_index(self, name: str) -> int:
        """Mask bit of the switch (or switched diode) named ``name``."""
        try:
            return self._switch_index[name]
        except KeyError:
            raise KeyError(
                f"Circuit.switch_index: no switch named {name!r}{close_matches(name, self.switch_names)}"
                + ("" if self.switch_names else " (this circuit has no switches)")
            ) from None

    def switch_name(self, index: int) -> str:
        """Component name of mask bit ``index``."""
        if not 0 <= index < len(self.switch_names):
            raise IndexError(
                f"Circuit.switch_name: switch index {index} is out of range 0..{len(self.switch_names) - 1}"
            )
        return self.switch_names[index]

    def mask(self, on: Sequence[str] = ()) -> kernel.SwitchStateMask:
        """A ``SwitchStateMask`` with the named switches on, all others off."""
        m = kernel.SwitchStateMask(self.num_switches)
        for name in on:
            m.set(self.switch_index(name), True)
        return m

    # ---- state numbering ---------------------------------------------------

    @property
    def state_size(self) -> int:
        return self._state_size

    def state_index(self, name: str) -> int:
        """State index of a node voltage (by node name) or of the current of a
        voltage-type source or inductor (by component name)."""
        if name in self._node_ids:
            return self._node_ids[name]
        if name in self._state_index:
            return self._state_index[name]
        known = self.node_names + list(self._state_index)
        raise KeyError(f"Circuit.state_index: {name!r} is neither a node nor a source or inductor{close_matches(name, known)}")

    def state_names(self) -> list[str]:
        """Signal name of every state entry, in state order: ``v(node)`` for
        the node voltages, then ``i(name)`` for each voltage-type source and
        inductor current."""
        names = [f"v({n})" for n in self.node_names]
        names.extend([""] * (self._state_size - len(names)))
        for comp, idx in self._state_index.items():
            names[idx] = f"i({comp})"
        return names

    def current_names(self) -> list[str]:
        """Components whose current a result can give, in insertion order."""
        return [c.name for c in self.components if c.kind in CURRENT_KINDS]

    def __repr__(self) -> str:
        where = f" from {self.source}" if self.source else ""
        return (
            f"<zerkol.Circuit{where}: {len(self.node_names)} nodes, {len(self.components)} branches, "
            f"{self.num_switches} switches, state size {self._state_size}>"
        )

