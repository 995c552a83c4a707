"""`tmatrix fit` on a LAS log: fitted curves, substitution, figure and bad input."""

import numpy as np
import pytest

import tmatrix
from tmatrix import cli, io
from tmatrix import model as model_file
from tmatrix.fit import FITTED

pytest.importorskip("lasio")

MODEL = """\
[rock]
porosity = "PHIT"
permeability = "50 mD"

[minerals]
quartz = { volume = "rest" }
clay = { volume = "VSH" }

[fluids]
brine = { salinity = 0.05, saturation = "SW" }
gas = { gas_gravity = 0.6, saturation = "rest" }

[conditions]
pressure = { water_density = 1030 }
temperature = { gradient = "30 degC/km" }

[pores]
aspect_ratios = [0.8, 0.1, 0.005]
fractions = [0.85, 0.14, 0.01]
connected = 0.4
"""

N = 12
CRACK = np.linspace(0.003, 0.03, N)  # the crack share the fit must find


@pytest.fixture
def well(tmp_path):
    """A log whose sonic curves the model made from a known crack share per sample."""
    depth = 1800.0 + 0.5 * np.arange(N)
    curves = {"DEPT": depth, "VSH": np.linspace(0.05, 0.3, N), "PHIT": np.linspace(0.12, 0.25, N),
              "SW": np.linspace(0.4, 1.0, N)}
    units = {"DEPT": "m", "VSH": "v/v", "PHIT": "v/v", "SW": "v/v", "DT": "us/ft", "DTS": "us/ft"}
    log = io.WellLog(source="w.las", index="DEPT", curves=dict(curves), units={k: units[k] for k in curves})
    model = model_file.parse_model(MODEL)
    ev = model_file.evaluate(model, log)
    share = np.tile([0.85, 0.14, 0.01], (N, 1)) * ((1 - CRACK) / 0.99)[:, None]
    share[:, 2] = CRACK
    r = tmatrix.compute(**ev.per_sample, aspect_ratios=[0.8, 0.1, 0.005], fractions=share, frequency=1e4)
    curves["DT"], curves["DTS"] = 1e6 * 0.3048 / r.vp, 1e6 * 0.3048 / r.vsv
    curves["PHIT"][3] = np.nan
    path = tmp_path / "w.las"
    io.write_log(str(path), io.WellLog(source="w.las", index="DEPT", curves=curves, units=units))
    (tmp_path / "m.toml").write_text(MODEL)
    return path, tmp_path / "m.toml"


def test_fit_writes_the_fitted_curves_and_the_substitution(well, tmp_path, capsys):
    las, model = well
    out, figure = tmp_path / "fitted.las", tmp_path / "fit.png"
    code = cli.main(["fit", "--model", str(model), str(las), "--target", "vp=DT", "--target", "vs=DTS:0.02",
                     "--free", "fraction[crack]=0..0.05", "--family-names", "stiff,soft,crack",
                     "--substitute", "gas", "-o", str(out), "--plot", str(figure)])
    assert code == 0
    result = io.read_log(str(out))
    fitted = result.curves["FRAC2_FIT"]
    ok = np.arange(N) != 3
    np.testing.assert_allclose(fitted[ok], CRACK[ok], rtol=1e-6)  # 10 digits in the file, 1e-9 fits
    assert np.isnan(fitted[3]) and result.curves["STATUS_FIT"][3] == 2
    assert (result.curves["STATUS_FIT"][ok] == FITTED).all()
    # The gas-filled rock: the fitted pores with gas at each sample's pressure and temperature.
    filled = model_file.evaluate(model_file.read_model(str(model)), io.read_log(str(las)),
                                 overrides={"fluids.brine.saturation": 0.0, "fluids.gas.saturation": 1.0})
    share = np.tile([0.85, 0.14, 0.01], (N, 1)) * ((1 - fitted) / 0.99)[:, None]
    share[:, 2] = fitted
    gas = tmatrix.compute(**{k: v[ok] for k, v in filled.per_sample.items()}, aspect_ratios=[0.8, 0.1, 0.005],
                          fractions=share[ok], frequency=1e4)
    np.testing.assert_allclose(result.curves["VP_GAS"][ok], gas.vp, rtol=1e-9)
    np.testing.assert_allclose(result.curves["VSV_GAS"][ok], gas.vsv, rtol=1e-9)
    assert np.isnan(result.curves["VP_GAS"][3])
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    summary = capsys.readouterr().out
    assert "fitted 11, missing input 1" in summary
    # The posterior's curves: ordered quantiles around the exact best point, a spread, the modes flag.
    p10, p50, p90 = (result.curves[f"FRAC2_{q}"] for q in ("P10", "P50", "P90"))
    assert np.all((p10[ok] <= fitted[ok]) & (fitted[ok] <= p90[ok])) and np.all(p10[ok] < p90[ok])
    assert np.all(result.curves["FRAC2_SD"][ok] > 0) and np.isnan(p50[3])
    assert set(np.unique(result.curves["MULTIMODAL_FIT"][ok])) <= {0.0, 1.0}


