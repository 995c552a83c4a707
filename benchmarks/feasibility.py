"""Draws per second of a Monte Carlo feasibility study of a fluid change.

Runs tmatrix.montecarlo.run_feasibility on a quartz sandstone with two pore
families (porosity, the crack aspect ratio and the crack share drawn,
porosity and crack share correlated), brine displaced to a saturation of
0.4, for 1e3 to 1e5 draws on 1 and 2 threads, and prints the draws per
second (two states each) and the probability that |dIp/Ip| > 2 %. Before
timing, the density change of every draw is checked against phi * 0.6 *
(rho_gas - rho_brine) from the fluids by hand, and a seed's run against
a second one, bit for bit.

Run:  .venv/bin/python benchmarks/feasibility.py [--most 1e5]
"""

import argparse
import time

import numpy as np

from tmatrix import fluids, montecarlo as mc
from tmatrix.model import parse_model

ROCK = parse_model("""
[rock]
porosity = 0.25
permeability = "100 mD"
[minerals]
quartz = { volume = 1.0 }
[fluids]
mixing = "wood"
brine = { salinity = 0.05, saturation = 1.0 }
gas = { gas_gravity = 0.7, saturation = "rest" }
[conditions]
pressure = "20 MPa"
temperature = "60 degC"
[pores]
aspect_ratios = [0.8, 0.05]
fractions = [0.9, 0.1]
connected = 0.5
[wave]
frequency = "50 Hz"
""", "benchmark.toml")
DISTRIBUTIONS = {"rock.porosity": mc.TruncatedNormal(0.22, 0.04, 0.05, 0.35),
                 "pores.aspect_ratios[1]": mc.LogNormal(0.05, 0.3), "pores.fractions[1]": mc.Uniform(0.02, 0.2)}
CORRELATION = {("rock.porosity", "pores.fractions[1]"): -0.5}


def run(n, threads, seed=1):
    return mc.run_feasibility(ROCK, distributions=DISTRIBUTIONS, correlation=CORRELATION,
                              change={"fluids.brine.saturation": 0.4}, n_draws=n, seed=seed, threads=threads)


def check():
    result = run(2000, 2)
    conditions = dict(temperature=60.0, pressure=20e6)
    drho = (fluids.gas_properties(gas_gravity=0.7, **conditions).density
            - fluids.brine_properties(salinity=0.05, **conditions).density)
    np.testing.assert_allclose(result.changed.density - result.base.density,
                               result.draws["rock.porosity"] * 0.6 * drho, rtol=1e-9)
    assert run(2000, 1).relative_change.p_impedance.tobytes() == result.relative_change.p_impedance.tobytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--most", type=float, default=1e5, help="the largest number of draws")
    options = parser.parse_args()
    check()
    print(f"{'draws':>8} {'threads':>7} {'draws/s':>10} {'P(|dIp/Ip|>2%)':>15}")
    n = 1000
    while n <= options.most:
        for threads in (1, 2):
            started = time.perf_counter()
            result = run(n, threads)
            seconds = time.perf_counter() - started
            print(f"{n:8d} {threads:7d} {n / seconds:10.0f} {result.exceedance['p_impedance']:15.3f}")
        n *= 10


if __name__ == "__main__":
    main()
