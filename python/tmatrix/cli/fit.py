"""``tmatrix fit``: the pore structure of every sample of a log, fitted to its measured velocities."""

from __future__ import annotations

import argparse
import os
import re
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np

from .. import __version__
from .common import (CliError, finish_summary, many_wells_options, many_wells_outputs, require_plotting,
                     run_wells_table, save_figure, threads_per_worker, trust_units_option, value_range)
from .run import parse_assumed_units

_FREE = re.compile(r"^\s*(?P<key>[^=]+?)\s*=\s*(?P<lo>[^.][^=]*?)\s*\.\.\s*(?P<hi>[^=]+?)\s*$")
_PRIOR = re.compile(r"^\s*(?P<key>[^=]+?)\s*=\s*(?P<center>[^\s]+?)\s*(?:\+-|\+/-|±)\s*(?P<spread>[^\s]+)\s*$")
_TARGET = re.compile(r"^\s*(?P<name>vp|vs|vsv|vsh|vp_vs)\s*=\s*(?P<curve>[^:\s]+)\s*(?::\s*(?P<sigma>[^\s]+))?\s*$")
# Velocity units a target curve may have; anything else is read as a slowness.
_VELOCITY_UNITS = ("m/s", "m/sec", "km/s", "km/sec", "ft/s", "ft/sec", "f/s", "kft/s", "kft/sec")


def parse_free(items: List[str]) -> Dict[str, Tuple[float, float]]:
    free: Dict[str, Tuple[float, float]] = {}
    for item in items:
        match = _FREE.match(item)
        if not match:
            raise CliError(f"--free takes PARAMETER=LO..HI (e.g. 'fraction[2]=0..0.2'); got {item!r}")
        try:
            lo, hi = float(match.group("lo")), float(match.group("hi"))
        except ValueError:
            raise CliError(f"--free {item!r}: the bounds must be numbers") from None
        free[match.group("key")] = (lo, hi)
    return free


def parse_priors(items: List[str], log, assumed: Dict[str, str]) -> Dict[str, Tuple[object, float]]:
    """--prior PARAMETER=CENTER+-SPREAD: CENTER a number or a log curve (a value per sample)."""
    priors: Dict[str, Tuple[object, float]] = {}
    for item in items or []:
        match = _PRIOR.match(item)
        if not match:
            raise CliError(f"--prior takes PARAMETER=CENTER+-SPREAD (e.g. 'fraction[2]=0.03+-0.01', or a curve as "
                           f"the center: 'fraction[2]=CRACK+-0.01'); got {item!r}")
        try:
            spread = float(match.group("spread"))
        except ValueError:
            raise CliError(f"--prior {item!r}: the spread must be a number") from None
        center_text = match.group("center")
        try:
            center: object = float(center_text)
        except ValueError:
            from .. import io as well_io

            try:
                mnemonic = well_io.find_curve(log, [center_text], f"the prior of {match.group('key')}")
            except well_io.WellLogError as error:
                raise CliError(str(error)) from None
            center = np.asarray(log.curves[mnemonic], dtype=float)
        priors[match.group("key")] = (center, spread)
    return priors


def parse_targets(items: List[str]) -> Dict[str, Tuple[str, Optional[float]]]:
    targets: Dict[str, Tuple[str, Optional[float]]] = {}
    for item in items:
        match = _TARGET.match(item)
        if not match:
            raise CliError(f"--target takes NAME=CURVE[:UNCERTAINTY] with NAME one of vp, vs, vsv, vsh, vp_vs "
                           f"(e.g. vp=DT:0.01); got {item!r}")
        sigma = None
        if match.group("sigma") is not None:
            try:
                sigma = float(match.group("sigma"))
            except ValueError:
                raise CliError(f"--target {item!r}: the uncertainty must be a number (relative, e.g. 0.01)") \
                    from None
        targets[match.group("name")] = (match.group("curve"), sigma)
    return targets


def _measured(log, name: str, curve: str, assumed: Dict[str, str], trust_units: bool = False) -> np.ndarray:
    """A target curve in the package's units: velocities [m/s] (from a velocity or a slowness curve), or vp/vs."""
    from .. import io as well_io

    mnemonic = well_io.find_curve(log, [curve], f"the target {name}")
    unit = assumed.get(mnemonic.upper(), log.units.get(mnemonic, ""))
    if name == "vp_vs":
        return np.asarray(log.curves[mnemonic], dtype=float)
    quantity = "velocity" if unit.strip().lower() in _VELOCITY_UNITS else "slowness"
    return well_io.curve_in_si(log, mnemonic, quantity, assume_unit=assumed.get(mnemonic.upper()),
                               trust_units=trust_units)


