"""Circuits shared by the benchmark scripts (imported from beside them)."""
import _zerkol as z


def synchronous_buck() -> z.CircuitBuilder:
    """48 V in, two ideal MOSFETs, 22 uH, 100 uF, 1 ohm load."""
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", 48.0)
      .add_mosfet("Q_hs", "in", "sw")
      .add_mosfet("Q_ls", "sw", "gnd")
      .add_inductor("L", "sw", "out", 22e-6)
      .add_capacitor("C", "out", "gnd", 100e-6)
      .add_resistor("R", "out", "gnd", 1.0))
    return b
