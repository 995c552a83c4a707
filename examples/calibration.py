"""
Calibration of the crack share, then gas substitution
=====================================================

A sonic log measures vp and vs; the model explains them by a pore structure.
Here the share of the porosity held in cracks (pore family 2 of scenario 3,
aspect ratio 0.01) is fitted to the example well's DT and DTS, sample by
sample, with :func:`tmatrix.fit.fit`, with its posterior: the band the data
leave it, and the same with a smooth profile. The fitted rocks are then
filled with gas at each sample's pressure and temperature: unlike Gassmann's
equation, the substitution keeps the isolated pores' own fluid response.
"""

from importlib import resources

import matplotlib.pyplot as plt
import numpy as np

from tmatrix import io, model
from tmatrix.fit import fit
from tmatrix.fluids import gas_properties

data = resources.files("tmatrix") / "data"
rock = model.read_model(data / "example_model.toml")
log = io.read_log(data / "example_well.las")
depth = io.curve_in_si(log, log.index, "depth")                      # [m]
inputs = model.evaluate(rock, log)

# The slowness curves DT and DTS [us/ft], read as velocities [m/s].
targets = {"vp": io.curve_in_si(log, "DT", "slowness"),
           "vs": io.curve_in_si(log, "DTS", "slowness")}
r = fit(targets=targets, free={"fraction[2]": (0.0, 0.06)}, uncertainty={"vp": 0.01, "vs": 0.01},
        **inputs.per_sample, **inputs.fixed)
print(r.counts(), f"{r.evaluations:.0f} model evaluations per sample")
# Neighbouring depth samples tied: a step of the crack share between them of about 0.06 / 20.
smooth = fit(targets=targets, free={"fraction[2]": (0.0, 0.06)}, smooth=20.0, posterior=False,
             **inputs.per_sample, **inputs.fixed)

# Gas at each sample's pore pressure [Pa] and temperature [degC].
gas = gas_properties(temperature=inputs.extra["temperature"], pressure=inputs.extra["pressure"],
                     gas_gravity=0.65)
substituted = r.predict(**gas.as_kwargs())

fig, axes = plt.subplots(1, 3, figsize=(10, 7), sharey=True, layout="constrained")
axes[0].fill_betweenx(depth, 100 * r.p10["fraction[2]"], 100 * r.p90["fraction[2]"], color="C2", alpha=0.3,
                      lw=0, label="P10-P90")
axes[0].plot(100 * r.parameters["fraction[2]"], depth, "C2", lw=0.8, label="best")
axes[0].plot(100 * smooth.parameters["fraction[2]"], depth, "k", lw=1.2, label="smooth=20")
axes[0].set(xlabel="crack share of the porosity [%]", ylabel="depth [m]")
axes[0].legend(fontsize="small")
axes[1].plot(targets["vp"], depth, "0.6", lw=0.8, label="measured vp")
axes[1].plot(r.modelled["vp"], depth, "C0", label="fitted vp")
axes[1].plot(substituted.vp, depth, "C3", label="vp with gas")
axes[1].set(xlabel="vp [m/s]")
axes[1].legend(fontsize="small")
axes[2].plot(r.misfit, depth, "C7")
axes[2].set(xlabel="misfit [uncertainties]")
axes[0].invert_yaxis()
fig.suptitle("Example well: crack share fitted to DT and DTS, then gas")
plt.show()

# %%
# The well was made with about 1 % of the porosity in cracks in the
# sandstones and 3 % in the fractured carbonates; the fit finds them back
# through the tool noise.
# The carbonates: limestone at 2050-2100 m and dolomitic limestone below 2160 m.
carbonate = ((depth >= 2050.0) & (depth < 2100.0)) | (depth >= 2160.0)
sandstone = ~carbonate
for name, zone in (("sandstones", sandstone), ("carbonates", carbonate)):
    print(f"{name}: median crack share {100 * np.nanmedian(r.parameters['fraction[2]'][zone]):.2f} %, "
          f"typical posterior spread {100 * np.nanmedian(r.std['fraction[2]'][zone]):.2f} %")
