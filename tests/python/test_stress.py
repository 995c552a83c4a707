"""Pores under effective stress: the closure and exponential laws, alone and through tmatrix.compute."""

import math
import re
import warnings

import numpy as np
import pytest

import tmatrix
from tmatrix import stress
from tmatrix.materials import BRINE, CALCITE, QUARTZ

K, MU = CALCITE.bulk_modulus, CALCITE.shear_modulus
YOUNG = 9 * K * MU / (3 * K + MU)
NU = (3 * K - 2 * MU) / (2 * (3 * K + MU))
# Walsh (1965): a penny-shaped crack closes at pi E alpha / (4 (1 - nu^2)).
WALSH_PER_ALPHA = math.pi * YOUNG / (4 * (1 - NU ** 2))

ROCK = dict(**CALCITE.as_kwargs(), permeability=10.0, viscosity=1.0, frequency=10.0)
DRY = dict(ROCK, fluid_bulk_modulus=0.0, fluid_density=0.0)
WET = dict(ROCK, fluid_bulk_modulus=BRINE.bulk_modulus, fluid_density=BRINE.density)
FIELDS = ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv", "stiffness")


def test_single_crack_family_closes_at_walshs_pressure():
    # Stiff pores and one family of thin cracks, dry: the crack keeps its crack
    # density while it narrows, then leaves the set at Walsh's pressure, where
    # the velocities step up to those of the rock without it.
    alpha = 1e-3
    walsh = WALSH_PER_ALPHA * alpha
    ratios = np.array([0.5, 0.9, 0.98, 1.02, 1.2])
    r = tmatrix.compute(**DRY, porosity=0.05, aspect_ratios=[1.0, alpha], fractions=[0.99, 0.01],
                        stress_law="closure", confining_pressure=ratios * walsh)
    assert r.closed[:, 1].tolist() == [False, False, False, True, True]
    assert not r.closed[:, 0].any()
    assert r.pores.closing_stress[0, 1] == pytest.approx(walsh, rel=3 * alpha)
    # Past the closing pressure the rock is the stiff pores alone, at their compressed porosity.
    open_pores = 1.0 - (1.0 / K + 3.0 / (4.0 * MU)) * ratios * walsh  # a spherical cavity's volume compliance
    alone = tmatrix.compute(**DRY, porosity=0.05 * 0.99 * open_pores, aspect_ratios=[1.0], fractions=[1.0])
    np.testing.assert_allclose(r.vp[3:], alone.vp[3:], rtol=1e-12)
    np.testing.assert_allclose(r.pores.porosity, 0.05 * 0.99 * open_pores + 0.05 * 0.01 * np.where(
        ratios < 1, 1 - ratios, 0.0), rtol=2e-3)
    # The step: the cracked rock just below is markedly slower than just above.
    assert r.vp[3] - r.vp[2] > 20 * (r.vp[2] - r.vp[1]) > 0


@pytest.mark.parametrize("alpha", [1e-2, 1e-3, 1e-4])
def test_thin_crack_narrows_by_the_analytical_crack_compliance(alpha):
    # A penny-shaped crack's aperture falls by 4 (1 - nu^2) dP / (pi E) (Sneddon's
    # opening), so alpha(P) = alpha (1 - P / P_walsh); its volume with it.
    p = np.array([0.2, 0.5, 0.8]) * WALSH_PER_ALPHA * alpha
    got = stress.closure_pores(aspect_ratios=[alpha], fractions=[1.0], porosity=0.01, effective_stress=p[:, None],
                               reference_stress=0.0, bulk_modulus=K, shear_modulus=MU)
    expected = alpha * (1 - p / (WALSH_PER_ALPHA * alpha))
    np.testing.assert_allclose(got.aspect_ratios[:, 0, 0], expected, rtol=5 * alpha / (1 - 0.8))
    np.testing.assert_allclose(got.porosity[:, 0], 0.01 * expected / alpha, rtol=5 * alpha / (1 - 0.8))


# Under the closure law a narrowing crack keeps its crack density (volume over
# aspect ratio) until it closes, while the rock's density rises with the pore
# volume lost; so the moduli rho v^2 never fall, but a velocity may dip by a
# few 1e-7 before the next family closes. Under the exponential law the
# compliant pores lose volume at a fixed shape: the velocities rise too.
@pytest.mark.parametrize("law, rock", [("closure", DRY), ("closure", WET), ("exponential", DRY),
                                       ("exponential", WET)],
                         ids=["closure-dry", "closure-brine", "exponential-dry", "exponential-brine"])
