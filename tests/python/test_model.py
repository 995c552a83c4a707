"""Model files: quantities with units, every problem reported with its key and line, evaluation."""

import textwrap

import numpy as np
import pytest

import tmatrix
from tmatrix.materials import CLAY, QUARTZ
from tmatrix.model import ModelError, evaluate, key_lines, parse_model, parse_quantity
from tmatrix.rocks import hill_average


@pytest.mark.parametrize("text, quantity, expected", [
    ("36.6 GPa", "modulus", 36.6e9),
    ("2.65 g/cm3", "density", 2650.0),
    ("2.65 g/cc", "density", 2650.0),
    ("30 MPa", "pressure", 30e6),
    ("4351.13 psi", "pressure", 30e6),
    ("300 bar", "pressure", 30e6),
    ("80 degC", "temperature", 80.0),
    ("176 degF", "temperature", 80.0),
    ("353.15 K", "temperature", 80.0),
    ("30 degC/km", "temperature_gradient", 0.03),
    ("1.646 degF/100ft", "temperature_gradient", 0.03),
    ("0.465 psi/ft", "pressure_gradient", 10519.0),
    ("100 mD", "permeability", 100.0),  # millidarcy, not pint's millidebye
    ("0.1 D", "permeability", 100.0),
    ("1 cP", "viscosity", 1.0),
    ("1 mPa*s", "viscosity", 1.0),
    ("50000 ppm", "fraction", 0.05),
    ("35 ppm", "fraction", 35e-6),
    ("20 %", "fraction", 0.2),
    ("0.2 v/v", "fraction", 0.2),
    ("10 kHz", "frequency", 1e4),
    ("0.5236 rad", "angle", 30.0),
    ("561.46 scf/bbl", "number", 100.0),
    ("1e-3", "fraction", 1e-3),
    ("2.5", "modulus", 2.5),  # a bare number is in the package's unit
])
def test_quantities_convert_to_the_package_units(text, quantity, expected):
    assert parse_quantity(text, quantity) == pytest.approx(expected, rel=2e-4)


def test_ppm_and_percent_are_exact():
    from tmatrix.fluids import ppm_to_mass_fraction

    assert parse_quantity("50000 ppm", "fraction") == ppm_to_mass_fraction(50000.0) == 0.05
    assert parse_quantity("7 %", "fraction") == 0.07


@pytest.mark.parametrize("text, quantity, message", [
    ("30 MPa", "temperature", "cannot read '30 MPa' as a temperature"),
    ("2.65 furlongs", "density", "cannot read '2.65 furlongs' as a density"),
    ("thirty MPa", "pressure", "not a number with a unit"),
    ("0.2 .5", "fraction", "a number and one unit"),  # a second number is a typo, not a factor
    ("0.1..0.2", "fraction", "a number and one unit"),
    ("20 MPa 3", "pressure", "a number and one unit"),
])
def test_quantities_that_cannot_be_read(text, quantity, message):
    with pytest.raises(ValueError, match=message):
        parse_quantity(text, quantity)


def test_key_lines_finds_tables_dotted_and_inline_keys():
    text = textwrap.dedent("""\
        # comment [not.a.table]
        [rock]
        porosity = "PHIT"   # a = 1
        list = [1,
          2]
        [minerals.quartz]
        volume = "rest"
        [fluids]
        brine = { salinity = 0.05, saturation = "SW" }
        gas.gas_gravity = 0.6
        """)
    lines = key_lines(text)
    assert lines[("rock",)] == 2
    assert lines[("rock", "porosity")] == 3
    assert lines[("minerals", "quartz", "volume")] == 7
    assert lines[("fluids", "brine", "saturation")] == 9
    assert lines[("fluids", "gas", "gas_gravity")] == 10
    assert ("rock", "a") not in lines and ("not",) not in lines


MINIMAL = """\
[rock]
porosity = 0.2

[minerals]
quartz = { volume = 1 }

[fluids]
water = { kind = "fixed", bulk_modulus = "2.25 GPa", density = "1 g/cm3", viscosity = "1 cP" }

[pores]
scenario = 3
"""


