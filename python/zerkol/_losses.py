"""Semiconductor losses and thermal networks: device files, and which
switch carries which losses and how its junction is cooled."""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, TypeAlias

import _zerkol as kernel
import numpy as np
import numpy.typing as npt

from ._names import closest

if TYPE_CHECKING:
    from ._circuit import Circuit
    from ._result import Result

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

    ``steady_powers_W`` maps device names to average losses (W, e.g.
    ``{name: result.loss(name)}`` of an earlier run): the thermal network
    then starts in the steady state those losses reach (each junction
    heated by the sum of its devices'), at the temperatures long operation
    gives, instead of at ambient.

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
        steady_powers_W: Mapping[str, float] | None = None,
    ) -> None:
        if not isinstance(devices, Mapping):
            raise TypeError(f"Losses: devices must map component names to devices, not {type(devices).__name__}")
        self.base_dir = os.fspath(base_dir) if base_dir is not None else None
        self.ambient_C = _ambient(ambient_C, "Losses")
        self.steady_powers_W: dict[str, float] = {}
        if steady_powers_W is not None:
            if not isinstance(steady_powers_W, Mapping):
                raise TypeError("Losses: steady_powers_W must map device names to average losses in W")
            for name, power in steady_powers_W.items():
                if isinstance(power, bool) or not isinstance(power, (int, float)) or not math.isfinite(power):
                    raise ValueError(f"Losses: steady_powers_W[{name!r}] must be a finite number of W, got {power!r}")
                self.steady_powers_W[str(name)] = float(power)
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
            fields = dict(entry) if isinstance(entry, Mapping) else {"device" if isinstance(entry, kernel.DeviceDescription) else "file": entry}
            for key in fields:
                if key not in DEVICE_KEYS:
                    guess = closest(str(key), DEVICE_KEYS)
                    raise ValueError(
                        f"{where}: unknown key {key!r}" + (f"; did you mean {guess!r}?" if guess else f" (keys: {', '.join(DEVICE_KEYS)})")
                    )
            given = [key for key in ("file", "device", "losses") if key in fields]
            if len(given) != 1:
                raise ValueError(
                    f"{where}: give its device file (file: path), a loaded device (device: ...) or its losses "
                    "(losses: zerkol.kernel.SemiconductorLosses), one of them"
                )
            if "losses" in fields:
                if not isinstance(fields["losses"], kernel.SemiconductorLosses):
                    raise TypeError(f"{where}: losses must be a zerkol.kernel.SemiconductorLosses")
                if "part" in fields or "diode" in fields:
                    raise ValueError(f"{where}: losses describe the component alone; part and diode need a device file")
            if "file" in fields:
                path = fields.pop("file")
                if not isinstance(path, (str, os.PathLike)):
                    raise TypeError(f"{where}: file must be a path, not {type(path).__name__}")
                full = os.path.join(self.base_dir, os.fspath(path)) if self.base_dir else os.fspath(path)
                if full not in files:
                    files[full] = load_device(full)
                fields["device"] = files[full]
            elif "device" in fields and not isinstance(fields["device"], kernel.DeviceDescription):
                raise TypeError(f"{where}: device must be a zerkol.kernel.DeviceDescription (zerkol.load_device)")
            if fields.get("part", "transistor") not in ("transistor", "diode"):
                raise ValueError(f"{where}: part is 'transistor' or 'diode', not {fields['part']!r}")
            if "heat_sink" in fields and fields["heat_sink"] not in self.heat_sinks:
                known = ", ".join(self.heat_sinks) or "none defined"
                raise ValueError(f"{where}: no heat sink named {fields['heat_sink']!r} (heat sinks: {known})")
            if "thermal" in fields:
                fields["thermal"] = _chain(fields["thermal"], f"{where}: thermal")
            if "temperature_C" in fields:
                T = fields["temperature_C"]
                if isinstance(T, bool) or not isinstance(T, (int, float)) or not math.isfinite(float(T)):
                    raise ValueError(f"{where}: temperature_C must be a finite number of degC, got {T!r}")
                if "heat_sink" in fields or "thermal" in fields:
                    raise ValueError(f"{where}: a fixed temperature_C takes no heat_sink or thermal chain")
            self.devices[str(name)] = fields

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
        plan.steady_powers_W = self.steady_powers_W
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

        def place(comp: Any, owner: str, part: Any, fields: Mapping[str, Any], shared: int | None) -> int:
            if comp.name in counted:
                raise ValueError(f"Losses: {comp.name!r} is counted twice (under {counted[comp.name]!r} and {owner!r})")
            counted[comp.name] = owner
            if "temperature_C" in fields:
                plan.devices.append((comp.name, comp.branch_id, part.losses, -1, float(fields["temperature_C"])))
                return -1
            chain = fields.get("thermal") if comp.name == owner else None
            chain = chain if chain is not None else part.junction_to_case
            if chain is None:
                junction = shared if shared is not None else -1
            else:
                sink = sink_index[fields["heat_sink"]] if "heat_sink" in fields else -1
                plan.junctions.append((comp.name, chain, sink))
                junction = len(plan.junctions) - 1
            plan.devices.append((comp.name, comp.branch_id, part.losses, junction, 25.0))
            return junction

        for owner, fields in self.devices.items():
            comp = component(owner, owner)
            if "losses" in fields:
                place(comp, owner, _Part(fields["losses"]), fields, None)
                continue
            device: kernel.DeviceDescription = fields["device"]
            part_name = fields.get("part", "diode" if comp.kind == "diode" else "transistor")
            part = getattr(device, part_name)
            if part is None:
                raise ValueError(f"Losses: device {owner!r}: its device {device.name!r} has no {part_name} part")
            junction = place(comp, owner, part, fields, None)
            diode_name = fields.get("diode")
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
                place(diode, owner, device.diode, fields, junction if junction >= 0 else None)
        # Sources and resistors, then the counted switches and diodes (what
        # the electrical model itself dissipates in them).
        plan.meters = [(c.name, c.branch_id) for c in circuit.components if c.kind in METERED_KINDS]
        plan.meters += [(name, branch) for name, branch, _, _, _ in plan.devices]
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
        #: Average losses per device name the network starts in the steady state of.
        self.steady_powers_W: dict[str, float] = {}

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
        accountant = kernel.LossAccountant(
            circuit.builder.graph,
            circuit.builder.pool,
            devices,
            meters=self.meters,
            junctions=junctions,
            heat_sinks=heat_sinks,
            ambient_C=self.ambient_C,
            forward_drop=forward_drop,
        )
        if self.steady_powers_W and junctions:
            names = [d[0] for d in devices]
            unknown = [n for n in self.steady_powers_W if n not in names]
            if unknown:
                guess = closest(unknown[0], names)
                raise ValueError(
                    f"Losses: steady_powers_W names {unknown[0]!r}, which is not a counted device"
                    + (f"; did you mean {guess!r}?" if guess else f" (devices: {', '.join(names)})")
                )
            P = [0.0] * len(junctions)
            for name, _, _, junction, _ in devices:
                if junction >= 0:
                    P[junction] += self.steady_powers_W.get(name, 0.0)
            accountant.set_thermal_steady_state(P)
        return accountant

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