def test_stiffness_does_not_fall_as_effective_stress_rises(law, rock):
    stresses = np.linspace(0.0, 80e6, 41)
    r = tmatrix.compute(**rock, porosity=0.04, aspect_ratios=[0.8, 0.05, 3e-3, 1e-3, 3e-4],
                        fractions=[0.95, 0.03, 0.01, 0.007, 0.003], connected=0.3, stress_law=law,
                        confining_pressure=stresses + 20e6, pore_pressure=20e6, decay_pressure=15e6,
                        reference_stress=0.0)
    names = ("vp", "vsv", "vsh") if law == "exponential" else ()
    for name in ("vp", "vsv", "vsh"):
        v = getattr(r, name)
        modulus = r.density * v ** 2
        assert np.all(np.diff(modulus) >= -1e-12 * modulus[1:]), name
        if name in names:
            assert np.all(np.diff(v) >= -1e-12 * v[1:]), name
        assert v[-1] > 1.01 * v[0]
    assert np.all(np.diff(r.pores.porosity) <= 0)
    if law == "closure":
        assert r.closed[-1, 3:].all() and not r.closed[-1, :3].any() and not r.closed[0].any()


@pytest.mark.parametrize("law", ["closure", "exponential"])
@pytest.mark.parametrize("pores", [
    dict(scenario=3, porosity=np.linspace(0.02, 0.3, 4)[:, None]),
    dict(aspect_ratios=np.array([[0.9, 1e-2], [0.5, 1e-3], [1.0, 3e-4], [0.7, 0.1]])[:, None, :],
         fractions=[0.98, 0.02], porosity=0.05),
], ids=["scenario", "per-sample sets"])
def test_at_the_reference_stress_the_results_are_unchanged_bit_for_bit(law, pores):
    common = dict(WET, **pores, connected=0.5, aligned=0.3, angle=40.0, frequency=np.logspace(0, 6, 5),
                  stiffness=True)
    plain = tmatrix.compute(**common)
    reference = np.array([0.0, 12e6, 30e6, 55.5e6])[:, None]
    r = tmatrix.compute(**common, stress_law=law, confining_pressure=reference + 17.25e6, pore_pressure=23e6,
                        effective_stress_coefficient=0.75, reference_stress=reference, decay_pressure=7e6)
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(r, name), getattr(plain, name), err_msg=name)
    assert r.closed.shape == plain.vp.shape + (r.pores.closed.shape[-1],) and not r.closed.any()
    assert plain.closed is None and plain.pores is None


def test_exponential_law_follows_shapiros_formula():
    phi, share_c, p_hat, p_ref = 0.2, np.array([0.03, 0.01]), 12e6, 5e6
    p = np.array([0.0, 5e6, 20e6, 60e6])
    got = stress.exponential_pores(aspect_ratios=[0.9, 0.004, 1e-3], fractions=[0.96, *share_c], porosity=phi,
                                   effective_stress=p[:, None], reference_stress=p_ref, decay_pressure=p_hat)
    family_porosity = got.porosity[..., None] * got.fractions
    decay = np.exp(-(p - p_ref) / p_hat)
    np.testing.assert_allclose(family_porosity[:, 0, 0], phi * 0.96, rtol=1e-14)  # the stiff pores stay
    for j, s in enumerate(share_c):
        np.testing.assert_allclose(family_porosity[:, 0, j + 1], phi * s * decay, rtol=1e-14)
    np.testing.assert_array_equal(got.aspect_ratios[:, 0], np.broadcast_to([0.9, 0.004, 1e-3], (4, 3)))
    # The law itself: phi_c0 exp(-P / P_hat), with phi_c0 the compliant porosity at zero stress.
    phi_c0 = phi * share_c.sum() * math.exp(p_ref / p_hat)
    np.testing.assert_allclose(
        stress.exponential_compliant_porosity(zero_stress_porosity=phi_c0, decay_pressure=p_hat, effective_stress=p),
        [phi_c0 * math.exp(-x / p_hat) for x in p], rtol=1e-15)
    np.testing.assert_allclose(family_porosity[:, 0, 1:].sum(axis=-1), [phi_c0 * math.exp(-x / p_hat) for x in p],
                               rtol=1e-14)


