"""Lazy, chunked evaluation with Dask: from a laptop to a cluster.

:func:`compute` takes the same keyword arguments as :func:`tmatrix.compute`,
but any per-sample argument, the frequency and the angle may be dask arrays
(NumPy arrays and scalars are fine too), and so may ``aspect_ratios`` and
``fractions`` with a set of pore shapes per sample (the pore families on
their last axis). It returns a :class:`tmatrix.Result` of dask arrays and
computes nothing until asked: every chunk of the broadcast
result is one task that runs the native batch core on whichever worker holds
it. Input checks run inside each chunk (checking eagerly would force the
inputs to be computed), so a bad value raises the same ValueError as the
in-memory call, naming the index in the whole argument, when its chunk is
computed.

:func:`fit` calibrates pore structures chunk by chunk, as
:func:`tmatrix.fit.fit` does in memory.

:func:`compute_xarray` does the same for xarray DataArrays: inputs are
aligned and broadcast by dimension name, and the results are DataArrays with
the inputs' coordinates (lazy when the inputs hold dask arrays).

Dask and xarray are optional: ``pip install 'tmatrix-rock[dask]'``.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._compute import (RESULT_FIELDS, STRESS_INPUTS, Result, _PORE_SHAPES, _SAMPLE_INPUTS, _as_flag, _as_int,
                       _check_values, _pore_shapes, _require_families, _with_families)
from ._compute import compute as _compute_in_memory

__all__ = ["compute", "compute_xarray", "fit"]

# The broadcast arguments, in the order they reach each chunk.
_ARGUMENTS = _SAMPLE_INPUTS + ("frequency",)
_FIELDS = RESULT_FIELDS


def _import_dask() -> Any:
    try:
        import dask.array as da
    except ImportError:
        raise ImportError("tmatrix.dask needs dask: pip install 'tmatrix-rock[dask]'") from None
    return da


def _import_xarray() -> Any:
    try:
        import xarray as xr
    except ImportError:
        raise ImportError("tmatrix.dask.compute_xarray needs xarray: pip install 'tmatrix-rock[dask]'") from None
    return xr


def _chunk(*blocks: npt.NDArray[np.float64], block_info: Optional[Dict[Any, Any]] = None,
           shapes: Tuple[Tuple[int, ...], ...] = (), alpha: Any = None, share: Any = None, check: bool = True,
           check_shapes: bool = False, threads: int = 1, stiffness: bool = False,
           names: Tuple[str, ...] = _ARGUMENTS, stress_law: Optional[str] = None) -> npt.NDArray[Any]:
    """The model on one chunk: the fields stacked along the last axis.

    The broadcast arguments come with a trailing axis of one (the axis the
    pore families and then the fields take); after them, when the pore shapes
    are arrays of the graph, the blocks of ``aspect_ratios`` and
    ``fractions`` with every family. ``check_shapes``: check those too.
    """
    count = len(names)
    if len(blocks) > count:
        alpha, share = blocks[count:]
    if check:
        # The pore shapes first, as tmatrix.compute checks them.
        order = (list(range(count, len(blocks))) if check_shapes else []) + list(range(count))
        for k in order:
            name = names[k] if k < count else _PORE_SHAPES[k - count]
            location = block_info[k]["array-location"] if block_info is not None else None
            origin = tuple(start for start, _ in location) if location is not None else None
            block = np.asarray(blocks[k], dtype=np.float64)
            if k < count:  # without the trailing axis of one
                block = block[..., 0]
                origin = origin[:-1] if origin is not None else None
            _check_values(name, block, origin, shapes[k])
    kwargs = {name: block[..., 0] for name, block in zip(names, blocks)}
    if stress_law is not None:
        kwargs["stress_law"] = stress_law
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


def _lazy_pore_shapes(da: Any, aspect_ratios: Any, fractions: Any) -> Tuple[Any, Any]:
    """Pore shapes of which one at least is a dask array, as dask arrays with every family in one chunk."""
    if aspect_ratios is None or fractions is None:
        raise ValueError("aspect_ratios and fractions must be given together")
    arrays = []
    for name, value in (("aspect_ratios", aspect_ratios), ("fractions", fractions)):
        array = value if isinstance(value, da.Array) else da.asarray(np.asarray(value))
        if array.dtype.kind not in "iuf":
            raise TypeError(f"{name} must be a real number or an array of real numbers; got an array of dtype "
                            f"{array.dtype}")
        arrays.append(array)
    _require_families(*arrays)
    return tuple(a.rechunk({a.ndim - 1: -1}) for a in arrays)  # type: ignore[return-value]


def compute(*, scenario: Optional[int] = None, aspect_ratios: Optional[npt.ArrayLike] = None,
            fractions: Optional[npt.ArrayLike] = None, connected: Any = 0.0, aligned: Any = 0.0,
            angle: Any = 0.0, stress_law: Optional[str] = None, threads: int = 1, stiffness: bool = False,
            check: bool = True, **arguments: Any) -> Result:
    """Lazy :func:`tmatrix.compute` over dask arrays, one task per chunk.

    Parameters
    ----------
    mineral_bulk_modulus, mineral_shear_modulus, mineral_density, fluid_bulk_modulus, fluid_density, \
