import cmath
import math

import pytest

import _zerkol as z

# ---- bound surface -------------------------------------------------------

def _parameters(func):
    """(name, default or None) pairs parsed from the signature line of the docstring."""
    line = func.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1: line.rindex(") ->")]
    params, depth, start = [], 0, 0
    for i, ch in enumerate(inner + ","):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            params.append(inner[start:i].strip())
            start = i + 1
    out = []
    for p in params:
        name = p.split(":")[0].strip()
        default = p.split(" = ")[1] if " = " in p else None
        out.append((name, default))
    return out


SURFACE = [
    (
        "run_transient_bdf1",
        "BDF1 (implicit Euler) transient simulation. Use when the trapezoidal path rings on stiff problems "
        "\u2014 BDF1 is L-stable (adds artificial damping that kills numerical oscillation). Slower than trap "
        "because it assembles + factors per step; intended for ROBUSTNESS over speed.",
        [("builder", None), ("opts", None), ("switch_fn", None), ("b_extra_fn", "None"),
         ("start_from_dc_op", "False"), ("step_observer", "None")],
    ),
    (
        "run_mna_sweep_kernel",
        "Direct kernel AC sweep via complex sparse LU at each frequency. Returns a MnaSweepKernelResult with "
        "parallel freqs/H arrays.",
        [("graph", None), ("pool", None), ("mask", None), ("freqs", None), ("input_state_idx", None),
         ("output_node_idx", None)],
    ),
]


@pytest.mark.parametrize("name, description, params", SURFACE, ids=[s[0] for s in SURFACE])
def test_entry_point_signature_and_description(name, description, params):
    func = getattr(z, name)
    assert func.__doc__.split("\n\n", 1)[1].strip() == description
    assert _parameters(func) == params


def test_sweep_result_class():
    assert z.MnaSweepKernelResult.__doc__ == (
        "Kernel-side MNA AC sweep result. `freqs` and `H` are parallel arrays; `H` is complex."
    )
    with pytest.raises(TypeError):
        z.MnaSweepKernelResult()
    for member in ("freqs", "H"):
        prop = getattr(z.MnaSweepKernelResult, member)
        assert isinstance(prop, property) and prop.fset is None


# ---- AC sweep ------------------------------------------------------------

R, C = 1e3, 1e-6


@pytest.fixture
def rc_lowpass():
    b = z.CircuitBuilder()
    b.add_voltage_source("V", "in", "gnd", 1.0).add_resistor("R", "in", "out", R).add_capacitor("C", "out", "gnd", C)
    source_row = b.pool.branch_var_id_for_source(0, b.graph)
    return b, source_row, b.node_id_of("out")


def test_sweep_rc_lowpass(rc_lowpass):
    b, source_row, out = rc_lowpass
    freqs = [1e4, 0.0, 1.0 / (2 * math.pi * R * C), 10.0]
    res = z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(0), freqs, source_row, out)
    assert res.freqs == freqs
    assert all(type(h) is complex for h in res.H)
    for f, h in zip(res.freqs, res.H):
        expected = 1.0 / (1.0 + 2j * math.pi * f * R * C)
        assert h == pytest.approx(expected, rel=1e-9)
        assert cmath.phase(h) == pytest.approx(cmath.phase(expected), abs=1e-9)
    assert abs(res.H[2]) == pytest.approx(1 / math.sqrt(2), rel=1e-12)
    # Each read is a fresh list.
    res.H.clear()
    assert len(res.H) == len(freqs)


def test_sweep_errors(rc_lowpass):
    b, source_row, out = rc_lowpass
    n = b.pool.state_size(b.graph)
    empty = z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(0), [], source_row, out)
    assert empty.freqs == [] and empty.H == []
    for idx in [(n, out), (source_row, n)]:
        with pytest.raises(RuntimeError, match=r"^run_mna_sweep: input/output index out of range$"):
            z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(0), [1.0], *idx)
    with pytest.raises(TypeError):
        z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(0), [1.0], -1, out)
    b.add_switch("S", "out", "x", 1.0, 0.0)  # open with g_off = 0: node x floats
    with pytest.raises(RuntimeError, match=r"^run_mna_sweep: complex factorisation failed at f=2\.500000$"):
        z.run_mna_sweep_kernel(b.graph, b.pool, z.SwitchStateMask(1), [2.5, 5.0], source_row, out)
