import glob
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import _zerkol


def test_module_attributes():
    assert _zerkol.__version__ == "0.1.0"
    assert _zerkol.__doc__ == (
        "Zerkol kernel \u2014 PWL state-space cache, trapezoidal companion, Newton, "
        "and the high-level CircuitBuilder API."
    )


def test_standard_exceptions_are_translated():
    with pytest.raises(ValueError, match="at most 64 switches; got 65"):
        _zerkol.SwitchStateMask(65)
    with pytest.raises(IndexError, match='node "nope" was never registered'):
        _zerkol.CircuitBuilder().node_id_of("nope")


def _other_interpreter():
    """A CPython of another minor version on this machine, or None."""
    roots = [os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))]
    candidates = []
    for root in roots:
        candidates += sorted(glob.glob(os.path.join(root, "versions", "3.1[0-2]*", "bin", "python3.1[0-2]")))
    candidates += [shutil.which(f"python3.{minor}") for minor in (12, 11, 10)]
    return next((c for c in candidates if c and os.access(c, os.X_OK)), None)


def test_other_python_version_is_refused(tmp_path):
    other = _other_interpreter()
    if other is None:
        pytest.skip("no Python other than 3.13 on this machine")
    tag = subprocess.run(
        [other, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()
    shutil.copy(_zerkol.__file__, tmp_path / f"_zerkol{tag}")
    # Lazy binding lets the module's entry point run (and refuse) before the
    # loader would trip over symbols that only the 3.13 API has.
    code = "import os, sys; sys.setdlopenflags(os.RTLD_LAZY); import _zerkol"
    proc = subprocess.run([other, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    version = subprocess.run([other, "-c", "import sys; print(sys.version)"], capture_output=True,
                             text=True, check=True).stdout.strip()
    assert last == (
        "ImportError: Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {version}."
    )


def test_import_in_subinterpreter_is_refused():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        excinfo = interpreters.run_string(interp, "import _zerkol")
    finally:
        interpreters.destroy(interp)
    assert excinfo is not None
    assert excinfo.type.__name__ == "ImportError"


def test_extension_suffix_matches_running_interpreter():
    assert _zerkol.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    assert sys.version_info[:2] == (3, 13)
