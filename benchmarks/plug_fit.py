"""What a plug calibration costs: tmatrix.stress.fit_plug's wall time and model evaluations per table.

Tables of a dry quartz plug at 12 confining pressures from 2 to 60 MPa, made
by the model itself (noise-free, or with 0.3 % noise), fitted by both laws:
thin crack families (3e-5 and 3e-4, the thin one holding a share 2.5e-6), a
spectrum of three families with the thinnest empty, the default spectrum of
seven families on a table made off it, and the exponential law. Each fit is
timed over the repeats (median, one thread), and its verdict checked: every
table here is one the law can match, so every fit must say success.

Run:  .venv/bin/python benchmarks/plug_fit.py [--repeat 5]
"""
import argparse
import statistics
import time

import numpy as np


def tables():
    import tmatrix
    from tmatrix.materials import QUARTZ

    plug = dict(**QUARTZ.as_kwargs(), fluid_bulk_modulus=0.0, fluid_density=0.0, frequency=1e6)
    pressure = np.linspace(2e6, 60e6, 12)

    def made(law, porosity, alpha, share, noise=0.0, **extra):
        r = tmatrix.compute(**plug, permeability=0.0, viscosity=1.0, stress_law=law, confining_pressure=pressure,
                            porosity=porosity, aspect_ratios=alpha, fractions=share, **extra)
        error = np.random.default_rng(3).normal(0.0, noise, (2, pressure.size))
        return dict(vp=r.vp * (1 + error[0]), vs=r.vsv * (1 + error[1]), confining_pressure=pressure,
                    porosity=porosity, **plug)

    spectrum = np.geomspace(1e-4, 4e-3, 12)
    spectrum_share = 0.004 * np.sqrt(spectrum) / np.sqrt(spectrum).sum()
    yield ("closure, thin families, noise-free", dict(law="closure", crack_aspect_ratios=[3e-5, 3e-4]),
           made("closure", 0.15, [0.3, 3e-5, 3e-4], [1 - 0.005 - 2.5e-6, 2.5e-6, 0.005]))
    yield ("closure, thin families, 0.3 % noise", dict(law="closure", crack_aspect_ratios=[3e-5, 3e-4]),
           made("closure", 0.15, [0.3, 3e-5, 3e-4], [1 - 0.005 - 2.5e-6, 2.5e-6, 0.005], noise=0.003))
    yield ("closure, three families, thinnest empty", dict(law="closure", crack_aspect_ratios=[3e-5, 3e-4, 3e-3]),
           made("closure", 0.12, [0.25, 3e-4, 3e-3], [1 - 0.0145, 0.0045, 0.01]))
    yield ("closure, default spectrum, table off it", dict(law="closure"),
           made("closure", 0.14, np.r_[0.35, spectrum], np.r_[1 - spectrum_share.sum(), spectrum_share], noise=0.003))
    yield ("exponential, 0.3 % noise", dict(law="exponential"),
           made("exponential", 0.12, [0.4, 1e-3], [0.9875, 0.0125], noise=0.003, decay_pressure=15e6))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    from tmatrix.stress import fit_plug

    print(f"{'table':44s} {'parameters':>10s} {'time [s]':>9s} {'evaluations':>11s} {'misfit':>9s}  success")
    failed = []
    for name, law, table in tables():
        times = []
        for _ in range(options.repeat):
            start = time.perf_counter()
            fit = fit_plug(**law, **table)
            times.append(time.perf_counter() - start)
        print(f"{name:44s} {len(fit.parameters):10d} {statistics.median(times):9.3f} {fit.evaluations:11d} "
              f"{fit.misfit:9.2e}  {fit.success}")
        if not fit.success:
            failed.append(f"{name}: {fit.reason}")
    if failed:
        raise SystemExit("fits that said they failed on tables the law matches:\n" + "\n".join(failed))


if __name__ == "__main__":
    main()
