import gc
import pathlib
import re
import weakref

import pytest

import _zerkol as z

RC = """
circuit:
  nodes: [in, out]
  devices:
    - {type: voltage_source, name: V1, V: 5, from: gnd, to: in}
    - {type: resistor, name: R1, R: 1000, from: in, to: out}
    - {type: capacitor, name: C1, C: 1e-6, from: out, to: gnd}
simulation:
  t_end: 5e-3
  dt: 1e-6
  enable_newton_lm: yes
"""


def listing(builder):
    return [(c["kind"], c["name"], c["nodes"], c["params"]) for c in builder.components()]


RC_LISTING = [
    ("voltage_source", "V1", (-1, 0), {"V": 5.0}),
    ("resistor", "R1", (0, 1), {"R_ohms": 1000.0}),
    ("capacitor", "C1", (1, -1), {"C_farads": 1e-6}),
]


def test_string_and_file_give_the_same_circuit(tmp_path):
    path = tmp_path / "rc.yaml"
    path.write_text(RC, encoding="utf-8")
    from_string = z.load_yaml_string(RC)
    from_file = z.load_yaml_file(str(path))
    assert listing(from_string.builder) == RC_LISTING
    assert listing(from_file.builder) == RC_LISTING


def test_keyword_names():
    assert listing(z.load_yaml_string(yaml_text=RC).builder) == RC_LISTING


def test_non_ascii_names_round_trip():
    lc = z.load_yaml_string("circuit: {devices: [{type: resistor, name: R\u03a9, R: 1, from: n\u00f6de, to: gnd}]}")
    assert lc.builder.name_of(0) == "R\u03a9"
    assert lc.builder.node_id_of("n\u00f6de") == 0


def test_builder_keeps_loaded_circuit_alive_and_is_not_a_copy():
    lc = z.load_yaml_string(RC)
    owner = weakref.ref(lc)
    builder = lc.builder
    assert builder is lc.builder
    builder.add_resistor("R2", "out", "gnd", 50.0)
    assert lc.builder.num_branches == 4
    del lc
    gc.collect()
    assert owner() is not None
    assert builder.num_branches == 4
    del builder
    gc.collect()
    assert owner() is None


def test_builder_is_read_only():
    lc = z.load_yaml_string(RC)
    with pytest.raises(AttributeError):
        lc.builder = z.CircuitBuilder()


def test_no_constructor():
    with pytest.raises(TypeError):
        z.LoadedCircuit()


def test_options_read_reference_and_assign_copy():
    lc = z.load_yaml_string(RC)
    assert (lc.options.t_end, lc.options.dt, lc.options.enable_newton_lm) == (5e-3, 1e-6, True)
    assert lc.options.max_event_iterations == 16
    lc.options.dt = 2e-6  # writes into the record
    assert lc.options.dt == 2e-6
    replacement = z.SimulationOptions(0.0, 1.0, 1e-3)
    lc.options = replacement
    replacement.dt = 5.0  # the record holds a copy
    assert (lc.options.t_end, lc.options.dt) == (1.0, 1e-3)


def test_docstrings():
    assert z.LoadedCircuit.__doc__ == (
        "Result of `load_yaml_*`: a populated `CircuitBuilder` + `SimulationOptions`."
    )
    assert z.load_yaml_string.__doc__.rstrip().endswith(
        "Parse a YAML circuit description from an in-memory string. Returns LoadedCircuit(builder, options)."
    )
    assert z.load_yaml_file.__doc__.rstrip().endswith(
        "Parse a YAML circuit description from disk. Returns LoadedCircuit(builder, options)."
    )


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("", "yaml::load_string: top-level YAML must be a map with 'circuit:' and optional 'simulation:'"),
        ("simulation: {dt: 1e-6}", "yaml::load_string: missing required top-level key 'circuit:'"),
        ("circuit: {devices: {}}", "yaml::load_string: missing required key 'circuit.devices:' (must be a sequence)"),
        ("circuit: {devices: [{type: resistor, name: R1, from: a, to: b}]}",
         "yaml::load: device 'R1' is missing required field 'R'"),
        ("circuit: {devices: [{R: 1}]}", "yaml::load: device #0 is missing required field 'type'"),
    ],
)
def test_loader_errors_are_runtime_errors_with_the_loader_message(text, message):
    with pytest.raises(RuntimeError) as info:
        z.load_yaml_string(text)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("text", "pattern"),
    [
        ("circuit: [", r"yaml::load_string: malformed YAML \u2014 yaml-cpp: error at line \d+, column \d+: .+"),
        ("[" * 100000, r"yaml::load_string: malformed YAML \u2014 .+"),
        ("circuit: {devices: [{type: resistor, R: ten, from: a, to: b}]}",
         r"yaml-cpp: error at line 1, column \d+: bad conversion \(device #0 \(resistor\), field 'R': 'ten' is not "
         r"a number; values are plain SI numbers without units \(1e-3 for 1 mH, 4\.7e-6 for 4\.7 uF\)\)"),
        ("circuit:\n  devices:\n    - {type: inductor, name: L1, L: 1mH, from: a, to: b}",
         r"yaml-cpp: error at line 3, column \d+: bad conversion \(device 'L1', field 'L': '1mH' is not a number; "
         r"values are plain SI numbers without units .*\)"),
        ("circuit: {devices: []}\nsimulation: {max_newton_iterations: -3}",
         r"yaml-cpp: error at line 2, column \d+: bad conversion \(simulation\.max_newton_iterations: '-3' is not a "
         r"non-negative whole number\)"),
    ],
)
def test_library_errors_reach_python_as_runtime_errors(text, pattern):
    with pytest.raises(RuntimeError) as info:
        z.load_yaml_string(text)
    assert re.fullmatch(pattern, str(info.value))


def test_file_errors_name_the_path(tmp_path):
    missing = str(tmp_path / "missing.yaml")
    with pytest.raises(RuntimeError) as info:
        z.load_yaml_file(missing)
    assert str(info.value) == f"yaml::load_file: could not open '{missing}'"

    bad = tmp_path / "bad.yaml"
    bad.write_text("circuit: {devices: [{type: Resistor}]}\n", encoding="utf-8")
    with pytest.raises(RuntimeError) as info:
        z.load_yaml_file(str(bad))
    assert str(info.value).startswith(f"yaml::load_file('{bad}'): yaml::load: device #0 (Resistor) has unknown type")


EXAMPLE_CIRCUITS = sorted((pathlib.Path(__file__).resolve().parents[2] / "examples" / "circuits").glob("*.yaml"))


@pytest.mark.parametrize("path", EXAMPLE_CIRCUITS, ids=lambda p: p.stem)
def test_example_circuits_load(path):
    loaded = z.load_yaml_file(str(path))
    assert loaded.builder.num_branches >= 4
    assert loaded.builder.node_id_of("out") >= 0
    assert loaded.options.valid()
