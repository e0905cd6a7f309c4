"""Cost of loss accounting: the same runs with and without it, in one process.

1. The buck (48 V, a switch of 20 mOhm and a diode of 0.7 V + 10 mOhm,
   22 uH, 100 uF, 1 ohm, 50 kHz), 4 ms at 200 steps per period: the switch
   and diode counted with the example MOSFET's tables at a fixed 100 degC,
   source and load metered.
2. The three-phase inverter of examples/inverter_loss_map.py (600 V, 10 kHz,
   M = 0.8, 40 A), 20 ms at 40 steps per carrier period: six IGBTs and six
   diodes from the example module's tables on Foster chains and one heat
   sink, T_j fed back every step.

Each run goes through the kernel's run_transient (run_transient_with_losses) with a native schedule
(the package's simulate adds the same Python around both); the ratio is the
wall time with loss accounting over the time without, best of five each,
interleaved.
"""
import pathlib
import sys
import time

import numpy as np

import _zerkol as z
import zerkol

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
from inverter_loss_map import loaded_inverter, loss_setup  # noqa: E402

REPEATS = 5


def buck_case():
    b = z.CircuitBuilder()
    b.add_voltage_source("V1", "in", "gnd", 48.0)
    b.add_switch("S1", "in", "sw", 50.0, 1e-9)
    b.add_diode("D1", "gnd", "sw", 100.0, 1e-9, 0.7)
    b.add_inductor("L1", "sw", "out", 22e-6)
    b.add_capacitor("C1", "out", "gnd", 100e-6)
    b.add_resistor("R1", "out", "gnd", 1.0)
    circ = zerkol.Circuit(b)
    fet = zerkol.load_device(HERE.parent / "examples" / "devices" / "mosfet_100v.yaml")
    setup = zerkol.Losses(
        {"S1": {"device": fet, "temperature_C": 100.0}, "D1": {"device": fet, "part": "diode", "temperature_C": 100.0}}
    )
    period = 1 / 50e3
    return circ, zerkol.switching.pwm(circ, "S1", 50e3, 0.4), setup, 200 * period, period / 200, None


def inverter_case():
    f_sw = 10e3
    circ, schedule, x0 = loaded_inverter(40.0, f_sw)
    return circ, schedule, loss_setup(), 20e-3, 1 / f_sw / 40, x0


def timed(circ, schedule, setup, t_end, dt, x0, counted):
    opts = z.SimulationOptions(0.0, t_end, dt)
    zerkol._simulate.turn_on_fidelity(opts)
    cache = z.PwlStateSpaceCache(circ.builder.graph, circ.builder.pool)
    cache.build(dt, lazy=True)
    graph, pool = circ.builder.graph, circ.builder.pool
    if not counted:
        start = time.perf_counter()
        z.run_transient(cache, graph, pool, opts, schedule, initial_state=x0)
        return time.perf_counter() - start, None
    accountant = setup.plan(circ).accountant(circ, forward_drop=True)
    start = time.perf_counter()
    z.run_transient_with_losses(cache, graph, pool, opts, schedule, accountant, initial_state=x0)
    return time.perf_counter() - start, accountant


def main():
    print("loss accounting: wall time with it over without (best of %d)" % REPEATS)
    for name, case in (("buck, 2 devices, 40k steps", buck_case), ("inverter, 12 devices + network, 8k steps", inverter_case)):
        args = case()
        timed(*args, counted=True)  # warm the cache of switch states both runs share
        off, on = [], []
        for _ in range(REPEATS):
            off.append(timed(*args, counted=False)[0])
            t, accountant = timed(*args, counted=True)
            on.append(t)
        total = float(np.asarray(accountant.energies_J).sum())
        print(f"  {name:44s} off {min(off) * 1e3:8.2f} ms  on {min(on) * 1e3:8.2f} ms  "
              f"ratio {min(on) / min(off):.3f}  (counted {total * 1e3:.4g} mJ)")


if __name__ == "__main__":
    main()
