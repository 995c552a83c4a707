"""Stresses from a log: the overburden of a density curve or a gradient, and [stress] in the model file."""

import numpy as np
import pytest

import tmatrix
from tmatrix import cli, io, model
from tmatrix.conditions import STANDARD_GRAVITY as G
from tmatrix.conditions import hydrostatic_pressure, overburden_stress
from tmatrix.fit import fit

pytest.importorskip("lasio")


def test_overburden_of_a_density_log_is_the_weight_of_water_and_rock():
    # A density that rises linearly with depth, with gaps: the trapezoidal rule
    # is exact for it, and the weight is rho0 (z - z0) + k (z - z0)^2 / 2 below
    # a shallow layer of 2000 kg/m^3 from the sea floor (125 m) to z0.
    z = np.linspace(800.0, 2000.0, 61)
    rho = 2100.0 + 0.25 * (z - 800.0)
    gappy = rho.copy()
    gappy[[5, 6, 30]] = np.nan
    top = 101325.0 + 1025.0 * G * 100.0
    expected = top + G * (2000.0 * (800.0 - 125.0) + 2100.0 * (z - 800.0) + 0.125 * (z - 800.0) ** 2)
    got = overburden_stress(depth=z, density=gappy, air_gap=25.0, water_depth=100.0, water_density=1025.0,
                            shallow_density=2000.0)
    np.testing.assert_allclose(got, expected, rtol=1e-13)
    # A grid of columns, the depth axis last, and a gradient for comparison.
    columns = overburden_stress(depth=z, density=np.stack([rho, np.full_like(rho, 2300.0)]), air_gap=25.0)
    np.testing.assert_allclose(columns[1], overburden_stress(depth=z, gradient=2300.0 * G, air_gap=25.0), rtol=1e-13)


@pytest.mark.parametrize("arguments, message", [
    (dict(depth=[100.0, 200.0]), "either as density"),
    (dict(depth=[100.0, 200.0], density=2300.0, gradient=2e4), "either as density"),
    (dict(depth=[100.0, 90.0], density=2300.0), r"depth must increase along the last axis"),
    (dict(depth=[100.0, 200.0], gradient=2e4, water_depth=150.0), r"not lie above the sea floor.*at index 0"),
    (dict(depth=[100.0, 200.0], density=[2300.0, -1.0]), r"density must not be negative; got -1.0 at index 1"),
])
def test_bad_overburden_input_is_named(arguments, message):
    with pytest.raises(ValueError, match=message):
        overburden_stress(**arguments)


MODEL = """\
[rock]
porosity = "PHIT"
permeability = "100 mD"

[minerals]
quartz = { volume = 1 }

[fluids]
brine = { salinity = "40000 ppm" }

[conditions]
pressure = "PPORE"
temperature = "80 degC"
overburden = { density = "RHOB", air_gap = "20 m", water_depth = "80 m" }

[pores]
aspect_ratios = [0.8, 1e-3, 3e-4]
fractions = [0.97, 0.02, 0.01]
connected = 0.2

[stress]
law = "closure"
reference_stress = "15 MPa"

[wave]
frequency = "10 kHz"
"""
DEPTH = np.linspace(2000.0, 2004.0, 9)
CURVES = {"DEPT": DEPTH, "PHIT": np.full(9, 0.05), "RHOB": np.linspace(2.3, 2.4, 9),
          "PPORE": np.linspace(45.0, 5.0, 9)}  # a depletion down the log [MPa]
UNITS = {"DEPT": "M", "PHIT": "V/V", "RHOB": "G/CC", "PPORE": "MPA"}


def test_run_model_with_stress_feeds_the_overburden_and_pore_pressure_to_the_closure_law(tmp_path, capsys):
    las = tmp_path / "well.las"
    io.write_log(str(las), io.WellLog(source="well.las", index="DEPT", curves=dict(CURVES), units=dict(UNITS)))
    path = tmp_path / "model.toml"
    path.write_text(MODEL)
    out = tmp_path / "out.csv"
    assert cli.main(["run", "--model", str(path), str(las), "-o", str(out)]) == 0
    assert "stress: closure law, pores as given at 15 MPa of effective stress" in capsys.readouterr().out
    got = io.read_log(str(out))
    overburden = overburden_stress(depth=DEPTH, density=CURVES["RHOB"] * 1000, air_gap=20.0, water_depth=80.0)
    np.testing.assert_allclose(got.curves["SV_TM"], overburden, rtol=1e-12)
    evaluation = model.evaluate(model.read_model(path), io.read_log(str(las)))
    kw = {k: v for k, v in evaluation.per_sample.items() if k not in ("confining_pressure", "pore_pressure")}
    expected = tmatrix.compute(**kw, aspect_ratios=[0.8, 1e-3, 3e-4], fractions=[0.97, 0.02, 0.01],
                               frequency=1e4, stress_law="closure", confining_pressure=overburden,
                               pore_pressure=CURVES["PPORE"] * 1e6, reference_stress=15e6)
    np.testing.assert_array_equal(got.curves["VP_TM"], expected.vp)
    # The depletion closes the thinnest cracks at the bottom of the log, and the rock stiffens there.
    assert expected.closed[-1, 2] and not expected.closed[0].any()
    assert np.all(np.diff(expected.vp) > 0)


