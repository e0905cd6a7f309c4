"""The package's default run against the kernel's plain run, and against ngspice.

Two converters driven by native schedules, as in bench_transient.cpp:
  - a synchronous buck (48 V in, 100 kHz, duty 0.25, 22 uH, 100 uF, 1 ohm),
    dt = 50 ns, 400,000 steps;
  - a two-level three-phase inverter (400 V bus, six MOSFETs with body
    diodes, 10 kHz triangle sine PWM, 1 us dead time, star RL load),
    dt = 0.5 us, 120,000 steps.
For each, in one run (CPU time of the process, best of a few rounds):
  kernel plain   _zerkol.run_transient with the options' defaults, cache built;
  package        zerkol.simulate with the package's options (edge timing,
                 damping, forward drop, consistent start, a bound on the
                 state): the kernel's run alone (the cache built once), then
                 the whole call (circuit checks, cache build, run, Result);
                 and the kernel's run with edge timing off, the cost of a
                 step in which no edge falls;
  results read   Result.i of every switch, diode and capacitor and
                 to_pandas() of every signal (copied, and shared), as a
                 fraction of the run;
  ngspice        the buck at the same step (batch mode, CPU time of the
                 child), when ngspice is installed (scripts/bench-packages.sh).
Read the ratios: absolute times are noisy on a shared machine.
"""
import os
import resource
import shutil
import subprocess
import tempfile
import time

import numpy as np

import _zerkol as z
import zerkol
from _circuits import synchronous_buck
from zerkol._simulate import build_options

REPEATS = 3


def inverter() -> z.CircuitBuilder:
    b = z.CircuitBuilder()
    b.add_voltage_source("Vdc", "p", "gnd", 400.0)
    for leg in "abc":
        b.add_mosfet_with_body_diode(f"Q{leg}_hs", "p", leg)
        b.add_mosfet_with_body_diode(f"Q{leg}_ls", leg, "gnd")
    for leg in "abc":
        b.add_resistor(f"R{leg}", leg, f"x{leg}", 10.0).add_inductor(f"L{leg}", f"x{leg}", "star", 10e-3)
    return b


def cpu(fn):
    # Process CPU time: the package runs the kernel on a helper thread.
    best, out = float("inf"), None
    for _ in range(REPEATS):
        start = time.process_time()
        out = fn()
        best = min(best, time.process_time() - start)
    return best, out


def ngspice_buck(dt, steps):
    """CPU seconds of ngspice on the buck at the same step, or None."""
    if shutil.which("ngspice") is None:
        return None
    period = 1e-5
    netlist = "\n".join([
        "buck", "Vin in 0 48",
        "S1 in sw ghs 0 sw1", "S2 sw 0 gls 0 sw1",
        ".model sw1 sw vt=0.5 vh=0 ron=1m roff=1g",
        f"Vghs ghs 0 PULSE(0 1 0 1p 1p {0.25 * period - 2e-12:.12g} {period})",
        f"Vgls gls 0 PULSE(1 0 0 1p 1p {0.25 * period - 2e-12:.12g} {period})",
        "L1 sw out 22u ic=0", "C1 out 0 100u ic=0", "R1 out 0 1",
        f".tran {dt} {dt * steps} 0 {dt} uic", ".control", "run", ".endc", ".end", ""])
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "buck.cir")
        with open(path, "w") as f:
            f.write(netlist)
        best = float("inf")
        for _ in range(REPEATS):
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            subprocess.run(["ngspice", "-b", path], capture_output=True)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            best = min(best, after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return best


def bench(name, builder, schedule_of, dt, steps, ngspice=None):
    circuit = zerkol.Circuit(builder)
    schedule = schedule_of(circuit)
    cache = z.PwlStateSpaceCache(builder.graph, builder.pool)
    cache.build(dt)
    t_end = dt * steps
    plain, _ = cpu(lambda: z.run_transient(cache, builder.graph, builder.pool, z.SimulationOptions(0.0, t_end, dt),
                                           schedule))
    package_opts = build_options(circuit, t_end, dt, 0.0, None)
    kernel_package, _ = cpu(lambda: z.run_transient(cache, builder.graph, builder.pool, package_opts, schedule))
    no_edge_timing = build_options(circuit, t_end, dt, 0.0, None, {"edge_timing": False})
    kernel_untimed, _ = cpu(lambda: z.run_transient(cache, builder.graph, builder.pool, no_edge_timing, schedule))
    whole, result = cpu(lambda: zerkol.simulate(circuit, t_end, dt, switching=schedule))

    devices = [builder.name_of(b) for b in result.kernel_result.device_current_branches]
    read, _ = cpu(lambda: [result.i(d) for d in devices])
    frame, _ = cpu(lambda: result.to_pandas())
    shared, _ = cpu(lambda: result.to_pandas(copy=False))

    print(f"{name}: {steps} steps of {dt:g} s, {len(devices)} switches, diodes and capacitors")
    print(f"  kernel, plain options       : {plain / steps * 1e6:8.4f} us/step")
    print(f"  kernel, package's options   : {kernel_package / steps * 1e6:8.4f} us/step   "
          f"package / plain = {kernel_package / plain:.2f}")
    print(f"  the same, edge timing off   : {kernel_untimed / steps * 1e6:8.4f} us/step   "
          f"package / plain = {kernel_untimed / plain:.2f} (the cost of a step without an edge)")
    print(f"  zerkol.simulate, whole call : {whole:8.3f} s   whole / kernel run = {whole / kernel_package:.2f}")
    print(f"  Result.i of every device    : {read:8.3f} s   = {read / kernel_package:.1%} of the run")
    print(f"  to_pandas() of every signal : {frame:8.3f} s   = {frame / kernel_package:.1%} of the run "
          f"(copy=False: {shared:.3f} s = {shared / kernel_package:.1%})")
    if ngspice is not None:
        spice = ngspice(dt, steps)
        if spice is not None:
            print(f"  ngspice, same step          : {spice:8.3f} s   ngspice / zerkol.simulate = {spice / whole:.1f}")
        else:
            print("  ngspice                     : not installed (scripts/bench-packages.sh)")
    return result


def main():
    print(f"bench_package.py (CPU time of the process, best of {REPEATS}; read the ratios)")
    buck = bench("synchronous buck", synchronous_buck(),
                 lambda c: zerkol.switching.dead_time_pair(c, "Q_hs", "Q_ls", 100e3, 0.25, 0.0),
                 50e-9, 400_000, ngspice_buck)
    print(f"  v(out) over the last period: {np.mean(buck.v('out')[-200:]):.4f} V")
    legs = {p: (f"Q{p}_hs", f"Q{p}_ls") for p in "abc"}
    bench("three-phase inverter", inverter(),
          lambda c: zerkol.switching.three_phase_spwm(c, legs, 10e3, 50.0, 0.8, 1e-6),
          0.5e-6, 120_000)


if __name__ == "__main__":
    main()
