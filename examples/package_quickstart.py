"""The zerkol package in a few lines: simulate a circuit file, read named
signals, tabulate, plot and draw it.

    python examples/package_quickstart.py
"""
import pathlib

import zerkol
import zerkol.schematic

HERE = pathlib.Path(__file__).resolve().parent
OUT = HERE / "output"


def main() -> None:
    OUT.mkdir(exist_ok=True)
    result = zerkol.simulate(HERE / "circuits" / "buck.yaml")
    print(result)
    frame = result.to_pandas(["v(out)", "i(L1)", "i(S1)", "i(D1)"])
    last = frame[frame.index >= 0.9 * frame.index[-1]]
    print(last.describe().loc[["mean", "min", "max"]].to_string(float_format=lambda x: f"{x:9.4f}"))
    # Every branch current is the current from its first node to its second:
    # the inductor's is the MOSFET's plus the diode's.
    gap = abs(last["i(L1)"] - last["i(S1)"] - last["i(D1)"]).max()
    print(f"max |i(L1) - i(S1) - i(D1)| over the last tenth: {gap:.2e} A")
    result.plot("v(out)", "i(L1)").savefig(OUT / "package_quickstart.png")
    zerkol.schematic.draw(result.circuit, OUT / "package_quickstart.svg")
    print(f"wrote {OUT / 'package_quickstart.png'} and {OUT / 'package_quickstart.svg'}")


if __name__ == "__main__":
    main()