def test_a_minimal_model_gives_what_compute_gives():
    model = parse_model(MINIMAL)
    ev = evaluate(model)
    assert ev.fixed == {"scenario": 3, "frequency": 1e4, "angle": 0.0}
    r = tmatrix.compute(**ev.per_sample, **ev.fixed)
    expected = tmatrix.compute(**QUARTZ.as_kwargs(), fluid_bulk_modulus=2.25e9, fluid_density=1000.0, viscosity=1.0,
                               permeability=0.0, porosity=0.2, scenario=3, frequency=1e4)
    assert (r.vp, r.vsv, r.density) == (expected.vp, expected.vsv, expected.density)


def test_overrides_sweep_model_keys_and_rest_takes_the_remainder():
    model = parse_model(MINIMAL.replace('quartz = { volume = 1 }',
                                        'quartz = { volume = "rest" }\nclay = { volume = 0.3 }'))
    vsh = np.array([0.0, 0.25, 0.5])
    ev = evaluate(model, overrides={"minerals.clay.volume": vsh, "rock.porosity": [[0.1], [0.2]]})
    host = hill_average(minerals=[QUARTZ, CLAY], fractions=[1 - vsh, vsh])
    np.testing.assert_array_equal(ev.per_sample["mineral_bulk_modulus"][0], host.bulk_modulus)
    assert ev.per_sample["porosity"].shape == (2, 3)


BAD_MODEL = """\
[rock]
porosity = "0.2 parsecs"
permeabilty = 3

[minerals]
mixing = "average"
quartz = { volume = 0.5 }
calcite = { volume = 0.4, colour = "white" }
unobtainium = { volume = "rest" }

[fluids]
brine = { saturation = 0.5 }
gas = { gas_gravity = true, saturation = "rest" }
plasma = { saturation = "rest" }

[pores]
scenario = 7

[wave]
frequency = "-5 Hz"

[extra]
x = 1
"""


def test_every_problem_is_reported_with_its_key_and_line():
    with pytest.raises(ModelError) as caught:
        parse_model(BAD_MODEL, "bad.toml")
    message = str(caught.value)
    expected = [
        "bad.toml: ",
        "rock.porosity (line 2): cannot read '0.2 parsecs' as a fraction",
        "rock.permeabilty (line 3): unknown key; expected one of porosity, permeability, depth",
        "minerals.mixing (line 6): must be one of voigt, reuss, hill",
        "minerals.calcite.colour (line 8): unknown key",
        "minerals.unobtainium (line 9): bulk_modulus, shear_modulus, density missing, and 'unobtainium' is not a "
        "built-in mineral",
        "fluids.brine (line 12): salinity is missing (needed for brine)",
        "fluids.gas.gas_gravity (line 13): must be a number",
        "fluids.plasma (line 14): kind must be one of brine, oil, gas, co2, fixed",
        "pores.scenario (line 17): must be 1, 2, 3 or 4; got 7",
        "wave.frequency (line 20): must be positive",
        "extra (line 22): unknown section",
        "conditions: pressure is missing",
    ]
    for fragment in expected:
        assert fragment in message, fragment


@pytest.mark.parametrize("text, fragment", [
    ("[rock\nporosity = 1", "not a valid TOML file"),
    (MINIMAL.replace("quartz = { volume = 1 }", "quartz = { volume = 0.7 }\nclay = { volume = 0.2 }"),
     "minerals (line 4): the volumes must add up to 1; they add up to 0.9"),
    (MINIMAL.replace("water = {", 'oil = { kind = "fixed", bulk_modulus = 1e9, density = 800, viscosity = 5, '
                     'saturation = "rest" }\nwater = { saturation = "rest", '),
     "fluids (line 7): only one of the saturations may be 'rest'"),
    (MINIMAL + "connected = 0.5\n", "rock (line 1): permeability is missing: connected pores need it"),
    (MINIMAL.replace("scenario = 3", "aspect_ratios = [0.1, 0.01]\nfractions = [1.0]"),
     "aspect_ratios has 2 values but fractions 1"),
    (MINIMAL.replace("porosity = 0.2", 'porosity = { curve = "PHIT", colour = 1 }'), "a table here names a curve"),
    (MINIMAL.replace('quartz = { volume = 1 }', 'quartz = { volume = 1, preset = "granite" }'),
     "minerals.quartz.preset (line 5): unknown mineral 'granite'"),
])
def test_single_problems(text, fragment):
    with pytest.raises(ModelError, match=None) as caught:
        parse_model(text, "m.toml")
    assert fragment in str(caught.value)


