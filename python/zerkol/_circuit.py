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
    (``Circuit.from_yaml(path)``, which also reads its ``simulation:``,
    ``switching:`` and ``thermal:`` sections).
    """

    def __init__(
        self,
        builder: kernel.CircuitBuilder,
        options: kernel.SimulationOptions | None = None,
        *,
        options_keys: frozenset[str] | None = None,
        switching_section: object = None,
        source: str | None = None,
        thermal_section: object = None,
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
        #: The file's ``thermal:`` section as read (see :class:`zerkol.Losses`).
        self.thermal_section = thermal_section
        #: The node names a circuit file's ``nodes:`` list declares (None when
        #: it declares none, or for a circuit built in Python).
        self.declared_nodes: tuple[str, ...] | None = None
        # A copy kept with a result holds the names of the circuit it ran.
        self._frozen = False
        self._revision: tuple[int, int] = (-1, -1)
        self._current()

    def _builder_revision(self) -> tuple[int, int]:
        # A builder only grows: a new node or branch changes one of these.
        return int(self.builder.graph.num_nodes), int(self.builder.num_branches)

    def _current(self) -> None:
        """Read the names again when the builder grew since they were read:
        a new node or voltage-type source moves the state columns after it."""
        if self._frozen:
            return
        revision = self._builder_revision()
        if revision != self._revision:
            self._refresh()
            self._revision = revision

    def frozen(self) -> Circuit:
        """A copy holding the names as they are now, which does not follow
        the builder if it grows later (a result keeps one: its state columns
        are those of the circuit that ran)."""
        self._current()
        copy = object.__new__(Circuit)
        copy.__dict__.update(self.__dict__)
        copy._frozen = True
        return copy

    def _refresh(self) -> None:
        graph = self.builder.graph
        nodes = sorted(graph.nodes, key=lambda n: int(n["id"]))
        node_names = [str(n["name"]) for n in nodes]

        def name_of(node: int) -> str:
            return "gnd" if node < 0 else node_names[node]

        components: list[Component] = []
        for c in self.builder.components():
            a, b = (int(n) for n in c["nodes"])
            components.append(
                Component(
                    kind=str(c["kind"]),
                    name=str(c["name"]),
                    branch_id=int(c["branch_id"]),
                    nodes=(a, b),
                    node_names=(name_of(a), name_of(b)),
                    params={str(k): float(v) for k, v in c["params"].items()},
                )
            )
        _refuse_duplicate_names(components)
        kinds = {int(br["id"]): br["kind"] for br in graph.branches}
        switch_names = [
            self.builder.name_of(int(br_id)) for br_id, kind in kinds.items() if kind == kernel.BranchKind.Switch
        ]
        state_index: dict[str, int] = {}
        for c in components:
            if c.kind in SOURCE_KINDS:
                state_index[c.name] = int(self.builder.pool.branch_var_id_for_source(c.branch_id, graph))
            elif c.kind in INDUCTOR_KINDS:
                state_index[c.name] = int(self.builder.pool.branch_var_id_for_inductor(c.branch_id, graph))
        self._node_names = node_names
        self._node_ids = {name: i for i, name in enumerate(node_names)}
        self._components = components
        self._by_name = {c.name: c for c in components}
        self._switch_names = switch_names
        self._switch_index = {name: i for i, name in enumerate(switch_names)}
        self._state_size = int(self.builder.pool.state_size(graph))
        self._state_index = state_index

    @property
    def node_names(self) -> list[str]:
        """Node names, in node id order (ground, ``gnd``, is not a node)."""
        self._current()
        return self._node_names

    @property
    def components(self) -> list[Component]:
        """Every device, in the order the builder added them."""
        self._current()
        return self._components

    @property
    def switch_names(self) -> list[str]:
        """Component names of the mask bits, in bit order."""
        self._current()
        return self._switch_names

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
        self._current()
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
        self._current()
        if node_id >= len(self._node_names):
            raise IndexError(f"Circuit.node_name: node id {node_id} is out of range 0..{len(self.node_names) - 1}")
        return self._node_names[node_id]

    # ---- components --------------------------------------------------------

    def component(self, name: str) -> Component:
        """The component named ``name``."""
        self._current()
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
        self._current()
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
        self._current()
        return self._state_size

    def state_index(self, name: str) -> int:
        """State index of a node voltage (by node name) or of the current of a
        voltage-type source or inductor (by component name)."""
        self._current()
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
        self._current()
        names = [f"v({n})" for n in self._node_names]
        names.extend([""] * (self._state_size - len(names)))
        for comp, idx in self._state_index.items():
            names[idx] = f"i({comp})"
        return names

    def current_names(self) -> list[str]:
        """Components whose current a result can give, in insertion order."""
        return [c.name for c in self.components if c.kind in CURRENT_KINDS]

    # ---- checks ------------------------------------------------------------

    def check(self, options: kernel.SimulationOptions | None = None) -> None:
        """Check the circuit's values and wiring before a run (
        :func:`zerkol.simulate`, :func:`zerkol.steady_state` and the command
        line do, unless given ``check=False``).

        Raises ValueError naming every value that cannot be meant: an
        inductance or capacitance that is not positive, a negative
        resistance (a resistor's, or a switch's or diode's on or off
        resistance), a source frequency that is not positive, a PWM source's
        duty outside [0, 1], and any bad value of a circuit file's
        ``switching:`` section (frequency, duty, dead time of half a period
        or more).

        Warns (:class:`zerkol.CircuitWarning`) about wiring that runs but is
        rarely meant: a node that only one terminal touches (usually a
        misspelt node name; the closest existing name is given), a device of
        a circuit file on a node its ``nodes:`` list does not declare, and an
        inductor whose current a switch interrupts with no other path for it
        (no capacitor, diode or resistor across): its energy vanishes at
        each turn-off (absorbed by the damping of the switching event, or
        ringing without it) where a real circuit shows a voltage spike.
        ``options`` (the run's) only words that last warning.
        """
        from ._check import check_circuit

        check_circuit(self, options, stacklevel=3)

    def __repr__(self) -> str:
        where = f" from {self.source}" if self.source else ""
        return (
            f"<zerkol.Circuit{where}: {len(self.node_names)} nodes, {len(self.components)} branches, "
            f"{self.num_switches} switches, state size {self._state_size}>"
        )


def _refuse_duplicate_names(components: Sequence[Component]) -> None:
    """Names pick signals and switches: two devices of one name would leave
    one of them unreachable."""
    seen: dict[str, list[int]] = {}
    for c in components:
        if c.name:
            seen.setdefault(c.name, []).append(c.branch_id)
    clashes = [(name, ids) for name, ids in seen.items() if len(ids) > 1]
    if clashes:
        listed = "; ".join(
            f"{name!r} names branches {', '.join(str(i) for i in ids)}" for name, ids in clashes
        )
        raise ValueError(
            f"Circuit: component names must be unique: {listed}; give each device its own name "
            "(names select signals such as i(name) and switches)"
        )
