"""Argument conversion and value checks shared by the public functions.

NaN marks a missing sample: it passes the checks and gives NaN in the
results of that sample, with one warning per call (:func:`warn_nan`). Every
other check raises at the first offending value, naming the argument, the
value and its index, e.g. ``ValueError: porosity must lie in [0, 1); got 1.2
at index 17``. The helpers for the rock and fluid functions add two things
the model's own checks do not need: a check that parts (volume fractions,
saturations) add up to one, and one warning per call for values outside the
range a correlation was calibrated on.
"""

from __future__ import annotations

import contextlib
import contextvars
import inspect
import operator
import threading
import warnings
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

_Floats = npt.NDArray[np.float64]
#: A float result: an array of the broadcast shape of the inputs, or a
#: numpy.float64 (a subclass of float) when every input is a scalar.
FloatArray = Union[npt.NDArray[np.float64], np.float64]

#: Parts that should add up to one may be off by this much [-] (rounding in
#: logs and tables); within it they are rescaled to add up to one exactly.
SUM_TOLERANCE = 1e-3


def _as_real_array(name: str, value: object) -> _Floats:
    """``value`` as a float64 array; TypeError unless it holds real numbers."""
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:  # ragged nested sequences and the like
        raise ValueError(f"{name} cannot be read as an array: {error}") from None
    if array.dtype.kind not in "iuf":
        what = f"an array of dtype {array.dtype}" if array.ndim else f"{type(value).__name__} {value!r}"
        raise TypeError(f"{name} must be a real number or an array of real numbers; got {what}")
    return array.astype(np.float64, copy=False)


def _as_flag(name: str, value: object) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False; got {value!r}")
    return bool(value)


def _as_int(name: str, value: object) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an integer; got {value!r}")
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer; got {type(value).__name__} {value!r}") from None


def _index_text(shape: Tuple[int, ...], index: Tuple[int, ...]) -> str:
    if len(shape) == 0:
        return ""
    if len(shape) == 1:
        return f" at index {index[0]}"
    return f" at index {index}"


#: One failed check: the argument's name, the rule it breaks ("lie in [0, 1]")
#: and where it breaks it (a mask that broadcasts against the argument's shape).
InvalidValues = Tuple[str, str, npt.NDArray[np.bool_]]

_collector: contextvars.ContextVar[Optional[List[InvalidValues]]] = contextvars.ContextVar(
    "tmatrix_invalid_values", default=None)


@contextlib.contextmanager
def collecting_invalid() -> Iterator[List[InvalidValues]]:
    """Within the block, value checks record what they find instead of raising.

    For a caller that skips the samples a check refuses (a well log with one
    saturation above 1) rather than stopping at the first: the functions
    called go on computing with the refused values, and the caller sets the
    recorded samples to NaN afterwards.
    """
    found: List[InvalidValues] = []
    token = _collector.set(found)
    try:
        yield found
    finally:
        _collector.reset(token)


def collecting_active() -> bool:
    """True within :func:`collecting_invalid`: checks record refused values instead of raising."""
    return _collector.get() is not None


def refused_as(rule: str) -> str:
    """A check's rule ("lie in [0, 1]", "be positive (...)") as what a refused value is ("outside [0, 1]")."""
    rule = rule.split(" (")[0]
    if rule.startswith("lie in "):
        return "outside " + rule[len("lie in "):]
    if rule.startswith("not be "):
        return rule[len("not be "):]
    if rule.startswith("not lie "):
        return rule[len("not lie "):]
    if rule.startswith("be "):
        return "not " + rule[len("be "):]
    if rule.startswith("add up to"):
        return "not adding up" + rule[len("add up"):]
    return "not meeting: " + rule


def _require(name: str, array: _Floats, bad: npt.NDArray[np.bool_], rule: str,
             origin: Optional[Tuple[int, ...]] = None, full_shape: Optional[Tuple[int, ...]] = None) -> None:
    """ValueError naming the first value flagged in ``bad`` (C order) and its index.

    ``array`` may be a block of a larger array (of ``full_shape``) that starts
    at ``origin``; the index named is then the one in the larger array.
    Within :func:`collecting_invalid` (and for a whole array) the flags are
    recorded instead.
    """
    if not bad.any():
        return
    found = _collector.get()
    if found is not None and origin is None:
        found.append((name, rule, np.array(bad, dtype=bool)))
        return
    flat = int(np.flatnonzero(bad)[0])
    value = float(array.reshape(-1)[flat])
    count = int(np.count_nonzero(bad))
    more = f" (and {count - 1} more)" if count > 1 else ""
    local = tuple(int(i) for i in np.unravel_index(flat, array.shape))
    if origin is not None:
        local = tuple(o + i for o, i in zip(origin, local))
        more = f" (and {count - 1} more in this block)" if count > 1 else ""
    shape = full_shape if full_shape is not None else array.shape
    raise ValueError(f"{name} must {rule}; got {value!r}{_index_text(shape, local)}{more}")


