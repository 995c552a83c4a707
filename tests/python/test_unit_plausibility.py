"""Declared units that are implausible for a curve's values are refused, not converted quietly."""

import numpy as np
import pytest

from tmatrix import cli, io


def log_of(values, unit, name="X"):
    values = np.asarray(values, dtype=float)
    return io.WellLog(source="well.las", index="DEPT",
                      curves={"DEPT": 1000.0 + np.arange(values.size), name: values}, units={name: unit})


def spread(low, high, n=8):
    return np.linspace(low, high, n)


# (quantity, declared unit, values, the unit named as probable)
REFUSED = [
    ("fraction", "%", spread(0.05, 0.3), "v/v"),          # fractions declared percent
    ("fraction", "PU", spread(0.0, 1.0), "v/v"),           # a saturation reaching 1
    ("fraction", "%", spread(-0.1, 0.4), "v/v"),           # a neutron porosity, below 0 in dolomite
    ("fraction", "v/v", spread(5.0, 30.0), "%"),           # percent declared a fraction
    ("fraction", "", spread(20.0, 100.0), "%"),            # percent without a unit
    ("pressure", "Pa", spread(10.0, 60.0), "MPa"),
    ("pressure", "Pa", spread(200.0, 600.0), "bar"),
    ("pressure", "kPa", spread(20.0, 40.0), "MPa"),
    ("pressure", "MPa", spread(2e7, 4e7), "Pa"),
    ("temperature", "degC", spread(330.0, 370.0), "K"),
    ("temperature", "K", spread(60.0, 90.0), "degC"),
    ("density", "kg/m3", spread(2.1, 2.6), "g/cm3"),
    ("density", "g/cm3", spread(2100.0, 2600.0), "kg/m3"),
    ("modulus", "Pa", spread(36.0, 70.0), "GPa"),
    ("modulus", "Pa", spread(3.6e4, 7e4), "MPa"),
    ("modulus", "GPa", spread(3.6e10, 7e10), "Pa"),
    ("velocity", "m/s", spread(2.5, 5.5), "km/s"),
    ("velocity", "km/s", spread(2500.0, 5500.0), "m/s"),
    ("slowness", "us/ft", spread(2500.0, 4500.0), "velocity"),
    ("slowness", "us/ft", spread(2.5, 5.5), "velocity"),
]


@pytest.mark.parametrize("quantity, unit, values, probably", REFUSED)
def test_an_implausible_unit_is_refused_unless_trusted(quantity, unit, values, probably):
    log = log_of(np.concatenate([values, [np.nan, np.inf]]), unit)  # NaN and inf are not judged
    with pytest.raises(io.UnitError) as caught:
        io.curve_in_si(log, "X", quantity)
    message = str(caught.value)
    assert message.startswith("curve X in well.las ")
    assert (f"declared in {unit!r}" if unit else "has no unit") in message
    assert f"its {values.size} finite values run from {values.min():.6g} to {values.max():.6g}" in message
    assert probably in caught.value.probably
    assert message.endswith("pass --trust-units (trust_units=True) to take the unit as declared")
    assert isinstance(caught.value, io.WellLogError)  # callers that catch the log's errors catch it too
    # Trusted, the unit is taken as declared.
    np.testing.assert_array_equal(io.curve_in_si(log, "X", quantity, trust_units=True),
                                  io.to_si(log.curves["X"], unit, quantity))


# Values a careless rule would refuse, in units that are right for them.
ACCEPTED = [
    ("fraction", "%", spread(0.5, 3.0)),                   # a tight rock's porosity in percent
    ("fraction", "%", spread(0.0, 0.008)),                 # within 0.01 of zero: the same in either unit
    ("fraction", "%", [0.1, 0.2, 0.3, 0.25]),              # too few values to judge
    ("fraction", "%", [np.nan] * 8),                       # no value at all
    ("fraction", "v/v", np.append(spread(0.2, 1.0), 1.02)),  # a computed saturation a little above 1
    ("fraction", "v/v", spread(-0.03, 0.45)),              # a neutron porosity, negative in dolomite
    ("fraction", "%", spread(15.0, 100.0)),
    ("pressure", "Pa", spread(1.5e7, 4e7)),
    ("pressure", "MPa", spread(15.0, 40.0)),
    ("pressure", "psi", spread(2000.0, 6000.0)),
    ("temperature", "degC", spread(20.0, 150.0)),
    ("temperature", "degF", spread(60.0, 300.0)),
    ("density", "g/cm3", spread(1.9, 2.9)),
    ("modulus", "GPa", spread(2.2, 95.0)),
    ("slowness", "us/ft", spread(45.0, 400.0)),
]