def test_effective_stress_and_the_moduli_the_pores_deform_in():
    assert stress.effective_stress(confining_pressure=50e6, pore_pressure=20e6, coefficient=0.8) == 34e6
    # A softer frame closes the same cracks at a lower stress.
    args = dict(**WET, porosity=0.1, aspect_ratios=[0.9, 1e-3], fractions=[0.98, 0.02], stress_law="closure",
                confining_pressure=40e6)
    assert not tmatrix.compute(**args).closed[1]
    assert tmatrix.compute(**args, frame_bulk_modulus=K / 3, frame_shear_modulus=MU / 3).closed[1]


@pytest.mark.parametrize("arguments, error, message", [
    (dict(stress_law="closure"), ValueError, "needs confining_pressure"),
    (dict(confining_pressure=1e6), ValueError, "no stress_law"),
    (dict(stress_law="linear", confining_pressure=1e6), ValueError, "stress_law must be one of 'closure'"),
    (dict(stress_law="exponential", confining_pressure=1e6), ValueError, "needs decay_pressure"),
    (dict(stress_law="closure", confining_pressure=[1e6, np.inf]), ValueError,
     r"confining_pressure must be finite; got inf at index 1"),
    (dict(stress_law="closure", confining_pressure=1e6, effective_stress_coefficient=[1.0, 1.5]), ValueError,
     r"effective_stress_coefficient must lie in \[0, 1\]; got 1.5 at index 1"),
    (dict(stress_law="exponential", confining_pressure=1e6, decay_pressure=-1.0), ValueError,
     "decay_pressure must be positive"),
    (dict(stress_law="closure", confining_pressure="30 MPa"), TypeError, "confining_pressure must be a real"),
    (dict(stress_law="closure", confining_pressure=np.ones(3), pore_pressure=np.ones(2)), ValueError,
     "do not broadcast"),
])
def test_bad_stress_arguments_are_named(arguments, error, message):
    with pytest.raises(error, match=message):
        tmatrix.compute(**WET, porosity=0.1, scenario=2, **arguments)


def test_a_missing_sample_gives_nan_and_one_warning():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = stress.closure_pores(aspect_ratios=[0.9, 1e-3], fractions=[0.9, 0.1], porosity=[0.1, np.nan, 0.2],
                                   effective_stress=[10e6, 10e6, np.nan], bulk_modulus=K, shear_modulus=MU)
    assert np.isnan(got.porosity).tolist() == [False, True, True]
    assert len(caught) == 1 and "NaN for 2 of 3 samples" in str(caught[0].message)


def test_dask_chunks_give_the_in_memory_stressed_results():
    da = pytest.importorskip("dask.array")
    import tmatrix.dask

    rng = np.random.default_rng(3)
    n = 50
    porosity = rng.uniform(0.02, 0.08, n)
    pore_pressure = rng.uniform(5e6, 40e6, n)
    common = dict(WET, aspect_ratios=[0.8, 1e-3, 3e-4], fractions=[0.97, 0.02, 0.01], connected=0.4,
                  stress_law="closure", confining_pressure=55e6, reference_stress=20e6)
    memory = tmatrix.compute(**common, porosity=porosity, pore_pressure=pore_pressure)
    lazy = tmatrix.dask.compute(**common, porosity=da.from_array(porosity, chunks=7),
                                pore_pressure=da.from_array(pore_pressure, chunks=11))
    for name in ("vp", "vsv", "density", "qp_inv"):
        np.testing.assert_array_equal(getattr(lazy, name).compute(), getattr(memory, name), err_msg=name)
    bad = tmatrix.dask.compute(**dict(common, reference_stress=np.where(np.arange(n) == 33, np.inf, 20e6)),
                               porosity=da.from_array(porosity, chunks=7), pore_pressure=pore_pressure)
    with pytest.raises(ValueError, match="reference_stress must be finite; got inf at index 33"):
        bad.vp.compute()