def test_a_curve_without_a_log_is_an_error():
    model = parse_model(MINIMAL.replace("porosity = 0.2", 'porosity = "PHIT"'))
    with pytest.raises(ModelError, match="rock.porosity names the curve 'PHIT', but no log is given"):
        evaluate(model)


def test_overrides_reach_rest_entries_depth_and_the_conditions():
    model = parse_model(MINIMAL.replace('water = { kind = "fixed", bulk_modulus = "2.25 GPa", density = "1 g/cm3", '
                                        'viscosity = "1 cP" }',
                                        'brine = { salinity = 0.05, saturation = 0.5 }\n'
                                        'gas = { gas_gravity = 0.6, saturation = "rest" }\n'
                                        '[conditions]\npressure = { water_density = 1000 }\n'
                                        'temperature = { gradient = "30 degC/km" }'))
    # Pressure and temperature given: no depth is needed.
    ev = evaluate(model, overrides={"conditions.pressure": 20e6, "conditions.temperature": 60.0,
                                    "fluids.gas.saturation": 0.25, "fluids.brine.saturation": 0.75})
    assert (float(ev.extra["pressure"]), float(ev.extra["temperature"])) == (20e6, 60.0)
    from tmatrix.fluids import brine_properties, gas_properties, wood_mixture

    fluid = wood_mixture(fluids=[brine_properties(temperature=60.0, pressure=20e6, salinity=0.05),
                                 gas_properties(temperature=60.0, pressure=20e6, gas_gravity=0.6)],
                         saturations=[0.75, 0.25])
    assert float(ev.per_sample["fluid_bulk_modulus"]) == fluid.bulk_modulus
    # A depth override gives the conditions from the gradients.
    ev = evaluate(model, overrides={"rock.depth": 2000.0})
    assert float(ev.extra["temperature"]) == pytest.approx(15.0 + 60.0)


@pytest.mark.parametrize("text, fragment", [
    # Lines of keys written through dotted keys, sub-table headers and escapes.
    (MINIMAL.replace("porosity = 0.2", "porosity = 0.2\nx.y = 1"), "rock.x (line 3): unknown key"),
    (MINIMAL.replace("porosity = 0.2", 'porosity = 0.2\n"colo\\u0075r" = 1'), "rock.colour (line 3)"),
    (MINIMAL.replace("quartz = { volume = 1 }", "[minerals.quartz]\nvolume = \"rest\"\n[minerals.clay]\n"
                                                "volume = \"rest\""), "minerals (line 4): only one of the volumes"),
    ("# a\u0085b\n" + MINIMAL.replace("scenario = 3", "scenario = 7"), "pores.scenario (line 12)"),
    (MINIMAL.replace('bulk_modulus = "2.25 GPa"', 'bulk_modulus = """2.25\nGPa"""').replace('"1 cP"', '"1 **"'),
     "fluids.water.viscosity (line 9)"),  # after a multi-line string in an inline table
    (MINIMAL.replace("porosity = 0.2", 'porosity = 0.2\n"a\\nb" = 1'), 'rock."a\\nb" (line 3)'),
    # Values that are not numbers of any float, and a kind that is not a name.
    (MINIMAL.replace("porosity = 0.2", "porosity = 1" + "0" * 309), "rock.porosity (line 2): must be finite"),
    (MINIMAL.replace("porosity = 0.2", 'porosity = "1e999"'), "beyond floating point"),
    (MINIMAL.replace('water = { kind = "fixed",', 'water = { kind = [],'), "fluids.water (line 8): kind must be"),
])
def test_lines_and_values_of_unusual_keys(text, fragment):
    with pytest.raises(ModelError) as caught:
        parse_model(text, "m.toml")
    assert fragment in str(caught.value)


# ------------------------------------------------------- bare numbers and units

