import gc
import inspect

import pytest

import _zerkol as z


def test_mask_basics():
    m = z.SwitchStateMask()
    assert m.size == 0
    assert repr(m) == "SwitchStateMask(0b0 N=0)"
    m3 = z.SwitchStateMask(3)
    m3.set(2, True)
    assert repr(m3) == "SwitchStateMask(0b100 N=3)"
    assert m3.get(2) is True and m3.get(0) is False
    assert m3.to_string() == "0b100 N=3"
    assert z.SwitchStateMask(3) != z.SwitchStateMask(3)  # identity comparison only


@pytest.mark.parametrize("bad", [-1, -64])
def test_mask_rejects_negative_counts_and_indices(bad):
    with pytest.raises(TypeError):
        z.SwitchStateMask(bad)
    with pytest.raises(TypeError):
        z.SwitchStateMask(4).set(bad, True)


def test_mask_index_past_the_word():
    m = z.SwitchStateMask(64)
    m.set(63, True)
    assert m.get(63)
    assert m.get(64) is False
    with pytest.raises(ValueError, match="switch index 64 is out of range"):
        m.set(64, True)
    with pytest.raises(ValueError, match=r"^SwitchStateMask supports at most 64 switches; got 65\. Larger"):
        z.SwitchStateMask(65)


def test_ideal_diode_params():
    a = z.IdealDiodeParams()
    b = z.IdealDiodeParams(V_F0=0.7, R_d=0.01, G_off=1e-9, kappa=20.0)
    for name in ("V_F0", "R_d", "G_off", "kappa"):
        assert getattr(a, name) == getattr(b, name)
    a.kappa = 5.0
    assert a.kappa == 5.0


def test_builder_chains_and_returns_itself():
    b = z.CircuitBuilder()
    assert b.add_resistor("R1", "a", "gnd", 10.0) is b
    assert b.add_capacitor("C1", "a", "gnd", 1e-6) is b
    assert b.num_branches == 2
    assert b.graph.num_nodes == 1
    assert b.graph.num_branches == 2


def test_from_is_a_positional_parameter_name():
    b = z.CircuitBuilder()
    b.add_resistor("R", **{"from": "x", "to": "y", "R_ohms": 4.0})
    assert b.components()[0]["nodes"] == (0, 1)
    assert "from" in b.add_voltage_source.__doc__


def test_graph_views():
    b = z.CircuitBuilder()
    b.add_resistor("R", "a", "gnd", 1.0).add_switch("S", "a", "b", 1e3, 1e-9)
    branches = b.graph.branches
    assert branches == [
        {"id": 0, "from_": 0, "to": -1, "kind": z.BranchKind.PassiveLinear},
        {"id": 1, "from_": 0, "to": 1, "kind": z.BranchKind.Switch},
    ]
    assert list(branches[0]) == ["id", "from_", "to", "kind"]
    assert b.graph.nodes == [{"id": 0, "name": "a"}, {"id": 1, "name": "b"}]
    assert b.graph.num_switches == 1
    assert b.ground() == -1 and z.Graph.ground() == -1 and b.graph.ground() == -1


def test_listing_shapes():
    b = z.CircuitBuilder()
    assert b.components() == []
    assert b.position_hints() == {-1: "ground"}
    b.add_mosfet_with_body_diode("Q1", "d", "s")
    comps = b.components()
    assert [list(c) for c in comps] == [["kind", "name", "nodes", "params", "branch_id"]] * 2
    assert comps[0]["kind"] == "switch" and comps[0]["params"] == pytest.approx({"g_on": 1000.0, "g_off": 1e-9})
    assert comps[1] == {"kind": "diode", "name": "Q1_body", "nodes": (1, 0),
                        "params": {"g_on": 1000.0, "g_off": 1e-9, "V_th": 0.7}, "branch_id": 1}
    assert list(b.position_hints().items()) == [(0, "internal"), (1, "internal"), (-1, "ground")]
    assert b.node_position_hint(-1) == "ground" and b.node_position_hint(7) == "internal"
    assert b.name_of(1) == "Q1_body" and b.name_of(99) == ""


def test_pool_lookups():
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "a", "gnd", 5.0).add_current_source("I", "a", "gnd", 1.0)
    b.add_inductor("L", "a", "b", 1e-3)
    g, pool = b.graph, b.pool
    assert pool.branch_var_id_for_source(0, g) == g.num_nodes + 0
    assert pool.branch_var_id_for_inductor(2, g) == g.num_nodes + 1
    assert pool.state_size(g) == 4
    assert pool.has_nonlinear_devices() is False
    with pytest.raises(IndexError, match=r"^DevicePool::branch_var_id_for_source: branch 1 is not a VoltageSource$"):
        pool.branch_var_id_for_source(1, g)
    with pytest.raises(IndexError, match=r"^DevicePool::branch_var_id_for_inductor: branch 0 is not an Inductor$"):
        pool.branch_var_id_for_inductor(0, g)


@pytest.mark.parametrize("cls", [z.Graph, z.DevicePool])
def test_views_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_graph_and_pool_keep_the_builder_alive():
    b = z.CircuitBuilder()
    b.add_resistor("R", "a", "b", 1.0)
    graph, pool = b.graph, b.pool
    del b
    gc.collect()
    assert graph.nodes == [{"id": 0, "name": "a"}, {"id": 1, "name": "b"}]
    assert pool.state_size(graph) == 2


def test_branch_kind_enum():
    assert [(k.name, k.value) for k in z.BranchKind.__members__.values()] == [
        ("PassiveLinear", 0), ("Source", 1), ("Switch", 2), ("Nonlinear", 3)]
    assert int(z.BranchKind.Switch) == 2
    assert not hasattr(z, "PassiveLinear")


def test_defaults_and_docstrings():
    b = z.CircuitBuilder
    assert b.node.__doc__.strip().endswith('Look up or create a node by name. "gnd" / "GND" / "0" alias to ground.')
    assert "mutual inductance M = k\u00b7\u221a(L_p\u00b7L_s)" in b.add_transformer.__doc__
    assert "add_pulse_voltage_source(self: _zerkol.CircuitBuilder, name: str, from: str, to: str" in \
        b.add_pulse_voltage_source.__doc__
    for text in ("period: typing.SupportsFloat | typing.SupportsIndex = 0.0",
                 "fall_time: typing.SupportsFloat | typing.SupportsIndex = 0.0"):
        assert text in b.add_pulse_voltage_source.__doc__
    assert "with_body_diode: bool = False" in b.add_mosfet_level1.__doc__
    assert z.CircuitBuilder.graph.__doc__ == "Const ref to the internal Graph."
    assert z.SwitchStateMask.size.__doc__ == "Number of switches in this mask."
    assert inspect.getdoc(z.Graph).startswith("Zerkol topology graph.")
