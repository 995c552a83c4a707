"""tmatrix_porosity: the built-in pore scenarios, the sample loop and what it
leaves alone."""

import numpy as np
import pytest

from conftest import SENTINEL

SHARE_PAIRS = [(0.0, 0.0), (0.0, 1.0), (1.0, 0.0), (1.0, 1.0), (0.5, 0.5), (0.3, 0.8)]


def test_zero_samples_do_nothing_even_with_a_negative_frequency(batch):
    samples = batch(2)
    samples.scenario(frequency=-1.0, dim=0)
    assert np.all(samples.out == SENTINEL)


@pytest.mark.parametrize("con, ani", [(0.0, 0.0), (0.5, 0.5), (1.0, 1.0)])
def test_unknown_scenario_numbers_mean_scenario_1(batch, con, ani):
    def rows(scenario):
        return batch(1, phi=0.2).scenario(scenario=scenario, frequency=100.0, angle=40.0, con=con, ani=ani).copy()

    scenario_1 = rows(1)
    for alias in (0, 5, -2, 2**31 - 1):
        np.testing.assert_array_equal(rows(alias), scenario_1)
    distinct = [rows(s) for s in (1, 2, 3, 4)]
    for i in range(4):
        for j in range(i):
            assert not np.allclose(distinct[i][0, :3], distinct[j][0, :3], rtol=1e-6), (i + 1, j + 1)


@pytest.mark.parametrize("frequency", [0.0, -0.0, -1e-300, -50.0, -np.inf])
@pytest.mark.parametrize("con", [0.0, 1.0])
def test_non_positive_frequency_fails_before_any_row(batch, frequency, con):
    samples = batch(3)
    with pytest.raises(RuntimeError, match="^T-Matrix frequency must be positive$"):
        samples.scenario(frequency=frequency, con=con)
    assert np.all(samples.out == SENTINEL)


def test_nan_frequency_is_not_rejected(batch):
    # Isolated pores do not use the frequency; connected ones turn it into NaN.
    isolated = batch(1).scenario(frequency=np.nan, con=0.0)[0]
    assert np.all(np.isfinite(isolated))
    np.testing.assert_array_equal(isolated, batch(1).scenario(frequency=50.0, con=0.0)[0])
    connected = batch(1).scenario(frequency=np.nan, con=1.0)[0]
    assert np.all(np.isnan(connected[:3])) and np.isfinite(connected[3])


# Each case: the input made NaN, and the outputs it reaches. Permeability and
# viscosity enter only the fluid-pressure term, which couples normal strains:
# the SH wave, a pure shear, does not see them.
NAN_INPUTS = [
    ("mineral", 0, [0, 1, 2]), ("mineral", 1, [0, 1, 2]), ("fluid", 0, [0, 1, 2]), ("phi", 0, [0, 1, 2, 3]),
    ("fluid", 2, [0, 1]), ("fluid", 3, [0, 1]), ("fluid", 1, [3]),
]


@pytest.mark.parametrize("where, column, reached", NAN_INPUTS,
                         ids=[f"{w}[{c}]" for w, c, _ in NAN_INPUTS])
def test_nan_inputs_give_nan_outputs_without_error(batch, where, column, reached):
    samples = batch(2)
    target = {"mineral": samples.mineral, "fluid": samples.fluid, "phi": samples.phi[:, None]}[where]
    target[1, column] = np.nan
    rows = samples.scenario(frequency=100.0, con=0.5, ani=0.5, angle=30.0)
    assert np.all(np.isfinite(rows[0]))
    assert np.all(np.isnan(rows[1, reached]))


@pytest.mark.parametrize("extra", [1, 4, 9])
def test_values_past_the_samples_are_untouched(batch, extra):
    samples = batch(3, extra_out=extra)
    samples.scenario(scenario=4, con=0.5, ani=0.5, angle=20.0)
    assert np.all(np.isfinite(samples.rows))
    assert np.all(samples.out[12:] == SENTINEL)


@pytest.mark.parametrize("scenario", [1, 2, 3, 4])
@pytest.mark.parametrize("con, ani", SHARE_PAIRS)
def test_density_is_the_volume_average(batch, calcite, brine, scenario, con, ani):
    # Below the concentration cap the pores hold the whole porosity, so the
    # rock's density is the volume average of mineral and fluid, whatever the
    # fluid's stiffness, mobility, the frequency or the angle.
    phi = np.array([0.0, 0.05, 0.2, 0.3])
    fluids = np.array([brine, (0.0, brine[1], brine[2], brine[3]), (1e10, brine[1], 1e4, 0.01),
                       (2.0e9, brine[1], 0.01, 50.0)])
    samples = batch(4, phi=phi, fluid=fluids)
    expected = (1.0 - phi) * calcite[2] + phi * brine[1]
    for frequency, angle in [(1e-3, 0.0), (50.0, 35.0), (1e7, 90.0)]:
        rows = samples.scenario(scenario=scenario, frequency=frequency, angle=angle, con=con, ani=ani)
        np.testing.assert_allclose(rows[:, 3], expected, rtol=1e-15)


@pytest.mark.parametrize("con, ani", [(0.0, 0.0), (1.0, 1.0), (0.5, 0.5)])
def test_equal_samples_give_equal_rows_wherever_they_stand(batch, one, con, ani):
    # Sample A stands first, between others, twice in a row and last; B and C
    # differ from it in everything, D only in the fluid's bulk modulus, E only
    # in the porosity, F only in the mineral's shear modulus: each row must be
    # what its sample gives alone, whatever came before it.
    a = ((70.8e9, 30.3e9, 2710.0), (2.7e9, 1050.0, 100.0, 1.0), 0.15)
    samples_by_name = {
        "a": a,
        "b": ((37.0e9, 44.0e9, 2650.0), (2.2e9, 1000.0, 10.0, 2.0), 0.25),
        "c": ((76.8e9, 32.0e9, 2870.0), (0.1e9, 200.0, 500.0, 0.02), 0.05),
        "d": (a[0], (1.0e9,) + a[1][1:], a[2]),
        "e": (a[0], a[1], 0.22),
        "f": ((70.8e9, 25.0e9, 2710.0), a[1], a[2]),
    }
    order = ["a", "b", "a", "c", "c", "a", "a", "d", "a", "e", "f", "a"]
    chosen = [samples_by_name[name] for name in order]
    samples = batch(len(order), phi=[s[2] for s in chosen], mineral=[s[0] for s in chosen],
                    fluid=[s[1] for s in chosen])
    rows = samples.scenario(scenario=3, frequency=300.0, angle=25.0, con=con, ani=ani)
    alone = {name: one(phi=s[2], mineral=s[0], fluid=s[1], scenario=3, frequency=300.0, angle=25.0, con=con,
                       ani=ani) for name, s in samples_by_name.items()}
    for row, name in zip(rows, order):
        np.testing.assert_array_equal(row, alone[name], err_msg=name)
    for name in "bcdef":
        assert not np.array_equal(alone["a"][:3], alone[name][:3]), name