LIVE = """\
[rock]
porosity = 0.2
permeability = "100 mD"

[minerals]
quartz = { volume = "rest" }
calcite = { volume = 0.3, bulk_modulus = "76.8 GPa", shear_modulus = "32 GPa", density = "2.71 g/cm3" }

[fluids]
brine = { salinity = "50000 ppm", saturation = 0.6 }
oil = { api_gravity = 35, gas_oil_ratio = "100 sm3/sm3", gas_gravity = 0.7, saturation = "rest" }

[conditions]
pressure = "30 MPa"
temperature = "80 degC"

[pores]
scenario = 3

[wave]
frequency = "10 kHz"
"""
# A darcy passes 1 cm3/s of a 1 cP fluid through 1 cm2 under 1 atm/cm.
MILLIDARCY = 1e-3 * 1e-3 * 1e-4 / 101325.0  # [m^2]
FIXED = MINIMAL.replace('viscosity = "1 cP" }', 'viscosity = "1 cP" }\n[conditions]\n'
                        'pressure = { gradient = "10 kPa/m" }\ntemperature = { gradient = "30 degC/km" }')


def _value(model, key):
    section, *rest = key.split(".")
    if section in ("minerals", "fluids"):
        entry = next(e for e in getattr(model, section) if e.name == rest[0])
        return entry.parameters[rest[1]] if section == "fluids" and rest[1] in entry.parameters \
            else getattr(entry, rest[1])
    value = getattr(model, {"wave": rest[0], "rock": rest[0], "conditions": rest[0]}[section])
    return getattr(value, rest[1]) if len(rest) > 1 else value


# (base, what the base writes, the same value without its unit, the key, the unit the message suggests, the value in
# the package's unit by hand)
UNIT_MISTAKES = [
    (LIVE, '"76.8 GPa"', "76.8", "minerals.calcite.bulk_modulus", "GPa", 76.8e9),
    (LIVE, '"32 GPa"', '"32"', "minerals.calcite.shear_modulus", "GPa", 32e9),
    (LIVE, '"2.71 g/cm3"', "2.71", "minerals.calcite.density", "g/cm3", 2710.0),
    (LIVE, '"50000 ppm"', "50000", "fluids.brine.salinity", "ppm", 0.05),
    (LIVE, '"100 sm3/sm3"', "1000", "fluids.oil.gas_oil_ratio", "scf/stb", 1000 * 0.178107607),
    (LIVE, '"30 MPa"', "30", "conditions.pressure", "MPa", 30e6),
    (LIVE, '"30 MPa"', "4351", "conditions.pressure", "psi", 4351 * 6894.757293168),
    (LIVE, '"80 degC"', "350", "conditions.temperature", "K", 350 - 273.15),
    (LIVE, '"100 mD"', "1e-13", "rock.permeability", "m2", 1e-13 / MILLIDARCY),
    (LIVE, "porosity = 0.2", "porosity = 20", "rock.porosity", "%", 0.2),
    (MINIMAL, '"2.25 GPa"', "2.25", "fluids.water.bulk_modulus", "GPa", 2.25e9),
    (MINIMAL, '"1 cP"', "0.001", "fluids.water.viscosity", "Pa*s", 1.0),
    (FIXED, '"10 kPa/m"', "0.45", "conditions.pressure.gradient", "psi/ft", 0.45 * 6894.757293168 / 0.3048),
    (FIXED, '"30 degC/km"', "30", "conditions.temperature.gradient", "degC/km", 0.03),
]


@pytest.mark.parametrize("base, written, bare, key, unit, expected", UNIT_MISTAKES)
def test_a_bare_number_implausible_in_the_package_unit_is_refused_with_the_unit_it_meant(
        base, written, bare, key, unit, expected):
    assert written in base
    text = base.replace(written, bare, 1)
    number = bare.strip('"').split("= ")[-1]
    line = next(i for i, row in enumerate(text.split("\n"), start=1) if bare in row)
    with pytest.raises(ModelError) as caught:
        parse_model(text, "model.toml")
    message = str(caught.value)
    assert f"{key} (line {line}): {number} without a unit is " in message, message
    assert f'write "{number} {unit}"' in message, message
    # What the message says to write is read as the value meant.
    fixed = parse_model(text.replace(bare, bare.replace(number, f'"{number} {unit}"').replace('""', '"'), 1))
    assert _value(fixed, key) == pytest.approx(expected, rel=1e-8)


