"""
Anisotropy of aligned cracks against angle
==========================================

When a share of every pore family is aligned (its spheroids share one
symmetry axis, e.g. cracks held open by the least horizontal stress), the
rock becomes transversely isotropic: the velocities depend on the angle
between the wave normal and that axis. Waves along the axis cross the flat
cracks and are slowest; waves in the crack plane are fastest. The SH wave
splits from the qSV wave away from the axis.

The angle is an input like any other: ``(3, 1)`` aligned shares against
``(91,)`` angles give ``(3, 91)`` results.
"""

import matplotlib.pyplot as plt
import numpy as np

import tmatrix
from tmatrix.materials import BRINE, QUARTZ

angle = np.linspace(0.0, 90.0, 91)                   # from the symmetry axis [deg]
aligned = np.array([0.25, 0.5, 1.0])[:, None]        # aligned share of every pore family [-]
r = tmatrix.compute(**QUARTZ.as_kwargs(), **BRINE.as_kwargs(), permeability=10.0,
                    porosity=0.1, aspect_ratios=[0.9, 0.01], fractions=[0.97, 0.03],
                    aligned=aligned, frequency=1e4, angle=angle)

fig, axes = plt.subplots(1, 3, figsize=(11, 4), sharex=True, layout="constrained")
for share, vp, vsv, vsh in zip(aligned[:, 0], r.vp, r.vsv, r.vsh):
    axes[0].plot(angle, vp, label=f"aligned {share:g}")
    axes[1].plot(angle, vsv, label=f"aligned {share:g}")
    axes[2].plot(angle, vsh, label=f"aligned {share:g}")
for ax, name in zip(axes, ("qP", "qSV", "SH")):
    ax.set(xlabel="angle from the symmetry axis [deg]", ylabel=f"{name} velocity [m/s]", title=name)
axes[0].legend(fontsize="small")
fig.suptitle("Quartz with brine, porosity 0.1, 3 % of the pore space in cracks (aspect ratio 0.01)")
plt.show()

# %%
# Thomsen's epsilon, the relative difference of the qP velocity across and
# along the axis, grows with the aligned share.
epsilon = (r.vp[:, -1] ** 2 - r.vp[:, 0] ** 2) / (2 * r.vp[:, 0] ** 2)
for share, e in zip(aligned[:, 0], epsilon):
    print(f"aligned {share:4.2f}: epsilon {e:.4f}")
