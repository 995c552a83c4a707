"""Physics of tmatrix.compute: agreement with _tmatrix, exact plane waves, attenuation, stiffness."""

import itertools
import warnings

import numpy as np
import pytest

import _tmatrix
import tmatrix

# Calcite host, brine, 100 mD.
ROCK = dict(mineral_bulk_modulus=70.8e9, mineral_shear_modulus=30.3e9, mineral_density=2710.0,
            fluid_bulk_modulus=2.7e9, fluid_density=1050.0, permeability=100.0, viscosity=1.0)
PHI = np.linspace(0.05, 0.3, 11)


def compatibility_rows(phi, scenario, frequency, angle, connected, aligned):
    """(n, 4) rows of _tmatrix.tmatrix_porosity for the ROCK: qP, qSV, SH [m/s], density."""
    n = len(phi)
    mineral = np.tile([ROCK["mineral_bulk_modulus"], ROCK["mineral_shear_modulus"], ROCK["mineral_density"]], (n, 1))
    fluid = np.tile([ROCK["fluid_bulk_modulus"], ROCK["fluid_density"], ROCK["permeability"], ROCK["viscosity"]],
                    (n, 1))
    out = np.empty((n, 4))
    _tmatrix.tmatrix_porosity(out, n, mineral, fluid, np.asarray(phi, dtype=float), scenario, frequency, angle,
                              connected, aligned)
    return out


def velocities(r):
    return np.stack([r.vp, r.vsv, r.vsh], axis=-1)


@pytest.mark.parametrize("scenario", [1, 2, 3, 4])
@pytest.mark.parametrize("aligned", [0.0, 0.25, 1.0])
@pytest.mark.parametrize("angle", [0.0, 30.0, 45.0, 90.0])
def test_real_stiffness_agrees_with_compatibility_module(scenario, aligned, angle):
    # Without connected pores the stiffness is real, and the reduced moduli
    # of _tmatrix are the exact plane-wave moduli.
    r = tmatrix.compute(**ROCK, porosity=PHI, scenario=scenario, aligned=aligned, frequency=50.0, angle=angle)
    rows = compatibility_rows(PHI, scenario, 50.0, angle, 0.0, aligned)
    np.testing.assert_allclose(velocities(r), rows[:, :3], rtol=1e-10)
    np.testing.assert_array_equal(r.density, rows[:, 3])


@pytest.mark.parametrize("scenario, connected, aligned", [(3, 0.5, 0.25), (1, 1.0, 1.0), (4, 0.5, 0.0)])
@pytest.mark.parametrize("angle", [0.0, 90.0])
def test_connected_pores_agree_with_compatibility_module_along_and_across_the_axis(scenario, connected, aligned,
                                                                                     angle):
    # Along and across the symmetry axis every wave has one stiffness entry
    # as its modulus, and 1/Re(sqrt(rho/M)) is what both compute from it.
    # 1 MHz is near the squirt-flow peak, where the stiffness is most complex.
    r = tmatrix.compute(**ROCK, porosity=PHI, scenario=scenario, connected=connected, aligned=aligned,
                        frequency=1e6, angle=angle)
    rows = compatibility_rows(PHI, scenario, 1e6, angle, connected, aligned)
    assert np.all(r.qp_inv > 1e-3)
    np.testing.assert_allclose(velocities(r), rows[:, :3], rtol=1e-12)
    np.testing.assert_array_equal(r.density, rows[:, 3])


def test_connected_pores_at_oblique_angle_differ_slightly_from_compatibility_module():
    # _tmatrix rebuilds c13 from the 45-degree qP velocity, so qP agrees
    # there; qSV does not, by an amount of the order of (1/Q)^2.
    r = tmatrix.compute(**ROCK, porosity=PHI, scenario=3, connected=0.5, aligned=0.25, frequency=1e6, angle=45.0)
    rows = compatibility_rows(PHI, 3, 1e6, 45.0, 0.5, 0.25)
    np.testing.assert_allclose(r.vp, rows[:, 0], rtol=1e-12)
    difference = np.abs(rows[:, 1] / r.vsv - 1.0)
    assert 1e-5 < difference.max() < 1e-3
    np.testing.assert_array_equal(r.density, rows[:, 3])


