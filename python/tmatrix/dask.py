"""Lazy, chunked evaluation with Dask: from a laptop to a cluster.

:func:`compute` takes the same keyword arguments as :func:`tmatrix.compute`,
but any per-sample argument, the frequency and the angle may be dask arrays
(NumPy arrays and scalars are fine too). It returns a :class:`tmatrix.Result`
of dask arrays and computes nothing until asked: every chunk of the broadcast
result is one task that runs the native batch core on whichever worker holds
it. Input checks run inside each chunk (checking eagerly would force the
inputs to be computed), so a bad value raises the same ValueError as the
in-memory call, naming the index in the whole argument, when its chunk is
computed.

:func:`compute_xarray` does the same for xarray DataArrays: inputs are
aligned and broadcast by dimension name, and the results are DataArrays with
the inputs' coordinates (lazy when the inputs hold dask arrays).

Dask and xarray are optional: ``pip install 'tmatrix[dask]'``.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._compute import RESULT_FIELDS, Result, _SAMPLE_INPUTS, _as_flag, _as_int, _check_values, _pore_shapes
from ._compute import compute as _compute_in_memory

__all__ = ["compute", "compute_xarray"]

# The broadcast arguments, in the order they reach each chunk.
_ARGUMENTS = _SAMPLE_INPUTS + ("frequency",)
_FIELDS = RESULT_FIELDS


def _import_dask() -> Any:
    try:
        import dask.array as da
    except ImportError:
        raise ImportError("tmatrix.dask needs dask: pip install 'tmatrix[dask]'") from None
    return da


def _import_xarray() -> Any:
    try:
        import xarray as xr
    except ImportError:
        raise ImportError("tmatrix.dask.compute_xarray needs xarray: pip install 'tmatrix[dask]'") from None
    return xr


def _chunk(*blocks: npt.NDArray[np.float64], block_info: Optional[Dict[Any, Any]] = None,
           shapes: Tuple[Tuple[int, ...], ...] = (), alpha: Any = None, share: Any = None, check: bool = True,
           threads: int = 1, stiffness: bool = False) -> npt.NDArray[Any]:
    """The model on one chunk: the fields stacked along a new last axis."""
    if check:
        for k, (name, block) in enumerate(zip(_ARGUMENTS, blocks)):
            location = block_info[k]["array-location"] if block_info is not None else None
            origin = tuple(start for start, _ in location) if location is not None else None
            _check_values(name, np.asarray(block, dtype=np.float64), origin, shapes[k])
    kwargs = dict(zip(_ARGUMENTS, blocks))
    r = _compute_in_memory(**kwargs, aspect_ratios=alpha, fractions=share, threads=threads, stiffness=stiffness,
                           check=False)
    fields = [np.asarray(getattr(r, name)) for name in _FIELDS]
    shape = fields[0].shape
    if not stiffness:
        return np.stack(fields, axis=-1)
    out = np.empty(shape + (len(_FIELDS) + 36,), dtype=np.complex128)
    for k, field in enumerate(fields):
        out[..., k] = field
    out[..., len(_FIELDS):] = np.asarray(r.stiffness).reshape(shape + (36,))
    return out


def compute(*, scenario: Optional[int] = None, aspect_ratios: Optional[npt.ArrayLike] = None,
            fractions: Optional[npt.ArrayLike] = None, connected: Any = 0.0, aligned: Any = 0.0,
            angle: Any = 0.0, threads: int = 1, stiffness: bool = False, check: bool = True,
            **arguments: Any) -> Result:
    """Lazy :func:`tmatrix.compute` over dask arrays, one task per chunk.

    Parameters
    ----------
    mineral_bulk_modulus, mineral_shear_modulus, mineral_density, fluid_bulk_modulus, fluid_density, \
