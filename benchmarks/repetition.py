"""Memory and speed over many small calls: does anything grow from call to call?

A leak of a few bytes per call (a reference kept on an argument, an exception
object or a converted copy that is never freed, a thread that is never
joined) is invisible in a single call but adds up to megabytes over a million
calls. This script makes many small calls of each entry point with varied
arguments, and every 1000th call is one that raises a documented exception
(a non-positive frequency, a read-only or short output, a short input, an
unsupported combination of counts, ...), so that the error paths are repeated
as well. It prints for every entry point

  - the resident memory (VmRSS) after the first 1e4 calls, when the
    allocator's pools, NumPy's caches and the like have reached their steady
    size, and after the last call,
  - the growth between the two in MiB and per call,
  - the calls per second (including the loop's own argument selection),

then checks that every error call raised its documented exception type and
that every valid argument set still gives bit-identical results after all
the calls, and prints a verdict line. The exit status is 1 when the verdict
is not OK.

Run:  .venv/bin/python benchmarks/repetition.py [--calls 1000000]

`--calls` is the number of calls of each `_tmatrix` function; `tmatrix.compute`
and `tmatrix._core.compute` get a tenth of it.
"""

import argparse
import gc
import sys
import time
import warnings

import numpy as np

import _tmatrix
import tmatrix
from tmatrix import _core

# Growth allowed between the reading after the warm-up and the last one. A
# leak of even 8 bytes per call comes to 7.6 MiB over 1e6 calls; what stays
# below this is the allocator settling.
GROWTH_LIMIT_MIB = 2.0
WARMUP_CALLS = 10_000
ERROR_EVERY = 1000

MINERALS = [(70.8e9, 30.3e9, 2710.0), (37.0e9, 44.0e9, 2650.0), (94.9e9, 45.0e9, 2870.0), (21.0e9, 7.0e9, 2600.0)]
FLUIDS = [(2.7e9, 1050.0, 100.0, 1.0), (1.0e9, 800.0, 10.0, 5.0), (0.05e9, 150.0, 1000.0, 0.02), (0.0, 0.0, 0.0, 1.0)]
SHAPES = [((0.9, 0.1), (0.9, 0.1)), ((0.9, 0.1, 0.01), (0.8, 0.19, 0.01)), ((0.5,), (1.0,)),
          ((0.9, 0.1, 0.01, 0.001), (0.689, 0.3, 0.01, 0.001))]


def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS line in /proc/self/status")


def readonly(array):
    array = np.array(array)
    array.flags.writeable = False
    return array


def but(good, **changes):
    """The positional arguments `good` with some replaced (keyword a<i>: argument i), as (args, kwargs)."""
    args = list(good)
    for name, value in changes.items():
        args[int(name[1:])] = value
    return tuple(args), {}


# Each builder returns (function, valid, errors): `valid` a list of argument
# tuples (positional args, keyword args) that must succeed, `errors` a list of
# (args, kwargs, documented exception type).

