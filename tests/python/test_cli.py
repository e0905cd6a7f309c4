"""The command line, run as a user would: python -m zerkol in a subprocess."""
import csv
import pathlib
import subprocess
import sys

import pytest

BUCK = pathlib.Path(__file__).resolve().parents[2] / "examples" / "circuits" / "buck.yaml"


def zerkol(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "zerkol", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=300, stdin=subprocess.DEVNULL)


def test_run_writes_csv_and_plot(tmp_path):
    out_csv, out_png = tmp_path / "out.csv", tmp_path / "out.png"
    p = zerkol("run", BUCK, "--t-end", "2e-4", "--signals", "v(out),i(L1),v(vin,sw)", "--csv", out_csv,
               "--plot", out_png)
    assert p.returncode == 0, p.stderr
    assert p.stderr == ""
    assert "2001 steps" in p.stdout and "wall time" in p.stdout
    for name in ("v(out)", "i(L1)", "v(vin,sw)"):
        line = next(line for line in p.stdout.splitlines() if line.strip().startswith(name))
        assert all(word in line for word in ("mean", "rms", "min", "max"))
    with open(out_csv, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["t", "v(out)", "i(L1)", "v(vin,sw)"]
    assert len(rows) == 2002 and float(rows[-1][0]) == pytest.approx(2e-4)
    assert out_png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_run_windows_and_decimates_csv_and_plot(tmp_path):
    out_csv, out_png = tmp_path / "out.csv", tmp_path / "out.png"
    p = zerkol("run", BUCK, "--t-end", "2e-4", "--signals", "v(out),i(L1)", "--csv", out_csv, "--plot", out_png,
               "--every", "7", "--from", "4.995e-5", "--to", "1.5e-4")
    assert p.returncode == 0, p.stderr
    with open(out_csv, newline="") as f:
        rows = list(csv.reader(f))
    # Points 500..1500 of the 1e-7 grid, every 7th: 500, 507, ..., 1494.
    times = [float(row[0]) for row in rows[1:]]
    assert rows[0] == ["t", "v(out)", "i(L1)"] and len(times) == 143
    assert times[0] == pytest.approx(5e-5) and times[-1] == pytest.approx(1.494e-4)
    assert out_png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The values are the run's, to the 9 digits written.
    import numpy as np

    import zerkol as package

    res = package.simulate(BUCK, t_end=2e-4)
    data = np.array([[float(v) for v in row] for row in rows[1:]])
    np.testing.assert_allclose(data[:, 1], res.v("out")[500:1501:7], rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(data[:, 2], res.i("L1")[500:1501:7], rtol=1e-8, atol=1e-12)


def test_run_defaults_to_the_state_signals():
    p = zerkol("run", BUCK, "--t-end", "1e-5")
    assert p.returncode == 0, p.stderr
    for name in ("v(vin)", "v(sw)", "v(out)", "i(Vin)", "i(L1)"):
        assert f"  {name} " in p.stdout


def test_info_lists_nodes_branches_and_state_numbering():
    p = zerkol("info", BUCK)
    assert p.returncode == 0, p.stderr
    text = p.stdout
    assert "    0  vin" in text and "    2  out" in text
    assert "S1" in text and "switch bit 0" in text and "switch bit 1" in text
    assert "    3  i(Vin)" in text and "    4  i(L1)" in text
    assert "pwm: switch=S1, frequency=100e3, duty=0.25, phase=5e-8" in text


def test_draw_writes_the_picture(tmp_path):
    p = zerkol("draw", BUCK, tmp_path / "buck.svg")
    assert p.returncode == 0, p.stderr
    svg = (tmp_path / "buck.svg").read_text()
    assert svg.lstrip().startswith("<svg") or "<svg" in svg[:500]
    for label in ("S1", "D1", "L1", "22 µH", "100 µF", "Rload", "48 V", "out"):
        assert label in svg


@pytest.mark.parametrize("args, message", [
    (("run", "missing.yaml"), "no such file"),
    (("run", BUCK, "--dt", "fast"), "invalid float value"),
    (("run", BUCK, "--t-end", "1e-5", "--signals", "v(outt)"), "did you mean 'v(out)'"),
    (("run", BUCK, "--t-end", "-1"), "t_end must be after t_start"),
    (("frobnicate", BUCK), "invalid choice"),
    (("info",), "required"),
    (("draw", BUCK, "buck.gif"), "must end in .svg or .png"),
    (("run", BUCK, "--every", "0"), "--every must be at least 1"),
    (("run", BUCK, "--from", "2e-4", "--to", "1e-4"), "--from 0.0002 is after --to 0.0001"),
    (("run", BUCK, "--losses"), "--losses needs a thermal: section in the circuit file"),
])
def test_errors_exit_2_with_one_line(tmp_path, args, message):
    p = zerkol(*args, cwd=tmp_path)
    assert p.returncode == 2
    assert p.stdout == ""
    lines = p.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("python -m zerkol") and message in lines[0], p.stderr
    assert "Traceback" not in p.stderr


def test_run_prints_the_losses_its_thermal_section_describes(tmp_path):
    devices = BUCK.parents[1] / "devices"
    path = tmp_path / "buck.yaml"
    path.write_text(BUCK.read_text() + f"""
thermal:
  ambient_C: 40
  devices:
    S1: {{file: {devices / "mosfet_100v.yaml"}}}
    D1: {{file: {devices / "mosfet_100v.yaml"}, part: diode, temperature_C: 100}}
""")
    p = zerkol("run", path, "--t-end", "2e-4", "--signals", "v(out)", "--losses", "--from", "1e-4")
    assert p.returncode == 0 and p.stderr == "", p.stderr
    lines = p.stdout.splitlines()
    start = lines.index("losses over t = 0.0001 .. 0.0002 s (W), junction temperatures (degC):")
    header, s1, d1, total, meters = lines[start + 1:start + 6]
    assert header.split() == ["device", "conduction", "turn_on", "turn_off", "recovery", "total", "T_j", "end",
                              "T_j", "max"]
    assert s1.split()[0] == "S1" and d1.split()[0] == "D1" and total.split()[0] == "all"
    s1_total, d1_total = float(s1.split()[5]), float(d1.split()[5])
    assert s1_total > 0 and d1_total > 0 and float(total.split()[5]) == pytest.approx(s1_total + d1_total, rel=1e-4)
    # The switch heats from 40 degC; the diode is held at 100.
    assert 40 < float(s1.split()[6]) <= float(s1.split()[7]) and d1.split()[6:] == ["100", "100"]
    assert meters.startswith("absorbed (a source delivering power absorbs a negative one): Vin -")
    assert ", Rload " in meters


def test_a_bad_file_exits_2(tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("circuit:\n  devices:\n    - {type: resistor, name: R1, from: a, to: b}\n")
    p = zerkol("run", bad)
    assert p.returncode == 2 and "missing required field 'R'" in p.stderr and len(p.stderr.splitlines()) == 1


def test_file_warnings_are_one_line_each(tmp_path):
    text = BUCK.read_text().replace("max_event_iterations", "max_event_iteration")
    path = tmp_path / "buck.yaml"
    path.write_text(text)
    p = zerkol("run", path, "--t-end", "1e-5", "--signals", "v(out)")
    assert p.returncode == 0
    assert p.stderr.splitlines() == [
        f"python -m zerkol: warning: {path}: simulation: key 'max_event_iteration' is not read; "
        "did you mean 'max_event_iterations'?"]


def test_import_leaves_pandas_and_matplotlib_until_used():
    code = ("import sys, zerkol; heavy = [m for m in ('pandas', 'matplotlib') if m in sys.modules]; "
            "zerkol.simulate(zerkol.load(sys.argv[1]), 1e-6, 1e-7).to_pandas(); print(heavy, 'pandas' in sys.modules)")
    p = subprocess.run([sys.executable, "-c", code, str(BUCK)], capture_output=True, text=True, timeout=300)
    assert p.returncode == 0, p.stderr
    assert p.stdout.split() == ["[]", "True"]
