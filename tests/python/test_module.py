import _zerkol


def test_module_attributes():
    assert _zerkol.__version__ == "0.1.0"
    assert _zerkol.__doc__ == (
        "Zerkol kernel \u2014 PWL state-space cache, trapezoidal companion, Newton, "
        "and the high-level CircuitBuilder API."
    )
