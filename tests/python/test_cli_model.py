"""`tmatrix run --model` on LAS and CSV logs: results, missing samples, units, and bad input."""

import numpy as np
import pytest

import tmatrix
from tmatrix import cli, io
from tmatrix.conditions import geothermal_temperature, hydrostatic_pressure
from tmatrix.fluids import brine_properties, gas_properties, wood_mixture
from tmatrix.materials import CLAY, QUARTZ
from tmatrix.rocks import hill_average

pytest.importorskip("lasio")

MODEL = """\
[model]
description = "a sand with some gas"

[curves]
porosity = ["PHIT", "PHIE"]
water = ["SW", "SWT"]

[rock]
porosity = "porosity"
permeability = "PERM"

[minerals]
quartz = { volume = "rest" }
clay = { volume = "VSH" }

[fluids]
brine = { salinity = "40000 ppm", saturation = "water" }
gas = { gas_gravity = 0.6, saturation = "rest" }

[conditions]
pressure = { water_density = "1.02 g/cm3" }
temperature = { surface_temperature = "10 degC", gradient = "25 degC/km" }

[pores]
scenario = 3
connected = 0.5
aligned = 0.2

[wave]
frequency = "20 kHz"
angle = 30
"""

DEPTH = np.array([1500.0, 1500.5, 1501.0, 1501.5, 1502.0])
CURVES = {"DEPT": DEPTH, "VSH": np.array([0.1, 0.2, 0.3, 0.2, 0.1]),
          "PHIE": np.array([25.0, 22.0, np.nan, 18.0, 20.0]),  # percent, one sample missing
          "SW": np.array([0.3, 0.5, 0.8, 1.0, 1.0]), "PERM": np.array([300.0, 100.0, 10.0, 50.0, 80.0]),
          "GR": np.array([40.0, 55.0, 80.0, 60.0, 45.0])}
UNITS = {"DEPT": "M", "VSH": "V/V", "PHIE": "%", "SW": "V/V", "PERM": "MD", "GR": "GAPI"}


@pytest.fixture
def well(tmp_path):
    """A five-sample LAS log and its model file."""
    las = tmp_path / "well.las"
    io.write_log(str(las), io.WellLog(source="well.las", index="DEPT", curves=dict(CURVES), units=dict(UNITS)))
    model = tmp_path / "model.toml"
    model.write_text(MODEL)
    return las, model


def expected_results(**options):
    """The same rock built from the curves with the rock and fluid functions, then tmatrix.compute."""
    phi, vsh, sw = CURVES["PHIE"] / 100, CURVES["VSH"], CURVES["SW"]
    p = hydrostatic_pressure(depth=DEPTH, water_density=1020.0)
    t = geothermal_temperature(depth=DEPTH, surface_temperature=10.0, gradient=0.025)
    host = hill_average(minerals=[QUARTZ, CLAY], fractions=[1 - vsh, vsh])
    brine = brine_properties(temperature=t, pressure=p, salinity=0.04)
    gas = gas_properties(temperature=t, pressure=p, gas_gravity=0.6)
    fluid = wood_mixture(fluids=[brine, gas], saturations=[sw, 1 - sw])
    ok = ~np.isnan(phi)
    kw = {**host.as_kwargs(), **fluid.as_kwargs(), "permeability": CURVES["PERM"], "porosity": phi}
    settings = dict(scenario=3, connected=0.5, aligned=0.2, frequency=2e4, angle=30.0)
    settings.update(options)
    r = tmatrix.compute(**{k: np.asarray(v)[ok] for k, v in kw.items()}, **settings)
    return ok, r


