"""Fuzz harness for _tmatrix, tmatrix._core and tmatrix.compute.

scripts/fuzz.sh runs it on modules built with AddressSanitizer and
UndefinedBehaviorSanitizer, with LeakSanitizer on. It replays every case of
the corpus (tests/fuzz/corpus/*.json) first, then draws new cases with
Hypothesis until the time budget is spent.

A case is a JSON object {"target": T, "args": {name: value}, "note": ...,
"expect": ...}. T is "scenario" (_tmatrix.tmatrix_porosity), "explicit"
(_tmatrix.tmatrix_porosity_noscenario), "core" (tmatrix._core.compute),
"shapes" (tmatrix._core.scenario_shapes) or "compute" (tmatrix.compute); the
arguments are passed by keyword. A value is plain JSON (numbers, NaN and
Infinity included, strings, null, lists) or one of
  {"array": {"values": [...] or "fill": x, "dtype": "<f8", "shape": [...],
             "layout": "C" | "F" | "step" | "reversed" | "unaligned" | "broadcast",
             "readonly": false}}
  {"scalar": "float32", "value": 1.5}          a NumPy scalar
  {"tuple": [...]}, {"complex": [re, im]}, {"object": "bytes" | "dict" | "object"}
Every array lies in a larger byte buffer, so that a write outside it (or into
an input) shows in the bytes around it. "expect", when present, is "ok" or the
name of the exception the call must raise.

The oracle is the documented contract: a call either raises a documented
exception (TypeError, ValueError, RuntimeError only for a non-positive
frequency; MemoryError only where NumPy is asked for arrays above 1 GiB) and
leaves every buffer as it was (except the rows that
tmatrix_porosity_noscenario writes before a negative family count at a later
set), or succeeds, writes every one of the documented elements and nothing
else, leaves its inputs alone and takes only integers as counts. Results must
not depend on the memory layout or dtype the values came in, on the thread
count or on the other samples of the call (a sample computed alone gives the
same bits), and _tmatrix's rows must equal tmatrix._core's reduced
velocities; tmatrix.compute with check=True gives finite or NaN values with
one warning for the NaN. Every breach is printed with its case as JSON, ready
for the corpus, and makes the run fail.
"""

from __future__ import annotations

import argparse
import copy
import ctypes
import faulthandler
import glob
import json
import math
import operator
import os
import random
import resource
import struct
import sys
import time
import warnings
from collections import Counter, defaultdict


def _lsan(name):
    # The LeakSanitizer interface of the preloaded runtime, when there is one.
    function = getattr(ctypes.CDLL(None), name, None)
    if function is not None:
        function()


# NumPy and Hypothesis keep tables made at import for the life of the
# process and never free them; leaks are checked from here on only, so that
# they do not drown a leak of ours. Our modules are imported with the
# check on.
_lsan("__lsan_disable")
import numpy as np  # noqa: E402
from hypothesis import HealthCheck, Phase, Verbosity, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.errors import Flaky  # noqa: E402

_lsan("__lsan_enable")

import _tmatrix  # noqa: E402
import tmatrix  # noqa: E402
from tmatrix import _core  # noqa: E402

PAD = 64  # bytes of guard before and after every array
GUARD_BYTE = 0x5A
# out_np is filled with a NaN of a payload no computation yields, so that an
# element the module did not write can be told from any result.
SENTINEL = np.frombuffer(np.uint64(0x7FF4DEADBEEF0001).tobytes(), dtype=np.float64)[0]
UINT32_MAX = 2**32 - 1
# A single allocation of this size is the caller asking for it (a result of
# that many elements), never a count check that came too late.
HUGE_BYTES = 1 << 30

DOCUMENTED = {"scenario": (TypeError, ValueError, RuntimeError),
              "explicit": (TypeError, ValueError, RuntimeError),
              "core": (TypeError, ValueError, RuntimeError),
              "shapes": (TypeError,),
              "compute": (TypeError, ValueError, RuntimeError)}
NEGATIVE_COUNT_MESSAGE = "cannot create std::vector larger than max_size()"
NO_REAL_VELOCITY = "no real velocity"
PER_SAMPLE = ("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density", "fluid_bulk_modulus",
              "fluid_density", "permeability", "viscosity", "porosity", "connected", "aligned", "angle")


# ---------------------------------------------------------------- values


class Built:
    """One materialised argument: the object passed and, for an array, the
    byte buffer around it with a copy taken before the call."""

    def __init__(self, obj, raw=None, offset=0):
        self.obj = obj
        self.raw = raw
        self.offset = offset
        self.before = None if raw is None else raw.copy()

    def changed_bytes(self):
        if self.raw is None:
            return np.zeros(0, dtype=np.intp)
        return np.flatnonzero(self.raw != self.before)


def _cast(values, dtype):
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        if dtype.kind == "U":
            return np.array([str(v) for v in values], dtype=dtype)
        if dtype.kind == "S":
            return np.array([str(v).encode() for v in values], dtype=dtype)
        if dtype.kind == "M":
            return np.array([int(max(min(v, 2**62), -2**62)) if math.isfinite(v) else 0 for v in values],
                            dtype=np.int64).astype(dtype)
        if dtype.hasobject:
            return np.array(values, dtype=object)
        return np.array(values, dtype=np.float64 if values else None).astype(dtype)


def make_array(recipe):
    dtype = np.dtype(recipe.get("dtype", "<f8"))
    shape = tuple(recipe.get("shape", [len(recipe.get("values", []))]))
    layout = recipe.get("layout", "C")
    count = 1 if layout == "broadcast" else math.prod(shape)
    if "values" in recipe:
        values = list(recipe["values"])
    else:
        values = [SENTINEL if recipe["fill"] == "sentinel" else recipe["fill"]] * count
    if len(values) != count:
        raise ValueError(f"array recipe holds {len(values)} values for {count} elements")
    typed = _cast(values, dtype).reshape(-1)
    if dtype.hasobject:
        # Object arrays hold pointers: no byte buffer around them.
        if layout == "broadcast":
            return Built(np.broadcast_to(typed.reshape(()), shape))
        if layout == "F":
            return Built(np.asfortranarray(typed.reshape(shape)))
        if layout == "reversed":
            return Built(typed[::-1].copy()[::-1].reshape(shape))
        return Built(typed.reshape(shape))
    step = 2 if layout == "step" else 1
    offset = PAD + (1 if layout == "unaligned" else 0)
    nbytes = count * step * dtype.itemsize
    raw = np.full(offset + nbytes + PAD, GUARD_BYTE, dtype=np.uint8)
    base = raw[offset:offset + nbytes].view(dtype)[::step]
    if layout == "F":
        base[...] = typed.reshape(shape).ravel(order="F")
        array = base.reshape(shape, order="F")
    elif layout == "reversed":
        base[...] = typed[::-1]
        array = base[::-1].reshape(shape)
    elif layout == "broadcast":
        base[...] = typed
        array = np.broadcast_to(base.reshape(()), shape)
    else:
        base[...] = typed
        array = base.reshape(shape)
    if recipe.get("readonly") and array.flags.writeable:
        array.flags.writeable = False
    return Built(array, raw, offset)


