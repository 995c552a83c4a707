"""CO2 properties from CoolProp: the table against direct evaluation, direct
evaluation against published values, input handling and the table's disk cache."""

import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

from tmatrix.fluids import co2
from tmatrix.fluids import co2_properties

FIELDS = ("density", "bulk_modulus", "velocity", "viscosity")
KELVIN = 273.15
R_GAS = 8.314462618  # J/(mol K)
M_CO2 = 0.0440095  # kg/mol


@pytest.fixture(scope="module", autouse=True)
def private_cache_dir(tmp_path_factory):
    """Keep the on-disk table out of the user's cache directory."""
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("TMATRIX_CACHE_DIR", str(tmp_path_factory.mktemp("co2_cache")))
        yield


@pytest.fixture(scope="module")
def cp():
    return pytest.importorskip("CoolProp.CoolProp")


def fields(props):
    return {name: np.asarray(getattr(props, name)) for name in FIELDS}


def saturation_pressure(cp, temperature_c):
    return np.asarray(cp.PropsSI("P", "T", np.asarray(temperature_c) + KELVIN, "Q", 0.0, "CO2"))


# --- table against direct evaluation ---------------------------------------------


@pytest.fixture(scope="module")
def hard_points(cp):
    """Temperatures [degC] and pressures [Pa] across the table's range, with
    many next to the saturation line (both sides, 1e-9 to 1e-1 of the
    saturation pressure) and around the critical point and its box edges."""
    rng = np.random.default_rng(2024)
    t_crit = cp.PropsSI("Tcrit", "CO2") - KELVIN
    p_crit = cp.PropsSI("pcrit", "CO2")
    t_wide = rng.uniform(-20.0, 200.0, 4000)
    p_wide = np.exp(rng.uniform(np.log(0.1e6), np.log(100e6), 4000))
    t_sat = rng.uniform(-20.0, t_crit, 4000)
    p_sat = saturation_pressure(cp, t_sat) * (1.0 + rng.choice([-1.0, 1.0], 4000) * 10 ** rng.uniform(-9, -1, 4000))
    t_near = rng.uniform(t_crit - 2.0, t_crit + 2.0, 4000)
    p_near = rng.uniform(p_crit - 0.5e6, p_crit + 0.5e6, 4000)
    return np.concatenate([t_wide, t_sat, t_near]), np.concatenate([p_wide, p_sat, p_near])


def test_table_matches_direct_at_the_stated_accuracy(hard_points):
    temperature, pressure = hard_points
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no NaN anywhere in the range
        table = fields(co2_properties(temperature=temperature, pressure=pressure))
        direct = fields(co2_properties(temperature=temperature, pressure=pressure, method="direct"))
    for name in FIELDS:
        worst = np.max(np.abs(table[name] / direct[name] - 1.0))
        assert worst <= co2.TABLE_TOLERANCE, (name, worst)


@pytest.mark.parametrize("method", ["table", "direct"])
def test_exactly_at_saturation_gives_the_saturated_liquid(cp, method):
    temperature = np.array([-10.0, 20.0, 30.5])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        props = co2_properties(temperature=temperature, pressure=saturation_pressure(cp, temperature), method=method)
    np.testing.assert_allclose(props.density, cp.PropsSI("D", "T", temperature + KELVIN, "Q", 0.0, "CO2"),
                               rtol=1e-9)
    assert np.all(np.isfinite(props.velocity))


@pytest.mark.usefixtures("cp")
def test_samples_outside_the_table_are_evaluated_directly():
    # Outside -20..200 degC or 0.1..100 MPa the table must not extrapolate.
    temperature = np.array([-40.0, 250.0, 100.0, 60.0])
    pressure = np.array([0.5e6, 20e6, 0.02e6, 300e6])
    table = fields(co2_properties(temperature=temperature, pressure=pressure))
    direct = fields(co2_properties(temperature=temperature, pressure=pressure, method="direct"))
    for name in FIELDS:
        np.testing.assert_array_equal(table[name], direct[name])


# --- direct evaluation against published values ------------------------------------

# R744 saturation table (Ohio University, data from the NIST Chemistry WebBook,
# Span & Wagner equation of state):
# https://people.ohio.edu/trembly/mechanical/thermo/property_tables/CO2/CO2_TempSat1.html
# temperature [degC], saturation pressure [MPa], v_liquid, v_vapour [m^3/kg].
SATURATION_TABLE = [(-20.0, 1.9696, 0.000969, 0.019343), (0.0, 3.4851, 0.001078, 0.010241)]