def _broadcast_shape(arrays: Dict[str, _Floats]) -> Tuple[int, ...]:
    """Broadcast shape of all inputs; ValueError naming two that clash."""
    names = list(arrays)
    shape: Tuple[int, ...] = ()
    for i, name in enumerate(names):
        try:
            shape = np.broadcast_shapes(shape, arrays[name].shape)
        except ValueError:
            # Extents along one axis must agree or be 1, so the first clash
            # is always with one earlier argument.
            for other in names[:i]:
                try:
                    np.broadcast_shapes(arrays[other].shape, arrays[name].shape)
                except ValueError:
                    raise ValueError(
                        f"the shapes of {other} {arrays[other].shape} and {name} {arrays[name].shape} "
                        "do not broadcast together"
                    ) from None
            raise  # not reached: a clash always involves one earlier argument
    return shape


def as_arrays(check: bool, **values: object) -> Dict[str, _Floats]:
    """Each keyword as a float64 array; ValueError naming two that do not broadcast.

    ``check`` must be a bool (TypeError otherwise); it is taken here so that
    every public function validates its switch in the same way.
    """
    _as_flag("check", check)
    arrays = {name: _as_real_array(name, value) for name, value in values.items()}
    _broadcast_shape(arrays)
    return arrays


def require_finite(name: str, array: _Floats) -> None:
    """ValueError at an infinite value. NaN passes: it marks a missing sample."""
    _require(name, array, np.isinf(array), "be finite or NaN for a missing value")


def require_positive(name: str, array: _Floats) -> None:
    require_finite(name, array)
    _require(name, array, array <= 0.0, "be positive")


def require_not_negative(name: str, array: _Floats) -> None:
    require_finite(name, array)
    _require(name, array, array < 0.0, "not be negative")


def require_range(name: str, array: _Floats, low: float, high: float, *, closed_high: bool = True,
                  unit: str = "") -> None:
    """ValueError unless every value is finite and in [low, high] (or [low, high))."""
    require_finite(name, array)
    bad = (array < low) | ((array > high) if closed_high else (array >= high))
    unit_text = f" {unit}" if unit else ""
    _require(name, array, bad, f"lie in [{low:g}, {high:g}{']' if closed_high else ')'}{unit_text}")


def require_above(name: str, array: _Floats, low: float, why: str) -> None:
    """ValueError unless every value is finite and above ``low``; ``why`` ends the rule."""
    require_finite(name, array)
    _require(name, array, array <= low, f"be above {low:g} ({why})")


def warn_outside(name: str, array: _Floats, low: float, high: float, what: str, unit: str = "",
                 stacklevel: int = 3) -> None:
    """One UserWarning when some values lie outside [low, high], the range ``what`` was calibrated on.

    The values are computed all the same (extrapolated); NaN is not counted.
    """
    outside = (array < low) | (array > high)
    count = int(np.count_nonzero(outside))
    if not count:
        return
    flat = int(np.flatnonzero(outside)[0])
    value = float(array.reshape(-1)[flat])
    index = tuple(int(i) for i in np.unravel_index(flat, array.shape))
    unit_text = f" {unit}" if unit else ""
    warnings.warn(
        f"{name} outside the range {low:g} to {high:g}{unit_text} of {what} for {count} of {array.size} "
        f"values (e.g. {value!r}{_index_text(array.shape, index)}): extrapolated",
        OutsideRangeWarning, stacklevel=stacklevel)


class OutsideRangeWarning(UserWarning):
    """A value lies outside the range a correlation was calibrated on; the result is extrapolated."""


# Set (per thread) by callers that count NaN results themselves, such as the
# tasks of a grid run on Dask's worker threads, where warnings.catch_warnings
# (which swaps the process's filters) is not safe to use.
_quiet = threading.local()


def warnings_off() -> bool:
    """True while this thread's NaN warnings are off (see ``_quiet``)."""
    return getattr(_quiet, "on", False)