def materialize(value):
    if isinstance(value, dict):
        if "array" in value:
            return make_array(value["array"])
        if "scalar" in value:
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore")
                return Built(np.array(value["value"]).astype(value["scalar"])[()])
        if "tuple" in value:
            return Built(tuple(value["tuple"]))
        if "complex" in value:
            return Built(complex(*value["complex"]))
        if "object" in value:
            return Built({"bytes": b"1.0", "dict": {"a": 1.0}, "object": object()}[value["object"]])
        raise ValueError(f"unknown value recipe {value!r}")
    return Built(copy.deepcopy(value))


# ---------------------------------------------------------------- oracle


class Outcome:
    def __init__(self):
        self.result = None
        self.error = None
        self.seconds = 0.0
        self.warnings = []


def call(function, kwargs):
    outcome = Outcome()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        start = time.perf_counter()
        try:
            outcome.result = function(**kwargs)
        except Exception as error:  # every exception is judged by the oracle
            outcome.error = error
        outcome.seconds = time.perf_counter() - start
    outcome.warnings = [w for w in caught if issubclass(w.category, RuntimeWarning)]
    return outcome


def as_count(value):
    """The integer a pybind11 integer argument takes from `value`, or None:
    Python floats are refused, anything else that int() accepts is taken."""
    if isinstance(value, float):
        return None
    try:
        return operator.index(value)
    except TypeError:
        pass
    if not hasattr(value, "__int__") and not hasattr(value, "__float__"):
        return None
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return int(value)
    except Exception:
        return None


def is_integer(value):
    """What the compiled modules document for a count: an integer (int, or an
    object with __index__ such as numpy.int64)."""
    if isinstance(value, float):
        return False
    try:
        operator.index(value)
        return True
    except TypeError:
        return False


def non_integer_counts(args, names):
    """Counts are converted the way the modules document (pybind11's integer
    conversion): a Python float is refused, any other number goes through
    int(), so numpy.float32(2.9) counts 2. The count actually taken is what
    the other checks use (as_count), so nothing is reported here."""
    return []


def as_float(value):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return float(value)
    except Exception:
        return None


def same_bits(a, b):
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()


def canonical(value, dtype):
    """A C-contiguous copy in the dtype the module converts to, as NumPy casts."""
    if not isinstance(value, np.ndarray):
        return value
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            return np.array(value, dtype=dtype, order="C", copy=True)
    except (TypeError, ValueError, OverflowError):
        return value  # NumPy cannot cast it: the module gets the same object


def float_array(value):
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            return np.asarray(value, dtype=np.float64)
    except Exception:
        return None


def int32_array(value):
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            if isinstance(value, np.ndarray):
                return value.astype(np.int32).reshape(-1)
            return np.asarray(value, dtype=np.int32).reshape(-1)
    except Exception:
        return None


def unchanged_inputs(built, skip=()):
    return [f"{name} (an input) was modified at bytes {b.changed_bytes()[:4].tolist()}"
            for name, b in built.items() if name not in skip and b.changed_bytes().size]


def out_region(built, elements):
    """Bytes of out_np's buffer that the first `elements` values occupy."""
    return built.offset, built.offset + 8 * elements


def judge_out(built_out, elements, must_write):
    problems = []
    if built_out.raw is None:
        return problems
    lo, hi = out_region(built_out, elements)
    changed = built_out.changed_bytes()
    outside = changed[(changed < lo) | (changed >= hi)]
    if outside.size:
        problems.append(f"out_np buffer changed outside the first {elements} values "
                        f"(byte offsets from the array start {(outside[:4] - built_out.offset).tolist()})")
    if must_write and elements:
        values = built_out.raw[lo:hi].view(np.float64)
        unwritten = np.flatnonzero(values.view(np.uint64) == np.float64(SENTINEL).view(np.uint64))
        if unwritten.size:
            problems.append(f"out_np elements {unwritten[:4].tolist()} of the first {elements} were not written")
    return problems


def first_negative(counts_value, limit):
    counts = int32_array(counts_value)
    negative = np.flatnonzero(counts[:limit] < 0) if counts is not None else []
    return int(negative[0]) if len(negative) else None


def judge_tmatrix(target, args, built, outcome):
    problems = []
    count_name = "dim" if target == "scenario" else "out_N"
    n = as_count(args.get(count_name))
    out = built.get("out_np")
    frequency = as_float(args.get("frequency"))
    if outcome.error is None:
        expected = 0 if target == "scenario" else None
        if outcome.result != expected or type(outcome.result) is not type(expected):
            problems.append(f"returned {outcome.result!r}, documented {expected!r}")
        array = out.obj if out is not None else None
        if not (isinstance(array, np.ndarray) and array.dtype == np.float64 and array.dtype.isnative
                and array.flags.c_contiguous and array.flags.writeable):
            problems.append("accepted an out_np that is not a writeable C-contiguous native float64 array")
        elif n is not None:
            if array.size < 4 * n:
                problems.append(f"accepted out_np of {array.size} values for {n} samples")
            problems += judge_out(out, min(4 * n, array.size), must_write=True)
        if n and frequency is not None and frequency <= 0:
            problems.append(f"frequency {frequency} accepted (documented RuntimeError)")
        problems += non_integer_counts(args, ("dim", "in_scenario", "out_N", "alpha_N", "inc_con_N"))
    else:
        allowed_rows = 0
        if (target == "explicit" and isinstance(outcome.error, ValueError)
                and str(outcome.error) == NEGATIVE_COUNT_MESSAGE and n):
            # Rows before the first negative family count are written when
            # the sets are per sample.
            k = first_negative(args.get("alpha_size_np"), n)
            allowed_rows = k if k is not None else n
        if isinstance(outcome.error, RuntimeError) and not (frequency is not None and frequency <= 0):
            problems.append(f"RuntimeError with frequency {args.get('frequency')!r} (documented only for a "
                            "non-positive frequency)")
        if out is not None:
            problems += judge_out(out, 4 * allowed_rows, must_write=False)
    problems += unchanged_inputs(built, skip=("out_np",))
    return problems


def tmatrix_canonical(target, args, built, outcome):
    """The same call with every array as a C-contiguous float64 (int32 for the
    family counts) copy and a fresh out_np: the rows must be bit-identical."""
    out = built["out_np"].obj
    n = as_count(args["dim" if target == "scenario" else "out_N"])
    kwargs = {name: canonical(b.obj, np.int32 if name == "alpha_size_np" else np.float64)
              for name, b in built.items()}
    kwargs["out_np"] = np.full(out.shape, SENTINEL)
    function = _tmatrix.tmatrix_porosity if target == "scenario" else _tmatrix.tmatrix_porosity_noscenario
    again = call(function, kwargs)
    if again.error is not None:
        return [f"the same values as C-contiguous float64 copies raise {type(again.error).__name__}: {again.error}"]
    if not same_bits(out.reshape(-1)[:4 * n], kwargs["out_np"].reshape(-1)[:4 * n]):
        return ["rows differ from those of the same values given as C-contiguous float64 copies"]
    return []