def _mnemonic(parameter: str) -> str:
    """fraction[2] -> FRAC2_FIT, aspect_ratio[0] -> AR0_FIT, connected -> CONNECTED_FIT."""
    text = parameter.replace("aspect_ratio", "AR").replace("fraction", "FRAC")
    return re.sub(r"[^A-Za-z0-9]", "", text).upper() + "_FIT"


def cmd_fit(args: argparse.Namespace) -> int:
    from .. import model as model_file
    from .. import wells

    started = time.perf_counter()
    require_plotting(args.plot)
    options = dict(targets=parse_targets(args.target), free=parse_free(args.free), priors=list(args.prior or []),
                   smooth=args.smooth, posterior=not args.no_posterior,
                   family_names=args.family_names.split(",") if args.family_names else None,
                   substitute=list(args.substitute or []), predict_frequency=args.predict_frequency,
                   assume_units=parse_assumed_units(args.assume_units), check=not args.no_check,
                   trust_units=args.trust_units)
    try:
        model = model_file.read_model(args.model)
    except model_file.ModelError as error:
        raise CliError(str(error)) from None
    several = len(args.input) > 1 or (args.output is not None and (args.output.endswith(("/", os.sep))
                                                                   or os.path.isdir(args.output)))
    if several:
        return _fit_many_wells(args, model, options, started)
    try:
        run, lines = _fit_log(args.input[0], model, args.output or "-", threads=args.threads, plot=args.plot,
                              **options)
    except wells.WellRunError as error:
        raise CliError(str(error)) from None
    lines[0] += f", model {args.model}"
    summary = sys.stderr if args.output in (None, "-") else sys.stdout
    finish_summary(lines, "results", args, started, summary)
    return 0


def _fit_many_wells(args: argparse.Namespace, model, options: Dict, started: float) -> int:
    """``tmatrix fit --model MODEL.toml LOG ... -o FOLDER/``: one fitted log per well, wells in parallel."""
    outputs = many_wells_outputs(args, "fit")
    return run_wells_table(fit_well, args.input, [(model, out) for out in outputs], args, started,
                           title=f"tmatrix fit: {len(args.input)} wells, model {args.model}",
                           threads=threads_per_worker(args, len(args.input)), **options)


def fit_well(log: str, model, output: str, **options) -> "WellRun":
    """Fits one log and writes it with the fitted curves (see ``tmatrix fit``); a worker's job for many wells.

    The run's ``skipped`` counts the samples by status other than fitted ("out of reach", "missing input",
    ...).
    """
    return _fit_log(log, model, output, **options)[0]