def test_fit_under_the_exponential_law_in_chunks_equals_memory():
    # The compliant share of a log at its reference stress, with each chunk's pore pressures in its task.
    da = pytest.importorskip("dask.array")
    dask = pytest.importorskip("dask")
    import tmatrix.dask

    n = 8
    pore_pressure, truth = np.linspace(10e6, 35e6, n), np.linspace(0.005, 0.04, n)
    common = dict(WET, porosity=0.2, aspect_ratios=[0.8, 1e-3], stress_law="exponential", confining_pressure=50e6,
                  reference_stress=20e6, decay_pressure=8e6)
    made = tmatrix.compute(**common, fractions=np.column_stack([1 - truth, truth]), pore_pressure=pore_pressure)
    free = {"fraction[1]": (0.0, 0.1)}
    from tmatrix.fit import fit

    memory = fit(targets={"vp": made.vp, "vs": made.vsv}, free=free, fractions=[0.98, 0.02],
                 pore_pressure=pore_pressure, posterior=False, **common)
    np.testing.assert_allclose(memory.parameters["fraction[1]"], truth, rtol=1e-8)
    with dask.config.set(scheduler="synchronous"):
        lazy = tmatrix.dask.fit(targets={"vp": da.from_array(made.vp, chunks=3), "vs": da.from_array(made.vsv, 3)},
                                free=free, fractions=[0.98, 0.02], pore_pressure=da.from_array(pore_pressure, 3),
                                chunk_size=3, posterior=False, **common)
        np.testing.assert_array_equal(np.asarray(lazy.parameters["fraction[1]"]), memory.parameters["fraction[1]"])


# ---------------------------------------------------------------- the plug fit

PLUG = dict(**QUARTZ.as_kwargs(), fluid_bulk_modulus=0.0, fluid_density=0.0, frequency=1e6)
PLUG_PRESSURES = np.linspace(2e6, 60e6, 12)


def plug_table(law, **pores):
    r = tmatrix.compute(**PLUG, permeability=0.0, viscosity=1.0, stress_law=law, confining_pressure=PLUG_PRESSURES,
                        **pores)
    return r.vp, r.vsv


def test_plug_fit_recovers_a_crack_spectrum_and_feeds_compute():
    # A dry plug whose cracks lie on the searched spectrum: the fit finds each family's porosity.
    vp, vs = plug_table("closure", porosity=0.15, aspect_ratios=[0.3, 3e-4, 1e-3, 3e-3],
                        fractions=[0.99, 0.002, 0.005, 0.003])
    fit = stress.fit_plug(law="closure", vp=vp, vs=vs, confining_pressure=PLUG_PRESSURES, porosity=0.15,
                          crack_aspect_ratios=[3e-4, 1e-3, 3e-3], **PLUG)
    assert fit.success and fit.misfit < 1e-5
    assert fit.parameters["stiff_aspect_ratio"] == pytest.approx(0.3, rel=1e-3)
    # The thinnest family closes within the table and is pinned down; the two
    # wider ones stay open to 60 MPa and trade a little porosity between them.
    for alpha, porosity, tolerance in ((3e-4, 0.0003, 1e-3), (1e-3, 0.00075, 3e-2), (3e-3, 0.00045, 3e-2)):
        assert fit.parameters[f"crack_porosity_{alpha:g}"] == pytest.approx(porosity, rel=tolerance)
    again = tmatrix.compute(**PLUG, permeability=0.0, viscosity=1.0, porosity=0.15, confining_pressure=PLUG_PRESSURES,
                            **fit.as_kwargs())
    np.testing.assert_allclose(again.vp, fit.vp, rtol=1e-14)


def test_exponential_plug_fit_is_no_worse_than_brute_force():
    # Noisy measurements of a plug that follows the exponential law; the fit's
    # misfit against the best of a fine grid of its two parameters.
    phi, alpha_c, p_hat = 0.12, 1e-3, 15e6
    phi_c0 = 0.0015
    vp, vs = plug_table("exponential", porosity=phi, aspect_ratios=[0.4, alpha_c],
                        fractions=[1 - phi_c0 / phi, phi_c0 / phi], decay_pressure=p_hat)
    noise = np.random.default_rng(5).normal(0.0, 0.004, (2, vp.size))
    vp, vs = vp * (1 + noise[0]), vs * (1 + noise[1])
    fit = stress.fit_plug(law="exponential", vp=vp, vs=vs, confining_pressure=PLUG_PRESSURES, porosity=phi,
                          stiff_aspect_ratio=0.4, compliant_aspect_ratio=alpha_c, **PLUG)

    def misfit(c0, decay):
        r = tmatrix.compute(**PLUG, permeability=0.0, viscosity=1.0, porosity=phi, aspect_ratios=[0.4, alpha_c],
                            fractions=[1 - c0 / phi, c0 / phi], stress_law="exponential", decay_pressure=decay,
                            confining_pressure=PLUG_PRESSURES)
        res = np.concatenate([r.vp / vp - 1, r.vsv / vs - 1])
        return np.sqrt(np.mean(res ** 2))

    grid = min(misfit(c0, decay) for c0 in np.linspace(0.0005, 0.003, 26) for decay in np.geomspace(5e6, 5e7, 26))
    assert fit.misfit <= grid * (1 + 1e-6)
    assert fit.parameters["zero_stress_porosity"] == pytest.approx(phi_c0, rel=0.15)
    assert fit.parameters["decay_pressure"] == pytest.approx(p_hat, rel=0.25)


