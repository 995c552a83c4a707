"""
The example well: a LAS log and a model file
============================================

A well log holds what wells record (mineral volumes, porosity, water
saturation, depth), not moduli. A model file says what the log's curves mean
and what the rock and its fluids are. :func:`tmatrix.model.evaluate` turns
the two into the per-sample arguments of :func:`tmatrix.compute`: the Hill
average of the minerals, Batzle-Wang brine and gas at hydrostatic pore
pressure and geothermal temperature, mixed by Brie's patchy law. This is
what ``tmatrix run --model`` does; here from Python, with the tracks drawn
next to the log's "measured" sonic velocities.
"""

from importlib import resources

import matplotlib.pyplot as plt
import numpy as np

import tmatrix
from tmatrix import io, model

data = resources.files("tmatrix") / "data"
rock = model.read_model(data / "example_model.toml")
log = io.read_log(data / "example_well.las")
depth = io.curve_in_si(log, log.index, "depth")          # [m]

inputs = model.evaluate(rock, log)
print(f"{len(log)} samples, {inputs.skipped.sum()} skipped: {dict(inputs.reasons)}")
# Compute the samples with every input; the skipped ones keep NaN.
valid = ~inputs.skipped
r = tmatrix.compute(**{name: values[valid] for name, values in inputs.per_sample.items()}, **inputs.fixed)
vp, vsv, density, qp_inv = (np.full(len(log), np.nan) for _ in range(4))
vp[valid], vsv[valid], density[valid], qp_inv[valid] = r.vp, r.vsv, r.density, r.qp_inv

# The log's sonic slownesses DT and DTS [us/ft], read as velocities [m/s].
vp_log = io.curve_in_si(log, "DT", "slowness")
vs_log = io.curve_in_si(log, "DTS", "slowness")

fig, axes = plt.subplots(1, 4, figsize=(11, 7), sharey=True, layout="constrained")
axes[0].plot(inputs.per_sample["porosity"], depth, "C7")
axes[0].set(xlabel="porosity [-]", ylabel="depth [m]")
axes[1].plot(vp_log, depth, "0.6", lw=0.8, label="vp from DT")
axes[1].plot(vs_log, depth, "0.8", lw=0.8, label="vs from DTS")
axes[1].plot(vp, depth, "C0", label="vp model")
axes[1].plot(vsv, depth, "C1", label="vsv model")
axes[1].set(xlabel="velocity [m/s]")
axes[1].legend(fontsize="small")
axes[2].plot(density, depth, "C3")
axes[2].set(xlabel="density [kg/m$^3$]")
axes[3].semilogx(qp_inv, depth, "C0")
axes[3].set(xlabel="1/Qp [-]")
axes[0].invert_yaxis()
fig.suptitle(f"{rock.description}: {rock.frequency / 1e3:g} kHz")
plt.show()

# %%
# The gas cap above the gas-water contact at 2020 m shows in a lower density
# and a lower vp/vs than the brine sand below it.
# ``tmatrix.plotting.plot_log`` draws tracks like these straight into a PNG
# file, as ``tmatrix run --plot`` does.
gas_cap = depth < 2020.0
brine_sand = (depth >= 2020.0) & (depth < 2040.0)
for name, zone in (("gas cap", gas_cap), ("brine sand", brine_sand)):
    print(f"{name:10}: density {np.nanmedian(density[zone]):6.0f} kg/m^3, "
          f"vp/vs {np.nanmedian(vp[zone] / vsv[zone]):.3f}")