def _fit_log(log_path: str, model, output: str, *, targets, free, priors, smooth, posterior, family_names,
             substitute, predict_frequency, assume_units, check, threads=0, plot=None, trust_units=False):
    """The fit of one log, written to ``output``: its WellRun and the summary's lines.

    Raises tmatrix.wells.WellRunError for anything wrong with this log, the model on it or the options.
    """
    from .. import io as well_io
    from .. import model as model_file
    from ..fit import STATUS, fit
    from ..wells import WellRun, WellRunError

    started = time.perf_counter()
    try:
        log = well_io.read_log(log_path)
        depth = well_io.curve_in_si(log, log.index, "depth", assume_unit=assume_units.get(log.index.upper()))
        measured = {name: _measured(log, name, curve, assume_units, trust_units)
                    for name, (curve, _) in targets.items()}
        evaluation = model_file.evaluate(model, log, assume_units=assume_units, check=check,
                                         trust_units=trust_units)
    except (well_io.WellLogError, model_file.ModelError, ValueError) as error:
        raise WellRunError(str(error)) from None
    n = len(log)

    # Samples with a missing model input are missing in the fit too.
    per_sample = {k: np.where(evaluation.skipped, np.nan, v) for k, v in evaluation.per_sample.items()}
    uncertainty = {name: sigma for name, (_, sigma) in targets.items() if sigma is not None}
    try:
        prior = parse_priors(priors, log, assume_units)
        result = fit(targets=measured, free=free, uncertainty=uncertainty, family_names=family_names,
                     prior=prior or None, smooth=smooth, posterior=posterior, threads=threads, check=check,
                     **per_sample, **evaluation.fixed)
    except (CliError, ValueError, TypeError) as error:
        raise WellRunError(str(error)) from None

    new: Dict[str, np.ndarray] = {}
    units: Dict[str, str] = {}
    descriptions: Dict[str, str] = {}
    for parameter, values in result.parameters.items():
        key = _mnemonic(parameter)
        new[key], units[key], descriptions[key] = values, "", f"fitted {parameter} (best point)"
        if result.mean is not None:
            stem = key[:-len("_FIT")]
            for field, suffix, text in (("p10", "P10", "10 % quantile"), ("p50", "P50", "median"),
                                        ("p90", "P90", "90 % quantile"), ("std", "SD", "standard deviation")):
                mnemonic = f"{stem}_{suffix}"
                new[mnemonic], units[mnemonic] = getattr(result, field)[parameter], ""
                descriptions[mnemonic] = f"posterior {text} of {parameter}"
    for name, values in result.modelled.items():
        key = f"{name.upper()}_MOD"
        new[key], units[key] = values, ("" if name == "vp_vs" else "m/s")
        descriptions[key] = f"{name} of the fitted model"
    new["MISFIT_FIT"], units["MISFIT_FIT"] = result.misfit, ""
    descriptions["MISFIT_FIT"] = "rms of the residuals in units of their uncertainty"
    if result.multimodal is not None:
        new["MULTIMODAL_FIT"], units["MULTIMODAL_FIT"] = result.multimodal.astype(float), ""
        descriptions["MULTIMODAL_FIT"] = "1 where the posterior has separated modes"
    new["STATUS_FIT"], units["STATUS_FIT"] = result.status.astype(float), ""
    descriptions["STATUS_FIT"] = "; ".join(f"{code} {name}" for code, name in enumerate(STATUS))

    substituted = []
    for fluid in substitute:
        names = [f.name for f in model.fluids]
        if fluid not in names:
            raise WellRunError(f"--substitute {fluid}: the model file's fluids are {', '.join(names)}")
        overrides = {f"fluids.{f.name}.saturation": (1.0 if f.name == fluid else 0.0) for f in model.fluids}
        try:
            filled = model_file.evaluate(model, log, overrides=overrides, assume_units=assume_units, check=check,
                                         trust_units=trust_units)
        except (ValueError, well_io.WellLogError) as error:
            raise WellRunError(f"--substitute {fluid}: {error}") from None
        changes = {k: filled.per_sample[k] for k in ("fluid_bulk_modulus", "fluid_density", "viscosity")}
        if predict_frequency is not None:
            changes["frequency"] = predict_frequency
        predicted = result.predict(**changes)
        for field, key, unit in (("vp", "VP", "m/s"), ("vsv", "VSV", "m/s"), ("density", "RHOB", "kg/m3")):
            mnemonic = f"{key}_{fluid.upper()}"
            new[mnemonic], units[mnemonic] = getattr(predicted, field), unit
            descriptions[mnemonic] = f"{field} of the fitted rock filled with {fluid}"
        substituted.append((fluid, predicted))

    out_log = log.with_curves(new, units, descriptions)
    header = f"Fitted by tmatrix {__version__} with model file {Path(model.source).name}:"
    try:
        well_io.write_log(output, out_log, other_text="\n".join([header] + model.text.rstrip().splitlines()))
    except well_io.WellLogError as error:
        raise WellRunError(str(error)) from None

    if plot:
        from .. import plotting

        title = f"{Path(log.source).name}: fitted {', '.join(free)} to {', '.join(targets)}"
        save_figure(lambda: plotting.plot_fit(plot, result, depth=depth, depth_label=f"{log.index} [m]",
                                              substituted=substituted, title=title), plot)

    counts = result.counts()
    lines = [f"tmatrix fit: {n} samples from {log.source}",
             f"  free: {', '.join(f'{k} in [{lo:g}, {hi:g}]' for k, (lo, hi) in free.items())}; targets: "
             f"{', '.join(f'{k} from {c}' for k, (c, _) in targets.items())}",
             "  " + ", ".join(f"{name} {count}" for name, count in counts.items() if count)
             + (f"; multimodal posterior {int(np.count_nonzero(result.multimodal))}"
                if result.multimodal is not None else ""),
             f"  {result.evaluations:.1f} model evaluations per sample"]
    for parameter, values in result.parameters.items():
        lines.append(value_range(parameter, np.asarray(values), "", ".4g"))
    lines.append(value_range("misfit", np.asarray(result.misfit), "", ".3g"))
    for fluid, predicted in substituted:
        lines.append(value_range(f"vp {fluid}", np.asarray(predicted.vp), "m/s"))
    unfitted = {name: count for name, count in counts.items() if count and name != STATUS[0]}
    run = WellRun(source=str(log_path), output=str(output), samples=n, skipped=unfitted,
                  skipped_samples=int(sum(unfitted.values())), seconds=time.perf_counter() - started,
                  index=log.index)
    return run, lines


