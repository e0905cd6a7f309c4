"""Load a converter from its YAML description and simulate it.

The YAML file carries the circuit, the simulation window and the switching
(its `switching:` section drives the buck's MOSFET S1 by name); a duty given
on the command line replaces the file's PWM.

    python examples/yaml_circuit.py [path/to/circuit.yaml] [duty]
"""
import pathlib
import sys

import zerkol

HERE = pathlib.Path(__file__).resolve().parent
PWM_FREQUENCY = 100e3


def main() -> None:
    path = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "circuits" / "buck.yaml"
    circuit = zerkol.load(path)
    opts = circuit.options
    assert opts is not None
    print(f"{path.name}: {len(circuit.components)} branches, {len(circuit.node_names)} nodes, "
          f"switches {circuit.switch_names}; window {opts.t_start:g}..{opts.t_end:g} s, dt {opts.dt:g} s")

    switching = None
    duty = float(sys.argv[2]) if len(sys.argv) > 2 else None
    if duty is not None:
        # The carrier is delayed by half a step so that no PWM edge lands on
        # a time point, where rounding would decide it.
        switching = zerkol.switching.pwm(circuit, circuit.switch_names[0], PWM_FREQUENCY, duty, opts.dt / 2)
    result = zerkol.simulate(circuit, switching=switching)

    tail = result.t >= opts.t_end - 0.2 * (opts.t_end - opts.t_start)
    v_out = result["v(out)"][tail]
    print(f"{result.num_steps} samples, {sum(result.kernel_result.event_iteration_count)} diode event iterations")
    print(f"v(out) over the last fifth of the window: mean {v_out.mean():.3f} V, "
          f"ripple {(v_out.max() - v_out.min()) * 1e3:.1f} mV peak to peak")
    print(f"i(L1) mean {result['i(L1)'][tail].mean():.3f} A, i(D1) mean {result.i('D1')[tail].mean():.3f} A")


if __name__ == "__main__":
    main()
