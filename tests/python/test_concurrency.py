"""Calls from several Python threads, the interpreter lock, and Ctrl-C during a long call.

`_tmatrix` holds the interpreter lock for a whole call, so calls from Python
threads are serialised; `tmatrix._core.compute` (behind `tmatrix.compute`)
releases it while its worker threads run, so its calls overlap with each
other and with any Python code. Either way a call must depend on its own
arguments only, and a SIGINT arriving during a call must neither crash the
process nor cut the computation short.
"""

import functools
import json
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import _tmatrix
import tmatrix
from tmatrix import _core

MINERALS = np.array([[70.8e9, 30.3e9, 2710.0], [37.0e9, 44.0e9, 2650.0], [94.9e9, 45.0e9, 2870.0],
                     [21.0e9, 7.0e9, 2600.0]])
FLUIDS = np.array([[2.7e9, 1050.0, 100.0, 1.0], [1.0e9, 800.0, 10.0, 5.0], [0.05e9, 150.0, 1000.0, 0.02]])
SHAPES = [([0.9, 0.1], [0.9, 0.1]), ([0.9, 0.1, 0.01], [0.8, 0.19, 0.01]), ([0.58, 0.027], [0.85, 0.15]),
          ([0.9, 0.1, 0.01, 0.001], [0.689, 0.3, 0.01, 0.001])]


def assert_identical(expected, got):
    """Same keys, and every value the same array bit for bit (NaN and -0.0 included)."""
    assert expected.keys() == got.keys()
    for key in expected:
        a, b = np.asarray(expected[key]), np.asarray(got[key])
        assert (a.dtype, a.shape) == (b.dtype, b.shape), key
        assert a.tobytes() == b.tobytes(), f"{key} differs"


