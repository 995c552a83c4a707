"""
Time lapse on a reservoir grid: a depletion and a water flood
=============================================================

A small layered oil reservoir, made up here (not field data): 40 x 30 cells
of 50 m in map view and five layers of 8 m at 2000 m. Between the baseline
and the monitor survey the eastern fault block has been depleted by 12 MPa
and the western one water-flooded (the water saturation up from 0.25 to
0.75 at constant pressure). :func:`tmatrix.timelapse` runs one model file on
both states: the fluids from the pressure, temperature and saturations, and
the cracks of the sandstone closing under the higher effective stress of the
depleted block (the closure law of :mod:`tmatrix.stress`). The maps show the
P-impedance change of the reservoir's top layer and the two-way time shift
at its base: the flood stiffens and densifies the rock (a positive impedance
change and a small advance of the arrivals below it), and the depletion
closes the thinnest cracks and narrows the others (a larger impedance rise
and an advance of more than a millisecond below the block).
"""

import matplotlib.pyplot as plt
import numpy as np
import xarray as xr

import tmatrix
from tmatrix import model

MODEL = """
[rock]
porosity = "PORO"
permeability = "200 mD"

[minerals]
quartz = { volume = "rest" }
clay = { volume = "VCLAY" }

[fluids]
mixing = "brie"
brine = { salinity = "60000 ppm", saturation = "SW" }
oil = { api_gravity = 32, saturation = "rest" }

[conditions]
pressure = "PRESSURE"
temperature = "85 degC"
overburden = { gradient = "22.5 kPa/m" }

[pores]
aspect_ratios = [0.8, 0.05, 1e-3, 1e-4]
fractions = [0.95, 0.0468, 0.003, 0.0002]
connected = 0.5

[stress]
law = "closure"
reference_stress = "24 MPa"

[wave]
frequency = "30 Hz"
"""
m = model.parse_model(MODEL)

nx, ny, nz = 40, 30, 5
x, y = np.arange(nx) * 50.0, np.arange(ny) * 50.0
z = 2000.0 + 8.0 * np.arange(nz) + 4.0                      # cell centres [m]
rng = np.random.default_rng(7)
layer_porosity = np.array([0.24, 0.21, 0.26, 0.19, 0.23])
porosity = np.clip(layer_porosity + rng.normal(0.0, 0.015, (nx, ny, nz)), 0.1, 0.3)
clay = np.clip(0.25 - porosity + rng.normal(0.0, 0.02, (nx, ny, nz)), 0.0, 0.2)
pressure = np.broadcast_to(10.3e-3 * z, (nx, ny, nz))         # hydrostatic [MPa]
east, west = x[:, None, None] > 1200.0, x[:, None, None] < 700.0


def state(pressure, sw):
    dims = ("x", "y", "z")
    return xr.Dataset({"PORO": (dims, porosity), "VCLAY": (dims, clay),
                       "PRESSURE": (dims, np.array(pressure), {"units": "MPa"}),
                       "SW": (dims, np.broadcast_to(sw, (nx, ny, nz)).copy())},
                      coords={"x": x, "y": y, "z": z, "depth": ("z", z)})


baseline = state(pressure, 0.25)
monitor = state(np.where(east, pressure - 12.0, pressure), np.where(west, 0.75, 0.25))
# Chunked, as a grid read with tmatrix.grids.open_state would be: each chunk is one task.
changes = tmatrix.timelapse(baseline.chunk({"x": 20}), monitor.chunk({"x": 20}), model=m).compute()

print(f"cells computed in both states: {int(changes.valid.sum())} of {changes.valid.size}")
for name, block in (("depletion", east[:, 0, 0]), ("flood", west[:, 0, 0])):
    print(f"{name}: vp {float(changes.vp_change[block].mean()) * 100:+.2f} %, "
          f"ip {float(changes.ip_change[block].mean()) * 100:+.2f} %, "
          f"time shift at the base {float(changes.time_shift[block, :, -1].mean()) * 1e3:+.3f} ms")

fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2), layout="constrained")
ip = changes.ip_change.isel(z=0).T * 100
limit = float(np.abs(ip).max())
image = left.pcolormesh(x, y, ip, cmap="RdBu_r", vmin=-limit, vmax=limit)
fig.colorbar(image, ax=left, label="P-impedance change, top layer [%]")
shift = changes.time_shift.isel(z=-1).T * 1e3
limit = float(np.abs(shift).max())
image = right.pcolormesh(x, y, shift, cmap="PuOr", vmin=-limit, vmax=limit)
fig.colorbar(image, ax=right, label="two-way time shift at the base [ms]")
for axis in (left, right):
    axis.set_xlabel("x [m]")
    axis.set_ylabel("y [m]")
    axis.set_aspect("equal")
left.set_title("west: water flood; east: depletion")
plt.show()
