"""Shared rows and array builders for the _tmatrix tests.

Every sample is one calcite host with brine in its pores unless a test says
otherwise; the arrays use the module's flat layouts (3 mineral values, 4 fluid
values, 1 porosity and 4 outputs per sample).
"""

import numpy as np
import pytest

import _tmatrix

# Bulk modulus [Pa], shear modulus [Pa], density [kg/m^3].
CALCITE = (70.8e9, 30.3e9, 2710.0)
# Bulk modulus [Pa], density [kg/m^3], permeability [mD], viscosity [cP].
BRINE = (2.7e9, 1050.0, 100.0, 1.0)
# Written into out_np before a call, so that untouched values can be told
# from computed ones (no velocity or density is negative).
SENTINEL = -12345.0


class Batch:
    """Arrays for n samples, and calls of both entry points on them.

    `phi` may be one porosity for all samples or one per sample; `mineral`
    and `fluid` one row for all samples or an (n, k) array. `extra_out`
    appends values to out_np past the 4 n the call may write.
    """

    def __init__(self, n, phi=0.2, mineral=CALCITE, fluid=BRINE, extra_out=0):
        self.n = n
        self.mineral = np.array(np.broadcast_to(np.asarray(mineral, dtype=float), (n, 3)))
        self.fluid = np.array(np.broadcast_to(np.asarray(fluid, dtype=float), (n, 4)))
        self.phi = np.array(np.broadcast_to(np.asarray(phi, dtype=float), (n,)))
        self.out = np.full(4 * n + extra_out, SENTINEL)

    @property
    def rows(self):
        return self.out[: 4 * self.n].reshape(self.n, 4)

    def scenario(self, scenario=1, frequency=50.0, angle=0.0, con=0.0, ani=0.0, **overrides):
        """tmatrix_porosity over the batch; returns the (n, 4) rows."""
        kwargs = dict(out_np=self.out, dim=self.n, mineral_property_np=self.mineral,
                      fluid_property_np=self.fluid, phi_vector_np=self.phi, in_scenario=scenario,
                      frequency=frequency, angle_of_sym_plane=angle, per_inc_con=con, per_inc_any=ani)
        kwargs.update(overrides)
        assert _tmatrix.tmatrix_porosity(**kwargs) == 0
        return self.rows

    def explicit(self, alpha, v, counts, con, ani, alpha_N=1, inc_con_N=1, frequency=50.0, angle=0.0,
                 **overrides):
        """tmatrix_porosity_noscenario over the batch; returns the (n, 4) rows."""
        kwargs = dict(out_np=self.out, out_N=self.n, mineral_property_np=self.mineral,
                      fluid_property_np=self.fluid, phi_vector_np=self.phi,
                      alpha_np=np.asarray(alpha, dtype=float), v_np=np.asarray(v, dtype=float),
                      alpha_size_np=np.asarray(counts, dtype=np.int32), alpha_N=alpha_N, frequency=frequency,
                      angle=angle, inc_con_np=np.atleast_1d(np.asarray(con, dtype=float)),
                      inc_ani_np=np.atleast_1d(np.asarray(ani, dtype=float)), inc_con_N=inc_con_N)
        kwargs.update(overrides)
        assert _tmatrix.tmatrix_porosity_noscenario(**kwargs) is None
        return self.rows


@pytest.fixture
def calcite():
    return CALCITE


@pytest.fixture
def brine():
    return BRINE


@pytest.fixture
def batch():
    """Factory: batch(n, phi=..., mineral=..., fluid=..., extra_out=...)."""
    return Batch


@pytest.fixture
def one(batch):
    """One calcite/brine sample through tmatrix_porosity; returns its row."""

    def run(phi=0.2, mineral=CALCITE, fluid=BRINE, **call):
        return batch(1, phi=phi, mineral=mineral, fluid=fluid).scenario(**call)[0].copy()

    return run


@pytest.fixture
def host_row():
    """Velocities and density of the mineral alone: (vp, vs, vs, rho)."""

    def row(mineral=CALCITE):
        k, mu, rho = mineral
        return np.array([np.sqrt((k + 4.0 * mu / 3.0) / rho), np.sqrt(mu / rho), np.sqrt(mu / rho), rho])

    return row
