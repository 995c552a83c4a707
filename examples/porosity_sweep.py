"""
Velocity against porosity for the four built-in pore scenarios
==============================================================

The pore shapes matter as much as the porosity: at the same porosity, a rock
whose pore space holds flat cracks is much softer than one with round pores.
The four built-in scenarios hold from two to four pore families (aspect
ratios from 0.9 down to 0.001). Here a brine-saturated limestone (calcite
host) with isolated, randomly oriented pores is computed from 0 to 30 %
porosity for each of them, in one call per scenario: the porosity axis
broadcasts like any NumPy array.
"""

import matplotlib.pyplot as plt
import numpy as np

import tmatrix
from tmatrix.materials import BRINE, CALCITE

porosity = np.linspace(0.0, 0.30, 61)  # [-]
# The pore families of each scenario (their shares of the porosity: see the user guide).
ASPECT_RATIOS = {1: "0.9, 0.1", 2: "0.58, 0.027", 3: "0.9, 0.1, 0.01", 4: "0.9, 0.1, 0.01, 0.001"}
rock = dict(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=100.0)  # [mD]

fig, (ax_vp, ax_vs) = plt.subplots(1, 2, figsize=(9, 4), layout="constrained")
for scenario in (1, 2, 3, 4):
    # No connected pores: the stiffness is real, so any frequency gives the same result.
    r = tmatrix.compute(**rock, porosity=porosity, scenario=scenario, frequency=1e4)
    label = f"scenario {scenario}: aspect ratios {ASPECT_RATIOS[scenario]}"
    ax_vp.plot(porosity, r.vp, label=label)
    ax_vs.plot(porosity, r.vsv, label=label)
    print(f"scenario {scenario}: vp at 20 % porosity {np.interp(0.2, porosity, r.vp):7.1f} m/s")

ax_vp.set(xlabel="porosity [-]", ylabel="vp [m/s]", title="qP velocity")
ax_vs.set(xlabel="porosity [-]", ylabel="vs [m/s]", title="S velocity")
ax_vp.legend(fontsize="small")
fig.suptitle("Calcite with brine, isolated random pores")
plt.show()
