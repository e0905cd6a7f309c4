"""Type stubs of the kernel module: generated at build time, in sync with it."""
import pathlib
import re
import subprocess
import sys

import pytest

import _zerkol

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = pathlib.Path(_zerkol.__file__).parent


def installed_stub():
    return (MODULE_DIR / "_zerkol.pyi").read_text(encoding="utf-8")


def test_stub_is_installed_beside_the_module_and_as_a_stub_package():
    text = installed_stub()
    assert (MODULE_DIR / "_zerkol-stubs" / "__init__.pyi").read_text(encoding="utf-8") == text
    assert (MODULE_DIR / "_zerkol-stubs" / "py.typed").exists()
    names = re.search(r"^__all__: list\[str\] = \[(.*)\]$", text, re.M).group(1)
    public = sorted(n for n in dir(_zerkol) if not n.startswith("_"))
    assert sorted(n.strip("' ") for n in names.split(",")) == public


def test_stub_matches_a_fresh_generation(tmp_path):
    pytest.importorskip("pybind11_stubgen")
    subprocess.run([sys.executable, str(ROOT / "scripts" / "generate_stubs.py"), str(tmp_path), str(MODULE_DIR)],
                   check=True, capture_output=True, timeout=300)
    assert (tmp_path / "_zerkol.pyi").read_text(encoding="utf-8") == installed_stub()


def test_stub_is_valid_python_with_the_run_hooks():
    text = installed_stub()
    compile(text, "_zerkol.pyi", "exec")  # a keyword parameter (from) would not compile
    for run in ("run_transient", "run_transient_with_chain", "run_transient_bdf1"):
        signature = re.search(rf"^def {run}\((.*)\) -> SimulationResult:$", text, re.M).group(1)
        assert signature.endswith("progress: collections.abc.Callable[[float], None] | None = None")
    assert "def graph(self) -> Graph:" in text and "zerkol::" not in text