permeability, viscosity, porosity, frequency : dask array, array_like or scalar
        As in :func:`tmatrix.compute`: moduli [Pa], densities [kg/m^3],
        permeability [mD], viscosity [cP], porosity [-], frequency [Hz];
        required keywords.
    scenario : int, optional
        Built-in pore shapes, as in :func:`tmatrix.compute`.
    aspect_ratios, fractions : dask array or array_like, optional
        Aspect ratios and porosity fractions [-] of the pore families, as in
        :func:`tmatrix.compute`: shape (k,) for one set for all samples, or
        (..., k) for a set per sample, the leading axes broadcasting with the
        other arguments. The families of a set always lie in one chunk (a
        dask array chunked along its last axis is rechunked); the leading
        axes are chunked with the other arguments. Shapes are checked at
        once, and so are the values of arrays in memory; the values of dask
        arrays are checked in each chunk.
    connected, aligned, angle : dask array, array_like or scalar
        Shares [-] and propagation angle [deg], as in :func:`tmatrix.compute`.
    stress_law : {"closure", "exponential"}, optional
        Pores under effective stress, as in :func:`tmatrix.compute`; its
        arguments (``confining_pressure``, ``pore_pressure``,
        ``reference_stress``, ...) may be dask arrays too and are chunked
        with the others. The lazy result has no ``closed`` or ``pores``
        (they are None); :func:`tmatrix.stress.closure_pores` gives the pore
        set of any chunk.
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
    unknown = sorted(set(arguments) - set(_ARGUMENTS) - set(STRESS_INPUTS))
    if unknown:
        raise TypeError(f"compute() got unexpected keyword arguments: {', '.join(unknown)}")
    arguments = dict(arguments, connected=connected, aligned=aligned, angle=angle)
    names = _ARGUMENTS + tuple(name for name in STRESS_INPUTS if arguments.get(name) is not None)
    if (stress_law is None) != ("confining_pressure" not in names):
        # The in-memory call words the error.
        _compute_in_memory(**{n: 1.0 for n in _ARGUMENTS}, scenario=1, stress_law=stress_law,
                           confining_pressure=arguments.get("confining_pressure"))
    if stress_law is not None:
        from .stress import STRESS_LAWS

        if stress_law not in STRESS_LAWS:
            raise ValueError(f"stress_law must be one of {', '.join(map(repr, STRESS_LAWS))}; got {stress_law!r}")
        if stress_law == "exponential" and "decay_pressure" not in names:
            raise ValueError("the exponential stress law needs decay_pressure [Pa]")
    stiffness = _as_flag("stiffness", stiffness)
    check = _as_flag("check", check)
    threads = _as_int("threads", threads)
    lazy_shapes = scenario is None and (isinstance(aspect_ratios, da.Array) or isinstance(fractions, da.Array))
    if lazy_shapes:
        alpha, share = _lazy_pore_shapes(da, aspect_ratios, fractions)
    else:
        alpha, share = _pore_shapes(scenario, aspect_ratios, fractions, check)
    # A set per sample goes through the graph, chunked along its leading
    # axes with the other arguments; one set in memory goes to every task.
    shapes_in_graph = lazy_shapes or alpha.ndim > 1 or share.ndim > 1

    arrays: List[Any] = []
    for name in names:
        value = arguments[name]
        array = value if isinstance(value, da.Array) else da.asarray(np.asarray(value))
        if array.dtype.kind not in "iuf":
            raise TypeError(f"{name} must be a real number or an array of real numbers; got an array of dtype "
                            f"{array.dtype}")
        arrays.append(array)
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays))
    except ValueError:
        listed = ", ".join(f"{n} {a.shape}" for n, a in zip(names, arrays))
        raise ValueError(f"the arguments do not broadcast to one shape: {listed}") from None
    shape = _with_families(shape, {n: a.shape for n, a in zip(names, arrays)},
                           {"aspect_ratios": alpha.shape, "fractions": share.shape})

    # Every broadcast argument gets a trailing axis of one, which the pore
    # families fill for aspect_ratios and fractions and the result fields
    # for the output: the families of a sample stay in one chunk, and the
    # leading axes of the pore shapes line up with the other arguments.
    ndim = len(shape)
    width = len(_FIELDS) + (36 if stiffness else 0)
    inputs = [a[..., None] for a in arrays]
    if shapes_in_graph:
        inputs += [a if isinstance(a, da.Array) else da.asarray(a) for a in (alpha, share)]
    from dask.array.core import broadcast_chunks, unify_chunks

    # One chunking per axis (an argument in memory is one chunk, a dask
    # array may be chunked otherwise than another along the same axis).
    _, inputs = unify_chunks(*(x for a in inputs for x in (a, tuple(range(ndim + 1 - a.ndim, ndim + 1)))))
    chunks = broadcast_chunks(*(a.chunks for a in inputs))[:ndim] + ((width,),)
    out = da.map_blocks(
        _chunk, *inputs, chunks=chunks, dtype=np.complex128 if stiffness else np.float64,
        meta=np.empty((0,) * (ndim + 1), dtype=np.complex128 if stiffness else np.float64),
        shapes=tuple(a.shape for a in arrays) + ((alpha.shape, share.shape) if shapes_in_graph else ()),
        alpha=None if shapes_in_graph else alpha, share=None if shapes_in_graph else share, check=check,
        check_shapes=lazy_shapes, threads=threads, stiffness=stiffness, names=names, stress_law=stress_law,
        token="tmatrix-compute",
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
    (others scalars); the pore shapes are one set for all samples (1-D
    ``aspect_ratios`` and ``fractions``). Returns an ``xarray.Dataset`` with ``vp``, ``vsv``,
    ``vsh`` [m/s], ``density`` [kg/m^3], ``qp_inv``, ``qsv_inv``, ``qsh_inv``
    [-] (and ``stiffness`` with dimensions ``voigt_row``, ``voigt_column``
    when asked), over the union of the inputs' dimensions and with their
    coordinates. DataArrays backed by dask stay lazy (one task per chunk).
    """
    xr = _import_xarray()
    # Each chunk would meet the whole of a set per sample, matched by
    # position rather than by dimension name: only one set is taken here.
    for name, value in (("aspect_ratios", aspect_ratios), ("fractions", fractions)):
        if value is not None and np.ndim(value) > 1:
            raise ValueError(f"compute_xarray takes one set of pore shapes ({name} 1-D, one value per pore family); "
                             f"got {np.ndim(value)} dimensions. For a set per sample use tmatrix.dask.compute")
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


_POSTERIOR_FIELDS = ("mean", "std", "p10", "p50", "p90")


def _fit_chunk(*blocks: npt.NDArray[np.float64], names: Tuple[str, ...] = (), wanted: Tuple[str, ...] = (),
               parameters: Tuple[str, ...] = (), options: Optional[Dict[str, Any]] = None) -> npt.NDArray[Any]:
    """tmatrix.fit on one chunk of samples (1-D blocks): parameters, modelled values, misfit, status,
    bound codes (-1 lower, +1 upper, per parameter), then the posterior's fields and the multimodal flag
    when computed, stacked along a second axis."""
    from .fit import fit as fit_in_memory

    options = dict(options or {})
    given = dict(zip(names, blocks))
    targets = {t: given.pop(f"target:{t}") for t in wanted}
    priors = {key[len("prior:"):]: given.pop(key) for key in list(given) if key.startswith("prior:")}
    if priors:
        options["prior"] = {name: (priors[f"{name}:center"], priors[f"{name}:spread"])
                            for name in {k.rsplit(":", 1)[0] for k in priors}}
    r = fit_in_memory(targets=targets, **given, **options)
    columns = [r.parameters[p] for p in parameters] + [r.modelled[t] for t in wanted]
    columns += [r.misfit, r.status.astype(np.float64)]
    for p in parameters:
        columns.append(np.where(np.char.startswith(r.bound.astype(str), f"{p} ="),
                                np.where(np.char.endswith(r.bound.astype(str), "(upper bound)"), 1.0, -1.0), 0.0))
    if r.mean is not None:
        for name in _POSTERIOR_FIELDS:
            columns += [getattr(r, name)[p] for p in parameters]
        columns.append(r.multimodal.astype(np.float64))
    return np.stack([np.asarray(c, dtype=np.float64).reshape(-1) for c in columns], axis=1)


def _bound_texts(parameters: Tuple[str, ...], bounds: Tuple[Tuple[float, float], ...]) -> List[Tuple[str, str]]:
    """The (lower, upper) bound text of every parameter, as the in-memory fit words them."""
    return [(f"{p} = {lo:g} (lower bound)", f"{p} = {hi:g} (upper bound)") for p, (lo, hi) in zip(parameters, bounds)]


def _bound_dtype(parameters: Tuple[str, ...], bounds: Tuple[Tuple[float, float], ...]) -> np.dtype:
    """A string dtype wide enough for every bound text a chunk may hold.

    Dask assembles a result from its chunks in the dtype of the first one: a
    chunk whose texts are all empty would cut every later text to one
    character. Every chunk therefore returns this one width.
    """
    return np.dtype(f"<U{max([1] + [len(t) for pair in _bound_texts(parameters, bounds) for t in pair])}")


def _bound_text(codes: npt.NDArray[np.float64], parameters: Tuple[str, ...] = (),
                bounds: Tuple[Tuple[float, float], ...] = ()) -> npt.NDArray[Any]:
    text = np.full(codes.shape[:-1], "", dtype=object)
    for j, (lower, upper) in enumerate(_bound_texts(parameters, bounds)):
        free = text == ""
        text[free & (codes[..., j] < 0)] = lower
        text[free & (codes[..., j] > 0)] = upper
    return text.astype(_bound_dtype(parameters, bounds))


def fit(*, targets: Dict[str, Any], free: Dict[str, Tuple[float, float]], chunk_size: Optional[int] = None,
        threads: int = 1, overlap: Optional[int] = None, **arguments: Any) -> Any:
    """Lazy :func:`tmatrix.fit.fit` over dask arrays: every chunk of samples is one task.

    Takes the arguments of :func:`tmatrix.fit.fit`; any target, per-sample
    argument or prior (center or spread) may be a dask array (the others
    broadcast with it). The samples are flattened and cut into chunks of
    ``chunk_size`` samples (default: the chunk size of the first dask
    argument along its first axis); each chunk is fitted on its worker by the
    in-memory fit, so every sample gets the same result as in memory (a
    sample's search does not depend on the others). Names, bounds and types
    are checked at once on the first sample; the values of each chunk when it
    is computed (an error then names the index within the chunk).

    With ``smooth`` the samples of a log are tied to their neighbours, across
    chunk borders too: each chunk is fitted with ``overlap`` samples of its
    neighbours on either side (dask's overlapping blocks), which are then
    dropped. The profile inside a chunk is then the in-memory one up to the
    pull of samples farther than ``overlap`` away, which fades with distance;
    it applies to 1-D logs (one sample axis) only.

    Parameters
    ----------
    targets, free, **arguments
        As for :func:`tmatrix.fit.fit`.
    chunk_size : int, optional
        Samples per task.
    threads : int, default 1
        Threads of the native core within a task.
    overlap : int, optional
        With ``smooth``: samples shared with each neighbouring chunk (default
        50, at most the chunk size).

    Returns
    -------
    tmatrix.fit.FitResult
        Every array field as a dask array of the broadcast shape;
        ``evaluations`` is NaN (known only once computed). ``predict``
        computes what it needs. ``bound`` holds the in-memory fit's texts in
        a string dtype as wide as the longest text any sample could get, in
        every chunk.
    """
    da = _import_dask()
    from .fit import _PER_SAMPLE, FitResult
    from .fit import fit as fit_in_memory

    threads = _as_int("threads", threads)
    wanted = tuple(targets)
    lazy: Dict[str, Any] = {f"target:{t}": v for t, v in targets.items()}
    lazy.update({k: v for k, v in arguments.items() if k in _PER_SAMPLE})
    prior = arguments.get("prior") or {}
    for name, pair in prior.items():
        try:
            center, spread = pair
        except (TypeError, ValueError):
            raise ValueError(f"the prior of {name} must be a pair (center, spread); got {pair!r}") from None
        lazy[f"prior:{name}:center"], lazy[f"prior:{name}:spread"] = center, spread
    options = {k: v for k, v in arguments.items() if k not in _PER_SAMPLE and k != "prior"}
    options.update(free=free, threads=threads)
    arrays = {}
    for name, value in lazy.items():
        array = value if isinstance(value, da.Array) else da.asarray(np.asarray(value))
        if array.dtype.kind not in "iuf":
            raise TypeError(f"{name.replace('target:', '')} must be a real number or an array of real numbers; got "
                            f"an array of dtype {array.dtype}")
        arrays[name] = array
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays.values()))
    except ValueError:
        listed = ", ".join(f"{n.replace('target:', '')} {a.shape}" for n, a in arrays.items())
        raise ValueError(f"the arguments do not broadcast to one shape: {listed}") from None
    n = int(np.prod(shape))
    if chunk_size is None:
        dasks = [v for v in lazy.values() if isinstance(v, da.Array) and v.ndim]
        chunk_size = int(dasks[0].chunks[0][0]) if dasks else max(n, 1)
    chunk_size = max(1, _as_int("chunk_size", chunk_size))
    smooth = options.get("smooth")
    if smooth and len(shape) > 1:
        raise ValueError(f"smooth with tmatrix.dask.fit applies to 1-D logs (one sample axis); got the shape {shape}; "
                         "fit each log on its own, or without smooth")
    # The names, bounds and types, checked now on the first sample.
    first = {k: np.asarray(a.reshape(-1)[:1].compute() if n else np.ones(1)) for k, a in arrays.items()}
    probe_priors = {name: (first[f"prior:{name}:center"], first[f"prior:{name}:spread"]) for name in prior}
    probe = fit_in_memory(targets={t: first[f"target:{t}"] for t in wanted},
                          **{"grid": 2, "max_iterations": 1, **options, "posterior": False, "smooth": None},
                          prior=probe_priors or None,
                          **{k: v for k, v in first.items() if not k.startswith(("target:", "prior:"))})
    parameters = tuple(probe.parameters)
    # The bounds as the in-memory fit parsed them (its texts print these values), in its parameters' order.
    bounds = tuple((float(q.lower), float(q.upper)) for q in probe._parameters)
    flat = [da.broadcast_to(a, shape).reshape(-1).rechunk(chunk_size) for a in arrays.values()]
    p, t = len(parameters), len(wanted)
    posterior = options.get("posterior", True)
    width = 2 * p + t + 2 + (5 * p + 1 if posterior else 0)
    kwargs = dict(names=tuple(arrays), wanted=wanted, parameters=parameters, options=options)
    if smooth:
        depth = min(_as_int("overlap", 50 if overlap is None else overlap), min(flat[0].chunks[0]))
        padded = [da.overlap.overlap(a, depth={0: depth}, boundary="none") for a in flat]
        out = da.map_blocks(_fit_chunk, *padded, chunks=(padded[0].chunks[0], (width,)), new_axis=1,
                            dtype=np.float64, token="tmatrix-fit-smooth", **kwargs)
        out = da.overlap.trim_internal(out, {0: depth, 1: 0}, boundary="none")
    else:
        out = da.map_blocks(_fit_chunk, *flat, chunks=(flat[0].chunks[0], (width,)), new_axis=1,
                            dtype=np.float64, token="tmatrix-fit", **kwargs)
    column = {j: out[:, j].reshape(shape) for j in range(width)}
    codes = out[:, p + t + 2:2 * p + t + 2]
    bound = da.map_blocks(_bound_text, codes, drop_axis=1, dtype=_bound_dtype(parameters, bounds),
                          parameters=parameters, bounds=bounds).reshape(shape)
    extra: Dict[str, Any] = {}
    if posterior:
        base = 2 * p + t + 2
        for k, name in enumerate(_POSTERIOR_FIELDS):
            extra[name] = {q: column[base + k * p + j] for j, q in enumerate(parameters)}
        extra["multimodal"] = column[base + 5 * p].astype(bool)
    return FitResult(
        parameters={name: column[j] for j, name in enumerate(parameters)},
        modelled={name: column[p + j] for j, name in enumerate(wanted)},
        measured={name: da.broadcast_to(arrays[f"target:{name}"], shape) for name in wanted},
        misfit=column[p + t], status=column[p + t + 1].astype(np.int8), bound=bound,
        evaluations=float("nan"), **extra,
        _base={**probe._base, **{k: v for k, v in arguments.items() if k in _PER_SAMPLE}}, _shape=shape,
        _parameters=probe._parameters)