class NaNWarningsOff:
    """Turns this thread's NaN warnings (:func:`warn_nan`, the model's) off within a ``with`` block."""

    def __enter__(self) -> None:
        self.previous = warnings_off()
        _quiet.on = True

    def __exit__(self, *exc: Any) -> None:
        _quiet.on = self.previous


def warn_nan(result_name: str, values: Sequence[_Floats], why: str, stacklevel: int = 3) -> None:
    """One RuntimeWarning when some samples hold NaN in any of ``values`` (all of one shape)."""
    if not values or warnings_off():
        return
    nan = np.zeros(np.shape(values[0]), dtype=bool)
    for v in values:
        nan |= np.isnan(v)
    count = int(np.count_nonzero(nan))
    if count:
        warnings.warn(f"{result_name}: NaN for {count} of {nan.size} samples ({why})", RuntimeWarning,
                      stacklevel=stacklevel)


def parts_summing_to_one(kind: str, parts: Mapping[str, _Floats], check: bool,
                         tolerance: float = SUM_TOLERANCE) -> Dict[str, _Floats]:
    """Volume fractions or saturations broadcast together and rescaled to add up to one.

    With ``check``, each part must be in [0, 1] (or NaN), and their sum must
    lie within ``tolerance`` of 1 (ValueError with the sum and the index
    otherwise). A sum of exactly 1 leaves the parts unchanged. NaN in a part
    marks a missing sample: NaN for that sample in every part.
    """
    names = list(parts)
    shape = _broadcast_shape(dict(parts))
    arrays = {name: np.broadcast_to(parts[name], shape) for name in names}
    if check:
        for name in names:
            require_finite(f"{kind}[{name}]", arrays[name])
            _require(f"{kind}[{name}]", arrays[name], (arrays[name] < 0.0) | (arrays[name] > 1.0), "lie in [0, 1]")
    with np.errstate(all="ignore"):
        total = sum_first_axis([arrays[name] for name in names])
    if check:
        off = np.abs(total - 1.0) > tolerance
        found = _collector.get()
        if found is not None and off.any():
            found.append((f"the {kind} ({', '.join(names)})", f"add up to 1 within {tolerance:g}", off))
        elif off.any():
            flat = int(np.flatnonzero(off)[0])
            index = tuple(int(i) for i in np.unravel_index(flat, shape))
            count = int(np.count_nonzero(off))
            more = f" (and {count - 1} more)" if count > 1 else ""
            raise ValueError(
                f"the {kind} ({', '.join(names)}) must add up to 1 within {tolerance:g}; "
                f"got a sum of {float(total.reshape(-1)[flat])!r}{_index_text(shape, index)}{more}")
    with np.errstate(invalid="ignore", divide="ignore"):
        return {name: np.where(total == 1.0, arrays[name], arrays[name] / total) for name in names}


def missing_samples(props: Mapping[str, _Floats], parts: _Floats) -> npt.NDArray[np.bool_]:
    """Samples with NaN in any part or any material property (arrays stacked along a first axis)."""
    missing = np.isnan(parts).any(axis=0)
    for values in props.values():
        missing |= np.isnan(values).any(axis=0)
    return missing


def sum_first_axis(values: _Floats) -> _Floats:
    """Sum over the first axis, one term after the other.

    NumPy's own sum adds pairwise along a contiguous axis, so a sample alone
    and the same sample in a batch could differ in the last bit; this keeps
    every sample's sum in one order.
    """
    total = np.array(values[0], dtype=np.float64)
    for term in values[1:]:
        total = total + term
    return total


def nan_where_unphysical(values: _Floats, nonnegative: bool = True) -> _Floats:
    """The values with NaN where they are infinite (or negative, with ``nonnegative``).

    For results that overflow, or that a correlation gives far outside its
    range; the caller's NaN warning counts them.
    """
    with np.errstate(invalid="ignore"):
        bad = np.isnan(values) | np.isinf(values) | ((values < 0.0) if nonnegative else False)
    # One NaN for every missing value: the sign and payload bits of a NaN depend on the operands' order.
    return np.where(bad, np.nan, values)


def scalar_if_0d(array: _Floats):
    """A 0-d array as a numpy.float64 scalar, anything else as it is."""
    array = np.asarray(array)
    return array[()] if array.ndim == 0 else array