@pytest.mark.parametrize("base, written, bare", [
    (LIVE, '"76.8 GPa"', "76.8e9"),
    (LIVE, '"2.71 g/cm3"', '"2710"'),
    (LIVE, '"80 degC"', "-5"),         # permafrost
    (LIVE, '"80 degC"', "0"),
    (LIVE, '"30 MPa"', "0"),           # zero reads the same in every unit: a dry plug
    (LIVE, '"30 MPa"', "101325"),
    (LIVE, '"100 sm3/sm3"', "150"),
    (LIVE, '"100 sm3/sm3"', "0"),      # dead oil
    (LIVE, '"100 mD"', "1e-6"),        # a nanodarcy shale
    (LIVE, '"10 kHz"', "1e6"),
    (MINIMAL, '"1 g/cm3"', "0.7"),     # methane near the surface
    (MINIMAL, '"2.25 GPa"', "1.4e5"),  # air at one atmosphere
    (MINIMAL, '"1 cP"', "0.012"),      # a gas
])
def test_plausible_bare_numbers_are_taken_in_the_package_unit(base, written, bare):
    assert written in base
    parse_model(base.replace(written, bare, 1))


def test_values_with_their_units_are_taken_as_written_and_all_mistakes_are_reported_together():
    # 94.9 Pa is no mineral's modulus, but the user wrote it out.
    model = parse_model(LIVE.replace('"76.8 GPa"', '"94.9 Pa"').replace('"2.71 g/cm3"', '"2.71 kg/m3"'))
    assert (model.minerals[1].bulk_modulus, model.minerals[1].density) == (94.9, 2.71)
    with pytest.raises(ModelError) as caught:
        parse_model(LIVE.replace('"76.8 GPa"', "94.9").replace('"80 degC"', "350"), "model.toml")
    message = str(caught.value)
    assert message.startswith("model.toml: 2 problems")
    assert 'minerals.calcite.bulk_modulus (line 7): 94.9 without a unit is 94.9 Pa' in message
    assert 'conditions.temperature (line 15): 350 without a unit is 350 degC' in message


def test_a_bare_number_no_unit_makes_plausible_is_refused_without_a_suggestion():
    with pytest.raises(ModelError, match=r"wave.frequency \(line 21\): 1e\+20 without a unit is 1e\+20 Hz, "
                                         r"implausible for a frequency .*no unit makes it plausible"):
        parse_model(LIVE.replace('"10 kHz"', "1e20"))


@pytest.mark.parametrize("text, expected", [
    ("1 scf/stb", 0.178107607),
    ("1 SCF/BBL", 0.178107607),
    ("1 Mscf/stb", 178.107607),
    ("1.5 mscf/bbl", 1.5 * 178.107607),
    ("100 sm3/sm3", 100.0),
    ("100 m3/m3", 100.0),
    ("89", 89.0),  # a bare number is in the package's m3/m3
])
def test_gas_oil_ratios_in_field_units(text, expected):
    assert parse_quantity(text, "gas_oil_ratio") == pytest.approx(expected, rel=1e-8)


@pytest.mark.parametrize("text", ["100 psi", "20 %", "100 scf"])
def test_a_gas_oil_ratio_in_another_unit_is_refused(text):
    with pytest.raises(ValueError, match="as a gas-oil ratio: its unit is one of .*scf/stb"):
        parse_quantity(text, "gas_oil_ratio")


def test_a_gas_oil_ratio_curve_is_read_in_its_unit_and_one_without_a_unit_is_refused():
    from tmatrix import io

    rs = np.array([0.0, 500.0, 1000.0])  # scf/stb
    model = parse_model(LIVE.replace('"100 sm3/sm3"', '"RS"'))
    log = io.WellLog(source="w.las", index="DEPT", curves={"DEPT": np.array([1.0, 2.0, 3.0]), "RS": rs},
                     units={"DEPT": "m", "RS": "scf/stb"})
    from_curve = evaluate(model, log)
    for i, ratio in enumerate(rs * 0.178107607):
        one = evaluate(parse_model(LIVE.replace('"100 sm3/sm3"', f'"{float(ratio)!r} sm3/sm3"')))
        assert from_curve.per_sample["fluid_density"][i] == pytest.approx(float(one.per_sample["fluid_density"]),
                                                                         rel=1e-9)
    unitless = io.WellLog(source="w.las", index="DEPT", curves=log.curves, units={"DEPT": "m", "RS": ""})
    with pytest.raises(io.WellLogError, match="curve RS in w.las has no unit, and gas_oil_ratio needs one of"):
        evaluate(model, unitless)


