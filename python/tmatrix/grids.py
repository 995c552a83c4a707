"""Reservoir grids and time lapse (4D): the rock of two states of a grid and how it changed.

:func:`timelapse` (also ``tmatrix.timelapse``) runs a model file on a baseline and a monitor state of a
grid, each an ``xarray.Dataset`` of cells (one dimension) or of (x, y, z)
holding the variables the model reads (porosity, pore pressure, saturations,
temperature, overburden, ...), and returns the states' vp, vs, density and
impedances, their relative changes and, for grids with a vertical
dimension, the two-way travel time of the baseline, the time shift of the
monitor and the time strain. Grids on disk (NetCDF, Zarr) are opened
lazily with :func:`open_state`; the work is done chunk by chunk with Dask,
so a grid larger than memory never is in memory as a whole.

xarray and Dask are optional: ``pip install 'tmatrix-rock[grid]'`` (with
h5netcdf for NetCDF and zarr for Zarr stores).
"""

from __future__ import annotations

import json
import math
import os
from collections import Counter
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__all__ = ["timelapse", "open_state", "write_changes", "skipped_reasons", "STATE_FIELDS", "CHANGE_FIELDS",
           "CHUNK_CELLS", "MAX_STORED_CHUNK_BYTES"]

#: Fields of each state in the result, each suffixed _baseline and _monitor: name -> (unit, description).
STATE_FIELDS = {
    "vp": ("m/s", "P-wave velocity at the model's angle"),
    "vs": ("m/s", "S-wave velocity (quasi-SV) at the model's angle"),
    "density": ("kg/m3", "density of the saturated rock"),
    "ip": ("kg/(m2 s)", "P-wave impedance, density times vp"),
    "is": ("kg/(m2 s)", "S-wave impedance, density times vs"),
}
#: The other fields of the result: name -> (unit, description).
CHANGE_FIELDS = {
    **{f"{name}_change": ("1", f"relative change of {name}, monitor over baseline minus 1") for name in STATE_FIELDS},
    "valid": ("", "True where both states could be computed"),
    "twt_baseline": ("s", "two-way vertical travel time of the baseline from the top of the grid to the cell's base"),
    "time_shift": ("s", "two-way time shift, monitor minus baseline, from the top of the grid to the cell's base"),
    "time_strain": ("1", "time strain of the cell, the change of its two-way time over the baseline's"),
}
_DEPTH_KEY = "__depth__"
_OVERBURDEN_KEY = "__overburden__"  # the vertical stress of a density integrated down each column [Pa]


def _import_xarray() -> Any:
    try:
        import dask.array  # noqa: F401
        import xarray as xr
    except ImportError:
        raise ImportError("tmatrix.timelapse needs xarray and dask: pip install 'tmatrix-rock[grid]'") from None
    return xr


#: Cells per Dask chunk that :func:`open_state` aims at: the model needs some
#: hundreds of bytes per cell while it runs, so a chunk of this size takes
#: some hundred MiB on its worker.
CHUNK_CELLS = 250_000


#: Most bytes one stored chunk of a variable may decode to. Zarr and HDF5
#: decompress a chunk whole (there is no reading part of one), so every task
#: that touches a chunk holds it all, whatever ``chunk_cells`` asks for; a
#: store whose header claims chunks beyond this (a chunk of zeros can inflate
#: a thousandfold) is refused before anything is decoded. Chunks up to it are
#: read, and cut into tasks of ``chunk_cells`` cells.
MAX_STORED_CHUNK_BYTES = 2**30


def _stored_chunks(path: Path, zarr_store: bool) -> List[Tuple[str, Tuple[int, ...], int]]:
    """(variable, stored chunk shape, bytes of one decoded chunk) of every chunked array of the file, from its
    header alone."""
    found = []
    if zarr_store:
        try:
            import zarr
        except ImportError:
            raise ImportError("reading a Zarr store needs zarr: pip install 'tmatrix[grid]'") from None
        group = zarr.open_group(str(path), mode="r")
        for name, array in group.arrays():
            chunks = tuple(int(c) for c in array.chunks)
            found.append((str(name), chunks, math.prod(chunks) * np.dtype(array.dtype).itemsize))
        return found
    try:
        import h5netcdf
    except ImportError:
        return found  # netCDF4 or scipy reads the file; NetCDF 3 has no compressed chunks
    try:
        with h5netcdf.File(str(path), "r") as f:
            stack = [f]
            while stack:
                group = stack.pop()
                for name, variable in group.variables.items():
                    chunks = variable.chunks
                    if chunks:
                        found.append((str(name), tuple(int(c) for c in chunks),
                                      math.prod(chunks) * np.dtype(variable.dtype).itemsize))
                stack.extend(group.groups.values())
    except (OSError, ValueError, TypeError, KeyError):
        return []  # not HDF5 (NetCDF 3, or no NetCDF at all: xarray's error below says which)
    return found


def _check_stored_chunks(path: Path, zarr_store: bool) -> None:
    for name, chunks, size in _stored_chunks(path, zarr_store):
        if size > MAX_STORED_CHUNK_BYTES:
            raise ValueError(
                f"the grid state {path}: variable {name} is stored in chunks of shape {chunks}, "
                f"{size:,} bytes each once decoded, beyond the {MAX_STORED_CHUNK_BYTES:,} bytes "
                "(tmatrix.grids.MAX_STORED_CHUNK_BYTES) a task may decode: a stored chunk is decompressed whole "
                "whatever chunk size is asked. Re-chunk the store into smaller chunks (e.g. xarray's "
                "ds.chunk(...).to_zarr(...), or nccopy -c for NetCDF)")


