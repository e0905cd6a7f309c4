"""Writes _zerkol.pyi for the module just built (run by the build, with the
module's directory on PYTHONPATH): pybind11-stubgen, then two repairs.

- A signature rendered before the class it names was registered carries the
  C++ name (``zerkol::topology::Graph``): it becomes the Python class name.
- Bound classes refuse a bare ``Cls.__new__(Cls)`` through a ``__new__`` of
  their own, which stubgen renders as returning ``Any``; dropped, so that
  ``Cls(...)`` types as ``Cls``.
- A parameter named by a Python keyword (``from``) can only be passed by
  position: it becomes ``from_``, positional-only (PEP 570 ``/``).
- A bare ``list`` or ``dict`` result (a list of dicts built by hand) gets
  ``Any`` type arguments.
- A parameter without a default after one with a default (a binding that
  gives a middle parameter a default) makes the earlier defaults unusable by
  position: they are dropped from the stub.

    python scripts/generate_stubs.py OUTPUT_DIR
"""
import pathlib
import re
import subprocess
import sys
import keyword
import tempfile

MODULE = "_zerkol"


def split_params(inner: str) -> list[str]:
    params, depth, current = [], 0, ""
    for ch in inner:
        depth += (ch in "[(") - (ch in "])")
        if ch == "," and depth == 0:
            params.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        params.append(current.strip())
    return params


def repair_def(line: str) -> str:
    match = re.match(r"^(\s*def \w+\()(.*)(\) -> .*:)$", line)
    if not match:
        return line
    params = split_params(match.group(2))
    names = [p.split(":")[0].split("=")[0].strip() for p in params]
    last_keyword = max((i for i, n in enumerate(names) if keyword.iskeyword(n)), default=-1)
    if last_keyword >= 0:
        params = [re.sub(r"^(\w+)", r"\1_", p) if keyword.iskeyword(n) else p for p, n in zip(params, names)]
        params.insert(last_keyword + 1, "/")
    last_required = max((i for i, p in enumerate(params) if p != "/" and "=" not in p and not p.startswith("*")),
                        default=-1)
    params = [p.split(" = ")[0] if i < last_required else p for i, p in enumerate(params)]
    return match.group(1) + ", ".join(params) + match.group(3)


def main() -> int:
    out_dir = pathlib.Path(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "pybind11_stubgen", MODULE, "--output-dir", tmp, "--exit-code",
             "--numpy-array-use-type-var", "--enum-class-locations", f"DCStrategy:{MODULE}",
             "--ignore-invalid-expressions", "zerkol::", "--print-invalid-expressions-as-is"],
            check=True)
        text = (pathlib.Path(tmp) / f"{MODULE}.pyi").read_text(encoding="utf-8")
    text = re.sub(r"\bzerkol::(?:\w+::)*(\w+)", r"\1", text)
    text = re.sub(r"\n( +)@staticmethod\n\1def __new__\(\*args, \*\*kwargs\) -> typing\.Any:\n\1    \.\.\.", "", text)
    text = text.replace("-> list:", "-> list[typing.Any]:").replace("-> dict:", "-> dict[typing.Any, typing.Any]:")
    text = "\n".join(repair_def(line) for line in text.split("\n"))
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / f"{MODULE}.pyi").write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
