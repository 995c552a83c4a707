"""Calibration of the pore structure: synthetic truth, brute force, Gassmann, statuses and errors."""

import numpy as np
import pytest

import tmatrix
from tmatrix.fit import FITTED, MISSING_INPUT, NO_REAL_VELOCITY, OUT_OF_REACH, STATUS, fit
from tmatrix.materials import BRINE, CALCITE, GAS, QUARTZ

ALPHA = np.array([0.6, 0.1, 0.005])
SHARE = np.array([0.85, 0.14, 0.01])
ROCK = dict(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=10.0, frequency=1e4, angle=0.0)
FREE = {"fraction[2]": (0.001, 0.03), "aspect_ratio[0]": (0.2, 1.0)}


def synthetic(n, seed, margin=0.05):
    """Velocities of rocks with known crack shares and stiff-pore aspect ratios, within the bounds."""
    rng = np.random.default_rng(seed)
    crack = np.clip(rng.uniform(0.001 + margin * 0.029, 0.03 - margin * 0.029, n), 1e-4, None)
    stiff = np.clip(rng.uniform(0.2 + margin * 0.8, 1.0 - margin * 0.8, n), 0.05, 1.0)
    phi = rng.uniform(0.05, 0.25, n)
    alpha = np.tile(ALPHA, (n, 1))
    alpha[:, 0] = stiff
    share = SHARE * ((1 - crack) / (1 - SHARE[2]))[:, None]
    share[:, 2] = crack
    r = tmatrix.compute(**ROCK, porosity=phi, aspect_ratios=alpha, fractions=share, connected=0.3)
    return dict(crack=crack, stiff=stiff, phi=phi, vp=r.vp, vs=r.vsv)


@pytest.fixture(scope="module")
def truth():
    return synthetic(1000, 1)


def test_synthetic_truth_is_fitted_back(truth):
    r = fit(targets={"vp": truth["vp"], "vs": truth["vs"]}, free=FREE, **ROCK, porosity=truth["phi"],
            aspect_ratios=ALPHA, fractions=SHARE, connected=0.3, posterior=False)
    assert r.counts()["fitted"] == 1000
    np.testing.assert_allclose(r.modelled["vp"], truth["vp"], rtol=1e-9)
    np.testing.assert_allclose(r.modelled["vs"], truth["vs"], rtol=1e-9)
    np.testing.assert_allclose(r.parameters["fraction[2]"], truth["crack"], rtol=1e-4)
    np.testing.assert_allclose(r.parameters["aspect_ratio[0]"], truth["stiff"], rtol=1e-4)
    assert r.evaluations < 150


def test_the_fit_is_as_good_as_a_dense_grid():
    # Noisy targets cannot be met exactly: the fit must still find the lowest misfit the bounds allow.
    data = synthetic(40, 2, margin=-0.3)  # some truths outside the bounds
    assert (data["crack"] > 0.03).any() and (data["stiff"] < 0.2).any()
    rng = np.random.default_rng(3)
    vp = data["vp"] * (1 + 0.005 * rng.standard_normal(40))
    vs = data["vs"] * (1 + 0.005 * rng.standard_normal(40))
    r = fit(targets={"vp": vp, "vs": vs}, free=FREE, **ROCK, porosity=data["phi"], aspect_ratios=ALPHA,
            fractions=SHARE, connected=0.3)
    crack = np.linspace(0.001, 0.03, 60)
    stiff = np.linspace(0.2, 1.0, 60)
    c, s = (a.reshape(-1) for a in np.meshgrid(crack, stiff, indexing="ij"))
    alpha = np.tile(ALPHA, (c.size, 1))
    alpha[:, 0] = s
    share = SHARE * ((1 - c) / (1 - SHARE[2]))[:, None]
    share[:, 2] = c
    g = tmatrix.compute(**ROCK, porosity=data["phi"][:, None], aspect_ratios=alpha, fractions=share, connected=0.3)
    grid_misfit = np.sqrt(((g.vp / vp[:, None] - 1) ** 2 + (g.vsv / vs[:, None] - 1) ** 2) / 2) / 0.01
    assert np.all(r.misfit <= grid_misfit.min(axis=1) + 1e-6)
    assert set(np.unique(r.status)) <= {FITTED, OUT_OF_REACH}