def open_state(path: Union[str, Path], *, chunk_cells: Optional[int] = CHUNK_CELLS) -> Any:
    """A grid state from a NetCDF file or a Zarr store, opened lazily with Dask.

    The chunks are the store's own, cut further along the first dimension
    where one would hold more than ``chunk_cells`` cells, so that the memory
    a computation needs follows the chunk size, not the grid's. Variables
    chunked differently from each other are brought to common chunks
    (``Dataset.unify_chunks``). A stored chunk is decompressed whole by every
    task that reads from it, so a store whose chunks would decode to more than
    :data:`MAX_STORED_CHUNK_BYTES` each is refused, from its header, before
    anything is read.

    Parameters
    ----------
    path : str or Path
        A NetCDF file (``.nc``, read with h5netcdf or netCDF4) or a Zarr store
        (a directory, or a path ending in ``.zarr``).
    chunk_cells : int or None, default 250000
        Most cells per chunk; None reads the whole state into memory.

    Returns
    -------
    xarray.Dataset

    Raises
    ------
    FileNotFoundError
        No such file.
    ValueError
        Not a NetCDF file or Zarr store xarray can read, a stored chunk
        beyond :data:`MAX_STORED_CHUNK_BYTES` (the message names the
        variable, its chunk shape and bytes), or ``chunk_cells`` not
        positive.
    """
    xr = _import_xarray()
    path = Path(path)
    if not path.exists():
        raise FileNotFoundError(f"no grid state at {path}")
    if chunk_cells is not None and (isinstance(chunk_cells, bool) or not isinstance(chunk_cells, int)
                                    or chunk_cells < 1):
        raise ValueError(f"chunk_cells must be a positive number of cells or None; got {chunk_cells!r}")
    chunks: Any = None if chunk_cells is None else {}
    zarr_store = path.is_dir() or path.suffix == ".zarr"
    try:
        _check_stored_chunks(path, zarr_store)
        if zarr_store:
            state = xr.open_zarr(path, chunks=chunks, consolidated=False)
        else:
            state = xr.open_dataset(path, chunks=chunks)
    except (OSError, ValueError, TypeError, KeyError) as error:
        message = str(error)
        raise ValueError(message if message.startswith("the grid state") else
                         f"cannot read the grid state {path}: {message}") from None
    if chunk_cells is None or not state.sizes:
        return state.load() if chunk_cells is None else state
    state = state.unify_chunks()  # variables chunked differently: common chunks, as the cells' tasks need
    dims = list(state.sizes)
    rest = math.prod(state.sizes[d] for d in dims[1:])
    along = max(1, chunk_cells // max(rest, 1))
    current = max(state.chunks.get(dims[0]) or (state.sizes[dims[0]],))
    if current > along:
        state = state.chunk({dims[0]: along})
    return state


def _find(dataset: Any, aliases: Sequence[str]) -> Optional[str]:
    by_lower = {str(name).lower(): str(name) for name in list(dataset.data_vars) + list(dataset.coords)}
    for alias in aliases:
        if alias.lower() in by_lower:
            return by_lower[alias.lower()]
    return None


def _inputs(model: Any, state: Any, label: str, depth: str) -> Tuple[Dict[str, Any], Dict[str, str]]:
    """The variables of ``state`` the model reads (mnemonic -> DataArray) and their units."""
    from . import model as model_file

    variables: Dict[str, Any] = {}
    units: Dict[str, str] = {}
    for key, curve in model.curves():
        name = _find(state, curve.aliases)
        if name is None:
            have = ", ".join(map(str, state.data_vars)) or "none"
            raise ValueError(f"the {label} state has no variable for {key} (tried {', '.join(curve.aliases)}); its "
                             f"variables: {have}")
        if state[name].dtype.kind not in "biuf":
            raise TypeError(f"the {label} state's variable {name} must hold real numbers; got dtype "
                            f"{state[name].dtype}")
        variables[name] = state[name]
        units[name] = str(state[name].attrs.get("units", state[name].attrs.get("unit", "")))
    needs_depth = (isinstance(model.pressure, model_file.Hydrostatic)
                   or isinstance(model.temperature, model_file.Geothermal)
                   or isinstance(model.overburden, model_file.Overburden)) and model.depth is None
    if needs_depth:
        name = _find(state, [depth])
        if name is None:
            raise ValueError(f"the model takes pressure, temperature or overburden from depth, but the {label} "
                             f"state has no {depth!r} variable or coordinate (true vertical depth [m])")
        if state[name].dtype.kind not in "biuf":
            raise TypeError(f"the {label} state's depth {name} must hold real numbers; got dtype {state[name].dtype}")
        variables[_DEPTH_KEY] = state[name]
    return variables, units


#: Reason of a cell whose model inputs pass the checks but whose stiffness has no real velocity.
NO_REAL_VELOCITY = "no real velocity (the rock's stiffness is not positive definite)"
# Where a lazy result keeps, per state, the counts of its blocks: a Dask array of Counters, one per block.
_BLOCK_COUNTS = "_tmatrix_block_counts"
#: Attribute of a result (and of the file written) holding the cells skipped per state, by reason, as JSON.
SKIPPED_ATTRIBUTE = "skipped_cells"


def _state_block(*blocks: npt.NDArray[Any], names: Tuple[str, ...] = (), units: Optional[Dict[str, str]] = None,
                 model: Any = None, threads: int = 1, depth_name: str = "depth") -> Tuple[Any, ...]:
    """vp, vs, density and a valid flag of the cells of one block (the model run on them as on a log), and the
    Counter of the reasons of the cells left out."""
    shape = np.broadcast_shapes(*(np.shape(b) for b in blocks)) if blocks else ()
    n = math.prod(shape)
    flat = {name: np.asarray(np.broadcast_to(b, shape), dtype=np.float64).reshape(n)
            for name, b in zip(names, blocks)}
    out = np.full((3, n), np.nan)
    valid = np.zeros(n, dtype=bool)
    reasons: Counter = Counter()
    if n:
        reasons = _run_cells(flat, units or {}, model, threads, out, valid, depth_name)
    return tuple(o.reshape(shape) for o in out) + (valid.reshape(shape), reasons)


def _run_cells(flat: Dict[str, npt.NDArray[np.float64]], units: Dict[str, str], model: Any, threads: int,
               out: npt.NDArray[np.float64], valid: npt.NDArray[np.bool_], depth_name: str = "depth") -> Counter:
    """The model on the cells of ``flat``, in one pass; a cell the model refuses is left NaN. Returns how many
    cells each reason leaves out (evaluate's reasons: a missing input counts every cell it lacks, a refused
    value once, under the first problem found; and the cells without a real velocity)."""
    from . import io
    from . import model as model_file
    from ._compute import compute
    from ._validation import NaNWarningsOff, collecting_invalid, refused_as

    # The depth and the integrated overburden go in as overrides, where NaN is not "missing" to evaluate: their
    # missing cells are counted here, and the model runs on the others.
    reasons: Counter = Counter()
    missing = np.zeros(valid.size, dtype=bool)
    for key, reason in ((_DEPTH_KEY, f"no {depth_name}"),
                        (_OVERBURDEN_KEY, f"no overburden (a missing {depth_name} in its column)")):
        if key in flat:
            gap = np.isnan(flat[key]) & ~missing
            if gap.any():
                reasons[reason] += int(np.count_nonzero(gap))
                missing |= gap
    cells = np.flatnonzero(~missing)
    if not cells.size:
        return reasons
    n = cells.size
    overrides = {}
    if _DEPTH_KEY in flat:
        overrides["rock.depth"] = flat[_DEPTH_KEY][cells]
    if _OVERBURDEN_KEY in flat:
        overrides["conditions.overburden"] = flat[_OVERBURDEN_KEY][cells]
    curves = {name: values[cells] for name, values in flat.items() if name not in (_DEPTH_KEY, _OVERBURDEN_KEY)}
    log = io.WellLog(source="the grid", index="__cell__",
                     curves={"__cell__": np.arange(n, dtype=np.float64), **curves},
                     units={name: units.get(name, "") for name in curves})
    with NaNWarningsOff():  # NaN cells are counted by reason; per thread, as Dask runs tasks in threads
        # The units were judged on the whole state (a block may hold few cells, or one end of the range only).
        # evaluate's invalid="skip" runs the checks of compute too, so compute sees only cells that pass them.
        evaluation = model_file.evaluate(model, log, overrides=overrides or None, invalid="skip",
                                         trust_units=True)
        ok = np.flatnonzero(~evaluation.skipped)
        # The state's depth variable goes in as the model's depth, which evaluate calls "depth".
        reasons.update({(f"{depth_name}{reason[len('depth'):]}" if reason.startswith("depth ") else reason): count
                        for reason, count in evaluation.reasons.items()})
        if ok.size:
            # A stress law moves the pores: the porosity at a cell's effective stress may pass the rock's (a
            # pore set opening at a negative effective stress), which compute's checks then refuse; they record
            # those cells instead, and the cells are left out with the reason.
            with collecting_invalid() as found:
                r = compute(**{k: np.ascontiguousarray(v[ok]) for k, v in evaluation.per_sample.items()},
                            **evaluation.fixed, threads=threads)
            refused = np.zeros(ok.size, dtype=bool)
            for name, rule, flags in found:
                flags = np.asarray(flags, dtype=bool)
                if flags.size % ok.size == 0:
                    flags = flags.reshape(ok.size, -1).any(axis=1)  # per cell (families on the last axis)
                else:
                    flags = np.broadcast_to(flags.any(), (ok.size,))
                new = flags & ~refused
                if new.any():
                    what = name.replace("_", " ")
                    reasons[f"{what} at the effective stress {refused_as(rule)}"] += int(np.count_nonzero(new))
                    refused |= new
            # A cell counts only with all three values (no real velocity: NaN in all).
            good = np.isfinite(r.vp) & np.isfinite(r.vsv) & np.isfinite(r.density) & ~refused
            target = cells[ok[good]]
            out[0, target], out[1, target], out[2, target] = r.vp[good], r.vsv[good], r.density[good]
            valid[target] = True
            without = int(np.count_nonzero(~good & ~refused))
            if without:
                reasons[NO_REAL_VELOCITY] += without
    return reasons


def _block_counts(result: Tuple[Any, ...], ndim: int) -> npt.NDArray[Any]:
    """The Counter of a block's result, as a one-element object array of the block grid."""
    holder = np.empty((1,) * ndim, dtype=object)
    holder[(0,) * ndim] = result[4]
    return holder


def _sum_counts(counts: Any) -> Counter:
    total: Counter = Counter()
    for counter in np.asarray(counts, dtype=object).ravel():
        total.update(counter)
    return total


def _column_overburden(depth: npt.NDArray[Any], density: npt.NDArray[Any], *, overburden: Any,
                       unit: Optional[str]) -> npt.NDArray[np.float64]:
    """The vertical stress [Pa] down columns (the vertical axis last) of a density in ``unit`` (None: kg/m^3)."""
    from . import conditions, io
    from ._validation import NaNWarningsOff

    o = overburden
    with NaNWarningsOff():  # a missing density is bridged; a missing depth gives NaN in its column
        rho = np.asarray(density, dtype=np.float64) if unit is None else io.to_si(density, unit, "density")
        return conditions.overburden_stress(depth=depth, density=rho, air_gap=o.air_gap, water_depth=o.water_depth,
                                            water_density=o.water_density, shallow_density=o.shallow_density,
                                            surface_pressure=o.surface_pressure)


def _overburden(xr: Any, model: Any, state: Any, variables: Dict[str, Any], units: Dict[str, str], label: str,
                vertical: str, trust_units: bool = False) -> Any:
    """The overburden of a density integrated down every column of ``state``, as a lazy variable."""
    from . import io
    from . import model as model_file

    o = model.overburden
    if vertical not in state.dims:
        have = ", ".join(map(str, state.dims)) or "none"
        raise ValueError(f"conditions.overburden integrates a density over depth, which needs whole columns: the "
                         f"{label} state has no vertical dimension {vertical!r} (its dimensions: {have}); give "
                         "vertical=..., or the overburden as a variable or a gradient")
    if _DEPTH_KEY in variables:
        depth = variables[_DEPTH_KEY]
    else:  # the model's own depth curve
        depth = variables[_find(state, model.depth.aliases)]
    if isinstance(o.density, model_file.Curve):
        name = _find(state, o.density.aliases)
        density, unit = variables[name], o.density.unit or units.get(name) or None
        source = state.encoding.get("source")
        what = f"the {label} state's variable {name}" + (f" ({source})" if source else "")
        try:
            io.to_si([1.0], unit, "density", name=what)
        except io.WellLogError as error:
            raise ValueError(str(error)) from None
        if not trust_units:
            values = density.astype(np.float64)
            finite = values.where(np.isfinite(values))
            judged = [np.isfinite(values).sum(), finite.min(), finite.max()]
            if density.chunks is not None:
                import dask

                judged = list(dask.compute(*judged))
            count, low, high = (float(v) for v in judged)
            io.check_unit((), unit, "density", name=what, count_low_high=(int(count), low, high))
    else:
        density, unit = xr.full_like(depth, float(o.density), dtype=np.float64), None
    depth, density = xr.broadcast(depth, density)
    if vertical not in depth.dims:
        raise ValueError(f"the {label} state's depth does not vary along its vertical dimension {vertical!r}")
    dims = depth.dims
    if depth.chunks is not None or density.chunks is not None:
        depth, density = depth.chunk({vertical: -1}), density.chunk({vertical: -1})  # whole columns per task
    stress = xr.apply_ufunc(_column_overburden, depth, density, input_core_dims=[[vertical], [vertical]],
                            output_core_dims=[[vertical]], dask="parallelized", output_dtypes=[np.float64],
                            kwargs={"overburden": o, "unit": unit})
    return stress.transpose(*dims)


def _judge_units(xr: Any, model: Any, states: Sequence[Tuple[str, Any, Dict[str, Any], Dict[str, str]]],
                 trust_units: bool = False) -> None:
    """UnitError for a variable whose unit is implausible for its values, judged on its whole state (unless
    ``trust_units``), and WellLogError for a unit the package does not know, before any cell is computed.

    The finite values' count and range of every variable of both states are
    reduced in one pass over the grids; the model then reads a probe log of
    those ranges, so that each variable is judged by the rules (and with the
    quantity) the model reads it with, as a log's curve would be.
    """
    from . import io
    from . import model as model_file

    ranges: List[Any] = []
    for _, _, variables, _ in states:
        for name, variable in variables.items():
            if name in (_DEPTH_KEY, _OVERBURDEN_KEY):
                continue
            if trust_units:  # the units' spellings only: no pass over the values
                ranges += [0, np.nan, np.nan]
                continue
            values = variable.astype(np.float64)
            finite = values.where(np.isfinite(values))
            ranges += [np.isfinite(values).sum(), finite.min(), finite.max()]
    if any(getattr(r, "chunks", None) is not None for r in ranges):
        import dask

        ranges = list(dask.compute(*ranges))
    found = iter([float(r) for r in ranges])
    for label, state, variables, units in states:
        curves: Dict[str, Any] = {}
        counts: Dict[str, int] = {}
        for name in variables:
            if name in (_DEPTH_KEY, _OVERBURDEN_KEY):
                continue
            count, low, high = int(next(found)), next(found), next(found)
            counts[name] = count
            # MIN_VALUES_TO_JUDGE samples spanning the range when the state has as many finite values, else
            # as many as it has.
            probe = np.full(io.MIN_VALUES_TO_JUDGE, np.nan)
            shown = min(count, io.MIN_VALUES_TO_JUDGE)
            probe[:shown] = high
            if shown:
                probe[0] = low
            curves[name] = probe
        if not curves:
            continue
        overrides = {}
        if _DEPTH_KEY in variables:
            overrides["rock.depth"] = np.full(io.MIN_VALUES_TO_JUDGE, np.nan)
        if isinstance(model.overburden, model_file.Overburden) and model.overburden.density is not None:
            # Integrated down the columns, not per cell; its density is judged there (_overburden).
            overrides["conditions.overburden"] = np.full(io.MIN_VALUES_TO_JUDGE, np.nan)
        source = state.encoding.get("source")
        where = f"the {label} state" + (f" ({source})" if source else "")
        log = io.WellLog(source=where, index="__cell__",
                         curves={"__cell__": np.arange(io.MIN_VALUES_TO_JUDGE, dtype=np.float64), **curves},
                         units={name: units.get(name, "") for name in curves})
        try:
            from ._validation import NaNWarningsOff

            with NaNWarningsOff():
                model_file.evaluate(model, log, overrides=overrides or None, invalid="skip",
                                    trust_units=trust_units)
        except io.UnitError as error:
            name = next((n for n in curves if error.what.startswith(f"curve {n} in ")), "?")
            source = f" ({source})" if source else ""
            raise error.named(f"the {label} state's variable {name}{source}", counts.get(name)) from None


def _state(xr: Any, model: Any, state: Any, label: str, depth: str, threads: int, vertical: str,
           variables: Dict[str, Any], units: Dict[str, str], *, trust_units: bool) -> Any:
    from . import model as model_file

    if isinstance(model.overburden, model_file.Overburden) and model.overburden.density is not None:
        variables[_OVERBURDEN_KEY] = _overburden(xr, model, state, variables, units, label, vertical,
                                                 trust_units)
    names = tuple(variables)
    arrays = list(xr.broadcast(*variables.values())) if variables else []
    if not arrays:
        raise ValueError(f"the model reads no variable of the {label} state: every input is a constant, so there is "
                         "no grid to run it on")
    kwargs = {"names": names, "units": units, "model": model, "threads": threads,
              "depth_name": str(variables[_DEPTH_KEY].name) if _DEPTH_KEY in variables else "depth"}
    dims, coords = arrays[0].dims, arrays[0].coords
    if all(a.chunks is None for a in arrays):
        vp, vs, rho, valid, counts = _state_block(*[a.values for a in arrays], **kwargs)
    else:
        import dask.array as da

        arrays = list(xr.unify_chunks(*[a if a.chunks is not None else a.chunk() for a in arrays]))
        ndim = len(dims)
        # One task per block computes all it gives (a tuple); the fields and the block's Counter are taken from
        # it, so that computing them together runs the model once per block.
        blocks = da.map_blocks(_state_block, *[a.data for a in arrays], dtype=np.float64,
                               meta=np.empty((0,) * ndim), **kwargs)
        vp, vs, rho, valid = (blocks.map_blocks(lambda t, i=i: t[i], dtype=dtype, meta=np.empty((0,) * ndim, dtype))
                              for i, dtype in enumerate((np.float64, np.float64, np.float64, bool)))
        counts = (blocks.map_blocks(_block_counts, ndim, dtype=object,
                                    chunks=tuple((1,) * len(c) for c in blocks.chunks),
                                    meta=np.empty((0,) * ndim, dtype=object)), dims, blocks.chunks)
    vp, vs, rho, valid = (xr.DataArray(v, dims=dims, coords=coords) for v in (vp, vs, rho, valid))
    return {"vp": vp, "vs": vs, "density": rho, "ip": rho * vp, "is": rho * vs}, valid, counts


def timelapse(baseline: Any, monitor: Any, *, model: Any, vertical: str = "z", depth: str = "depth",
              thickness: Optional[str] = None, threads: int = 1, trust_units: bool = False) -> Any:
    """The elastic response of two states of a grid and its changes (4D).

    Both states run through the model file as a log would, cell by cell
    (:func:`tmatrix.model.evaluate` and :func:`tmatrix.compute`, stress law
    included); variables are found by the model's curve names and aliases
    (case ignored) and converted by their ``units`` attribute, which must be
    plausible for the variable's values over its whole state (the rules of
    :func:`tmatrix.io.check_unit`: a saturation in "%" whose values all lie
    in [0, 1] is refused, as is one without a unit whose values reach 80)
    unless ``trust_units``. A cell whose inputs the model refuses (a missing
    value, SW = 1.02, a temperature outside a correlation's range) is left
    NaN and counted by reason, in one pass over the cells. With Dask
    arrays (:func:`open_state`) everything stays lazy: each chunk is one
    task, and a grid larger than memory is computed chunk by chunk when the
    result is written (:func:`write_changes`) or computed.

    For a grid with a ``vertical`` dimension the two-way vertical time of
    the baseline down to each cell's base, t = 2 sum(h / vp), the time shift
    of the monitor (monitor minus baseline, summed from the top of the grid)
    and the time strain of each cell, vp_baseline / vp_monitor - 1 (the
    change of its two-way time over the baseline's) follow. The cell
    thicknesses h stay as in the baseline: the compaction of the layers
    (a shift of the opposite sign in a depleting reservoir) is not in them.

    Parameters
    ----------
    baseline, monitor : xarray.Dataset
        The two states, on the same grid (dimensions and coordinates
        aligned exactly), e.g. dimensions (x, y, z) or (cell,). Each holds the
        variables the model reads, with a ``units`` attribute where the unit
        is not the package's (Pa, kg/m^3, degC, mD, cP, fractions).
    model : tmatrix.model.Model or str or Path
        The model file (read with :func:`tmatrix.model.read_model`) or its
        parsed form. An overburden from a density (``{ density = "RHOB",
        ... }``) is integrated down each column along ``vertical``, the
        column whole in one task.
    vertical : str, default "z"
        The vertical dimension (cells stacked downwards), if the grid has
        one; without it there are no travel times.
    depth : str, default "depth"
        The variable or coordinate of true vertical depth [m], positive
        downwards, used where the model takes pressure, temperature or
        overburden from depth and for the cell thicknesses.
    thickness : str, optional
        A variable of cell thicknesses [m]; by default the spacing of the
        ``depth`` coordinate along ``vertical`` (or of the ``vertical``
        coordinate itself when there is no depth).
    threads : int, default 1
        Threads of the native core within one task (Dask runs one task per
        worker thread already).
    trust_units : bool, default False
        Take the variables' ``units`` as declared, however implausible for
        their values.

    Returns
    -------
    xarray.Dataset
        ``vp``, ``vs`` [m/s], ``density`` [kg/m^3], ``ip``, ``is``
        [kg/(m^2 s)] with the suffixes ``_baseline`` and ``_monitor``; their
        relative changes ``*_change`` [-]; ``valid`` (False where either state
        has a missing value or one the model refuses: those cells are NaN);
        and with a vertical dimension ``twt_baseline``, ``time_shift`` [s] and
        ``time_strain`` [-]. Every variable carries ``units`` and
        ``description`` attributes. The cells left out of each state, by
        reason, are :func:`skipped_reasons` of the result (in the attribute
        ``skipped_cells`` as JSON once known: at once for grids in memory,
        in the file :func:`write_changes` writes for lazy ones).

    Raises
    ------
    ImportError
        Without xarray and Dask.
    TypeError
        The states are not xarray Datasets.
    tmatrix.io.UnitError
        A variable's unit is implausible for its values (without
        ``trust_units``); the message names the state, the variable, its
        unit, the range of its values and the unit they are probably in.
    ValueError
        The states are on different grids, a variable the model reads is
        missing or in a unit the package does not know, or the model
        integrates a density for its overburden on a grid without
        ``vertical``.
    """
    xr = _import_xarray()
    from . import model as model_file

    for label, state in (("baseline", baseline), ("monitor", monitor)):
        if not isinstance(state, xr.Dataset):
            raise TypeError(f"the {label} state must be an xarray.Dataset; got {type(state).__name__}")
    if isinstance(model, (str, Path)):
        model = model_file.read_model(model)
    if not isinstance(model, model_file.Model):
        raise TypeError(f"model must be a model file's path or a tmatrix.model.Model; got {type(model).__name__}")
    if dict(baseline.sizes) != dict(monitor.sizes):
        raise ValueError(f"the baseline and monitor states must be on the same grid; got dimensions "
                         f"{dict(baseline.sizes)} and {dict(monitor.sizes)}")
    try:
        baseline, monitor = xr.align(baseline, monitor, join="exact")
    except ValueError as error:
        raise ValueError(f"the baseline and monitor states must have the same coordinates: {error}") from None

    inputs = {label: _inputs(model, state, label, depth) for label, state in (("baseline", baseline),
                                                                               ("monitor", monitor))}
    _judge_units(xr, model, [(label, state, *inputs[label]) for label, state in (("baseline", baseline),
                                                                                  ("monitor", monitor))],
                 trust_units)
    base, base_valid, base_counts = _state(xr, model, baseline, "baseline", depth, threads, vertical,
                                           *inputs["baseline"], trust_units=trust_units)
    mon, mon_valid, mon_counts = _state(xr, model, monitor, "monitor", depth, threads, vertical,
                                        *inputs["monitor"], trust_units=trust_units)
    out: Dict[str, Any] = {}
    for name in STATE_FIELDS:
        out[f"{name}_baseline"] = base[name]
        out[f"{name}_monitor"] = mon[name]
    for name in STATE_FIELDS:
        out[f"{name}_change"] = mon[name] / base[name] - 1.0
    out["valid"] = base_valid & mon_valid
    if vertical in base["vp"].dims:
        h = _thicknesses(xr, baseline, vertical, depth, thickness)
        dims = base["vp"].dims
        base_time = (2.0 * h / base["vp"]).transpose(*dims)
        mon_time = (2.0 * h / mon["vp"]).transpose(*dims)
        if base_time.chunks is not None:
            # Whole columns per task: a sum across chunks would add in another order than memory does.
            base_time, mon_time = base_time.chunk({vertical: -1}), mon_time.chunk({vertical: -1})
        out["twt_baseline"] = base_time.cumsum(vertical, skipna=False)
        out["time_shift"] = (mon_time - base_time).cumsum(vertical, skipna=False)
        out["time_strain"] = base["vp"] / mon["vp"] - 1.0
    result = xr.Dataset(out)
    for name, variable in result.data_vars.items():
        field = name.rsplit("_", 1)[0] if name.endswith(("_baseline", "_monitor")) and name != "twt_baseline" \
            else None
        unit, description = STATE_FIELDS[field] if field in STATE_FIELDS else CHANGE_FIELDS[name]
        variable.attrs.update(units=unit, description=description + (f" ({name.rsplit('_', 1)[1]})" if field else ""))
    result.attrs["model"] = model.source
    result.attrs["frequency_hz"] = model.frequency
    result.attrs["angle_deg"] = model.angle
    if isinstance(base_counts, Counter) and isinstance(mon_counts, Counter):
        result.attrs[SKIPPED_ATTRIBUTE] = _skipped_json(base_counts, mon_counts)
    else:  # lazy: one Counter per block, computed with the fields (write_changes) or by skipped_reasons
        # (Counters of the blocks, the state's dimensions, the blocks' chunks) per state; a state in memory is
        # one block.
        def blocks(counts: Any, field: Any) -> Any:
            if not isinstance(counts, Counter):
                return counts
            holder = np.empty((1,) * field.ndim, dtype=object)
            holder[(0,) * field.ndim] = counts
            return holder, field.dims, tuple((n,) for n in field.shape)

        # In the encoding, which xarray carries along but never writes to a file.
        result.encoding[_BLOCK_COUNTS] = {"baseline": blocks(base_counts, base["vp"]),
                                          "monitor": blocks(mon_counts, mon["vp"])}
    return result


def _skipped_json(baseline: Counter, monitor: Counter) -> str:
    return json.dumps({"baseline": dict(baseline.most_common()), "monitor": dict(monitor.most_common())})


def skipped_reasons(result: Any) -> Dict[str, Counter]:
    """The cells of each state a :func:`timelapse` result leaves out, by reason.

    Parameters
    ----------
    result : xarray.Dataset
        A result of :func:`timelapse`, or the file :func:`write_changes`
        wrote, opened again.

    Returns
    -------
    dict
        "baseline" and "monitor" -> Counter of reasons, e.g.
        ``{"SW outside [0, 1]": 400, "no PORO": 12}``: evaluate's reasons
        (a missing value counts every cell it lacks, a refused value once,
        under the first problem found), and ``NO_REAL_VELOCITY``. On a lazy
        result that was not written, this computes both states.

    Raises
    ------
    ValueError
        ``result`` holds no counts (not a result of :func:`timelapse`).
    """
    if SKIPPED_ATTRIBUTE in result.attrs:
        found = json.loads(result.attrs[SKIPPED_ATTRIBUTE])
        return {label: Counter(found.get(label, {})) for label in ("baseline", "monitor")}
    lazy = result.encoding.get(_BLOCK_COUNTS)
    if lazy is None:
        raise ValueError(f"the dataset holds no counts of skipped cells (no attribute {SKIPPED_ATTRIBUTE!r}): not a "
                         "result of tmatrix.timelapse")
    import dask

    base, mon = dask.compute(lazy["baseline"][0], lazy["monitor"][0])
    return {"baseline": _sum_counts(base), "monitor": _sum_counts(mon)}


def _thicknesses(xr: Any, state: Any, vertical: str, depth: str, thickness: Optional[str]) -> Any:
    """Cell thicknesses [m] along the vertical dimension."""
    if thickness is not None:
        if thickness not in state:
            raise ValueError(f"no thickness variable {thickness!r} in the baseline state")
        return state[thickness]
    name = _find(state, [depth])
    if name is not None and vertical in state[name].dims and state[name].ndim == 1:
        z = np.asarray(state[name].values, dtype=np.float64)
    elif vertical in state.coords:
        z = np.asarray(state[vertical].values, dtype=np.float64)
    else:
        raise ValueError(f"cell thicknesses are needed for travel times: give a 1-D {depth!r} coordinate along "
                         f"{vertical!r}, a {vertical!r} coordinate [m], or thickness=")
    if z.size < 2 or not np.all(np.diff(z) > 0):
        raise ValueError(f"the depths of the cells along {vertical!r} must increase (cell centres [m]); got {z[:5]}")
    # Cells centred on z: the boundaries halfway between centres, the outer
    # cells as thick as their neighbour's spacing.
    edges = np.concatenate([[z[0] - (z[1] - z[0]) / 2], (z[1:] + z[:-1]) / 2, [z[-1] + (z[-1] - z[-2]) / 2]])
    return xr.DataArray(np.diff(edges), dims=(vertical,))


def write_changes(result: Any, path: Union[str, Path], *, progress: bool = True) -> Path:
    """Writes a :func:`timelapse` result to NetCDF (or Zarr for a ``.zarr`` path), slab by slab.

    A lazy result is computed and written a few chunks at a time along its
    first chunked dimension, so that the memory the run needs follows the
    chunk size, not the grid's (a single Dask computation of the whole grid
    would run ahead of the writing and hold many chunks at once). The file
    or store is written beside its final name (a hidden temporary) and put in
    place once complete: a NetCDF file is renamed onto the old one, a Zarr
    store exchanged with the old store in one step, so that at every moment
    the path holds the old output or the complete new one; a failed run
    leaves the old output as it was. ``progress`` shows a progress bar on
    standard error.

    Raises
    ------
    ValueError
        ``path`` is a ``.zarr`` folder that holds something other than a
        Zarr store (it is not replaced).
    OSError
        Writing fails (a full disk); the message names ``path``.
    """
    from . import _output

    xr = _import_xarray()  # noqa: F841 - the ImportError's message
    path = Path(path)
    store = path.suffix == ".zarr"
    if store and path.is_dir() and not _is_zarr_store(path):
        raise ValueError(f"{path} is a folder that is not a Zarr store: it is not replaced; remove it or choose "
                         "another name")
    encoded = result.copy()
    encoded["valid"] = encoded["valid"].astype(np.int8)  # NetCDF has no bool
    encoded = encoded.unify_chunks()  # one chunking per dimension, as the slabs need
    dim, slabs = _slabs(encoded)
    counts = _SlabCounts(result.encoding.get(_BLOCK_COUNTS), dim)
    if store:
        with _output.replacing_store(path) as temporary:
            _write_zarr(encoded, Path(temporary), dim, slabs, progress, counts)
    else:
        _check_room(encoded, path)
        with _output.replacing_path(path) as temporary:
            try:
                _write_netcdf(encoded, Path(temporary), dim, slabs, progress, counts)
            except (OSError, RuntimeError) as error:
                code = _hdf5_errno(error)
                if code is None:
                    raise
                raise OSError(code, os.strerror(code), temporary) from None
    return path


class _SlabCounts:
    """The skipped cells' counts of a lazy result, computed slab by slab with the fields they come with.

    Each block's Counter is taken with the slab that holds the block's first
    cell along the slab dimension, so it is counted once and computed by the
    same tasks as the fields (no second run of the model).
    """

    def __init__(self, lazy: Optional[Dict[str, Any]], dim: Optional[str]):
        self.lazy = lazy
        self.dim = dim
        self.totals = {"baseline": Counter(), "monitor": Counter()}
        self.taken = False

    def of_slab(self, start: int, stop: int) -> List[Any]:
        """The block counts to compute with the slab [start, stop) of the slab dimension."""
        if self.lazy is None:
            return []
        parts = []
        for label in ("baseline", "monitor"):
            blocks, dims, chunks = self.lazy[label]
            if self.dim not in dims:  # not along the slabs: every block with the first slab
                parts.append(blocks if not self.taken else blocks[(slice(0, 0),) * blocks.ndim])
                continue
            axis = dims.index(self.dim)
            starts = np.concatenate([[0], np.cumsum(chunks[axis])[:-1]])
            chosen = np.flatnonzero((starts >= start) & (starts < stop))
            where = [slice(None)] * blocks.ndim
            where[axis] = slice(int(chosen[0]), int(chosen[-1]) + 1) if chosen.size else slice(0, 0)
            parts.append(blocks[tuple(where)])
        self.taken = True
        return parts

    def add(self, computed: Sequence[Any]) -> None:
        for label, counts in zip(("baseline", "monitor"), computed):
            self.totals[label].update(_sum_counts(counts))

    def attrs(self) -> Dict[str, str]:
        """The attribute of the written file: the counts (none for a result in memory, which has them)."""
        if self.lazy is None:
            return {}
        return {SKIPPED_ATTRIBUTE: _skipped_json(self.totals["baseline"], self.totals["monitor"])}


def _hdf5_errno(error: BaseException) -> Optional[int]:
    """The errno of a failed write that HDF5 reports inside its message ("..., errno = 28, error message = ...")."""
    import re

    found = re.search(r"errno = (\d+)", str(error))
    return int(found.group(1)) if found and int(found.group(1)) else None


def _check_room(result: Any, path: Path) -> None:
    """OSError (ENOSPC) before any writing when the folder of ``path`` cannot take the NetCDF file.

    NetCDF files are written uncompressed, so their size is that of the
    variables plus some HDF5 metadata. HDF5 does not recover from a write
    that fails for want of space (its later calls fail, and the process may
    crash at exit), so a file that cannot fit is refused up front.
    """
    import errno

    needed = int(1.02 * sum(int(v.nbytes) for v in result.variables.values())) + 16384 * (len(result.variables) + 4)
    folder = path.parent if str(path.parent) else Path(".")
    while not folder.exists() and folder != folder.parent:
        folder = folder.parent
    try:
        fs = os.statvfs(folder)
    except (AttributeError, OSError):  # no statvfs (Windows): HDF5 will tell
        return
    free = (fs.f_bfree if hasattr(os, "geteuid") and os.geteuid() == 0 else fs.f_bavail) * fs.f_frsize
    if needed > free:
        raise OSError(errno.ENOSPC, f"{os.strerror(errno.ENOSPC)} (the file needs about {needed / 2**20:.1f} MiB; "
                                    f"{free / 2**20:.1f} MiB are free)", str(path))


def _is_zarr_store(path: Path) -> bool:
    """True for a Zarr store (version 2 or 3) or an empty folder."""
    names = {entry.name for entry in os.scandir(path)}
    return not names or bool(names & {"zarr.json", ".zgroup", ".zarray", ".zattrs", ".zmetadata"})


def _slabs(result: Any) -> Tuple[Optional[str], List[Tuple[int, int]]]:
    """The first chunked dimension and its slabs (start, stop) of a few chunks each; (None, []) in memory."""
    chunks = result.chunks  # one chunking per dimension (unify_chunks)
    dim = next((d for d in result.sizes if len(chunks.get(d, ())) > 1), None)
    if dim is None:
        dim = next((d for d in result.sizes if d in chunks), None)
    if dim is None:
        return None, []
    import dask

    workers = int(dask.config.get("num_workers", None) or os.cpu_count() or 1)
    per_slab = 2 * workers  # every worker busy, and a few chunks in memory at a time
    edges = np.concatenate([[0], np.cumsum(chunks[dim])]).astype(int)
    cut = list(edges[::per_slab]) + ([int(edges[-1])] if (len(edges) - 1) % per_slab else [])
    return dim, [(int(a), int(b)) for a, b in zip(cut[:-1], cut[1:])]


def _steps(slabs: List[Tuple[int, int]], progress: bool) -> Any:
    if not progress:
        return slabs
    from tqdm import tqdm

    return tqdm(slabs, desc="time lapse", unit="slab", file=__import__("sys").stderr)


def _write_zarr(result: Any, target: Path, dim: Optional[str], slabs: List[Tuple[int, int]],
                progress: bool, counts: _SlabCounts) -> None:
    """``result`` into a Zarr store, slab by slab."""
    if dim is None:
        result.to_zarr(target, mode="w", consolidated=False)
        return
    import dask
    import zarr

    # Zarr takes chunks of one size (the last may be shorter), and a region
    # write must cover whole chunks: the slabs are recut on the new chunks.
    uniform = {d: max(c) for d, c in result.chunks.items()}
    result = result.chunk(uniform)
    dim, slabs = _slabs(result)
    result.to_zarr(target, mode="w", compute=False, consolidated=False)  # the layout and the coordinates
    for start, stop in _steps(slabs, progress):
        part = result.isel({dim: slice(start, stop)})
        part = part.drop_vars([name for name, v in part.variables.items() if dim not in v.dims])
        # The slab's variables with its blocks' counts of skipped cells, in one computation: Dask optimises
        # arrays together, so each block's model runs once for all of them.
        names = [name for name in part.data_vars if part[name].chunks is not None]
        values = dask.compute(*[part[name].data for name in names], *counts.of_slab(start, stop))
        counts.add(values[len(names):])
        part = part.assign({name: part[name].copy(data=value) for name, value in zip(names, values)})
        part.to_zarr(target, region={dim: slice(start, stop)}, consolidated=False)
    zarr.open_group(str(target), mode="r+").attrs.update(counts.attrs())


def _write_netcdf(result: Any, target: Path, dim: Optional[str], slabs: List[Tuple[int, int]],
                  progress: bool, counts: _SlabCounts) -> None:
    if dim is None:
        result.to_netcdf(target, engine=_netcdf_engine())
        return
    try:
        import h5netcdf
    except ImportError:
        raise ImportError("writing a lazy result to NetCDF needs h5netcdf: pip install 'tmatrix-rock[grid]'") from None
    with h5netcdf.File(target, "w") as f:
        f.dimensions = {str(d): int(n) for d, n in result.sizes.items()}
        f.attrs.update({k: v for k, v in result.attrs.items()})
        extra = [str(name) for name in result.coords if name not in result.sizes]
        for name, variable in result.coords.items():
            created = f.create_variable(str(name), tuple(map(str, variable.dims)), variable.dtype,
                                        data=np.asarray(variable.values))
            created.attrs.update(variable.attrs)
        for name, variable in result.data_vars.items():
            created = f.create_variable(str(name), tuple(map(str, variable.dims)), variable.dtype)
            created.attrs.update(variable.attrs)
            linked = [c for c in extra if set(result[c].dims) <= set(variable.dims)]
            if linked:
                created.attrs["coordinates"] = " ".join(linked)
        import dask

        for start, stop in _steps(slabs, progress):
            # The slab's variables (and its blocks' counts of skipped cells) in one pass.
            part = result.isel({dim: slice(start, stop)})
            names = list(part.data_vars)
            values = dask.compute(*[part[name].data for name in names], *counts.of_slab(start, stop))
            counts.add(values[len(names):])
            for name, value in zip(names, values):
                variable = part[name]
                where = tuple(slice(start, stop) if d == dim else slice(None) for d in variable.dims)
                f[str(name)][where if dim in variable.dims else ()] = np.asarray(value)
        f.attrs.update(counts.attrs())


def _netcdf_engine() -> Optional[str]:
    import importlib.util

    for engine, module in (("h5netcdf", "h5netcdf"), ("netcdf4", "netCDF4"), ("scipy", "scipy")):
        if importlib.util.find_spec(module) is not None:
            return engine
    raise ImportError("writing NetCDF needs h5netcdf (or netCDF4): pip install 'tmatrix-rock[grid]'")