@pytest.mark.usefixtures("cp")
@pytest.mark.parametrize("method", ["table", "direct"])
@pytest.mark.parametrize("t, p_sat_mpa, v_liquid, v_vapour", SATURATION_TABLE)
def test_saturated_densities_match_the_nist_table(method, t, p_sat_mpa, v_liquid, v_vapour):
    # 2e-4 above / below the printed saturation pressure the fluid must be
    # liquid / vapour, with densities within the table's rounding.
    props = co2_properties(temperature=t, pressure=p_sat_mpa * 1e6 * np.array([1 + 2e-4, 1 - 2e-4]), method=method)
    np.testing.assert_allclose(props.density, [1 / v_liquid, 1 / v_vapour], rtol=1e-3)


@pytest.mark.usefixtures("cp")
@pytest.mark.parametrize("t_kelvin", [273.15, 373.15, 773.15])
def test_dilute_gas_density_is_ideal(t_kelvin):
    pressure = 1e3  # Pa: second-virial correction below 1e-4
    props = co2_properties(temperature=t_kelvin - KELVIN, pressure=pressure, method="direct")
    assert props.density == pytest.approx(pressure * M_CO2 / (R_GAS * t_kelvin), rel=2e-4)


# Ideal-gas isobaric heat capacity of CO2 [J/(K mol)], CRC Handbook of Chemistry
# and Physics, 80th ed. (1999), as quoted at http://www.eonet.ne.jp/~quimica/ref25.html
@pytest.mark.usefixtures("cp")
@pytest.mark.parametrize("t_kelvin, cp0", [(298.0, 37.14), (500.0, 44.63)])
def test_dilute_gas_speed_of_sound_is_ideal(t_kelvin, cp0):
    gamma = cp0 / (cp0 - R_GAS)
    props = co2_properties(temperature=t_kelvin - KELVIN, pressure=1e3, method="direct")
    assert props.velocity == pytest.approx(np.sqrt(gamma * R_GAS * t_kelvin / M_CO2), rel=5e-4)


# Viscosity of CO2 at 100 kPa [uPa s], CRC Handbook of Chemistry and Physics,
# "Viscosity of Gases" (Huber & Harvey), rounded to 0.1 uPa s.
@pytest.mark.usefixtures("cp")
@pytest.mark.parametrize("method", ["table", "direct"])
@pytest.mark.parametrize("t_kelvin, viscosity_upa_s", [(300.0, 15.0), (400.0, 19.7), (500.0, 24.0)])
def test_gas_viscosity_matches_the_crc_table(method, t_kelvin, viscosity_upa_s):
    props = co2_properties(temperature=t_kelvin - KELVIN, pressure=1e5, method=method)
    assert props.viscosity == pytest.approx(viscosity_upa_s * 1e-3, rel=1e-2)  # cP


# --- inputs ------------------------------------------------------------------------

BAD_INPUTS = [
    (dict(temperature=-60.0, pressure=1e6), r"temperature .*triple point.*got -60\.0"),
    (dict(temperature=[20.0, 900.0], pressure=1e6), r"temperature .*826\.85.*got 900\.0 at index 1"),
    (dict(temperature=20.0, pressure=[1e6, 0.0]), r"pressure must be positive; got 0\.0 at index 1"),
    (dict(temperature=20.0, pressure=-1e5), r"pressure must be positive; got -100000\.0"),
    (dict(temperature=20.0, pressure=9e8), r"pressure .*8e\+08.*got 900000000\.0"),
    (dict(temperature=[-50.0, -50.0], pressure=[1e6, 3e8]), r"pressure .*melting.*got 300000000\.0 at index 1"),
    (dict(temperature=np.inf, pressure=1e6), r"temperature must be finite"),
    (dict(temperature=20.0, pressure=[1e6, -np.inf]), r"pressure must be finite.*at index 1"),
    (dict(temperature=20.0, pressure=1e6, method="tabel"), r"method must be 'table' or 'direct'; got 'tabel'"),
    (dict(temperature=[1.0, 2.0], pressure=[1e6, 2e6, 3e6]), r"shapes of temperature \(2,\) and pressure \(3,\)"),
]


@pytest.mark.usefixtures("cp")
@pytest.mark.parametrize("kwargs, message", BAD_INPUTS)
def test_bad_inputs_raise(kwargs, message):
    with pytest.raises(ValueError, match=message):
        co2_properties(**kwargs)