def gassmann(k_sat, k_min, k_fl, phi, k_fl_new):
    """Gassmann's fluid substitution (Mavko, Mukerji & Dvorkin, The Rock Physics Handbook, sect. 6.3)."""
    a = k_sat / (k_min - k_sat) - k_fl / (phi * (k_min - k_fl)) + k_fl_new / (phi * (k_min - k_fl_new))
    return k_min * a / (1 + a)


def test_substitution_at_low_frequency_is_gassmann():
    # One connected family: at low frequency the fluid pressure equalises, as Gassmann assumes.
    rock = dict(**QUARTZ.as_kwargs(), permeability=100.0, viscosity=1.0, frequency=1e-3, connected=1.0,
                aspect_ratios=[0.2], fractions=[1.0])
    phi = np.array([0.05, 0.1, 0.15])
    measured = tmatrix.compute(**rock, fluid_bulk_modulus=2.7e9, fluid_density=1050.0, porosity=phi)
    r = fit(targets={"vp": measured.vp}, free={"aspect_ratio[0]": (0.01, 0.5)}, fluid_bulk_modulus=2.7e9,
            fluid_density=1050.0, porosity=phi, **rock)
    assert (r.status == FITTED).all()
    gas = r.predict(fluid_bulk_modulus=GAS.bulk_modulus, fluid_density=GAS.density, viscosity=GAS.viscosity)
    rho, mu = measured.density, measured.density * measured.vsv**2
    k_sat = rho * measured.vp**2 - 4 / 3 * mu
    k_gas = gassmann(k_sat, QUARTZ.bulk_modulus, 2.7e9, phi, GAS.bulk_modulus)
    rho_gas = rho + phi * (GAS.density - 1050.0)
    np.testing.assert_allclose(gas.vp, np.sqrt((k_gas + 4 / 3 * mu) / rho_gas), rtol=1e-6)
    np.testing.assert_allclose(gas.vsv, np.sqrt(mu / rho_gas), rtol=1e-6)


def test_statuses_of_unreachable_missing_and_impossible_samples():
    data = synthetic(4, 4)
    vp, vs = data["vp"].copy(), data["vs"].copy()
    vp[0] *= 1.5  # far faster than any pore shapes within the bounds allow
    vs[0] *= 1.5
    vp[1] = np.nan  # no measurement
    phi = data["phi"].copy()
    phi[2] = np.nan  # no porosity
    r = fit(targets={"vp": vp, "vs": vs}, free=FREE, **ROCK, porosity=phi, aspect_ratios=ALPHA,
            fractions=SHARE, connected=0.3)
    assert [STATUS[s] for s in r.status] == ["out of reach", "missing input", "missing input", "fitted"]
    assert r.bound[0] in ("fraction[2] = 0.001 (lower bound)", "aspect_ratio[0] = 1 (upper bound)")
    assert np.isnan(r.parameters["fraction[2]"][1:3]).all()
    # Aligned cracks at a high crack density: the model gives no real velocity anywhere in the bounds (C33 < 0:
    # the wave polarised closer to the wave normal, qP, has none).
    r = fit(targets={"vp": [4000.0]}, free={"aligned": (0.9, 1.0)}, **dict(ROCK, angle=30.0), porosity=0.3,
            scenario=2, connected=1.0)
    assert r.status[0] == NO_REAL_VELOCITY


@pytest.mark.parametrize("change, error, message", [
    (dict(free={"fraction[2]": (0.03, 0.001)}), ValueError, "backwards"),
    (dict(free={"fraction[5]": (0, 0.1)}), ValueError, "family 5 does not exist"),
    (dict(free={"porosity": (0, 0.1)}), ValueError, "is not one of fraction"),
    (dict(free={"aspect_ratio[0]": (0.0, 1.0)}), ValueError, r"must lie in \(0, 1\]"),
    (dict(free={"fraction[crack]": (0, 0.1)}), ValueError, "no family 'crack'"),
    (dict(targets={"rho": [2500.0]}), ValueError, "unknown target 'rho'"),
    (dict(uncertainty={"vp": -1.0}), ValueError, "must be a positive number"),
    (dict(free={}), ValueError, "at least one parameter"),
    (dict(family_names=["stiff", "soft"]), ValueError, "must name all 3 pore families"),
    (dict(prior={"fraction[1]": (0.1, 0.01)}), ValueError, "not a free parameter"),
    (dict(prior={"fraction[2]": (0.01, -0.01)}), ValueError, r"spread of fraction\[2\] must be positive"),
    (dict(prior={"fraction[2]": 0.01}), ValueError, "must be a pair"),
    (dict(smooth=-1.0), ValueError, "smooth must be a finite number"),
    (dict(smooth=1e300), ValueError, r"smooth must be a finite number in \[0, 1e\+06\]"),
    (dict(confining_pressure=40e6), ValueError, "confining_pressure is given but no stress_law"),
    (dict(stress_law="linear", confining_pressure=40e6), ValueError, "stress_law must be one of"),
    (dict(stress_law="closure"), ValueError, "needs confining_pressure"),
    (dict(stress_law="exponential", confining_pressure=40e6), ValueError, "needs decay_pressure"),
    (dict(stress_law="closure", confining_pressure=40e6, effective_stress_coefficient=[1.0, 1.5]), ValueError,
     r"effective_stress_coefficient must lie in \[0, 1\]; got 1.5 at index 1"),
])
def test_bad_fit_arguments(change, error, message):
    kwargs = dict(targets={"vp": [4000.0]}, free={"fraction[2]": (0.001, 0.03)}, **ROCK, porosity=0.2,
                  aspect_ratios=ALPHA, fractions=SHARE)
    kwargs.update(change)
    with pytest.raises(error, match=message):
        fit(**kwargs)


