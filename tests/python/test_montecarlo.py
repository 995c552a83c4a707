"""Monte Carlo feasibility: the copula's draws against their distributions and correlations, Sobol indices
against the Ishigami function's analytic values, and a fluid change of a model-file rock against the density
that the fluids give by hand."""

import math

import numpy as np
import pytest
from scipy import stats

import tmatrix
from tmatrix import fluids, montecarlo as mc
from tmatrix.model import parse_model

ROCK = """
[rock]
porosity = 0.25
permeability = "100 mD"
[minerals]
quartz = { volume = 1.0 }
[fluids]
mixing = "wood"
brine = { salinity = 0.05, saturation = 1.0 }
gas = { gas_gravity = 0.7, saturation = "rest" }
[conditions]
pressure = "20 MPa"
temperature = "60 degC"
[pores]
aspect_ratios = [0.8, 0.05]
fractions = [0.9, 0.1]
connected = 0.5
[wave]
frequency = "50 Hz"
"""


@pytest.fixture(scope="module")
def rock():
    return parse_model(ROCK, "rock.toml")


def test_a_linear_combination_of_correlated_normals_has_the_variance_a_sigma_a():
    sd = np.array([2.0, 0.5, 3.0])
    rho = np.array([[1.0, 0.6, -0.3], [0.6, 1.0, 0.2], [-0.3, 0.2, 1.0]])
    distributions = {"x": mc.Normal(1.0, sd[0]), "y": mc.Normal(-2.0, sd[1]), "z": mc.Normal(0.0, sd[2])}
    n = 200_000
    draws = mc.draw_inputs(distributions, correlation=rho, n_draws=n, seed=5)
    a = np.array([1.5, -4.0, 0.7])
    combination = a[0] * draws["x"] + a[1] * draws["y"] + a[2] * draws["z"]
    expected = a @ (rho * np.outer(sd, sd)) @ a
    # The sample variance of n normal values has the standard error var * sqrt(2 / (n - 1)).
    assert abs(combination.var(ddof=1) - expected) < 4 * expected * math.sqrt(2 / (n - 1))
    assert abs(combination.mean() - (1.5 + 8.0)) < 4 * math.sqrt(expected / n)
    # The same correlation as pairs gives the same bits.
    pairs = {("x", "y"): 0.6, ("x", "z"): -0.3, ("z", "y"): 0.2}
    again = mc.draw_inputs(distributions, correlation=pairs, n_draws=n, seed=5)
    assert all(np.array_equal(draws[k], again[k]) for k in draws)


@pytest.mark.parametrize("rho", [0.7, -0.4, 0.0])
def test_the_copula_keeps_the_normal_score_correlation_and_the_rank_correlation(rho):
    n = 50_000
    draws = mc.draw_inputs({"phi": mc.Normal(0.2, 0.03), "k": mc.LogNormal(100.0, 1.0), "sw": mc.Uniform(0.0, 1.0)},
                           correlation={("phi", "k"): rho, ("phi", "sw"): rho}, n_draws=n, seed=11)
    # ln k is normal: Pearson's r with phi is rho, within its standard error (1 - rho^2) / sqrt(n).
    r = np.corrcoef(draws["phi"], np.log(draws["k"]))[0, 1]
    assert abs(r - rho) < 4 * (1 - rho**2) / math.sqrt(n)
    # Through the uniform's cdf, Spearman's rank correlation of a bivariate normal: (6 / pi) asin(rho / 2).
    spearman = stats.spearmanr(draws["phi"], draws["sw"]).statistic
    assert abs(spearman - 6 / math.pi * math.asin(rho / 2)) < 4 / math.sqrt(n)


@pytest.mark.parametrize("distribution, reference", [
    (mc.Normal(3.0, 0.5), stats.norm(3.0, 0.5)),
    (mc.LogNormal(100.0, 0.8), stats.lognorm(0.8, scale=100.0)),
    (mc.Uniform(-1.0, 4.0), stats.uniform(-1.0, 5.0)),
    (mc.TruncatedNormal(0.2, 0.1, 0.0, 0.25), stats.truncnorm(-2.0, 0.5, loc=0.2, scale=0.1)),
    (mc.TruncatedNormal(0.0, 1.0, 3.0, math.inf), stats.truncnorm(3.0, math.inf)),  # far in a tail
])
def test_marginals_follow_their_distribution_and_stay_in_its_support(distribution, reference):
    # Correlated with another input, so that the copula (not an independent draw) makes the marginal.
    draws = mc.draw_inputs({"a": distribution, "b": mc.Normal(0.0, 1.0)}, correlation=[[1.0, 0.8], [0.8, 1.0]],
                           n_draws=20_000, seed=3)["a"]
    low, high = distribution.support()
    assert np.all((draws >= low) & (draws <= high))
    assert stats.kstest(draws, reference.cdf).pvalue > 1e-3


