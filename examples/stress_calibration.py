"""
Calibrating a stress law on a core plug
=======================================

Laboratory velocities of a dry sandstone plug, measured at confining
pressures from 2 to 70 MPa, fix how the rock's compliant pores close. The
table below is *made in this example* to look like such a measurement (a
rock with a spectrum of twelve crack families, off the seven aspect ratios
the fit searches, plus 0.3 % noise): it is not laboratory data.

:func:`tmatrix.stress.fit_plug` calibrates both laws of
:mod:`tmatrix.stress` on it: the crack spectrum of the closure law (the
porosity of a family at each of a few aspect ratios, and the stiff pores'
aspect ratio) and the two parameters of Shapiro's exponential law (the
compliant porosity at zero stress and its decay pressure). The closure law
rises in steps, one per family as it closes at its Walsh pressure; the
exponential law rises smoothly. The calibrated pore set then gives a
brine-filled log's velocities at its initial effective stress and after a
depletion of 15 MPa.
"""

import matplotlib.pyplot as plt
import numpy as np

import tmatrix
from tmatrix.materials import BRINE, QUARTZ
from tmatrix.stress import fit_plug

# --- the lab-like table, made here
dry = dict(**QUARTZ.as_kwargs(), fluid_bulk_modulus=0.0, fluid_density=0.0, frequency=1e6)
pressure = np.array([2, 4, 6, 8, 10, 13, 16, 20, 25, 30, 35, 40, 50, 60, 70]) * 1e6   # confining [Pa]
plug_porosity = 0.14
cracks = np.geomspace(1e-4, 4e-3, 12)
crack_share = 0.004 * np.sqrt(cracks) / np.sqrt(cracks).sum()        # of the porosity [-]
made_up = tmatrix.compute(**dry, permeability=0.0, viscosity=1.0, porosity=plug_porosity,
                          aspect_ratios=np.r_[0.35, cracks], fractions=np.r_[1 - crack_share.sum(), crack_share],
                          stress_law="closure", confining_pressure=pressure)
rng = np.random.default_rng(11)
vp_lab = made_up.vp * (1 + rng.normal(0.0, 0.003, pressure.size))
vs_lab = made_up.vsv * (1 + rng.normal(0.0, 0.003, pressure.size))

# --- both laws calibrated on it
closure = fit_plug(law="closure", vp=vp_lab, vs=vs_lab, confining_pressure=pressure, porosity=plug_porosity,
                   **dry)
exponential = fit_plug(law="exponential", vp=vp_lab, vs=vs_lab, confining_pressure=pressure,
                       porosity=plug_porosity, **dry)
for fit in (closure, exponential):
    shown = ", ".join(f"{k} {v:.3g}" for k, v in fit.parameters.items())
    print(f"{fit.law}: misfit {fit.misfit * 100:.2f} % ({fit.evaluations} model runs); {shown}")

dense = np.linspace(1e6, 75e6, 300)
curves = {fit.law: tmatrix.compute(**dry, permeability=0.0, viscosity=1.0, porosity=plug_porosity,
                                   confining_pressure=dense, **fit.as_kwargs()) for fit in (closure, exponential)}

# --- a brine-filled log at its effective stress and after a depletion
depth = np.linspace(2500.0, 2540.0, 81)
log_porosity = 0.12 + 0.05 * np.sin(depth / 6.0) ** 2
in_situ = dict(**QUARTZ.as_kwargs(), **BRINE.as_kwargs(), permeability=50.0, porosity=log_porosity,
               frequency=1e4, confining_pressure=56e6, **closure.as_kwargs())
before = tmatrix.compute(**in_situ, pore_pressure=26e6)     # 30 MPa effective stress
after = tmatrix.compute(**in_situ, pore_pressure=11e6)      # 45 MPa
print(f"depletion of 15 MPa: vp up by {np.mean(after.vp / before.vp - 1) * 100:.2f} % on average")

fig, (lab, log) = plt.subplots(1, 2, figsize=(11, 5), layout="constrained",
                               gridspec_kw={"width_ratios": [2, 1]})
for name, v_lab, field in (("vp", vp_lab, "vp"), ("vs", vs_lab, "vsv")):
    lab.plot(pressure / 1e6, v_lab, "ko", ms=4, label=f"{name}, lab-like table" if name == "vp" else None)
    lab.plot(dense / 1e6, getattr(curves["closure"], field), "C0-",
             label="closure law (crack spectrum)" if name == "vp" else None)
    lab.plot(dense / 1e6, getattr(curves["exponential"], field), "C1--",
             label="exponential law" if name == "vp" else None)
lab.set_xlabel("effective stress (confining, dry plug) [MPa]")
lab.set_ylabel("velocity [m/s]")
lab.legend(loc="center right")
lab.set_title("dry plug: vp (upper) and vs (lower)")
log.plot(before.vp, depth, "C0-", label="30 MPa")
log.plot(after.vp, depth, "C3-", label="45 MPa (depleted)")
log.invert_yaxis()
log.set_xlabel("vp, brine-filled [m/s]")
log.set_ylabel("depth [m]")
log.legend()
plt.show()