#: Loss kinds of a device, the columns of :func:`losses` (W).
LOSS_KINDS = ("conduction", "turn_on", "turn_off", "recovery")
_EVENT_KINDS = ("turn_on", "turn_off", "recovery")


class LossReport:
    """What a run with losses counted: each device's energies, the metered
    sources' and loads' energies, every switching event and the junction
    temperatures, over the window counted (``window``: from the run's start,
    or from ``losses_from``, to its end).

    The arrays are the run's own copies; ``accountant`` is the kernel's
    :class:`zerkol.kernel.LossAccountant` that counted them (its
    ``thermal_state`` carries the junctions' temperatures into a next run).
    """

    def __init__(self, accountant: kernel.LossAccountant) -> None:
        self.accountant = accountant
        #: Counted switches and diodes, in order.
        self.devices: list[str] = list(accountant.device_names)
        #: Energy per device (rows) and kind (columns as ``LOSS_KINDS``), J.
        self.energies_J = accountant.energies_J
        #: Metered sources and resistors, in order, and the energy each absorbed (J).
        self.meters: list[str] = list(accountant.meter_names)
        self.meter_energies_J = accountant.meter_energies_J
        #: (begin, end) of the window counted, s.
        begin, end = accountant.window
        self.window: tuple[float, float] = (float(begin), float(end))
        self.events: dict[str, Any] = accountant.events
        self.record_times = accountant.record_times
        self.record_temperatures_C = accountant.record_temperatures_C
        self.record_energies_J = accountant.record_energies_J

    @property
    def duration(self) -> float:
        """Length of the window counted (s); 0 when nothing was counted."""
        begin, end = self.window
        return end - begin if math.isfinite(begin) and math.isfinite(end) else 0.0

    def _device(self, name: object, op: str) -> int:
        if not isinstance(name, str):
            raise TypeError(f"{op}: a device is named by a string, not {type(name).__name__}")
        if name not in self.devices:
            guess = closest(name, self.devices)
            raise KeyError(
                f"{op}: no losses were counted for {name!r}"
                + (f"; did you mean {guess!r}?" if guess else f" (counted: {', '.join(self.devices) or 'none'})")
            )
        return self.devices.index(name)

    def _meter(self, name: object, op: str) -> int:
        if not isinstance(name, str):
            raise TypeError(f"{op}: a source or load is named by a string, not {type(name).__name__}")
        if name not in self.meters:
            guess = closest(name, self.meters)
            raise KeyError(
                f"{op}: {name!r} is not a metered source or resistor"
                + (f"; did you mean {guess!r}?" if guess else f" (metered: {', '.join(self.meters) or 'none'})")
            )
        return self.meters.index(name)

    def _per_second(self, energy: float, op: str) -> float:
        if self.duration <= 0.0:
            raise ValueError(f"{op}: the run counted no time (losses_from at or after its end); count a window")
        return energy / self.duration

    def power_W(self, name: str, kind: str = "total", op: str = "Result.loss") -> float:
        """Average loss of device ``name`` over the window (W): one of
        ``LOSS_KINDS`` or ``total``."""
        d = self._device(name, op)
        if kind == "total":
            energy = float(self.energies_J[d].sum())
        elif kind in LOSS_KINDS:
            energy = float(self.energies_J[d, LOSS_KINDS.index(kind)])
        else:
            raise ValueError(f"{op}: kind is one of {', '.join((*LOSS_KINDS, 'total'))}, not {kind!r}")
        return self._per_second(energy, op)

    def meter_power_W(self, name: str, op: str) -> float:
        """Average power branch ``name`` absorbed over the window (W; a
        source delivering power absorbs a negative one)."""
        return self._per_second(float(self.meter_energies_J[self._meter(name, op)]), op)

    def temperature_C(self, name: str, op: str = "Result.temperature") -> npt.NDArray[np.float64]:
        """Junction temperature of ``name`` at each record (degC)."""
        return np.array(self.record_temperatures_C[:, self._device(name, op)], dtype=np.float64)

    def table(self) -> Any:
        import pandas as pd

        watts = self.energies_J / self.duration if self.duration > 0.0 else np.full_like(self.energies_J, np.nan)
        frame = pd.DataFrame(watts, index=pd.Index(self.devices, name="device"), columns=list(LOSS_KINDS))
        frame["total"] = frame.sum(axis=1)
        return frame

    def event_table(self) -> Any:
        import pandas as pd

        ev = self.events
        return pd.DataFrame(
            {
                "t": ev["t"],
                "device": [self.devices[d] for d in ev["device"]],
                "kind": [_EVENT_KINDS[k] for k in ev["kind"]],
                "v_V": ev["v_V"],
                "i_A": ev["i_A"],
                "T_j_C": ev["T_j_C"],
                "energy_J": ev["energy_J"],
            }
        )