@pytest.mark.parametrize("edit, message", [
    (lambda m: m.replace('law = "closure"', 'law = "linear"'), "stress.law (line 22): law must be one of"),
    (lambda m: m.replace('law = "closure"', 'law = "exponential"'), "decay_pressure is missing"),
    (lambda m: m.replace('overburden = { density = "RHOB", air_gap = "20 m", water_depth = "80 m" }', ''),
     "overburden is missing: [stress] needs the confining stress"),
    (lambda m: m.replace('density = "RHOB"', 'density = "RHOB", gradient = "20 kPa/m"'),
     "give density (a curve or a value) or gradient"),
    (lambda m: m.replace('air_gap = "20 m"', 'air_gap = "20 MPa"'), "conditions.overburden.air_gap"),
    (lambda m: m.replace('reference_stress = "15 MPa"', 'reference_stress = "15 MPa"\nmystery = 1'),
     "stress.mystery (line 24): unknown key"),
])
def test_bad_stress_in_the_model_file_is_reported_with_its_line(edit, message):
    with pytest.raises(model.ModelError, match=message.replace("[", r"\[").replace("(", r"\(").replace(")", r"\)")):
        model.parse_model(edit(MODEL))


def test_fit_of_a_depleted_log_under_the_closure_law_finds_the_reference_cracks(tmp_path):
    # Sonic curves the stressed model made from a known share of the 1e-3 cracks, down a depletion that opens
    # them by a fifth at the top and narrows them by a third at the bottom (where the thinnest close): the fit
    # must move its trial pore sets to each sample's stress to find the share.
    las, path, out = tmp_path / "well.las", tmp_path / "model.toml", tmp_path / "fitted.las"
    path.write_text(MODEL)
    log = io.WellLog(source="well.las", index="DEPT", curves=dict(CURVES), units=dict(UNITS))
    evaluation = model.evaluate(model.parse_model(MODEL), log)
    rock = {**evaluation.per_sample, **evaluation.fixed}

    def pores(crack):  # the fixed families share the rest in their given proportions
        return np.column_stack([(1 - crack) * 0.97 / 0.98, crack, (1 - crack) * 0.01 / 0.98])

    crack = np.linspace(0.005, 0.04, 9)
    truth = tmatrix.compute(**{**rock, "fractions": pores(crack)})
    assert 0.6 < truth.pores.aspect_ratios[-1, 1] / 1e-3 < 0.7 and truth.closed[-1, 2]
    curves = dict(CURVES, DT=1e6 / truth.vp, DTS=1e6 / truth.vsv)
    io.write_log(str(las), io.WellLog(source="well.las", index="DEPT", curves=curves,
                                      units=dict(UNITS, DT="us/m", DTS="us/m")))
    assert cli.main(["fit", "--model", str(path), str(las), "--target", "vp=DT", "--target", "vs=DTS",
                     "--free", "fraction[1]=0..0.06", "--no-posterior", "-o", str(out)]) == 0
    np.testing.assert_allclose(io.read_log(str(out)).curves["FRAC1_FIT"], crack, rtol=1e-6)
    # In Python: the fitted rock at another pore pressure is the model's at that pressure; and a
    # fit that ignores the stress does not find the cracks.
    targets, free = {"vp": truth.vp, "vs": truth.vsv}, {"fraction[1]": (0.0, 0.06)}
    fitted = fit(targets=targets, free=free, posterior=False, **rock)
    np.testing.assert_allclose(fitted.parameters["fraction[1]"], crack, rtol=1e-9)
    later = tmatrix.compute(**{**rock, "fractions": pores(fitted.parameters["fraction[1]"]), "pore_pressure": 5e6})
    np.testing.assert_allclose(fitted.predict(pore_pressure=5e6).vp, later.vp, rtol=1e-13)
    stress = ("stress_law", "confining_pressure", "pore_pressure", "reference_stress")
    ignored = fit(targets=targets, free=free, posterior=False,
                  **{k: v for k, v in rock.items() if k not in stress})
    assert np.max(np.abs(ignored.parameters["fraction[1]"] - crack)) > 1e-3