VOIGT_INDEX = {(0, 0): 0, (1, 1): 1, (2, 2): 2, (1, 2): 3, (2, 1): 3, (0, 2): 4, (2, 0): 4, (0, 1): 5, (1, 0): 5}


def christoffel(c, direction):
    """Gamma_ik = C_ijkl n_j n_l from a Voigt stiffness (tensor entries equal Voigt entries)."""
    gamma = np.zeros((3, 3), dtype=complex)
    for i, j, k, m in itertools.product(range(3), repeat=4):
        gamma[i, k] += c[VOIGT_INDEX[i, j], VOIGT_INDEX[k, m]] * direction[j] * direction[m]
    return gamma


@pytest.mark.parametrize("connected, aligned", [(0.0, 0.25), (0.5, 0.0), (0.5, 0.25), (1.0, 1.0)])
def test_waves_are_the_eigen_solutions_of_the_christoffel_matrix(connected, aligned):
    angles = np.array([0.0, 30.0, 60.0, 90.0])
    r = tmatrix.compute(**ROCK, porosity=0.15, scenario=3, connected=connected, aligned=aligned, frequency=1e5,
                        angle=angles, stiffness=True)
    for a, theta in enumerate(np.radians(angles)):
        direction = np.array([np.sin(theta), 0.0, np.cos(theta)])
        gamma = christoffel(r.stiffness[a], direction)
        moduli = np.linalg.eigvals(gamma)
        expected = sorted(zip(1.0 / np.sqrt(r.density[a] / moduli).real, moduli.imag / moduli.real))
        got = sorted(zip([r.vp[a], r.vsv[a], r.vsh[a]], [r.qp_inv[a], r.qsv_inv[a], r.qsh_inv[a]]))
        np.testing.assert_allclose(np.array(got), np.array(expected), rtol=1e-10, atol=1e-14)
        # Polarised normal to the propagation plane, SH has Gamma_yy as its modulus.
        np.testing.assert_allclose(r.vsh[a], 1.0 / np.sqrt(r.density[a] / gamma[1, 1]).real, rtol=1e-12)
        assert r.vp[a] == max(got)[0]


def test_stiffness_is_voigt():
    k, mu = ROCK["mineral_bulk_modulus"], ROCK["mineral_shear_modulus"]
    r = tmatrix.compute(**ROCK, porosity=[0.0, 0.2], scenario=3, connected=0.5, frequency=1e3, stiffness=True)
    assert r.stiffness.shape == (2, 6, 6) and r.stiffness.dtype == np.complex128
    # The host alone: c44 = mu, not the Kelvin 2 mu.
    host = np.zeros((6, 6))
    host[:3, :3] = k - 2.0 * mu / 3.0
    host[np.arange(3), np.arange(3)] = k + 4.0 * mu / 3.0
    host[np.arange(3, 6), np.arange(3, 6)] = mu
    np.testing.assert_allclose(r.stiffness[0], host, rtol=1e-12, atol=1e-3)
    # Randomly oriented pores keep the rock isotropic: c11 - c12 = 2 c44.
    c = r.stiffness[1]
    np.testing.assert_allclose(c[0, 0] - c[0, 1], 2.0 * c[3, 3], rtol=1e-10)
    assert abs(c[3, 3].imag) > 0
    assert tmatrix.compute(**ROCK, porosity=0.2, scenario=3, frequency=1e3).stiffness is None


