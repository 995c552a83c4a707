"""Throughput and memory of the T-matrix sample loops.

For each configuration and size it prints the median throughput in samples/s
over several repetitions with its spread (min and max), and the peak resident
memory the call needed on top of the caller's arrays. Every configuration runs
in a fresh subprocess so that the memory figures are its own. Before timing,
the results of a few samples are checked against a straightforward
recomputation: the same samples computed one call per sample.

The samples imitate a well log: runs of one mineral (calcite, quartz,
dolomite), brine, porosity between 0.02 and 0.30. `--minerals random` gives
every sample its own mineral instead (the worst case for reuse between
samples). The last three configurations start from what a petrophysical log
holds instead (mineral volumes, porosity, water saturation, depth): building
the host and the fluid from it (hydrostatic pressure, geothermal temperature,
Hill average of quartz, calcite and clay, Batzle-Wang brine and gas, Wood
mixture), CO2 from its table at the same pressures and temperatures, and
tmatrix.compute on the rocks so built, every sample a different mineral and
fluid.

The compute-stressed configurations run the model with pores under
effective stress (tmatrix.stress), and the run ends with their throughput
as a share of the unstressed core's (batch-scenario3-threads1, the same
samples) when both were run.

`--scaling` measures instead how tmatrix.compute scales with its threads:
scenario 3, shares (0.5, 0.25), every sample its own mineral (4 x 10^6 samples
by default), the repetitions of each thread count interleaved. It prints the
median throughput of tmatrix.compute and of the core alone on each thread
count and their ratio to one thread, checks that every thread count gives the
same results bit for bit, and measures in a fresh subprocess the peak memory
of a call with stiffness=True against the bytes of its result (the resident
set's peak above the inputs, after resetting it through
/proc/self/clear_refs, and the peak NumPy allocations tracemalloc sees).
`--cpus` pins the run to a set of cores (as taskset does), for a machine
shared with other work; `--stress-law` runs the scaling under a stress law
(whose pore sets are built on the same threads).

Run:  .venv/bin/python benchmarks/throughput.py [--sizes 1e3 1e5 1e6] [--repeat 5]
      .venv/bin/python benchmarks/throughput.py --scaling [--samples 4e6] [--threads 1 8] [--cpus 0-7]
                                                [--stress-law closure]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

CONFIGS = {
    "scenario1-isolated-random": "tmatrix_porosity, scenario 1, shares (0, 0)",
    "scenario3-mixed": "tmatrix_porosity, scenario 3, shares (0.5, 0.25)",
    "scenario4-connected-aligned": "tmatrix_porosity, scenario 4, shares (1, 1)",
    "explicit-per-sample-3-families": "tmatrix_porosity_noscenario, a set and share pair per sample, 3 families",
    "batch-scenario3-threads1": "tmatrix._core.compute, scenario 3, shares (0.5, 0.25), 1 thread",
    "batch-scenario3-threads2": "tmatrix._core.compute, scenario 3, shares (0.5, 0.25), 2 threads",
    "batch-per-sample-3-families-threads1": "tmatrix._core.compute, a set per sample, 3 families, 1 thread",
    "batch-stressed-closure-threads1": "tmatrix._core: scenario 3's pore sets under the closure law at an effective "
                                       "stress per sample, then compute as batch-scenario3-threads1",
    "batch-stressed-exponential-threads1": "tmatrix._core: the same under the exponential law",
    "compute-scenario3-threads1": "tmatrix.compute, scenario 3, shares (0.5, 0.25), 1 thread (the unstressed model)",
    "compute-stressed-closure-threads1": "tmatrix.compute, scenario 3 under the closure law, an effective stress "
                                         "per sample, 1 thread",
    "compute-stressed-exponential-threads1": "tmatrix.compute, scenario 3 under the exponential law, an effective "
                                             "stress per sample, 1 thread",
    "numpy-scenario3": "benchmarks/numpy_reference.py, scenario 3, shares (0.5, 0.25), vectorised NumPy in blocks of "
                       "10^4 samples (exact plane-wave velocities)",
    "dask-localcluster-2workers": "tmatrix.dask.compute, scenario 3, shares (0.5, 0.25), 2 worker processes",
    "rock-and-fluid-from-log": "tmatrix.rocks.hill_average of 3 minerals, Batzle-Wang brine and gas, Wood mixture",
    "co2-table": "tmatrix.fluids.co2_properties, interpolation table",
    "compute-log-rock-threads1": "tmatrix.compute on the rock and fluid built from the log, scenario 3, 1 thread",
    "fit-2-parameters-threads1": "tmatrix.fit of the crack share and the stiff pores' aspect ratio to vp and vs of "
                                 "the example well, best points only, 1 thread",
    "fit-2-parameters-posterior-threads1": "the same fit with the posterior (mean, spread, quantiles, modes), "
                                           "1 thread",
}
# The configurations that build or use rocks and fluids from log curves.
FROM_LOG = ("rock-and-fluid-from-log", "co2-table", "compute-log-rock-threads1", "fit-2-parameters-threads1",
            "fit-2-parameters-posterior-threads1")
# Model evaluations per sample of the last fit run in this process (printed beside its throughput).
EVALUATIONS = []

MINERALS = np.array([[70.8e9, 30.3e9, 2710.0], [37.0e9, 44.0e9, 2650.0], [94.9e9, 45.0e9, 2870.0]])
BRINE = np.array([2.7e9, 1050.0, 100.0, 1.0])


def make_samples(n, minerals, seed=1):
    rng = np.random.default_rng(seed)
    if minerals == "log":
        run = max(1, n // 20)
        mineral = MINERALS[(np.arange(n) // run) % len(MINERALS)]
    else:
        mix = rng.dirichlet(np.ones(len(MINERALS)), size=n)
        mineral = mix @ MINERALS
    fluid = np.tile(BRINE, (n, 1))
    phi = rng.uniform(0.02, 0.30, n)
    return np.ascontiguousarray(mineral), fluid, phi


def explicit_sets(n, seed=2):
    rng = np.random.default_rng(seed)
    alpha = np.column_stack([rng.uniform(0.5, 1.0, n), rng.uniform(0.05, 0.2, n), rng.uniform(1e-3, 1e-2, n)])
    v = rng.dirichlet(np.ones(3), size=n)
    counts = np.full(n, 3, dtype=np.int32)
    con = rng.uniform(0.0, 1.0, n)
    ani = rng.uniform(0.0, 1.0, n)
    return alpha.ravel(), v.ravel(), counts, con, ani


def log_curves(n, seed=3):
    """What a petrophysical log holds: mineral volumes, porosity, saturation, depth."""
    rng = np.random.default_rng(seed)
    volumes = rng.dirichlet([4.0, 2.0, 1.0], size=n).T  # quartz, calcite, clay
    depth = rng.uniform(1000.0, 3500.0, n)
    return dict(volumes=volumes, porosity=rng.uniform(0.02, 0.30, n), sw=rng.uniform(0.2, 1.0, n), depth=depth)


def rock_and_fluid(curves, lo, hi):
    from tmatrix.conditions import geothermal_temperature, hydrostatic_pressure
    from tmatrix.fluids import brine_properties, gas_properties, wood_mixture
    from tmatrix.materials import CALCITE, CLAY, QUARTZ
    from tmatrix.rocks import hill_average

    depth = curves["depth"][lo:hi]
    p, t = hydrostatic_pressure(depth=depth), geothermal_temperature(depth=depth)
    host = hill_average(minerals=[QUARTZ, CALCITE, CLAY], fractions=list(curves["volumes"][:, lo:hi]))
    brine = brine_properties(temperature=t, pressure=p, salinity=0.05)
    gas = gas_properties(temperature=t, pressure=p, gas_gravity=0.65)
    sw = curves["sw"][lo:hi]
    return host, wood_mixture(fluids=[brine, gas], saturations=[sw, 1.0 - sw])


def example_fit_runner(n, posterior=False):
    """tmatrix.fit on the example well's samples, repeated to n samples."""
    from tmatrix import io as well_io
    from tmatrix import model as model_file
    from tmatrix.fit import fit

    data = Path(__file__).resolve().parent.parent / "python" / "tmatrix" / "data"
    log = well_io.read_log(str(data / "example_well.las"))
    ev = model_file.evaluate(model_file.read_model(data / "example_model.toml"), log)
    reps = -(-n // len(log))
    per_sample = {k: np.tile(np.where(ev.skipped, np.nan, v), reps)[:n] for k, v in ev.per_sample.items()}
    vp = np.tile(well_io.curve_in_si(log, "DT", "slowness"), reps)[:n]
    vs = np.tile(well_io.curve_in_si(log, "DTS", "slowness"), reps)[:n]
    fixed = dict(ev.fixed)
    fixed.pop("scenario")
    free = {"fraction[2]": (0.0, 0.06), "aspect_ratio[0]": (0.3, 1.0)}

    def run(out, lo=0, hi=n):
        r = fit(targets={"vp": vp[lo:hi], "vs": vs[lo:hi]}, free=free, aspect_ratios=[0.9, 0.1, 0.01],
                fractions=[0.8, 0.19, 0.01], threads=1, posterior=posterior,
                **{k: v[lo:hi] for k, v in per_sample.items()}, **fixed)
        out[:, 0], out[:, 1] = r.parameters["fraction[2]"], r.parameters["aspect_ratio[0]"]
        if posterior:
            out[:, 2], out[:, 3] = r.p50["fraction[2]"], r.std["fraction[2]"]
        else:
            out[:, 2], out[:, 3] = r.modelled["vp"], r.modelled["vs"]
        if hi - lo == n:
            EVALUATIONS.append(r.evaluations)
    return run


def from_log_runner(config, n):
    if config.startswith("fit-2-parameters"):
        return example_fit_runner(n, posterior="posterior" in config)
    curves = log_curves(n)
    if config == "rock-and-fluid-from-log":
        def run(out, lo=0, hi=n):
            host, fluid = rock_and_fluid(curves, lo, hi)
            out[:, 0], out[:, 1], out[:, 2], out[:, 3] = (host.bulk_modulus, host.shear_modulus, fluid.bulk_modulus,
                                                          fluid.density)
        return run
    if config == "co2-table":
        from tmatrix.conditions import geothermal_temperature, hydrostatic_pressure
        from tmatrix.fluids import co2_properties

        p, t = hydrostatic_pressure(depth=curves["depth"]), geothermal_temperature(depth=curves["depth"])
        co2_properties(temperature=t[:2], pressure=p[:2])  # the table is built once per process, not timed

        def run(out, lo=0, hi=n):
            co2 = co2_properties(temperature=t[lo:hi], pressure=p[lo:hi])
            out[:, 0], out[:, 1], out[:, 2], out[:, 3] = co2.density, co2.bulk_modulus, co2.velocity, co2.viscosity
        return run
    import tmatrix

    host, fluid = rock_and_fluid(curves, 0, n)
    rock = {**host.as_kwargs(), **fluid.as_kwargs()}

    def run(out, lo=0, hi=n):
        r = tmatrix.compute(**{k: v[lo:hi] for k, v in rock.items()}, permeability=100.0,
                            porosity=curves["porosity"][lo:hi], scenario=3, connected=0.5, aligned=0.25,
                            frequency=1e4, threads=1)
        out[:, 0], out[:, 1], out[:, 2], out[:, 3] = r.vp, r.vsv, r.vsh, r.density
    return run


def runner(config, n, minerals):
    """A function computing samples lo..hi-1 into `out` (hi - lo rows)."""
    import _tmatrix

    if config in FROM_LOG:
        return from_log_runner(config, n)

    mineral, fluid, phi = make_samples(n, minerals)
    shares = {"scenario1-isolated-random": (1, 0.0, 0.0), "scenario3-mixed": (3, 0.5, 0.25),
              "scenario4-connected-aligned": (4, 1.0, 1.0)}
    if config.startswith("dask-"):
        import dask.array as da
        import distributed

        import tmatrix.dask

        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                           dashboard_address=None)
        client = distributed.Client(cluster)
        client.wait_for_workers(2)

        def run(out, lo=0, hi=n):
            m = hi - lo
            chunk = max(1, -(-m // 8))  # eight chunks, four per worker
            r = tmatrix.dask.compute(
                mineral_bulk_modulus=da.from_array(mineral[lo:hi, 0], chunks=chunk),
                mineral_shear_modulus=da.from_array(mineral[lo:hi, 1], chunks=chunk),
                mineral_density=da.from_array(mineral[lo:hi, 2], chunks=chunk),
                fluid_bulk_modulus=fluid[0, 0], fluid_density=fluid[0, 1], permeability=fluid[0, 2],
                viscosity=fluid[0, 3], porosity=da.from_array(phi[lo:hi], chunks=chunk), scenario=3,
                connected=0.5, aligned=0.25, frequency=50.0, angle=30.0)
            out[:, 0], out[:, 1], out[:, 2], out[:, 3] = client.compute([r.vp, r.vsv, r.vsh, r.density], sync=True)
        return run
    if config == "numpy-scenario3":
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        import numpy_reference

        def run(out, lo=0, hi=n):
            for start in range(lo, hi, 10000):
                stop = min(hi, start + 10000)
                r = numpy_reference.evaluate(mineral[start:stop], fluid[start:stop], phi[start:stop], 50.0, 30.0)
                out[start - lo:stop - lo, :3] = r["velocity"]
                out[start - lo:stop - lo, 3] = r["density"]
        return run
    if config.startswith("compute-"):
        import tmatrix

        stress = {}
        if "stressed" in config:
            # Depleted and undepleted samples: 10 to 40 MPa of effective stress about a reference of 20 MPa.
            rng = np.random.default_rng(4)
            stress = dict(stress_law=config.split("-")[2], confining_pressure=60e6,
                          pore_pressure=rng.uniform(20e6, 50e6, n), reference_stress=20e6, decay_pressure=10e6)

        def run(out, lo=0, hi=n):
            s = {k: (v[lo:hi] if isinstance(v, np.ndarray) else v) for k, v in stress.items()}
            r = tmatrix.compute(mineral_bulk_modulus=mineral[lo:hi, 0], mineral_shear_modulus=mineral[lo:hi, 1],
                                mineral_density=mineral[lo:hi, 2], fluid_bulk_modulus=fluid[lo:hi, 0],
                                fluid_density=fluid[lo:hi, 1], permeability=fluid[lo:hi, 2],
                                viscosity=fluid[lo:hi, 3], porosity=phi[lo:hi], scenario=3, connected=0.5,
                                aligned=0.25, frequency=50.0, angle=30.0, threads=1, **s)
            out[:, 0], out[:, 1], out[:, 2], out[:, 3] = r.vp, r.vsv, r.vsh, r.density
        return run
    if config.startswith("batch-"):
        from tmatrix import _core

        threads = int(config[-1])
        alpha, fractions = _core.scenario_shapes(3)
        con, ani, angle = np.full(n, 0.5), np.full(n, 0.25), np.full(n, 30.0)
        frequency = np.array([50.0])
        per_sample = "per-sample" in config
        if per_sample:  # a different set in every sample: (n, 3) rows
            flat_alpha, flat_v = explicit_sets(n)[:2]
            alpha, fractions = flat_alpha.reshape(n, 3), flat_v.reshape(n, 3)
        if "stressed" in config:
            # The samples and stresses of the compute-stressed configurations.
            change = np.random.default_rng(4).uniform(20e6, 50e6, n)
            change = (60e6 - change) - 20e6
            law = config.split("-")[2]
            if law == "closure":
                sets, parameters = _core.closure_pore_sets, (mineral[:, 0].copy(), mineral[:, 1].copy())
            else:
                sets, parameters = _core.exponential_pore_sets, (np.full(n, 10e6), np.full(n, 0.01))

            def run(out, lo=0, hi=n):
                p = sets(change[lo:hi], *(x[lo:hi] for x in parameters), phi[lo:hi], alpha, fractions)
                a = alpha if law == "exponential" else p["aspect_ratios"]
                r = _core.compute(mineral[lo:hi], fluid[lo:hi], p["porosity"], con[lo:hi], ani[lo:hi],
                                  angle[lo:hi], a, p["fractions"], frequency, threads, True, False, False)
                out[:, :3] = r["velocities"][:, 0, :]
                out[:, 3] = r["density"]
            return run

        def run(out, lo=0, hi=n):
            a, v = (alpha[lo:hi], fractions[lo:hi]) if per_sample else (alpha, fractions)
            r = _core.compute(mineral[lo:hi], fluid[lo:hi], phi[lo:hi], con[lo:hi], ani[lo:hi], angle[lo:hi],
                              a, v, frequency, threads, True, False, False)
            out[:, :3] = r["velocities"][:, 0, :]
            out[:, 3] = r["density"]
        return run
    if config in shares:
        scenario, con, ani = shares[config]

        def run(out, lo=0, hi=n):
            _tmatrix.tmatrix_porosity(out, hi - lo, mineral[lo:hi], fluid[lo:hi], phi[lo:hi], scenario,
                                      50.0, 30.0, con, ani)
    else:
        alpha, v, counts, con, ani = explicit_sets(n)

        def run(out, lo=0, hi=n):
            m = hi - lo
            _tmatrix.tmatrix_porosity_noscenario(out, m, mineral[lo:hi], fluid[lo:hi], phi[lo:hi],
                                                 alpha[3 * lo:3 * hi], v[3 * lo:3 * hi], counts[lo:hi], m, 50.0,
                                                 30.0, con[lo:hi], ani[lo:hi], m)
    return run


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(config, n, repeat, minerals):
    run = runner(config, n, minerals)
    out = np.zeros((n, 4))
    # Check a few samples against one call per sample.
    run(out)
    for i in sorted({0, n // 3, n // 2, n - 1}):
        single = np.zeros((1, 4))
        run(single, i, i + 1)
        if not np.array_equal(single[0], out[i], equal_nan=True):
            raise SystemExit(f"{config}: sample {i} differs from its own recomputation")
    out[:] = 0.0
    base = rss_kib("VmRSS")
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        run(out)
        times.append(time.perf_counter() - t0)
    peak = rss_kib("VmHWM")
    rates = [n / t for t in times]
    print(json.dumps({"rates": rates, "extra_mib": max(0, peak - base) / 1024,
                      "evaluations": EVALUATIONS[-1] if EVALUATIONS else None}))


def scaling_inputs(n, law=None):
    """tmatrix.compute's arguments for n samples of scenario 3, every sample its own mineral; with a stress law,
    the effective stresses of the compute-stressed configurations."""
    mineral, fluid, phi = make_samples(n, "random")
    stress = {}
    if law is not None:
        stress = dict(stress_law=law, confining_pressure=60e6, reference_stress=20e6, decay_pressure=10e6,
                      pore_pressure=np.random.default_rng(4).uniform(20e6, 50e6, n))
    return dict(mineral_bulk_modulus=mineral[:, 0], mineral_shear_modulus=mineral[:, 1],
                mineral_density=mineral[:, 2], fluid_bulk_modulus=fluid[:, 0], fluid_density=fluid[:, 1],
                permeability=fluid[:, 2], viscosity=fluid[:, 3], porosity=phi, scenario=3, connected=0.5,
                aligned=0.25, frequency=50.0, angle=30.0, **stress)


def scaling(n, thread_counts, repeat, law=None):
    """Throughput of tmatrix.compute and of the core on each thread count, and the bits of their results."""
    import tmatrix
    from tmatrix import _core

    kwargs = scaling_inputs(n, law)
    mineral = np.stack([kwargs[k] for k in ("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density")], 1)
    fluid = np.stack([kwargs[k] for k in ("fluid_bulk_modulus", "fluid_density", "permeability", "viscosity")], 1)
    alpha, fractions = _core.scenario_shapes(3)
    shares = np.full(n, 0.5), np.full(n, 0.25), np.full(n, 30.0)
    frequency = np.array([50.0])

    def api(threads):
        return tmatrix.compute(**kwargs, threads=threads)

    def core(threads):
        return _core.compute(mineral, fluid, kwargs["porosity"], *shares, alpha, fractions, frequency, threads,
                             False, True, False)

    fields = ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv") + (("closed",) if law else ())
    reference = None
    for threads in thread_counts:  # warm up, and the results of every thread count
        r = api(threads)
        bits = [np.asarray(getattr(r, f)).tobytes() for f in fields]
        if reference is None:
            reference = bits
        elif bits != reference:
            raise SystemExit(f"tmatrix.compute on {threads} threads differs from {thread_counts[0]} thread(s)")
        del r
        core(threads)
    times = {(level, t): [] for level in ("compute", "core") for t in thread_counts}
    for _ in range(repeat):
        for t in thread_counts:
            for level, run in (("compute", api), ("core", core)):
                t0 = time.perf_counter()
                run(t)
                times[level, t].append(time.perf_counter() - t0)
    return {f"{level} {t}": [n / x for x in v] for (level, t), v in times.items()}


def clear_peak_rss():
    """Resets the peak resident set (VmHWM) to the current one; False where the kernel does not allow it."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def memory(n, threads):
    """Peak memory of tmatrix.compute(stiffness=True) above its inputs, and the bytes of its result."""
    import tracemalloc

    import tmatrix

    kwargs = scaling_inputs(n)
    tmatrix.compute(**{k: (v[:10] if isinstance(v, np.ndarray) else v) for k, v in kwargs.items()}, stiffness=True)
    cleared = clear_peak_rss()
    base = rss_kib("VmRSS")
    tracemalloc.start()
    r = tmatrix.compute(**kwargs, stiffness=True, threads=threads)
    _, traced = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    peak = rss_kib("VmHWM")
    result = sum(getattr(r, f).nbytes for f in ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv",
                                                  "stiffness"))
    return {"result_bytes": result, "rss_peak_bytes": (peak - base) * 1024 if cleared else None,
            "traced_peak_bytes": traced}


def scaling_main(args):
    n, counts = int(args.samples), args.threads
    if args.memory_child:
        print(json.dumps(memory(n, max(counts))))
        return
    from tmatrix import _core

    target = _core.simd_target()
    cpus = sorted(os.sched_getaffinity(0))
    law = f"; the {args.stress_law} law, an effective stress per sample" if args.stress_law else ""
    print(f"instruction set: {target['instruction_set']}; {n:,} samples of scenario 3, shares (0.5, 0.25), every "
          f"sample its own mineral{law}; {args.repeat} interleaved repetitions; {len(cpus)} cores allowed ({cpus})")
    rates = scaling(n, counts, args.repeat, args.stress_law)
    print(f"results bit for bit the same on {', '.join(map(str, counts))} threads")
    print(f"{'level':<9} {'threads':>7} {'median':>12} {'min':>12} {'max':>12} {'x 1 thread':>11}")
    # (the core is the unstressed sample loop: with a stress law, compute adds the pore sets)
    for level in ("compute", "core"):
        one = statistics.median(rates[f"{level} {counts[0]}"])
        for t in counts:
            r = rates[f"{level} {t}"]
            print(f"{level:<9} {t:>7} {statistics.median(r):>12,.0f} {min(r):>12,.0f} {max(r):>12,.0f} "
                  f"{statistics.median(r) / one:>10.2f}x")
    if args.stress_law:
        return
    cmd = [sys.executable, __file__, "--scaling", "--memory-child", "--samples", str(n), "--threads",
           *map(str, counts)]
    child = subprocess.run(cmd, capture_output=True, text=True, env=os.environ)
    if child.returncode != 0:
        print(child.stdout + child.stderr)
        raise SystemExit(1)
    m = json.loads(child.stdout.strip().splitlines()[-1])
    result = m["result_bytes"]
    print(f"stiffness=True on {max(counts)} threads: result {result / 2**20:,.0f} MiB ({result / n:.0f} bytes per "
          f"sample)")
    if m["rss_peak_bytes"] is not None:
        print(f"  peak resident memory above the inputs: {m['rss_peak_bytes'] / 2**20:,.0f} MiB, "
              f"{m['rss_peak_bytes'] / result:.2f} x the result")
    print(f"  peak NumPy allocations (tracemalloc): {m['traced_peak_bytes'] / 2**20:,.0f} MiB, "
          f"{m['traced_peak_bytes'] / result:.2f} x the result")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", nargs="+", type=float, default=[1e3, 1e5, 1e6])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--minerals", choices=["log", "random"], default="log")
    parser.add_argument("--configs", nargs="+", choices=sorted(CONFIGS), default=list(CONFIGS))
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("--scaling", action="store_true", help="thread scaling, bits and memory of tmatrix.compute")
    parser.add_argument("--samples", type=float, default=4e6, help="samples of --scaling")
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 8], help="thread counts of --scaling")
    parser.add_argument("--cpus", help="run on these cores only, e.g. 0-7 or 0,2,4")
    parser.add_argument("--stress-law", choices=["closure", "exponential"], help="--scaling under a stress law")
    parser.add_argument("--memory-child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.cpus:
        cpus = set()
        for part in args.cpus.split(","):
            lo, _, hi = part.partition("-")
            cpus.update(range(int(lo), int(hi or lo) + 1))
        os.sched_setaffinity(0, cpus)
    if args.scaling:
        scaling_main(args)
        return
    if args.child:
        child(args.child[0], int(args.child[1]), args.repeat, args.minerals)
        return

    from tmatrix import _core

    target = _core.simd_target()
    print(f"instruction set: {target['instruction_set']} ({target['lanes']} samples per block, chosen at run time)")
    print(f"minerals: {args.minerals}; {args.repeat} repetitions; throughput in samples/s; "
          f"memory: peak resident memory above the caller's arrays")
    print(f"{'configuration':<34} {'samples':>9} {'median':>12} {'min':>12} {'max':>12} {'extra MiB':>10}")
    medians = {}
    for config in args.configs:
        for size in args.sizes:
            n = int(size)
            cmd = [sys.executable, __file__, "--child", config, str(n), "--repeat", str(args.repeat),
                   "--minerals", args.minerals]
            result = subprocess.run(cmd, capture_output=True, text=True, env=os.environ)
            if result.returncode != 0:
                print(result.stdout + result.stderr)
                raise SystemExit(1)
            r = json.loads(result.stdout.strip().splitlines()[-1])
            rates = r["rates"]
            extra = f"  {r['evaluations']:.0f} model evaluations per sample" if r.get("evaluations") else ""
            medians[config, n] = statistics.median(rates)
            print(f"{config:<34} {n:>9} {statistics.median(rates):>12,.0f} {min(rates):>12,.0f} "
                  f"{max(rates):>12,.0f} {r['extra_mib']:>10.1f}{extra}")
    # The stressed model against the unstressed one on the same samples (scenario 3, one thread): the core
    # against the core, tmatrix.compute against tmatrix.compute, and tmatrix.compute against the core.
    for (config, n), rate in medians.items():
        if "-stressed-" not in config:
            continue
        for unstressed in ("batch-scenario3-threads1", "compute-scenario3-threads1"):
            if (unstressed, n) in medians and (config.startswith("compute") or unstressed.startswith("batch")):
                print(f"{config} at {n} samples: {rate / medians[unstressed, n] * 100:.0f} % of {unstressed}'s "
                      "throughput")


if __name__ == "__main__":
    main()