def test_a_singular_correlation_is_accepted_and_ties_the_scores():
    draws = mc.draw_inputs({"a": mc.Normal(0.0, 1.0), "b": mc.Normal(5.0, 2.0)}, correlation={("a", "b"): 1.0},
                           n_draws=1000, seed=2)
    np.testing.assert_allclose(draws["b"], 5.0 + 2.0 * draws["a"], atol=1e-12)


def ishigami(x, a=7.0, b=0.1):
    return np.sin(x["x1"]) + a * np.sin(x["x2"]) ** 2 + b * x["x3"] ** 4 * np.sin(x["x1"])


def test_sobol_indices_of_the_ishigami_function():
    inputs = {f"x{i}": mc.Uniform(-math.pi, math.pi) for i in (1, 2, 3)}
    indices = mc.sobol_indices(ishigami, inputs, n_draws=2**14, seed=7)["output"]
    # Analytic values for a = 7, b = 0.1 (Sobol' & Levitan 1999; Saltelli et al. 2010).
    first = np.array([0.3139, 0.4424, 0.0])
    total = np.array([0.5576, 0.4424, 0.2437])
    # Within four of the estimators' own standard errors (iid-based: the scrambled Sobol points do better),
    # which are 0.01 or less at 2^14 base samples, plus the rounding of the analytic values.
    assert np.all(indices.first_order_se < 0.015) and np.all(indices.total_se < 0.015)
    np.testing.assert_array_less(np.abs(indices.first_order - first), 4 * indices.first_order_se + 1e-4)
    np.testing.assert_array_less(np.abs(indices.total - total), 4 * indices.total_se + 1e-4)
    assert indices.variance == pytest.approx(0.5 + 7.0**2 / 8 + 0.1 * math.pi**4 / 5 + 0.1**2 * math.pi**8 / 18,
                                             rel=0.02)


def test_sobol_indices_of_a_linear_function_are_its_variance_shares_for_each_output():
    inputs = {"x": mc.Normal(0.0, 1.0), "y": mc.Normal(0.0, 2.0)}
    indices = mc.sobol_indices(lambda d: {"sum": d["x"] + d["y"], "x_only": 3 * d["x"]}, inputs, n_draws=4096,
                               seed=1)
    # Var(x + y) = 1 + 4: shares 0.2 and 0.8, no interaction (first order = total).
    np.testing.assert_allclose(indices["sum"].first_order, [0.2, 0.8], atol=0.03)
    np.testing.assert_allclose(indices["sum"].total, [0.2, 0.8], atol=0.03)
    # An output of x alone: exactly 1 for x alone and 0 in total for y; the other two estimates are near.
    assert indices["x_only"].first_order[0] == 1.0 and indices["x_only"].total[1] == 0.0
    np.testing.assert_allclose([indices["x_only"].total[0], indices["x_only"].first_order[1]], [1.0, 0.0], atol=0.03)


def test_seeds_reproduce_every_result_bit_for_bit(rock):
    inputs = {"x1": mc.Uniform(-1, 1), "x2": mc.TruncatedNormal(0, 1, -1, 2), "x3": mc.LogNormal(1, 0.3)}
    first, again, other = (mc.draw_inputs(inputs, correlation={("x1", "x3"): 0.5}, n_draws=500, seed=s)
                           for s in (9, 9, 10))
    assert all(first[k].tobytes() == again[k].tobytes() for k in inputs)
    assert not np.array_equal(first["x1"], other["x1"])
    s1, s2 = (mc.sobol_indices(ishigami, inputs, n_draws=64, seed=4)["output"] for _ in range(2))
    assert s1.first_order.tobytes() == s2.first_order.tobytes() and s1.total.tobytes() == s2.total.tobytes()
    runs = [mc.run_feasibility(rock, distributions={"rock.porosity": mc.Normal(0.2, 0.02)},
                               change={"fluids.brine.saturation": 0.5}, n_draws=50, seed=8) for _ in range(2)]
    assert runs[0].relative_change.p_impedance.tobytes() == runs[1].relative_change.p_impedance.tobytes()