def test_attenuation_is_zero_without_connected_pores_and_positive_with_them():
    frequency = np.logspace(0, 7, 8)
    angle = np.array([0.0, 30.0, 60.0])[:, None]
    isolated = tmatrix.compute(**ROCK, porosity=0.2, scenario=4, aligned=0.25, frequency=frequency, angle=angle)
    for q in (isolated.qp_inv, isolated.qsv_inv, isolated.qsh_inv):
        assert np.all(q == 0.0)
    # Some randomly oriented pores: squirt flow between differently oriented
    # pores attenuates every wave.
    connected = tmatrix.compute(**ROCK, porosity=0.2, scenario=4, connected=0.5, aligned=0.25,
                                frequency=frequency, angle=angle)
    for q in (connected.qp_inv, connected.qsv_inv, connected.qsh_inv):
        assert np.all(q > 0.0)


def local_maxima(values):
    return np.flatnonzero((values[1:-1] > values[:-2]) & (values[1:-1] > values[2:])) + 1


def peak_frequency(frequency, q):
    """Frequency of the single maximum of q, refined by a parabola in log-log."""
    (i,) = local_maxima(q)
    y0, y1, y2 = np.log(q[i - 1:i + 2])
    step = np.log(frequency[1] / frequency[0])
    return frequency[i] * np.exp(step * 0.5 * (y0 - y2) / (y0 - 2.0 * y1 + y2))


def test_squirt_flow_gives_one_relaxation_peak():
    frequency = np.logspace(-1, 9, 201)
    r = tmatrix.compute(**ROCK, porosity=0.15, scenario=3, connected=1.0, frequency=frequency)
    assert len(local_maxima(r.qp_inv)) == 1
    # Relaxed at low and unrelaxed at high frequency: little loss at both ends.
    assert r.qp_inv[0] < 1e-3 * r.qp_inv.max() and r.qp_inv[-1] < 1e-2 * r.qp_inv.max()
    assert r.vp[0] < r.vp[-1]


def test_global_flow_peak_frequency_scales_with_viscosity_over_permeability():
    # The global-flow term is (omega / vs^2) (kappa / eta) Kf: permeability and
    # viscosity enter only as the mobility kappa / eta, so its peak moves with
    # eta / kappa. Below the squirt band (about 1 MHz) it is the only peak.
    frequency = np.logspace(0, 5, 201)
    permeability = np.array([1e6, 1e6, 1e5])[:, None]
    viscosity = np.array([1.0, 10.0, 1.0])[:, None]
    r = tmatrix.compute(**{**ROCK, "permeability": permeability, "viscosity": viscosity}, porosity=0.1,
                        scenario=1, connected=1.0, frequency=frequency)
    peaks = [peak_frequency(frequency, q) for q in r.qp_inv]
    np.testing.assert_allclose(peaks[1] / peaks[0], 10.0, rtol=0.03)
    np.testing.assert_allclose(r.qp_inv[2], r.qp_inv[1], rtol=1e-10)
    np.testing.assert_allclose(r.vp[2], r.vp[1], rtol=1e-12)


def test_no_real_velocity_warns_once_and_gives_nan():
    # Flat pores (scenario 2), all aligned and connected: at porosity 0.3 the
    # effective stiffness is no longer positive definite.
    porosity = np.array([0.1, 0.3, 0.35])
    with pytest.warns(RuntimeWarning) as record:
        r = tmatrix.compute(**ROCK, porosity=porosity, scenario=2, connected=1.0, aligned=1.0, frequency=50.0,
                            angle=30.0)
    assert len(record) == 1
    message = str(record[0].message)
    assert "2 of 3 samples" in message and "not positive definite" in message
    assert record[0].filename == __file__
    # C33 < 0 there: the wave polarised closer to the wave normal, qP, is the one without a real velocity.
    assert np.isfinite(r.vp[0]) and np.isnan(r.vp[1:]).all() and np.isnan(r.qp_inv[1:]).all()
    assert np.isfinite(r.vsv).all() and np.isfinite(r.density).all()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tmatrix.compute(**ROCK, porosity=porosity[:1], scenario=2, connected=1.0, aligned=1.0, frequency=50.0,
                        angle=30.0)
