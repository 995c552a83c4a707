"""``tmatrix timelapse``: the 4D response of a reservoir grid between two states."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np

from .common import CliError, finish_summary, require_plotting, save_figure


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
    chunks = {"auto": "auto", "none": None}.get(args.chunks.lower()) if not args.chunks.isdigit() else int(args.chunks)
    try:
        baseline = grids.open_state(args.baseline, chunks=chunks)
        monitor = grids.open_state(args.monitor, chunks=chunks)
        changes = grids.timelapse(baseline, monitor, model=model, vertical=args.vertical, depth=args.depth,
                                  threads=args.threads)
        output = Path(args.output)
        if output.exists() and output.is_dir() and output.suffix != ".zarr":
            raise CliError(f"the output {output} is a directory")
        grids.write_changes(changes, output, progress=not args.quiet)
    except (ImportError, FileNotFoundError, ValueError, TypeError) as error:
        raise CliError(str(error)) from None
    except OSError as error:
        raise CliError(f"cannot write {args.output}: {error.strerror or error}") from None

    written = grids.open_state(output, chunks=None)
    valid = np.asarray(written["valid"].values, dtype=bool)
    cells = valid.size
    lines = [f"tmatrix timelapse: {cells} cells, {int(valid.sum())} computed in both states "
             f"({args.baseline} -> {args.monitor}), model {args.model}"]
    for name, label, scale, unit in (("ip_change", "P-impedance change", 100, "%"),
                                     ("vp_change", "vp change", 100, "%"),
                                     ("time_shift", "time shift at the base", 1e3, "ms")):
        if name not in written:
            continue
        values = np.asarray(written[name].values, dtype=float)
        if name == "time_shift" and args.vertical in written[name].dims:
            values = np.asarray(written[name].isel({args.vertical: -1}).values, dtype=float)
        finite = values[np.isfinite(values)] * scale
        if finite.size:
            lines.append(f"  {label}: {finite.min():.4g} to {finite.max():.4g} {unit}")
    if cells - int(valid.sum()):
        lines.append(f"  {cells - int(valid.sum())} cells left NaN: a missing value, or one the model refuses")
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
                    "fine. Needs the grid extra: pip install 'tmatrix[grid]'.")
    p.add_argument("baseline", help="the baseline state (.nc, or a .zarr store)")
    p.add_argument("monitor", help="the monitor state, on the same grid")
    p.add_argument("--model", required=True, metavar="MODEL.toml", help="the model file")
    p.add_argument("-o", "--output", required=True, metavar="CHANGES.nc",
                   help="where to write the changes (.nc, or .zarr for a Zarr store); written whole or not at all")
    p.add_argument("--plot", metavar="FIG.png", help="maps of the impedance change and the time shift")
    p.add_argument("--vertical", default="z", help="the vertical dimension of the grid (default z)")
    p.add_argument("--depth", default="depth",
                   help="the variable or coordinate of true vertical depth [m] (default depth)")
    p.add_argument("--chunks", default="auto", help="Dask chunks: auto (default), none (in memory) or a number of "
                                                    "cells along each dimension")
    p.add_argument("--threads", type=int, default=1, help="threads of the native core per Dask task (default 1)")
    p.add_argument("--quiet", action="store_true", help="no progress bar")
    p.set_defaults(handler=cmd_timelapse)
