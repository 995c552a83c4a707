"""How good is tmatrix.fit's search: every sample against brute force on the hard cases.

For each case it prints the share of samples whose fitted misfit is at most
the best of a dense grid (61 points per free parameter over the bounds) plus
0.01 uncertainties (for synthetic data also the misfit of the truth itself),
the worst excess, how many samples are called "out of reach" although the
grid comes within 3 uncertainties (false) and how many the grid cannot bring
within 3 uncertainties (true), the model evaluations per sample and the
time of the fit.

Cases:
- ``sands``: 2,000 quartz-clay brine sands, porosity 0.28-0.36, VSH 0-0.5
  (Voigt-Reuss-Hill host), families (0.5, 0.05, 0.005) with shares (0.9,
  0.09, 0.01), isolated, 10 kHz, truth fraction[2] in [0.02, 0.06] and
  aspect_ratio[0] log-uniform in [0.12, 0.35], vp and vs with 1 % noise;
  free fraction[2] in [0, 0.2] and aspect_ratio[0] in [0.05, 1]. The cap
  folds the response inside the bounds for most samples.
- ``connected``: the same rocks at porosity 0.25-0.38 with a connected share
  per sample in [0.2, 0.8], 1 mD brine, 10 kHz.
- ``three``: as ``connected``, with the connected share free in [0, 1] too
  (a 61^3 grid: fewer samples).
- ``well``: the example well's noisy sonic curves, the example model's
  pores, free fraction[2] in [0, 0.06] and aspect_ratio[0] in [0.3, 1].

Run:  .venv/bin/python benchmarks/fit_search.py [--cases sands connected three well] [--samples 2000]
"""

import argparse
import time
import warnings
from pathlib import Path

import numpy as np

import tmatrix
from tmatrix.fit import OUT_OF_REACH, fit
from tmatrix.materials import BRINE, CLAY, QUARTZ
from tmatrix.rocks import hill_average

ALPHA = np.array([0.5, 0.05, 0.005])
SHARE = np.array([0.9, 0.09, 0.01])
BOUNDS = {"fraction[2]": (0.0, 0.2), "aspect_ratio[0]": (0.05, 1.0), "connected": (0.0, 1.0)}


def sands(n, seed, porosity=(0.28, 0.36), connected=None):
    """Synthetic sands with known crack shares and stiff-pore aspect ratios, vp and vs with 1 % noise."""
    rng = np.random.default_rng(seed)
    phi = rng.uniform(*porosity, n)
    vsh = rng.uniform(0.0, 0.5, n)
    host = hill_average(minerals=[QUARTZ, CLAY], fractions=[1 - vsh, vsh])
    truth = {"fraction[2]": rng.uniform(0.02, 0.06, n),
             "aspect_ratio[0]": np.exp(rng.uniform(np.log(0.12), np.log(0.35), n))}
    con = np.zeros(n) if connected is None else rng.uniform(*connected, n)
    truth["connected"] = con
    model = dict(**host.as_kwargs(), **BRINE.as_kwargs(), permeability=1.0, frequency=1e4, porosity=phi,
                 aspect_ratios=ALPHA, fractions=SHARE)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        clean = model_targets(model, truth, con)
    noisy = {t: v * (1 + 0.01 * rng.standard_normal(n)) for t, v in clean.items()}
    return model, truth, clean, noisy


def pore_sets(crack, stiff, base_alpha=ALPHA, base_share=SHARE):
    """Aspect ratios and fractions (m, 3) with crack share ``crack`` and stiff-pore aspect ratio ``stiff``."""
    alpha = np.tile(base_alpha, (crack.size, 1))
    alpha[:, 0] = stiff
    share = base_share * ((base_share.sum() - crack) / (base_share.sum() - base_share[2]))[:, None]
    share[:, 2] = crack
    return alpha, share


def model_targets(model, values, connected):
    alpha, share = pore_sets(values["fraction[2]"], values["aspect_ratio[0]"])
    kwargs = dict(model, aspect_ratios=alpha, fractions=share, connected=connected)
    r = tmatrix.compute(**kwargs)
    return {"vp": r.vp, "vs": r.vsv}


