"""Semiconductor losses and thermal networks: device files, and which
switch carries which losses and how its junction is cooled."""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, TypeAlias

import _zerkol as kernel

from ._names import closest

if TYPE_CHECKING:
    from ._circuit import Circuit

Chain: TypeAlias = kernel.FosterChain | kernel.CauerChain
Ambient: TypeAlias = float | tuple[Sequence[float], Sequence[float]] | Callable[[float], float]

#: Keys of a device's entry in ``Losses(devices=...)`` and a circuit file's
#: ``thermal: devices:`` section.
DEVICE_KEYS = ("file", "device", "losses", "part", "diode", "heat_sink", "temperature_C", "thermal")
#: Keys of a circuit file's ``thermal:`` section.
SECTION_KEYS = ("ambient_C", "heat_sinks", "devices")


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


def _chain(value: object, where: str) -> Chain:
    """A chain given as a kernel chain or as {foster: {R_K_per_W, tau_s}} /
    {cauer: {R_K_per_W, C_J_per_K}} in SI units."""
    if isinstance(value, (kernel.FosterChain, kernel.CauerChain)):
        return value
    forms = {"foster": ("R_K_per_W", "tau_s"), "cauer": ("R_K_per_W", "C_J_per_K")}
    if not isinstance(value, Mapping) or len(value) != 1 or next(iter(value)) not in forms:
        raise ValueError(
            f"{where}: write one chain, {{foster: {{R_K_per_W: [...], tau_s: [...]}}}} or "
            "{cauer: {R_K_per_W: [...], C_J_per_K: [...]}} (SI units), or give a zerkol.kernel.FosterChain/CauerChain"
        )
    form, fields = next(iter(value.items()))
    keys = forms[form]
    if not isinstance(fields, Mapping) or set(fields) != set(keys):
        got = ", ".join(map(str, fields)) if isinstance(fields, Mapping) else type(fields).__name__
        raise ValueError(f"{where}: a {form} chain takes exactly {' and '.join(keys)} (got {got})")

    def numbers(key: str) -> list[float]:
        raw = fields[key]
        items = raw if isinstance(raw, Sequence) and not isinstance(raw, str) else [raw]
        try:
            return [float(x) for x in items]
        except (TypeError, ValueError):
            raise ValueError(f"{where}: {form}.{key} must be numbers in SI units, got {raw!r}") from None

    try:
        if form == "foster":
            return kernel.FosterChain(numbers("R_K_per_W"), numbers("tau_s"))
        return kernel.CauerChain(numbers("R_K_per_W"), numbers("C_J_per_K"))
    except ValueError as e:
        raise ValueError(f"{where}: {str(e).split(': ', 1)[-1]}") from None


def _ambient(value: object, where: str) -> Ambient:
    if isinstance(value, bool):
        raise TypeError(f"{where}: the ambient temperature is a number of degC, not a bool")
    if isinstance(value, (int, float)):
        if not math.isfinite(float(value)):
            raise ValueError(f"{where}: the ambient temperature must be finite, got {value!r}")
        return float(value)
    if isinstance(value, Mapping):
        if set(value) != {"t_s", "T_C"}:
            raise ValueError(f"{where}: a varying ambient is {{t_s: [...], T_C: [...]}} (times and degC)")
        return ([float(t) for t in value["t_s"]], [float(T) for T in value["T_C"]])
    if isinstance(value, tuple) and len(value) == 2:
        return ([float(t) for t in value[0]], [float(T) for T in value[1]])
    if callable(value):
        return value
    raise TypeError(
        f"{where}: the ambient is a temperature in degC, a (times, temperatures) pair or a function of time, "
        f"not {type(value).__name__}"
    )


