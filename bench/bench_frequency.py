"""Control-to-output response of a buck: the small-signal model against the
brute-force injection.

The 12 V, 50 kHz buck of the frequency-response tests (100 uH, 47 uF, 3 Ohm,
D = 0.4, 200 steps per period, the package's fidelity options on): the
100-point response from 10 Hz to half the switching frequency by
zerkol.frequency_response, and 10 of those frequencies measured by
zerkol.ac_sweep_by_injection (each a periodic steady state over the common
period of the switching and the sinusoid). Prints the best wall time of each
over two runs, their ratio, and the largest difference between the two
methods at the injected frequencies, in dB and degrees.
"""
import time

import numpy as np

import _zerkol as z
import zerkol

F_SW = 50e3
PERIOD = 1.0 / F_SW
DT = PERIOD / 200
REPEATS = 2


def buck():
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", 12.0)
      .add_switch("S", "in", "sw", 1e3, 1e-7)
      .add_diode("D", "gnd", "sw", 1e3, 1e-7, 0.0)
      .add_inductor("L", "sw", "out", 100e-6)
      .add_capacitor("C", "out", "gnd", 47e-6)
      .add_resistor("R", "out", "gnd", 3.0))
    circuit = zerkol.Circuit(b)
    return circuit, zerkol.switching.pwm(circuit, "S", F_SW, 0.4, phase=DT / 2)


def best_of(fn):
    best, out = float("inf"), None
    for _ in range(REPEATS):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    circuit, schedule = buck()
    kwargs = dict(switching=schedule, perturb=zerkol.duty("S"), outputs="v(out)", dt=DT)
    fast_f = np.geomspace(10.0, F_SW / 2, 100)
    brute_f = fast_f[np.linspace(20, 95, 10).astype(int)]  # 10 of them, 100 Hz .. 0.4 f_sw
    fast_time, _ = best_of(lambda: zerkol.frequency_response(circuit, PERIOD, frequencies=fast_f, **kwargs))
    brute_time, brute = best_of(lambda: zerkol.ac_sweep_by_injection(circuit, PERIOD, frequencies=brute_f, **kwargs))
    check = zerkol.frequency_response(circuit, PERIOD, frequencies=brute["frequency"], **kwargs)
    db = np.abs(check["v(out) dB"] - brute["v(out) dB"]).max()
    deg = np.abs(check["v(out) deg"] - brute["v(out) deg"]).max()
    print(f"buck control-to-output: frequency_response, 100 frequencies: {fast_time:.3f} s; "
          f"ac_sweep_by_injection, 10 frequencies: {brute_time:.3f} s; ratio {brute_time / fast_time:.0f}x")
    print(f"  largest difference at the injected frequencies: {db:.3f} dB, {deg:.2f} deg "
          f"(periods per common period: {brute.figures['periods']})")


if __name__ == "__main__":
    main()
