"""tmatrix_porosity_noscenario: explicit inclusion sets, which values of the
concatenated arrays each sample reads, and the count checks."""

import numpy as np
import pytest

from conftest import SENTINEL

# Three sets of pore families, concatenated: counts 2, 3 and 1.
ALPHA = np.array([0.9, 0.1, 0.5, 0.05, 0.3, 0.2])
FRACTIONS = np.array([0.9, 0.1, 0.6, 0.1, 0.3, 1.0])
COUNTS = [2, 3, 1]
STARTS = [0, 2, 5]
PHI = [0.08, 0.15, 0.22]


def single(batch, i, alpha, v, con, ani, **call):
    """Sample i of the PHI batch on its own, with one set and one share pair."""
    return batch(1, phi=PHI[i]).explicit(alpha, v, [len(alpha)], con, ani, **call)[0].copy()


def test_one_set_reads_only_its_own_values(batch):
    clean = batch(3, phi=PHI).explicit(ALPHA[:2], FRACTIONS[:2], [2], 0.5, 0.5, frequency=200.0, angle=30.0)
    assert np.all(np.isfinite(clean))
    padded = batch(3, phi=PHI).explicit(
        np.r_[ALPHA[:2], np.nan, np.nan], np.r_[FRACTIONS[:2], np.nan], [2, -5, 7], [0.5, np.nan],
        [0.5, np.nan], frequency=200.0, angle=30.0)
    np.testing.assert_array_equal(padded, clean)


@pytest.mark.parametrize("con, ani", [(0.0, 0.0), (0.5, 0.5), (1.0, 0.3)])
def test_one_set_per_sample_reads_consecutive_slices(batch, con, ani):
    rows = batch(3, phi=PHI).explicit(ALPHA, FRACTIONS, COUNTS, con, ani, alpha_N=3, frequency=200.0,
                                      angle=30.0)
    for i, (start, count) in enumerate(zip(STARTS, COUNTS)):
        expected = single(batch, i, ALPHA[start:start + count], FRACTIONS[start:start + count], con, ani,
                          frequency=200.0, angle=30.0)
        np.testing.assert_array_equal(rows[i], expected)
    assert len({tuple(r) for r in rows}) == 3


@pytest.mark.parametrize("pairs", [
    [(0.0, 0.0), (0.5, 0.5), (1.0, 1.0)],
    [(1.0, 1.0), (0.5, 0.5), (0.0, 0.0)],
    [(0.3, 0.7), (1.0, 0.0), (0.0, 1.0)],
], ids=["rising", "falling", "crossed"])
def test_one_set_and_share_pair_per_sample(batch, pairs):
    con, ani = np.array(pairs).T
    rows = batch(3, phi=PHI).explicit(ALPHA, FRACTIONS, COUNTS, con, ani, alpha_N=3, inc_con_N=3,
                                      frequency=200.0, angle=30.0)
    for i, (start, count) in enumerate(zip(STARTS, COUNTS)):
        expected = single(batch, i, ALPHA[start:start + count], FRACTIONS[start:start + count], con[i], ani[i],
                          frequency=200.0, angle=30.0)
        np.testing.assert_array_equal(rows[i], expected)


def test_repeated_families_with_changing_fractions_and_shares(batch):
    # The same pore shapes in every set, with other fractions and share
    # pairs from sample to sample: what one sample used must not carry over
    # to the next.
    pairs = [(0.0, 0.5), (0.5, 0.5), (1.0, 0.5), (0.0, 0.5), (1.0, 0.0), (1.0, 1.0), (0.0, 0.0)]
    fractions = [[0.9, 0.1], [0.9, 0.1], [0.5, 0.5], [0.5, 0.5], [0.7, 0.3], [0.7, 0.3], [0.9, 0.1]]
    n = len(pairs)
    con, ani = np.array(pairs).T
    rows = batch(n, phi=0.15).explicit([0.9, 0.1] * n, np.ravel(fractions), [2] * n, con, ani, alpha_N=n,
                                       inc_con_N=n, frequency=200.0, angle=30.0)
    for i in range(n):
        expected = batch(1, phi=0.15).explicit([0.9, 0.1], fractions[i], [2], con[i], ani[i], frequency=200.0,
                                               angle=30.0)[0]
        np.testing.assert_array_equal(rows[i], expected, err_msg=str(i))


