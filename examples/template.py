"""
A rock-physics template with the log's samples
==============================================

A rock-physics template crossplots acoustic impedance against Vp/Vs for the
model's rock on a grid of two parameters, here porosity and brine
saturation; a well's measured samples, plotted on top, can be read against
it. :func:`tmatrix.templates.rock_physics_template` evaluates the model file
on the grid (the curves the model reads held at their medians over the log,
pressure and temperature at the log's median depth) and computes it.
"""

from importlib import resources

import matplotlib.pyplot as plt
import numpy as np

from tmatrix import io, model, templates

data = resources.files("tmatrix") / "data"
rock = model.read_model(data / "example_model.toml")
log = io.read_log(data / "example_well.las")

grid = templates.rock_physics_template(
    rock, log=log, first=("rock.porosity", np.linspace(0.0, 0.35, 8)),
    second=("fluids.brine.saturation", np.linspace(0.0, 1.0, 6)))
print(grid.acoustic_impedance.shape, f"at {grid.depth:.0f} m")   # (8, 6): porosity x saturation

# The log's samples: impedance from RHOB and DT, Vp/Vs from DT and DTS.
density = io.curve_in_si(log, "RHOB", "density")                  # [kg/m^3]
vp = io.curve_in_si(log, "DT", "slowness")                        # DT [us/ft] read as vp [m/s]
vs = io.curve_in_si(log, "DTS", "slowness")
impedance, vp_vs = density * vp, vp / vs
gamma_ray = log.curves["GR"]                                     # [API]

fig, ax = plt.subplots(figsize=(8, 6), layout="constrained")
for j, saturation in enumerate(grid.second_values):              # lines of constant saturation
    ax.plot(grid.acoustic_impedance[:, j] / 1e6, grid.vp_vs[:, j], "-o", ms=3,
            color=plt.cm.Blues(0.3 + 0.7 * saturation), label=f"brine {saturation:.0%}")
for i, porosity in enumerate(grid.first_values):                 # lines of constant porosity
    ax.plot(grid.acoustic_impedance[i] / 1e6, grid.vp_vs[i], color="0.7", lw=0.8, zorder=0)
    ax.annotate(f"{porosity:.2f}", (grid.acoustic_impedance[i, 0] / 1e6, grid.vp_vs[i, 0]), fontsize=7)
points = ax.scatter(impedance / 1e6, vp_vs, c=gamma_ray, s=6, cmap="copper_r")
fig.colorbar(points, label="gamma ray [API]")
ax.set(xlabel="acoustic impedance [10$^6$ kg/(m$^2$ s)]", ylabel="Vp/Vs [-]",
       title="Example well: porosity (grey, labelled) and brine saturation (blue)")
ax.legend(fontsize="small", loc="upper right")
plt.show()
