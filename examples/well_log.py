"""
Dispersion along a well log: seismic against sonic frequency
============================================================

Reads the example well as per-sample model inputs (the CSV
``tmatrix/data/example_log.csv``, whose columns are the arguments of
:func:`tmatrix.compute`), computes the rock at a seismic frequency (50 Hz)
and at a sonic-log frequency (10 kHz) in one call (the log as a column
against a frequency axis broadcasts to samples x frequencies), and shows the
dispersion between the two. It is small here: the pore-to-pore (squirt)
flow of the model relaxes near 1 MHz, far above both frequencies (see the
dispersion example).

Units: SI (Pa, kg/m^3, m/s), permeability in mD, viscosity in cP, frequency
in Hz, angle in degrees from the symmetry axis.

Run: ``.venv/bin/python examples/well_log.py``
"""

import csv
from importlib import resources

import matplotlib.pyplot as plt
import numpy as np

import tmatrix


def read_log():
    """The CSV's columns as float arrays, by name (the lithology column left out)."""
    with resources.files("tmatrix").joinpath("data/example_log.csv").open() as f:
        rows = list(csv.DictReader(f))
    return {key: np.array([float(r[key]) for r in rows]) for key in rows[0] if key != "lithology"}


log = read_log()
frequency = np.array([50.0, 10e3])  # seismic and sonic [Hz]
column = {k: v[:, None] for k, v in log.items() if k != "depth"}  # (n, 1) against (2,)
r = tmatrix.compute(**column, scenario=3, aligned=0.25, frequency=frequency, angle=30.0)
dispersion = (r.vp[:, 1] / r.vp[:, 0] - 1) * 100  # [%]

print(f"{'depth [m]':>9} {'porosity':>8} {'vp 50 Hz':>9} {'vp 10 kHz':>9} {'dispersion':>10} "
      f"{'1/Qp 10 kHz':>11} {'rho [kg/m3]':>11}")
for i in range(0, len(log["depth"]), 40):
    vp_low, vp_high = r.vp[i]
    print(f"{log['depth'][i]:9.1f} {log['porosity'][i]:8.3f} {vp_low:9.1f} {vp_high:9.1f} "
          f"{dispersion[i]:9.3f}% {r.qp_inv[i, 1]:11.2e} {r.density[i, 0]:11.1f}")

fig, (ax_v, ax_d) = plt.subplots(1, 2, figsize=(8, 7), sharey=True, layout="constrained")
ax_v.plot(r.vp[:, 0], log["depth"], label="vp at 50 Hz")
ax_v.plot(r.vp[:, 1], log["depth"], label="vp at 10 kHz")
ax_v.set(xlabel="qP velocity at 30 deg [m/s]", ylabel="depth [m]")
ax_v.legend(fontsize="small")
ax_d.plot(dispersion, log["depth"], "C3")
ax_d.set(xlabel="vp(10 kHz) / vp(50 Hz) - 1 [%]")
ax_v.invert_yaxis()
fig.suptitle("Example well, scenario 3, connected share from the log, aligned 0.25")
plt.show()