class Losses:
    """Which switches and diodes of a circuit carry which loss descriptions,
    and how their junctions are cooled.

    ``devices`` maps a component name (a switch, MOSFET, IGBT or switched
    diode) to its device: a device file's path, a
    :class:`zerkol.kernel.DeviceDescription`, or a mapping with

    - ``file`` (a path, relative to ``base_dir``) or ``device``; or
      ``losses``, a :class:`zerkol.kernel.SemiconductorLosses` for the
      component alone (with ``thermal`` or ``temperature_C``);
    - ``part``: ``transistor`` or ``diode``, which part of the file the
      component is (by default a diode's diode part, else the transistor);
    - ``diode``: another component that carries the file's diode part (an
      IGBT's antiparallel diode drawn as its own element); a MOSFET with a
      body diode (``name_body``) takes it by itself;
    - ``heat_sink``: the name of a heat sink in ``heat_sinks`` the device's
      case sits on (without one, the case sits at ambient);
    - ``thermal``: a junction-to-case chain replacing the file's;
    - ``temperature_C``: a fixed junction temperature instead of a thermal
      network.

    A diode part without a chain of its own shares its transistor's junction
    (a body diode on the MOSFET's die); a part with no chain and no
    ``temperature_C`` stays at 25 degC. ``heat_sinks`` maps names to sink-to-
    ambient chains (``kernel.FosterChain``/``CauerChain`` or
    ``{foster: {R_K_per_W, tau_s}}`` / ``{cauer: {R_K_per_W, C_J_per_K}}`` in
    SI units); ``ambient_C`` is a temperature, a ``(times, temperatures)``
    table or a function of time.

    A circuit file's ``thermal:`` section holds the same (``ambient_C``,
    ``heat_sinks``, ``devices``), paths relative to the file.
    """

    def __init__(
        self,
        devices: Mapping[str, object],
        *,
        heat_sinks: Mapping[str, object] | None = None,
        ambient_C: Ambient = 25.0,
        base_dir: str | os.PathLike[str] | None = None,
    ) -> None:
        if not isinstance(devices, Mapping):
            raise TypeError(f"Losses: devices must map component names to devices, not {type(devices).__name__}")
        self.base_dir = os.fspath(base_dir) if base_dir is not None else None
        self.ambient_C = _ambient(ambient_C, "Losses")
        sinks = heat_sinks if heat_sinks is not None else {}
        if not isinstance(sinks, Mapping):
            raise TypeError(f"Losses: heat_sinks must map names to chains, not {type(sinks).__name__}")
        self.heat_sinks: dict[str, Chain] = {
            str(name): _chain(chain, f"Losses: heat sink {name!r}") for name, chain in sinks.items()
        }
        self.devices: dict[str, dict[str, Any]] = {}
        files: dict[str, kernel.DeviceDescription] = {}
        for name, entry in devices.items():
            where = f"Losses: device {name!r}"
            spec = dict(entry) if isinstance(entry, Mapping) else {"device" if isinstance(entry, kernel.DeviceDescription) else "file": entry}
            for key in spec:
                if key not in DEVICE_KEYS:
                    guess = closest(str(key), DEVICE_KEYS)
                    raise ValueError(
                        f"{where}: unknown key {key!r}" + (f"; did you mean {guess!r}?" if guess else f" (keys: {', '.join(DEVICE_KEYS)})")
                    )
            given = [key for key in ("file", "device", "losses") if key in spec]
            if len(given) != 1:
                raise ValueError(
                    f"{where}: give its device file (file: path), a loaded device (device: ...) or its losses "
                    "(losses: zerkol.kernel.SemiconductorLosses), one of them"
                )
            if "losses" in spec:
                if not isinstance(spec["losses"], kernel.SemiconductorLosses):
                    raise TypeError(f"{where}: losses must be a zerkol.kernel.SemiconductorLosses")
                if "part" in spec or "diode" in spec:
                    raise ValueError(f"{where}: losses describe the component alone; part and diode need a device file")
            if "file" in spec:
                path = spec.pop("file")
                if not isinstance(path, (str, os.PathLike)):
                    raise TypeError(f"{where}: file must be a path, not {type(path).__name__}")
                full = os.path.join(self.base_dir, os.fspath(path)) if self.base_dir else os.fspath(path)
                if full not in files:
                    files[full] = load_device(full)
                spec["device"] = files[full]
            elif "device" in spec and not isinstance(spec["device"], kernel.DeviceDescription):
                raise TypeError(f"{where}: device must be a zerkol.kernel.DeviceDescription (zerkol.load_device)")
            if spec.get("part", "transistor") not in ("transistor", "diode"):
                raise ValueError(f"{where}: part is 'transistor' or 'diode', not {spec['part']!r}")
            if "heat_sink" in spec and spec["heat_sink"] not in self.heat_sinks:
                known = ", ".join(self.heat_sinks) or "none defined"
                raise ValueError(f"{where}: no heat sink named {spec['heat_sink']!r} (heat sinks: {known})")
            if "thermal" in spec:
                spec["thermal"] = _chain(spec["thermal"], f"{where}: thermal")
            if "temperature_C" in spec:
                T = spec["temperature_C"]
                if isinstance(T, bool) or not isinstance(T, (int, float)) or not math.isfinite(float(T)):
                    raise ValueError(f"{where}: temperature_C must be a finite number of degC, got {T!r}")
                if "heat_sink" in spec or "thermal" in spec:
                    raise ValueError(f"{where}: a fixed temperature_C takes no heat_sink or thermal chain")
            self.devices[str(name)] = spec

    @classmethod
    def from_section(cls, section: object, base_dir: str | None = None) -> Losses:
        """The setup a circuit file's ``thermal:`` section describes."""
        where = "thermal"
        if not isinstance(section, Mapping):
            raise ValueError(f"{where}: write a map with devices:, and optionally heat_sinks: and ambient_C:")
        for key in section:
            if key not in SECTION_KEYS:
                guess = closest(str(key), SECTION_KEYS)
                raise ValueError(
                    f"{where}: unknown key {key!r}" + (f"; did you mean {guess!r}?" if guess else f" (keys: {', '.join(SECTION_KEYS)})")
                )
        devices = section.get("devices")
        if not isinstance(devices, Mapping) or not devices:
            raise ValueError(f"{where}: devices: must map component names to their device files")
        return cls(
            devices,
            heat_sinks=section.get("heat_sinks"),
            ambient_C=section.get("ambient_C", 25.0),
            base_dir=base_dir,
        )

    def plan(self, circuit: Circuit) -> LossPlan:
        """Where each counted switch and diode of ``circuit`` sits: its
        branch, its loss description, its thermal junction (or fixed
        temperature), the junctions' chains and heat sinks, and the metered
        sources and resistors."""
        sink_index = {name: k for k, name in enumerate(self.heat_sinks)}
        plan = LossPlan(heat_sinks=list(self.heat_sinks.items()), ambient_C=self.ambient_C)
        counted: dict[str, str] = {}

        def component(name: str, owner: str) -> Any:
            try:
                comp = circuit.component(name)
            except KeyError:
                names = [c.name for c in circuit.components if c.kind in ("switch", "diode")]
                guess = closest(name, names)
                raise ValueError(
                    f"Losses: device {owner!r}: the circuit has no switch or diode {name!r}"
                    + (f"; did you mean {guess!r}?" if guess else f" (switches and diodes: {', '.join(names)})")
                ) from None
            if comp.kind not in ("switch", "diode"):
                raise ValueError(
                    f"Losses: device {owner!r}: {name!r} ({comp.kind}) is not a switch or diode; losses are counted "
                    "on switches, MOSFETs, IGBTs and switched diodes"
                )
            return comp

        def place(comp: Any, owner: str, part: Any, spec: Mapping[str, Any], shared: int | None) -> int:
            if comp.name in counted:
                raise ValueError(f"Losses: {comp.name!r} is counted twice (under {counted[comp.name]!r} and {owner!r})")
            counted[comp.name] = owner
            if "temperature_C" in spec:
                plan.devices.append((comp.name, comp.branch_id, part.losses, -1, float(spec["temperature_C"])))
                return -1
            chain = spec.get("thermal") if comp.name == owner else None
            chain = chain if chain is not None else part.junction_to_case
            if chain is None:
                junction = shared if shared is not None else -1
            else:
                sink = sink_index[spec["heat_sink"]] if "heat_sink" in spec else -1
                plan.junctions.append((comp.name, chain, sink))
                junction = len(plan.junctions) - 1
            plan.devices.append((comp.name, comp.branch_id, part.losses, junction, 25.0))
            return junction

        for owner, spec in self.devices.items():
            comp = component(owner, owner)
            if "losses" in spec:
                place(comp, owner, _Part(spec["losses"]), spec, None)
                continue
            device: kernel.DeviceDescription = spec["device"]
            part_name = spec.get("part", "diode" if comp.kind == "diode" else "transistor")
            part = getattr(device, part_name)
            if part is None:
                raise ValueError(f"Losses: device {owner!r}: its device {device.name!r} has no {part_name} part")
            junction = place(comp, owner, part, spec, None)
            diode_name = spec.get("diode")
            if diode_name is None and comp.kind == "switch" and part_name == "transistor" and device.diode is not None:
                body = f"{owner}_body"
                if any(c.name == body and c.kind == "diode" for c in circuit.components):
                    diode_name = body
            if diode_name is not None:
                if device.diode is None:
                    raise ValueError(
                        f"Losses: device {owner!r}: its device {device.name!r} has no diode part for {diode_name!r}"
                    )
                diode = component(str(diode_name), owner)
                place(diode, owner, device.diode, spec, junction if junction >= 0 else None)
        plan.meters = [(c.name, c.branch_id) for c in circuit.components if c.kind in METERED_KINDS]
        return plan