@pytest.mark.parametrize("suffix", [".las", ".csv"])
def test_run_model_writes_the_log_and_the_results(well, tmp_path, capsys, suffix):
    las, model = well
    out = tmp_path / f"out{suffix}"
    assert cli.main(["run", "--model", str(model), str(las), "-o", str(out)]) == 0
    result = io.read_log(str(out))
    ok, r = expected_results()
    for mnemonic, field in (("VP_TM", "vp"), ("VSV_TM", "vsv"), ("VSH_TM", "vsh"), ("RHOB_TM", "density")):
        got = np.asarray(result.curves[mnemonic])
        tolerance = 1e-9 if suffix == ".las" else 0  # LAS holds 10 significant digits
        np.testing.assert_allclose(got[ok], getattr(r, field), rtol=tolerance, atol=0, err_msg=mnemonic)
        assert np.isnan(got[~ok]).all(), mnemonic  # the skipped sample stays in its row
    np.testing.assert_array_equal(result.curves["GR"], CURVES["GR"])  # input curves carried through
    assert result.units["VP_TM"] == "m/s"
    summary = capsys.readouterr().out
    assert "1 of 5 samples skipped: no PHIE (1)" in summary
    if suffix == ".las":
        assert "a sand with some gas" in out.read_text()  # the model file echoed in the header


def test_assume_units_mends_a_wrong_unit_in_the_file(well, tmp_path, capsys):
    las, model = well
    right = tmp_path / "right.csv"
    assert cli.main(["run", "--model", str(model), str(las), "-o", str(right)]) == 0
    # The same log whose header wrongly says the porosity is a fraction.
    wrong = tmp_path / "wrong.las"
    io.write_log(str(wrong), io.WellLog(source="wrong.las", index="DEPT", curves=dict(CURVES),
                                        units=dict(UNITS, PHIE="V/V")))
    assert cli.main(["run", "--model", str(model), str(wrong), "-o", str(tmp_path / "x.csv")]) == 2
    err = capsys.readouterr().err
    assert "porosity must lie in [0, 1); got 25.0 at DEPT 1500 (sample 1 of " in err, err
    mended = tmp_path / "mended.csv"
    assert cli.main(["run", "--model", str(model), str(wrong), "-o", str(mended), "--assume-units", "PHIE=%"]) == 0
    np.testing.assert_array_equal(io.read_log(str(mended)).curves["VP_TM"], io.read_log(str(right)).curves["VP_TM"])


def test_options_take_the_place_of_the_model_files_values(well, tmp_path, capsys):
    las, model = well
    out = tmp_path / "out.csv"
    assert cli.main(["run", "--model", str(model), str(las), "-o", str(out), "--frequency", "50",
                     "--angle", "0", "--aligned", "0"]) == 0
    err = capsys.readouterr().err
    assert "--frequency 50 is used instead of the model file's frequency" in err
    ok, r = expected_results(frequency=50.0, angle=0.0, aligned=0.0)
    np.testing.assert_array_equal(io.read_log(str(out)).curves["VP_TM"][ok], r.vp)


@pytest.mark.parametrize("edit, args, message", [
    (lambda m: m.replace('"PHIT", "PHIE"', '"PHIT", "PHI"'), [],
     "no rock.porosity (porosity) curve; tried PHIT, PHI; the log has DEPT, VSH, PHIE, SW, PERM, GR"),
    (lambda m: m.replace('"PERM"', '"GR"'), [], "GR"),
    (lambda m: m.replace("scenario = 3", "scenario = 9"), [], "pores.scenario (line 25): must be 1, 2, 3 or 4"),
    (lambda m: m, ["--assume-units", "PHIE"], "--assume-units takes MNEMONIC=UNIT"),
    (lambda m: m, ["--assume-units", "PHIE=furlongs"], "furlongs"),
])
def test_bad_model_runs_stop_with_one_line_and_write_nothing(well, tmp_path, capsys, edit, args, message):
    las, model = well
    model.write_text(edit(MODEL))
    out = tmp_path / "never.las"
    assert cli.main(["run", "--model", str(model), str(las), "-o", str(out)] + args) == 2
    err = capsys.readouterr().err
    assert err.startswith("tmatrix run: error: ") and message in err, err
    assert not out.exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.toml", "well.las"]


def test_a_las_log_without_a_model_and_a_malformed_las(tmp_path, capsys, well):
    las, model = well
    assert cli.main(["run", str(las)]) == 2
    assert "give --model MODEL.toml" in capsys.readouterr().err
    broken = tmp_path / "broken.las"
    broken.write_text(las.read_text().replace("~A", "~A\n1 2 3\n", 1))
    assert cli.main(["run", "--model", str(model), str(broken)]) == 2
    err = capsys.readouterr().err
    assert "broken.las" in err and "Traceback" not in err