def add_parser(commands) -> None:
    fit = commands.add_parser(
        "fit", help="fit the pore structure of every sample to measured velocities",
        description="Fits free parameters of the model file's pore structure, sample by sample, so that the "
                    "model's velocities match the log's measured ones (velocity or slowness curves), and writes "
                    "the log with the fitted parameters, the modelled velocities, the misfit and a status per "
                    "sample; optionally the fitted rocks filled with another fluid of the model file.")
    fit.add_argument("input", nargs="+", metavar="LOG",
                     help="the LAS or CSV log; several logs (every LAS file of a folder, say) are fitted in "
                          "parallel, one output each in the folder -o names")
    fit.add_argument("--model", required=True, metavar="MODEL.toml", help="the model file")
    fit.add_argument("--target", action="append", required=True, metavar="NAME=CURVE[:U]",
                     help="a measured value to match: vp, vs (= vsv), vsh or vp_vs from a curve (velocity, or "
                          "slowness such as DT [us/ft]), with an optional relative uncertainty (default 0.01); "
                          "repeat for more")
    fit.add_argument("--free", action="append", required=True, metavar="PARAMETER=LO..HI",
                     help="a free parameter and its bounds: fraction[F] (family F's share of the porosity), "
                          "aspect_ratio[F], connected, aligned; F a family's position (from 0) or a name of "
                          "--family-names; repeat for more")
    fit.add_argument("--prior", action="append", metavar="PARAMETER=CENTER+-SPREAD",
                     help="a prior of a free parameter: normal (mean +- standard deviation) for fractions and "
                          "shares, log-normal (median +- spread, spread/median the sd of ln) for aspect ratios; "
                          "CENTER a number or a log curve; repeat for more")
    fit.add_argument("--smooth", type=float, metavar="W",
                     help="tie neighbouring samples: a parameter's step between samples is taken as Gaussian with "
                          "standard deviation (upper - lower) / W (default: every sample on its own)")
    fit.add_argument("--no-posterior", action="store_true",
                     help="best points only: no P10/P50/P90, SD and MULTIMODAL curves (ten times faster)")
    fit.add_argument("--family-names", metavar="A,B,...", help="names of the pore families, e.g. stiff,soft,crack")
    fit.add_argument("--substitute", action="append", metavar="FLUID",
                     help="also predict the fitted rocks with the pores full of this fluid of the model file; "
                          "repeat for more")
    fit.add_argument("--predict-frequency", type=float, metavar="HZ",
                     help="frequency of the predictions [Hz] (default: the model file's)")
    fit.add_argument("-o", "--output", metavar="OUTPUT", help="the log with the fitted curves (.las or .csv; "
                                                               "default CSV on stdout); a folder for several logs")
    fit.add_argument("--plot", metavar="FIG.png", help="measured against modelled velocities, fitted parameters "
                                                        "and misfit against depth; needs matplotlib")
    fit.add_argument("--assume-units", action="append", metavar="CURVE=UNIT",
                     help="a unit to assume for a curve, in place of what the file says; repeat for more")
    trust_units_option(fit)
    fit.add_argument("--threads", type=int, default=0, metavar="T",
                     help="threads of each well's computation (default 0: all cores, shared among the workers)")
    many_wells_options(fit)
    fit.add_argument("--no-check", action="store_true", help="no range checks")
    fit.set_defaults(handler=cmd_fit)