def log(n, seed, first_mineral=0):
    """A well log of n samples: runs of 7 samples of one mineral, so that runs
    straddle the boundaries between the worker threads' ranges, where the
    tensors shared along a run are computed afresh."""
    rng = np.random.default_rng(seed)
    mineral = MINERALS[(first_mineral + np.arange(n) // 7) % len(MINERALS)]
    fluid = FLUIDS[(seed + np.arange(n) // 11) % len(FLUIDS)]
    return dict(mineral=np.ascontiguousarray(mineral), fluid=np.ascontiguousarray(fluid),
                porosity=rng.uniform(0.02, 0.3, n), connected=rng.uniform(0.0, 1.0, n),
                aligned=rng.uniform(0.0, 0.6, n), angle=rng.uniform(0.0, 90.0, n))


def compat_calls(k, n=24):
    """What thread k computes with both `_tmatrix` functions: inputs of its own
    (mineral runs, fluid, scenario, frequency, angle, shares and pore sets all
    differ between threads), a call that must fail, and the results as a dict."""
    samples = log(n, seed=k, first_mineral=k)
    scenario, frequency, angle = 1 + k, 10.0 ** (1 + k), 10.0 + 20.0 * k
    alpha, v = (np.array(s) for s in SHAPES[k])
    counts = np.full(n, len(alpha), dtype=np.int32)
    alphas, vs = np.tile(alpha, n), np.tile(v, n)

    def run():
        out_scenario, out_explicit = np.empty((n, 4)), np.empty((n, 4))
        _tmatrix.tmatrix_porosity(out_scenario, n, samples["mineral"], samples["fluid"], samples["porosity"],
                                  scenario, frequency, angle, k / 4.0, (3 - k) / 4.0)
        # One pore set and one share pair per sample.
        _tmatrix.tmatrix_porosity_noscenario(out_explicit, n, samples["mineral"], samples["fluid"],
                                             samples["porosity"], alphas, vs, counts, n, frequency, angle,
                                             samples["connected"], samples["aligned"], n)
        with pytest.raises(RuntimeError, match="frequency must be positive"):
            _tmatrix.tmatrix_porosity(np.empty((n, 4)), n, samples["mineral"], samples["fluid"],
                                      samples["porosity"], scenario, -frequency, angle, 0.5, 0.5)
        return {"scenario": out_scenario, "explicit": out_explicit}

    return run


@pytest.fixture
def switch_interval():
    """Sets the interpreter's thread switch interval for one test."""
    old = sys.getswitchinterval()
    yield sys.setswitchinterval
    sys.setswitchinterval(old)


def test_python_threads_calling_the_compatibility_module_get_their_own_results(switch_interval):
    threads, rounds = 4, 40
    jobs = [compat_calls(k) for k in range(threads)]
    alone = [job() for job in jobs]  # each thread's calls, one thread at a time
    # Switch threads as often as the interpreter can, so that consecutive calls
    # come from different threads with different inputs: any state one call
    # left behind for the next (a cache, a static buffer) would show.
    switch_interval(1e-6)
    start = threading.Barrier(threads)

    def worker(job):
        start.wait()
        return [job() for _ in range(rounds)]

    with ThreadPoolExecutor(threads) as pool:
        together = list(pool.map(worker, jobs))
    for expected, runs in zip(alone, together):
        for got in runs:
            assert_identical(expected, got)


def api_inputs(n, seed):
    samples = log(n, seed)
    mineral, fluid = samples["mineral"], samples["fluid"]
    return dict(mineral_bulk_modulus=mineral[:, 0:1], mineral_shear_modulus=mineral[:, 1:2],
                mineral_density=mineral[:, 2:3], fluid_bulk_modulus=fluid[:, 0:1], fluid_density=fluid[:, 1:2],
                permeability=fluid[:, 2:3], viscosity=fluid[:, 3:4], porosity=samples["porosity"][:, None],
                connected=samples["connected"][:, None], aligned=samples["aligned"][:, None],
                angle=samples["angle"][:, None], scenario=3, frequency=[10.0, 1e3, 1e6], stiffness=True)


def api_call(n, seed):
    kwargs = api_inputs(n, seed)
    return lambda threads: vars(tmatrix.compute(**kwargs, threads=threads))


def core_call(n, seed):
    samples = log(n, seed)
    alpha, fractions = _core.scenario_shapes(4)
    # One frequency axis per sample.
    frequency = 10.0 ** np.random.default_rng(seed).uniform(0.0, 7.0, (n, 2))
    return lambda threads: _core.compute(**samples, aspect_ratios=alpha, fractions=fractions, frequency=frequency,
                                         threads=threads, reduced=True, waves=True, stiffness=True)


@pytest.mark.parametrize("make_call", [api_call, core_call], ids=["tmatrix.compute", "_core.compute"])
def test_threaded_batch_calls_equal_one_thread_while_other_python_threads_work(make_call):
    call = make_call(20_000, seed=1)
    expected = call(1)
    other_api, other_compat = api_call(3_000, seed=2), compat_calls(1)
    other_api_expected, other_compat_expected = other_api(1), other_compat()
    stop = threading.Event()

    def pure_python():
        total = 0
        while not stop.is_set():
            total = sum(i * i for i in range(2000))
            yield total == 1999 * 2000 * 3999 // 6

    def api_loop():
        while not stop.is_set():
            assert_identical(other_api_expected, other_api(2))
            yield True

    def compat_loop():
        while not stop.is_set():
            assert_identical(other_compat_expected, other_compat())
            yield True

    loops = [pure_python, pure_python, api_loop, compat_loop]
    ready = [threading.Event() for _ in loops]

    def background(loop, ready):
        rounds = 0
        for ok in loop():
            assert ok
            rounds += 1
            ready.set()
        return rounds

    with ThreadPoolExecutor(len(loops)) as pool:
        futures = [pool.submit(background, loop, event) for loop, event in zip(loops, ready)]
        try:
            # Every other thread has done its work at least once, so all of
            # them are busy while the calls below run.
            for event, future in zip(ready, futures):
                while not event.wait(0.05):
                    if future.done():
                        future.result()  # raises what went wrong there
            for threads in (2, 3, 0):
                assert_identical(expected, call(threads))
        finally:
            stop.set()
        assert all(future.result() >= 1 for future in futures)


def random_log(n, seed=3):
    """n samples with a mineral of their own each, so that no work is shared between samples."""
    rng = np.random.default_rng(seed)
    mineral = rng.dirichlet(np.ones(3), n) @ MINERALS[:3]
    return mineral, np.tile(FLUIDS[0], (n, 1)), rng.uniform(0.02, 0.3, n)


def long_core_call():
    mineral, fluid, phi = random_log(100_000)
    n = len(phi)
    alpha, fractions = _core.scenario_shapes(4)
    args = (mineral, fluid, phi, np.full(n, 0.5), np.full(n, 0.25), np.full(n, 30.0), alpha, fractions,
            np.array([1e4]), 1, False, True, False)
    return functools.partial(_core.compute, *args)  # arguments that need no conversion


def long_scenario_call():
    mineral, fluid, phi = random_log(20_000)
    return functools.partial(_tmatrix.tmatrix_porosity, np.empty((len(phi), 4)), len(phi), mineral, fluid, phi, 4,
                             1e4, 30.0, 0.5, 0.25)


def long_explicit_call():
    mineral, fluid, phi = random_log(20_000)
    n = len(phi)
    return functools.partial(_tmatrix.tmatrix_porosity_noscenario, np.empty((n, 4)), n, mineral, fluid, phi,
                             np.array(SHAPES[3][0]), np.array(SHAPES[3][1]), np.array([4], dtype=np.int32), 1, 1e4,
                             30.0, np.array([0.5]), np.array([0.25]), 1)


@pytest.mark.parametrize("make_call, releases", [
    (long_core_call, True),
    (long_scenario_call, False),    # holds the lock by design
    (long_explicit_call, False),
], ids=["_core.compute", "tmatrix_porosity", "tmatrix_porosity_noscenario"])
def test_only_the_batch_core_lets_other_python_threads_run_during_a_call(make_call, releases, switch_interval):
    call = make_call()
    # With a switch interval far longer than the call the interpreter never
    # takes the lock from the main thread, so the helper below runs only when
    # the main thread gives the lock up: inside the call if the call releases
    # it, otherwise at the join after the call.
    switch_interval(10.0)
    state = {"returned": False, "seen": None}
    ready, go = threading.Event(), threading.Event()

    def helper():
        ready.set()
        go.wait()
        state["seen"] = state["returned"]

    thread = threading.Thread(target=helper)
    thread.start()
    ready.wait()  # the helper holds the lock until it blocks in go.wait()
    go.set()
    call()
    state["returned"] = True
    thread.join()
    assert state["seen"] is (not releases)


# The child of the Ctrl-C tests: one long call of `entry`, with Python's own
# SIGINT handler ("default": raise KeyboardInterrupt) or one that only records
# where the interpreter ran it and how many threads the process had then
# ("record"), so that the call can return its results after the signal. It
# prints "ready", waits for the parent's go, and ends with a REPORT line. The
# out array of tmatrix_porosity is a file the parent maps too, so the parent
# sees the rows as they are written.
CHILD = r"""
import json, linecache, os, signal, sys, traceback
import numpy as np
import _tmatrix, tmatrix

entry, mode, n, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
rng = np.random.default_rng(3)
w = rng.dirichlet(np.ones(3), n)
mineral = w[:, :1] * [70.8e9, 30.3e9, 2710.0] + w[:, 1:2] * [37.0e9, 44.0e9, 2650.0] + w[:, 2:] * [94.9e9, 45.0e9, 2870.0]
fluid = np.tile([2.7e9, 1050.0, 100.0, 1.0], (n, 1))
phi = rng.uniform(0.02, 0.3, n)
frequency = [10.0, 1e3, 1e5, 1e7]


def api(s=slice(None)):                      # every sample, or the samples of slice s
    return dict(mineral_bulk_modulus=mineral[s, 0:1], mineral_shear_modulus=mineral[s, 1:2],
                mineral_density=mineral[s, 2:3], fluid_bulk_modulus=2.7e9, fluid_density=1050.0,
                permeability=100.0, viscosity=1.0, porosity=phi[s, None], scenario=4, connected=0.5,
                aligned=0.25, frequency=frequency, angle=30.0, threads=2)


if entry == "compute":
    def call():
        return tmatrix.compute(**api())

    def complete(r):
        # Every velocity computed, and a few samples equal to the sample computed alone.
        for i in (0, n // 2, n - 1):
            one = tmatrix.compute(**api(slice(i, i + 1)))
            for k in ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv"):
                if not np.array_equal(getattr(r, k)[i], getattr(one, k)[0]):
                    return False
        return bool(np.isfinite(r.vp).all())
else:
    out = np.memmap(path, dtype=np.float64, mode="w+", shape=(n, 4))
    out[:] = -1.0                             # no result is negative
    out.flush()

    def call():
        return _tmatrix.tmatrix_porosity(out, n, mineral, fluid, phi, 4, 1e4, 30.0, 0.5, 0.25)

    def complete(_):
        rows = []
        for i in (0, n // 2, n - 1):
            row = np.empty(4)
            _tmatrix.tmatrix_porosity(row, 1, mineral[i], fluid[i], phi[i:i + 1], 4, 1e4, 30.0, 0.5, 0.25)
            rows.append(np.array_equal(row, out[i]))
        return bool((out != -1.0).all()) and all(rows)


def threads():
    return len(os.listdir("/proc/self/task"))


handled = []
if mode == "default":
    # Python installs this handler at start-up, but not when the process
    # starts with SIGINT ignored, as a shell starts background jobs.
    signal.signal(signal.SIGINT, signal.default_int_handler)
else:
    def record(signum, frame):
        code = frame.f_code
        handled.append([os.path.basename(code.co_filename), code.co_name,
                        linecache.getline(code.co_filename, frame.f_lineno).strip(), threads() - before])
    signal.signal(signal.SIGINT, record)


def report(**fields):
    print("REPORT " + json.dumps(fields), flush=True)


before = threads()
print("ready", flush=True)
sys.stdin.readline()
try:
    result = call()
except KeyboardInterrupt as error:
    where = traceback.extract_tb(error.__traceback__)[-1]
    report(raised=[os.path.basename(where.filename), where.name, where.line],
           complete=complete(None) if entry == "tmatrix_porosity" else None)
    raise
report(raised=None, handled=handled, complete=complete(result))
"""


def native_call_running(child, entry, path, baseline_tasks):
    """Whether the child is inside the native code of its call."""
    if entry == "compute":
        # The batch core's worker thread (threads=2) exists only while the core runs.
        return len(os.listdir(f"/proc/{child.pid}/task")) > baseline_tasks
    # _tmatrix writes the rows in order: the first one is written once the call computes.
    return np.memmap(path, dtype=np.float64, mode="r", shape=(1, 4))[0, 0] != -1.0


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="watches the child's threads in /proc")
@pytest.mark.parametrize("entry, mode, samples, raised_at", [
    # The interrupt is raised in tmatrix.compute at the line calling the
    # core, once the core has returned; the results of the call are lost.
    ("compute", "default", 250_000, ["_compute.py", "compute", "out = _core.compute("]),
    # The same signal with a handler that does not raise: the handler ran
    # there, when the core's worker thread had ended, and the call returns
    # complete results.
    ("compute", "record", 250_000, ["_compute.py", "compute", "out = _core.compute("]),
    # The interrupt is raised once the call returned; the caller's array
    # holds every result.
    ("tmatrix_porosity", "default", 400_000,
     ["child.py", "call", "return _tmatrix.tmatrix_porosity(out, n, mineral, fluid, phi, 4, 1e4, 30.0, 0.5, 0.25)"]),
])
def test_ctrl_c_during_a_long_call_takes_effect_when_the_call_returns(entry, mode, samples, raised_at, tmp_path):
    path, script = str(tmp_path / "out.f64"), tmp_path / "child.py"  # a file, for the lines in tracebacks
    script.write_text(CHILD)
    child = subprocess.Popen([sys.executable, str(script), entry, mode, str(samples), path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n", child.communicate()[1]
        baseline_tasks = len(os.listdir(f"/proc/{child.pid}/task"))
        child.stdin.write("go\n")
        child.stdin.flush()
        while not native_call_running(child, entry, path, baseline_tasks):
            assert child.poll() is None, "the child ended before its call was seen running"
            time.sleep(0.001)
        child.send_signal(signal.SIGINT)
        rest, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    lines = rest.splitlines()
    assert lines and lines[-1].startswith("REPORT "), f"no report; stderr:\n{err}"
    report = json.loads(lines[-1][len("REPORT "):])

    for sign in ("Fatal Python error", "terminate called", "Segmentation fault", "Aborted"):
        assert sign not in err
    if mode == "default":
        # Raised where the call returns to Python, after the whole computation;
        # uncaught, it ends the process by SIGINT, as Ctrl-C should.
        assert report["raised"] == raised_at
        assert err.rstrip().endswith("KeyboardInterrupt"), err
        assert child.returncode == -signal.SIGINT
    else:
        # Handled once, at the line calling the core, with no thread more than before the call.
        assert (report["raised"], report["handled"], child.returncode) == (None, [raised_at + [0]], 0), err
    if entry == "tmatrix_porosity":
        written = np.memmap(path, dtype=np.float64, mode="r", shape=(samples, 4))
        assert (written != -1.0).all()  # seen by this process, not only by the child
    assert report["complete"] is (None if (entry, mode) == ("compute", "default") else True)
