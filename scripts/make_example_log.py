"""Writes the built-in example well log, python/tmatrix/data/example_log.csv.

The log is synthetic but shaped like a real one: 400 samples every 0.5 m from
2000 m down, through four brine-saturated intervals:

    2000.0-2044.5 m  sandstone: quartz with 3-20 % clay, porosity about 0.25
    2045.0-2109.5 m  carbonate: calcite with 0-40 % dolomite, porosity about 0.10
    2110.0-2149.5 m  shaly sandstone: more clay, porosity about 0.16
    2150.0-2199.5 m  dolomitic carbonate: porosity about 0.07

Porosity wanders smoothly around each interval's mean (layering) and stays
within 0.02-0.30. The mineral host of each sample is the Voigt-Reuss-Hill
average of its minerals. Permeability follows porosity on a log scale, lower
with clay, with scatter, as core data of such rocks do. The connected share of
the pores is high in the sandstones and lower in the carbonates, where part of
the porosity sits in isolated vugs and moulds.

Columns and units (the argument names of tmatrix.compute):
    depth [m], lithology (text, carried through by `tmatrix run`),
    mineral_bulk_modulus [Pa], mineral_shear_modulus [Pa], mineral_density [kg/m^3],
    fluid_bulk_modulus [Pa], fluid_density [kg/m^3], permeability [mD],
    viscosity [cP], porosity [-], connected [-]

The random generator has a fixed seed, so running this again gives the same
file (with the same NumPy version; the committed CSV is the reference).

Run:  python scripts/make_example_log.py [OUTPUT.csv]
"""

import csv
import sys
from pathlib import Path

import numpy as np

SEED = 20240611
SAMPLES = 400
TOP = 2000.0  # [m]
STEP = 0.5  # [m]

# Bulk modulus [Pa], shear modulus [Pa], density [kg/m^3]; Mavko, Mukerji &
# Dvorkin, The Rock Physics Handbook (2009), mineral table (clay after Tosaya).
QUARTZ = (37.0e9, 44.0e9, 2650.0)
CLAY = (21.0e9, 7.0e9, 2600.0)
CALCITE = (70.8e9, 30.3e9, 2710.0)
DOLOMITE = (94.9e9, 45.0e9, 2870.0)
# Reservoir brine: bulk modulus [Pa], density [kg/m^3], viscosity [cP].
BRINE = (2.7e9, 1050.0, 1.0)

# Intervals: base depth [m], lithology, host minerals (main, second), mean and
# spread of the second mineral's volume fraction, mean porosity.
INTERVALS = (
    (2045.0, "sandstone", QUARTZ, CLAY, 0.08, 0.05, 0.25),
    (2110.0, "carbonate", CALCITE, DOLOMITE, 0.15, 0.12, 0.10),
    (2150.0, "sandstone", QUARTZ, CLAY, 0.15, 0.04, 0.16),
    (np.inf, "carbonate", CALCITE, DOLOMITE, 0.30, 0.10, 0.07),
)


def layering(rng, n, correlation, sigma):
    """Smooth random series of n values: AR(1) noise with standard deviation sigma.

    ``correlation`` is the sample-to-sample correlation; 0.9 at 0.5 m spacing
    gives beds a few metres thick.
    """
    out = np.empty(n)
    out[0] = rng.normal(0.0, sigma)
    innovation = sigma * np.sqrt(1.0 - correlation**2)
    for i in range(1, n):
        out[i] = correlation * out[i - 1] + rng.normal(0.0, innovation)
    return out


def hill(main, second, share):
    """Voigt-Reuss-Hill moduli and the density of a two-mineral mix.

    ``share`` is the volume fraction of ``second``. Returns bulk modulus [Pa],
    shear modulus [Pa] and density [kg/m^3].
    """
    main, second = np.asarray(main), np.asarray(second)
    volume = np.stack([1.0 - share, share], axis=-1)
    moduli = np.stack([main[:2], second[:2]])  # (mineral, K/mu)
    voigt = volume @ moduli
    reuss = 1.0 / (volume @ (1.0 / moduli))
    density = volume @ np.array([main[2], second[2]])
    k, mu = (0.5 * (voigt + reuss)).T
    return k, mu, density


def make_log(seed=SEED):
    """The example log as a list of rows (dicts of column name to text)."""
    rng = np.random.default_rng(seed)
    depth = TOP + STEP * np.arange(SAMPLES)
    rows = []
    top = -np.inf
    for base, lithology, main, second, share_mean, share_spread, phi_mean in INTERVALS:
        z = depth[(depth >= top) & (depth < base)]
        n = z.size
        top = base
        share = np.clip(share_mean + layering(rng, n, 0.95, share_spread), 0.0, 0.45)
        phi = np.clip(phi_mean + layering(rng, n, 0.9, 0.035), 0.02, 0.30)
        k, mu, rho = hill(main, second, share)
        if lithology == "sandstone":
            # Clean sandstone: about 100 mD at 25 % porosity; clay blocks pore throats.
            log_perm = -0.5 + 12.0 * phi - 5.0 * share + rng.normal(0.0, 0.25, n)
            connected = 0.92 - 1.0 * share + rng.normal(0.0, 0.03, n)
        else:
            # Carbonate: wide scatter, and vugs that hold porosity but not flow.
            log_perm = -2.0 + 14.0 * phi + rng.normal(0.0, 0.4, n)
            connected = 0.35 + 1.5 * phi + rng.normal(0.0, 0.05, n)
        permeability = 10.0**log_perm
        connected = np.clip(connected, 0.1, 0.95)
        for i in range(n):
            rows.append({
                "depth": f"{z[i]:.1f}",
                "lithology": lithology,
                "mineral_bulk_modulus": f"{k[i]:.4e}",
                "mineral_shear_modulus": f"{mu[i]:.4e}",
                "mineral_density": f"{rho[i]:.1f}",
                "fluid_bulk_modulus": f"{BRINE[0]:.4e}",
                "fluid_density": f"{BRINE[1]:.1f}",
                "permeability": f"{permeability[i]:.4g}",
                "viscosity": f"{BRINE[2]:.2f}",
                "porosity": f"{phi[i]:.4f}",
                "connected": f"{connected[i]:.3f}",
            })
    return rows


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    default = Path(__file__).resolve().parent.parent / "python" / "tmatrix" / "data" / "example_log.csv"
    path = Path(argv[0]) if argv else default
    rows = make_log()
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "w", newline="", encoding="utf-8") as handle:
        writer = csv.DictWriter(handle, fieldnames=list(rows[0]), lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)
    print(f"wrote {len(rows)} samples to {path}")


if __name__ == "__main__":
    main()
