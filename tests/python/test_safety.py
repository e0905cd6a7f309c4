"""Objects shared between threads, runs that never end, stale circuits:
every hostile call ends in a Python exception (or in KeyboardInterrupt at
Ctrl-C), never in a signal, a hang or a silently wrong result.

Each case that could kill the interpreter runs in its own process, which
inherits this process's environment: under `make test-sanitize` the children
load the sanitized module, and any sanitizer report fails the case.
"""
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _zerkol as z

PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading, time
    import numpy as np
    import _zerkol as z
    # A CI runner may start us with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    DT = 1e-6

    def report(exc):
        print("RAISED", type(exc).__name__ + ":", exc)

    def attempt(call):
        try:
            call()
            print("NO ERROR")
        except Exception as exc:
            report(exc)

    def rc():
        b = z.CircuitBuilder()
        b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", 1e3)
        b.add_capacitor("C", "out", "gnd", 1e-6)
        return b

    def clamp():
        b = z.CircuitBuilder()
        b.add_voltage_source("V", "in", "gnd", 5.0).add_resistor("R", "in", "a", 10.0)
        b.add_nonlinear_diode("D", "a", "gnd", z.IdealDiodeParams()).add_capacitor("C", "a", "gnd", 1e-6)
        return b

    def cached(b, dt=DT):
        cache = z.PwlStateSpaceCache(b.graph, b.pool)
        cache.build(dt)
        return cache

    def off(t):
        return z.SwitchStateMask(0)

    LONG = z.SimulationOptions(0.0, 10.0, DT)  # ended by should_continue long before t_end

    def held_by(go):
        # A schedule whose first call holds its run until go() turns False.
        first = [True]
        def schedule(t):
            if first:
                first.clear()
                while go():
                    time.sleep(0.001)
            return z.SwitchStateMask(0)
        return schedule

    def ladder(sections):
        # A square wave into an RLC ladder: two carried values per section.
        b = z.CircuitBuilder()
        b.add_pwm_voltage_source("V", "n0", "gnd", 1.0, 0.0, 1e3, 0.5)
        for k in range(sections):
            b.add_resistor("R%d" % k, "n%d" % k, "m%d" % k, 1.0)
            b.add_inductor("L%d" % k, "m%d" % k, "n%d" % (k + 1), 1e-3)
            b.add_capacitor("C%d" % k, "n%d" % (k + 1), "gnd", 1e-6)
        return b

    def during_run(start_run, change):
        # start_run(should_continue) runs in a second thread; `change` is
        # attempted from this one once the run has started, then the run is
        # told to stop.
        started, stop, failures = threading.Event(), threading.Event(), []
        def keep_going():
            started.set()
            return not stop.is_set()
        def target():
            try:
                start_run(keep_going)
            except Exception as exc:
                failures.append(exc)
        th = threading.Thread(target=target)
        th.start()
        started.wait(60)
        try:
            attempt(change)
        finally:
            stop.set()
            th.join()
        print("RUN", "FAILED " + repr(failures[0]) if failures else "ENDED")

    def interrupt(call, after=0.3):
        # Ctrl-C after `after` seconds; prints how long the call took to end
        # once the signal was sent.
        sent = []
        def fire():
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(after, fire).start()
        try:
            call()
            print("COMPLETED")
        except KeyboardInterrupt:
            print("INTERRUPTED after %.3f s" % (time.monotonic() - sent[0]))