# Every unit the guide lists for model files and curves, in a model file's string, against its value by hand.
@pytest.mark.parametrize("text, quantity, expected", [
    ("1 Pa", "pressure", 1.0), ("1 kPa", "pressure", 1e3), ("1 MPa", "pressure", 1e6), ("1 bar", "pressure", 1e5),
    ("1 psi", "pressure", 6894.757293168), ("1 atm", "pressure", 101325.0), ("1 GPa", "modulus", 1e9),
    ("1 kg/m3", "density", 1.0), ("1 g/cm3", "density", 1000.0), ("1 g/cc", "density", 1000.0),
    ("1 lb/ft3", "density", 0.45359237 / 0.3048**3), ("20 degC", "temperature", 20.0), ("20 °C", "temperature", 20.0),
    ("68 degF", "temperature", 20.0), ("293.15 K", "temperature", 20.0), ("1 m", "depth", 1.0),
    ("1 ft", "depth", 0.3048), ("1 km", "depth", 1e3), ("1 mD", "permeability", 1.0), ("1 D", "permeability", 1e3),
    ("1 darcy", "permeability", 1e3), ("1e-12 m2", "permeability", 1e-12 / MILLIDARCY),
    ("1 cP", "viscosity", 1.0), ("1 mPa*s", "viscosity", 1.0), ("1 Pa*s", "viscosity", 1e3),
    ("1 P", "viscosity", 100.0), ("1 Hz", "frequency", 1.0), ("1 kHz", "frequency", 1e3),
    ("1 MHz", "frequency", 1e6), ("90 deg", "angle", 90.0), ("1 rad", "angle", 180 / np.pi),
    ("1 %", "fraction", 0.01), ("1 ppm", "fraction", 1e-6), ("0.3 v/v", "fraction", 0.3),
    ("1 kPa/m", "pressure_gradient", 1e3), ("1 psi/ft", "pressure_gradient", 6894.757293168 / 0.3048),
    ("1 degC/km", "temperature_gradient", 1e-3), ("1 degF/100ft", "temperature_gradient", 5 / 9 / 30.48),
    ("1 scf/stb", "gas_oil_ratio", 0.178107607),
])
@pytest.mark.parametrize("way", ["table", "pint"])
def test_every_documented_unit_is_read(text, quantity, expected, way, monkeypatch):
    if way == "pint":  # the units read from a table without pint read the same through pint
        monkeypatch.setattr("tmatrix.model._COMMON_UNITS", {})
    assert parse_quantity(text, quantity) == pytest.approx(expected, rel=1e-8)


def test_a_header_of_many_dotted_parts_is_refused_at_once():
    import time

    start = time.perf_counter()
    with pytest.raises(ModelError, match=r"^m.toml: a key or table header of 32 or more dotted parts \(line 2\)"):
        parse_model("x = 1\n[" + ".".join(["a"] * 40_000) + "]\n", "m.toml")
    with pytest.raises(ModelError, match=r"\(line 1\)"):
        parse_model(".".join(['"k"'] * 40_000) + " = 1\n", "m.toml")
    assert time.perf_counter() - start < 5.0  # tomllib alone takes seconds on such a key
    # A shorter path is a key like any other, and a dotted text in a string is no key.
    with pytest.raises(ModelError, match=r"a \(line 1\): unknown section"):
        parse_model("[" + ".".join(["a"] * 31) + "]\n", "m.toml")
    parse_model(MINIMAL.replace("[rock]", '[model]\ndescription = "' + ".".join(["a"] * 100) + '"\n[rock]'))


# ------------------------------------------- refused samples named as the user names them

EVERY_CURVE = """\
[rock]
porosity = "PHIT"
permeability = "PERM"

[minerals]
quartz = { volume = "rest" }
clay = { volume = "VSH" }
calcite = { volume = 0.1, bulk_modulus = "KCAL", shear_modulus = "GCAL", density = "RHOCAL" }

[fluids]
brine = { salinity = "SAL", saturation = "SW" }
oil = { api_gravity = "API", gas_oil_ratio = "RS", gas_gravity = 0.7, saturation = "rest" }

[conditions]
pressure = "PRES"
temperature = "TEMP"
overburden = { density = "RHOB" }

[pores]
scenario = 3
connected = "CONN"
aligned = "ALIGN"

[stress]
law = "closure"
reference_stress = "20 MPa"
"""
GOOD = {"PHIT": (0.2, ""), "PERM": (100.0, "mD"), "VSH": (0.2, "v/v"), "KCAL": (76.8, "GPa"), "GCAL": (32.0, "GPa"),
        "RHOCAL": (2.71, "g/cm3"), "SAL": (0.05, "v/v"), "SW": (0.6, "v/v"), "API": (35.0, ""), "RS": (100.0, "scf/stb"),
        "PRES": (30.0, "MPa"), "TEMP": (80.0, "degC"), "RHOB": (2.4, "g/cm3"), "CONN": (0.5, ""), "ALIGN": (0.2, "")}


