"""``tmatrix timelapse``: the 4D response of a reservoir grid between two states."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

from .common import CliError, finish_summary, require_plotting, save_figure, trust_units_option


def cmd_timelapse(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    require_plotting(args.plot)
    from .. import model as model_file

    try:
        from .. import grids
    except ImportError as error:  # pragma: no cover - grids imports lazily
        raise CliError(str(error)) from None
    try:
        model = model_file.read_model(args.model)
    except model_file.ModelError as error:
        raise CliError(str(error)) from None
    if args.chunk_cells < 0:
        raise CliError(f"--chunk-cells must be a positive number of cells, or 0 to read the grids into memory; got "
                       f"{args.chunk_cells}")
    chunks = args.chunk_cells or None
    try:
        baseline = grids.open_state(args.baseline, chunk_cells=chunks)
        monitor = grids.open_state(args.monitor, chunk_cells=chunks)
        changes = grids.timelapse(baseline, monitor, model=model, vertical=args.vertical, depth=args.depth,
                                  threads=args.threads, trust_units=args.trust_units)
        output = Path(args.output)
        if output.exists() and output.is_dir() and output.suffix != ".zarr":
            raise CliError(f"the output {output} is a directory")
        grids.write_changes(changes, output, progress=not args.quiet)
    except (ImportError, FileNotFoundError, ValueError, TypeError) as error:
        raise CliError(str(error)) from None
    except OSError as error:
        raise CliError(f"cannot write {args.output}: {error.strerror or error}") from None

    # The summary and the figure from the file written, chunk by chunk: the
    # grid is never whole in memory.
    written = grids.open_state(output)
    valid_count = int(written["valid"].sum().compute())
    cells = int(np.prod(list(written["valid"].shape)))
    lines = [f"tmatrix timelapse: {cells} cells, {valid_count} computed in both states "
             f"({args.baseline} -> {args.monitor}), model {args.model}"]
    for name, label, scale, unit in (("ip_change", "P-impedance change", 100, "%"),
                                     ("vp_change", "vp change", 100, "%"),
                                     ("time_shift", "time shift at the base", 1e3, "ms")):
        if name not in written:
            continue
        values = written[name]
        if name == "time_shift" and args.vertical in values.dims:
            values = values.isel({args.vertical: -1})
        low, high = float(values.min().compute()) * scale, float(values.max().compute()) * scale
        if np.isfinite(low):
            lines.append(f"  {label}: {low:.4g} to {high:.4g} {unit}")
    if cells - valid_count:
        lines.append(f"  {cells - valid_count} cells left NaN: a missing value, or one the model refuses")
        skipped = grids.skipped_reasons(written) if grids.SKIPPED_ATTRIBUTE in written.attrs else {}
        for label, path in (("baseline", args.baseline), ("monitor", args.monitor)):
            counts = skipped.get(label)
            if counts:
                why = ", ".join(f"{reason} ({count})" for reason, count in counts.most_common())
                lines.append(f"    {label} ({path}): {why}")
    if args.plot:
        from .. import plotting

        save_figure(lambda: plotting.plot_timelapse(args.plot, written, vertical=args.vertical,
                                                    title=f"{Path(args.baseline).name} -> {Path(args.monitor).name}"),
                    args.plot)
    written.close()
    finish_summary(lines, "changes", args, started, sys.stdout)
    return 0


def add_parser(commands) -> None:
    p = commands.add_parser(
        "timelapse", help="4D: the change of a reservoir grid's velocities, impedances and travel times",
        description="Runs the model file on the baseline and the monitor state of a grid (NetCDF files or Zarr "
                    "stores whose variables are the model's curves, by name) and writes both states' vp, vs, "
                    "density and impedances, their relative changes and, along the vertical dimension, the "
                    "two-way time shift and time strain. Chunk by chunk with Dask: grids larger than memory are "
                    "fine. Needs the grid extra: pip install 'tmatrix-rock[grid]'.")
    p.add_argument("baseline", help="the baseline state (.nc, or a .zarr store)")
    p.add_argument("monitor", help="the monitor state, on the same grid")
    p.add_argument("--model", required=True, metavar="MODEL.toml", help="the model file")
    p.add_argument("-o", "--output", required=True, metavar="CHANGES.nc",
                   help="where to write the changes (.nc, or .zarr for a Zarr store); written whole or not at all")
    p.add_argument("--plot", metavar="FIG.png", help="maps of the impedance change and the time shift")
    p.add_argument("--vertical", default="z", help="the vertical dimension of the grid (default z)")
    p.add_argument("--depth", default="depth",
                   help="the variable or coordinate of true vertical depth [m] (default depth)")
    p.add_argument("--chunk-cells", type=int, default=250_000,
                   help="most cells per Dask chunk (default 250000; the memory a run needs follows it), 0 to read the "
                        "grids into memory")
    p.add_argument("--threads", type=int, default=1, help="threads of the native core per Dask task (default 1)")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    trust_units_option(p)
    p.set_defaults(handler=cmd_timelapse)
