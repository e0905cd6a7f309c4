"""Hostile calls end in a Python exception, never in a crash, a hang or a
silently wrong result: bare __new__ on subclasses, should_continue answers
that are not bools, circuit file paths that are not circuit files.
"""
import os
import pathlib

import numpy as np
import pytest

import _zerkol as z

BUCK = pathlib.Path(__file__).resolve().parents[2] / "examples" / "circuits" / "buck.yaml"


@pytest.mark.parametrize("path, message", [
    (str(BUCK) + "\x00.evil", "yaml::load_file: the path contains a NUL character; the system would open only the "
                              "part before it"),
    ("/dev/zero", "yaml::load_file: '/dev/zero' is not a regular file"),
])
def test_yaml_file_paths_that_are_not_circuit_files(path, message):
    with pytest.raises(RuntimeError) as err:
        z.load_yaml_file(path)
    assert str(err.value) == message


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
