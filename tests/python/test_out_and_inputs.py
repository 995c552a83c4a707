"""The output array and the size of the input arrays, for both entry points:
what is refused, and that a refused call writes nothing."""

import numpy as np
import pytest

import _tmatrix
from conftest import SENTINEL


def scenario_call(samples, **overrides):
    kwargs = dict(out_np=samples.out, dim=samples.n, mineral_property_np=samples.mineral,
                  fluid_property_np=samples.fluid, phi_vector_np=samples.phi, in_scenario=3, frequency=80.0,
                  angle_of_sym_plane=30.0, per_inc_con=0.5, per_inc_any=0.5)
    kwargs.update(overrides)
    return _tmatrix.tmatrix_porosity(**kwargs)


def explicit_call(samples, **overrides):
    kwargs = dict(out_np=samples.out, out_N=samples.n, mineral_property_np=samples.mineral,
                  fluid_property_np=samples.fluid, phi_vector_np=samples.phi, alpha_np=np.array([0.9, 0.1]),
                  v_np=np.array([0.9, 0.1]), alpha_size_np=np.array([2], dtype=np.int32), alpha_N=1,
                  frequency=80.0, angle=30.0, inc_con_np=np.array([0.5]), inc_ani_np=np.array([0.5]),
                  inc_con_N=1)
    kwargs.update(overrides)
    return _tmatrix.tmatrix_porosity_noscenario(**kwargs)


ENTRIES = [pytest.param(scenario_call, id="scenario"), pytest.param(explicit_call, id="explicit")]

TYPE_REFUSED = [
    ("list", lambda n: [SENTINEL] * (4 * n), "an object of type list"),
    ("float32", lambda n: np.full(4 * n, SENTINEL, dtype=np.float32), "dtype float32"),
    ("big-endian", lambda n: np.full(4 * n, SENTINEL, dtype=">f8"), "dtype >f8"),
    ("int64", lambda n: np.full(4 * n, int(SENTINEL), dtype=np.int64), "dtype int64"),
    ("tuple", lambda n: (SENTINEL,) * (4 * n), "an object of type tuple"),
]


@pytest.mark.parametrize("label, make_out, given", TYPE_REFUSED, ids=[c[0] for c in TYPE_REFUSED])
@pytest.mark.parametrize("entry", ENTRIES)
def test_out_that_would_need_a_converted_copy_is_refused(batch, entry, label, make_out, given):
    # The negative frequency would fail at the first sample: the type error
    # comes first, so nothing is computed.
    samples = batch(2)
    out = make_out(2)
    before = np.array(out, dtype=float).copy()
    with pytest.raises(TypeError) as caught:
        entry(samples, out_np=out, frequency=-1.0)
    message = str(caught.value)
    assert "out_np" in message
    assert "writeable C-contiguous numpy.ndarray of float64" in message
    assert given in message
    np.testing.assert_array_equal(np.array(out, dtype=float), before)


@pytest.mark.parametrize("entry", ENTRIES)
def test_read_only_out_is_refused_before_anything_else(batch, entry):
    samples = batch(2)
    out = np.full(3, SENTINEL)  # also too short, with a bad frequency
    out.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        entry(samples, out_np=out, frequency=-1.0)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("strided", [
    lambda n: np.full(8 * n, SENTINEL)[::2],
    lambda n: np.full((4 * n, 2), SENTINEL)[:, 0],
    lambda n: np.asfortranarray(np.full((n, 4), SENTINEL)),
], ids=["step-2", "column", "fortran"])
def test_non_contiguous_out_is_refused_and_unchanged(batch, entry, strided):
    samples = batch(2)
    out = strided(2)
    with pytest.raises(ValueError, match="out_np"):
        entry(samples, out_np=out)
    assert np.all(out == SENTINEL)


@pytest.mark.parametrize("entry", ENTRIES)
def test_out_may_have_any_shape(batch, entry):
    flat = batch(3, phi=[0.1, 0.2, 0.3])
    entry(flat)
    for shape in [(3, 4), (2, 6), (12, 1), (1, 3, 4)]:
        shaped = batch(3, phi=[0.1, 0.2, 0.3])
        out = np.full(shape, SENTINEL)
        entry(shaped, out_np=out)
        np.testing.assert_array_equal(out.ravel(), flat.out)