def test_a_fluid_change_of_a_model_rock(rock):
    n = 3000
    distributions = {"rock.porosity": mc.TruncatedNormal(0.22, 0.04, 0.05, 0.35),
                     "pores.aspect_ratios[1]": mc.LogNormal(0.05, 0.3), "pores.fractions[1]": mc.Uniform(0.02, 0.2)}
    result = mc.run_feasibility(rock, distributions=distributions, change={"fluids.brine.saturation": 0.4},
                                n_draws=n, seed=21, threshold=0.02, threads=2)
    assert result.valid == n
    phi = result.draws["rock.porosity"]
    # Density is linear in the saturation: the change is phi * (1 - 0.4) * (rho_gas - rho_brine).
    conditions = dict(temperature=60.0, pressure=20e6)
    brine = fluids.brine_properties(salinity=0.05, **conditions).density
    gas = fluids.gas_properties(gas_gravity=0.7, **conditions).density
    np.testing.assert_allclose(result.changed.density - result.base.density, phi * 0.6 * (gas - brine), rtol=1e-9)
    # A draw's pore shapes are those given to compute: family 1 at the drawn values, family 0 the rest.
    i = 17
    alpha, share = result.draws["pores.aspect_ratios[1]"][i], result.draws["pores.fractions[1]"][i]
    by_hand = tmatrix.compute(mineral_bulk_modulus=tmatrix.materials.QUARTZ.bulk_modulus,
                              mineral_shear_modulus=tmatrix.materials.QUARTZ.shear_modulus,
                              mineral_density=tmatrix.materials.QUARTZ.density,
                              fluid_bulk_modulus=fluids.brine_properties(salinity=0.05, **conditions).bulk_modulus,
                              fluid_density=brine, permeability=100.0,
                              viscosity=fluids.brine_properties(salinity=0.05, **conditions).viscosity,
                              porosity=phi[i], aspect_ratios=[0.8, alpha], fractions=[1.0 - share, share],
                              connected=0.5, frequency=50.0)
    assert result.base.vp[i] == pytest.approx(by_hand.vp, rel=1e-12)
    assert result.base.p_impedance[i] == pytest.approx(by_hand.vp * by_hand.density, rel=1e-12)
    # Gas in the pores lowers Ip; the exceedance is the share of the drawn changes beyond 2 %.
    change = result.relative_change.p_impedance
    assert np.all(change < 0)
    assert result.exceedance["p_impedance"] == np.mean(np.abs(change) > 0.02)
    assert 0.0 < result.exceedance["p_impedance"] <= 1.0
    q = result.quantiles["p_impedance"]
    assert q.p10 < q.p50 < q.p90 and q.p50 == pytest.approx(np.median(change))
    assert np.mean(change <= q.p10) == pytest.approx(0.1, abs=0.002)


def test_no_change_is_never_detected_and_sobol_indices_of_a_change(rock):
    result = mc.run_feasibility(rock, distributions={"rock.porosity": mc.Uniform(0.1, 0.3),
                                                     "pores.connected": mc.Uniform(0.0, 1.0)},
                                change={"fluids.brine.saturation": 1.0}, n_draws=200, seed=1)
    assert all(p == 0.0 for p in result.exceedance.values())
    assert np.all(result.relative_change.vp == 0.0)
    # One saturation per draw: the density change follows each draw's own.
    sw = np.linspace(0.0, 1.0, 200)
    result = mc.run_feasibility(rock, distributions={"rock.porosity": mc.Uniform(0.1, 0.3)},
                                change={"fluids.brine.saturation": sw}, n_draws=200, seed=1)
    conditions = dict(temperature=60.0, pressure=20e6)
    drho = (fluids.gas_properties(gas_gravity=0.7, **conditions).density
            - fluids.brine_properties(salinity=0.05, **conditions).density)
    np.testing.assert_allclose(result.changed.density - result.base.density,
                               result.draws["rock.porosity"] * (1.0 - sw) * drho, rtol=1e-9, atol=1e-9)
    result = mc.run_feasibility(rock, distributions={"rock.porosity": mc.Uniform(0.1, 0.3),
                                                     "pores.aligned": mc.Uniform(0.0, 1.0)},
                                change={"fluids.brine.saturation": 0.0}, n_draws=200, seed=1, sobol=["density"],
                                sobol_draws=128)
    # The density change phi * (rho_gas - rho_brine) depends on the porosity alone.
    indices = result.sobol["density"]
    assert indices.first_order[0] == 1.0 and indices.total[1] == pytest.approx(0.0, abs=1e-12)
    np.testing.assert_allclose([indices.total[0], indices.first_order[1]], [1.0, 0.0], atol=0.05)


def test_draws_the_model_refuses_are_nan_with_one_warning(rock):
    with pytest.warns(RuntimeWarning, match=r"NaN for \d+ of 400 draws") as caught:
        result = mc.run_feasibility(rock, distributions={"rock.porosity": mc.Normal(0.02, 0.02)},
                                    change={"fluids.brine.saturation": 0.5}, n_draws=400, seed=3)
    assert len(caught) == 1
    negative = result.draws["rock.porosity"] < 0
    assert negative.any() and np.all(np.isnan(result.base.vp[negative]))
    assert np.all(np.isfinite(result.base.vp[~negative]))
    assert result.valid == int((~negative).sum())


RHO_BAD = [[1.0, 0.9, 0.9], [0.9, 1.0, -0.9], [0.9, -0.9, 1.0]]
THREE = {"a": mc.Normal(0, 1), "b": mc.Normal(0, 1), "c": mc.Normal(0, 1)}