def scanned_misfit(vp, vs, porosity, stiff, cracks):
    """Brute force: the lowest misfit over every combination of the scanned stiff aspect ratios and crack
    porosities (one axis per family), all in one batch of the model."""
    axes = [np.atleast_1d(stiff)] + [np.asarray(c) for c in cracks.values()]
    points = np.stack([a.reshape(-1) for a in np.meshgrid(*axes, indexing="ij")], axis=1)
    n, m = points.shape[0], PLUG_PRESSURES.size
    alpha = np.column_stack([points[:, 0], np.broadcast_to(list(cracks), (n, len(cracks)))])
    share = np.column_stack([1 - points[:, 1:].sum(axis=1) / porosity, points[:, 1:] / porosity])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the scan crosses pore sets without real velocities
        r = tmatrix.compute(**PLUG, permeability=0.0, viscosity=1.0, porosity=porosity, stress_law="closure",
                            confining_pressure=np.tile(PLUG_PRESSURES, n), aspect_ratios=np.repeat(alpha, m, axis=0),
                            fractions=np.repeat(share, m, axis=0), check=False)
    res = np.concatenate([r.vp.reshape(n, m) / vp - 1, r.vsv.reshape(n, m) / vs - 1], axis=1)
    misfit = np.sqrt(np.mean(res ** 2, axis=1))
    return np.min(np.where(np.isfinite(misfit), misfit, np.inf))


def crack_scan(alpha, porosity, levels):
    """0 and geometric steps up to the cap's porosity alpha / phi: the thin families matter at small porosities."""
    return np.concatenate([[0.0], np.geomspace(1e-4, 1.0, levels) * alpha / porosity])


# Thin crack families on noise-free tables (and one noisy one). A thin family
# holds far less porosity than the wide ones, and a start above its share of
# the cap gives no real velocity: the fit must still reach the global minimum
# a dense scan finds, and say it did.
@pytest.mark.parametrize("porosity, stiff, truth, noise, fit_stiff", [
    (0.15, 0.3, {3e-5: 2.5e-6 * 0.15, 3e-4: 0.005 * 0.15}, 0.0, True),   # the thin share 2.5e-6
    (0.15, 0.3, {3e-5: 2.5e-6 * 0.15, 3e-4: 0.005 * 0.15}, 0.003, False),
    (0.12, 0.25, {3e-5: 0.0, 3e-4: 0.0005, 3e-3: 0.0012}, 0.0, False),   # the thinnest on its bound, 0
    (0.10, 1.0, {3e-5: 1e-5, 3e-4: 0.0003}, 0.0, True),                  # spheres: the stiff bound, 1
])
def test_plug_fit_on_thin_crack_families_reaches_the_brute_force_minimum(porosity, stiff, truth, noise, fit_stiff):
    shares = np.array(list(truth.values())) / porosity
    vp, vs = plug_table("closure", porosity=porosity, aspect_ratios=[stiff, *truth],
                        fractions=[1 - shares.sum(), *shares])
    error = np.random.default_rng(11).normal(0.0, noise, (2, vp.size))
    vp, vs = vp * (1 + error[0]), vs * (1 + error[1])
    fit = stress.fit_plug(law="closure", vp=vp, vs=vs, confining_pressure=PLUG_PRESSURES, porosity=porosity,
                          crack_aspect_ratios=list(truth), stiff_aspect_ratio=None if fit_stiff else stiff, **PLUG)
    levels = 60 if len(truth) == 2 and not fit_stiff else 15
    scan = scanned_misfit(vp, vs, porosity, np.geomspace(0.02, 1.0, 25) if fit_stiff else stiff,
                          {alpha: crack_scan(alpha, porosity, levels) for alpha in truth})
    assert fit.success, fit.reason
    assert fit.reason == ""
    assert fit.misfit <= scan * (1 + 1e-6)
    assert np.all(np.isfinite(fit.vp)) and fit.fractions.min() >= 0
    if noise == 0.0:
        assert fit.misfit < 1e-6
        for alpha, value in truth.items():
            assert fit.parameters[f"crack_porosity_{alpha:g}"] == pytest.approx(value, rel=1e-3, abs=1e-9)
        if fit_stiff:
            assert fit.parameters["stiff_aspect_ratio"] == pytest.approx(stiff, rel=1e-6)


