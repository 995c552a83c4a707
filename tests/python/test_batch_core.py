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


def pore_sets(n, seed=0):
    """(n, 3) aspect ratios and fractions: runs of equal rows, rows that differ in the last family only, and
    rows of their own."""
    rng = np.random.default_rng(seed)
    alpha = np.column_stack([rng.uniform(0.5, 1.0, n), rng.uniform(0.05, 0.2, n), rng.uniform(1e-3, 1e-2, n)])
    fractions = rng.dirichlet(np.ones(3), n)
    alpha[1:4] = alpha[0]
    fractions[1:5] = fractions[0]
    alpha[2, 2] *= 1.5
    fractions[4, 2] *= 0.5
    return alpha, fractions


@pytest.mark.parametrize("sets", ["shared", "per-sample"])
def test_thread_counts_give_identical_results(sets):
    args = batch(1001)
    args["connected"] = np.linspace(0.0, 1.0, 1001)  # shares that change from sample to sample
    alpha, fractions = _core.scenario_shapes(3) if sets == "shared" else pore_sets(1001)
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


def full(args, alpha, fractions, frequency):
    return _core.compute(**args, aspect_ratios=alpha, fractions=fractions, frequency=np.asarray(frequency), threads=2,
                         reduced=True, waves=True, stiffness=True)


@pytest.mark.parametrize("per_sample", ["aspect_ratios", "fractions", "both"])
@pytest.mark.parametrize("frequency", [[10.0, 1e5], np.geomspace(1.0, 1e6, 24).reshape(12, 2)],
                         ids=["shared-frequencies", "frequencies-per-sample"])
def test_per_sample_sets_equal_one_call_per_sample(per_sample, frequency):
    n = 12
    args = batch(n, connected=1.0)
    args["connected"][::3] = 0.0  # isolated, connected and mixed samples
    args["aligned"] = np.tile([0.0, 0.25, 1.0], 4)
    alpha, fractions = pore_sets(n)
    if per_sample == "aspect_ratios":
        fractions = fractions[0]
    elif per_sample == "fractions":
        alpha = alpha[0]
    frequency = np.asarray(frequency)
    r = full(args, alpha, fractions, frequency)
    def row(array, i):  # sample i's row of a per-sample array, or the shared one
        return array[i] if array.ndim == 2 else array

    for i in range(n):
        one = full({k: v[i:i + 1] for k, v in args.items()}, row(alpha, i), row(fractions, i), row(frequency, i))
        for key in r:
            np.testing.assert_array_equal(r[key][i], one[key][0], err_msg=f"{key} of sample {i}")


def test_a_set_repeated_for_every_sample_equals_the_shared_set():
    args = batch(30, connected=0.5, aligned=0.25)
    alpha, fractions = _core.scenario_shapes(4)
    shared = full(args, alpha, fractions, [10.0, 1e4])
    for repeated in (dict(alpha=np.tile(alpha, (30, 1))), dict(fractions=np.tile(fractions, (30, 1))),
                     dict(alpha=np.tile(alpha, (30, 1)), fractions=np.tile(fractions, (30, 1)))):
        r = full(args, repeated.get("alpha", alpha), repeated.get("fractions", fractions), [10.0, 1e4])
        for key in shared:
            np.testing.assert_array_equal(r[key], shared[key], err_msg=key)


@pytest.mark.parametrize("alpha_shape, fractions_shape, message", [
    ((4, 3), (3,), r"aspect_ratios must be 1-D \(one set of pore families for all samples\) or 2-D with one row per "
                   r"sample; 5 rows needed, shape \(4, 3\) given"),
    ((3,), (5, 3, 1), r"fractions must be 1-D .* 5 rows needed, shape \(5, 3, 1\) given"),
    ((5, 3), (5, 2), r"fractions holds 2 values per set; 3 expected \(one per aspect ratio\)"),
    ((5, 3), (4,), r"fractions holds 4 values per set; 3 expected"),
    ((3,), (2,), r"fractions holds 2 values per set; 3 expected"),
])
def test_pore_set_shapes_are_checked_before_anything_is_computed(alpha_shape, fractions_shape, message):
    # A frequency the core refuses: the shape error comes first all the same.
    with pytest.raises(ValueError, match=message):
        full(batch(5), np.full(alpha_shape, 0.5), np.full(fractions_shape, 0.1), [-1.0])


def test_simd_target_names_the_dispatched_instruction_set():
    target = _core.simd_target()
    assert isinstance(target["instruction_set"], str) and target["instruction_set"]
    assert target["lanes"] in (1, 2, 4, 8)


def test_a_sample_gives_the_same_bits_at_any_position_of_a_batch():
    """Samples run in blocks of SIMD lanes: shifting a batch by 0 to 8 samples (every lane and
    a short tail), among rocks that differ in everything, must not change a sample's bits."""
    rng = np.random.default_rng(7)
    n = 37
    args = dict(mineral=np.column_stack([rng.uniform(30e9, 90e9, n), rng.uniform(10e9, 45e9, n),
                                         rng.uniform(2300, 2900, n)]),
                fluid=np.column_stack([rng.uniform(0.1e9, 3e9, n), rng.uniform(100, 1100, n),
                                       10.0 ** rng.uniform(-2, 3, n), 10.0 ** rng.uniform(-1, 1, n)]),
                porosity=rng.uniform(0.0, 0.3, n), connected=rng.choice([0.0, 0.4, 1.0], n),
                aligned=rng.choice([0.0, 0.3, 1.0], n), angle=rng.uniform(0, 90, n))
    alpha, fractions = pore_sets(n)
    frequency = np.array([10.0, 1e4])

    def run_shifted(shift):
        shifted = {k: np.concatenate([v[-shift:], v]) if shift else v for k, v in args.items()}
        sets = [np.concatenate([s[-shift:], s]) if shift else s for s in (alpha, fractions)]
        r = _core.compute(**shifted, aspect_ratios=sets[0], fractions=sets[1], frequency=frequency, threads=1,
                          reduced=True, waves=True, stiffness=True)
        return {k: v[shift:] for k, v in r.items()}

    reference = run_shifted(0)
    for shift in range(1, 9):
        r = run_shifted(shift)
        for key in reference:
            np.testing.assert_array_equal(r[key], reference[key], err_msg=f"{key}, shifted by {shift}")
    alone = _core.compute(**{k: v[5:6] for k, v in args.items()}, aspect_ratios=alpha[5:6], fractions=fractions[5:6],
                          frequency=frequency, threads=1, reduced=True, waves=True, stiffness=True)
    for key in reference:
        np.testing.assert_array_equal(alone[key], reference[key][5:6], err_msg=key)
