"""Physics of the effective rock, checked against formulas written out here:
the bare host, the plane-wave solution of a TI medium, Gassmann's relation at
low frequency, the unrelaxed limit at high frequency, and the Hashin-Shtrikman
bound for isolated spherical pores."""

import numpy as np
import pytest

SCENARIOS = [1, 2, 3, 4]
SHARE_PAIRS = [(0.0, 0.0), (0.0, 1.0), (1.0, 0.0), (1.0, 1.0), (0.5, 0.5), (0.3, 0.8)]


def moduli(row):
    """Bulk and shear modulus of an isotropic rock from its velocities and density."""
    vp, vs, _, rho = row
    mu = rho * vs**2
    return rho * vp**2 - 4.0 * mu / 3.0, mu


def gassmann(k_dry, k_mineral, k_fluid, phi):
    """Bulk modulus of the rock saturated with a fluid whose pressure is uniform."""
    return k_dry + (1.0 - k_dry / k_mineral) ** 2 / (
        phi / k_fluid + (1.0 - phi) / k_mineral - k_dry / k_mineral**2)


def hashin_shtrikman_upper(k1, mu1, k2, phi):
    """HS upper bound of a stiff host (1) holding a fraction phi of a fluid (2, no shear stiffness)."""
    k = k1 + phi / (1.0 / (k2 - k1) + (1.0 - phi) / (k1 + 4.0 * mu1 / 3.0))
    mu = mu1 + phi / (-1.0 / mu1 + 2.0 * (1.0 - phi) * (k1 + 2.0 * mu1) / (5.0 * mu1 * (k1 + 4.0 * mu1 / 3.0)))
    return k, mu


def christoffel(c11, c33, c13, c44, c66, rho, angle):
    """qP, qSV and SH phase velocities of a TI medium (symmetry axis x3) for a
    wave travelling `angle` degrees from the axis, from the eigenvalues of the
    Christoffel matrix."""
    s, c = np.sin(np.radians(angle)), np.cos(np.radians(angle))
    sagittal = np.array([[c11 * s**2 + c44 * c**2, (c13 + c44) * s * c],
                         [(c13 + c44) * s * c, c44 * s**2 + c33 * c**2]])
    qsv, qp = np.linalg.eigvalsh(sagittal)
    sh = c66 * s**2 + c44 * c**2
    return np.sqrt(np.array([qp, qsv, sh]) / rho)


def c13_from_qp45(c11, c33, c44, rho, vp45):
    """Invert rho vp(45)^2 = ((c11 + c33)/2 + c44 + sqrt(((c11 - c33)/2)^2 + (c13 + c44)^2)) / 2."""
    root = 2.0 * rho * vp45**2 - (c11 + c33) / 2.0 - c44
    return np.sqrt(root**2 - ((c11 - c33) / 2.0) ** 2) - c44


@pytest.mark.parametrize("scenario", SCENARIOS)
@pytest.mark.parametrize("con, ani", SHARE_PAIRS)
def test_no_pores_give_the_host(one, host_row, scenario, con, ani):
    for frequency, angle in [(1.0, 0.0), (1e4, 35.0), (1e8, 90.0)]:
        row = one(phi=0.0, scenario=scenario, frequency=frequency, angle=angle, con=con, ani=ani)
        np.testing.assert_allclose(row, host_row(), rtol=1e-14)


@pytest.mark.parametrize("scenario", SCENARIOS)
@pytest.mark.parametrize("con", [0.0, 0.5, 1.0])
def test_random_orientation_gives_an_isotropic_rock(one, scenario, con):
    rows = [one(scenario=scenario, frequency=500.0, angle=angle, con=con, ani=0.0) for angle in (0.0, 37.0, 90.0)]
    for row in rows[1:]:
        np.testing.assert_array_equal(row, rows[0])
    assert rows[0][1] == pytest.approx(rows[0][2], rel=1e-14)


