"""The batch core reads the caller's arrays where they are and writes the results compute returns.

tmatrix.compute hands the core one column per property (views of the caller's
arrays, a stride of 0 for a broadcast value), asks it for the stiffness in
Voigt notation and for the count of rows without a real velocity, and checks
large inputs in one threaded pass before looking for the offending value.
"""

import numpy as np
import pytest

import tmatrix
from tmatrix import _core

MINERALS = np.array([[70.8e9, 30.3e9, 2710.0], [37.0e9, 44.0e9, 2650.0], [94.9e9, 45.0e9, 2870.0]])
BRINE = [2.7e9, 1050.0, 100.0, 1.0]
ALPHA, FRACTIONS = _core.scenario_shapes(3)


def samples(n, seed=1):
    rng = np.random.default_rng(seed)
    mineral = rng.dirichlet(np.ones(3), n) @ MINERALS
    fluid = np.tile(BRINE, (n, 1)) * rng.uniform(0.9, 1.1, (n, 4))
    return mineral, fluid, rng.uniform(0.02, 0.3, n), rng.uniform(0.0, 1.0, n), rng.uniform(0.0, 90.0, n)


def core(mineral, fluid, porosity, connected, angle, threads=1, frequency=(50.0, 1e5), **switches):
    n = porosity.shape[0]
    return _core.compute(mineral, fluid, porosity, connected, np.full(n, 0.25), angle, ALPHA, FRACTIONS,
                         np.asarray(frequency), threads, False, True, True, **switches)


def core_columns(columns, porosity, connected, angle, threads=1):
    return core(None, None, porosity, connected, angle, threads=threads, columns=columns)


@pytest.mark.parametrize("threads", [1, 3])
def test_columns_of_any_stride_give_the_bits_of_the_stacked_rows(threads):
    n = 41
    mineral, fluid, porosity, connected, angle = samples(n)
    mineral[:, 2] = 2700.0  # one density for all: a broadcast column below
    fluid[:, 3] = 1.0
    stacked = core(mineral, fluid, porosity, connected, angle, threads=1)
    reversed_bulk = np.ascontiguousarray(mineral[::-1, 0])[::-1]       # a negative stride
    wide = np.zeros((n, 7))
    wide[:, 2], wide[:, 5] = porosity, angle                            # strided views
    columns = core_columns((reversed_bulk, mineral[:, 1], np.broadcast_to(2700.0, (n,)),
                            *(fluid[:, j] if j < 3 else np.broadcast_to(1.0, (n,)) for j in range(4))),
                           wide[:, 2], np.asfortranarray(connected), wide[:, 5], threads=threads)
    for key in stacked:
        assert columns[key].tobytes() == stacked[key].tobytes(), key


def test_rows_of_a_tuple_stay_rows():
    # A tuple of three per-sample rows for three samples is the (3, 3) array it always was, not columns.
    mineral, fluid, porosity, connected, angle = samples(3)
    as_tuple = core(tuple(tuple(row) for row in mineral), fluid, porosity, connected, angle)
    as_array = core(mineral, fluid, porosity, connected, angle)
    assert as_tuple["waves_velocity"].tobytes() == as_array["waves_velocity"].tobytes()


@pytest.mark.parametrize("columns, mineral, error, message", [
    ([np.ones(3)] * 6, None, ValueError, "columns must be a sequence of 7 per-sample arrays"),
    ([np.ones(3)] * 6 + [np.ones(2)], None, ValueError, r"a column holds 2 values; 3 expected \(one per sample"),
    (["a"] + [np.ones(3)] * 6, None, TypeError, "columns must be arrays of real numbers"),
    ([np.ones(3)] * 7, np.ones((3, 3)), ValueError, "either as mineral and fluid or as columns, not both"),
])
def test_bad_columns_are_named(columns, mineral, error, message):
    _, _, porosity, connected, angle = samples(3)
    with pytest.raises(error, match=message):
        core(mineral, None, porosity, connected, angle, columns=columns)


def test_voigt_stiffness_has_the_bits_of_numpys_division_and_nan_rows_are_counted():
    n = 64
    mineral, fluid, _, connected, angle = samples(n, seed=2)
    # Scenario 3 at porosities up to 0.9 (check=False territory): some rows have no real velocity.
    porosity = np.linspace(0.0, 0.9, n)
    kelvin = core(mineral, fluid, porosity, connected, angle)
    voigt = core(mineral, fluid, porosity, connected, angle, threads=4, voigt=True, count_nan=True)
    expected = kelvin["stiffness"].copy()
    expected[..., 3:, :] /= np.sqrt(2.0)
    expected[..., :, 3:] /= np.sqrt(2.0)
    assert voigt["stiffness"].tobytes() == expected.tobytes()
    nan_rows = int(np.count_nonzero(np.isnan(kelvin["waves_velocity"]).any(axis=-1)))
    assert 0 < nan_rows < 2 * n
    assert voigt["rows_without_velocity"] == nan_rows
    assert "rows_without_velocity" not in kelvin


