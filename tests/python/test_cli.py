"""The `tmatrix` command: `run` over a CSV of samples and `sweep` over frequency,
compared with tmatrix.compute on the same inputs, and its handling of bad input."""

import csv
import os
import subprocess
import sys

import numpy as np
import pytest

import tmatrix
from tmatrix import cli
from tmatrix.materials import BRINE, CALCITE, GAS, QUARTZ

OUTPUTS = ["vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv"]
INPUTS = ["mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density", "fluid_bulk_modulus",
          "fluid_density", "permeability", "viscosity", "porosity"]

# Five samples of a small log: a text column with a comma and a depth column
# written in a style of its own, both to be carried through as they are.
HEADER = ["depth", "note"] + INPUTS + ["connected"]
ROWS = [
    ["2000.00", "limestone, tight", "70.8e9", "30.3e9", "2710", "2.7e9", "1050", "0.01", "1.0", "0.03", "0.2"],
    ["2000.25", "limestone", "7.08e10", "3.03e10", "2710.0", "2.7e9", "1050", "5", "1.0", "0.12", "0.5"],
    ["2000.50", "dolomitic", "80e9", "36e9", "2780", "2.7e9", "1050", "30", "1.0", "0.18", "0.6"],
    ["2000.75", "sand", "37e9", "44e9", "2650", "2.6e9", "1030", "300", "0.8", "0.27", "0.9"],
    ["2001.00", "sand", "36e9", "40e9", "2648", "2.6e9", "1030", "120", "0.8", "0.22", "0.85"],
]


def write_csv(path, header, rows):
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(header)
        writer.writerows(rows)
    return str(path)


def read_csv(path):
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle))
    return rows[0], rows[1:]


def column(header, rows, name):
    j = header.index(name)
    return np.array([float(row[j]) for row in rows])


@pytest.fixture
def log_csv(tmp_path):
    return write_csv(tmp_path / "log.csv", HEADER, ROWS)


def edited(tmp_path, name, change, row=None):
    """The small log with column `name` changed by `change` (in every row, or in one)."""
    j = HEADER.index(name)
    rows = [list(r) for r in ROWS]
    for i, r in enumerate(rows):
        if row is None or i == row:
            r[j] = change(r[j])
    return write_csv(tmp_path / f"edited_{name}.csv", HEADER, rows)


def run(argv, capsys):
    code = cli.main(argv)
    out, err = capsys.readouterr()
    assert "Traceback" not in err
    return code, out, err


def api_on_log(**options):
    """tmatrix.compute on the small log, with the given options."""
    values = {name: np.array([float(r[HEADER.index(name)]) for r in ROWS]) for name in INPUTS + ["connected"]}
    return tmatrix.compute(**{**values, **options})


# --------------------------------------------------------------------- run

@pytest.mark.parametrize("args, options", [
    # The connected column takes the place of --connected.
    ([], dict(scenario=3, frequency=1e4, angle=0.0)),
    (["--scenario", "2", "--aligned", "0.4", "--angle", "35", "--frequency", "100", "--connected", "0.1"],
     dict(scenario=2, aligned=0.4, angle=35.0, frequency=100.0)),
    (["--aspect-ratios", "0.5", "0.02", "--fractions", "0.9", "0.1", "--aligned", "1", "--angle", "90",
      "--threads", "1"],
     dict(aspect_ratios=[0.5, 0.02], fractions=[0.9, 0.1], aligned=1.0, angle=90.0, frequency=1e4)),
])
def test_run_writes_the_inputs_and_the_api_results(tmp_path, log_csv, capsys, args, options):
    out_csv = tmp_path / "out" / "results.csv"  # the directory is made
    code, out, err = run(["run", log_csv, "-o", str(out_csv)] + args, capsys)
    assert code == 0
    header, rows = read_csv(out_csv)
    assert header == HEADER + OUTPUTS
    assert [r[: len(HEADER)] for r in rows] == ROWS
    expected = api_on_log(**options)
    for name in OUTPUTS:
        np.testing.assert_allclose(column(header, rows, name), getattr(expected, name), rtol=1e-12, err_msg=name)
    assert "5 samples" in out and "vp" in out
    if "--connected" in args:
        assert "'connected' of the input is used instead of --connected" in err


def test_run_without_output_writes_csv_to_stdout_and_summary_to_stderr(log_csv, capsys):
    code, out, err = run(["run", log_csv, "--connected", "0.3"], capsys)
    assert code == 0
    rows = list(csv.reader(out.splitlines()))
    assert rows[0] == HEADER + OUTPUTS and len(rows) == 1 + len(ROWS)
    assert "5 samples" in err