# Each case: scenario, porosity, connected and aligned share, frequency.
TI_ROCKS = [
    pytest.param(3, 0.2, 0.0, 1.0, 50.0, id="aligned-isolated"),
    pytest.param(1, 0.25, 0.0, 1.0, 50.0, id="aligned-isolated-scenario-1"),
    pytest.param(3, 0.2, 0.0, 0.5, 50.0, id="half-aligned-isolated"),
    pytest.param(3, 0.2, 1.0, 1.0, 3e5, id="aligned-connected"),
    pytest.param(2, 0.15, 0.5, 0.7, 3e4, id="mixed"),
]


@pytest.mark.parametrize("scenario, phi, con, ani, frequency", TI_ROCKS)
def test_velocities_are_the_plane_wave_solution_of_one_ti_stiffness(one, scenario, phi, con, ani, frequency):
    def row(angle):
        return one(phi=phi, scenario=scenario, frequency=frequency, angle=angle, con=con, ani=ani)

    # The stiffness, rebuilt from the velocities along and across the axis
    # and from qP at 45 degrees, which alone carries c13.
    along, across, diagonal = row(0.0), row(90.0), row(45.0)
    rho = along[3]
    c33, c44 = rho * along[0] ** 2, rho * along[1] ** 2
    c11, c66 = rho * across[0] ** 2, rho * across[2] ** 2
    c13 = c13_from_qp45(c11, c33, c44, rho, diagonal[0])
    assert along[2] == pytest.approx(along[1], rel=1e-12)  # both shear waves along the axis see c44
    assert c11 > c33 * 1.01  # pores flattened across the axis soften it
    # A TI rock is not an isotropic one: its c13 is not c11 - 2 c44.
    assert abs(c13 - (c11 - 2.0 * c44)) > 0.02 * c13
    for angle in np.arange(0.0, 90.1, 5.0):
        got = row(angle)
        np.testing.assert_allclose(got[:3], christoffel(c11, c33, c13, c44, c66, rho, angle), rtol=1e-10)
        assert got[3] == rho


@pytest.mark.parametrize("angle", [0.0, 30.0, 60.0, 90.0])
def test_aligned_pores_leave_shear_along_their_axes_to_the_dry_frame(one, brine, angle):
    # A shear in a plane holding the symmetry axis, or across it, does not
    # change the volume of a spheroid aligned with that axis: no fluid
    # pressure arises, so the SH wave sees neither the fluid's stiffness nor
    # its flow, at any angle.
    isolated = one(scenario=3, con=0.0, ani=1.0, angle=angle)[2]
    for kf in (0.0, 2.7e9, 20e9):
        for con, frequency in [(0.0, 1.0), (0.5, 1e4), (1.0, 1.0), (1.0, 1e7)]:
            fluid = (kf,) + tuple(brine[1:])
            sh = one(scenario=3, con=con, ani=1.0, angle=angle, frequency=frequency, fluid=fluid)[2]
            assert sh == pytest.approx(isolated, rel=1e-13)


# Porosities below the concentration cap of every family.
GASSMANN_ROCKS = [(1, 0.2), (1, 0.3), (2, 0.2), (3, 0.2), (3, 0.3), (4, 0.2)]


@pytest.mark.parametrize("scenario, phi", GASSMANN_ROCKS)
@pytest.mark.parametrize("permeability", [100.0, 1e4])
def test_low_frequency_limit_is_gassmann(one, calcite, brine, scenario, phi, permeability):
    # With every pore connected and time for the fluid pressure to
    # equalise, the saturated rock is the dry rock (empty pores) with the
    # fluid put in by Gassmann's relation; the shear modulus is the dry one.
    dry = one(phi=phi, scenario=scenario, con=0.0, ani=0.0, fluid=(0.0, 0.0, permeability, 1.0))
    k_dry, mu_dry = moduli(dry)
    fluid = (brine[0], brine[1], permeability, brine[3])
    k_sat, mu_sat = moduli(one(phi=phi, scenario=scenario, con=1.0, ani=0.0, frequency=1e-6, fluid=fluid))
    assert k_sat == pytest.approx(gassmann(k_dry, calcite[0], brine[0], phi), rel=1e-12)
    assert mu_sat == pytest.approx(mu_dry, rel=1e-12)
    # The fluid really stiffens the rock: the check is not vacuous.
    assert k_sat > 1.05 * k_dry


