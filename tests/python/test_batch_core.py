"""The multithreaded batch core behind the Python API."""

import numpy as np
import pytest

import _tmatrix
from tmatrix import _core

CALCITE = [70.8e9, 30.3e9, 2710.0]
QUARTZ = [37.0e9, 44.0e9, 2650.0]
BRINE = [2.7e9, 1050.0, 100.0, 1.0]


def batch(n, connected=0.5, aligned=0.25, angle=30.0, seed=0):
    rng = np.random.default_rng(seed)
    mineral = np.where((np.arange(n) // 7 % 2 == 0)[:, None], CALCITE, QUARTZ)
    fluid = np.tile(BRINE, (n, 1))
    phi = rng.uniform(0.0, 0.3, n)
    return dict(mineral=mineral, fluid=fluid, porosity=phi, connected=np.full(n, connected),
                aligned=np.full(n, aligned), angle=np.full(n, angle))


def run(args, scenario=3, frequency=(50.0,), threads=1, stiffness=False, waves=False):
    """(reduced velocities, density, stiffness or None) of the batch core."""
    alpha, fractions = _core.scenario_shapes(scenario)
    r = _core.compute(**args, aspect_ratios=alpha, fractions=fractions, frequency=np.asarray(frequency),
                      threads=threads, reduced=True, waves=waves, stiffness=stiffness)
    return r["velocities"], r["density"], r.get("stiffness")


@pytest.mark.parametrize("scenario, connected, aligned", [(1, 0.0, 0.0), (3, 0.5, 0.25), (4, 1.0, 1.0)])
def test_agrees_with_the_compatibility_module(scenario, connected, aligned):
    n = 50
    args = batch(n, connected, aligned)
    velocities, density, _ = run(args, scenario)
    out = np.empty((n, 4))
    _tmatrix.tmatrix_porosity(out, n, args["mineral"], args["fluid"], args["porosity"], scenario, 50.0, 30.0,
                              connected, aligned)
    np.testing.assert_array_equal(velocities[:, 0, :], out[:, :3])
    np.testing.assert_array_equal(density, out[:, 3])


def test_thread_counts_give_identical_results():
    args = batch(1001)
    args["connected"] = np.linspace(0.0, 1.0, 1001)  # shares that change from sample to sample
    alpha, fractions = _core.scenario_shapes(3)
    results = [_core.compute(**args, aspect_ratios=alpha, fractions=fractions, frequency=np.array([10.0, 1e4]),
                             threads=t, reduced=True, waves=True, stiffness=True) for t in (1, 2, 3, 0)]
    for other in results[1:]:
        assert other.keys() == results[0].keys()
        for key in other:
            np.testing.assert_array_equal(results[0][key], other[key])


def test_frequency_axis_equals_separate_calls():
    args = batch(20, connected=1.0)
    freqs = [1.0, 100.0, 1e4, 1e6]
    velocities, density, stiffness = run(args, frequency=freqs, stiffness=True)
    assert velocities.shape == (20, 4, 3) and stiffness.shape == (20, 4, 6, 6)
    for k, f in enumerate(freqs):
        v, d, s = run(args, frequency=[f], stiffness=True)
        np.testing.assert_array_equal(velocities[:, k], v[:, 0])
        np.testing.assert_array_equal(stiffness[:, k], s[:, 0])
        np.testing.assert_array_equal(density, d)
    # Connected pores make the stiffness complex and frequency dependent.
    assert np.all(np.abs(stiffness.imag[:, 1:, 0, 0]) > 0)
    assert not np.array_equal(velocities[:, 0], velocities[:, -1])


def test_stiffness_is_row_major_kelvin_and_real_without_connected_pores():
    args = batch(3, connected=0.0, aligned=1.0)
    args["porosity"][:] = 0.0
    _, _, stiffness = run(args, stiffness=True)
    k, mu = CALCITE[0], CALCITE[1]
    c = stiffness[0, 0]
    assert np.all(c.imag == 0)
    np.testing.assert_allclose(c.real[0, 0], k + 4 * mu / 3, rtol=1e-14)
    np.testing.assert_allclose(c.real[3, 3], 2 * mu, rtol=1e-14)  # Kelvin shear entry
    np.testing.assert_allclose(c.real[0, 1], k - 2 * mu / 3, rtol=1e-14)


def test_error_in_a_worker_is_raised_after_the_workers_finish():
    args = batch(100)
    with pytest.raises(RuntimeError, match="T-Matrix frequency must be positive"):
        run(args, frequency=[50.0, -1.0], threads=2)


@pytest.mark.parametrize("name, value, message", [
    ("mineral", np.zeros((4, 3)), "mineral holds 12 values; 15 expected"),
    ("fluid", np.zeros((5, 3)), "fluid holds 15 values; 20 expected"),
    ("angle", np.zeros(4), "angle holds 4 values; 5 expected"),
])
def test_sizes_are_checked(name, value, message):
    args = batch(5)
    args[name] = value
    with pytest.raises(ValueError, match=message):
        run(args)


def test_per_sample_frequencies_equal_a_shared_axis():
    args = batch(6, connected=1.0)
    shared = run(args, frequency=[5.0, 5e3], stiffness=True)
    per_sample = run(args, frequency=np.tile([5.0, 5e3], (6, 1)), stiffness=True)
    for a, b in zip(shared, per_sample):
        np.testing.assert_array_equal(a, b)
    own = run(args, frequency=np.arange(1.0, 7.0)[:, None])[0]
    for i in range(6):
        np.testing.assert_array_equal(own[i, 0], run(args, frequency=[i + 1.0])[0][i, 0])
    with pytest.raises(ValueError, match="one row per sample"):
        run(args, frequency=np.ones((5, 2)))


def test_exact_waves_agree_with_the_reduction_for_a_real_stiffness():
    # Isolated pores: the stiffness is real, and the exact plane waves are
    # those the reduction gives; no attenuation.
    args = batch(40, connected=0.0, aligned=1.0, angle=37.0)
    alpha, fractions = _core.scenario_shapes(3)
    r = _core.compute(**args, aspect_ratios=alpha, fractions=fractions, frequency=np.array([50.0]), threads=1,
                      reduced=True, waves=True, stiffness=False)
    ok = np.isfinite(r["velocities"])
    np.testing.assert_allclose(r["waves_velocity"][ok], r["velocities"][ok], rtol=1e-10)
    assert np.all(r["waves_inverse_q"][ok] == 0)


def test_no_samples_or_no_frequencies():
    v, d, s = run(batch(0), stiffness=True)
    assert v.shape == (0, 1, 3) and d.shape == (0,) and s.shape == (0, 1, 6, 6)
    with pytest.raises(ValueError, match="frequency holds no values"):
        run(batch(4), frequency=[])


def test_misaligned_inputs_read_like_aligned_ones():
    args = batch(5)
    expected = run(args)
    raw = bytearray(args["mineral"].nbytes + 1)
    shifted = np.frombuffer(raw, dtype=np.float64, count=args["mineral"].size, offset=1)
    shifted[...] = args["mineral"].ravel()
    assert not shifted.flags.aligned
    got = run(dict(args, mineral=shifted))
    for a, b in zip(expected[:2], got[:2]):
        np.testing.assert_array_equal(a, b)