def test_run_on_its_own_output_replaces_the_computed_columns(tmp_path, log_csv, capsys):
    first, second = tmp_path / "first.csv", tmp_path / "second.csv"
    assert cli.main(["run", log_csv, "-o", str(first)]) == 0
    code, _, err = run(["run", str(first), "-o", str(second)], capsys)
    assert code == 0
    assert second.read_text() == first.read_text()
    assert "vp, vsv, vsh, density, qp_inv, qsv_inv, qsh_inv are replaced" in err


def test_run_in_chunks_names_rows_of_the_whole_input(tmp_path, log_csv, capsys, monkeypatch):
    monkeypatch.setattr(cli.common, "CHUNK", 2)
    out_csv = tmp_path / "chunked.csv"
    assert cli.main(["run", log_csv, "-o", str(out_csv), "--aligned", "0.5", "--angle", "60"]) == 0
    header, rows = read_csv(out_csv)
    expected = api_on_log(scenario=3, aligned=0.5, angle=60.0, frequency=1e4)
    for name in OUTPUTS:
        np.testing.assert_allclose(column(header, rows, name), getattr(expected, name), rtol=1e-12, err_msg=name)

    # The API's own check, on the 2nd sample of the 2nd chunk: row 4, line 5.
    bad = edited(tmp_path, "viscosity", lambda _: "0", row=3)
    code, _, err = run(["run", bad], capsys)
    assert code == 2
    assert "viscosity must be positive; got 0.0 in row 4 (line 5 of" in err


def test_builtin_example_log(tmp_path, capsys):
    out_csv = tmp_path / "example.csv"
    code, out, _ = run(["run", "-o", str(out_csv)], capsys)
    assert code == 0
    header, rows = read_csv(out_csv)
    assert len(rows) == 400 and "400 samples" in out
    assert header[:2] == ["depth", "lithology"] and set(INPUTS) < set(header)
    depth = column(header, rows, "depth")
    assert np.all(np.diff(depth) > 0)
    assert {r[1] for r in rows} == {"sandstone", "carbonate"}
    phi = column(header, rows, "porosity")
    assert 0.02 <= phi.min() and phi.max() <= 0.30 and np.ptp(phi) > 0.2
    # Permeability follows porosity, and the results are all real.
    assert np.corrcoef(phi, np.log(column(header, rows, "permeability")))[0, 1] > 0.5
    for name in OUTPUTS:
        assert np.all(np.isfinite(column(header, rows, name))), name
    vp = column(header, rows, "vp")
    assert 3000 < vp.min() and vp.max() < 7000


# ------------------------------------------------------------ bad input

@pytest.mark.parametrize("missing, named", [
    (["porosity"], "no column 'porosity';"),
    (["fluid_density", "viscosity"], "no columns 'fluid_density', 'viscosity';"),
])
def test_missing_columns_are_named_with_the_expected_ones(tmp_path, capsys, missing, named):
    keep = [j for j, name in enumerate(HEADER) if name not in missing]
    path = write_csv(tmp_path / "short.csv", [HEADER[j] for j in keep], [[r[j] for j in keep] for r in ROWS])
    code, out, err = run(["run", path], capsys)
    assert code == 2 and out == ""
    assert named in err
    assert "expected the columns " + ", ".join(INPUTS) in err


def test_misspelt_column_gets_a_suggestion(tmp_path, capsys):
    header = [("Porosity" if n == "porosity" else n) for n in HEADER]
    code, _, err = run(["run", write_csv(tmp_path / "case.csv", header, ROWS)], capsys)
    assert code == 2 and "(is 'Porosity' meant for 'porosity'?)" in err


WRONG_UNITS = [
    ("mineral_bulk_modulus", lambda v: str(float(v) / 1e9), "GPa"),
    ("mineral_shear_modulus", lambda v: str(float(v) / 1e9), "GPa"),
    ("fluid_bulk_modulus", lambda v: str(float(v) / 1e9), "GPa"),
    ("mineral_density", lambda v: str(float(v) / 1e3), "g/cm^3"),
    ("fluid_density", lambda v: str(float(v) / 1e3), "g/cm^3"),
    ("porosity", lambda v: str(float(v) * 100), "a percentage"),
    ("connected", lambda v: str(float(v) * 100), "a percentage"),
    ("permeability", lambda v: str(float(v) * 9.869e-16), "m^2"),
]


@pytest.mark.parametrize("name, change, unit", WRONG_UNITS)
def test_values_in_a_wrong_unit_are_refused_unless_no_check(tmp_path, capsys, name, change, unit):
    # One bad row (the third) is enough, and the message points at it.
    path = edited(tmp_path, name, change, row=2)
    out_csv = tmp_path / "out.csv"
    code, _, err = run(["run", path, "-o", str(out_csv)], capsys)
    assert code == 2
    assert f"{name} = " in err and "in row 3 (line 4 of" in err
    assert f"looks like {unit}" in err and "--no-check" in err
    assert not out_csv.exists()

    code, _, _ = run(["run", path, "-o", str(out_csv), "--no-check"], capsys)
    assert code == 0
    assert len(read_csv(out_csv)[1]) == len(ROWS)


