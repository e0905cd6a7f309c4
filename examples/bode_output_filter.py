"""Bode plot of a buck converter's output filter, straight from the kernel.

The switch node of a buck drives the LC filter (inductor with its winding
resistance, output capacitor) into the load. With the high-side switch held on,
the small-signal transfer from the input source to the output node is the
filter's own response. The kernel's MNA sweep is checked against the closed form

    H(jw) = Zp / (R_dcr + jwL + Zp),   Zp = R_load || 1/(jwC).

Writes examples/output/bode_output_filter.png.
"""
import math
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _zerkol as z  # noqa: E402

L, R_DCR, C, R_LOAD = 47e-6, 20e-3, 220e-6, 2.0


def build_buck() -> z.CircuitBuilder:
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", 12.0)
      .add_switch("Q_hs", "in", "sw", 1e3, 1e-9)       # switch index 0
      .add_resistor("R_dcr", "sw", "lx", R_DCR)
      .add_inductor("L1", "lx", "out", L)
      .add_capacitor("C1", "out", "gnd", C)
      .add_resistor("R_load", "out", "gnd", R_LOAD))
    return b


def analytic(f: np.ndarray) -> np.ndarray:
    jw = 2j * np.pi * f
    z_p = 1.0 / (1.0 / R_LOAD + jw * C)
    # The closed switch (1 mOhm) sits in series with the winding resistance.
    return z_p / (1e-3 + R_DCR + jw * L + z_p)


def main() -> None:
    b = build_buck()
    mask = z.SwitchStateMask(b.graph.num_switches)
    mask.set(0, True)
    source_row = b.pool.branch_var_id_for_source(0, b.graph)
    out = b.node_id_of("out")

    freqs = np.logspace(1, 5, 400)
    res = z.run_mna_sweep_kernel(b.graph, b.pool, mask, freqs.tolist(), source_row, out)
    H = np.array(res.H)
    ref = analytic(freqs)

    f0 = 1.0 / (2.0 * math.pi * math.sqrt(L * C))
    peak = int(np.argmax(np.abs(H)))
    err_db = np.max(np.abs(20 * np.log10(np.abs(H) / np.abs(ref))))
    err_deg = np.max(np.abs(np.degrees(np.angle(H / ref))))
    print(f"LC resonance f0 = {f0:.1f} Hz; sweep peak {20 * np.log10(abs(H[peak])):.2f} dB "
          f"at {freqs[peak]:.1f} Hz")
    print(f"largest deviation from the closed form: {err_db:.2e} dB, {err_deg:.2e} deg")

    fig, (ax_mag, ax_ph) = plt.subplots(2, 1, sharex=True, figsize=(7, 6))
    ax_mag.semilogx(freqs, 20 * np.log10(np.abs(H)), lw=2, label="kernel sweep")
    ax_mag.semilogx(freqs, 20 * np.log10(np.abs(ref)), "--", color="k", lw=1, label="closed form")
    ax_mag.axvline(f0, color="grey", lw=0.8, ls=":")
    ax_mag.set_ylabel("|H| [dB]")
    ax_mag.legend()
    ax_mag.grid(True, which="both", alpha=0.3)
    ax_ph.semilogx(freqs, np.degrees(np.angle(H)), lw=2)
    ax_ph.semilogx(freqs, np.degrees(np.angle(ref)), "--", color="k", lw=1)
    ax_ph.set_ylabel("phase [deg]")
    ax_ph.set_xlabel("frequency [Hz]")
    ax_ph.grid(True, which="both", alpha=0.3)
    fig.suptitle(f"Buck output filter: L={L * 1e6:g} uH, C={C * 1e6:g} uF, R_load={R_LOAD:g} ohm")
    fig.tight_layout()

    out_dir = pathlib.Path(__file__).resolve().parent / "output"
    out_dir.mkdir(exist_ok=True)
    path = out_dir / "bode_output_filter.png"
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