@pytest.mark.parametrize("law, noise, table", [
    # vp / vs of 1.03: below sqrt(4/3), no rock with a positive bulk modulus has it.
    ("closure", 0.01, (np.full(12, 3000.0), np.full(12, 2900.0))),
    ("exponential", 0.01, (np.full(12, 3000.0), np.full(12, 2900.0))),
    # A table the law fits to its 0.4 % noise, said to be ten times more accurate.
    ("exponential", 0.0004, "noisy"),
])
def test_plug_fit_says_when_no_parameter_matches_the_table(law, noise, table):
    if table == "noisy":
        vp, vs = plug_table("exponential", porosity=0.12, aspect_ratios=[0.4, 1e-3], fractions=[0.9875, 0.0125],
                            decay_pressure=15e6)
        error = np.random.default_rng(5).normal(0.0, 0.004, (2, vp.size))
        table = vp * (1 + error[0]), vs * (1 + error[1])
        assert stress.fit_plug(law=law, vp=table[0], vs=table[1], confining_pressure=PLUG_PRESSURES, porosity=0.12,
                               **PLUG).success
    fit = stress.fit_plug(law=law, vp=table[0], vs=table[1], confining_pressure=PLUG_PRESSURES, porosity=0.12,
                          crack_aspect_ratios=[3e-5, 3e-4], noise=noise, **PLUG)
    assert not fit.success
    assert re.search(rf"the misfit {fit.misfit:.3g} is more than measurements with a relative noise of {noise:g} "
                     r"explain \(", fit.reason)
    assert np.isfinite(fit.misfit)


def test_plug_fit_cut_short_says_it_is_not_at_a_minimum(monkeypatch):
    # Three evaluations per local search leave the thin-family fit short of its
    # minimum, with a misfit the 1 % noise would explain: not a success.
    vp, vs = plug_table("closure", porosity=0.15, aspect_ratios=[0.3, 3e-5, 3e-4],
                        fractions=[1 - 0.005 - 2.5e-6, 2.5e-6, 0.005])
    monkeypatch.setattr(stress, "_MAX_EVALUATIONS", 3)
    fit = stress.fit_plug(law="closure", vp=vp, vs=vs, confining_pressure=PLUG_PRESSURES, porosity=0.15,
                          crack_aspect_ratios=[3e-5, 3e-4], **PLUG)
    assert not fit.success and 1e-6 < fit.misfit < 0.01
    assert "the search did not converge" in fit.reason
    assert re.search(r"the best point is not a minimum within the bounds: moving crack_porosity_\S+ .*still lowers "
                     r"the misfit", fit.reason)
    assert "noise" not in fit.reason


@pytest.mark.parametrize("change, message", [
    (dict(law="linear"), "law must be one of"),
    (dict(vs=[[2500.0, 2520.0, 2540.0]]), "vp and vs must be 1-D"),
    (dict(vp=[4000.0, -1.0, 4100.0]), r"vp must be positive; got -1.0 at index 1"),
    (dict(vp=[4000.0, np.nan, 4100.0]), r"vp must be a measured value \(not NaN\); got nan at index 1"),
    (dict(crack_aspect_ratios=[1e-3, 2.0]), "crack_aspect_ratios must be 1-D, with values in"),
    (dict(noise=0.0), r"noise \(the measurements' relative standard deviation\) must be positive; got 0.0"),
    (dict(stiff_aspect_ratio=1.5, crack_aspect_ratios=[1e-3]), r"stiff_aspect_ratio must lie in \(0, 1\]; got 1.5"),
    (dict(stiff_aspect_ratio=0.005, crack_aspect_ratios=[1e-3]),
     r"stiff_aspect_ratio 0.005 is over the concentration cap at porosity 0.1: .* give at least 0.01"),
    (dict(porosity=0.0, check=False, crack_aspect_ratios=[1e-3]),
     r"porosity must lie in \(0, 1\) for a plug with pores to calibrate; got 0.0"),
    (dict(mineral_density=-1.0, crack_aspect_ratios=[1e-3]), "mineral_density must be positive; got -1.0"),
])
def test_plug_fit_refuses_bad_tables(change, message):
    args = dict(law="closure", vp=[4000.0, 4050.0, 4100.0], vs=[2500.0, 2520.0, 2540.0],
                confining_pressure=[5e6, 20e6, 40e6], porosity=0.1, **PLUG)
    with pytest.raises(ValueError, match=message):
        stress.fit_plug(**dict(args, **change))