def test_plausible_extremes_are_not_taken_for_wrong_units(tmp_path, capsys):
    # Air-filled (dry) rock at the surface and a tight rock of 1e-6 mD: small
    # values in the right units.
    air = dict(fluid_bulk_modulus="1.42e5", fluid_density="1.2", viscosity="0.018", permeability="1e-6")
    rows = [[air.get(n, v) for n, v in zip(HEADER, r)] for r in ROWS]
    out_csv = tmp_path / "dry.csv"
    code, _, _ = run(["run", write_csv(tmp_path / "air.csv", HEADER, rows), "-o", str(out_csv)], capsys)
    assert code == 0
    assert np.all(np.isfinite(column(*read_csv(out_csv), "vp")))


@pytest.mark.parametrize("args, message", [
    (["run", "{missing}"], "cannot read {missing}: no such file"),
    (["run", "{text}"], "column 'porosity' in row 2 (line 3 of {text}): 'high' is not a number"),
    (["run", "{log}", "--connected", "0.2", "--aligned", "-0.5"], "aligned must lie in [0, 1]; got -0.5"),
    (["run", "{log}", "--aspect-ratios", "0.1", "0.01"], "--aspect-ratios needs --fractions"),
    (["run", "{log}", "--aspect-ratios", "0.1", "0.01", "--fractions", "1"], "has 2 values but --fractions has 1"),
    (["run", "{log}", "--aspect-ratios", "0.1", "1.5", "--fractions", "0.5", "0.5"],
     "aspect_ratios must lie in (0, 1]; got 1.5"),
    (["sweep", "--fmin", "1e4", "--fmax", "10"], "need 0 < --fmin < --fmax"),
    (["sweep", "--porosity", "0.1", "-0.2"], "porosity must lie in [0, 1); got -0.2 (--porosity value 2)"),
    (["sweep", "--porosity", "20"], "porosity = 20 (--porosity) looks like a percentage"),
    (["sweep", "--mineral-density", "2.71"], "mineral_density = 2.71 (--mineral-density) looks like g/cm^3"),
])
def test_errors_are_one_line_with_exit_code_2(tmp_path, log_csv, capsys, args, message):
    text = edited(tmp_path, "porosity", lambda _: "high", row=1)
    names = dict(log=log_csv, text=text, missing=str(tmp_path / "nowhere.csv"))
    code, _, err = run([a.format(**names) for a in args], capsys)
    assert code == 2
    assert message.format(**names) in err
    assert err.startswith(f"tmatrix {args[0]}: error: ") and err.count("\n") == 1


# ------------------------------------------------------------------ sweep

@pytest.mark.parametrize("args, rock", [
    ([], dict(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=100.0)),
    (["--mineral", "quartz", "--fluid", "gas", "--permeability", "20", "--viscosity", "0.05"],
     dict(**QUARTZ.as_kwargs(), **{**GAS.as_kwargs(), "viscosity": 0.05}, permeability=20.0)),
])
def test_sweep_table_over_log_spaced_frequencies(tmp_path, capsys, args, rock):
    out_csv = tmp_path / "sweep.csv"
    argv = ["sweep", "--porosity", "0.1", "0.25", "--fmin", "10", "--fmax", "1e7", "--points", "7",
            "--aligned", "0.3", "--angle", "30", "-o", str(out_csv)] + args
    code, out, _ = run(argv, capsys)
    assert code == 0
    header, rows = read_csv(out_csv)
    assert header == ["porosity", "frequency"] + OUTPUTS
    assert len(rows) == 2 * 7
    frequency = column(header, rows, "frequency")
    np.testing.assert_allclose(frequency[:7], np.logspace(1, 7, 7), rtol=1e-12)
    np.testing.assert_array_equal(column(header, rows, "porosity"), np.repeat([0.1, 0.25], 7))

    expected = tmatrix.compute(**rock, porosity=np.array([[0.1], [0.25]]), scenario=3, connected=0.5,
                               aligned=0.3, angle=30.0, frequency=np.logspace(1, 7, 7))
    for name in OUTPUTS:
        np.testing.assert_allclose(column(header, rows, name), getattr(expected, name).ravel(), rtol=1e-12,
                                   err_msg=name)
    # Connected pores stiffen the rock as the fluid has less time to flow.
    vp = column(header, rows, "vp").reshape(2, 7)
    assert np.all(np.diff(vp, axis=1) >= 0) and np.all(vp[:, -1] > vp[:, 0])
    # The printed table: a header line and one line per porosity and frequency.
    table = [line for line in out.splitlines() if line and line.split()[0][0].isdigit()]
    assert len(table) == 2 * 7
    assert "2 porosities x 7 frequencies" in out