# Each case: the argument cut one value short, its name, the number of
# values needed for 3 samples.
SHORT = [("out_np", "out", 12), ("mineral_property_np", "mineral", 9), ("fluid_property_np", "fluid", 12),
         ("phi_vector_np", "phi", 3)]


@pytest.mark.parametrize("name, attribute, needed", SHORT, ids=[c[0] for c in SHORT])
@pytest.mark.parametrize("entry", ENTRIES)
def test_short_sample_arrays_are_refused_before_any_row(batch, entry, name, attribute, needed):
    samples = batch(3)
    short = getattr(samples, attribute).ravel()[: needed - 1].copy()
    if attribute == "out":
        samples.out = short
    with pytest.raises(ValueError, match=rf"{name}\b.*\b{needed - 1}\b.*\b{needed}\b|"
                                         rf"{name}\b.*\b{needed}\b.*\b{needed - 1}\b"):
        entry(samples, **{name: short})
    assert np.all(samples.out == SENTINEL)


@pytest.mark.parametrize("entry", ENTRIES)
def test_longer_input_arrays_are_fine(batch, entry):
    exact = batch(2, phi=[0.1, 0.25])
    entry(exact)
    longer = batch(2, phi=[0.1, 0.25])
    entry(longer, mineral_property_np=np.append(longer.mineral, [np.nan] * 5),
          fluid_property_np=np.append(longer.fluid, [np.nan] * 3), phi_vector_np=np.append(longer.phi, np.nan))
    np.testing.assert_array_equal(longer.out, exact.out)


@pytest.mark.parametrize("entry", ENTRIES)
def test_non_contiguous_inputs_read_like_their_contiguous_copies(batch, entry):
    mineral = np.array([[70.8e9, 30.3e9, 2710.0], [37.0e9, 44.0e9, 2650.0], [76.8e9, 32.0e9, 2870.0]])
    fluid = np.array([[2.7e9, 1050.0, 100.0, 1.0], [2.2e9, 1000.0, 10.0, 2.0], [0.1e9, 200.0, 500.0, 0.1]])
    phi = np.array([0.05, 0.2, 0.3])
    contiguous = batch(3, phi=phi, mineral=mineral, fluid=fluid)
    entry(contiguous)
    # Strided views, a Fortran-ordered block and every other value of a
    # longer array hold the same samples.
    strided = batch(3)
    wide_mineral = np.zeros((3, 6))
    wide_mineral[:, ::2] = mineral
    spread_phi = np.zeros(6)
    spread_phi[::2] = phi
    entry(strided, mineral_property_np=wide_mineral[:, ::2], fluid_property_np=np.asfortranarray(fluid),
          phi_vector_np=spread_phi[::2])
    assert np.all(np.isfinite(contiguous.out))
    np.testing.assert_array_equal(strided.out, contiguous.out)


def misaligned(values, dtype=np.float64):
    """A C-contiguous array of `values` one byte off its element alignment."""
    values = np.asarray(values, dtype=dtype).ravel()
    raw = bytearray(values.nbytes + 1)
    array = np.frombuffer(raw, dtype=dtype, count=values.size, offset=1)
    array[...] = values
    assert not array.flags.aligned and array.flags.c_contiguous
    return array


@pytest.mark.parametrize("entry", ENTRIES)
def test_misaligned_inputs_read_like_aligned_ones(batch, entry):
    aligned = batch(2, phi=np.array([0.1, 0.25]))
    entry(aligned)
    shifted = batch(2)
    extra = {}
    if entry is explicit_call:
        extra = dict(alpha_np=misaligned([0.9, 0.1]), alpha_size_np=misaligned([2], np.int32))
    entry(shifted, mineral_property_np=misaligned(aligned.mineral), phi_vector_np=misaligned([0.1, 0.25]),
          **extra)
    np.testing.assert_array_equal(shifted.out, aligned.out)


@pytest.mark.parametrize("entry", ENTRIES)
def test_misaligned_out_is_refused_and_unchanged(batch, entry):
    samples = batch(1)
    out = misaligned(np.full(4, SENTINEL))
    with pytest.raises(ValueError, match="out_np must be aligned"):
        entry(samples, out_np=out)
    assert np.all(out == SENTINEL)
