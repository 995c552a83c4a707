"""Time and peak memory of a time-lapse pair of reservoir grids through Dask, chunk by chunk.

Writes a baseline and a monitor state of N cells (a grid of nx x ny x nz,
nz = 20 layers) to Zarr stores chunk by chunk, never holding a state in
memory, then runs `tmatrix.timelapse` on them with the example model of the
user guide's time-lapse page (brine and oil, pores closing under the closure
law) and writes the changes to a third Zarr store, chunk by chunk. Prints the
cells per second and the peak resident memory of the whole process (input
generation included), beside the size of one state's variables as they would
be in memory. Before timing, a few cells of the result are checked against
tmatrix.compute on the same inputs. With --refused N (default 400) the run is
repeated on a copy of the baseline with N cells whose saturation is 1.02,
which the model refuses: those cells are left NaN and counted by reason, in
one pass over each chunk, so the cells/s of both runs should be alike; the
counts are checked.

Run:  .venv/bin/python benchmarks/timelapse_grid.py [--cells 1e6] [--chunk 250000] [--workers 2] [--refused 400]
      (1e8 cells, the size of a field model: about 5 minutes on two cores, 500 MiB of memory and
      disk for the three stores: 3.7 GB for the two states written here, the changes several times that)
"""

import argparse
import os
import shutil
import tempfile
import time
from pathlib import Path

import numpy as np

MODEL = """
[rock]
porosity = "PORO"
permeability = "200 mD"

[minerals]
quartz = { volume = 1 }

[fluids]
brine = { salinity = "50000 ppm", saturation = "SW" }
oil = { api_gravity = 35, saturation = "rest" }

[conditions]
pressure = "PRESSURE"
temperature = "80 degC"
overburden = { gradient = "22 kPa/m" }

[pores]
aspect_ratios = [0.8, 1e-3, 2e-4]
fractions = [0.985, 0.01, 0.005]

[stress]
law = "closure"
reference_stress = "20 MPa"

[wave]
frequency = "30 Hz"
"""
NZ = 20