def test_family_names_and_vp_vs_target():
    data = synthetic(5, 5)
    r = fit(targets={"vp_vs": data["vp"] / data["vs"], "vp": data["vp"]}, free={"fraction[crack]": (0.001, 0.03),
            "aspect_ratio[stiff]": (0.2, 1.0)}, family_names=["stiff", "soft", "crack"], **ROCK,
            porosity=data["phi"], aspect_ratios=ALPHA, fractions=SHARE, connected=0.3)
    np.testing.assert_allclose(r.parameters["fraction[2]"], data["crack"], rtol=1e-4)


def test_dask_fit_equals_the_fit_in_memory():
    da = pytest.importorskip("dask.array")
    import dask

    import tmatrix.dask

    data = synthetic(30, 6)
    vp = data["vp"].copy()
    vp[4] *= 1.5  # out of reach
    vp[7] = np.nan  # missing
    kwargs = dict(free=FREE, **ROCK, aspect_ratios=ALPHA, fractions=SHARE, connected=0.3)
    expected = fit(targets={"vp": vp, "vs": data["vs"] * np.where(np.arange(30) == 4, 1.5, 1.0)},
                   porosity=data["phi"], **kwargs)
    with dask.config.set(scheduler="threads"):
        lazy = tmatrix.dask.fit(targets={"vp": da.from_array(vp, chunks=8),
                                         "vs": data["vs"] * np.where(np.arange(30) == 4, 1.5, 1.0)},
                                porosity=da.from_array(data["phi"], chunks=8), **kwargs)
        assert isinstance(lazy.misfit, da.Array) and lazy.misfit.numblocks == (4,)
        for name in expected.parameters:
            np.testing.assert_array_equal(lazy.parameters[name].compute(), expected.parameters[name])
        np.testing.assert_array_equal(lazy.status.compute(), expected.status)
        np.testing.assert_array_equal(lazy.bound.compute(), expected.bound)
        np.testing.assert_array_equal(lazy.modelled["vp"].compute(), expected.modelled["vp"])
        for field in ("mean", "std", "p10", "p50", "p90"):
            np.testing.assert_allclose(getattr(lazy, field)["fraction[2]"].compute(),
                                       getattr(expected, field)["fraction[2]"], rtol=1e-12)
        np.testing.assert_array_equal(lazy.multimodal.compute(), expected.multimodal)
        np.testing.assert_array_equal(lazy.predict(**GAS.as_kwargs()).vp, expected.predict(**GAS.as_kwargs()).vp)
    with pytest.raises(ValueError, match="backwards"):
        tmatrix.dask.fit(targets={"vp": da.from_array(vp, chunks=8)}, porosity=data["phi"],
                         **dict(kwargs, free={"fraction[2]": (0.1, 0.0)}))


def test_a_free_parameters_given_value_is_not_an_input():
    data = synthetic(3, 8)
    r = fit(targets={"vp": data["vp"], "vs": data["vs"]}, free={"fraction[2]": (0.001, 0.03), "connected": (0, 1)},
            **{**ROCK}, porosity=data["phi"], aspect_ratios=ALPHA, fractions=SHARE, connected=np.nan)
    assert (r.status != MISSING_INPUT).all()