""")

ENDLESS = 2**64 - 1

CIRCUIT_IN_USE = ("this circuit is in use by a running simulation; change the circuit between runs, or give each "
                  "thread its own circuit")
CACHE_IN_USE = "this cache is in use by a running simulation; give each thread its own cache"
CHAIN_IN_USE = "this chain is in use by a running simulation; give each thread its own chain"
NOT_TOGETHER = "graph and pool do not belong together"
ANOTHER_CACHE = ("the cache was made from another graph or pool than the ones given; make the cache from this "
                 "circuit's graph and pool")
STALE = "the circuit changed after the cache was built; call cache.build(dt) again"

# name -> (child code after the prelude, expected first line of the outcome)
CASES = {
    # 1. Graph and pool of different builders.
    "dc_op_graph_and_pool_of_two_builders": (
        "b = rc(); b.add_resistor('R2', 'x', 'y', 1.0)\n"
        "attempt(lambda: z.compute_dc_op(rc().graph, b.pool, z.SwitchStateMask(0)))",
        "RAISED ValueError: compute_dc_op: " + NOT_TOGETHER),
    "dc_strategy_graph_and_pool_of_two_builders": (
        "b = rc(); b.add_resistor('R2', 'x', 'y', 1.0)\n"
        "attempt(lambda: z.compute_dc_op_with_strategy(rc().graph, b.pool, z.SwitchStateMask(0)))",
        "RAISED ValueError: compute_dc_op_with_strategy: " + NOT_TOGETHER),
    "cache_build_graph_and_pool_of_two_builders": (
        "b = rc(); b.add_resistor('R2', 'x', 'y', 1.0)\n"
        "attempt(lambda: z.PwlStateSpaceCache(rc().graph, b.pool).build(DT))",
        "RAISED ValueError: PwlStateSpaceCache::build: " + NOT_TOGETHER),
    "sweep_graph_and_pool_of_two_builders": (
        "b = rc(); b.add_resistor('R2', 'x', 'y', 1.0)\n"
        "attempt(lambda: z.run_mna_sweep_kernel(rc().graph, b.pool, z.SwitchStateMask(0), [1.0, 10.0], 2, 1))",
        "RAISED ValueError: run_mna_sweep: " + NOT_TOGETHER),
    "run_graph_and_pool_of_two_builders": (
        "a = rc(); b = rc(); b.add_resistor('R2', 'x', 'y', 1.0); cache = cached(a)\n"
        "attempt(lambda: z.run_transient(cache, a.graph, b.pool, z.SimulationOptions(0, 1e-5, DT), off))",
        "RAISED ValueError: run_transient: " + NOT_TOGETHER),
    # 2. Bare __new__ on Python subclasses.
    "subclass_new_builder": (
        "class S(z.CircuitBuilder): pass\n"
        "attempt(lambda: S.__new__(S).add_resistor('R', 'a', 'gnd', 1.0))",
        "RAISED TypeError: S.__new__(): an instance without __init__"),
    "subclass_new_cache": (
        "class S(z.PwlStateSpaceCache): pass\n"
        "attempt(lambda: S.__new__(S).build(DT))",
        "RAISED TypeError: S.__new__(): an instance without __init__"),
    "subclass_new_mask": (
        "class S(z.SwitchStateMask): pass\n"
        "attempt(lambda: S.__new__(S).set(0, True))",
        "RAISED TypeError: S.__new__(): an instance without __init__"),
    # 3. A chain grown while a run steps it.
    "chain_grown_during_its_run": (
        "b = rc(); cache = cached(b); chain = z.CxxBlockChain()\n"
        "during_run(lambda go: z.run_transient_with_chain(cache, b.graph, b.pool, LONG, off, chain, DT,"
        " should_continue=go),\n"
        "           lambda: chain.add_gain(2.0, z.CxxInputRef.const_value(1.0), 'y'))",
        "RAISED RuntimeError: BlockChain::add_gain: " + CHAIN_IN_USE),
    "chain_recording_changed_during_its_run": (
        "b = rc(); cache = cached(b); chain = z.CxxBlockChain()\n"
        "during_run(lambda go: z.run_transient(cache, b.graph, b.pool, LONG, off,"
        " step_observer=chain.make_step_observer(DT), should_continue=go),\n"
        "           lambda: chain.record_channel('y'))",
        "RAISED RuntimeError: BlockChain::record_channel: " + CHAIN_IN_USE),
    "chain_values_written_during_its_run": (
        "b = rc(); cache = cached(b); chain = z.CxxBlockChain()\n"
        "chain.add_gain(2.0, z.CxxInputRef.channel('u'), 'y')\n"
        "during_run(lambda go: z.run_transient_with_chain(cache, b.graph, b.pool, LONG,"
        " z.make_chain_switch_fn(chain, 0, []), chain, DT, b_extra_fn=chain.make_b_extra_fn(3), should_continue=go),\n"
        "           lambda: [(chain.set_channel('c%d' % i, i), chain.set_b_extra(i % 3, 0.0), chain.get_channel('y'))"
        " for i in range(3000)])",
        "NO ERROR"),
    # 4. One chain, two concurrent runs.
    "chain_in_two_runs": (
        "b = rc(); cache = cached(b); other = cached(b); chain = z.CxxBlockChain()\n"
        "during_run(lambda go: z.run_transient_with_chain(cache, b.graph, b.pool, LONG, off, chain, DT,"
        " should_continue=go),\n"
        "           lambda: z.run_transient_with_chain(other, b.graph, b.pool, z.SimulationOptions(0, 1e-5, DT), off,"
        " chain, DT))",
        "RAISED RuntimeError: run_transient_with_chain: " + CHAIN_IN_USE),
    "chain_observer_in_two_runs": (
        "b = rc(); cache = cached(b); other = cached(b); chain = z.CxxBlockChain()\n"
        "during_run(lambda go: z.run_transient_with_chain(cache, b.graph, b.pool, LONG, off, chain, DT,"
        " should_continue=go),\n"
        "           lambda: z.run_transient(other, b.graph, b.pool, z.SimulationOptions(0, 1e-5, DT), off,"
        " step_observer=chain.make_step_observer(DT)))",
        "RAISED RuntimeError: run_transient: " + CHAIN_IN_USE),
    # 5. A cache rebuilt or shared while a run solves with it.
    "cache_built_during_its_run": (
        "b = rc(); cache = cached(b)\n"
        "during_run(lambda go: z.run_transient(cache, b.graph, b.pool, LONG, off, should_continue=go),\n"
        "           lambda: cache.build(DT))",
        "RAISED RuntimeError: PwlStateSpaceCache::build: " + CACHE_IN_USE),
    "cache_in_two_runs": (
        "b = rc(); cache = cached(b)\n"
        "during_run(lambda go: z.run_transient(cache, b.graph, b.pool, LONG, off, should_continue=go),\n"
        "           lambda: z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0, 1e-5, DT), off))",
        "RAISED RuntimeError: run_transient: " + CACHE_IN_USE),
    "circuit_shared_by_two_runs_with_their_own_caches": (
        "b = rc(); cache = cached(b); other = cached(b)\n"
        "during_run(lambda go: z.run_transient(cache, b.graph, b.pool, LONG, off, should_continue=go),\n"
        "           lambda: z.run_transient(other, b.graph, b.pool, z.SimulationOptions(0, 1e-5, DT), off))",
        "NO ERROR"),
    # 6. The builder grown while a Newton run walks its branches.
    "builder_grown_during_a_newton_run": (
        "b = clamp(); cache = cached(b)\n"
        "during_run(lambda go: z.run_transient(cache, b.graph, b.pool, LONG, off, enable_nonlinear_refresh=True,"
        " should_continue=go),\n"
        "           lambda: b.add_nonlinear_diode('D2', 'new', 'gnd', z.IdealDiodeParams()))",
        "RAISED RuntimeError: CircuitBuilder::add_nonlinear_diode: " + CIRCUIT_IN_USE),
    "builder_grown_from_a_callback": (
        "b = clamp(); cache = cached(b)\n"
        "attempt(lambda: z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0, 1e-5, DT), off,"
        " step_observer=lambda t, x: b.node('new')))",
        "RAISED RuntimeError: CircuitBuilder::node: " + CIRCUIT_IN_USE),
    "builder_grown_during_a_bdf1_run": (
        "b = clamp()\n"
        "attempt(lambda: z.run_transient_bdf1(b, z.SimulationOptions(0, 1e-5, DT), off,"
        " step_observer=lambda t, x: b.add_resistor('R2', 'a', 'gnd', 1.0)))",
        "RAISED RuntimeError: CircuitBuilder::add_resistor: " + CIRCUIT_IN_USE),
    # 7. Loops that only Ctrl-C can end.
    "ctrl_c_event_iteration": (
        # Blocking at v = -0.5 V >= V_th turns the diode on; conducting, its
        # voltage is negative, which turns it off again: it flips every pass.
        "b = z.CircuitBuilder()\n"
        "b.add_voltage_source('V', 'in', 'gnd', -0.5).add_resistor('R', 'in', 'a', 1.0)\n"
        "b.add_diode('D', 'a', 'gnd', 1.0, 1e-9, -1.0)\n"
        "cache = cached(b); opts = z.SimulationOptions(0, 1e-5, DT); opts.max_event_iterations = %d\n"
        "interrupt(lambda: z.run_transient(cache, b.graph, b.pool, opts, lambda t: z.SwitchStateMask(1)))" % ENDLESS,
        "INTERRUPTED"),
    "ctrl_c_newton": (
        "b = clamp(); cache = cached(b); opts = z.SimulationOptions(0, 1e-5, DT)\n"
        "opts.max_newton_iterations = %d; opts.tol_newton_dx = 0.0; opts.tol_newton_res = 0.0\n"
        "interrupt(lambda: z.run_transient(cache, b.graph, b.pool, opts, off, enable_nonlinear_refresh=True))"
        % ENDLESS,
        "INTERRUPTED"),
    "ctrl_c_pseudo_transient_dc": (
        "b = rc()\n"
        "interrupt(lambda: z.compute_dc_op_with_strategy(b.graph, b.pool, z.SwitchStateMask(0),"
        " z.DCStrategy.PseudoTransient, pt_max_iters=%d, pt_tol_res=0.0))" % ENDLESS,
        "INTERRUPTED"),
    "ctrl_c_source_stepping_dc": (
        "b = rc()\n"
        "interrupt(lambda: z.compute_dc_op_with_strategy(b.graph, b.pool, z.SwitchStateMask(0),"
        " z.DCStrategy.SourceStepping, ss_n_steps=%d))" % ENDLESS,
        "INTERRUPTED"),
    "ctrl_c_ac_sweep": (
        "b = rc(); freqs = np.full(3_000_000, 1e3)\n"
        "interrupt(lambda: z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(0), freqs, 2, 1))",
        "INTERRUPTED"),
    "dc_op_releases_the_lock": (
        # The main thread keeps running Python while another thread is inside
        # a long DC solve.
        "b = rc(); ticks = 0\n"
        "th = threading.Thread(target=lambda: z.compute_dc_op_with_strategy(b.graph, b.pool, z.SwitchStateMask(0),"
        " z.DCStrategy.SourceStepping, ss_n_steps=2_000_000))\n"
        "th.start()\n"
        "while th.is_alive():\n"
        "    ticks += 1; time.sleep(0.001)\n"
        "print('TICKS', 'many' if ticks > 5 else ticks)",
        "TICKS many"),
    "yaml_file_dev_zero": (
        "attempt(lambda: z.load_yaml_file('/dev/zero'))",
        "RAISED RuntimeError: yaml::load_file: '/dev/zero' is not a regular file"),
    # 8. Silently wrong before.
    "cache_built_then_circuit_grown": (
        "b = rc(); cache = cached(b); b.add_capacitor('C2', 'in', 'out', 1e-9)\n"
        "attempt(lambda: z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0, 1e-5, DT), off))",
        "RAISED ValueError: run_transient: " + STALE),
    "cache_of_another_circuit": (
        "a = rc(); b = rc(); cache = cached(a)\n"
        "attempt(lambda: z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0, 1e-5, DT), off))",
        "RAISED ValueError: run_transient: " + ANOTHER_CACHE),
    "yaml_path_with_nul": (
        "path = %r\n"
        "attempt(lambda: z.load_yaml_file(path + '\\x00.evil'))"
        % str(pathlib.Path(__file__).resolve().parents[2] / "examples" / "circuits" / "buck.yaml"),
        "RAISED RuntimeError: yaml::load_file: the path contains a NUL character; the system would open only the "
        "part before it"),
    # 9. The periodic steady state, checked and claimed as every run is.
    "steady_state_cache_rebuilt_during_the_call": (
        "b = rc(); cache = cached(b)\n"
        "during_run(lambda go: z.steady_state(cache, b.graph, b.pool, z.SimulationOptions(0, 0, DT), held_by(go),"
        " 1e-4),\n"
        "           lambda: cache.build(DT))",
        "RAISED RuntimeError: PwlStateSpaceCache::build: " + CACHE_IN_USE),
    "steady_state_initial_state_too_short": (
        "b = rc(); cache = cached(b)\n"
        "attempt(lambda: z.steady_state(cache, b.graph, b.pool, z.SimulationOptions(0, 0, DT), off, 1e-4,"
        " initial_state=np.zeros(1)))",
        "RAISED ValueError: steady_state: initial_state size mismatch: it has 1 entries, the circuit's state has 3"),
    "steady_state_cache_built_then_circuit_grown": (
        "b = rc(); cache = cached(b); b.add_resistor('R2', 'out', 'gnd', 1e3)\n"
        "attempt(lambda: z.steady_state(cache, b.graph, b.pool, z.SimulationOptions(0, 0, DT), off, 1e-4))",
        "RAISED ValueError: steady_state: " + STALE),
    "steady_state_periods_to_record_beyond_counting": (
        "b = rc(); cache = cached(b)\n"
        "attempt(lambda: z.steady_state(cache, b.graph, b.pool, z.SimulationOptions(0, 0, DT), off, 1e-4,"
        " periods_to_record=2**62))",
        "RAISED ValueError: steady_state: periods_to_record = 4611686018427387904 periods of 100 steps are more than"),
    "steady_state_options_written_by_a_callback": (
        "b = rc(); cache = cached(b); opts = z.SimulationOptions(0, 0, DT)\n"
        "def meddle(t):\n"
        "    opts.record_every = 50; opts.dt = 2 * DT\n"
        "    return z.SwitchStateMask(0)\n"
        "r = z.steady_state(cache, b.graph, b.pool, opts, meddle, 1e-4)\n"
        "print('POINTS', r.waveform.num_steps, opts.record_every)",
        "POINTS 101 50"),
    "ctrl_c_steady_state_jacobian_pass": (
        # 800 carried values, 20000 steps per period: a pass is minutes of solves.
        "b = ladder(400); cache = z.PwlStateSpaceCache(b.graph, b.pool); cache.build(5e-8, lazy=True)\n"
        "interrupt(lambda: z.steady_state(cache, b.graph, b.pool, z.SimulationOptions(0, 0, 5e-8), off, 1e-3),"
        " after=1.5)",
        "INTERRUPTED"),
    "ctrl_c_steady_state_newton_solve": (
        # 3200 carried values, 4 steps per period: the dense solve of the
        # Newton update is what takes minutes.
        "b = ladder(800); cache = z.PwlStateSpaceCache(b.graph, b.pool); cache.build(2.5e-4, lazy=True)\n"
        "interrupt(lambda: z.steady_state(cache, b.graph, b.pool, z.SimulationOptions(0, 0, 2.5e-4), off, 1e-3),"
        " after=1.5)",
        "INTERRUPTED"),
    "ctrl_c_eager_cache_build": (
        # 18 switches: 2^18 switch states assembled and factorised.
        "b = z.CircuitBuilder(); b.add_voltage_source('V', 'in', 'gnd', 1.0)\n"
        "for k in range(18):\n"
        "    b.add_switch('S%d' % k, 'in', 'n%d' % k, 1e3, 1e-9).add_resistor('R%d' % k, 'n%d' % k, 'gnd', 1.0)\n"
        "cache = z.PwlStateSpaceCache(b.graph, b.pool)\n"
        "interrupt(lambda: cache.build(DT))",
        "INTERRUPTED"),
    # 10. Silently wrong before: a run far from t = 0 repeated its time stamps.
    "run_far_from_time_zero": (
        "b = rc(); cache = cached(b, 1e-7)\n"
        "attempt(lambda: z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(1e9, 1e9 + 1e-5, 1e-7), off))",
        "RAISED ValueError: run_transient: t_start = 1e+09 s is too large for dt = 1e-07 s"),
    "should_continue_returning_none": (
        "b = rc(); cache = cached(b)\n"
        "attempt(lambda: z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0, 1e-5, DT), off,"
        " should_continue=lambda: None))",
        "RAISED TypeError: should_continue: must return a bool, returned NoneType"),
}

SANITIZER_MARKS = ("Sanitizer", "runtime error:")
# A case that polls for Ctrl-C ends within a second of it; these bounds are
# far above that and far below the minutes the call takes without polling.
CHILD_TIMEOUT = 300
CTRL_C_TIMEOUT = 90


def run_child(code, timeout=CHILD_TIMEOUT, status=0):
    proc = subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True, text=True, timeout=timeout)
    for mark in SANITIZER_MARKS + ("terminate called",):
        assert mark not in proc.stderr, proc.stderr
    assert proc.returncode == status, f"exit status {proc.returncode}\n{proc.stdout}\n{proc.stderr}"
    return proc.stdout


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_call_ends_in_a_python_exception(name):
    code, expected = CASES[name]
    out = run_child(code, timeout=CTRL_C_TIMEOUT if name.startswith("ctrl_c") else CHILD_TIMEOUT)
    assert out.startswith(expected), out
    if "RUN" in out:  # the run in the other thread was never disturbed
        assert out.rstrip().endswith("RUN ENDED"), out


# ---- the request builder: every entry that runs the kernel checks and claims the same way ----

def _rc():
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", 1e3)
    b.add_capacitor("C", "out", "gnd", 1e-6)
    return b


def _cached(b):
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-6)
    return cache


def _off(t):
    return z.SwitchStateMask(0)


_WINDOW = z.SimulationOptions(0.0, 1e-5, 1e-6)

# name -> (takes a cache, call(graph, pool, builder, cache, **extra))
KERNEL_ENTRIES = {
    "run_transient": (True, lambda g, p, b, c, **kw: z.run_transient(c, g, p, _WINDOW, _off, **kw)),
    "run_transient_with_chain": (
        True, lambda g, p, b, c, **kw: z.run_transient_with_chain(c, g, p, _WINDOW, _off, z.CxxBlockChain(), 1e-6, **kw)),
    "steady_state": (True, lambda g, p, b, c, **kw: z.steady_state(c, g, p, _WINDOW, _off, 1e-5, **kw)),
    "run_transient_bdf1": (False, lambda g, p, b, c, **kw: z.run_transient_bdf1(b, _WINDOW, _off, **kw)),
    "compute_dc_op": (False, lambda g, p, b, c, **kw: z.compute_dc_op(g, p, z.SwitchStateMask(0))),
    "compute_dc_op_with_strategy": (
        False, lambda g, p, b, c, **kw: z.compute_dc_op_with_strategy(g, p, z.SwitchStateMask(0))),
    "run_mna_sweep": (False, lambda g, p, b, c, **kw: z.run_mna_sweep_kernel(g, p, z.SwitchStateMask(0), [1e3], 2, 1)),
}
TAKES_INITIAL_STATE = {"run_transient", "run_transient_with_chain", "steady_state"}


def _stale(call):
    b = _rc()
    cache = _cached(b)
    b.add_resistor("R2", "out", "gnd", 1e3)
    call(b.graph, b.pool, b, cache)


def _foreign_cache(call):
    b = _rc()
    call(b.graph, b.pool, b, _cached(_rc()))


def _foreign_pool(call):
    a, b = _rc(), _rc()
    b.add_resistor("R2", "out", "gnd", 1e3)
    call(a.graph, b.pool, a, _cached(a))


def _busy_cache(call):
    # The cache solves for a run in another thread, held there by its schedule.
    b = _rc()
    cache = _cached(b)
    started, stop = threading.Event(), threading.Event()

    def held(t):
        started.set()
        stop.wait(60)
        return z.SwitchStateMask(0)

    th = threading.Thread(target=z.run_transient, args=(cache, b.graph, b.pool, _WINDOW, held))
    th.start()
    started.wait(60)
    try:
        call(b.graph, b.pool, b, cache)
    finally:
        stop.set()
        th.join()


def _circuit_grown_during_the_call(call):
    b = _rc()

    def growing(t, x):
        b.add_resistor("R3", "out", "gnd", 1.0)

    call(b.graph, b.pool, b, _cached(b), step_observer=growing)


def _wrong_size(call):
    b = _rc()
    call(b.graph, b.pool, b, _cached(b), initial_state=np.zeros(1))


# case -> (whether it applies to an entry, given its name and whether it takes
# a cache; the case; the exception; the message after "<entry>: ")
BUILDER_CASES = {
    "stale cache": (lambda name, cache: cache, _stale, ValueError, STALE),
    "cache of another circuit": (lambda name, cache: cache, _foreign_cache, ValueError, ANOTHER_CACHE),
    "graph and pool of two circuits": (lambda name, cache: name != "run_transient_bdf1", _foreign_pool, ValueError,
                                       NOT_TOGETHER),
    "cache in use": (lambda name, cache: cache, _busy_cache, RuntimeError, CACHE_IN_USE),
    "initial state of the wrong length": (lambda name, cache: name in TAKES_INITIAL_STATE, _wrong_size, ValueError,
                                          "initial_state size mismatch"),
}


@pytest.mark.parametrize("entry, case", [(entry, case) for case, (applies, *_) in sorted(BUILDER_CASES.items())
                                          for entry, (takes_cache, _) in sorted(KERNEL_ENTRIES.items())
                                          if applies(entry, takes_cache)])
def test_every_kernel_entry_checks_and_claims_alike(entry, case):
    call = KERNEL_ENTRIES[entry][1]
    _, make, exc, message = BUILDER_CASES[case]
    # The transient entries report an initial state's length as the engine does.
    prefix = "run_transient" if case.startswith("initial") and entry != "steady_state" else entry
    with pytest.raises(exc) as info:
        make(call)
    assert str(info.value).startswith(f"{prefix}: {message}"), str(info.value)


# A run holds graph and pool for its whole length: growing the circuit from
# one of its callbacks is refused, whichever entry runs it.
@pytest.mark.parametrize("entry", ["run_transient", "run_transient_bdf1"])
def test_the_circuit_stays_claimed_for_the_whole_run(entry):
    with pytest.raises(RuntimeError, match="^CircuitBuilder::add_resistor: " + CIRCUIT_IN_USE):
        _circuit_grown_during_the_call(KERNEL_ENTRIES[entry][1])


# Runs still going in daemon threads when the script ends: each stops at its
# next poll or callback, and the process exits with the script's status
# (an interpreter that took its lock back after finalisation had begun
# aborted: "terminate called without an active exception").
def test_runs_in_flight_at_exit_end_with_the_scripts_status():
    code = (
        "opts = z.SimulationOptions(0, 100.0, DT); opts.record_every = 10**6\n"
        "native = z.make_pwm_switch_fn(0.0, 0.5, 0, 0)\n"
        "a, b, c = rc(), rc(), rc()\n"
        "runs = [lambda: z.run_transient(cached(a), a.graph, a.pool, opts, native),  # polls only\n"
        "        lambda: z.run_transient(cached(b), b.graph, b.pool, opts, off),  # a Python schedule\n"
        "        lambda: z.compute_dc_op_with_strategy(c.graph, c.pool, z.SwitchStateMask(0),"
        " z.DCStrategy.SourceStepping, ss_n_steps=10**12)]\n"
        "for run in runs:\n"
        "    threading.Thread(target=run, daemon=True).start()\n"
        "time.sleep(0.5)\n"
        "print('EXITING', flush=True)\n"
        "sys.exit(3)\n"
    )
    assert run_child(code, timeout=60, status=3) == "EXITING\n"


SWEEP_OF_ENDLESS_RUNS = PRELUDE + textwrap.dedent("""
    import concurrent.futures, zerkol
    def endless(k):
        b = rc()
        opts = z.SimulationOptions(0, 1e4, DT); opts.record_every = 10**9
        z.run_transient(cached(b), b.graph, b.pool, opts, z.make_pwm_switch_fn(0.0, 0.5, 0, 0))
        return {}
    print('START', flush=True)
    zerkol.sweep(endless, {'k': [1, 2]}, executor=EXECUTOR)