def peak_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def write_states(folder, cells, chunk):
    """Baseline and monitor stores of about `cells` cells, written chunk by chunk from lazy arrays."""
    import dask.array as da
    import xarray as xr

    nx = max(1, int(round(np.sqrt(cells / NZ))))
    ny = max(1, int(cells // (NZ * nx)))
    shape = (nx, ny, NZ)
    per_chunk = max(1, chunk // (ny * NZ))
    chunks = (per_chunk, ny, NZ)
    depth = 2000.0 + 5.0 * np.arange(NZ)
    rng = da.random.default_rng(1)
    porosity = rng.uniform(0.08, 0.2, shape, chunks=chunks)
    pressure = da.broadcast_to(10.2e-3 * depth, shape, chunks=chunks)          # [MPa]
    x = da.arange(nx, chunks=per_chunk)[:, None, None] * da.ones(shape, chunks=chunks)
    coords = {"x": np.arange(nx) * 25.0, "y": np.arange(ny) * 25.0, "z": depth, "depth": ("z", depth)}
    dims = ("x", "y", "z")
    base = xr.Dataset({"PORO": (dims, porosity), "SW": (dims, da.full(shape, 0.25, chunks=chunks)),
                       "PRESSURE": (dims, pressure, {"units": "MPa"})}, coords=coords)
    monitor = base.copy()
    monitor["PRESSURE"] = (dims, da.where(x < nx / 2, pressure - 10.0, pressure), {"units": "MPa"})
    monitor["SW"] = (dims, da.where(x >= nx / 2, 0.7, 0.25))
    base.to_zarr(folder / "base.zarr", mode="w")
    monitor.to_zarr(folder / "monitor.zarr", mode="w")
    return nx * ny * NZ


def check(changes, folder):
    """A few cells of the result against tmatrix.compute on the same inputs."""
    import xarray as xr

    import tmatrix
    from tmatrix import model as model_file

    m = model_file.parse_model(MODEL)
    base = xr.open_zarr(folder / "base.zarr")
    for i, j, k in ((0, 0, 0), (-1, -1, -1)):
        cell = base.isel(x=i, y=j, z=k).load()
        log = tmatrix.io.WellLog(source="cell", index="I", curves={"I": [0.0], "PORO": [float(cell.PORO)],
                                 "SW": [float(cell.SW)], "PRESSURE": [float(cell.PRESSURE)]},
                                 units={"PRESSURE": "MPa"})
        e = model_file.evaluate(m, log, overrides={"rock.depth": [float(cell.depth)]})
        r = tmatrix.compute(**e.per_sample, **e.fixed)
        got = float(changes.vp_baseline.isel(x=i, y=j, z=k))
        if not np.isclose(got, float(r.vp[0]), rtol=1e-12):
            raise SystemExit(f"cell {(i, j, k)}: vp {got} from the grid, {float(r.vp[0])} alone")


def refused_run(folder, cells, refused, clean_seconds):
    """The same time lapse on a baseline with ``refused`` cells of SW = 1.02: its speed and its counts."""
    import zarr

    import tmatrix
    from tmatrix import grids
    from tmatrix import model as model_file

    shutil.copytree(folder / "base.zarr", folder / "refused.zarr")
    sw = zarr.open_group(str(folder / "refused.zarr"), mode="r+")["SW"]
    rng = np.random.default_rng(5)
    flat = rng.choice(cells, size=min(refused, cells), replace=False)
    sw.vindex[np.unravel_index(flat, sw.shape)] = 1.02
    t0 = time.perf_counter()
    base = grids.open_state(folder / "refused.zarr")
    monitor = grids.open_state(folder / "monitor.zarr")
    changes = tmatrix.timelapse(base, monitor, model=model_file.parse_model(MODEL))
    grids.write_changes(changes, folder / "changes_refused.zarr", progress=False)
    seconds = time.perf_counter() - t0
    written = grids.open_state(folder / "changes_refused.zarr")
    clean = grids.open_state(folder / "changes.zarr")
    counts, clean_counts = grids.skipped_reasons(written), grids.skipped_reasons(clean)
    sw = [count for reason, count in counts["baseline"].items() if reason.startswith("SW ")]
    if sw != [flat.size]:
        raise SystemExit(f"{flat.size} cells refused, counted {dict(counts['baseline'])}")
    # The other cells as in the clean run: every valid cell of the clean run but the refused ones.
    where = np.unravel_index(flat, written["valid"].shape)
    lost = int(np.asarray(clean["valid"].data.vindex[where]).astype(bool).sum())
    if int(clean["valid"].sum().compute()) - int(written["valid"].sum().compute()) != lost \
            or counts["monitor"] != clean_counts["monitor"]:
        raise SystemExit("the refused cells are not exactly the cells the refused run lost")
    print(f"timelapse with {flat.size:,} refused cells of {cells:,}: {seconds:.1f} s, {cells / seconds:,.0f} cells/s "
          f"({seconds / clean_seconds:.2f} times the time without); counted "
          + ", ".join(f"{reason} ({count})" for reason, count in counts["baseline"].items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=float, default=1e6, help="cells per state (default 1e6)")
    parser.add_argument("--chunk", type=int, default=250_000, help="cells per chunk (default 250000)")
    parser.add_argument("--workers", type=int, default=2, help="Dask worker threads (default 2)")
    parser.add_argument("--folder", help="where to write the stores (default: a temporary folder, removed after)")
    parser.add_argument("--refused", type=int, default=400,
                        help="cells of a second baseline whose saturation the model refuses (default 400; 0: none)")
    args = parser.parse_args()

    import dask

    import tmatrix
    from tmatrix import grids
    from tmatrix import model as model_file

    dask.config.set(scheduler="threads", num_workers=args.workers)
    folder = Path(args.folder) if args.folder else Path(tempfile.mkdtemp(prefix="tmatrix-timelapse-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        t0 = time.perf_counter()
        cells = write_states(folder, int(args.cells), args.chunk)
        t1 = time.perf_counter()
        written_peak = peak_mib()
        base = grids.open_state(folder / "base.zarr")
        monitor = grids.open_state(folder / "monitor.zarr")
        changes = tmatrix.timelapse(base, monitor, model=model_file.parse_model(MODEL))
        grids.write_changes(changes, folder / "changes.zarr", progress=False)
        t2 = time.perf_counter()
        check(grids.open_state(folder / "changes.zarr"), folder)
        state_mib = cells * 8 * 3 / 2**20
        print(f"cells per state: {cells:,} ({cells // NZ:,} columns of {NZ}), chunks of about {args.chunk:,} cells, "
              f"{args.workers} Dask worker threads")
        print(f"writing the two states: {t1 - t0:.1f} s (peak resident memory so far {written_peak:,.0f} MiB)")
        print(f"timelapse (both states modelled, changes written): {t2 - t1:.1f} s, {cells / (t2 - t1):,.0f} cells/s "
              f"({2 * cells / (t2 - t1):,.0f} model samples/s)")
        print(f"peak resident memory of the process: {peak_mib():,.0f} MiB (one state's inputs in memory would be "
              f"{state_mib:,.0f} MiB)")
        if args.refused:
            refused_run(folder, cells, args.refused, t2 - t1)
    finally:
        if not args.folder:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    import warnings

    os.environ.setdefault("OMP_NUM_THREADS", "1")
    warnings.filterwarnings("ignore", message="Consolidated metadata")  # zarr 3 on its own format
    main()