def test_fit_with_a_prior_curve_and_smoothing(well, tmp_path):
    # vp alone leaves the crack share and the stiff pores' shape to trade off: a prior from a curve of the
    # log (SW stands in for it here, 0.4 to 1) holds the shape, --smooth ties the samples.
    las, model = well
    out = tmp_path / "fitted.las"
    args = ["fit", "--model", str(model), str(las), "--target", "vp=DT", "--free", "fraction[2]=0..0.05",
            "--free", "aspect_ratio[0]=0.3..1", "-o", str(out)]
    assert cli.main(args + ["--prior", "aspect_ratio[0]=SW+-0.01", "--no-posterior"]) == 0
    result = io.read_log(str(out))
    ok = np.arange(N) != 3
    np.testing.assert_allclose(result.curves["AR0_FIT"][ok], result.curves["SW"][ok], rtol=0.02)
    assert "FRAC2_P50" not in result.curves
    assert cli.main(args + ["--smooth", "50", "--no-posterior"]) == 0
    smooth = io.read_log(str(out)).curves["FRAC2_FIT"]
    assert cli.main(args + ["--no-posterior"]) == 0
    alone = io.read_log(str(out)).curves["FRAC2_FIT"]
    rough = [np.nansum(np.abs(np.diff(c))) for c in (smooth, alone)]
    assert rough[0] < rough[1]


@pytest.mark.parametrize("args, message", [
    (["--target", "vp=DT", "--free", "fraction[2]=0.05..0"], "backwards"),
    (["--target", "vp=DT", "--free", "fraction[2]:0..0.05"], "--free takes PARAMETER=LO..HI"),
    (["--target", "rho=RHOB", "--free", "fraction[2]=0..0.05"], "--target takes NAME=CURVE"),
    (["--target", "vp=DTCO", "--free", "fraction[2]=0..0.05"], "DTCO"),
    (["--target", "vp=DT", "--free", "fraction[2]=0..0.05", "--substitute", "co2"],
     "--substitute co2: the model file's fluids are brine, gas"),
    (["--target", "vp=DT", "--free", "fraction[2]=0..0.05", "--prior", "fraction[2]=0.01"], "--prior takes"),
    (["--target", "vp=DT", "--free", "fraction[2]=0..0.05", "--prior", "fraction[2]=NOPE+-0.01"], "NOPE"),
    (["--target", "vp=DT", "--free", "fraction[2]=0..0.05", "--prior", "fraction[1]=0.1+-0.01"],
     "not a free parameter"),
    (["--target", "vp=DT", "--free", "fraction[2]=0..0.05", "--smooth", "-2"], "smooth must be"),
])
def test_bad_fit_commands_write_nothing(well, tmp_path, capsys, args, message):
    las, model = well
    out = tmp_path / "never.las"
    assert cli.main(["fit", "--model", str(model), str(las), "-o", str(out)] + args) == 2
    err = capsys.readouterr().err
    assert err.startswith("tmatrix fit: error: ") and message in err, err
    assert not out.exists()


def test_fit_many_wells_in_parallel_equals_one_at_a_time(well, tmp_path, capsys):
    las, model = well
    wells_dir = tmp_path / "wells"
    wells_dir.mkdir()
    for name in ("a", "b"):
        (wells_dir / f"{name}.las").write_bytes(las.read_bytes())
    (wells_dir / "broken.las").write_text("~Version\nthis is not a LAS file\n")
    logs = [str(wells_dir / f"{name}.las") for name in ("a", "broken", "b")]
    args = ["fit", "--model", str(model), "--target", "vp=DT", "--target", "vs=DTS", "--free", "fraction[2]=0..0.05",
            "--no-posterior"]
    code = cli.main(args + logs + ["-o", str(tmp_path / "out") + "/", "--workers", "2"])
    summary = capsys.readouterr().out
    assert code == 1  # the broken well fails, the others are written
    assert "broken.las" in summary and "FAILED" in summary and "wrote 2 of 3 wells" in summary
    alone = tmp_path / "alone.las"
    assert cli.main(args + [str(las), "-o", str(alone)]) == 0
    expected = io.read_log(str(alone)).curves["FRAC2_FIT"]
    for name in ("a", "b"):
        np.testing.assert_array_equal(io.read_log(str(tmp_path / "out" / f"{name}.las")).curves["FRAC2_FIT"],
                                      expected)
    assert not (tmp_path / "out" / "broken.las").exists()
