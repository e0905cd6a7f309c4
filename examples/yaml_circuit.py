"""Load a converter from its YAML description and simulate it.

The YAML file carries both the circuit and the simulation window; the switch
schedule (a PWM on switch index 0, the high-side MOSFET of the buck) is
supplied here, since a circuit file describes no control.

    python examples/yaml_circuit.py [path/to/circuit.yaml] [duty]
"""
import pathlib
import sys

import numpy as np

import _zerkol as z

HERE = pathlib.Path(__file__).resolve().parent
PWM_FREQUENCY = 100e3


def main() -> None:
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "circuits" / "buck.yaml"
    duty = float(sys.argv[2]) if len(sys.argv) > 2 else 0.25

    loaded = z.load_yaml_file(str(path))
    b, opts = loaded.builder, loaded.options
    print(f"{path.name}: {b.num_branches} branches, {b.graph.num_nodes} nodes, "
          f"{b.graph.num_switches} switches; window {opts.t_start:g}..{opts.t_end:g} s, dt {opts.dt:g} s")

    cache = z.PwlStateSpaceCache(b.graph, b.pool)
    cache.build(opts.dt)
    # Diodes take switch indices too; the engine settles their state by event
    # iteration, whatever the schedule says for them. The carrier is delayed
    # by half a step so that no PWM edge lands on a time point: an edge on the
    # grid is decided by rounding, and the on-time then jitters by one step
    # from period to period.
    switch_fn = z.make_pwm_switch_fn(PWM_FREQUENCY, duty, 0, b.graph.num_switches, opts.dt / 2)
    result = z.run_transient(cache, b.graph, b.pool, opts, switch_fn)

    times = result.time_array
    v_out = result.state_array[:, b.node_id_of("out")]
    tail = times >= opts.t_end - 0.2 * (opts.t_end - opts.t_start)
    print(f"{result.num_steps} samples, {sum(result.event_iteration_count)} diode event iterations")
    print(f"v(out) over the last fifth of the window: mean {v_out[tail].mean():.3f} V, "
          f"ripple {np.ptp(v_out[tail]) * 1e3:.1f} mV peak to peak")
    dc_inputs = [c["params"]["V"] for c in b.components() if c["kind"] == "voltage_source"]
    if dc_inputs:
        print(f"ideal buck output D*Vin = {duty * dc_inputs[0]:.3f} V")


if __name__ == "__main__":
    main()
