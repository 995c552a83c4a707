"""The calibration against brute force where the model folds: best points, posteriors, priors, smoothing.

References are computed here by brute force: the misfit or the posterior
density on dense grids over the bounds, with the model called directly.
"""

import warnings

import numpy as np
import pytest

import tmatrix
from tmatrix.fit import OUT_OF_REACH, fit
from tmatrix.materials import BRINE, CLAY, QUARTZ
from tmatrix.rocks import hill_average

ALPHA = np.array([0.5, 0.05, 0.005])
SHARE = np.array([0.9, 0.09, 0.01])
BOUNDS = {"fraction[2]": (0.0, 0.2), "aspect_ratio[0]": (0.05, 1.0), "connected": (0.0, 1.0)}


def pore_sets(crack, stiff):
    alpha = np.tile(ALPHA, (crack.size, 1))
    alpha[:, 0] = stiff
    share = SHARE * ((1 - crack) / (1 - SHARE[2]))[:, None]
    share[:, 2] = crack
    return alpha, share


def sands(n, seed, porosity=(0.28, 0.36), connected=None, noise=0.01, stressed=False):
    """Quartz-clay brine sands whose crack share and stiff-pore aspect ratio put many of them where the
    concentration cap folds the response (c phi > alpha), with vp and vs with Gaussian noise; ``stressed``:
    their pores under the closure law at 10 to 40 MPa of effective stress about a reference of 25 MPa."""
    rng = np.random.default_rng(seed)
    phi = rng.uniform(*porosity, n)
    vsh = rng.uniform(0.0, 0.5, n)
    host = hill_average(minerals=[QUARTZ, CLAY], fractions=[1 - vsh, vsh])
    crack = rng.uniform(0.02, 0.06, n)
    stiff = np.exp(rng.uniform(np.log(0.12), np.log(0.35), n))
    con = np.zeros(n) if connected is None else rng.uniform(*connected, n)
    model = dict(**host.as_kwargs(), **BRINE.as_kwargs(), permeability=1.0, frequency=1e4, porosity=phi,
                 aspect_ratios=ALPHA, fractions=SHARE)
    if stressed:
        model.update(stress_law="closure", confining_pressure=50e6, pore_pressure=rng.uniform(10e6, 40e6, n),
                     reference_stress=25e6)
    alpha, share = pore_sets(crack, stiff)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        r = tmatrix.compute(**dict(model, aspect_ratios=alpha, fractions=share), connected=con)
    clean = {"vp": r.vp, "vs": r.vsv}
    noisy = {t: v * (1 + noise * rng.standard_normal(n)) for t, v in clean.items()}
    return model, dict(crack=crack, stiff=stiff, connected=con), clean, noisy


def chi_square_on_grid(model, targets, points, names, sigma=0.01):
    """chi^2 (n, g) of every sample at every grid point (g, len(names)), by direct model calls."""
    n = next(iter(targets.values())).size
    g = points.shape[0]
    values = {name: np.tile(points[:, j], n) for j, name in enumerate(names)}
    crack = values.get("fraction[2]", np.full(n * g, SHARE[2]))
    stiff = values.get("aspect_ratio[0]", np.full(n * g, ALPHA[0]))
    alpha, share = pore_sets(crack, stiff)
    kwargs = {k: (np.repeat(v, g) if np.ndim(v) == 1 and np.size(v) == n else v) for k, v in model.items()}
    kwargs.update(aspect_ratios=alpha, fractions=share)
    if "connected" in names:
        kwargs["connected"] = values["connected"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        r = tmatrix.compute(**kwargs, check=False)
    chi = sum(((getattr(r, "vp" if t == "vp" else "vsv") / np.repeat(v, g) - 1) / sigma) ** 2
              for t, v in targets.items())
    return np.where(np.isfinite(chi), chi, np.inf).reshape(n, g)


def grid(names, count):
    axes = [np.linspace(*BOUNDS[name], count) for name in names]
    return np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, len(names))