def grid_best(model, noisy, names, n_points=61, block=20):
    """The lowest misfit of a dense grid over the bounds, per sample (brute force)."""
    axes = [np.linspace(*BOUNDS[name], n_points) for name in names]
    points = np.stack(np.meshgrid(*axes, indexing="ij"), axis=-1).reshape(-1, len(names))
    n = noisy["vp"].size
    best = np.full(n, np.inf)
    per_sample = {k: v for k, v in model.items() if np.ndim(v) == 1 and np.size(v) == n}
    for lo in range(0, n, block):
        sl = slice(lo, min(n, lo + block))
        m = sl.stop - sl.start
        values = {name: np.tile(points[:, j], m) for j, name in enumerate(names)}
        base_alpha, base_share = np.asarray(model["aspect_ratios"]), np.asarray(model["fractions"])
        crack = values.get("fraction[2]", np.full(m * len(points), base_share[2]))
        stiff = values.get("aspect_ratio[0]", np.full(m * len(points), base_alpha[0]))
        alpha, share = pore_sets(crack, stiff, base_alpha, base_share)
        kwargs = dict(model, aspect_ratios=alpha, fractions=share)
        for k, v in per_sample.items():
            kwargs[k] = np.repeat(v[sl], len(points))
        if "connected" in names:
            kwargs["connected"] = values["connected"]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            r = tmatrix.compute(**kwargs, check=False)
        vp, vs = (np.repeat(noisy[t][sl], len(points)) for t in ("vp", "vs"))
        misfit = np.sqrt(((r.vp / vp - 1) ** 2 + (r.vsv / vs - 1) ** 2) / 2) / 0.01
        misfit = np.where(np.isfinite(misfit), misfit, np.inf).reshape(m, len(points))
        best[sl] = misfit.min(axis=1)
    return best


def misfit_of(noisy, clean):
    return np.sqrt(((clean["vp"] / noisy["vp"] - 1) ** 2 + (clean["vs"] / noisy["vs"] - 1) ** 2) / 2) / 0.01


def example_well():
    from tmatrix import io as well_io
    from tmatrix import model as model_file

    data = Path(tmatrix.__file__).resolve().parent / "data"
    log = well_io.read_log(str(data / "example_well.las"))
    ev = model_file.evaluate(model_file.read_model(data / "example_model.toml"), log)
    model = {k: np.where(ev.skipped, np.nan, v) for k, v in ev.per_sample.items()}
    model.update({k: v for k, v in ev.fixed.items() if k != "scenario"})
    model.update(aspect_ratios=np.array([0.9, 0.1, 0.01]), fractions=np.array([0.8, 0.19, 0.01]))
    noisy = {"vp": well_io.curve_in_si(log, "DT", "slowness"), "vs": well_io.curve_in_si(log, "DTS", "slowness")}
    return model, noisy


def report(case, r, seconds, grid, truth_misfit=None):
    ok = np.isfinite(r.misfit)
    excess = r.misfit - grid
    within = np.mean(excess[ok] <= 0.01)
    line = (f"{case:<10} {ok.sum():>6} samples: {100 * within:6.2f} % within grid + 0.01 (worst excess "
            f"{np.nanmax(excess):+.3f})")
    if truth_misfit is not None:
        t_ok = ok & np.isfinite(truth_misfit)
        line += f", {100 * np.mean(r.misfit[t_ok] <= truth_misfit[t_ok] + 0.01):6.2f} % within truth + 0.01"
    out = r.status == OUT_OF_REACH
    line += (f"; out of reach {out.sum()} (grid within 3: {np.sum(out & (grid <= 3))}; grid above 3: "
             f"{np.sum(np.isfinite(grid) & (grid > 3))}); {r.evaluations:.0f} evaluations per sample, "
             f"{seconds:.2f} s ({ok.sum() / seconds:,.0f} samples/s)")
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", nargs="+", default=["sands", "connected", "three", "well"])
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--threads", type=int, default=1)
    args = parser.parse_args()
    for case in args.cases:
        if case == "well":
            model, noisy = example_well()
            names, truth_misfit = ["fraction[2]", "aspect_ratio[0]"], None
            free = {"fraction[2]": (0.0, 0.06), "aspect_ratio[0]": (0.3, 1.0)}
            BOUNDS.update(free)
        else:
            n = args.samples if case != "three" else max(1, args.samples // 10)
            connected = None if case == "sands" else (0.2, 0.8)
            porosity = (0.28, 0.36) if case == "sands" else (0.25, 0.38)
            model, truth, clean, noisy = sands(n, seed=7, porosity=porosity, connected=connected)
            BOUNDS.update({"fraction[2]": (0.0, 0.2), "aspect_ratio[0]": (0.05, 1.0)})
            names = ["fraction[2]", "aspect_ratio[0]"] + (["connected"] if case == "three" else [])
            if case != "three":
                model["connected"] = truth["connected"]
            free = {name: BOUNDS[name] for name in names}
            truth_misfit = misfit_of(noisy, clean)
        start = time.perf_counter()
        r = fit(targets=noisy, free=free, threads=args.threads, posterior=False, **model)
        seconds = time.perf_counter() - start
        grid = grid_best(model, noisy, names)
        report(case, r, seconds, grid, truth_misfit)


if __name__ == "__main__":
    main()