@pytest.mark.parametrize("make, error, fragment", [
    (lambda: mc.Normal(0.0, 0.0), ValueError, "sd must be positive; got 0.0"),
    (lambda: mc.Normal(math.nan, 1.0), ValueError, "mean must be finite"),
    (lambda: mc.Normal("1", 1.0), TypeError, "mean must be a real number"),
    (lambda: mc.LogNormal(-1.0, 0.5), ValueError, "median must be positive"),
    (lambda: mc.Uniform(2.0, 1.0), ValueError, "low must be below high; got low=2.0, high=1.0"),
    (lambda: mc.TruncatedNormal(0.0, 1.0, 50.0, 60.0), ValueError, "holds no probability"),
    (lambda: mc.draw_inputs({"a": (0, 1)}, n_draws=10), TypeError, "distributions['a'] must be Normal"),
    (lambda: mc.draw_inputs({}, n_draws=10), ValueError, "at least one input"),
    (lambda: mc.draw_inputs(THREE, n_draws=0), ValueError, "n_draws must be at least 1; got 0"),
    (lambda: mc.draw_inputs(THREE, n_draws=2.5), TypeError, "n_draws must be an integer"),
    (lambda: mc.draw_inputs(THREE, n_draws=5, seed=-1), TypeError, "seed must be a non-negative integer"),
    (lambda: mc.draw_inputs(THREE, correlation=RHO_BAD, n_draws=5), ValueError, "positive semi-definite"),
    (lambda: mc.draw_inputs(THREE, correlation=np.eye(2), n_draws=5), ValueError, "3 x 3 matrix"),
    (lambda: mc.draw_inputs(THREE, correlation=[[1, 0.5, 0], [0.4, 1, 0], [0, 0, 1]], n_draws=5), ValueError,
     "symmetric; got 0.5 at index (0, 1) and 0.4 at index (1, 0)"),
    (lambda: mc.draw_inputs(THREE, correlation=np.diag([1, 2, 1]), n_draws=5), ValueError,
     "1 on its diagonal; got 2.0 at index (1, 1)"),
    (lambda: mc.draw_inputs(THREE, correlation={("a", "b"): 1.5}, n_draws=5), ValueError, "[-1, 1]; got 1.5"),
    (lambda: mc.draw_inputs(THREE, correlation={("a", "d"): 0.5}, n_draws=5), ValueError, "'d', which is not an"),
    (lambda: mc.sobol_indices(lambda d: d["a"][:3], THREE, n_draws=8), ValueError, "one value per draw"),
    (lambda: mc.sobol_indices(lambda d: 0 * d["a"], THREE, n_draws=8), ValueError, "does not vary"),
])
def test_bad_inputs_are_refused_naming_the_problem(make, error, fragment):
    with pytest.raises(error) as raised:
        make()
    assert fragment in str(raised.value)


@pytest.mark.parametrize("kwargs, error, fragment", [
    (dict(distributions={"rock.porsity": mc.Uniform(0.1, 0.2)}), ValueError, "'rock.porsity' is not a key"),
    (dict(distributions={"pores.aspect_ratios[2]": mc.Uniform(0.1, 0.2)}), ValueError, "aspect_ratios[2]"),
    (dict(base={"rock.porosity": 0.2}), ValueError, "'rock.porosity' is drawn"),
    (dict(change={}), ValueError, "change must be a non-empty mapping"),
    (dict(change={"fluids.brine.saturation": [0.5, 0.4]}), ValueError, "one number or one per draw (10)"),
    (dict(change={"fluids.brine.saturation": math.nan}), ValueError, "must be finite"),
    (dict(threshold=0.0), ValueError, "threshold must be positive"),
    (dict(sobol=["ip"]), ValueError, "'ip' is not a property"),
    (dict(sobol=["vp"], distributions={"rock.porosity": mc.Uniform(0.1, 0.2), "pores.connected": mc.Uniform(0, 1)},
          correlation={("rock.porosity", "pores.connected"): 0.5}), ValueError, "independent inputs"),
    (dict(sobol=["vp"], sobol_draws=1), ValueError, "sobol_draws must be at least 2; got 1"),
    (dict(model="rock.toml"), TypeError, "model must be a tmatrix.model.Model"),
])
def test_run_feasibility_refuses_bad_arguments(rock, kwargs, error, fragment):
    arguments = dict(model=rock, distributions={"rock.porosity": mc.Uniform(0.1, 0.2)},
                     change={"fluids.brine.saturation": 0.5}, n_draws=10, seed=0)
    arguments.update(kwargs)
    with pytest.raises(error) as raised:
        mc.run_feasibility(**arguments)
    assert fragment in str(raised.value)
