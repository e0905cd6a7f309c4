"""The command line: ``python -m zerkol run|info|draw|bode``.

    python -m zerkol run FILE.yaml [--t-end T] [--dt DT] [--signals "v(out),i(L1)"]
                                   [--csv OUT.csv] [--plot OUT.png] [--every N] [--from T] [--to T]
                                   [--no-progress]
    python -m zerkol info FILE.yaml
    python -m zerkol draw FILE.yaml OUT.svg
    python -m zerkol bode FILE.yaml --perturb duty:S1 --output "v(out)" [--from F0] [--to F1]
                                    [--points N] [--period T] [--dt DT] [--csv OUT.csv] [--plot OUT.png]

Any error (a bad file, argument or signal name) ends with exit status 2 and
one line on standard error; warnings about the file are one line each.
"""

from __future__ import annotations

import argparse
import math
import sys
import warnings
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any, NoReturn

import numpy as np

if TYPE_CHECKING:
    from . import _frequency

EXIT_ERROR = 2


class UsageError(Exception):
    """A bad command line."""


class _Parser(argparse.ArgumentParser):
    # One line instead of argparse's usage block.
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{self.prog}: {message} (see {self.prog} --help)")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="python -m zerkol", description="Simulate, list, draw and linearise zerkol circuit files.")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    run = sub.add_parser("run", help="simulate a circuit file and summarise its signals")
    run.add_argument("file", help="circuit file (YAML)")
    run.add_argument("--t-end", type=float, help="end of the window in seconds (default: the file's)")
    run.add_argument("--dt", type=float, help="time step in seconds (default: the file's)")
    run.add_argument(
        "--signals",
        help='comma-separated signals, e.g. "v(out),i(L1),v(a,b)" (default: node voltages and '
        "source and inductor currents)",
    )
    run.add_argument("--csv", metavar="OUT.csv", help="write the signals as CSV (time first)")
    run.add_argument("--plot", metavar="OUT.png", help="write a plot of the signals (PNG, SVG or PDF)")
    run.add_argument("--every", type=int, default=1, metavar="N",
                     help="write and plot every N-th point of the window (default: every point)")
    run.add_argument("--from", dest="t_from", type=float, metavar="T",
                     help="write and plot from time T in seconds (default: the start)")
    run.add_argument("--to", dest="t_to", type=float, metavar="T",
                     help="write and plot up to time T in seconds (default: the end)")
    run.add_argument("--no-progress", action="store_true", help="never show a progress bar")
    run.add_argument("--losses", action="store_true",
                     help="count the switches' and diodes' losses as the file's thermal: section describes them "
                     "(from --from on) and print them per device, with junction temperatures and metered powers")

    info = sub.add_parser("info", help="list nodes, branches, switches and the state numbering")
    info.add_argument("file", help="circuit file (YAML)")

    draw = sub.add_parser("draw", help="draw the circuit's schematic (SVG or PNG by suffix)")
    draw.add_argument("file", help="circuit file (YAML)")
    draw.add_argument("out", help="output picture, .svg or .png")

    bode = sub.add_parser("bode", help="small-signal frequency response about the periodic steady state")
    bode.add_argument("file", help="circuit file (YAML) with a switching: section")
    bode.add_argument(
        "--perturb",
        required=True,
        help="what is perturbed: duty:S1 (duty:Q1,Q2 with the complementary switch), phase:S1, source:Vin or "
        "current:out (a current into node out)",
    )
    bode.add_argument("--output", required=True, help='comma-separated outputs, e.g. "v(out),i(L1)"')
    bode.add_argument("--from", dest="f_from", type=float, help="lowest frequency in Hz (default: f_sw / 1000)")
    bode.add_argument("--to", dest="f_to", type=float, help="highest frequency in Hz (default: f_sw / 2)")
    bode.add_argument("--points", type=int, default=50, help="frequencies, spaced logarithmically (default: 50)")
    bode.add_argument("--period", type=float, help="switching period in seconds (default: from the switching: section)")
    bode.add_argument("--dt", type=float, help="time step in seconds, dividing the period (default: the file's)")
    bode.add_argument("--csv", metavar="OUT.csv", help="write the response as CSV")
    bode.add_argument("--plot", metavar="OUT.png", help="write the Bode plot (PNG, SVG or PDF)")
    return parser