""")


def interrupt_child(code, times):
    """Runs code, sends Ctrl-C `times` times a second apart once it printed
    START; returns its stderr after checking that it ended by the signal."""
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "START\n"
        for _ in range(times):
            time.sleep(1.0)
            proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    for mark in SANITIZER_MARKS + ("terminate called", "Fatal Python error"):
        assert mark not in err, err
    assert proc.returncode == -signal.SIGINT, f"exit status {proc.returncode}\n{err}"
    assert "KeyboardInterrupt" in err
    return err


# Ctrl-C during a sweep on its own thread pool ends the sweep and the kernel
# runs of the points in flight: the interpreter then has no thread to wait
# for and exits.
def test_ctrl_c_during_a_sweep_ends_its_runs():
    interrupt_child(SWEEP_OF_ENDLESS_RUNS.replace("EXECUTOR", "None"), times=1)


# On the caller's own pool the points still run after Ctrl-C, and the
# interpreter waits for them at exit; a second Ctrl-C there stops them (the
# interpreter took its lock back after finalisation had begun and aborted).
def test_a_second_ctrl_c_while_exit_waits_for_a_sweep_ends_the_process_cleanly():
    interrupt_child(SWEEP_OF_ENDLESS_RUNS.replace("EXECUTOR", "concurrent.futures.ThreadPoolExecutor(2)"), times=2)


def test_yaml_fifo_is_refused_without_blocking(tmp_path):
    path = tmp_path / "pipe.yaml"
    os.mkfifo(path)
    with pytest.raises(RuntimeError) as err:
        z.load_yaml_file(str(path))
    assert str(err.value) == f"yaml::load_file: '{path}' is not a regular file"


def test_yaml_file_above_the_size_limit(tmp_path):
    path = tmp_path / "huge.yaml"
    with open(path, "wb") as f:
        f.truncate(16 * 2**20 + 1)  # sparse: nothing is written
    with pytest.raises(RuntimeError) as err:
        z.load_yaml_file(str(path))
    assert str(err.value) == (f"yaml::load_file: '{path}' holds 16777217 bytes, more than the 16777216 bytes a "
                              "circuit file may hold")


def test_options_written_by_a_callback_do_not_move_the_time_axis():
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", 1e3)
    b.add_capacitor("C", "out", "gnd", 1e-6)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-6)
    opts = z.SimulationOptions(0.0, 1e-5, 1e-6)

    def meddle(t, x):
        opts.dt = 5e-6
        opts.t_start = 1.0
        opts.t_end = 2.0

    res = z.run_transient(cache, b.graph, b.pool, opts, lambda t: z.SwitchStateMask(0), step_observer=meddle)
    assert res.times == pytest.approx([i * 1e-6 for i in range(11)], abs=1e-18)
    # RC charging with the trapezoidal rule at the intended dt, a = dt/(2RC):
    # the first step starts from zero capacitor current, v_1 = a/(1 + a); then
    # the error 1 - v shrinks by (1 - a)/(1 + a) per step.
    a = 1e-6 / (2 * 1e-3)
    v_out = [x[b.node_id_of("out")] for x in res.states]
    expected = [0.0] + [1 - ((1 - a) / (1 + a)) ** (n - 1) / (1 + a) for n in range(1, 11)]
    assert v_out == pytest.approx(expected, rel=1e-9, abs=1e-15)


@pytest.mark.parametrize("answer, accepted", [(True, True), (np.bool_(True), True), (None, False), (1, False),
                                              ("yes", False)])
def test_should_continue_must_answer_with_a_bool(answer, accepted):
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "gnd", 1.0)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-6)
    run = lambda: z.run_transient(cache, b.graph, b.pool, z.SimulationOptions(0.0, 1e-5, 1e-6),
                                  lambda t: z.SwitchStateMask(0), should_continue=lambda: answer)
    if accepted:
        assert run().num_steps == 11
    else:
        with pytest.raises(TypeError, match=r"^should_continue: must return a bool, returned " +
                           type(answer).__name__ + "$"):
            run()


def test_sequential_reuse_is_unchanged():
    # Marks last only as long as a run: the same objects serve run after run,
    # and the circuit may grow between runs once the cache is rebuilt.
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", 1e3)
    b.add_capacitor("C", "out", "gnd", 1e-6)
    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(1e-6)
    chain = z.CxxBlockChain()
    opts = z.SimulationOptions(0.0, 1e-5, 1e-6)
    for _ in range(2):
        z.run_transient_with_chain(cache, b.graph, b.pool, opts, lambda t: z.SwitchStateMask(0), chain, 1e-6)
        chain.add_gain(1.0, z.CxxInputRef.const_value(1.0), "y")
    b.add_resistor("R2", "out", "gnd", 1e3)
    cache.build(1e-6)
    res = z.run_transient(cache, b.graph, b.pool, opts, lambda t: z.SwitchStateMask(0))
    assert res.num_steps == 11 and chain.size() == 2


def bound_classes():
    classes = [getattr(z, n) for n in dir(z) if isinstance(getattr(z, n), type)
               and not hasattr(getattr(z, n), "__members__")]
    native = [type(z.make_pwm_switch_fn(1e3, 0.5, 0, 1)), type(z.CxxBlockChain().make_step_observer(1e-6)),
              type(z.CxxBlockChain().make_b_extra_fn(1))]
    return classes + native


# An instance made by __new__ alone holds no constructed C++ object; any
# method call on it would touch memory that was never initialised. Refused
# for every bound class and for a Python subclass of each, whether __new__ is
# called by name or through super() from the subclass's own __new__; the
# subclass still constructs through its class call.
@pytest.mark.parametrize("cls", bound_classes(), ids=lambda c: c.__qualname__)
def test_bare_new_is_refused_for_every_class_and_its_subclasses(cls):
    with pytest.raises(TypeError, match=r"^" + cls.__qualname__ + r"\.__new__\(\): an instance without __init__"):
        cls.__new__(cls)
    try:
        sub = type("Sub", (cls,), {})
    except TypeError:
        return  # a final class: no subclass can exist
    with pytest.raises(TypeError, match=r"^Sub\.__new__\(\): an instance without __init__"):
        sub.__new__(sub)
    grand = type("Grand", (sub,), {"__new__": lambda c, *a, **k: super(grand, c).__new__(c)})
    with pytest.raises(TypeError, match=r"^Grand\.__new__\(\): an instance without __init__"):
        grand()
    try:
        made = sub()
    except TypeError:
        return  # no constructor without arguments: nothing was made
    assert type(made) is sub


def test_subclass_with_init_constructs_and_works():
    class Builder(z.CircuitBuilder):
        def __init__(self, name):
            super().__init__()
            self.name = name

    class Mask(z.SwitchStateMask):
        pass

    b = Builder("divider").add_resistor("R", "a", "gnd", 1.0)
    m = Mask(2)
    m.set(1, True)
    assert b.name == "divider" and b.num_branches == 1 and m.get(1) and not m.get(0)