@pytest.mark.parametrize("quantity, unit, values", ACCEPTED)
def test_plausible_units_are_accepted(quantity, unit, values):
    log = log_of(values, unit)
    np.testing.assert_array_equal(io.curve_in_si(log, "X", quantity), io.to_si(values, unit, quantity))


def test_an_assumed_unit_mends_the_file_and_is_judged_as_the_files():
    log = log_of(spread(0.05, 0.3), "%")
    np.testing.assert_array_equal(io.curve_in_si(log, "X", "fraction", "v/v"), spread(0.05, 0.3))
    with pytest.raises(io.UnitError, match=r"curve X in well.las \(unit assumed\) is declared in 'PU'"):
        io.curve_in_si(log, "X", "fraction", "PU")
    # An unknown unit keeps its own message.
    with pytest.raises(io.WellLogError, match="not a known fraction unit"):
        io.curve_in_si(log, "X", "fraction", "furlongs")


MODEL = """\
[rock]
porosity = "PHIT"
permeability = "100 mD"
[minerals]
quartz = { volume = 1 }
[fluids]
brine = { salinity = "50000 ppm", saturation = "SW" }
gas = { gas_gravity = 0.65, saturation = "rest" }
[conditions]
pressure = { datum = "0 m" }
temperature = { surface_temperature = "15 degC", gradient = "30 degC/km" }
[pores]
scenario = 3
connected = 0.5
"""


def test_the_run_command_refuses_fractions_declared_percent_and_trusts_them_when_told(tmp_path, capsys):
    # The team's case: PHIT declared % holding fractions (0.05-0.3) read as 0.05-0.3 % porosity, and velocities
    # far too high, with no warning.
    pytest.importorskip("lasio")
    phit = spread(0.05, 0.3, 12)
    las = tmp_path / "well.las"
    io.write_log(str(las), io.WellLog(source="well.las", index="DEPT",
                                      curves={"DEPT": 2000.0 + np.arange(12), "PHIT": phit, "SW": np.full(12, 0.6)},
                                      units={"DEPT": "m", "PHIT": "%", "SW": "v/v"}))
    model = tmp_path / "model.toml"
    model.write_text(MODEL)
    out = tmp_path / "out.csv"
    assert cli.main(["run", "--model", str(model), str(las), "-o", str(out)]) == 2
    err = capsys.readouterr().err
    assert f"curve PHIT in {las} is declared in '%', but its 12 finite values run from 0.05 to 0.3" in err
    assert "--trust-units" in err and not out.exists()
    assert cli.main(["run", "--model", str(model), str(las), "-o", str(out), "--assume-units", "PHIT=v/v"]) == 0
    right = io.read_log(str(out)).curves["VP_TM"]
    assert cli.main(["run", "--model", str(model), str(las), "-o", str(out), "--trust-units"]) == 0
    trusted = io.read_log(str(out)).curves["VP_TM"]
    assert np.all(trusted > right)  # the porosity taken as declared: a hundred times too small, a stiffer rock
    capsys.readouterr()
    assert cli.main(["run", "--trust-units"]) == 2
    assert "--trust-units applies to the curves of a model run" in capsys.readouterr().err


@pytest.mark.parametrize("command", [
    ["fit", "--target", "vp=DT", "--free", "fraction[2]=0..0.05", "--no-posterior"],
    ["template", "--first", "pores.connected=0..1:3"],
])
def test_the_other_commands_that_read_curves_refuse_and_trust_alike(tmp_path, capsys, command):
    pytest.importorskip("lasio")
    n = 12
    las = tmp_path / "well.las"
    io.write_log(str(las), io.WellLog(
        source="well.las", index="DEPT",
        curves={"DEPT": 2000.0 + np.arange(n), "PHIT": spread(0.05, 0.3, n), "SW": np.full(n, 0.6),
                "DT": spread(70.0, 90.0, n), "DTS": spread(120.0, 150.0, n), "RHOB": spread(2.2, 2.4, n)},
        units={"DEPT": "m", "PHIT": "%", "SW": "v/v", "DT": "us/ft", "DTS": "us/ft", "RHOB": "g/cm3"}))
    model = tmp_path / "model.toml"
    model.write_text(MODEL)
    args = [command[0], "--model", str(model), str(las), "-o", str(tmp_path / "out.csv")] + command[1:]
    assert cli.main(args) == 2
    assert f"curve PHIT in {las} is declared in '%'" in capsys.readouterr().err
    assert cli.main(args + ["--trust-units"]) == 0
