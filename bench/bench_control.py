"""Per-step cost of native schedules and of the native block chain.

1. Synchronous buck (48 V, 100 kHz, 22 uH, 100 uF, 1 ohm) driven open loop by
   make_dead_time_pwm_pair_fn, against the same schedule written in Python.
2. The same buck closed loop: a chain of eight blocks (filter, error, PI,
   limiter, PWM comparator, gate split) run natively as the step observer,
   against the same chain driven through a Python observer, and against the
   same control law written in Python with the standalone Cxx blocks.

Absolute times on a shared machine are noise; read the ratios, which are
measured in the same run.
"""
import time

import _zerkol as z

V_IN, F_SW, L, C, R = 48.0, 100e3, 22e-6, 100e-6, 1.0
DT, T_END = 50e-9, 2e-3
DUTY = 0.25
V_REF = 12.0
REPEATS = 3


def build_buck():
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", V_IN)
      .add_mosfet("Q_hs", "in", "sw")      # switch 0
      .add_mosfet("Q_ls", "sw", "gnd")     # switch 1
      .add_inductor("L1", "sw", "out", L)
      .add_capacitor("C1", "out", "gnd", C)
      .add_resistor("R_load", "out", "gnd", R))
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(DT)
    return b, cache


def timed(run, before=lambda: None):
    """Best wall time of run() over REPEATS calls, in microseconds per recorded step."""
    best, result = float("inf"), None
    for _ in range(REPEATS):
        before()
        t0 = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - t0)
    return best / result.num_steps * 1e6, result


def python_pair_schedule(frequency, duty):
    period = 1.0 / frequency

    def schedule(t):
        r = t % period  # the pair rule with no dead time: complementary
        m = z.SwitchStateMask(2)
        on = r < duty * period
        m.set(0, on)
        m.set(1, not on)
        return m
    return schedule


def build_chain(b, dt):
    I = z.CxxInputRef
    chain = z.CxxBlockChain()
    chain.add_first_order_lpf(2e-6, I.node("out"), I.dt(), "v_f")
    chain.add_subtract(I.const_value(V_REF), I.channel("v_f"), "err")
    chain.add_pi_controller(0.005, 60.0, 0.0, 0.95, I.const_value(V_REF), I.channel("v_f"), I.dt(), "u")
    chain.add_limiter(0.02, 0.95, I.channel("u"), "duty")
    chain.add_pwm_generator(F_SW, 0.0, I.channel("duty"), I.time(), "gate")
    chain.add_gain(1.0, I.channel("gate"), "hs")
    chain.add_math_block("sub", I.const_value(1.0), I.channel("gate"), "ls")
    chain.add_moving_average(200, I.channel("duty"), "duty_avg")
    chain.bind_nodes(b.node_id_of)
    chain.record_channel("duty", int(T_END / dt) + 2)
    return chain


def python_controller(out_idx, dt):
    """The chain's control law written in Python with the standalone blocks."""
    lpf, pi, lim, pwm = z.CxxFirstOrderLowPass(), z.CxxPIController(), z.CxxLimiter(), z.CxxPwmGenerator()
    lpf.tau = 2e-6
    pi.Kp, pi.Ki, pi.output_min, pi.output_max = 0.005, 60.0, 0.0, 0.95
    lim.min_v, lim.max_v = 0.02, 0.95
    pwm.frequency = F_SW
    state = {"gate": 0.0}

    def observer(t, x):
        v_f = lpf.update(x[out_idx], dt)
        duty = lim.update(pi.update(V_REF, v_f, dt))
        state["gate"] = pwm.update(duty, t)

    def schedule(t):
        m = z.SwitchStateMask(2)
        on = state["gate"] > 0.5
        m.set(0, on)
        m.set(1, not on)
        return m
    return observer, schedule


def main():
    b, cache = build_buck()
    out_idx = b.node_id_of("out")
    steps = int(T_END / DT) + 1
    print(f"buck {V_IN:g} V, {F_SW / 1e3:g} kHz, dt {DT * 1e9:g} ns, {steps} steps, best of {REPEATS}")

    opts = z.SimulationOptions(0.0, T_END, DT)

    def transient(switch_fn, **kwargs):
        return lambda: z.run_transient(cache, b.graph, b.pool, opts, switch_fn, **kwargs)

    native_us, r_native = timed(transient(z.make_dead_time_pwm_pair_fn(F_SW, DUTY, 0, 1, 2, 0.0)))
    python_us, r_python = timed(transient(python_pair_schedule(F_SW, DUTY)))
    same = max(abs(a[out_idx] - c[out_idx]) for a, c in zip(r_native.states, r_python.states))
    print("\nopen loop (schedule only)")
    print(f"  native schedule          {native_us:8.3f} us/step")
    print(f"  Python schedule          {python_us:8.3f} us/step   x{python_us / native_us:.1f}")
    print(f"  max |v_out difference|   {same:.3g} V")

    chain = build_chain(b, DT)
    switch = z.make_chain_switch_fn(chain, 2, [("hs", 0), ("ls", 1)])
    native_obs = chain.make_step_observer(DT)
    chain_us, r_chain = timed(transient(switch, step_observer=native_obs), chain.reset)
    v_chain = r_chain.states[-1][out_idx]
    via_python_us, r_via = timed(transient(switch, step_observer=lambda t, x: native_obs(t, x)), chain.reset)
    rows = [("native chain observer", chain_us), ("chain via Python observer", via_python_us)]
    if hasattr(z, "run_transient_with_chain"):
        us, _ = timed(lambda: z.run_transient_with_chain(cache, b.graph, b.pool, opts, switch, chain, DT),
                      chain.reset)
        rows.insert(1, ("run_transient_with_chain", us))

    controller = {}

    def fresh_controller():
        controller["observer"], controller["schedule"] = python_controller(out_idx, DT)

    us, _ = timed(lambda: z.run_transient(cache, b.graph, b.pool, opts, controller["schedule"],
                                          step_observer=controller["observer"]), fresh_controller)
    rows.append(("same law in Python (Cxx blocks)", us))

    print(f"\nclosed loop, chain of {chain.size()} blocks, v_out(end) = {v_chain:.3f} V "
          f"(Python-observer run: {r_via.states[-1][out_idx]:.3f} V)")
    for name, us in rows:
        print(f"  {name:<32} {us:8.3f} us/step   x{us / chain_us:.1f}")


if __name__ == "__main__":
    main()