@pytest.mark.parametrize("scenario", [1, 3])
def test_departure_from_gassmann_is_quadratic_in_frequency(one, calcite, brine, scenario):
    # The velocities are the real parts of relaxation factors 1/(1 + i w tau):
    # they leave their low-frequency value like (w tau)^2.
    k_dry, _ = moduli(one(phi=0.2, scenario=scenario, con=0.0, fluid=(0.0, 0.0, 100.0, 1.0)))
    k_gassmann = gassmann(k_dry, calcite[0], brine[0], 0.2)

    def departure(frequency):
        return moduli(one(phi=0.2, scenario=scenario, con=1.0, frequency=frequency))[0] / k_gassmann - 1.0

    ratio = departure(1000.0) / departure(100.0)
    assert ratio == pytest.approx(100.0, rel=0.01)


@pytest.mark.parametrize("scenario", SCENARIOS)
@pytest.mark.parametrize("ani, angle", [(0.0, 0.0), (1.0, 30.0), (0.5, 60.0)])
def test_high_frequency_limit_is_the_isolated_rock(one, scenario, ani, angle):
    # Without time to flow, connected pores act as isolated ones; the real
    # velocities approach that limit like 1/f^2.
    def difference(frequency):
        connected = one(scenario=scenario, con=1.0, ani=ani, angle=angle, frequency=frequency)
        isolated = one(scenario=scenario, con=0.0, ani=ani, angle=angle, frequency=frequency)
        return connected[:2] - isolated[:2], isolated[:2]

    near, isolated = difference(1e9)
    nearer, _ = difference(1e10)
    assert np.all(np.abs(nearer) < 1e-8 * isolated)
    np.testing.assert_allclose(near / nearer, 100.0, rtol=0.02)


@pytest.mark.parametrize("scenario", SCENARIOS)
@pytest.mark.parametrize("ani, angle", [(0.0, 0.0), (1.0, 40.0), (0.5, 70.0)])
def test_only_connected_pores_depend_on_frequency(one, scenario, ani, angle):
    def rows(con):
        return [one(scenario=scenario, con=con, ani=ani, angle=angle, frequency=f) for f in (1e-3, 10.0, 1e9)]

    isolated = rows(0.0)
    for row in isolated[1:]:
        np.testing.assert_array_equal(row, isolated[0])
    for con in (0.5, 1.0):
        low, _, high = rows(con)
        assert low[0] < 0.999 * high[0]  # qP stiffens as the fluid loses time to flow


@pytest.mark.parametrize("mineral", [(70.8e9, 30.3e9, 2710.0), (37.0e9, 44.0e9, 2650.0)], ids=["calcite", "quartz"])
@pytest.mark.parametrize("phi", [0.05, 0.2, 0.4, 0.7])
def test_isolated_fluid_spheres_reach_the_hashin_shtrikman_upper_bound(batch, brine, mineral, phi):
    rows = batch(1, phi=phi, mineral=mineral).explicit([1.0], [1.0], [1], 0.0, 0.0, frequency=10.0, angle=25.0)
    k, mu = moduli(rows[0])
    k_hs, mu_hs = hashin_shtrikman_upper(mineral[0], mineral[1], brine[0], phi)
    assert k == pytest.approx(k_hs, rel=1e-12)
    assert mu == pytest.approx(mu_hs, rel=1e-12)
    assert rows[0][3] == pytest.approx((1.0 - phi) * mineral[2] + phi * brine[1], rel=1e-15)


@pytest.mark.parametrize("con", [0.0, 1.0])
@pytest.mark.parametrize("ani", [0.5, 1.0])
def test_aligned_spheres_give_an_isotropic_rock(batch, con, ani):
    # A sphere has no axis, so "aligning" spherical pores changes nothing:
    # the velocities cannot depend on the angle, which checks the coupling
    # modulus c13 (it alone shapes qP and qSV between the axes).
    def row(ani, angle):
        return batch(1, phi=0.3).explicit([1.0], [1.0], [1], con, ani, frequency=1e3, angle=angle)[0].copy()

    random = row(0.0, 0.0)
    for angle in (0.0, 20.0, 45.0, 70.0, 90.0):
        np.testing.assert_allclose(row(ani, angle), random, rtol=1e-12)