def porosity_cases(rng):
    valid = []
    for j in range(61):
        n = 1 + j % 2
        mineral = np.array([MINERALS[(j + i) % 4] for i in range(n)])
        fluid = np.array([FLUIDS[(j // 4 + i) % 4] for i in range(n)])
        phi = rng.uniform(0.0, 0.35, n)
        if j % 7 == 0:  # lists, converted to float64 arrays on every call
            mineral, fluid, phi = mineral.ravel().tolist(), fluid.ravel().tolist(), phi.tolist()
        out = np.empty((n, 4))
        valid.append(((out, n, mineral, fluid, phi, 1 + j % 5, 10.0 ** (j % 7), float(j * 3 % 91),
                       (j % 3) / 2.0, (j % 5) / 4.0), {}))
    good = valid[1][0]  # two samples, arrays
    out, n, mineral, fluid, phi = good[:5]
    errors = [
        (*but(good, a6=-50.0), RuntimeError),                         # negative frequency
        (*but(good, a6=0.0), RuntimeError),                           # zero frequency
        (*but(good, a0=readonly(out)), ValueError),                   # read-only out
        (*but(good, a0=np.empty(4 * n - 1)), ValueError),             # out too short
        (*but(good, a4=phi[:1]), ValueError),                         # phi too short
        (*but(good, a2=mineral[:-1]), ValueError),                    # mineral too short
        (*but(good, a0=np.empty(4 * n, dtype=np.float32)), TypeError),  # out of another dtype
        (*but(good, a0=np.empty(8 * n)[::2]), ValueError),            # non-contiguous out
    ]
    return _tmatrix.tmatrix_porosity, valid, errors


def noscenario_cases(rng):
    valid = []
    for j in range(59):
        n = 1 + j % 3
        per_sample_sets = j % 3 == 2
        share_per_sample = per_sample_sets and j % 2 == 0
        sets = [SHAPES[(j + i) % 4] for i in range(n if per_sample_sets else 1)]
        alpha = np.concatenate([s[0] for s in sets])
        v = np.concatenate([s[1] for s in sets])
        counts = np.array([len(s[0]) for s in sets], dtype=np.int32)
        shares = n if share_per_sample else 1
        mineral = np.array([MINERALS[(j + i) % 4] for i in range(n)])
        fluid = np.array([FLUIDS[(j // 3 + i) % 4] for i in range(n)])
        valid.append(((np.empty(4 * n), n, mineral, fluid, rng.uniform(0.0, 0.35, n), alpha, v, counts, len(sets),
                       10.0 ** (j % 7), float(j * 7 % 91), rng.uniform(0, 1, shares), rng.uniform(0, 1, shares),
                       shares), {}))
    good = valid[0][0]  # one sample, one set and one share pair
    out, n, mineral, fluid, phi, alpha, v, counts = good[:8]
    two = dict(a0=np.empty(8), a1=2, a2=np.tile(mineral, (2, 1)), a3=np.tile(fluid, (2, 1)), a4=np.array([0.1, 0.2]))
    errors = [
        (*but(good, a9=-50.0), RuntimeError),                             # negative frequency
        (*but(good, a0=readonly(out)), ValueError),                       # read-only out
        (*but(good, a5=alpha[:-1]), ValueError),                          # fewer aspect ratios than counted
        (*but(good, a7=np.array([-1], dtype=np.int32)), ValueError),      # negative family count
        (*but(good, **two, a11=np.array([0.5, 0.5]), a12=np.array([0.2, 0.2]), a13=2),  # unsupported counts
         ValueError),
        (*but(good, **two, a8=2), ValueError),                            # one family count for two sets
        (*but(good, a0=np.empty(4, dtype=np.float32)), TypeError),        # out of another dtype
    ]
    return _tmatrix.tmatrix_porosity_noscenario, valid, errors


def compute_cases(rng):
    valid = []
    for j in range(41):
        kwargs = dict(zip(("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density"), MINERALS[j % 4]))
        kwargs.update(zip(("fluid_bulk_modulus", "fluid_density", "permeability", "viscosity"), FLUIDS[j % 3]))
        # Below the crack densities at which the model has no real velocity
        # (that case is among the error calls).
        kwargs.update(porosity=float(rng.uniform(0.01, 0.2)), connected=(j % 3) / 2.0, aligned=(j % 5) / 5.0,
                      frequency=10.0 ** (j % 7), angle=float(j * 11 % 91), threads=j % 3,
                      stiffness=j % 4 == 0, check=j % 6 != 0)
        if j % 5 == 4:  # a few samples against two frequencies
            kwargs.update(porosity=rng.uniform(0.01, 0.2, (2 + j % 2, 1)), frequency=[50.0, 5e4])
        if j % 2:
            kwargs["scenario"] = 1 + j % 4
        else:
            kwargs["aspect_ratios"], kwargs["fractions"] = SHAPES[j % 4]
        valid.append(((), kwargs))
    good = valid[1][1]
    errors = [
        ((), {**good, "frequency": -50.0}, ValueError),                   # checked in Python
        ((), {**good, "frequency": -50.0, "check": False}, RuntimeError),  # reaches the core
        ((), {**good, "porosity": 1.2}, ValueError),
        ((), {**good, "porosity": "0.2"}, TypeError),
        ((), {**good, "porosity": np.full(2, 0.1), "angle": np.zeros(3)}, ValueError),
        ((), {**good, "aspect_ratios": [0.1], "fractions": [1.0]}, ValueError),  # scenario as well
        # Valid input without a real velocity: one RuntimeWarning, made an
        # error below so that it is counted like the others.
        ((), {**good, "scenario": 2, "connected": 1.0, "aligned": 1.0, "porosity": 0.3, "angle": 30.0},
         RuntimeWarning),
    ]
    return tmatrix.compute, valid, errors


def core_cases(rng):
    valid = []
    for j in range(53):
        n = 1 + j % 3
        alpha, fractions = (np.array(s) for s in SHAPES[j % 4])
        mineral = np.array([MINERALS[(j + i) % 4] for i in range(n)])
        fluid = np.array([FLUIDS[(j + 2 * i) % 3] for i in range(n)])
        m = 1 + j % 2
        frequency = 10.0 ** rng.uniform(0, 6, (n, m) if j % 4 == 3 else m)
        valid.append(((mineral, fluid, rng.uniform(0.01, 0.3, n), rng.uniform(0, 1, n), rng.uniform(0, 1, n),
                       rng.uniform(0, 90, n), alpha, fractions, frequency, j % 3, j % 2 == 0, j % 3 != 2, j % 5 == 0),
                      {}))
    good = next(args for args, _ in valid if args[0].shape[0] == 2 and args[8].ndim == 1)  # 2 samples, shared axis
    late_negative = np.tile(good[8], (2, 1))
    late_negative[1, -1] = -50.0
    errors = [
        # Per-sample frequencies, the last one negative, on two threads: raised
        # in the worker of the second sample and re-raised after the join.
        (*but(good, a8=late_negative, a9=2), RuntimeError),
        (*but(good, a0=good[0][:1]), ValueError),           # mineral rows for one sample only
        (*but(good, a8=np.array([])), ValueError),          # no frequency
        (*but(good, a8=np.ones((2, 1, 1))), ValueError),    # frequency of three dimensions
        (*but(good, a7=np.ones(len(good[6]) + 1)), ValueError),  # more fractions than aspect ratios
    ]
    return _core.compute, valid, errors


def snapshot(result):
    """The values of a call's result (or of the out array written in place), copied."""
    if isinstance(result, dict):
        return {k: v.copy() for k, v in result.items()}
    if isinstance(result, tmatrix.Result):
        return {k: (None if v is None else np.array(v)) for k, v in vars(result).items()}
    raise TypeError(type(result))


def same_bits(a, b):
    if a.keys() != b.keys():
        return False
    for k in a:
        x, y = a[k], b[k]
        if (x is None) != (y is None):
            return False
        if x is not None and (x.shape != y.shape or x.dtype != y.dtype or x.tobytes() != y.tobytes()):
            return False
    return True


def results_of(function, valid):
    """One call per valid argument set; what each call gave."""
    got = []
    for args, kwargs in valid:
        result = function(*args, **kwargs)
        # _tmatrix returns 0 or None and writes into its first argument.
        got.append(snapshot({"out": args[0]} if result in (0, None) else result))
    return got


def run(name, builder, calls, rng):
    function, valid, errors = builder(rng)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)  # a valid set must not warn either
        before = results_of(function, valid)
    wrong = []
    raised = 0

    def loop(start, stop):
        nonlocal raised
        for i in range(start, stop):
            if i % ERROR_EVERY == ERROR_EVERY - 1:
                args, kwargs, expected = errors[(i // ERROR_EVERY) % len(errors)]
                try:
                    function(*args, **kwargs)
                except expected:
                    raised += 1
                except Exception as error:  # noqa: BLE001 - every other type is a finding
                    wrong.append(f"call {i}: {type(error).__name__} instead of {expected.__name__}: {error}")
                else:
                    wrong.append(f"call {i}: no {expected.__name__}")
            else:
                args, kwargs = valid[i % len(valid)]
                function(*args, **kwargs)

    warm = min(WARMUP_CALLS, calls // 10)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        start = time.perf_counter()
        loop(0, warm)
        elapsed = time.perf_counter() - start
        gc.collect()
        rss_warm = rss_mib()
        start = time.perf_counter()
        loop(warm, calls)
        elapsed += time.perf_counter() - start
    gc.collect()
    rss_end = rss_mib()
    after = results_of(function, valid)
    drifted = sum(not same_bits(a, b) for a, b in zip(before, after))
    growth = rss_end - rss_warm
    return dict(name=name, calls=calls, warm=warm, rss_warm=rss_warm, rss_end=rss_end, growth=growth,
                per_call=growth * 2**20 / max(1, calls - warm), rate=calls / elapsed, raised=raised,
                expected_errors=calls // ERROR_EVERY,
                wrong=wrong, drifted=drifted, sets=len(valid))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=float, default=1e6,
                        help="calls of each _tmatrix function (default 1e6); the batch entry points get a tenth")
    args = parser.parse_args()
    calls = int(args.calls)
    if calls < 10:
        parser.error("--calls must be at least 10")
    rng = np.random.default_rng(20240611)
    plan = [("_tmatrix.tmatrix_porosity", porosity_cases, calls),
            ("_tmatrix.tmatrix_porosity_noscenario", noscenario_cases, calls),
            ("tmatrix.compute", compute_cases, calls // 10),
            ("tmatrix._core.compute", core_cases, calls // 10)]
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, tmatrix {tmatrix.__version__}; "
          f"every {ERROR_EVERY}th call raises; RSS in MiB")
    header = (f"{'function':<38}{'calls':>9}{'RSS@warm':>10}{'RSS end':>9}{'growth':>8}{'B/call':>8}"
              f"{'calls/s':>10}{'errors':>8}")
    print(header)
    rows = []
    for name, builder, count in plan:
        row = run(name, builder, count, rng)
        rows.append(row)
        print(f"{name:<38}{row['calls']:>9}{row['rss_warm']:>10.1f}{row['rss_end']:>9.1f}{row['growth']:>8.2f}"
              f"{row['per_call']:>8.2f}{row['rate']:>10,.0f}{row['raised']:>8}", flush=True)
    print(f"(RSS@warm: after the first {rows[0]['warm']} calls of the _tmatrix functions and "
          f"{rows[-1]['warm']} of the batch entry points)")

    problems = []
    for row in rows:
        if row["growth"] > GROWTH_LIMIT_MIB:
            problems.append(f"{row['name']} grew by {row['growth']:.2f} MiB ({row['per_call']:.1f} bytes per call)")
        if row["wrong"]:
            problems.append(f"{row['name']}: {len(row['wrong'])} error calls went wrong, first: {row['wrong'][0]}")
        if row["raised"] != row["expected_errors"]:
            problems.append(f"{row['name']}: {row['raised']} of {row['expected_errors']} error calls raised")
        if row["drifted"]:
            problems.append(f"{row['name']}: {row['drifted']} of {row['sets']} argument sets changed their result")
    if problems:
        print("verdict: FAIL - " + "; ".join(problems))
        return 1
    print(f"verdict: OK - no entry point grew by more than {GROWTH_LIMIT_MIB} MiB after the warm-up "
          f"(largest {max(r['growth'] for r in rows):.2f} MiB), every error call raised its documented type, "
          f"and all {sum(r['sets'] for r in rows)} argument sets gave bit-identical results before and after")
    return 0


if __name__ == "__main__":
    sys.exit(main())
