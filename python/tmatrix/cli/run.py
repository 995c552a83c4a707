"""``tmatrix run``: every sample of a log."""

from __future__ import annotations

import argparse
import csv
import os
import sys
import time
from collections import Counter
from pathlib import Path
from typing import Dict, List, Optional

import numpy as np

from .. import __version__


from . import common
from .common import (OPTIONAL_COLUMNS, OUTPUT_COLUMNS, REQUIRED_COLUMNS, RUN_FREQUENCY, CliError, Table,
                     check_units, compute_chunked, describe_pores, finish_summary, missing_columns, model_options,
                     nan_note, output_stream, pore_shape_kwargs, positive, progress, read_table, require_plotting,
                     save_figure, value_range)

# ----------------------------------------------------------------------- run


def cmd_run(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    require_plotting(args.plot)
    if args.model is not None:
        return run_model(args, started)
    if len(args.input) > 1:
        raise CliError("several logs are run with a model file (--model MODEL.toml); without one, give one CSV")
    if args.workers is not None or args.scheduler is not None:
        raise CliError("--workers and --scheduler run several logs with --model")
    args.input = args.input[0] if args.input else None
    if args.assume_units:
        raise CliError("--assume-units applies to the curves of a model run; give --model")
    if args.trust_units:
        raise CliError("--trust-units applies to the curves of a model run; give --model")
    if args.invalid == "skip" and args.no_check:
        raise CliError("--invalid skip needs the checks that find the invalid samples; drop --no-check")
    if args.input is not None and args.input.lower().endswith(".las"):
        raise CliError(f"{args.input} is a LAS log: its curves (volumes, porosity, saturations) need a model "
                       "file that says what they mean; give --model MODEL.toml")
    if args.frequency is None:
        args.frequency = RUN_FREQUENCY
    if args.angle is None:
        args.angle = 0.0
    shapes = pore_shape_kwargs(args)
    table = read_table(args.input)
    missing = [name for name in REQUIRED_COLUMNS if name not in table.names]
    if missing:
        raise missing_columns(table, missing)
    if not table.rows:
        raise CliError(f"{table.source} has a header but no samples")
    n = len(table.rows)
    sample_where = table.where

    per_sample = {name: table.numbers(name) for name in REQUIRED_COLUMNS}
    notes: List[str] = []
    fixed: Dict[str, object] = dict(shapes, frequency=args.frequency, angle=args.angle, threads=args.threads)
    for name in OPTIONAL_COLUMNS:
        option = getattr(args, name)
        if name in table.names:
            per_sample[name] = table.numbers(name)
            if option is not None:
                notes.append(f"note: the column {name!r} of the input is used instead of --{name} {option:g}")
        else:
            fixed[name] = 0.0 if option is None else option

    if not args.no_check:
        check_units(dict(per_sample, **{k: fixed[k] for k in OPTIONAL_COLUMNS if k in fixed}),
                    lambda name, i: sample_where(i) if name in per_sample else f" (--{name})")
    skipped, reasons = np.zeros(n, dtype=bool), Counter()
    if args.invalid == "skip":
        skipped, reasons = common.invalid_samples(per_sample)
    if skipped.any():
        valid = np.flatnonzero(~skipped)
        results = {name: np.full(n, np.nan) for name in OUTPUT_COLUMNS}
        if valid.size:
            computed = compute_chunked({k: np.ascontiguousarray(v[valid]) for k, v in per_sample.items()}, fixed,
                                       not args.no_check, lambda i: sample_where(int(valid[i])))
            for name in OUTPUT_COLUMNS:
                results[name][valid] = computed[name]
    else:
        results = compute_chunked(per_sample, fixed, not args.no_check, sample_where)

    replaced = [name for name in OUTPUT_COLUMNS if name in table.names]
    if replaced:
        notes.append(f"note: the input columns {', '.join(replaced)} are replaced by the computed values")
    kept = [j for j, name in enumerate(table.names) if name not in OUTPUT_COLUMNS]
    with output_stream(args.output) as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow([table.names[j] for j in kept] + list(OUTPUT_COLUMNS))
        columns = [results[name] for name in OUTPUT_COLUMNS]
        with progress(n, "writing") as advance:
            for start in range(0, n, common.CHUNK):
                stop = min(start + common.CHUNK, n)
                # repr is the shortest text that reads back as the same float.
                texts = [list(map(repr, c[start:stop].tolist())) for c in columns]
                writer.writerows([row[j] for j in kept] + list(computed)
                                 for row, computed in zip(table.rows[start:stop], zip(*texts)))
                advance(stop - start)

    if args.plot:
        from .. import plotting

        depth, depth_label = depth_axis(table)
        title = f"{table.source}: {args.frequency:g} Hz, {args.angle:g} deg from the symmetry axis"
        save_figure(lambda: plotting.plot_log(args.plot, results, depth=depth, depth_label=depth_label,
                                               porosity=per_sample["porosity"], title=title), args.plot)

    # The summary goes to stdout unless the CSV does.
    summary = sys.stderr if args.output in (None, "-") else sys.stdout
    for note in notes:
        print(note, file=sys.stderr)
    note = nan_note(results["vp"][~skipped])
    if note:
        print(note, file=sys.stderr)
    connected = "per sample" if "connected" in per_sample else f"{fixed['connected']:g}"
    aligned = "per sample" if "aligned" in per_sample else f"{fixed['aligned']:g}"
    lines = [f"tmatrix run: {n} samples from {table.source}"]
    if skipped.any():
        why = ", ".join(f"{reason} ({count})" for reason, count in reasons.most_common())
        lines.append(f"  {int(np.count_nonzero(skipped))} of {n} samples skipped: {why}")
    lines += [
        f"  pores: {describe_pores(shapes)}; connected {connected}, aligned {aligned}",
        f"  frequency {args.frequency:g} Hz, angle {args.angle:g} deg from the symmetry axis",
    ] + result_ranges(results)
    finish_summary(lines, "results", args, started, summary)
    return 0


def depth_axis(table: Table):
    """Depth [m] from a column named depth (any case), else None for the sample index."""
    for name in table.names:
        if name.lower() == "depth":
            try:
                return table.numbers(name), "depth [m]"
            except CliError:
                print(f"note: the column {name!r} is not numeric; the figure uses the sample index",
                      file=sys.stderr)
    return None, "sample index [-]"


# ------------------------------------------------------------- model runs


def parse_assumed_units(items: Optional[List[str]]) -> Dict[str, str]:
    """--assume-units MNEMONIC=UNIT ... as a dict."""
    units: Dict[str, str] = {}
    for item in items or []:
        name, sep, unit = item.partition("=")
        if not sep or not name.strip():
            raise CliError(f"--assume-units takes MNEMONIC=UNIT (e.g. RHOB=g/cm3); got {item!r}")
        units[name.strip().upper()] = unit.strip()
    return units


def _model_overrides(args: argparse.Namespace, model) -> List[str]:
    """Options given on the command line take the place of the model file's values; returns notes."""
    import dataclasses

    notes = []
    changes: Dict[str, object] = {}
    for option in ("frequency", "angle", "connected", "aligned"):
        value = getattr(args, option)
        if value is not None:
            changes[option] = float(value)
            notes.append(f"note: --{option} {value:g} is used instead of the model file's {option}")
    if args.scenario is not None or args.aspect_ratios is not None:
        changes["pore_shapes"] = pore_shape_kwargs(args)
        notes.append("note: the pore shapes of the options are used instead of the model file's")
    if changes:
        args.model_object = dataclasses.replace(model, **changes)
    return notes


def _read_model(args: argparse.Namespace):
    """The model file of --model, with the options given on the command line in place of its values."""
    from .. import model as model_file

    try:
        model = model_file.read_model(args.model)
    except model_file.ModelError as error:
        raise CliError(str(error)) from None
    args.model_object = model
    notes = _model_overrides(args, model)
    if args.invalid == "skip" and args.no_check:
        raise CliError("--invalid skip needs the checks that find the invalid samples; drop --no-check")
    return args.model_object, notes


def run_model(args: argparse.Namespace, started: float) -> int:
    """``tmatrix run --model MODEL.toml LOG``: the model file's rock on every sample of a LAS or CSV log."""
    from .. import wells

    if len(args.input) > 1 or (args.output is not None and (args.output.endswith(("/", os.sep))
                                                            or os.path.isdir(args.output))):
        return run_many_wells(args, started)
    model, notes = _read_model(args)
    if not args.input:
        raise CliError("give the log to run the model on (a LAS or CSV file)")
    assumed = parse_assumed_units(args.assume_units)
    with progress(None, "computing") as advance:
        try:
            run = wells.run_well(args.input[0], model, args.output or "-", invalid=args.invalid,
                                 assume_units=assumed, check=not args.no_check, threads=args.threads,
                                 other_text=_echo(model), keep_results=True, progress=advance,
                                 trust_units=args.trust_units)
        except wells.WellRunError as error:
            raise CliError(str(error)) from None
    n = run.samples
    results = run.results
    assert results is not None
    valid = ~results["skipped"]

    if args.plot:
        from .. import plotting

        index = run.index
        title = (f"{Path(args.input[0]).name}: {model.frequency / 1e3:g} kHz, {model.angle:g} deg from the "
                 "symmetry axis")
        save_figure(lambda: plotting.plot_log(args.plot, results, depth=results["depth"],
                                              depth_label=f"{index} [m]", porosity=results["porosity"],
                                              title=title), args.plot)

    summary = sys.stderr if args.output in (None, "-") else sys.stdout
    for note in notes:
        print(note, file=sys.stderr)
    note = nan_note(results["vp"][valid])
    if note:
        print(note, file=sys.stderr)
    source = "<stdin>" if args.input[0] == "-" else args.input[0]
    lines = [f"tmatrix run: {n} samples from {source}, model {args.model}"]
    if model.description:
        lines.append(f"  {model.description}")
    if run.skipped_samples:
        why = ", ".join(f"{reason} ({count})" for reason, count in run.skipped.items())
        lines.append(f"  {run.skipped_samples} of {n} samples skipped: {why}")
    lines += [
        f"  minerals: {', '.join(m.name for m in model.minerals)} ({model.mineral_mixing}); fluids: "
        f"{', '.join(f.name for f in model.fluids)} ({model.fluid_mixing})",
        f"  pores: {describe_pores(model.pore_shapes)}; connected {_describe(model.connected)}, "
        f"aligned {_describe(model.aligned)}",
        f"  frequency {model.frequency:g} Hz, angle {model.angle:g} deg from the symmetry axis",
    ] + _stress_lines(model, results) + result_ranges(results)
    finish_summary(lines, "results", args, started, summary)
    return 0


def run_many_wells(args: argparse.Namespace, started: float) -> int:
    """``tmatrix run --model MODEL.toml LOG ... -o FOLDER/``: one output per log, wells in parallel."""
    from .. import wells

    outputs = common.many_wells_outputs(args, "run")
    model, notes = _read_model(args)
    for note in notes:
        print(note, file=sys.stderr)
    return common.run_wells_table(
        wells.run_well, args.input, [(model, out) for out in outputs], args, started,
        title=f"tmatrix run: {len(args.input)} wells, model {args.model}",
        invalid=args.invalid, assume_units=parse_assumed_units(args.assume_units), check=not args.no_check,
        trust_units=args.trust_units,
        threads=common.threads_per_worker(args, len(args.input)), other_text=_echo(model))


def _stress_lines(model, results: Dict[str, np.ndarray]) -> List[str]:
    """The stress law and the range of effective stress of a model with a [stress] section (``results``: the
    run's per-sample arrays, with the stresses)."""
    if not model.stress or "confining_pressure" not in results:
        return []
    s = model.stress
    n = s.get("effective_stress_coefficient", 1.0)
    effective = results["confining_pressure"] - n * results["pore_pressure"]
    effective = effective[~results["skipped"] & np.isfinite(effective)]
    span = (f"; effective stress {effective.min() / 1e6:.4g} to {effective.max() / 1e6:.4g} MPa"
            if effective.size else "")
    return [f"  stress: {s['stress_law']} law, pores as given at {s.get('reference_stress', 0.0) / 1e6:g} MPa of "
            f"effective stress{span}"]


def result_ranges(results: Dict[str, np.ndarray]) -> List[str]:
    """The summary's lines of the velocities, density and 1/Qp ranges."""
    return [value_range("vp", results["vp"], "m/s"), value_range("vsv", results["vsv"], "m/s"),
            value_range("vsh", results["vsh"], "m/s"), value_range("density", results["density"], "kg/m^3"),
            value_range("1/Qp", results["qp_inv"], "", ".3g")]


def _describe(source) -> str:
    from ..model import Curve

    return f"from {source.name}" if isinstance(source, Curve) else f"{source:g}"


def _echo(model) -> str:
    head = f"Model file {Path(model.source).name}, as run by tmatrix {__version__}:"
    return "\n".join([head] + model.text.rstrip().splitlines())


def add_parser(commands) -> None:
    run = commands.add_parser(
        "run", help="compute every sample of a log (a CSV of model inputs, or a LAS/CSV log with --model)",
        description="Computes every sample of a log. With --model MODEL.toml the log is a LAS or CSV file of "
                    "what wells record (mineral volumes, porosity, saturations, depth, ...) and the model file "
                    "says what the curves mean and what the rock and its fluids are; the output holds the "
                    "log's curves plus the computed ones (LAS or CSV, by the output's extension). Without "
                    "--model the input is a CSV whose columns are the model's inputs "
                    f"({', '.join(REQUIRED_COLUMNS)}; optional per-sample columns {', '.join(OPTIONAL_COLUMNS)} "
                    "take the place of the options of the same name; other columns are carried through) and "
                    f"the output adds {', '.join(OUTPUT_COLUMNS)}.")
    run.add_argument("input", nargs="*", metavar="LOG",
                     help="the log: LAS or CSV with --model, else a CSV of model inputs ('-' for stdin; default "
                          "without --model: the built-in example of model inputs); with --model, several logs "
                          "(every LAS file of a folder, say) are run in parallel, one output each in the folder "
                          "-o names")
    run.add_argument("-o", "--output", metavar="OUTPUT",
                     help="where to write the results: .las or .csv (default: CSV on stdout, with the summary "
                          "on stderr); a folder (an existing one, or a name ending in /) for one output per "
                          "log, named as the log")
    run.add_argument("--model", metavar="MODEL.toml",
                     help="the model file: minerals, fluids, pressure and temperature, pores, and which curve "
                          "means what (see the user guide's page on well logs and model files; an example is the "
                          "package's data/example_model.toml)")
    run.add_argument("--assume-units", action="append", metavar="CURVE=UNIT",
                     help="a unit to assume for a curve of the log, in place of what the file says (e.g. "
                          "RHOB=g/cm3); repeat it for several curves")
    common.trust_units_option(run)
    run.add_argument("--invalid", choices=("error", "skip"), default="error",
                     help="what a sample with an invalid value does (SW = 1.02, a temperature outside a fluid "
                          "correlation's range, a fluid or mixture that cannot be evaluated; without --model, a "
                          "row whose inputs tmatrix.compute refuses): 'error' (default) stops the run at the "
                          "first one; 'skip' writes NULL (nan in a CSV of model inputs) for the sample and counts "
                          "it by reason in the summary, as missing samples are")
    run.add_argument("--frequency", type=positive, default=None, metavar="HZ",
                     help=f"frequency [Hz] (default {RUN_FREQUENCY:g}, sonic logging, or the model file's)")
    run.add_argument("--plot", metavar="FIG.png",
                     help="draw velocities, density and 1/Q against depth (the log's index, or a CSV column "
                          "named depth [m], else the sample index); needs matplotlib")
    common.many_wells_options(run)
    model_options(run, sweep=False)
    run.set_defaults(handler=cmd_run)