def _report(result: object, op: str) -> LossReport:
    from . import _result

    if not isinstance(result, _result.Result):
        raise TypeError(f"{op}: give a zerkol.Result, not {type(result).__name__}")
    report = result.loss_report
    if report is None:
        raise ValueError(
            f"{op}: the run counted no losses; simulate with losses=zerkol.Losses(...) (or a circuit file with "
            "a thermal: section)"
        )
    return report


def losses(result: Result, *, events: bool = False) -> Any:
    """Losses of each counted switch and diode of a run, as a
    :class:`pandas.DataFrame` indexed by device: ``conduction``,
    ``turn_on``, ``turn_off``, ``recovery`` and ``total``, average watts
    over the run's window (from ``losses_from`` when given).

    ``events=True`` returns every switching event instead, one row each:
    ``t`` (s), ``device``, ``kind`` (turn_on, turn_off, recovery), ``v_V``
    (the voltage blocked), ``i_A`` (the current commutated), ``T_j_C`` and
    ``energy_J`` (from the device's tables at that temperature).
    """
    report = _report(result, "losses")
    return report.event_table() if events else report.table()


def efficiency(result: Result, input: str | Sequence[str], output: str | Sequence[str] | None = None) -> float:
    """Output power over input power over the run's window, with the
    switches' and diodes' losses from their tables.

    ``input`` names the source(s) feeding the converter, ``output`` the
    resistor(s) or source(s) the power goes to (by default every resistor
    of the circuit); all are metered in every run with losses counted.
    P_out is the power the outputs absorb; P_in the power the inputs
    deliver, less what the counted switches and diodes dissipate in the
    electrical model, plus their losses from the tables: an ideal-switch
    model and one whose on-resistances and forward drops carry the tables'
    conduction give the same efficiency.
    """
    op = "efficiency"
    report = _report(result, op)

    def names(value: object, what: str) -> list[str]:
        items = [value] if isinstance(value, str) else list(value) if isinstance(value, Sequence) else None
        if not items:
            raise TypeError(f"{op}: {what} names a source or resistor (or a list of them), not {value!r}")
        return [str(n) for n in items]

    inputs = names(input, "input")
    if output is None:
        kinds = {c.name: c.kind for c in result.circuit.components}
        outputs = [m for m in report.meters if kinds.get(m) == "resistor" and m not in inputs]
    else:
        outputs = names(output, "output")
    delivered = -sum(report.meter_power_W(n, op) for n in inputs)
    if not delivered > 0.0:
        raise ValueError(
            f"{op}: {', '.join(inputs)} delivered {delivered:g} W over the window; name the source(s) feeding it"
        )
    p_out = sum(report.meter_power_W(n, op) for n in outputs)
    in_model = sum(report.meter_power_W(d, op) for d in report.devices if d in report.meters)
    from_tables = float(report.energies_J.sum()) / report.duration
    return p_out / (delivered - in_model + from_tables)