def test_sweep_csv_to_stdout(capsys):
    code, out, err = run(["sweep", "--porosity", "0.2", "--points", "4", "-o", "-"], capsys)
    assert code == 0
    rows = list(csv.reader(out.splitlines()))
    assert rows[0] == ["porosity", "frequency"] + OUTPUTS and len(rows) == 1 + 4
    assert "1 porosities x 4 frequencies" in err


# ---------------------------------------------------------------- figures

def png_size(path):
    """Width and height [px] from the IHDR chunk of a PNG file."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


@pytest.mark.parametrize("command, size", [
    (["run", "{log}", "--aligned", "0.3", "--angle", "45"], "LOG_SIZE"),
    (["run", "{nodepth}"], "LOG_SIZE"),
    (["sweep", "--points", "9"], "DISPERSION_SIZE"),
])
def test_figures_are_png_files_of_the_set_size(tmp_path, log_csv, capsys, command, size):
    image = pytest.importorskip("matplotlib.image")
    from tmatrix import plotting

    nodepth = write_csv(tmp_path / "nodepth.csv", HEADER[1:], [r[1:] for r in ROWS])
    figure = tmp_path / "figs" / "figure.png"
    argv = [a.format(log=log_csv, nodepth=nodepth) for a in command]
    code, _, _ = run(argv + ["--plot", str(figure), "-o", str(tmp_path / "out.csv")], capsys)
    assert code == 0
    width, height = getattr(plotting, size)
    assert png_size(figure) == (round(width * plotting.DPI), round(height * plotting.DPI))
    pixels = image.imread(figure)
    assert pixels.std() > 0.05  # drawn on, not a blank canvas


def test_plot_without_matplotlib_fails_before_computing(tmp_path, log_csv, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes `import matplotlib` fail
    out_csv = tmp_path / "out.csv"
    code, _, err = run(["run", log_csv, "-o", str(out_csv), "--plot", str(tmp_path / "f.png")], capsys)
    assert code == 2
    assert "pip install 'tmatrix-rock[plot]'" in err
    assert not out_csv.exists()


# ------------------------------------------------------- progress, module

class Terminal:
    """A stand-in for stderr that says it is a terminal."""

    def __init__(self, tty):
        self.tty, self.text = tty, []

    def isatty(self):
        return self.tty

    def write(self, text):
        self.text.append(text)

    def flush(self):
        pass


@pytest.mark.parametrize("tty", [True, False])
def test_progress_bar_only_on_a_terminal(tmp_path, log_csv, monkeypatch, tty):
    pytest.importorskip("tqdm")
    monkeypatch.setattr(cli.common, "CHUNK", 2)
    monkeypatch.setattr(cli.common, "PROGRESS_DELAY", 0.0)
    stderr = Terminal(tty)
    monkeypatch.setattr(sys, "stderr", stderr)
    assert cli.main(["run", log_csv, "-o", str(tmp_path / "out.csv")]) == 0
    shown = "".join(stderr.text)
    assert all((f"{stage}:" in shown) == tty for stage in ("reading", "computing", "writing")), shown


@pytest.mark.parametrize("args, code, stream, text", [
    (["sweep", "--porosity", "0.1", "--points", "3"], 0, "stdout", "1 porosities x 3 frequencies"),
    (["sweep", "--porosity", "15"], 2, "stderr", "looks like a percentage"),
    (["run", "--scenario", "7"], 2, "stderr", "invalid choice: 7"),
])
def test_python_dash_m_tmatrix(args, code, stream, text):
    done = subprocess.run([sys.executable, "-m", "tmatrix"] + args, capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert done.returncode == code
    assert text in getattr(done, stream)
    assert "Traceback" not in done.stderr


def test_the_command_line_imports_no_optional_library_it_does_not_need():
    # Every start of `tmatrix` pays for what its modules import; the heavy libraries come in only with the
    # command that uses them (lasio for a LAS file, pint for a model file's units, matplotlib for --plot).
    heavy = ["scipy", "matplotlib", "dask", "xarray", "lasio", "pint", "pandas", "zarr", "CoolProp"]
    code = ("import sys, tmatrix.cli, tmatrix.cli.run, tmatrix.wells, tmatrix.io, tmatrix.model; "
            f"print(' '.join(m for m in {heavy!r} if m in sys.modules))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.split() == []