@pytest.mark.usefixtures("cp")
@pytest.mark.parametrize("kwargs", [dict(temperature=-60.0, pressure=1e6), dict(temperature=-50.0, pressure=3e8)])
def test_without_check_unphysical_values_give_nan_with_a_warning(kwargs):
    with pytest.warns(RuntimeWarning, match="NaN for 1 of 1"):
        props = co2_properties(**kwargs, check=False)
    assert all(np.isnan(value) for value in fields(props).values())


@pytest.mark.usefixtures("cp")
@pytest.mark.parametrize("method", ["table", "direct"])
def test_nan_marks_missing_samples_with_one_warning(method):
    temperature = np.array([10.0, np.nan, 40.0, 60.0, -30.0])
    pressure = np.array([1e6, 5e6, 10e6, np.nan, 2e5])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        props = co2_properties(temperature=temperature, pressure=pressure, method=method)
    assert [str(w.message) for w in caught if w.category is RuntimeWarning] == [
        "co2_properties: NaN for 2 of 5 samples (NaN input or a state CoolProp cannot evaluate)"]
    missing = np.array([False, True, False, True, False])
    for name, value in fields(props).items():
        np.testing.assert_array_equal(np.isnan(value), missing, err_msg=name)


@pytest.mark.usefixtures("cp")
@pytest.mark.parametrize("t_shape, p_shape, shape", [((), (), ()), ((3,), (), (3,)), ((2, 1), (3,), (2, 3))])
def test_outputs_have_the_broadcast_shape(t_shape, p_shape, shape):
    props = co2_properties(temperature=np.full(t_shape, 35.0), pressure=np.full(p_shape, 9e6))
    for value in fields(props).values():
        assert value.shape == shape
    if shape == ():
        assert all(type(getattr(props, name)) is np.float64 for name in FIELDS)


def test_missing_coolprop_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "CoolProp", None)
    monkeypatch.setitem(sys.modules, "CoolProp.CoolProp", None)
    with pytest.raises(ImportError, match=re.escape("pip install 'tmatrix-rock[co2]'")):
        co2_properties(temperature=40.0, pressure=10e6)


def test_importing_the_fluids_does_not_import_coolprop():
    code = "import sys, tmatrix.fluids; print('CoolProp' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False"


# --- disk cache ---------------------------------------------------------------------


def _corrupt(path, how):
    data = bytearray(path.read_bytes())
    if how == "truncated":
        data = data[: len(data) // 2]
    elif how == "flipped byte":
        data[len(data) // 2] ^= 0xFF
    elif how == "not a table":
        data = bytearray(b"garbage")
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("how", ["truncated", "flipped byte", "not a table"])
def test_a_damaged_cache_file_is_not_trusted(tmp_path, how):
    values = np.arange(2 * 5 * 3, dtype=np.float32).reshape(2, 5, 3)
    path = tmp_path / "table.npz"
    co2._save_values(str(path), "key", values)
    np.testing.assert_array_equal(co2._load_values(str(path), "key", values.shape), values)
    _corrupt(path, how)
    assert co2._load_values(str(path), "key", values.shape) is None


def test_a_cache_file_of_other_parameters_is_not_used(tmp_path):
    values = np.ones((2, 5, 3), dtype=np.float32)
    path = tmp_path / "table.npz"
    co2._save_values(str(path), "key", values)
    assert co2._load_values(str(path), "other key", values.shape) is None
    assert co2._load_values(str(path), "key", (2, 6, 3)) is None


@pytest.mark.usefixtures("cp")
def test_the_table_is_rebuilt_over_a_corrupt_file_and_then_loaded(tmp_path, monkeypatch):
    monkeypatch.setenv("TMATRIX_CACHE_DIR", str(tmp_path))
    path = pathlib.Path(co2._cache_path(co2._Grid()))
    assert path.parent == tmp_path
    path.write_bytes(b"not a table")
    monkeypatch.setattr(co2, "_TABLE", None)
    expected = co2_properties(temperature=45.0, pressure=12e6, method="direct").density
    assert co2_properties(temperature=45.0, pressure=12e6).density == pytest.approx(expected, rel=1e-5)
    # The rebuilt file is valid: a fresh process state loads it without evaluating CoolProp.
    monkeypatch.setattr(co2, "_TABLE", None)
    monkeypatch.setattr(co2._Table, "evaluate", lambda self: pytest.fail("table rebuilt instead of loaded"))
    assert co2_properties(temperature=45.0, pressure=12e6).density == pytest.approx(expected, rel=1e-5)