@pytest.mark.parametrize("con, ani", [(0.0, 0.0), (1.0, 1.0), (0.5, 0.5)])
def test_set_without_families_is_the_bare_host(batch, host_row, con, ani):
    alone = batch(2, phi=0.3).explicit([], [], [0], con, ani, frequency=200.0, angle=40.0)
    np.testing.assert_allclose(alone, [host_row()] * 2, rtol=1e-15)
    # An empty set between two others takes no values of the arrays.
    rows = batch(3, phi=PHI).explicit(ALPHA[:3], FRACTIONS[:3], [2, 0, 1], con, ani, alpha_N=3,
                                      frequency=200.0, angle=40.0)
    np.testing.assert_allclose(rows[1], host_row(), rtol=1e-15)
    np.testing.assert_array_equal(rows[2], single(batch, 2, ALPHA[2:3], FRACTIONS[2:3], con, ani,
                                                  frequency=200.0, angle=40.0))


@pytest.mark.parametrize("con, ani", [(0.0, 0.0), (0.0, 1.0), (1.0, 0.0), (1.0, 1.0), (0.5, 0.5), (0.3, 0.8)])
def test_scenario_1_as_an_explicit_set_is_bit_for_bit_the_same(batch, con, ani):
    phi = [0.0, 0.05, 0.2, 0.3, 0.6]
    explicit = batch(5, phi=phi).explicit([0.9, 0.1], [0.9, 0.1], [2], con, ani, frequency=75.0,
                                          angle=50.0).copy()
    scenario = batch(5, phi=phi).scenario(scenario=1, frequency=75.0, angle=50.0, con=con, ani=ani)
    np.testing.assert_array_equal(explicit, scenario)


@pytest.mark.parametrize("out_N, alpha_N, inc_con_N", [(3, 2, 1), (4, 1, 4), (3, 3, 2), (2, 1, 2), (3, 0, 1)])
def test_unsupported_count_combinations_are_refused(batch, out_N, alpha_N, inc_con_N):
    samples = batch(out_N)
    with pytest.raises(ValueError) as caught:
        samples.explicit(ALPHA, FRACTIONS, [1] * out_N, [0.5] * out_N, [0.5] * out_N, alpha_N=alpha_N,
                         inc_con_N=inc_con_N)
    message = str(caught.value)
    for name, value in (("out_N", out_N), ("alpha_N", alpha_N), ("inc_con_N", inc_con_N)):
        assert f"{name} = {value}" in message
    for supported in ("alpha_N = 1, inc_con_N = 1", "alpha_N = out_N, inc_con_N = 1",
                      "alpha_N = out_N, inc_con_N = out_N"):
        assert supported in message
    assert np.all(samples.out == SENTINEL)


# Each case: the call's counts, the arrays cut short, the argument that must
# be named, the number of values needed and given.
SHORTFALLS = [
    ("no counts", dict(counts=[]), "alpha_size_np", 1, 0),
    ("no connected share", dict(con=[]), "inc_con_np", 1, 0),
    ("no aligned share", dict(ani=[]), "inc_ani_np", 1, 0),
    ("one set, short alpha", dict(counts=[3], alpha=ALPHA[:2]), "alpha_np", 3, 2),
    ("one set, short fractions", dict(counts=[3], v=FRACTIONS[:2]), "v_np", 3, 2),
    ("per sample, short counts", dict(alpha_N=3, counts=COUNTS[:2]), "alpha_size_np", 3, 2),
    ("per sample, short alpha", dict(alpha_N=3, alpha=ALPHA[:5]), "alpha_np", 6, 5),
    ("per sample, short fractions", dict(alpha_N=3, v=FRACTIONS[:4]), "v_np", 6, 4),
    ("per pair, short connected shares", dict(alpha_N=3, inc_con_N=3, con=[0.5, 0.5]), "inc_con_np", 3, 2),
    ("per pair, short aligned shares", dict(alpha_N=3, inc_con_N=3, ani=[0.5]), "inc_ani_np", 3, 1),
    ("negative count stops the sum", dict(alpha_N=3, counts=[2, 2, -1], alpha=ALPHA[:3]), "alpha_np", 4, 3),
]