@pytest.mark.filterwarnings("ignore::tmatrix._validation.OutsideRangeWarning")
@pytest.mark.parametrize("curves, model_edit, reason", [
    # A computed saturation a little above one.
    ({"SW": np.array([0.3, 1.02, 0.8, 1.0, 1.0])}, lambda m: m, "SW outside [0, 1] (1)"),
    # A temperature curve where the brine correlation has no value (NaN at 550 degC).
    ({"TEMP": np.array([60.0, 550.0, 62.0, 61.0, 63.0])},
     lambda m: m.replace('temperature = { surface_temperature = "10 degC", gradient = "25 degC/km" }',
                         'temperature = { curve = "TEMP", unit = "degC" }'),
     "brine outside its correlation's range (1)"),
])
def test_invalid_samples_are_skipped_and_counted_by_reason(tmp_path, capsys, curves, model_edit, reason):
    las, model = tmp_path / "well.las", tmp_path / "model.toml"
    io.write_log(str(las), io.WellLog(source="well.las", index="DEPT", curves={**CURVES, **curves},
                                      units={**UNITS, **{k: "degC" for k in curves if k == "TEMP"}}))
    model.write_text(model_edit(MODEL))
    # The default stops at the invalid sample and writes nothing.
    assert cli.main(["run", "--model", str(model), str(las), "-o", str(tmp_path / "never.las")]) == 2
    assert not (tmp_path / "never.las").exists()
    capsys.readouterr()
    out = tmp_path / "out.las"
    assert cli.main(["run", "--model", str(model), str(las), "-o", str(out), "--invalid", "skip"]) == 0
    assert f"2 of 5 samples skipped: no PHIE (1), {reason}" in capsys.readouterr().out
    skipped = io.read_log(str(out))
    vp = skipped.curves["VP_TM"]
    assert np.isnan(vp[[1, 2]]).all() and not np.isnan(vp[[0, 3, 4]]).any()
    # The other samples are those of a log without the invalid one.
    keep = [0, 2, 3, 4]
    clean = tmp_path / "clean.las"
    io.write_log(str(clean), io.WellLog(source="clean.las", index="DEPT",
                                        curves={k: v[keep] for k, v in {**CURVES, **curves}.items()},
                                        units={**UNITS, **{k: "degC" for k in curves if k == "TEMP"}}))
    assert cli.main(["run", "--model", str(model), str(clean), "-o", str(tmp_path / "clean_out.las")]) == 0
    np.testing.assert_array_equal(io.read_log(str(tmp_path / "clean_out.las")).curves["VP_TM"][[0, 2, 3]],
                                  vp[[0, 3, 4]])


def test_invalid_skip_needs_the_checks(well, capsys):
    las, model = well
    assert cli.main(["run", "--model", str(model), str(las), "--invalid", "skip", "--no-check"]) == 2
    assert "drop --no-check" in capsys.readouterr().err
    assert cli.main(["run", "--invalid", "skip", "--no-check"]) == 2
    assert "drop --no-check" in capsys.readouterr().err


def test_invalid_rows_of_model_inputs_are_skipped_and_counted(tmp_path, capsys):
    from importlib import resources

    lines = (resources.files("tmatrix") / "data" / "example_log.csv").read_text().splitlines()
    header = lines[0].split(",")
    rows = [line.split(",") for line in lines[1:6]]
    rows[1][header.index("porosity")] = "1.0"  # porosity must lie in [0, 1)
    rows[3][header.index("permeability")] = "-5"
    path = tmp_path / "inputs.csv"
    path.write_text("\n".join([lines[0]] + [",".join(r) for r in rows]) + "\n")
    out = tmp_path / "out.csv"
    assert cli.main(["run", str(path), "-o", str(out)]) == 2
    assert "permeability must not be negative; got -5.0 in row 4" in capsys.readouterr().err
    assert cli.main(["run", str(path), "-o", str(out), "--invalid", "skip"]) == 0
    assert "2 of 5 samples skipped: permeability negative (1), porosity outside [0, 1) (1)" in \
        capsys.readouterr().out
    import csv

    vp = np.array([float(row["vp"]) for row in csv.DictReader(out.open())])
    assert np.isnan(vp[[1, 3]]).all() and not np.isnan(vp[[0, 2, 4]]).any()
