"""Velocities and density along a synthetic well log, computed with ``_tmatrix``.

The log runs through a limestone interval (calcite host) over a sandstone
interval (quartz host), both brine-saturated, with porosity between 0 and 0.3.
Pore shapes come from built-in scenario 3 (aspect ratios 0.9, 0.1 and 0.01:
stiff pores, soft pores and cracks); half of the pore volume is connected, so
the velocities are those at the given seismic frequency, and a quarter of
every pore family is aligned with the vertical symmetry axis.

Units: moduli in Pa, densities in kg/m^3, permeability in mD, viscosity in cP,
frequency in Hz, angle in degrees from the symmetry axis; velocities in m/s.

Run:  python examples/well_log.py [--frequency HZ] [--angle DEG] [--samples N]
"""

import argparse

import numpy as np

import _tmatrix

# Mineral moduli and densities (Mavko, Mukerji and Dvorkin, The Rock Physics
# Handbook): bulk modulus [Pa], shear modulus [Pa], density [kg/m^3].
CALCITE = (70.8e9, 30.3e9, 2710.0)
QUARTZ = (37.0e9, 44.0e9, 2650.0)
# Brine at reservoir conditions: bulk modulus [Pa], density [kg/m^3],
# permeability of the rock [mD], viscosity [cP].
BRINE = (2.7e9, 1050.0, 100.0, 1.0)


def synthetic_log(samples):
    """Depth [m], mineral rows, fluid rows and porosity of a two-interval log."""
    depth = np.linspace(2000.0, 2300.0, samples)
    limestone = depth < 2150.0
    mineral = np.where(limestone[:, None], CALCITE, QUARTZ)
    fluid = np.tile(BRINE, (samples, 1))
    # A smooth porosity trend with some layering, kept inside [0, 0.3].
    trend = 0.15 + 0.12 * np.sin((depth - 2000.0) / 300.0 * 3.0 * np.pi)
    layering = 0.03 * np.sin((depth - 2000.0) / 7.0)
    porosity = np.clip(trend + layering, 0.0, 0.3)
    return depth, mineral, fluid, porosity


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frequency", type=float, default=50.0, help="frequency [Hz] (default 50)")
    parser.add_argument("--angle", type=float, default=30.0,
                        help="propagation angle from the symmetry axis [deg] (default 30)")
    parser.add_argument("--samples", type=int, default=31, help="number of log samples (default 31)")
    args = parser.parse_args()

    depth, mineral, fluid, porosity = synthetic_log(args.samples)
    out = np.empty((args.samples, 4))
    _tmatrix.tmatrix_porosity(out, args.samples, mineral, fluid, porosity, 3, args.frequency, args.angle,
                              0.5, 0.25)

    print(f"Scenario 3, connected share 0.5, aligned share 0.25, {args.frequency:g} Hz, "
          f"{args.angle:g} deg from the symmetry axis")
    print(f"{'depth [m]':>9} {'host':>8} {'porosity':>8} {'vp [m/s]':>9} {'vsv [m/s]':>9} "
          f"{'vsh [m/s]':>9} {'rho [kg/m3]':>11}")
    for z, m, phi, (vp, vsv, vsh, rho) in zip(depth, mineral, porosity, out):
        host = "calcite" if m[0] == CALCITE[0] else "quartz"
        print(f"{z:9.1f} {host:>8} {phi:8.3f} {vp:9.1f} {vsv:9.1f} {vsh:9.1f} {rho:11.1f}")


if __name__ == "__main__":
    main()