@pytest.mark.parametrize("case", ["isolated", "connected", "three parameters", "closure law"])
def test_best_point_is_as_good_as_brute_force_where_the_cap_folds(case):
    # Under the closure law the search lays its cells by the cap at the reference stress, while each sample's
    # cap moves with its pores.
    n = {"isolated": 150, "connected": 150, "three parameters": 24, "closure law": 150}[case]
    connected = None if case in ("isolated", "closure law") else (0.2, 0.8)
    porosity = (0.25, 0.38) if case in ("connected", "three parameters") else (0.28, 0.36)
    model, truth, clean, noisy = sands(n, seed=11, porosity=porosity, connected=connected,
                                       stressed=case == "closure law")
    names = ["fraction[2]", "aspect_ratio[0]"] + (["connected"] if case == "three parameters" else [])
    if case != "three parameters":
        model["connected"] = truth["connected"]
    r = fit(targets=noisy, free={k: BOUNDS[k] for k in names}, posterior=False, **model)
    chi = chi_square_on_grid(model, noisy, grid(names, 61 if len(names) == 2 else 25), names)
    grid_misfit = np.sqrt(chi.min(axis=1) / 2)
    truth_misfit = np.sqrt(sum((clean[t] / noisy[t] - 1) ** 2 for t in noisy) / 2) / 0.01
    ok = np.isfinite(r.misfit)
    assert ok.sum() > 0.6 * n
    assert np.all(r.misfit[ok] <= grid_misfit[ok] + 0.01)
    reachable = ok & np.isfinite(truth_misfit)
    assert np.all(r.misfit[reachable] <= truth_misfit[reachable] + 0.01)
    # Out of reach means what it says: nothing within the bounds comes within 3 uncertainties.
    assert not np.any((r.status == OUT_OF_REACH) & (grid_misfit <= 3.0))


def dense_posterior(chi, points, log_prior=0.0):
    """Mean, standard deviation and 10/50/90 % quantiles of each parameter from densities on a grid."""
    logp = -0.5 * chi + log_prior
    w = np.exp(logp - logp.max(axis=1, keepdims=True))
    w /= w.sum(axis=1, keepdims=True)
    out = []
    for j in range(points.shape[1]):
        x = points[:, j]
        mean = w @ x
        sd = np.sqrt(w @ (x**2) - mean**2)
        axis = np.unique(x)
        marginal = np.stack([w[:, x == a].sum(axis=1) for a in axis], axis=1)
        # The marginal as a piecewise-constant density over the grid cells.
        edges = np.r_[axis[0], 0.5 * (axis[1:] + axis[:-1]), axis[-1]]
        cdf = np.c_[np.zeros(len(w)), np.cumsum(marginal, axis=1)]
        q = np.array([[np.interp(level, c, edges) for level in (0.1, 0.5, 0.9)] for c in cdf])
        out.append((mean, sd, q))
    return out


def test_posterior_against_a_dense_grid():
    # 3 % uncertainties: posteriors wide enough for a 201 x 201 grid to resolve, one of them against a bound.
    model, truth, clean, noisy = sands(8, seed=3, porosity=(0.15, 0.25), noise=0.03)
    model["connected"] = 0.0
    names = ["fraction[2]", "aspect_ratio[0]"]
    BOUNDS_HERE = {"fraction[2]": (0.0, 0.1), "aspect_ratio[0]": (0.05, 1.0)}
    r = fit(targets=noisy, free=BOUNDS_HERE, uncertainty={"vp": 0.03, "vs": 0.03}, **model)
    axes = [np.linspace(*BOUNDS_HERE[k], 201) for k in names]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 2)
    chi = chi_square_on_grid(model, noisy, points, names, sigma=0.03)
    for j, (mean, sd, q) in enumerate(dense_posterior(chi, points)):
        name = names[j]
        # The posteriors here are curved ridges that span the box; the windows (13 points a side) follow
        # their far ends coarsely, where the spread of the stiff pores' shape comes out up to 25 % low.
        assert np.all(np.abs(r.mean[name] - mean) <= 0.15 * sd)
        np.testing.assert_allclose(r.std[name], sd, rtol=0.25)
        for level, field in enumerate(("p10", "p50", "p90")):
            assert np.all(np.abs(getattr(r, field)[name] - q[:, level]) <= 0.2 * sd)
    assert not r.multimodal.any()