def _summary_line(name: str, values: np.ndarray, width: int) -> str:
    tail = values[-max(1, values.size // 10):]
    mean = float(np.mean(tail))
    rms = math.sqrt(float(np.mean(tail * tail)))
    unit = "A" if name.lstrip()[0] in "iI" else "V"
    return (
        f"  {name:<{width}}  mean {mean:12.6g} {unit}  rms {rms:12.6g} {unit}  "
        f"min {float(np.min(tail)):12.6g} {unit}  max {float(np.max(tail)):12.6g} {unit}"
    )


def _cmd_run(args: argparse.Namespace) -> int:
    from ._circuit import Circuit
    from ._result import _split_signals
    from ._simulate import simulate

    if args.every < 1:
        raise UsageError(f"run: --every must be at least 1, got {args.every}")
    if args.t_from is not None and args.t_to is not None and args.t_from > args.t_to:
        raise UsageError(f"run: --from {args.t_from:g} is after --to {args.t_to:g}; give --from <= --to")
    circuit = Circuit.from_yaml(args.file)
    if args.losses and circuit.thermal_section is None:
        raise UsageError(
            "run: --losses needs a thermal: section in the circuit file that attaches device files to its "
            "switches and diodes"
        )
    if args.signals is not None:
        signals = list(_split_signals(args.signals))
        if not signals:
            raise UsageError('run: --signals names no signal; give e.g. --signals "v(out),i(L1)"')
    else:
        signals = [s for s in circuit.state_names() if s]
    # Show a bar only on a terminal, and only for a run longer than a second.
    show_progress = not args.no_progress and sys.stderr.isatty()
    from ._progress import progress_reporter

    with progress_reporter(show_progress, delay=1.0, leave=False) as report:
        result = simulate(
            circuit,
            args.t_end,
            args.dt,
            progress=report if report is not None else False,
            losses=True if args.losses else None,
            losses_from=args.t_from if args.losses else None,
        )
    data = {name: result[name] for name in signals}  # a bad name fails before any file is written
    t = result.t
    wall = result.wall_time or 0.0
    print(f"{circuit.source}: {result.num_steps} steps, t = {t[0]:g} .. {t[-1]:g} s, wall time {wall:.3f} s")
    if t.size:
        print(f"last tenth of the window (t >= {t[-max(1, t.size // 10)]:g} s):")
        width = max(len(s) for s in signals)
        for name in signals:
            print(_summary_line(name, data[name], width))
    if args.losses:
        _print_losses(result)
    if args.csv:
        from ._output import window, write_csv

        span = window(t, args.t_from, args.t_to, args.every, "run")
        write_csv(args.csv, t[span], {name: data[name][span] for name in signals})
        print(f"wrote {args.csv}")
    if args.plot:
        import matplotlib

        matplotlib.use("Agg")
        fig = result.plot(*signals, t_from=args.t_from, t_to=args.t_to, every=args.every)
        fig.suptitle(str(circuit.source))
        fig.savefig(args.plot, dpi=120)
        print(f"wrote {args.plot}")
    return 0


def _print_losses(result: Any) -> None:
    report = result.loss_report
    begin, end = report.window
    print(f"losses over t = {begin:g} .. {end:g} s (W), junction temperatures (degC):")
    table = report.table()
    width = max([len("device"), *(len(d) for d in report.devices)])
    kinds = [*table.columns]
    print(f"  {'device':<{width}}" + "".join(f"  {k:>11}" for k in kinds) + f"  {'T_j end':>9}  {'T_j max':>9}")
    for d, name in enumerate(report.devices):
        T = report.record_temperatures_C[:, d]
        row = "".join(f"  {table.loc[name, k]:11.5g}" for k in kinds)
        print(f"  {name:<{width}}{row}  {T[-1]:9.4g}  {T.max():9.4g}")
    print(f"  {'all':<{width}}" + "".join(f"  {table[k].sum():11.5g}" for k in kinds))
    if report.meters:
        powers = ", ".join(f"{m} {report.meter_power_W(m, 'run'):.6g} W" for m in report.meters)
        print(f"absorbed (a source delivering power absorbs a negative one): {powers}")


def _cmd_info(args: argparse.Namespace) -> int:
    from ._circuit import Circuit

    circuit = Circuit.from_yaml(args.file)
    print(f"{circuit.source}")
    print(f"nodes ({len(circuit.node_names)}; ground is gnd):")
    for i, name in enumerate(circuit.node_names):
        print(f"  {i:3d}  {name}")
    print(f"branches ({len(circuit.components)}; current sign: from -> to through the element):")
    for c in circuit.components:
        params = ", ".join(f"{k}={v:g}" for k, v in c.params.items())
        switch = f"  [switch bit {circuit.switch_index(c.name)}]" if c.name in circuit.switch_names else ""
        print(f"  {c.branch_id:3d}  {c.name:<12} {c.kind:<20} {c.node_names[0]} -> {c.node_names[1]}  {params}{switch}")
    print(f"state vector ({circuit.state_size} entries):")
    for i, name in enumerate(circuit.state_names()):
        print(f"  {i:3d}  {name}")
    opts = circuit.options
    if opts is not None:
        print(f"simulation: t_start={opts.t_start:g} s, t_end={opts.t_end:g} s, dt={opts.dt:g} s")
    if circuit.switching_section is not None:
        from .switching import schedule_from_section

        schedule_from_section(circuit, circuit.switching_section)  # checks the section
        entries = circuit.switching_section if isinstance(circuit.switching_section, list) else [circuit.switching_section]
        print(f"switching ({len(entries)} entr{'y' if len(entries) == 1 else 'ies'}):")
        for entry in entries:
            if isinstance(entry, Mapping):
                fields = ", ".join(f"{k}={v}" for k, v in entry.items() if k != "type")
                print(f"  {entry.get('type')}: {fields}")
    return 0


def _cmd_draw(args: argparse.Namespace) -> int:
    from ._circuit import Circuit
    from .schematic import draw

    circuit = Circuit.from_yaml(args.file)
    draw(circuit, args.out)
    print(f"wrote {args.out}")
    return 0


def _switching_period(section: object) -> float:
    from .switching import _number

    entries = section if isinstance(section, list) else [section]
    found = set()
    for entry in entries:
        if isinstance(entry, Mapping):
            key = "frequency" if "frequency" in entry else "carrier_frequency"
            if key in entry:
                found.add(_number(entry[key], "bode", key))
    if len(found) != 1:
        raise UsageError("bode: give --period (seconds): the switching: section does not name one frequency")
    return 1.0 / found.pop()


def _perturbation(text: str) -> _frequency.Perturbation:
    from . import _frequency

    kind, sep, names = text.partition(":")
    parts = [n.strip() for n in names.split(",") if n.strip()]
    makers = {"duty": "duty", "phase": "phase", "source": "source", "current": "current_into",
              "current_into": "current_into", "loop": "loop"}
    if not sep or kind not in makers or not parts:
        raise UsageError(f"bode: --perturb {text!r}: write duty:S1, phase:S1, source:Vin or current:out")
    if kind == "duty":
        if len(parts) > 2:
            raise UsageError("bode: --perturb duty takes a switch and at most its complementary switch")
        return _frequency.duty(parts[0], parts[1] if len(parts) > 1 else None)
    if kind == "phase":
        return _frequency.phase(parts[0], *parts[1:])
    if len(parts) != 1:
        raise UsageError(f"bode: --perturb {kind} takes one name")
    one = {"source": _frequency.source, "current_into": _frequency.current_into, "loop": _frequency.loop}
    return one[makers[kind]](parts[0])


def _cmd_bode(args: argparse.Namespace) -> int:
    from ._circuit import Circuit
    from ._frequency import frequency_response
    from ._result import _split_signals

    circuit = Circuit.from_yaml(args.file)
    outputs = list(_split_signals(args.output))
    if not outputs:
        raise UsageError('bode: --output names no signal; give e.g. --output "v(out)"')
    period = args.period if args.period is not None else _switching_period(circuit.switching_section)
    f_sw = 1.0 / period
    f_from = args.f_from if args.f_from is not None else f_sw / 1000.0
    f_to = args.f_to if args.f_to is not None else f_sw / 2.0
    if not (0.0 < f_from <= f_to) or not math.isfinite(f_to):
        raise UsageError(f"bode: --from {f_from:g} and --to {f_to:g} must be positive, --from not above --to")
    if args.points < 1:
        raise UsageError("bode: --points must be at least 1")
    freqs = np.geomspace(f_from, f_to, args.points)
    response = frequency_response(
        circuit, period, switching=None, perturb=_perturbation(args.perturb), outputs=outputs, frequencies=freqs,
        dt=args.dt,
    )
    print(f"{circuit.source}: response to {response.perturbation}, f_sw = {f_sw:g} Hz")
    header = "  ".join(f"{o + ' dB':>14} {o + ' deg':>14}" for o in outputs)
    print(f"{'frequency/Hz':>14}  {header}")
    for _, row in response.iterrows():
        cells = "  ".join(f"{row[o + ' dB']:14.4f} {row[o + ' deg']:14.3f}" for o in outputs)
        print(f"{row['frequency']:14.6g}  {cells}")
    if args.csv:
        table = response[["frequency"] + [f"{o} {u}" for o in outputs for u in ("dB", "deg")]]
        table.to_csv(args.csv, index=False, float_format="%.9g")
        print(f"wrote {args.csv}")
    if args.plot:
        import matplotlib

        matplotlib.use("Agg")
        fig = response.plot()
        fig.savefig(args.plot, dpi=120)
        print(f"wrote {args.plot}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the exit status."""
    prog = "python -m zerkol"
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                args = _parser().parse_args(argv)
                command = {"run": _cmd_run, "info": _cmd_info, "draw": _cmd_draw, "bode": _cmd_bode}[args.command]
                status = command(args)
            finally:
                for w in caught:
                    print(f"{prog}: warning: {w.message}", file=sys.stderr)
        return status
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except SystemExit as e:  # --help
        return int(e.code) if isinstance(e.code, int) else 0
    except Exception as e:  # noqa: BLE001 - every failure is one line, never a traceback
        message = str(e.args[0]) if isinstance(e, KeyError) and e.args else str(e)
        message = " ".join(message.split()) or type(e).__name__
        print(f"{prog}: error: {message}", file=sys.stderr)
        return EXIT_ERROR


if __name__ == "__main__":
    sys.exit(main())