permeability, viscosity, porosity, frequency : dask array, array_like or scalar
        As in :func:`tmatrix.compute`: moduli [Pa], densities [kg/m^3],
        permeability [mD], viscosity [cP], porosity [-], frequency [Hz];
        required keywords.
    scenario, aspect_ratios, fractions : optional
        The pore shapes, as in :func:`tmatrix.compute` (checked at once).
    connected, aligned, angle : dask array, array_like or scalar
        Shares [-] and propagation angle [deg], as in :func:`tmatrix.compute`.
    threads : int, default 1
        Threads of the native core within one task. Dask already runs one
        task per worker thread, so 1 is usually right.
    stiffness : bool, default False
        Also return the complex effective stiffness (Voigt notation, [Pa]).
    check : bool, default True
        Check the values of each chunk when it is computed.

    Returns
    -------
    Result
        Every field a dask array of the broadcast shape (``stiffness``
        with two more axes of 6), chunked like the broadcast inputs.
    """
    da = _import_dask()
    missing = [name for name in _ARGUMENTS if name not in arguments and name not in ("connected", "aligned", "angle")]
    if missing:
        raise TypeError(f"compute() missing required keyword arguments: {', '.join(missing)}")
    unknown = sorted(set(arguments) - set(_ARGUMENTS))
    if unknown:
        raise TypeError(f"compute() got unexpected keyword arguments: {', '.join(unknown)}")
    arguments = dict(arguments, connected=connected, aligned=aligned, angle=angle)
    stiffness = _as_flag("stiffness", stiffness)
    check = _as_flag("check", check)
    threads = _as_int("threads", threads)
    alpha, share = _pore_shapes(scenario, aspect_ratios, fractions, check)

    arrays: List[Any] = []
    for name in _ARGUMENTS:
        value = arguments[name]
        array = value if isinstance(value, da.Array) else da.asarray(np.asarray(value))
        if array.dtype.kind not in "iuf":
            raise TypeError(f"{name} must be a real number or an array of real numbers; got an array of dtype "
                            f"{array.dtype}")
        arrays.append(array)
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays))
    except ValueError:
        listed = ", ".join(f"{n} {a.shape}" for n, a in zip(_ARGUMENTS, arrays))
        raise ValueError(f"the arguments do not broadcast to one shape: {listed}") from None

    ndim = len(shape)
    width = len(_FIELDS) + (36 if stiffness else 0)
    from dask.array.core import broadcast_chunks

    chunks = broadcast_chunks(*(a.chunks for a in arrays)) + ((width,),)
    out = da.map_blocks(
        _chunk, *arrays, new_axis=ndim, chunks=chunks, dtype=np.complex128 if stiffness else np.float64,
        meta=np.empty((0,) * (ndim + 1), dtype=np.complex128 if stiffness else np.float64),
        shapes=tuple(a.shape for a in arrays), alpha=alpha, share=share, check=check, threads=threads,
        stiffness=stiffness, token="tmatrix-compute",
    )
    fields = {name: (out[..., k].real if stiffness else out[..., k]) for k, name in enumerate(_FIELDS)}
    voigt = out[..., len(_FIELDS):].reshape(out.shape[:ndim] + (6, 6)) if stiffness else None
    return Result(**fields, stiffness=voigt)


def compute_xarray(*, threads: int = 1, stiffness: bool = False, check: bool = True, scenario: Optional[int] = None,
                   aspect_ratios: Optional[npt.ArrayLike] = None, fractions: Optional[npt.ArrayLike] = None,
                   **arguments: Any) -> Any:
    """:func:`tmatrix.compute` over xarray DataArrays, aligned by dimension name.

    Takes the keyword arguments of :func:`tmatrix.compute`; any of the
    per-sample arguments, ``frequency`` and ``angle`` may be DataArrays
    (others scalars). Returns an ``xarray.Dataset`` with ``vp``, ``vsv``,
    ``vsh`` [m/s], ``density`` [kg/m^3], ``qp_inv``, ``qsv_inv``, ``qsh_inv``
    [-] (and ``stiffness`` with dimensions ``voigt_row``, ``voigt_column``
    when asked), over the union of the inputs' dimensions and with their
    coordinates. DataArrays backed by dask stay lazy (one task per chunk).
    """
    xr = _import_xarray()
    names = [n for n in _ARGUMENTS if n in arguments]
    values = [arguments[n] for n in names]

    def run(*blocks: npt.NDArray[np.float64]) -> Tuple[npt.NDArray[Any], ...]:
        r = _compute_in_memory(**dict(zip(names, blocks)), scenario=scenario, aspect_ratios=aspect_ratios,
                               fractions=fractions, threads=threads, stiffness=stiffness, check=check)
        out = tuple(np.asarray(getattr(r, f), dtype=np.float64) for f in _FIELDS)
        return out + ((np.asarray(r.stiffness),) if stiffness else ())

    core = [[] for _ in values]
    outputs = [[] for _ in _FIELDS] + ([["voigt_row", "voigt_column"]] if stiffness else [])
    dtypes = [np.float64] * len(_FIELDS) + ([np.complex128] if stiffness else [])
    results = xr.apply_ufunc(
        run, *values, input_core_dims=core, output_core_dims=outputs, dask="parallelized", output_dtypes=dtypes,
        dask_gufunc_kwargs={"output_sizes": {"voigt_row": 6, "voigt_column": 6}} if stiffness else None,
    )
    fields = list(_FIELDS) + (["stiffness"] if stiffness else [])
    return xr.Dataset(dict(zip(fields, results)))
