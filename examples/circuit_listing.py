"""Describe a synchronous buck converter and print what the kernel made of it.

The component listing, the node ids and the numbering of the state vector are
what every later analysis (DC point, transient, AC sweep) works with.
"""
import _zerkol as z


def build_synchronous_buck() -> z.CircuitBuilder:
    b = z.CircuitBuilder()
    (b.add_voltage_source("Vin", "in", "gnd", 48.0)
      .add_mosfet("Q_hs", "in", "sw")           # switch index 0
      .add_mosfet("Q_ls", "sw", "gnd")          # switch index 1
      .add_inductor("L1", "sw", "out", 22e-6)
      .add_capacitor("C1", "out", "gnd", 100e-6)
      .add_resistor("R_load", "out", "gnd", 1.0))
    return b


def main() -> None:
    b = build_synchronous_buck()
    g, pool = b.graph, b.pool
    print(f"{z.__doc__}\nversion {z.__version__}\n")
    print("Components:")
    for c in b.components():
        params = ", ".join(f"{k}={v:g}" for k, v in c["params"].items())
        print(f"  [{c['branch_id']}] {c['kind']:<15} {c['name']:<7} nodes={c['nodes']}  {params}")
    print("\nNodes:")
    for node in g.nodes:
        print(f"  {node['name']:<4} -> id {node['id']}")
    print(f"  gnd  -> id {b.ground()}")
    print(f"\nState vector ({pool.state_size(g)} entries):")
    for node in g.nodes:
        print(f"  x[{node['id']}] = v({node['name']})")
    print(f"  x[{pool.branch_var_id_for_source(0, g)}] = i(Vin)")
    print(f"  x[{pool.branch_var_id_for_inductor(3, g)}] = i(L1)")
    print(f"\nSwitch-state mask width: {g.num_switches} (e.g. {z.SwitchStateMask(g.num_switches)})")


if __name__ == "__main__":
    main()