@pytest.mark.parametrize("crack, uncertainty, separated", [(0.06, 0.01, True), (0.2, 0.005, False)])
def test_the_fold_of_the_cap_against_a_dense_posterior(crack, uncertainty, separated):
    # vp against the crack share at porosity 0.3: vp falls with the share up to the cap (f phi^2 = alpha,
    # f = 0.0556), jumps up and then barely moves. A vp of the plateau near the cap is also met on the
    # falling branch: two valleys, apart by the cap; far along the plateau only the plateau fits.
    model = dict(**QUARTZ.as_kwargs(), **BRINE.as_kwargs(), permeability=1.0, frequency=1e4, connected=0.0,
                 porosity=0.3, aspect_ratios=ALPHA, fractions=SHARE)
    x = np.linspace(0.0, 0.2, 8001)
    vp = tmatrix.compute(**dict(model, fractions=pore_sets(x, np.full(x.size, ALPHA[0]))[1])).vp
    target = vp[np.argmin(np.abs(x - crack))]
    r = fit(targets={"vp": [target]}, free={"fraction[2]": (0.0, 0.2)}, uncertainty={"vp": uncertainty}, **model)
    w = np.exp(-0.5 * ((vp / target - 1) / uncertainty) ** 2)
    w /= w.sum()
    mean = w @ x
    sd = np.sqrt(w @ x**2 - mean**2)
    assert r.multimodal[0] == separated
    assert (w[x < 0.0556].sum() > 0.05) == separated
    assert abs(r.mean["fraction[2]"][0] - mean) <= 0.05 * sd
    np.testing.assert_allclose(r.std["fraction[2]"][0], sd, rtol=0.05)
    cdf = np.cumsum(w)
    for field, level in (("p10", 0.1), ("p50", 0.5), ("p90", 0.9)):
        assert abs(getattr(r, field)["fraction[2]"][0] - np.interp(level, cdf, x)) <= 0.1 * sd


def test_a_prior_dominates_where_the_data_are_flat():
    # vp alone cannot tell the crack share from the stiff pores' shape; a log-normal prior on the shape
    # per sample (as from a facies curve) decides, in the posterior and in the best point.
    model, truth, clean, noisy = sands(6, seed=5, porosity=(0.15, 0.22), noise=0.0)
    model["connected"] = 0.0
    names = ["fraction[2]", "aspect_ratio[0]"]
    bounds = {"fraction[2]": (0.0, 0.1), "aspect_ratio[0]": (0.05, 1.0)}
    median = np.array([0.15, 0.2, 0.25, 0.3, 0.35, 0.4])
    r = fit(targets={"vp": noisy["vp"]}, free=bounds, prior={"aspect_ratio[0]": (median, 0.1 * median)}, **model)
    axes = [np.linspace(*bounds["fraction[2]"], 301), np.geomspace(0.05, 1.0, 301)]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, 2)
    chi = chi_square_on_grid(model, {"vp": noisy["vp"]}, points, names)
    a = points[:, 1]
    log_prior = -0.5 * ((np.log(a)[None, :] - np.log(median)[:, None]) / 0.1) ** 2 - np.log(a)[None, :]
    log_prior = log_prior + np.log(a)[None, :]  # the grid is even in ln(alpha): its cells grow with alpha
    (_, _, q_crack), (mean_a, sd_a, q_a) = dense_posterior(chi, points, log_prior)
    np.testing.assert_allclose(r.mean["aspect_ratio[0]"], mean_a, rtol=0.02)
    np.testing.assert_allclose(r.p50["aspect_ratio[0]"], q_a[:, 1], rtol=0.03)
    np.testing.assert_allclose(r.p50["fraction[2]"], q_crack[:, 1], rtol=0.05, atol=1e-4)
    # The prior's median is where the posterior of the shape sits: the data leave it free.
    np.testing.assert_allclose(r.p50["aspect_ratio[0]"], median, rtol=0.05)
    np.testing.assert_allclose(r.parameters["aspect_ratio[0]"], median, rtol=0.05)
    assert np.all(r.misfit < 0.01)