@pytest.mark.parametrize("label, change, name, needed, given", SHORTFALLS, ids=[c[0] for c in SHORTFALLS])
def test_short_inclusion_arrays_are_refused_before_any_row(batch, label, change, name, needed, given):
    call = dict(alpha=ALPHA, v=FRACTIONS, counts=COUNTS, con=[0.5, 0.5, 0.5], ani=[0.5, 0.5, 0.5])
    call.update(change)
    samples = batch(3, phi=PHI)
    with pytest.raises(ValueError, match=rf"^{name} holds {given} values but {needed} are needed"):
        samples.explicit(**call)
    assert np.all(samples.out == SENTINEL)


VECTOR_TOO_LONG = r"^cannot create std::vector larger than max_size\(\)$"


@pytest.mark.parametrize("alpha_N, inc_con_N, out_N", [(1, 1, 3), (3, 1, 3), (3, 3, 3), (2, 1, 3)],
                         ids=["one set", "per sample", "per pair", "unsupported counts"])
def test_negative_first_count_fails_before_any_row(batch, alpha_N, inc_con_N, out_N):
    samples = batch(out_N)
    with pytest.raises(ValueError, match=VECTOR_TOO_LONG):
        samples.explicit([], [], [-1, 2, 2], [0.5] * 3, [0.5] * 3, alpha_N=alpha_N, inc_con_N=inc_con_N,
                         frequency=-1.0)
    assert np.all(samples.out == SENTINEL)


@pytest.mark.parametrize("counts, failing", [([2, -1, 1], 1), ([2, 3, -2], 2), ([2, 0, -(2**31)], 2)])
def test_negative_later_count_fails_at_its_sample(batch, counts, failing):
    samples = batch(3, phi=PHI)
    with pytest.raises(ValueError, match=VECTOR_TOO_LONG):
        samples.explicit(ALPHA, FRACTIONS, counts, 0.5, 0.5, alpha_N=3, frequency=200.0)
    start = 0
    for i in range(failing):
        expected = single(batch, i, ALPHA[start:start + counts[i]], FRACTIONS[start:start + counts[i]], 0.5, 0.5,
                          frequency=200.0)
        np.testing.assert_array_equal(samples.rows[i], expected)
        start += counts[i]
    assert np.all(samples.rows[failing:] == SENTINEL)


@pytest.mark.parametrize("frequency", [0.0, -1.0])
@pytest.mark.parametrize("alpha_N, inc_con_N", [(1, 1), (3, 1), (3, 3)])
def test_non_positive_frequency_fails_before_any_row(batch, frequency, alpha_N, inc_con_N):
    samples = batch(3, phi=PHI)
    with pytest.raises(RuntimeError, match="^T-Matrix frequency must be positive$"):
        samples.explicit(ALPHA, FRACTIONS, COUNTS, [0.0] * 3, [0.0] * 3, alpha_N=alpha_N, inc_con_N=inc_con_N,
                         frequency=frequency)
    assert np.all(samples.out == SENTINEL)


def test_zero_samples_write_nothing(batch):
    samples = batch(2)
    samples.explicit(ALPHA, FRACTIONS, COUNTS, 0.5, 0.5, out_N=0, frequency=-1.0)
    assert np.all(samples.out == SENTINEL)
