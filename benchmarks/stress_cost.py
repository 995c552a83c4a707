"""What effective stress costs: the stressed model's throughput against the unstressed model's.

The same samples (a log of 10^5 samples, scenario 3, shares (0.5, 0.25), one
thread) are run with no stress law, under the closure law and under the
exponential law, at two levels: the batch core (tmatrix._core: the pore sets
of the law, then the sample loop with the velocities of the compatibility
module) and tmatrix.compute (checks, the pore sets, the exact plane waves).
The stressed runs use an effective stress per sample of 10 to 40 MPa about a
reference of 20 MPa. The repetitions of the six runs are interleaved, so that
a drift of the machine's speed reaches all of them alike, and the ratios are
of medians.

`--minerals log` gives runs of one mineral (calcite, quartz, dolomite), where
the unstressed core reuses each pore family's host tensors from block to
block; `--minerals random` gives every sample its own host, as a log of
mineral volumes does.

Run:  .venv/bin/python benchmarks/stress_cost.py [--samples 1e5] [--repeat 9] [--minerals log random]
"""
import argparse
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from throughput import make_samples  # noqa: E402


def runs(n, minerals):
    import tmatrix
    from tmatrix import _core

    mineral, fluid, phi = make_samples(n, minerals)
    pore_pressure = np.random.default_rng(4).uniform(20e6, 50e6, n)
    confining, reference, decay = 60e6, 20e6, 10e6
    change = (confining - pore_pressure) - reference
    alpha, fractions = _core.scenario_shapes(3)
    con, ani, angle, frequency = np.full(n, 0.5), np.full(n, 0.25), np.full(n, 30.0), np.array([50.0])
    bulk, shear = mineral[:, 0].copy(), mineral[:, 1].copy()
    decays, limits = np.full(n, decay), np.full(n, 0.01)

    def core(law):
        def run():
            a, f, p = alpha, fractions, phi
            if law == "closure":
                s = _core.closure_pore_sets(change, bulk, shear, phi, alpha, fractions)
                a, f, p = s["aspect_ratios"], s["fractions"], s["porosity"]
            elif law == "exponential":
                s = _core.exponential_pore_sets(change, decays, limits, phi, alpha, fractions)
                f, p = s["fractions"], s["porosity"]
            return _core.compute(mineral, fluid, p, con, ani, angle, a, f, frequency, 1, True, False, False)
        return run

    def compute(law):
        stress = {} if law is None else dict(stress_law=law, confining_pressure=confining,
                                             pore_pressure=pore_pressure, reference_stress=reference,
                                             decay_pressure=decay)

        def run():
            return tmatrix.compute(mineral_bulk_modulus=mineral[:, 0], mineral_shear_modulus=mineral[:, 1],
                                   mineral_density=mineral[:, 2], fluid_bulk_modulus=fluid[:, 0],
                                   fluid_density=fluid[:, 1], permeability=fluid[:, 2], viscosity=fluid[:, 3],
                                   porosity=phi, scenario=3, connected=0.5, aligned=0.25, frequency=50.0,
                                   angle=30.0, threads=1, **stress)
        return run

    return {("core", law): core(law) for law in (None, "closure", "exponential")} | \
           {("compute", law): compute(law) for law in (None, "closure", "exponential")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=float, default=1e5)
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--minerals", nargs="+", choices=["log", "random"], default=["log", "random"])
    args = parser.parse_args()
    n = int(args.samples)
    from tmatrix import _core

    target = _core.simd_target()
    print(f"instruction set: {target['instruction_set']}; {n:,} samples, 1 thread, {args.repeat} interleaved "
          "repetitions; median throughput in samples/s")
    for minerals in args.minerals:
        cases = runs(n, minerals)
        for run in cases.values():
            run()  # warm up
        times = {key: [] for key in cases}
        for _ in range(args.repeat):
            for key, run in cases.items():
                t0 = time.perf_counter()
                run()
                times[key].append(time.perf_counter() - t0)
        rate = {key: n / statistics.median(t) for key, t in times.items()}
        print(f"\nminerals: {minerals}")
        print(f"{'level':<9} {'stress law':<12} {'samples/s':>12} {'of unstressed':>14}")
        for (level, law), r in rate.items():
            share = r / rate[level, None] * 100
            print(f"{level:<9} {law or 'none':<12} {r:>12,.0f} {share:>13.0f} %")


if __name__ == "__main__":
    main()
