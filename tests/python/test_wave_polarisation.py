"""Which coupled wave tmatrix.compute calls qP: the one polarised closer to the wave normal.

Flat aligned cracks at a high crack density soften C33 below C44: along the
axis the longitudinal wave is then the slower of the two coupled waves.
"""

import numpy as np
import pytest

import _tmatrix
import tmatrix
from tmatrix.materials import GAS, QUARTZ

# Dry quartz holding one family of aligned cracks (aspect ratio 1e-3).
DRY_CRACKS = dict(**QUARTZ.as_kwargs(), fluid_bulk_modulus=0.0, fluid_density=0.0, viscosity=1.0,
                  permeability=1.0, aspect_ratios=[1e-3], fractions=[1.0], aligned=1.0, connected=0.0,
                  frequency=1e4)
# The same cracks connected and filled with gas: a lossy C33 below C44 near 1 MHz.
GAS_CRACKS = dict(DRY_CRACKS, **GAS.as_kwargs(), permeability=100.0, connected=1.0)


def phase_velocity(modulus, density):
    return 1.0 / np.sqrt(density / modulus).real


def in_plane_christoffel(c, theta):
    """rho Gamma in the (x1, x3) plane for the wave normal n = (sin, cos) of theta, from a Voigt stiffness."""
    s, k = np.sin(theta), np.cos(theta)
    coupling = (c[0, 2] + c[3, 3]) * s * k
    return np.array([[c[0, 0] * s * s + c[3, 3] * k * k, coupling],
                     [coupling, c[3, 3] * s * s + c[2, 2] * k * k]])


def test_along_the_axis_qp_has_c33_when_it_is_below_c44():
    r = tmatrix.compute(**DRY_CRACKS, porosity=0.001, angle=0.0, stiffness=True)
    c33, c44 = r.stiffness[2, 2].real, r.stiffness[3, 3].real
    assert c33 < 0.9 * c44  # the case the larger modulus gets wrong
    np.testing.assert_allclose(r.vp, np.sqrt(c33 / r.density), rtol=1e-12)
    np.testing.assert_allclose(r.vsv, np.sqrt(c44 / r.density), rtol=1e-12)
    np.testing.assert_allclose(r.vsh, np.sqrt(c44 / r.density), rtol=1e-12)


CASES = {
    "dry, C33 < C44": dict(DRY_CRACKS, porosity=0.001),
    "dry, C33 << C44": dict(DRY_CRACKS, porosity=0.0014),  # the slower wave is qP at 30 degrees too
    "gas, lossy C33 < C44": dict(GAS_CRACKS, porosity=0.0014, frequency=1e6),
}


@pytest.mark.parametrize("case", CASES)
def test_qp_is_the_eigenvector_closest_to_the_wave_normal(case):
    angles = np.array([0.0, 30.0, 60.0, 90.0])
    r = tmatrix.compute(**CASES[case], angle=angles, stiffness=True)
    slower_is_qp = []
    for a, theta in enumerate(np.radians(angles)):
        moduli, vectors = np.linalg.eig(in_plane_christoffel(r.stiffness[a], theta))
        normal = np.array([np.sin(theta), np.cos(theta)])
        longitudinal = np.abs(normal @ vectors) ** 2 / np.sum(np.abs(vectors) ** 2, axis=0)
        p = int(np.argmax(longitudinal))
        assert abs(longitudinal[p] - 0.5) > 0.01  # a clear qP
        qp, qsv = moduli[p], moduli[1 - p]
        got = [r.vp[a], r.vsv[a], r.qp_inv[a], r.qsv_inv[a]]
        expected = [phase_velocity(qp, r.density[a]), phase_velocity(qsv, r.density[a]),
                    qp.imag / qp.real, qsv.imag / qsv.real]
        np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-14, err_msg=f"{case} at {angles[a]} deg")
        slower_is_qp.append(qp.real < qsv.real)
    assert slower_is_qp[0]


# Paths through a crossing of C33 and C44 along the axis: cracks closing
# under effective stress (closure law, dry; the exponential law, dry), and
# the squirt flow of gas-filled cracks stiffening C33 with frequency, lossy.
CROSSINGS = {
    "closure law": dict(DRY_CRACKS, porosity=0.001, stress_law="closure",
                        confining_pressure=np.linspace(74.10e6, 74.23e6, 14)),
    "exponential law": dict(DRY_CRACKS, porosity=0.001, stress_law="exponential", decay_pressure=10e6,
                            confining_pressure=np.linspace(1.32e6, 1.45e6, 14)),
    "frequency, lossy": dict(GAS_CRACKS, porosity=0.0014, frequency=np.geomspace(1e5, 1e6, 14)),
}


@pytest.mark.parametrize("path", CROSSINGS)
def test_labels_follow_c33_and_c44_through_their_crossing(path):
    r = tmatrix.compute(**CROSSINGS[path], angle=0.0, stiffness=True)
    c33, c44 = r.stiffness[:, 2, 2], r.stiffness[:, 3, 3]
    above = c33.real > c44.real
    assert above.any() and not above.all()  # the path crosses
    np.testing.assert_allclose(r.vp, phase_velocity(c33, r.density), rtol=1e-12)
    np.testing.assert_allclose(r.vsv, phase_velocity(c44, r.density), rtol=1e-12)
    np.testing.assert_allclose(r.qp_inv, c33.imag / c33.real, rtol=1e-10, atol=1e-15)
    np.testing.assert_allclose(r.qsv_inv, c44.imag / c44.real, rtol=1e-10, atol=1e-15)
    # No step where the sizes cross: rho vsv^2 changes as smoothly there as elsewhere.
    shear = r.density * r.vsv ** 2
    steps = np.abs(np.diff(shear))
    assert steps.max() <= 1.5 * np.median(steps) + 1e-12 * shear.max()


def test_compatibility_module_keeps_the_larger_modulus_through_the_crossing():
    # The closure path above, its pore set at each stress given to _tmatrix
    # one set per sample: qP is the larger of C33 and C44 there, as before.
    r = tmatrix.compute(**CROSSINGS["closure law"], angle=0.0, stiffness=True)
    n = r.vp.size
    mineral = np.tile([QUARTZ.bulk_modulus, QUARTZ.shear_modulus, QUARTZ.density], (n, 1))
    fluid = np.tile([0.0, 0.0, 1.0, 1.0], (n, 1))
    out = np.empty((n, 4))
    _tmatrix.tmatrix_porosity_noscenario(out, n, mineral, fluid, np.ascontiguousarray(r.pores.porosity),
                                         np.ascontiguousarray(r.pores.aspect_ratios[:, 0]),
                                         np.ascontiguousarray(r.pores.fractions[:, 0]), np.ones(n, dtype=np.int32),
                                         n, 1e4, 0.0, np.zeros(1), np.ones(1), 1)
    c33, c44 = r.stiffness[:, 2, 2].real, r.stiffness[:, 3, 3].real
    np.testing.assert_array_equal(out[:, 3], r.density)
    np.testing.assert_allclose(out[:, 0], np.sqrt(np.maximum(c33, c44) / r.density), rtol=1e-12)
    np.testing.assert_allclose(out[:, 1], np.sqrt(np.minimum(c33, c44) / r.density), rtol=1e-12)
    swapped = c33 < c44
    np.testing.assert_allclose(out[swapped, 0], r.vsv[swapped], rtol=1e-12)
    np.testing.assert_allclose(out[~swapped, 0], r.vp[~swapped], rtol=1e-12)