def _log_with(curve, value):
    from tmatrix import io

    curves = {"DEPT": np.array([1000.0, 1001.0, 1002.0, 1003.0])}
    for name, (good, _) in GOOD.items():
        curves[name] = np.full(4, good)
    curves[curve][2] = value
    return io.WellLog(source="w.las", index="DEPT", curves=curves,
                      units={"DEPT": "m", **{name: unit for name, (_, unit) in GOOD.items()}})


@pytest.mark.filterwarnings("ignore::tmatrix._validation.OutsideRangeWarning")
@pytest.mark.parametrize("curve, value, named, rule", [
    ("PHIT", 1.0, "PHIT as rock.porosity", "[0, 1)"),
    ("PERM", -1.0, "PERM as rock.permeability", "negative"),
    ("VSH", -0.1, "VSH as minerals.clay.volume", "[0, 1]"),
    ("VSH", 0.95, "minerals.quartz.volume (the rest)", "[0, 1]"),  # the rest below zero
    ("KCAL", -5.0, "KCAL as minerals.calcite.bulk_modulus", "negative"),
    ("RHOCAL", -2.0, "RHOCAL as minerals.calcite.density", "negative"),
    ("SW", 1.02, "SW as fluids.brine.saturation", "[0, 1]"),
    ("SAL", 1.0, "SAL as fluids.brine.salinity", "[0, 1)"),
    ("API", 150.0, "API as fluids.oil.api_gravity", "[0, 100]"),
    ("RS", -10.0, "RS as fluids.oil.gas_oil_ratio", "negative"),
    ("PRES", -5.0, "PRES as conditions.pressure", "positive"),
    ("TEMP", -40.0, "TEMP as conditions.temperature", ""),
    ("RHOB", -1.0, "RHOB as conditions.overburden.density", "negative"),  # integrated into the overburden
    ("CONN", 1.5, "CONN as pores.connected", "[0, 1]"),
    ("ALIGN", -0.2, "ALIGN as pores.aligned", "[0, 1]"),
])
def test_a_refused_sample_names_the_curve_and_key_it_comes_from(curve, value, named, rule):
    model = parse_model(EVERY_CURVE)
    assert not evaluate(model, _log_with(curve, GOOD[curve][0])).skipped.any()
    log = _log_with(curve, value)
    with pytest.raises(ValueError) as caught:
        evaluate(model, log)
    message = str(caught.value)
    assert message.startswith(f"{named} must") and rule in message and " at index 2" in message, message
    assert "[" not in message.split(" must")[0], message  # no internal argument such as saturations[brine]
    skip = evaluate(model, log, invalid="skip")
    assert skip.skipped.tolist() == [False, False, True, False]
    (reason,) = skip.reasons
    short = named.split(" as ")[0]
    assert reason.startswith(f"{short} ") and "[" not in reason.split(" ")[0], reason


@pytest.mark.parametrize("edit, named", [
    # A constant names its key; a value made from depth says so.
    (lambda t: t.replace('permeability = "PERM"', "permeability = 100").replace('"PHIT"', "0.2")
     .replace('"SW"', '"120 %"'), "fluids.brine.saturation must lie in [0, 1]"),
    (lambda t: t.replace('temperature = "TEMP"', 'temperature = { surface_temperature = "-50 degC", '
                                                 'gradient = "1 degC/km" }'),
     "conditions.temperature (geothermal, from DEPT) must"),
])
def test_constants_and_derived_values_are_named_by_their_key(edit, named):
    with pytest.raises(ValueError) as caught:
        evaluate(parse_model(edit(EVERY_CURVE)), _log_with("PHIT", 0.2))
    assert str(caught.value).startswith(named), str(caught.value)
