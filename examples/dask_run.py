"""
A Monte Carlo study with Dask
=============================

:func:`tmatrix.dask.compute` takes the arguments of :func:`tmatrix.compute`
with dask arrays for any per-sample input and returns a result of dask
arrays: nothing runs until asked, and each chunk is one task that runs the
native core where it is scheduled. Here the porosity, the crack share of
the pore space and the connected share of 200,000 limestone samples are
drawn at random, and the spread of vp at each porosity is shown.

To stay robust inside the documentation build this example starts an
*in-process* cluster (``processes=False``: the scheduler and two workers are
threads of this process). For a study that outgrows one machine, start a
cluster of worker processes instead (``LocalCluster(n_workers=2)``, under
``if __name__ == "__main__":``) or connect to a real one with
``Client("tcp://scheduler:8786")``: nothing else changes.
"""

import dask.array as da
import matplotlib.pyplot as plt
import numpy as np
from distributed import Client, LocalCluster

import tmatrix.dask
from tmatrix.materials import BRINE, CALCITE

cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None)
client = Client(cluster)

n = 200_000
rng = da.random.default_rng(42)
porosity = rng.uniform(0.02, 0.3, size=n, chunks=25_000)           # [-]
crack = rng.uniform(0.0, 0.04, size=n, chunks=25_000)              # crack share of the porosity [-]
connected = rng.uniform(0.0, 1.0, size=n, chunks=25_000)           # connected share [-]
# One pore set per sample: stiff pores and cracks (aspect ratios 0.8 and 0.005);
# the families of a set lie in one chunk.
fractions = da.stack([1.0 - crack, crack], axis=-1).rechunk((25_000, 2))
r = tmatrix.dask.compute(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=100.0,
                         porosity=porosity, aspect_ratios=[0.8, 0.005], fractions=fractions,
                         connected=connected, frequency=50.0)
print(r.vp)                                                         # a lazy dask array

phi, vp = da.compute(porosity, r.vp)                                # runs on the workers
client.close()
cluster.close()

# %%
# The band of vp at a given porosity is what the unknown pore structure
# leaves open: the reason to calibrate it (see the calibration example).
bins = np.linspace(0.02, 0.3, 15)
which = np.digitize(phi, bins)
centre = 0.5 * (bins[1:] + bins[:-1])
low, median, high = (np.array([np.percentile(vp[which == k], q) for k in range(1, bins.size)])
                     for q in (5, 50, 95))

fig, ax = plt.subplots(figsize=(7, 4.5), layout="constrained")
ax.fill_between(centre, low, high, alpha=0.3, label="5 to 95 %")
ax.plot(centre, median, label="median")
ax.set(xlabel="porosity [-]", ylabel="vp at 50 Hz [m/s]",
       title=f"{n:,} random limestone samples: crack share 0-4 %, connected 0-1")
ax.legend()
plt.show()