class _Part:
    """Losses given for one component, with no chain of their own."""

    def __init__(self, losses: kernel.SemiconductorLosses) -> None:
        self.losses = losses
        self.junction_to_case: Chain | None = None


class LossPlan:
    """A :class:`Losses` setup placed on one circuit: the kernel's lists."""

    def __init__(self, heat_sinks: list[tuple[str, Chain]], ambient_C: Ambient) -> None:
        #: (name, branch id, losses, junction index or -1, fixed temperature) per device.
        self.devices: list[tuple[str, int, kernel.SemiconductorLosses, int, float]] = []
        #: (name, junction-to-case chain, heat sink index or -1) per junction.
        self.junctions: list[tuple[str, Chain, int]] = []
        self.heat_sinks = heat_sinks
        self.meters: list[tuple[str, int]] = []
        self.ambient_C = ambient_C

    def accountant(
        self, circuit: Circuit, *, forward_drop: bool, junction_temperatures: Sequence[float] | None = None
    ) -> kernel.LossAccountant:
        """The kernel's loss accountant: with its thermal network, or with
        every junction held at ``junction_temperatures`` (degC, one per
        junction) and no network."""
        devices = self.devices
        junctions, heat_sinks = self.junctions, self.heat_sinks
        if junction_temperatures is not None:
            held = [float(T) for T in junction_temperatures]
            devices = [(n, b, d, -1, held[j] if j >= 0 else T) for n, b, d, j, T in devices]
            junctions, heat_sinks = [], []
        return kernel.LossAccountant(
            circuit.builder.graph,
            circuit.builder.pool,
            devices,
            meters=self.meters,
            junctions=junctions,
            heat_sinks=heat_sinks,
            ambient_C=self.ambient_C,
            forward_drop=forward_drop,
        )

    def network(self) -> kernel.ThermalNetwork:
        """The thermal network of the junctions and heat sinks."""
        return kernel.ThermalNetwork(self.junctions, self.heat_sinks)


#: Component kinds whose absorbed power a run with losses meters.
METERED_KINDS = (
    "voltage_source", "pwm_voltage_source", "sine_voltage_source", "pulse_voltage_source", "current_source", "resistor",
)


def resolve_losses(circuit: Circuit, losses: object, op: str) -> Losses | None:
    """The losses a run counts: the ``Losses`` given, else (None) the circuit
    file's ``thermal:`` section if it has one; ``False`` counts none."""
    if losses is False:
        return None
    if isinstance(losses, Losses):
        return losses
    if losses is None or losses is True:
        if circuit.thermal_section is None:
            if losses is True:
                raise ValueError(f"{op}: losses=True needs a circuit file with a thermal: section")
            return None
        base = os.path.dirname(circuit.source) if circuit.source else None
        try:
            return Losses.from_section(circuit.thermal_section, base)
        except (ValueError, TypeError, FileNotFoundError, RuntimeError) as e:
            where = f"{circuit.source}: " if circuit.source else ""
            raise type(e)(f"{op}: {where}{e}") from None
    raise TypeError(f"{op}: losses must be a zerkol.Losses, True, False or None, not {type(losses).__name__}")