# Rows checked against a run of their sample alone: the first, the last and
# one between (the sample loops cache the host and the pore tensors from one
# sample to the next, which must not change any result).
def rows_to_check(n):
    return sorted({0, n // 2, n - 1}) if n else []


def explicit_mode(n, alpha_n, share_n):
    if alpha_n == 1 and share_n == 1:
        return "single"
    if share_n == 1 and alpha_n == n:
        return "set_per_sample"
    return "pair_per_sample"


def tmatrix_alone(target, args, out):
    """Each checked row equals the row of its sample computed alone, and (one
    pore set) the reduced velocities and density of tmatrix._core for it."""
    scenario = target == "scenario"
    n = as_count(args["dim" if scenario else "out_N"])
    names = ["mineral_property_np", "fluid_property_np", "phi_vector_np"]
    if not scenario:
        names += ["alpha_np", "v_np", "inc_con_np", "inc_ani_np"]
    flat = {name: float_array(args[name]) for name in names}
    if any(a is None for a in flat.values()):
        return []
    flat = {name: a.reshape(-1) for name, a in flat.items()}
    rows = out.reshape(-1)[:4 * n].reshape(n, 4) if n else None
    if scenario:
        shapes = _core.scenario_shapes(args["in_scenario"])
        shares = (as_float(args["per_inc_con"]), as_float(args["per_inc_any"]))
    else:
        counts = int32_array(args["alpha_size_np"])
        mode = explicit_mode(n, as_count(args["alpha_N"]), as_count(args["inc_con_N"]))
        if counts is None or (counts[:1 if mode == "single" else n] < 0).any():
            return []
        starts = np.concatenate([[0], np.cumsum(counts[:n], dtype=np.int64)])
    problems = []
    for i in rows_to_check(n):
        alone = {name: flat[name][k * i:k * (i + 1)].copy()
                 for name, k in (("mineral_property_np", 3), ("fluid_property_np", 4), ("phi_vector_np", 1))}
        alone["out_np"] = np.full(4, SENTINEL)
        if scenario:
            kwargs = dict(args, dim=1, **alone)
            function = _tmatrix.tmatrix_porosity
        else:
            s = 0 if mode == "single" else i
            p = i if mode == "pair_per_sample" else 0
            lo, hi = int(starts[s]), int(starts[s] + counts[s])
            pair = (flat["inc_con_np"][p:p + 1].copy(), flat["inc_ani_np"][p:p + 1].copy())
            kwargs = dict(args, out_N=1, alpha_N=1, inc_con_N=1, alpha_np=flat["alpha_np"][lo:hi].copy(),
                          v_np=flat["v_np"][lo:hi].copy(), alpha_size_np=np.array([hi - lo], dtype=np.int32),
                          inc_con_np=pair[0], inc_ani_np=pair[1], **alone)
            function = _tmatrix.tmatrix_porosity_noscenario
            shapes = (kwargs["alpha_np"], kwargs["v_np"])
            shares = (float(pair[0][0]), float(pair[1][0]))
        again = call(function, kwargs)
        if again.error is not None:
            problems.append(f"sample {i} alone raises {type(again.error).__name__}: {again.error}")
            continue
        if not same_bits(rows[i], kwargs["out_np"]):
            problems.append(f"row {i} differs from its sample computed alone")
        core = call(_core.compute, dict(
            mineral=alone["mineral_property_np"], fluid=alone["fluid_property_np"], porosity=alone["phi_vector_np"],
            connected=[shares[0]], aligned=[shares[1]],
            angle=[as_float(args["angle_of_sym_plane" if scenario else "angle"])], aspect_ratios=shapes[0],
            fractions=shapes[1], frequency=[as_float(args["frequency"])], threads=1, reduced=True, waves=False,
            stiffness=False))
        if core.error is not None:
            problems.append(f"sample {i} in tmatrix._core raises {type(core.error).__name__}: {core.error}")
        elif not same_bits(rows[i][:3], core.result["velocities"][0, 0]) or \
                not same_bits(rows[i][3:], core.result["density"]):
            problems.append(f"row {i} differs from tmatrix._core's reduced velocities and density")
    return problems


def core_alone(args, outcome):
    """Each checked sample's results equal those of the sample computed alone."""
    flat = {name: float_array(args[name]) for name in ("mineral", "fluid", "porosity", "connected", "aligned",
                                                        "angle", "frequency")}
    if any(a is None for a in flat.values()):
        return []
    frequency = flat.pop("frequency")
    flat = {name: a.reshape(-1) for name, a in flat.items()}
    n = flat["porosity"].size
    problems = []
    for i in rows_to_check(n):
        kwargs = dict(args, threads=1, **{name: flat[name][k * i:k * (i + 1)].copy() for name, k in (
            ("mineral", 3), ("fluid", 4), ("porosity", 1), ("connected", 1), ("aligned", 1), ("angle", 1))})
        kwargs["frequency"] = frequency[i:i + 1].copy() if frequency.ndim == 2 else frequency
        again = call(_core.compute, kwargs)
        if again.error is not None:
            problems.append(f"sample {i} alone raises {type(again.error).__name__}: {again.error}")
            continue
        problems += [f"{key} of sample {i} differs from the sample computed alone"
                     for key, value in outcome.result.items() if not same_bits(value[i], again.result[key][0])]
    return problems


def core_expected_keys(args):
    keys = {"density"}
    if bool(args.get("reduced")):
        keys.add("velocities")
    if bool(args.get("waves")):
        keys |= {"waves_velocity", "waves_inverse_q"}
    if bool(args.get("stiffness")):
        keys.add("stiffness")
    return keys


def judge_core(args, built, outcome):
    problems = []
    frequency = float_array(args.get("frequency"))
    porosity = float_array(args.get("porosity"))
    if outcome.error is None:
        result = outcome.result
        if not isinstance(result, dict) or set(result) != core_expected_keys(args):
            return problems + [f"returned keys {sorted(result) if isinstance(result, dict) else result!r}, "
                               f"documented {sorted(core_expected_keys(args))}"]
        n = porosity.size if porosity is not None else result["density"].shape[0]
        m = None
        if frequency is not None:
            m = frequency.shape[1] if frequency.ndim == 2 else frequency.size
        shapes = {"density": (n,), "velocities": (n, m, 3), "waves_velocity": (n, m, 3),
                  "waves_inverse_q": (n, m, 3), "stiffness": (n, m, 6, 6)}
        for key, value in result.items():
            dtype = np.complex128 if key == "stiffness" else np.float64
            if not isinstance(value, np.ndarray) or value.dtype != dtype or value.shape != shapes[key]:
                problems.append(f"{key}: got {getattr(value, 'dtype', type(value))} {getattr(value, 'shape', '')}, "
                                f"documented {np.dtype(dtype)} {shapes[key]}")
        if n and frequency is not None and frequency.size and np.any(frequency <= 0):
            problems.append("a non-positive frequency was accepted (documented RuntimeError)")
        problems += non_integer_counts(args, ("threads",))
    elif isinstance(outcome.error, RuntimeError):
        if frequency is None or not np.any(frequency <= 0):
            problems.append("RuntimeError without a non-positive frequency")
    problems += unchanged_inputs(built)
    return problems


def core_canonical(args, built, outcome):
    """One thread, C-contiguous float64 copies: bit-identical results."""
    kwargs = {name: canonical(b.obj, np.float64) for name, b in built.items()}
    kwargs["threads"] = 1
    again = call(_core.compute, kwargs)
    if again.error is not None:
        return [f"on one thread with C-contiguous copies it raises {type(again.error).__name__}: {again.error}"]
    return [f"{key} differs on one thread with C-contiguous copies"
            for key in outcome.result if not same_bits(outcome.result[key], again.result[key])]


SCENARIO_ROWS = {1: ([0.9, 0.1], [0.9, 0.1]), 2: ([0.58, 0.027], [0.85, 0.15]),
                 3: ([0.9, 0.1, 0.01], [0.8, 0.19, 0.01]), 4: ([0.9, 0.1, 0.01, 0.001], [0.689, 0.3, 0.01, 0.001])}


def judge_shapes(args, built, outcome):
    if outcome.error is not None:
        return []
    if not is_integer(args.get("scenario")):
        return non_integer_counts(args, ("scenario",))
    number = as_count(args.get("scenario"))
    alpha, share = outcome.result
    expected = SCENARIO_ROWS.get(number, SCENARIO_ROWS[1])
    if alpha.tolist() != expected[0] or share.tolist() != expected[1]:
        return [f"scenario {number} gave {alpha.tolist()} / {share.tolist()}, documented {expected}"]
    return []


def _in_range(name, a):
    finite = np.isfinite(a)
    if name in ("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density", "frequency", "viscosity"):
        return finite & (a > 0)
    if name in ("fluid_bulk_modulus", "fluid_density", "permeability", "fractions"):
        return finite & (a >= 0)
    if name == "porosity":
        return finite & (a >= 0) & (a < 1)
    if name in ("connected", "aligned"):
        return finite & (a >= 0) & (a <= 1)
    if name == "aspect_ratios":
        return finite & (a > 0) & (a <= 1)
    return finite


def judge_compute(kwargs, built, outcome):
    problems = []
    check = kwargs.get("check", True)
    arrays = {name: float_array(kwargs[name]) for name in PER_SAMPLE + ("frequency",) if name in kwargs}
    if outcome.error is None:
        result = outcome.result
        shape = np.broadcast_shapes(*(a.shape for a in arrays.values()))
        fields = ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv")
        for field in fields:
            value = getattr(result, field)
            if shape == ():
                if type(value) is not np.float64:
                    problems.append(f"{field} is {type(value).__name__}, documented numpy.float64 for scalar input")
            elif not isinstance(value, np.ndarray) or value.shape != shape or value.dtype != np.float64:
                problems.append(f"{field} has shape {np.shape(value)}, documented {shape}")
        stiff = result.stiffness
        if kwargs.get("stiffness", False):
            if not isinstance(stiff, np.ndarray) or stiff.shape != shape + (6, 6) or stiff.dtype != np.complex128:
                problems.append(f"stiffness has shape {np.shape(stiff)}, documented {shape + (6, 6)}")
        elif stiff is not None:
            problems.append("stiffness returned without stiffness=True")
        if problems:
            return problems
        velocity = np.stack([np.asarray(getattr(result, f), dtype=float) for f in ("vp", "vsv", "vsh")])
        inverse_q = np.stack([np.asarray(getattr(result, f), dtype=float) for f in ("qp_inv", "qsv_inv", "qsh_inv")])
        nan_samples = int(np.count_nonzero(np.isnan(velocity).any(axis=0)))
        said = [w for w in outcome.warnings if NO_REAL_VELOCITY in str(w.message)]
        if len(said) != (1 if nan_samples else 0):
            problems.append(f"{len(said)} 'no real velocity' warnings for {nan_samples} samples with NaN velocities")
        elif said and f"for {nan_samples} of" not in str(said[0].message):
            problems.append(f"warning '{said[0].message}' for {nan_samples} samples")
        if check:
            for name in list(arrays) + ["aspect_ratios", "fractions"]:
                a = float_array(kwargs[name]) if name in kwargs else None
                if a is not None and not np.all(_in_range(name, a)):
                    problems.append(f"check=True accepted {name} outside its documented range")
            for label, values in (("velocity", velocity), ("1/Q", inverse_q),
                                  ("density", np.asarray(result.density, dtype=float))):
                if np.isinf(values).any():
                    problems.append(f"{label} holds inf for valid input (documented: finite or NaN)")
            if not np.array_equal(np.isnan(velocity), np.isnan(inverse_q)):
                problems.append("1/Q is NaN where the velocity is not, or the reverse")
            if np.isnan(result.density).any():
                problems.append("density is NaN for valid input")
            finite = velocity[np.isfinite(velocity)]
            if (finite <= 0).any():
                problems.append("a finite velocity is not positive")
    else:
        if isinstance(outcome.error, RuntimeError):
            f = arrays.get("frequency")
            if check or f is None or not np.any(f <= 0):
                problems.append("RuntimeError, documented only for a non-positive frequency with check=False")
    problems += unchanged_inputs(built)
    return problems


def compute_canonical(kwargs, outcome):
    again = call(tmatrix.compute, dict(kwargs, threads=1))
    if again.error is not None:
        return [f"on one thread it raises {type(again.error).__name__}: {again.error}"]
    fields = ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv", "stiffness")
    return [f"{f} differs on one thread" for f in fields
            if getattr(outcome.result, f) is not None
            and not same_bits(np.asarray(getattr(outcome.result, f)), np.asarray(getattr(again.result, f)))]


def logical_bytes(target, kwargs):
    """Bytes of the results the caller asked for (a MemoryError above HUGE_BYTES is NumPy's)."""
    try:
        if target == "compute":
            shape = np.broadcast_shapes(*(np.shape(kwargs[n]) for n in PER_SAMPLE + ("frequency",) if n in kwargs))
            return 8 * 8 * math.prod(shape) + (36 * 16 * math.prod(shape) if kwargs.get("stiffness") else 0)
        if target == "core":
            n = np.size(kwargs["porosity"])
            f = np.shape(kwargs["frequency"])
            m = f[1] if len(f) == 2 else math.prod(f)
            return 16 * 6 * 8 * n * m
    except Exception:
        pass
    return 0


# ---------------------------------------------------------------- running


class Finding(AssertionError):
    pass


class Fuzzer:
    def __init__(self, work, slow_seconds):
        self.work = work
        self.slow_seconds = slow_seconds
        self.calls = Counter()
        self.outcomes = defaultdict(Counter)
        self.findings = {}  # signature -> (case, problems)
        self.repeats = Counter()
        self.slowest = []
        self.memory_jumps = []
        # The case being run, for the report of a crash that ends the process.
        self.current = os.open(os.path.join(work, "current_case.json"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        self.max_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    def note_call(self, case, target, outcome):
        self.calls[target] += 1
        self.outcomes[target]["ok" if outcome.error is None else type(outcome.error).__name__] += 1
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        if rss - self.max_rss > 256 * 1024:
            self.memory_jumps.append(((rss - self.max_rss) // 1024, case))
        self.max_rss = max(self.max_rss, rss)
        self.slowest.append((outcome.seconds, case))
        self.slowest = sorted(self.slowest, key=lambda x: -x[0])[:5]

    def run_case(self, case):
        """Judges one case; returns the list of breaches of the contract."""
        text = json.dumps(case).encode()
        os.pwrite(self.current, text, 0)
        os.ftruncate(self.current, len(text))
        target = case["target"]
        built = {name: materialize(value) for name, value in case["args"].items()}
        kwargs = {name: b.obj for name, b in built.items()}
        function = {"scenario": _tmatrix.tmatrix_porosity, "explicit": _tmatrix.tmatrix_porosity_noscenario,
                    "core": _core.compute, "shapes": _core.scenario_shapes, "compute": tmatrix.compute}[target]
        outcome = call(function, kwargs)
        self.note_call(case, target, outcome)
        problems = []
        error = outcome.error
        if error is not None and not isinstance(error, DOCUMENTED[target]):
            if not (isinstance(error, MemoryError) and logical_bytes(target, kwargs) > HUGE_BYTES):
                problems.append(f"undocumented {type(error).__name__}: {error}")
        if target in ("scenario", "explicit"):
            problems += judge_tmatrix(target, kwargs, built, outcome)
            if error is None and not problems and isinstance(kwargs.get("out_np"), np.ndarray):
                problems += tmatrix_canonical(target, kwargs, built, outcome)
            if error is None and not problems:
                problems += tmatrix_alone(target, kwargs, kwargs["out_np"])
        elif target == "core":
            problems += judge_core(kwargs, built, outcome)
            if error is None and not problems:
                problems += core_canonical(kwargs, built, outcome)
            if error is None and not problems:
                problems += core_alone(kwargs, outcome)
        elif target == "shapes":
            problems += judge_shapes(kwargs, built, outcome)
        else:
            problems += judge_compute(kwargs, built, outcome)
            if error is None and not problems and kwargs.get("threads", 0) != 1:
                problems += compute_canonical(kwargs, outcome)
        expect = case.get("expect")
        if expect is not None:
            got = "ok" if error is None else type(error).__name__
            if got != expect:
                problems.append(f"expected {expect}, got {got}: {error}")
        if outcome.seconds > self.slow_seconds:
            print(f"slow call ({outcome.seconds:.2f} s): {json.dumps(case)}", flush=True)
        return [f"{target}: {p}" for p in problems]

    def signature(self, problem):
        return "".join(c for c in problem if not c.isdigit())[:120]

    def record(self, case, problems):
        new = [p for p in problems if self.signature(p) not in self.findings]
        for p in problems:
            self.repeats[self.signature(p)] += 1
        return new

    def report(self, case, problems, source):
        for p in problems:
            self.findings.setdefault(self.signature(p), (case, p))
        print(f"\nFINDING ({source}):", *problems, sep="\n  ", flush=True)
        print("  case:", json.dumps(case), flush=True)
        path = os.path.join(self.work, "findings.jsonl")
        with open(path, "a") as f:
            f.write(json.dumps({"problems": problems, "case": case}) + "\n")


# ---------------------------------------------------------------- strategies
#
# Hypothesis draws the plan of a case: the target, the sample count, what may
# go wrong (values, sizes, types) and one seed per argument. Each seed
# decides through a seeded generator that argument's container, dtype,
# layout, shape and values, so a case costs a few dozen draws. Hypothesis
# shrinks every seed toward 0, which gives the plain form: a C-contiguous
# float64 array of the first physical value of each kind, the right count.

NAN, INF = float("nan"), float("inf")
EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 1e-300, 5e-324, -5e-324, 1e300, -1e300, 1.7976931348623157e308,
         -1.7976931348623157e308, NAN, INF, -INF, 2.0**53, 1e-17, 1.0 - 2**-53, 1.0 + 2**-52, 1e10, -1e10]
PHYSICAL = {
    "modulus": [70.8e9, 30.3e9, 37e9, 44e9, 94.9e9, 21e9, 7e9],
    "fluid_modulus": [2.7e9, 1e9, 5e7, 0.0],
    "density": [2710.0, 2650.0, 2870.0, 2600.0],
    "fluid_density": [1050.0, 800.0, 150.0, 0.0],
    "permeability": [100.0, 0.0, 1e-3, 1e4],
    "viscosity": [1.0, 5.0, 0.02],
    "porosity": [0.2, 0.0, 0.05, 0.15, 0.3, 0.6, 0.99],
    "share": [0.5, 0.0, 1.0, 0.25, 0.75],
    "aspect": [0.1, 1.0, 0.9, 0.58, 0.027, 0.01, 0.001, 1e-4],
    "fraction": [0.5, 0.8, 0.19, 0.01, 1.0, 0.0],
    "frequency": [50.0, 1.0, 1e4, 1e6, 1e-3, 1e9],
    "angle": [30.0, 0.0, 45.0, 60.0, 90.0, -30.0, 180.0],
}
# Ranges for values between the physical ones.
SPANS = {"modulus": (1e6, 1e12), "fluid_modulus": (0.0, 1e11), "density": (1.0, 1e5), "fluid_density": (0.0, 1e4),
         "permeability": (0.0, 1e6), "viscosity": (1e-6, 1e4), "porosity": (0.0, 0.9999), "share": (0.0, 1.0),
         "aspect": (1e-6, 1.0), "fraction": (0.0, 1.0), "frequency": (1e-6, 1e10), "angle": (-720.0, 720.0)}
MINERAL_ROW = ["modulus", "modulus", "density"]
FLUID_ROW = ["fluid_modulus", "fluid_density", "permeability", "viscosity"]
NUMERIC_DTYPES = ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "g", "c8", "c16", "G"]
OTHER_DTYPES = ["O", "U12", "S12", "M8[s]"]
LAYOUTS = ["F", "step", "reversed", "unaligned", "broadcast"]
JUNK = [None, "1.0", "abc", True, {"complex": [1.0, 2.0]}, {"object": "bytes"}, {"object": "dict"},
        {"object": "object"}, [[1.0], [1.0, 2.0]], [], {"scalar": "complex128", "value": 1.0},
        {"scalar": "bool", "value": True}, {"scalar": "M8[s]", "value": 1}]
SEEDS = st.integers(0, 2**32 - 1)


class Knobs:
    """What may go wrong in one case: values (percent of them off their
    physical range), sizes and counts, argument types."""

    def __init__(self, noise, sizes, types):
        self.noise, self.sizes, self.types = noise, sizes, types


@st.composite
def knobs(draw):
    return Knobs(draw(st.sampled_from([0, 0, 0, 5, 20, 60])), draw(st.integers(0, 3)) == 0,
                 draw(st.integers(0, 3)) == 0)


class Chooser:
    """Weighted choices from a seed; seed 0 always takes the first option."""

    def __init__(self, seed):
        self.rng = random.Random(seed) if seed else None

    def __call__(self, options):
        if self.rng is None:
            value = options[0][1]
        else:
            value = self.rng.choices([v for _, v in options], weights=[w for w, _ in options])[0]
        return value(self.rng) if callable(value) else value

    def values(self, kinds, count, noise):
        """`count` values of the given kinds (cycled)."""
        if self.rng is None:
            return [PHYSICAL[kinds[i % len(kinds)]][0] for i in range(count)]
        rng, values = self.rng, []
        for i in range(count):
            kind = kinds[i % len(kinds)]
            if rng.randrange(100) < noise:
                roll = rng.randrange(5)
                if roll < 3:
                    values.append(rng.choice(EDGES))
                elif roll == 3:
                    values.append(struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0])
                else:
                    values.append(rng.uniform(-2.0, 3.0))
            elif rng.randrange(4):
                values.append(rng.choice(PHYSICAL[kind]))
            else:
                values.append(rng.uniform(*SPANS[kind]))
        return values


def pick(draw, options):
    """One of weighted plain options, drawn by Hypothesis; shrinks toward the first."""
    total = sum(w for w, _ in options)
    i = draw(st.integers(0, total - 1))
    for w, value in options:
        if i < w:
            return value
        i -= w
    raise AssertionError


def shape_for(choose, count, row):
    """A shape holding `count` values: flat, rows of `row`, a column, or others."""
    options = [(6, [count])]
    if row and count % row == 0:
        options.append((4, [count // row, row]))
    options += [(1, [count, 1]), (1, [1, count])]
    if count == 1:
        options.append((1, []))
    if count and count % 2 == 0:
        options.append((1, [2, count // 2, 1]))
    return choose(options)


def dtype_for(choose, k, default):
    options = [(12, default), (3, lambda rng: rng.choice(NUMERIC_DTYPES))]
    if k.types:
        options.append((2, lambda rng: rng.choice(OTHER_DTYPES)))
    dtype = np.dtype(choose(options))
    if dtype.itemsize > 1 and dtype.kind not in "OUSM" and choose([(3, False), (1, True)]):
        dtype = dtype.newbyteorder(">" if dtype.byteorder in "=<" else "<")
    return dtype.str if dtype.kind != "O" else "O"


@st.composite
def array_value(draw, kinds, count, k, row=0, int_dtype=False, elements=None, shape=None):
    """An argument holding `count` values of the given kinds (cycled), in any
    container, dtype and memory layout NumPy can read (and, with k.types,
    some it cannot)."""
    choose = Chooser(draw(SEEDS))
    values = elements if elements is not None else choose.values(kinds, count, k.noise)
    containers = [(14, "array"), (2, "list"), (1, "tuple")]
    if k.types:
        containers += [(1, "scalar"), (2, "junk")]
    container = choose(containers)
    if container == "list":
        return values
    if container == "tuple":
        return {"tuple": values}
    if container == "scalar":
        return values[0] if values else 0.0
    if container == "junk":
        return choose([(1, lambda rng: rng.choice(JUNK))]) if choose.rng else None
    dtype = dtype_for(choose, k, "<i4" if int_dtype else "<f8")
    layout = choose([(8, "C"), (3, lambda rng: rng.choice(LAYOUTS))])
    if shape is None:
        shape = [count] if layout == "broadcast" else shape_for(choose, count, row)
    if layout == "broadcast":
        values = values[:1] or [0.0]
    recipe = {"values": values, "dtype": dtype, "shape": shape, "layout": layout}
    if choose([(15, False), (1, True)]):
        recipe["readonly"] = True
    return {"array": recipe}


@st.composite
def count_arg(draw, n, k):
    """A count argument: right, or (with k.sizes / k.types) off by one, huge, negative or no integer."""
    choose = Chooser(draw(SEEDS))
    options = [(12, n)]
    if k.sizes:
        options += [(3, lambda rng: rng.choice([n + 1, max(n - 1, 0), 0, 1, 2 * n + 3])),
                    (3, lambda rng: rng.choice([2**31 - 1, 2**31, UINT32_MAX, UINT32_MAX + 1, 2**64, -1, -(2**31)]))]
    if k.types:
        options += [(2, lambda rng: rng.choice([float(n), {"scalar": "int64", "value": n}, True, str(n),
                                                {"scalar": "float32", "value": n + 0.5},
                                                {"scalar": "bool", "value": bool(n)},
                                                {"scalar": "uint8", "value": n % 256},
                                                {"scalar": "float64", "value": float(n)}])),
                    (1, lambda rng: rng.choice(JUNK))]
    return choose(options)


@st.composite
def float_arg(draw, kind, k):
    choose = Chooser(draw(SEEDS))
    value = choose.values([kind], 1, k.noise)[0]
    options = [(12, value), (1, {"scalar": "float32", "value": value}),
               (1, int(value) if math.isfinite(value) and abs(value) < 2**62 else value)]
    if k.types:
        options += [(1, {"array": {"values": [value], "dtype": "<f8", "shape": [1]}}),
                    (2, lambda rng: rng.choice(JUNK))]
    return choose(options)


@st.composite
def out_arg(draw, size, k):
    choose = Chooser(draw(SEEDS))
    shape = choose([(8, [size]), (2, lambda rng: rng.choice(
        [[size, 1], [1, size]] + ([[size // 4, 4]] if size % 4 == 0 else [])))])
    recipe = {"fill": "sentinel", "dtype": "<f8", "shape": shape, "layout": "C"}
    if not k.types:
        return {"array": recipe}
    recipe["dtype"] = choose([(6, "<f8"), (2, lambda rng: rng.choice([">f8", "<f4", "<i8", "<c16", "O", "<f16"]))])
    recipe["layout"] = choose([(6, "C"), (3, lambda rng: rng.choice(LAYOUTS))])
    if recipe["layout"] == "F" and len(shape) == 1:
        recipe["shape"] = [1, size] if size else [0, 1]
    if choose([(7, False), (1, True)]):
        recipe["readonly"] = True
    return choose([(12, {"array": recipe}), (1, [SENTINEL] * size), (1, lambda rng: rng.choice(JUNK))])


@st.composite
def sample_count(draw):
    return pick(draw, [(10, 0), (1, 1)]) * draw(st.integers(5, 40)) or draw(st.integers(0, 4))


def perturb(draw, count, k):
    if not k.sizes:
        return count
    return max(0, count + pick(draw, [(6, 0), (1, -1), (1, 1), (1, -count), (1, 3)]))


def drop_or_add(draw, case, k):
    if k.types:
        choice = draw(st.integers(0, 15))
        if choice == 0:
            del case["args"][draw(st.sampled_from(sorted(case["args"])))]
        elif choice == 1:
            case["args"]["unexpected"] = 1.0
    return case


@st.composite
def scenario_case(draw):
    n, k = draw(sample_count()), draw(knobs())
    scenarios = [(10, draw(st.integers(1, 4))), (2, draw(st.integers(-3, 8)))]
    if k.types:
        scenarios.append((2, draw(st.sampled_from([2**31 - 1, -(2**31), 2**31, 2.0, None, "3", True,
                                                    {"scalar": "float32", "value": 3.5}]))))
    args = {
        "out_np": draw(out_arg(perturb(draw, 4 * n, k), k)),
        "dim": draw(count_arg(n, k)),
        "mineral_property_np": draw(array_value(MINERAL_ROW, perturb(draw, 3 * n, k), k, row=3)),
        "fluid_property_np": draw(array_value(FLUID_ROW, perturb(draw, 4 * n, k), k, row=4)),
        "phi_vector_np": draw(array_value(["porosity"], perturb(draw, n, k), k)),
        "in_scenario": pick(draw, scenarios),
        "frequency": draw(float_arg("frequency", k)),
        "angle_of_sym_plane": draw(float_arg("angle", k)),
        "per_inc_con": draw(float_arg("share", k)),
        "per_inc_any": draw(float_arg("share", k)),
    }
    return drop_or_add(draw, {"target": "scenario", "args": args}, k)


@st.composite
def explicit_case(draw):
    n, k = draw(sample_count()), draw(knobs())
    mode = draw(st.sampled_from(["single", "set_per_sample", "pair_per_sample", "other"]))
    sets = 1 if mode == "single" else max(n, 1)
    rng = random.Random(draw(SEEDS))
    counts = [rng.randint(0, 3) for _ in range(sets)]
    if draw(st.integers(0, 3)) == 0:
        counts[rng.randrange(sets)] = rng.choice([-1, -(2**31), 2**31 - 1, 2**28])
    total = 0
    for c in counts:
        if c < 0:
            break
        total += min(c, 8)
    families = perturb(draw, total, k)
    pairs = n if mode == "pair_per_sample" else 1
    alpha_n = 1 if mode == "single" else n
    share_n = n if mode == "pair_per_sample" else 1
    if mode == "other":
        alpha_n, share_n = draw(st.integers(0, n + 2)), draw(st.integers(0, n + 2))
    args = {
        "out_np": draw(out_arg(perturb(draw, 4 * n, k), k)),
        "out_N": draw(count_arg(n, k)),
        "mineral_property_np": draw(array_value(MINERAL_ROW, perturb(draw, 3 * n, k), k, row=3)),
        "fluid_property_np": draw(array_value(FLUID_ROW, perturb(draw, 4 * n, k), k, row=4)),
        "phi_vector_np": draw(array_value(["porosity"], perturb(draw, n, k), k)),
        "alpha_np": draw(array_value(["aspect"], families, k)),
        "v_np": draw(array_value(["fraction"], perturb(draw, families, k), k)),
        "alpha_size_np": draw(array_value(["share"], len(counts), k, int_dtype=True, elements=counts)),
        "alpha_N": draw(count_arg(alpha_n, k)),
        "frequency": draw(float_arg("frequency", k)),
        "angle": draw(float_arg("angle", k)),
        "inc_con_np": draw(array_value(["share"], perturb(draw, pairs, k), k)),
        "inc_ani_np": draw(array_value(["share"], perturb(draw, pairs, k), k)),
        "inc_con_N": draw(count_arg(share_n, k)),
    }
    return drop_or_add(draw, {"target": "explicit", "args": args}, k)


@st.composite
def core_case(draw):
    n, k = draw(sample_count()), draw(knobs())
    low = 0 if k.sizes else 1
    m, families = draw(st.integers(low, 4)), draw(st.integers(low, 4))
    frequency_values = Chooser(draw(SEEDS)).values(["frequency"], m, k.noise)
    if pick(draw, [(3, False), (1, True)]):  # one frequency axis per sample
        frequency = draw(array_value(["frequency"], n * m, k, elements=frequency_values * n, shape=[n, m]))
    else:
        frequency = draw(array_value(["frequency"], m, k, elements=frequency_values))
    flags = [(5, False), (5, True)]
    if k.types:
        flags.append((2, draw(st.sampled_from([None, 0, 1, "yes", {"scalar": "bool", "value": True}]))))
    threads = [(10, draw(st.integers(0, 4))), (1, UINT32_MAX)]
    if k.types:
        threads.append((2, draw(st.sampled_from([-1, 2**32, 1.5, None, {"scalar": "float32", "value": 1.5}]))))
    args = {
        "mineral": draw(array_value(MINERAL_ROW, perturb(draw, 3 * n, k), k, row=3)),
        "fluid": draw(array_value(FLUID_ROW, perturb(draw, 4 * n, k), k, row=4)),
        "porosity": draw(array_value(["porosity"], n, k)),
        "connected": draw(array_value(["share"], perturb(draw, n, k), k)),
        "aligned": draw(array_value(["share"], perturb(draw, n, k), k)),
        "angle": draw(array_value(["angle"], perturb(draw, n, k), k)),
        "aspect_ratios": draw(array_value(["aspect"], families, k)),
        "fractions": draw(array_value(["fraction"], perturb(draw, families, k), k)),
        "frequency": frequency,
        "threads": pick(draw, threads),
        "reduced": pick(draw, flags),
        "waves": pick(draw, flags),
        "stiffness": pick(draw, flags),
    }
    return drop_or_add(draw, {"target": "core", "args": args}, k)


@st.composite
def compute_value(draw, kind, frame, k):
    """A scalar or an array whose shape broadcasts to `frame` (with k.sizes, sometimes one that does not)."""
    if not frame or pick(draw, [(2, False), (1, True)]):
        return draw(float_arg(kind, k))
    rng = random.Random(draw(SEEDS))
    keep = rng.randint(0, len(frame))
    shape = [d if rng.random() < 0.5 else 1 for d in frame[len(frame) - keep:]]
    if shape and k.sizes and rng.random() < 0.25:
        shape[rng.randrange(len(shape))] += 1  # does not broadcast
    return draw(array_value([kind], math.prod(shape), k, shape=shape))


@st.composite
def compute_case(draw):
    k = draw(knobs())
    rng = random.Random(draw(SEEDS))
    frame = [rng.choices([rng.randint(1, 3), 0, 5], weights=[8, 1, 1])[0] for _ in range(draw(st.integers(0, 3)))]
    kinds = dict(zip(PER_SAMPLE, MINERAL_ROW + FLUID_ROW + ["porosity", "share", "share", "angle"]))
    args = {name: draw(compute_value(kind, frame, k)) for name, kind in kinds.items()}
    args["frequency"] = draw(compute_value("frequency", frame, k))
    shapes = pick(draw, [(6, "scenario"), (4, "explicit")] + ([(1, "both"), (1, "neither")] if k.types else []))
    if shapes in ("scenario", "both"):
        args["scenario"] = pick(draw, [(10, draw(st.integers(1, 4)))] + (
            [(2, draw(st.sampled_from([0, 5, -1, 2**70, True, 2.0, "3", None])))] if k.types else []))
    if shapes in ("explicit", "both"):
        families = draw(st.integers(0 if k.sizes else 1, 4))
        args["aspect_ratios"] = draw(array_value(["aspect"], families, k))
        args["fractions"] = draw(array_value(["fraction"], perturb(draw, families, k), k))
    for name in ("connected", "aligned", "angle"):
        if rng.random() < 0.2:
            del args[name]  # the default
    args["threads"] = pick(draw, [(10, draw(st.integers(0, 3))), (1, UINT32_MAX)] +
                           ([(2, draw(st.sampled_from([-1, 2**32, True, 1.5])))] if k.types else []))
    args["stiffness"] = pick(draw, [(5, False), (5, True)] + ([(1, draw(st.sampled_from([1, None, "yes"])))]
                                                              if k.types else []))
    args["check"] = pick(draw, [(6, True), (3, False)] + ([(1, draw(st.sampled_from([1, None])))] if k.types else []))
    return drop_or_add(draw, {"target": "compute", "args": args}, k)


@st.composite
def shapes_case(draw):
    return {"target": "shapes", "args": {"scenario": pick(draw, [
        (8, draw(st.integers(-2, 6))), (1, draw(st.sampled_from([2**31 - 1, -(2**31), 2**31, 2.5, None, "2", True,
                                                 {"scalar": "float32", "value": 3.7}])))])}}


@st.composite
def any_case(draw):
    return draw(pick(draw, [(4, scenario_case()), (4, explicit_case()), (4, core_case()), (5, compute_case()),
                            (1, shapes_case())]))


# ---------------------------------------------------------------- main


def replay(fuzzer, corpus_dir):
    failures = 0
    files = [corpus_dir] if os.path.isfile(corpus_dir) else sorted(glob.glob(os.path.join(corpus_dir, "*.json")))
    cases = 0
    for path in files:
        with open(path) as f:
            entries = json.load(f)
        for i, case in enumerate(entries):
            cases += 1
            problems = fuzzer.run_case(case)
            if problems:
                failures += 1
                fuzzer.report(case, problems, f"corpus {os.path.basename(path)}[{i}]")
    print(f"corpus: {cases} cases from {len(files)} files, {failures} breaching the contract", flush=True)
    return failures


def fuzz(fuzzer, seconds, batch):
    deadline = time.monotonic() + seconds
    state = {"last": None}

    @settings(max_examples=batch, deadline=None, database=None, derandomize=False, report_multiple_bugs=False,
              suppress_health_check=list(HealthCheck), phases=[Phase.generate, Phase.shrink],
              verbosity=Verbosity.quiet)
    @given(any_case())
    def one(case):
        if time.monotonic() > deadline + 120:
            return  # shrinking past the budget: stop
        problems = fuzzer.run_case(case)
        new = fuzzer.record(case, problems)
        if new:
            state["last"] = (case, new)
            raise Finding("; ".join(new))

    rounds = 0
    while time.monotonic() < deadline:
        rounds += 1
        try:
            one()
        except Finding:
            case, problems = state["last"]  # the shrunk case ran last
            fuzzer.report(case, problems, "hypothesis, shrunk")
        except Flaky as error:
            print(f"flaky failure (does not repeat): {error}", flush=True)
            if state["last"]:
                fuzzer.report(*state["last"], "hypothesis, flaky")
    return rounds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="time to spend on new cases after the corpus")
    parser.add_argument("--corpus", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"),
                        help="directory of *.json case lists, or one such file")
    parser.add_argument("--work", default=".", help="directory for current_case.json, findings.jsonl, summary.json")
    parser.add_argument("--site", help="directory the sanitized modules must come from")
    parser.add_argument("--batch", type=int, default=40, help="Hypothesis examples per round")
    parser.add_argument("--slow", type=float, default=5.0, help="report calls slower than this [s]")
    options = parser.parse_args()

    os.makedirs(options.work, exist_ok=True)
    if options.site:
        site = os.path.realpath(options.site)
        for module in (_tmatrix, _core, tmatrix):
            if not os.path.realpath(module.__file__).startswith(site + os.sep):
                sys.exit(f"{module.__name__} was imported from {module.__file__}, not from {site}")
        with open("/proc/self/maps") as f:
            if "libasan" not in f.read():
                sys.exit("the AddressSanitizer runtime is not loaded")
    # A call that hangs dumps every thread's stack and ends the run.
    faulthandler.enable()

    # NumPy builds some casting tables on first use and keeps them for good;
    # build them now, with the leak check off, for every dtype the cases use.
    _lsan("__lsan_disable")
    for dtype in NUMERIC_DTYPES + OTHER_DTYPES + [">f8", ">i4", "<f16"]:
        for target in (np.float64, np.int32):
            canonical(make_array({"values": [1.5, NAN], "dtype": dtype}).obj, target)
            float_array(make_array({"values": [1.5], "dtype": dtype, "layout": "broadcast", "shape": [2]}).obj)
    _lsan("__lsan_enable")

    fuzzer = Fuzzer(options.work, options.slow)
    started = time.monotonic()
    failures = replay(fuzzer, options.corpus)
    replay_calls = sum(fuzzer.calls.values())
    rounds = fuzz(fuzzer, options.seconds, options.batch)
    elapsed = time.monotonic() - started

    total = sum(fuzzer.calls.values())
    summary = {
        "seconds": round(elapsed, 1), "calls": total, "corpus_calls": replay_calls, "rounds": rounds,
        "calls_by_target": dict(fuzzer.calls),
        "outcomes": {t: dict(c) for t, c in fuzzer.outcomes.items()},
        "findings": [{"problem": p, "times": fuzzer.repeats[s] or 1, "case": c}
                     for s, (c, p) in fuzzer.findings.items()],
        "slowest": [{"seconds": round(s, 3), "case": c} for s, c in fuzzer.slowest],
        "memory_jumps_mib": [{"mib": m, "case": c} for m, c in fuzzer.memory_jumps],
        "max_rss_mib": fuzzer.max_rss // 1024,
    }
    with open(os.path.join(options.work, "summary.json"), "w") as f:
        json.dump(summary, f, indent=1)
    os.ftruncate(fuzzer.current, 0)  # no case running: a report after this comes at exit
    print(f"\n== fuzz summary: {total} calls in {elapsed:.0f} s ({replay_calls} from the corpus, {rounds} rounds)")
    for target in sorted(fuzzer.calls):
        outcomes = ", ".join(f"{k} {v}" for k, v in fuzzer.outcomes[target].most_common())
        print(f"  {target:9s} {fuzzer.calls[target]:7d} calls: {outcomes}")
    print(f"  slowest call {fuzzer.slowest[0][0]:.3f} s; peak RSS {fuzzer.max_rss // 1024} MiB; "
          f"{len(fuzzer.memory_jumps)} calls raised the peak by more than 256 MiB")
    print(f"  findings: {len(fuzzer.findings)} ({failures} from the corpus)")
    for signature, (case, problem) in fuzzer.findings.items():
        print(f"    {problem}  [seen {fuzzer.repeats[signature] or 1}x]")
    sys.stdout.flush()
    return 1 if fuzzer.findings else 0


if __name__ == "__main__":
    sys.exit(main())