def components_and_parts(item_kind: str, items: object, part_kind: str, parts: object,
                         fields: Sequence[str], check: bool) -> Tuple[Tuple[str, ...], Dict[str, _Floats], _Floats]:
    """Materials and their volume parts, stacked along a new first axis.

    ``items`` is a sequence of records (minerals, fluids) or a mapping name ->
    record; ``parts`` a sequence of array_like in the same order or a mapping
    name -> array_like with the same names (for a sequence of records, their
    ``name`` attributes, else their positions). Returns the names, each of
    ``fields`` as an array of shape (k, *shape) and the parts (k, *shape),
    rescaled to add up to one (:func:`parts_summing_to_one`); ``shape`` is
    the broadcast shape of every field and part.
    """
    if isinstance(items, Mapping):
        names = tuple(str(k) for k in items)
        records = list(items.values())
    elif isinstance(items, (str, bytes)) or not isinstance(items, Sequence):
        raise TypeError(f"{item_kind} must be a sequence of records or a dict name -> record; "
                        f"got {type(items).__name__}")
    else:
        records = list(items)
        names = tuple(str(getattr(r, "name", i)) for i, r in enumerate(records))
    if not records:
        raise ValueError(f"{item_kind} must hold at least one record; got none")
    if len(set(names)) != len(names):
        raise ValueError(f"{item_kind} must have distinct names; got {', '.join(names)}")
    for name, record in zip(names, records):
        missing = [f for f in fields if not hasattr(record, f)]
        if missing:
            raise TypeError(f"{item_kind} {name!r} must have the attributes {', '.join(fields)}; "
                            f"{type(record).__name__} lacks {', '.join(missing)}")

    if isinstance(parts, Mapping):
        keys = tuple(str(k) for k in parts)
        unknown = [k for k in keys if k not in names]
        absent = [n for n in names if n not in keys]
        if unknown or absent:
            raise ValueError(f"{part_kind} must have one entry for each of {item_kind} {', '.join(names)}; "
                             + "; ".join(filter(None, [f"unknown: {', '.join(unknown)}" if unknown else "",
                                                       f"missing: {', '.join(absent)}" if absent else ""])))
        by_name = {str(k): v for k, v in parts.items()}
        values = [by_name[n] for n in names]
    elif isinstance(parts, (str, bytes)) or not isinstance(parts, (Sequence, np.ndarray)):
        raise TypeError(f"{part_kind} must be a sequence of arrays (one per {item_kind} entry) or a dict "
                        f"name -> array; got {type(parts).__name__}")
    else:
        values = list(parts)
        if len(values) != len(records):
            raise ValueError(f"{part_kind} must have one entry per {item_kind} entry ({len(records)}); "
                             f"got {len(values)}")

    arrays: Dict[str, _Floats] = {}
    for name, value in zip(names, values):
        arrays[f"{part_kind}[{name}]"] = _as_real_array(f"{part_kind}[{name}]", value)
    for field in fields:
        for name, record in zip(names, records):
            arrays[f"{item_kind}[{name}].{field}"] = _as_real_array(f"{item_kind}[{name}].{field}",
                                                                    getattr(record, field))
    shape = _broadcast_shape(arrays)
    if check:
        for key, array in arrays.items():
            if not key.startswith(part_kind):
                require_not_negative(key, array)
    scaled = parts_summing_to_one(part_kind, {n: arrays[f"{part_kind}[{n}]"] for n in names}, check)
    stacked_parts = np.stack([np.broadcast_to(scaled[n], shape) for n in names])
    stacked = {f: np.stack([np.broadcast_to(arrays[f"{item_kind}[{n}].{f}"], shape) for n in names])
               for f in fields}
    return names, stacked, stacked_parts


_Function = TypeVar("_Function", bound=Callable[..., Any])


def sections_of(source: Callable[..., Any]) -> Callable[[_Function], _Function]:
    """Decorator for a function that takes the arguments of `source`: its docstring gets the Parameters,
    Returns and Raises sections of `source`'s docstring, before its own Examples section if it has one."""

    def decorate(function: _Function) -> _Function:
        if source.__doc__ is None or function.__doc__ is None:  # python -OO
            return function
        given = inspect.cleandoc(source.__doc__)
        sections = given[given.index("Parameters\n----------"):]
        if "Examples\n--------" in sections:
            sections = sections[:sections.index("Examples\n--------")]
        doc = inspect.cleandoc(function.__doc__)
        if "Examples\n--------" in doc:
            at = doc.index("Examples\n--------")
            function.__doc__ = doc[:at] + sections.rstrip() + "\n\n" + doc[at:]
        else:
            function.__doc__ = doc.rstrip() + "\n\n" + sections.rstrip() + "\n"
        return function

    return decorate
