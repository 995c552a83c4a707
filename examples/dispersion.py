"""
Dispersion and attenuation against frequency
============================================

When part of the pore space is connected, the pore fluid flows as the wave
passes: between pores of different shapes (squirt flow, one relaxation time
per pore family) and, over a wavelength, through the rock's permeability
(global flow). At low frequency the fluid has time to equilibrate its
pressure and the rock is soft; at high frequency it has not and the rock is
stiffer. Between the two, the velocity disperses and the attenuation 1/Q
peaks. Without connected pores there is no flow, no dispersion and 1/Q = 0.

One call computes every connected share against every frequency: a
``(4, 1)`` column of shares against ``(61,)`` frequencies gives ``(4, 61)``
results.
"""

import matplotlib.pyplot as plt
import numpy as np

import tmatrix
from tmatrix.materials import BRINE, CALCITE

frequency = np.logspace(0, 9, 61)                 # 1 Hz to 1 GHz [Hz]
connected = np.array([0.0, 0.25, 0.5, 1.0])[:, None]  # connected share of every pore family [-]
r = tmatrix.compute(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=100.0,
                    porosity=0.2, scenario=3, connected=connected, frequency=frequency)
print(r.vp.shape)  # (4, 61)

fig, (ax_v, ax_q) = plt.subplots(2, 1, figsize=(7, 6.5), sharex=True, layout="constrained")
for share, vp, qp_inv in zip(connected[:, 0], r.vp, r.qp_inv):
    ax_v.semilogx(frequency, vp, label=f"connected {share:g}")
    ax_q.semilogx(frequency, qp_inv, label=f"connected {share:g}")
ax_v.set(ylabel="vp [m/s]", title="Calcite with brine, porosity 0.2, scenario 3")
ax_q.set(xlabel="frequency [Hz]", ylabel="1/Qp [-]")
ax_v.legend(fontsize="small")
plt.show()

# %%
# The low- and high-frequency limits of the fully connected rock differ by
# a few per cent in vp; the attenuation peak sits where the velocity changes
# fastest.
full = r.vp[-1]
print(f"vp at 1 Hz {full[0]:.1f} m/s, at 1 GHz {full[-1]:.1f} m/s "
      f"({(full[-1] / full[0] - 1) * 100:.2f} % dispersion); "
      f"1/Qp peaks at {frequency[np.argmax(r.qp_inv[-1])]:.3g} Hz")