# Values at or past the open end of an input's interval, placed in the last
# of the chunks a threaded check splits a large input into.
EDGE_VALUES = [
    ("porosity", 1.0, r"porosity must lie in \[0, 1\); got 1.0 at index 299999$"),
    ("viscosity", 0.0, r"viscosity must be positive; got 0.0 at index 299999$"),
    ("connected", np.nextafter(1.0, 2.0), r"connected must lie in \[0, 1\]; got 1.0000000000000002 at index 299999$"),
    ("fluid_density", -0.0 - 1e-300, r"fluid_density must not be negative; got -1e-300 at index 299999$"),
    ("angle", np.nan, r"angle must be finite; got nan at index 299999$"),
    ("mineral_density", np.inf, r"mineral_density must be finite; got inf at index 299999$"),
]


@pytest.mark.parametrize("threads", [1, 0])
@pytest.mark.parametrize("name, value, message", EDGE_VALUES)
def test_a_bad_value_at_the_end_of_a_large_strided_input_is_named(name, value, message, threads):
    n = 300_000
    good = dict(porosity=0.2, viscosity=1.0, connected=1.0, fluid_density=0.0, angle=90.0, mineral_density=2650.0)
    wide = np.full((n, 2), good[name])
    wide[-1, 0] = value
    kwargs = dict(mineral_bulk_modulus=37e9, mineral_shear_modulus=44e9, mineral_density=2650.0,
                  fluid_bulk_modulus=2.2e9, fluid_density=1000.0, permeability=10.0, viscosity=1.0, porosity=0.2,
                  scenario=3, frequency=1e3)
    kwargs[name] = wide[:, 0]
    with pytest.raises(ValueError, match=message):
        tmatrix.compute(**kwargs, threads=threads)


def test_the_interval_ends_that_belong_to_an_input_pass():
    r = tmatrix.compute(mineral_bulk_modulus=37e9, mineral_shear_modulus=44e9, mineral_density=2650.0,
                        fluid_bulk_modulus=0.0, fluid_density=0.0, permeability=0.0, viscosity=1.0,
                        porosity=[0.0, 0.2], aspect_ratios=[1.0, 1e-3], fractions=[1.0, 0.0], connected=1.0,
                        aligned=[0.0, 1.0], frequency=1e3)
    assert np.isfinite(r.vp).all()


@pytest.mark.parametrize("law", ["closure", "exponential"])
@pytest.mark.parametrize("per_sample_set", [False, True])
def test_pore_sets_on_threads_give_the_bits_of_one_pass(law, per_sample_set):
    n = 3 * 4096 + 17  # ranges of at least 4096 samples: three threads get one each, the rest on one
    rng = np.random.default_rng(5)
    change = rng.uniform(-20e6, 80e6, n)
    alpha, fractions = np.array([0.9, 1e-2, 1e-3, 2e-4]), np.array([0.9, 0.06, 0.03, 0.01])
    if per_sample_set:
        alpha = alpha * rng.uniform(0.5, 1.0, (n, 4))
        fractions = rng.dirichlet(np.ones(4), n)
    if law == "closure":
        sets, parameters = _core.closure_pore_sets, (rng.uniform(30e9, 80e9, n), rng.uniform(20e9, 45e9, n))
    else:
        sets, parameters = _core.exponential_pore_sets, (rng.uniform(5e6, 30e6, n), np.full(n, 0.01))
    porosity = rng.uniform(0.05, 0.3, n)
    one = sets(change, *parameters, porosity, alpha, fractions)
    for threads in (3, 0):
        got = sets(change, *parameters, porosity, alpha, fractions, threads)
        assert set(got) == set(one)
        for key in one:
            assert got[key].tobytes() == one[key].tobytes(), (threads, key)


@pytest.mark.parametrize("law", ["closure", "exponential"])
def test_an_effective_stress_beyond_the_float_range_is_refused(law):
    # Finite pressures whose effective stress overflows: the one check of the laws that compute's own do not make.
    with pytest.raises(ValueError, match=r"effective_stress must be finite or NaN for a missing value; got inf at "
                                         r"index 1$"):
        tmatrix.compute(mineral_bulk_modulus=37e9, mineral_shear_modulus=44e9, mineral_density=2650.0,
                        fluid_bulk_modulus=2.2e9, fluid_density=1000.0, permeability=10.0, viscosity=1.0,
                        porosity=0.2, scenario=3, frequency=1e3, stress_law=law, decay_pressure=1e7,
                        confining_pressure=[1e6, 1.7e308], pore_pressure=[0.0, -1.7e308])


def test_nan_results_have_the_same_bits_on_any_number_of_threads():
    """A NaN input makes NaN outputs whose sign would follow the lane grouping of the samples, which the
    threads change; every NaN written is the one quiet NaN."""
    import warnings

    import tmatrix

    kwargs = dict(mineral_bulk_modulus=70.8e9, mineral_shear_modulus=70.8e9, mineral_density=[-1.8e-190],
                  fluid_bulk_modulus=[np.nan], fluid_density=1050.0, permeability=100.0, viscosity=1.0,
                  porosity=0.2, connected=0.5, aligned=[0.5, 0.5, 0.5], angle=30.0, frequency=50.0, scenario=1,
                  stiffness=True, check=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        results = [tmatrix.compute(**kwargs, threads=threads) for threads in (1, 2, 0)]
    for field in ("vp", "vsv", "vsh", "density", "qp_inv", "qsv_inv", "qsh_inv", "stiffness"):
        bits = {np.ascontiguousarray(getattr(r, field)).tobytes() for r in results}
        assert len(bits) == 1, field
    assert np.isnan(results[0].stiffness).any()
