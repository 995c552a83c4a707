"""Velocities, attenuation and density along a well log, with ``tmatrix.compute``.

Reads the example well log shipped with the package, computes the rock's
response at a sonic-log frequency and at a seismic frequency in one call
(the log against a frequency axis broadcasts to samples x frequencies), and
prints the dispersion between the two for a few depths.

Units: SI (Pa, kg/m^3, m/s), permeability in mD, viscosity in cP, frequency
in Hz, angle in degrees from the symmetry axis.

Run:  python examples/well_log.py
"""

import csv
from importlib import resources

import numpy as np

import tmatrix


def read_log():
    with resources.files("tmatrix").joinpath("data/example_log.csv").open() as f:
        rows = list(csv.DictReader(f))
    return {key: np.array([float(r[key]) for r in rows]) for key in rows[0] if key != "lithology"}


def main():
    log = read_log()
    frequency = np.array([50.0, 10e3])  # seismic and sonic [Hz]
    column = {k: v[:, None] for k, v in log.items() if k not in ("depth", "connected")}
    r = tmatrix.compute(**column, connected=log["connected"][:, None], scenario=3, aligned=0.25,
                        frequency=frequency, angle=30.0)
    print(f"{'depth [m]':>9} {'porosity':>8} {'vp 50 Hz':>9} {'vp 10 kHz':>9} {'dispersion':>10} "
          f"{'1/Qp 10 kHz':>11} {'rho [kg/m3]':>11}")
    for i in range(0, len(log["depth"]), 40):
        vp_low, vp_high = r.vp[i]
        print(f"{log['depth'][i]:9.1f} {log['porosity'][i]:8.3f} {vp_low:9.1f} {vp_high:9.1f} "
              f"{(vp_high / vp_low - 1) * 100:9.3f}% {r.qp_inv[i, 1]:11.2e} {r.density[i, 0]:11.1f}")


if __name__ == "__main__":
    main()