def roughness(values, span):
    return np.nanmean(np.abs(np.diff(values))) / span


def smooth_log(n=120, seed=9):
    """A log whose crack share and stiff-pore shape vary smoothly with depth; vp and vs with 1 % noise."""
    rng = np.random.default_rng(seed)
    z = np.linspace(0.0, 1.0, n)
    crack = 0.02 + 0.01 * np.sin(2 * np.pi * z)
    stiff = 0.5 + 0.2 * np.cos(2 * np.pi * z)
    phi = 0.18 + 0.02 * np.sin(6 * z)
    model = dict(**QUARTZ.as_kwargs(), **BRINE.as_kwargs(), permeability=1.0, frequency=1e4, connected=0.0,
                 porosity=phi, aspect_ratios=ALPHA, fractions=SHARE)
    alpha, share = pore_sets(crack, stiff)
    r = tmatrix.compute(**dict(model, aspect_ratios=alpha, fractions=share))
    noisy = {"vp": r.vp * (1 + 0.01 * rng.standard_normal(n)), "vs": r.vsv * (1 + 0.01 * rng.standard_normal(n))}
    return model, noisy


def test_smooth_profiles_are_smoother_and_still_fit():
    model, noisy = smooth_log()
    free = {"fraction[2]": (0.0, 0.1), "aspect_ratio[0]": (0.05, 1.0)}
    alone = fit(targets=noisy, free=free, posterior=False, **model)
    tied = fit(targets=noisy, free=free, smooth=5.0, **model)
    for name, (lo, hi) in free.items():
        assert roughness(tied.parameters[name], hi - lo) < 0.5 * roughness(alone.parameters[name], hi - lo)
    assert np.median(tied.misfit) <= 1.0 and np.all(tied.misfit <= 3.0)
    # The profile is the one of lowest total objective: lower than the samples' own best points strung together.
    objective = [np.sum(r.misfit**2 * 2) + np.sum(sum(((np.diff(r.parameters[k]) * 5.0) / (hi - lo)) ** 2
                                                       for k, (lo, hi) in free.items()))
                 for r in (alone, tied)]
    assert objective[1] < objective[0]
    assert np.all(np.isfinite(tied.p50["fraction[2]"]))


def test_dask_smooth_fit_across_chunks():
    pytest.importorskip("dask.array")
    import dask
    import dask.array as da

    import tmatrix.dask

    model, noisy = smooth_log()
    free = {"fraction[2]": (0.0, 0.1), "aspect_ratio[0]": (0.05, 1.0)}
    expected = fit(targets=noisy, free=free, smooth=5.0, posterior=False, **model)
    with dask.config.set(scheduler="synchronous"):
        lazy = tmatrix.dask.fit(targets={"vp": da.from_array(noisy["vp"], chunks=40), "vs": noisy["vs"]},
                                free=free, smooth=5.0, posterior=False, overlap=30, **model)
        crack = lazy.parameters["fraction[2]"].compute()
    np.testing.assert_allclose(crack, expected.parameters["fraction[2]"], atol=2e-3)
    with pytest.raises(ValueError, match="1-D logs"):
        tmatrix.dask.fit(targets={"vp": da.from_array(noisy["vp"].reshape(2, -1), chunks=20)}, free=free,
                         smooth=5.0, **{**model, "porosity": model["porosity"].reshape(2, -1)})
