"""Well logs in and out: LAS and CSV reading, unit conversion, safe writing (tmatrix.io)."""

import importlib.util
import io
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from tmatrix import io as tio
from tmatrix.io import WellLog, WellLogError

needs_lasio = pytest.mark.skipif(importlib.util.find_spec("lasio") is None, reason="lasio is not installed")

# Data rows are lines 18 to 22; the second row has RHOB missing, the third DT
# missing (written as -999.2500, another spelling of the NULL value), the
# fourth NPHI missing.
LAS = """\
~Version information
 VERS.   2.0 : CWLS LOG ASCII STANDARD - VERSION 2.0
 WRAP.   NO  : ONE LINE PER DEPTH STEP
~Well information
 STRT.M      1500.0 : START DEPTH
 STOP.M      1501.0 : STOP DEPTH
 STEP.M        0.25 : STEP
 NULL.      -999.25 : NULL VALUE
 COMP.     Acme Oil : COMPANY
 WELL.   Ölberg A-1 : WELL
 LATI.DEG      59.1 : LATITUDE
~Curve information
 DEPT.M        : Measured depth
 RHOB.G/C3     : Bulk density
 DT  .US/F     : Compressional slowness
 NPHI.V/V      : Neutron porosity
~Ascii
1500.00  2.350      80.0   0.20
1500.25  -999.25    82.5   0.21
1500.50  2.410  -999.2500  0.19
1500.75  2.400      79.0  -999.25
1501.00  2.380      78.5   0.22
"""

CSV = "DEPT [m],RHOB [g/cm3],PHI\n1500,2.35,0.2\n1500.5,,nan\n1501,2.41,0.19\n"


def put(tmp_path, name, text, encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding))
    return path


def las_log(tmp_path):
    return tio.read_log(put(tmp_path, "well.las", LAS))


# -- reading -------------------------------------------------------------------

@needs_lasio
def test_read_las(tmp_path):
    log = las_log(tmp_path)
    assert log.index == "DEPT" and list(log.curves) == ["DEPT", "RHOB", "DT", "NPHI"] and len(log) == 5
    np.testing.assert_array_equal(log.curves["DEPT"], [1500.0, 1500.25, 1500.5, 1500.75, 1501.0])
    np.testing.assert_array_equal(log.curves["RHOB"], [2.35, np.nan, 2.41, 2.40, 2.38])
    np.testing.assert_array_equal(log.curves["DT"], [80.0, 82.5, np.nan, 79.0, 78.5])
    np.testing.assert_array_equal(log.curves["NPHI"], [0.2, 0.21, 0.19, np.nan, 0.22])
    assert log.units == {"DEPT": "M", "RHOB": "G/C3", "DT": "US/F", "NPHI": "V/V"}
    assert log.descriptions["DT"] == "Compressional slowness"
    assert log.header["WELL"] == ("Ölberg A-1", "", "WELL")
    assert log.header["STEP"] == (0.25, "M", "STEP")


@needs_lasio
@pytest.mark.parametrize("encoding", ["utf-8", "utf-8-sig", "cp1252"])
def test_read_las_in_other_encodings(tmp_path, encoding):
    log = tio.read_log(put(tmp_path, "well.las", LAS, encoding))
    assert log.header["WELL"][0] == "Ölberg A-1"
    assert np.isnan(log.curves["RHOB"][1])


@pytest.mark.parametrize("text, names, units", [
    ("DEPT [m],RHOB [g/cm3],DT (us/ft),PHI\n1,2,3,4\n", ["DEPT", "RHOB", "DT", "PHI"], ["m", "g/cm3", "us/ft", ""]),
    ("DEPT[m];PHI(EFF);VP [ ]\n1;2;3\n", ["DEPT", "PHI(EFF)", "VP"], ["m", "", ""]),
    ("# exported by hand\n\nDEPT\tGR [gAPI]\r\n1\t2\r\n", ["DEPT", "GR"], ["", "gAPI"]),
    ('DEPT,"VP, fast [m/s]"\n1,2\n', ["DEPT", "VP, fast"], ["", "m/s"]),
], ids=["brackets-parentheses", "semicolon-no-space", "comment-tab-crlf", "quoted"])
def test_read_csv_header(tmp_path, text, names, units):
    log = tio.read_log(put(tmp_path, "log.csv", text))
    assert list(log.curves) == names
    assert list(log.units.values()) == units


def test_read_csv_missing_samples(tmp_path):
    log = tio.read_log(put(tmp_path, "log.csv", CSV))
    np.testing.assert_array_equal(log.curves["RHOB"], [2.35, np.nan, 2.41])
    np.testing.assert_array_equal(log.curves["PHI"], [0.2, np.nan, 0.19])


def test_read_csv_from_stdin(monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.StringIO(CSV))
    log = tio.read_log("-")
    assert log.source == "<stdin>" and log.units["RHOB"] == "g/cm3" and len(log) == 3


# name, contents (None: no file, "DIR": a directory), fragments of the message
BAD_FILES = [
    ("gone.las", None, ["no such file"]),
    ("folder.las", "DIR", ["is a directory"]),
    ("empty.las", "", ["empty"]),
    ("empty.csv", "\n  \n", ["empty"]),
    ("log.dat", CSV, ["unknown file type", ".dat"]),
    ("nosamples.las", LAS.split("~Ascii")[0] + "~Ascii\n", ["no samples"]),
    ("headeronly.csv", "DEPT,VP\n", ["no samples"]),
    ("notlas.las", "hello\nworld\n", ["not a valid LAS file"]),
    ("version.las", LAS.replace("VERS.   2.0", "VERS.   7.0"), ["line 2", "version 7.0"]),
    ("nocurves.las", LAS.replace("~Curve information", "~Xtra"), ["column 1", "no curve"]),
    ("badheader.las", LAS.replace(" COMP.     Acme Oil : COMPANY", "COMP Acme Oil COMPANY"),
     ["line 9", "not a valid LAS file"]),
    ("truncated.las", LAS.replace("1500.50  2.410  -999.2500  0.19", "1500.50  2.410  -999.2500"),
     ["line 20", "3 values", "4 curves"]),
    ("text.las", LAS.replace("2.410", "2.4l0"), ["line 20", "RHOB", "sample 3", "2.4l0", "not a number"]),
    ("duplicate.las", LAS.replace(" NPHI.V/V ", " RHOB.K/M3"), ["RHOB", "twice"]),
    ("backwards.las", LAS.replace("1500.75", "1500.25"), ["line 21", "DEPT", "sample 4", "1500.25"]),
    ("repeated.las", LAS.replace("1500.25", "1500.00"), ["line 19", "sample 2", "repeats 1500.0"]),
    ("nodepth.las", LAS.replace("1500.50 ", "-999.25 "), ["line 20", "index DEPT is missing at sample 3"]),
    ("word.csv", "DEPT,RHOB\n1,2.3\n2,2,4\n", ["line 3", "row 2", "3 fields"]),
    ("number.csv", "# note\nDEPT,RHOB\n1,2.3\n2,2.4x\n", ["line 4", "row 2", "column 2 (RHOB)", "'2.4x'"]),
    ("inf.csv", "DEPT,RHOB\n1,inf\n", ["line 2", "row 1", "'inf'"]),
    ("names.csv", "DEPT,RHOB [g/cc],rhob\n1,2,3\n", ["rhob", "twice", "columns 2 and 3"]),
    ("decreasing.csv", "DEPT,VP\n3,1\n2,1\n2.5,1\n", ["line 4", "sample 3", "2.5", "decreasing"]),
]


@pytest.mark.parametrize("name, contents, fragments", [
    pytest.param(*case, id=case[0], marks=[needs_lasio] if case[0].endswith(".las") else []) for case in BAD_FILES])
def test_bad_files_are_refused_naming_file_and_line(tmp_path, name, contents, fragments):
    path = tmp_path / name
    if contents == "DIR":
        path.mkdir()
    elif contents is not None:
        put(tmp_path, name, contents)
    with pytest.raises(WellLogError) as caught:
        tio.read_log(path)
    message = str(caught.value)
    assert message.startswith(str(path))
    for fragment in fragments:
        assert fragment in message
    assert isinstance(caught.value, ValueError)


def test_decreasing_index_is_accepted(tmp_path):
    text = "DEPT,VP\n3,1\n2,1\n1,1\n"
    np.testing.assert_array_equal(tio.read_log(put(tmp_path, "up.csv", text)).curves["DEPT"], [3, 2, 1])


# -- units -------------------------------------------------------------------------

PSI = 6894.757293168361  # Pa: 1 lbf = 4.4482216152605 N over (0.0254 m)^2

EXACT = 1e-12
# value, unit, quantity, expected value in the package's unit, relative tolerance
# (the psi values are quoted to 7 and 6 digits)
CONVERSIONS = [
    (1.0, "g/cm3", "density", 1000.0, EXACT),
    (2.65, "G/C3", "density", 2650.0, EXACT),
    (2.65, "GM/CC", "density", 2650.0, EXACT),
    (2.65, "g/cc", "density", 2650.0, EXACT),
    (2650.0, "K/M3", "density", 2650.0, EXACT),
    (2650.0, "kg/m^3", "density", 2650.0, EXACT),
    (0.25, "", "fraction", 0.25, EXACT),
    (0.25, "V/V", "fraction", 0.25, EXACT),
    (0.25, "frac", "fraction", 0.25, EXACT),
    (25.0, "%", "fraction", 0.25, EXACT),
    (25.0, "PU", "fraction", 0.25, EXACT),
    (100.0, "US/F", "slowness", 3048.0, EXACT),
    (100.0, "usec/ft", "slowness", 3048.0, EXACT),
    (100.0, "µs/ft", "slowness", 3048.0, EXACT),
    (250.0, "us/m", "slowness", 4000.0, EXACT),
    (3.0, "KM/S", "velocity", 3000.0, EXACT),
    (10000.0, "FT/S", "velocity", 3048.0, EXACT),
    (212.0, "DEGF", "temperature", 100.0, EXACT),
    (32.0, "F", "temperature", 0.0, EXACT),
    (373.15, "K", "temperature", 100.0, EXACT),
    (80.0, "°C", "temperature", 80.0, EXACT),
    (1.0, "PSI", "pressure", 6894.757, 1e-7),
    (14.5038, "psia", "pressure", 1.0e5, 2e-6),
    (0.0, "PSIG", "pressure", 101325.0, EXACT),
    (2.5, "BAR", "pressure", 2.5e5, EXACT),
    (30.0, "MPa", "pressure", 3.0e7, EXACT),
    (1000.0, "FT", "depth", 304.8, EXACT),
    (1000.0, "F", "depth", 304.8, EXACT),
    (1.5, "D", "permeability", 1500.0, EXACT),
    (9.869233e-13, "m2", "permeability", 1000.0, EXACT),
    (1.0, "Pa.s", "viscosity", 1000.0, EXACT),
    (1.0, "MPA.S", "viscosity", 1.0, EXACT),
    (37.0, "GPa", "modulus", 3.7e10, EXACT),
]


def test_to_si_known_values():
    for value, unit, quantity, expected, rtol in CONVERSIONS:
        got = tio.to_si(value, unit, quantity)
        assert got == pytest.approx(expected, rel=rtol, abs=1e-12), (value, unit, quantity)


def test_to_si_keeps_arrays_and_nan():
    np.testing.assert_allclose(tio.to_si([80.0, np.nan, 0.0], "us/ft", "slowness"), [3810.0, np.nan, np.inf])


@pytest.mark.parametrize("unit, quantity, fragments", [
    ("lbs", "density", ["curve RHOB", "'lbs'", "density", "g/cm3", "kg/m3"]),
    ("", "density", ["curve RHOB has no unit", "g/cm3"]),
    ("ft", "slowness", ["'ft'", "us/ft", "us/m"]),
    ("%", "temperature", ["'%'", "degf"]),
])
def test_to_si_unknown_unit(unit, quantity, fragments):
    with pytest.raises(WellLogError) as caught:
        tio.to_si([1.0], unit, quantity, name="curve RHOB")
    for fragment in fragments:
        assert fragment in str(caught.value)


@needs_lasio
def test_curve_in_si_reads_or_overrides_the_unit(tmp_path):
    log = las_log(tmp_path)
    np.testing.assert_allclose(tio.curve_in_si(log, "rhob", "density")[[0, 2]], [2350.0, 2410.0])
    # A file whose depth unit is wrong: the assumed unit wins.
    np.testing.assert_allclose(tio.curve_in_si(log, "DEPT", "depth", assume_unit="ft")[0], 457.2)
    log = tio.read_log(put(tmp_path, "log.csv", "DEPT,RHOB\n1,2.3\n"))
    with pytest.raises(WellLogError, match=r"curve RHOB in .*log\.csv has no unit"):
        tio.curve_in_si(log, "RHOB", "density")
    np.testing.assert_allclose(tio.curve_in_si(log, "RHOB", "density", assume_unit="g/cc"), [2300.0])


# -- curves ------------------------------------------------------------------------

@needs_lasio
def test_find_curve(tmp_path):
    log = las_log(tmp_path)
    assert tio.find_curve(log, ["DEN", "rhob", "DEPT"], "bulk density") == "RHOB"
    assert tio.find_curve(log, "nphi", "porosity") == "NPHI"
    with pytest.raises(WellLogError) as caught:
        tio.find_curve(log, ["PHIT", "PHIE"], "porosity")
    message = str(caught.value)
    assert message.startswith(str(tmp_path / "well.las"))
    for fragment in ["porosity", "PHIT, PHIE", "DEPT, RHOB, DT, NPHI"]:
        assert fragment in message


@needs_lasio
def test_with_curves_appends_and_replaces(tmp_path):
    log = las_log(tmp_path)
    vp = np.arange(5.0)
    new = log.with_curves({"VP": vp, "rhob": vp + 1}, units={"VP": "m/s"}, descriptions={"rhob": "edited"})
    assert list(new.curves) == ["DEPT", "rhob", "DT", "NPHI", "VP"]
    assert new.units["VP"] == "m/s" and new.units["rhob"] == "" and new.descriptions["rhob"] == "edited"
    vp[0] = 99.0  # the log holds its own copy
    assert new.curves["VP"][0] == 0.0
    assert list(log.curves) == ["DEPT", "RHOB", "DT", "NPHI"] and log.units["RHOB"] == "G/C3"

    with pytest.raises(WellLogError, match="must have 5 samples"):
        log.with_curves({"VP": np.zeros(4)})
    with pytest.raises(WellLogError, match="would replace the index"):
        log.with_curves({"dept": np.zeros(5)})


# -- writing -----------------------------------------------------------------------

@needs_lasio
def test_las_round_trip(tmp_path):
    source = las_log(tmp_path)
    rng = np.random.default_rng(7)
    # Results span many magnitudes (moduli in Pa, attenuations near 1e-6),
    # so a fixed number of decimals would not do.
    vp = rng.uniform(1.0, 10.0, 5) * 10.0 ** rng.integers(-12, 12, 5) * rng.choice([-1.0, 1.0], 5)
    vp[2] = np.nan
    log = source.with_curves({"VP": vp}, units={"VP": "m/s"}, descriptions={"VP": "P-wave velocity"})
    path = tmp_path / "out" / "deeper" / "result.las"
    tio.write_log(path, log, other_text="model = 'carbonate.toml'\n# porosity from NPHI")

    back = tio.read_log(path)
    assert list(back.curves) == list(log.curves)
    for name, values in log.curves.items():
        np.testing.assert_allclose(back.curves[name], values, rtol=0.5 * 10.0 ** (1 - tio.LAS_SIGNIFICANT_DIGITS),
                                   atol=0.0, err_msg=name)
    assert back.units == log.units
    assert back.descriptions == log.descriptions
    for key in ["STRT", "STOP", "STEP", "NULL", "COMP", "WELL", "LATI"]:
        assert back.header[key] == source.header[key]

    import lasio
    assert lasio.read(str(path)).other == "model = 'carbonate.toml'\n# porosity from NPHI"


@needs_lasio
def test_las_header_follows_the_data(tmp_path):
    source = las_log(tmp_path)
    depth = [2001.0, 2000.5, 2000.0, 1999.0]  # irregular: STEP 0
    log = WellLog(source.source, "DEPT", {"DEPT": depth, "GR": [10.0, np.nan, 12.0, 13.0]},
                  units={"DEPT": "FT"}, header={**source.header, "NULL": (-9999.0, "", "NULL VALUE")})
    tio.write_log(tmp_path / "out.las", log)
    back = tio.read_log(tmp_path / "out.las")
    assert [back.header[k][0] for k in ["STRT", "STOP", "STEP", "NULL"]] == [2001.0, 1999.0, 0.0, -9999.0]
    assert back.header["STRT"][1] == "FT"
    np.testing.assert_array_equal(back.curves["GR"], [10.0, np.nan, 12.0, 13.0])


def test_csv_round_trip_is_exact(tmp_path):
    values = np.array([0.1, 1.0 / 3.0, -2.5e-300, 1.7976931348623157e308, np.nan, 5e-324])
    log = WellLog("x", "DEPT", {"DEPT": np.arange(6.0) + 0.1, "VP": values, "PHI": values[::-1]},
                  units={"VP": "m/s"})
    path = tmp_path / "out.csv"
    tio.write_log(path, log, other_text="model = 'a.toml'\n\nscenario = 3")
    text = path.read_text()
    assert text.startswith("# model = 'a.toml'\n#\n# scenario = 3\nDEPT,VP [m/s],PHI\n")
    back = tio.read_log(path)
    for name in log.curves:
        np.testing.assert_array_equal(back.curves[name], log.curves[name])
    assert back.units == log.units


@pytest.mark.parametrize("name, curves, units, other, fragment", [
    pytest.param("bad.las", {"DEPT": [1.0], "V P": [1.0]}, {}, "", "'V P'", marks=needs_lasio),
    pytest.param("bad.las", {"DEPT": [1.0], "VP": [1.0]}, {"VP": "m / s"}, "", "a space", marks=needs_lasio),
    pytest.param("bad.las", {"DEPT": [1.0], "VP": [-999.25]}, {}, "", "NULL value", marks=needs_lasio),
    pytest.param("bad.las", {"DEPT": [1.0]}, {}, "fine\n~A trap", "line 2", marks=needs_lasio),
    ("bad.csv", {"DEPT": [1.0], "VP [x]": [1.0]}, {}, "", "reads back"),
    ("bad.csv", {"DEPT": [1.0, 2.0], "VP": [1.0, -np.inf]}, {}, "", "VP holds -inf at sample 2"),
    ("bad.xlsx", {"DEPT": [1.0]}, {}, "", "unknown file type"),
])
def test_write_refuses_what_would_not_read_back(tmp_path, name, curves, units, other, fragment):
    log = WellLog("x", "DEPT", curves, units=units)
    with pytest.raises(WellLogError, match=fragment) as caught:
        tio.write_log(tmp_path / name, log, other_text=other)
    assert str(tmp_path / name) in str(caught.value)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", [pytest.param("out.las", marks=needs_lasio), "out.csv"])
@pytest.mark.parametrize("failure, raised", [(OSError(28, "No space left on device"), WellLogError),
                                             (KeyboardInterrupt(), KeyboardInterrupt)])
def test_interrupted_write_leaves_no_partial_file(tmp_path, monkeypatch, name, failure, raised):
    log = WellLog("x", "DEPT", {"DEPT": np.arange(1000.0), "VP": np.full(1000, 3000.0)})
    kept = tmp_path / "kept" / name
    kept.parent.mkdir()
    kept.write_text("old contents")

    def fail(fd):
        raise failure

    monkeypatch.setattr(os, "fsync", fail)  # the data are written by then, the rename not yet done
    for target in (tmp_path / "new" / name, kept):
        with pytest.raises(raised):
            tio.write_log(target, log)
    assert list((tmp_path / "new").iterdir()) == []
    assert list(kept.parent.iterdir()) == [kept] and kept.read_text() == "old contents"


def test_write_to_a_directory_names_it(tmp_path):
    (tmp_path / "out.csv").mkdir()
    with pytest.raises(WellLogError, match="out.csv.*is a directory"):
        tio.write_log(tmp_path / "out.csv", WellLog("x", "DEPT", {"DEPT": [1.0]}))


# -- lasio is optional ------------------------------------------------------------

def test_without_lasio_las_files_ask_for_the_extra_and_csv_works(tmp_path, monkeypatch):
    las = put(tmp_path, "well.las", LAS)
    log = tio.read_log(put(tmp_path, "log.csv", CSV))
    monkeypatch.setitem(sys.modules, "lasio", None)
    hint = r"pip install 'tmatrix-rock\[las\]'"
    with pytest.raises(ImportError, match=hint):
        tio.read_log(las)
    with pytest.raises(ImportError, match=hint):
        tio.write_log(tmp_path / "out.las", log)
    tio.write_log(tmp_path / "out.csv", log)
    assert len(tio.read_log(tmp_path / "out.csv")) == 3


@pytest.mark.parametrize("curves, message", [
    ({"DEPT": [1.0, 2.0], "V": [-999.2500000001, 1.0]}, "holds the NULL value"),
    ({"DEPT": [1.0, 2.0], "V": [1.7976931348623157e308, 1.0]}, "does not fit in 10 significant digits"),
    ({"DEPT": [1500.0, 1500.00000000001], "V": [1.0, 2.0]}, "not strictly monotonic to 10 significant digits"),
    ({"DEPT": [1.0]}, "one curve and one sample"),
])
def test_las_refuses_what_it_could_not_read_back(tmp_path, curves, message):
    pytest.importorskip("lasio")
    target = tmp_path / "x.las"
    with pytest.raises(WellLogError, match=message):
        tio.write_log(str(target), WellLog(source="x", index="DEPT", curves=curves))
    assert not target.exists()


@pytest.mark.parametrize("text, message", [('"', "no header row"), ('""', "no header row")])
def test_csv_without_a_header(tmp_path, text, message):
    path = tmp_path / "q.csv"
    path.write_text(text)
    with pytest.raises(WellLogError, match=message):
        tio.read_log(str(path))


def test_a_doubled_byte_order_mark_is_not_part_of_a_name(tmp_path):
    path = tmp_path / "b.csv"
    path.write_text("\ufeff\ufeffDEPT,V\n1,2\n2,3\n", encoding="utf-8")
    assert list(tio.read_log(str(path)).curves) == ["DEPT", "V"]


# -- the core's reading against the careful one ------------------------------------

def careful_reading(path):
    """The log as lasio (LAS) or Python's csv module and float() (CSV) read it, without the core's reader."""
    text = tio._decode(path.read_bytes())
    if path.suffix.lower() == ".las":
        return tio._parse_las(text, str(path))
    return tio._parse_csv(text, str(path), fast=False)


def outcome(function, path):
    try:
        return function(path)
    except WellLogError as error:
        return error


def assert_same_outcome(got, expected):
    if isinstance(expected, WellLogError):
        assert isinstance(got, WellLogError) and str(got) == str(expected)
        return
    assert list(got.curves) == list(expected.curves)
    assert (got.units, got.descriptions, got.header) == (expected.units, expected.descriptions, expected.header)
    for name, values in expected.curves.items():
        np.testing.assert_array_equal(got.curves[name].view(np.uint64)[~np.isnan(values)],
                                      values.view(np.uint64)[~np.isnan(values)], err_msg=name)
        np.testing.assert_array_equal(np.isnan(got.curves[name]), np.isnan(values), err_msg=name)


WRAPPED = LAS.replace("WRAP.   NO ", "WRAP.   YES").replace("1500.00  2.350", "1500.00\n 2.350")


# (edit of the LAS text, read by the core): files the core reads, and files it leaves to lasio.
@needs_lasio
@pytest.mark.parametrize("edit, by_core", [
    (lambda t: t, True),
    (lambda t: t.replace("\n", "\r\n"), True),
    (lambda t: t.replace("1500.00  2.350      80.0", "1500.00\t+2.35E+00\t8.0e1"), True),
    (lambda t: t.replace("2.0 : CWLS", "1.2 : CWLS"), True),
    (lambda t: t.replace("~Ascii\n", "~Ascii DEPT RHOB DT NPHI\n"), True),
    (lambda t: WRAPPED, False),
    (lambda t: t.replace("1500.25  -999.25", "# a comment line\n1500.25  -999.25"), False),
    (lambda t: t.replace("0.21", "0,21"), False),
    (lambda t: t.replace("0.21", "abc"), False),
    (lambda t: t.replace("82.5   0.21", "82.5"), False),
    (lambda t: t.replace("1500.50", "1500.25"), False),
    (lambda t: t.replace("\n", "\r"), False),
    (lambda t: t.replace("~Ascii\n", "~Ascii\n1499.75 2.1 77.0 0.18 Ö\n"), False),
], ids=["plain", "crlf", "tabs-signs-exponents", "version-1.2", "names-on-ascii-line", "wrapped", "comment",
        "decimal-comma", "word", "short-row", "repeated-depth", "lone-cr", "non-ascii"])
def test_las_read_by_the_core_equals_lasios_reading(tmp_path, monkeypatch, edit, by_core):
    import lasio

    path = put(tmp_path, "well.las", edit(LAS))
    expected = outcome(careful_reading, path)
    calls = []
    careful = tio._parse_las
    monkeypatch.setattr(tio, "_parse_las", lambda *a: calls.append(a) or careful(*a))
    got = outcome(tio.read_log, path)
    assert bool(calls) != by_core
    assert_same_outcome(got, expected)
    if not isinstance(got, WellLogError):
        reference = lasio.read(str(path), mnemonic_case="preserve", null_policy="strict")
        for curve in reference.curves:
            np.testing.assert_array_equal(got.curves[curve.original_mnemonic], curve.data)


@pytest.mark.parametrize("text, by_core", [
    (CSV, True),
    ("# a comment\n\n" + CSV.replace("\n", "\r\n"), True),
    ("DEPT;GR\n1; +2e1 \n 2 ;NAN\n\n3;\n", True),
    ("DEPT\tGR\n1\t2\n2\t\n", True),
    (CSV + "1502,inf,0.2\n", False),
    (CSV + "1502,1_0,0.2\n", False),
    (CSV + '1502,"2.5",0.2\n', False),
    (CSV + "1502,2.5\n", False),
    (CSV + "1500,2.5,0.1\n", False),
    (CSV + "# a late comment\n", False),
], ids=["plain", "comments-crlf", "semicolons-blanks", "tabs", "inf", "underscore", "quotes", "short-row",
        "repeated-depth", "late-comment"])
def test_csv_read_by_the_core_equals_pythons_reading(tmp_path, monkeypatch, text, by_core):
    path = put(tmp_path, "log.csv", text)
    expected = outcome(careful_reading, path)
    fast = tio._parse_csv_fast
    taken = []
    monkeypatch.setattr(tio, "_parse_csv_fast", lambda *a: taken.append(fast(*a)) or taken[-1])
    assert_same_outcome(outcome(tio.read_log, path), expected)
    assert (taken[0] is not None) == by_core


@needs_lasio
def test_written_files_read_back_as_lasio_reads_them(tmp_path):
    import lasio

    rng = np.random.default_rng(3)
    n = 3000
    values = rng.uniform(-1.0, 1.0, (3, n)) * 10.0 ** rng.integers(-300, 300, (3, n))
    values[:, ::7] = np.nan
    values[0, 5] = 1.797693134e308  # the largest value of 10 digits
    log = WellLog("x", "DEPT", {"DEPT": 1000.0 + 0.001 * np.arange(n), "A": values[0], "B": values[1],
                                "C": np.round(values[2], 3)}, units={"DEPT": "m"})
    tio.write_log(tmp_path / "out.las", log)
    back = tio.read_log(tmp_path / "out.las")
    reference = lasio.read(str(tmp_path / "out.las"), mnemonic_case="preserve", null_policy="strict")
    for curve in reference.curves:
        name = curve.original_mnemonic
        np.testing.assert_array_equal(back.curves[name], curve.data)
        np.testing.assert_allclose(back.curves[name], log.curves[name], rtol=5e-10, atol=0.0)
    tio.write_log(tmp_path / "out.csv", log)
    assert_same_outcome(tio.read_log(tmp_path / "out.csv"), careful_reading(tmp_path / "out.csv"))
    for name, values in log.curves.items():
        np.testing.assert_array_equal(tio.read_log(tmp_path / "out.csv").curves[name], values)


@needs_lasio
def test_a_las_data_section_of_one_row_is_one_sample(tmp_path):
    # lasio alone reads such a section as one column: DEPT [1500, 2.35, 80, 0.2] and NaN elsewhere.
    text = LAS.split("~Ascii")[0] + "~Ascii\n1500.00  2.350      80.0   0.20\n"
    log = tio.read_log(put(tmp_path, "one.las", text))
    assert len(log) == 1
    assert [float(v[0]) for v in log.curves.values()] == [1500.0, 2.35, 80.0, 0.2]



# -- the words for NaN and infinity, in every column ------------------------------

# word, what it is read as: "nan" a missing sample, "inf" refused by its curve's name, "bad" refused as no number
SPECIAL_WORDS = [
    ("1.#INF", "inf"), ("-1.#INF", "inf"), ("1.#INF00", "inf"), ("1.#IND", "nan"), ("-1.#IND", "nan"),
    ("-1.#IND00", "nan"), ("1.#QNAN", "nan"), ("1.#SNAN", "nan"), ("nan", "nan"), ("NaN", "nan"), ("-nan", "nan"),
    ("-nan(ind)", "nan"), ("inf", "inf"), ("-inf", "inf"), ("Infinity", "inf"), ("-INFINITY", "inf"),
    ("1.#J", "bad"), ("1.#INF00e+000", "bad"), ("2.#INF", "bad"), ("2.5#", "bad"), ("nan(x)", "bad"),
]
SPECIAL_HEAD = """\
~Version
 VERS.   2.0 : CWLS LOG ASCII STANDARD - VERSION 2.0
 WRAP.   {wrap} : wrapping
~Well
 NULL.      -999.25 : NULL VALUE
~Curve
 DEPT.M        : depth
 RHOB.G/C3     : density
 DT  .US/F     : slowness
~Ascii
"""


def special_file(kind, word, column, layout):
    """A LAS or CSV text of three samples with `word` in `column` of the second; layout: line end, blanks at the
    ends of lines, and for LAS wrapped lines (the index alone on its line)."""
    rows = [["1500.0", "2.35", "80.0"], ["1500.5", "2.36", "81.0"], ["1501.0", "2.37", "82.0"]]
    rows[1][column] = word
    end = ("  " if "trailing" in layout else "") + ("\r\n" if "crlf" in layout else "\n")
    if kind == "csv":
        return "DEPT,RHOB,DT" + end + "".join(",".join(row) + end for row in rows)
    if "wrapped" in layout:
        data = "".join(row[0] + end + " " + "  ".join(row[1:]) + end for row in rows)
    else:
        data = "".join("  ".join(row) + end for row in rows)
    return SPECIAL_HEAD.format(wrap="YES" if "wrapped" in layout else "NO").replace("\n", end) + data


LAYOUTS = {"las": ["lf", "crlf", "lf trailing", "crlf trailing", "wrapped lf", "wrapped crlf trailing"],
           "csv": ["lf", "crlf trailing"]}


@needs_lasio
@pytest.mark.parametrize("kind, layout", [(k, layout) for k, layouts in LAYOUTS.items() for layout in layouts])
@pytest.mark.parametrize("word, meaning", SPECIAL_WORDS)
def test_words_for_nan_and_infinity_read_alike_in_every_column(tmp_path, kind, layout, word, meaning):
    for column, curve in enumerate(["DEPT", "RHOB", "DT"]):
        text = special_file(kind, word, column, layout)
        path = put(tmp_path, f"log.{kind}", text)
        got = outcome(tio.read_log, path)
        # The core's reading (where it reads the file) and the careful one agree.
        assert_same_outcome(got, outcome(careful_reading, path))
        lines = text.replace("\r\n", "\n").split("\n")
        line = next(n for n, t in enumerate(lines, start=1) if word in t.replace(",", " ").split())
        if meaning == "nan" and column == 0:
            assert isinstance(got, WellLogError) and f"line {line}: the index DEPT is missing at sample 2" in str(got)
        elif meaning == "nan":
            assert not isinstance(got, WellLogError), got
            assert np.isnan(got.curves[curve][1]) and np.isfinite(np.delete(got.curves[curve], 1)).all()
            others = [name for name in got.curves if name != curve]
            assert all(np.isfinite(got.curves[name]).all() for name in others)
        else:
            assert isinstance(got, WellLogError), f"{word} in {curve} read as {got.curves[curve][1]}"
            message = str(got)
            assert message.startswith(str(path)) and f"line {line}" in message and repr(word) in message
            assert curve in message
            assert ("not a finite number" if meaning == "inf" else "not a number") in message
            if kind == "las":
                position = lines[line - 1].split().index(word) + 1
                assert f"column {position}" in message


# -- lines too long to hold ----------------------------------------------------------

LONG = "1500.25 " + "2.5 " * 60  # 248 bytes


@pytest.mark.parametrize("name, text, line", [
    ("data.las", LAS.replace("1500.25  -999.25    82.5   0.21", LONG), 19),
    ("header.las", LAS.replace(" COMP.     Acme Oil : COMPANY", " COMP.  " + "A" * 300 + " : COMPANY"), 9),
    ("last.csv", CSV + "1502," + "2" * 300, 5),
    ("crlf.csv", (CSV + "1502,2,3" + " " * 300 + "\n").replace("\n", "\r\n"), 5),
])
def test_a_line_longer_than_the_limit_is_refused_by_its_number(tmp_path, monkeypatch, name, text, line):
    monkeypatch.setattr(tio, "_MAX_LINE_BYTES", 200)
    monkeypatch.setattr(tio, "_READ_BLOCK", 64)  # the check across blocks
    path = put(tmp_path, name, text)
    with pytest.raises(WellLogError, match=rf"^{re.escape(str(path))}, line {line}: the line is longer than 200 bytes"):
        tio.read_log(path)


def test_lines_as_long_as_the_limit_are_read(tmp_path, monkeypatch):
    text = "DEPT,V\n" + "".join(f"{i},{'0' * 194}{i}\n" for i in range(1, 4))  # 197 bytes, then the line end
    monkeypatch.setattr(tio, "_MAX_LINE_BYTES", 197)
    monkeypatch.setattr(tio, "_READ_BLOCK", 50)
    np.testing.assert_array_equal(tio.read_log(put(tmp_path, "edge.csv", text)).curves["V"], [1, 2, 3])


def test_a_line_that_never_ends_is_refused_after_the_limit(monkeypatch):
    class Endless(io.RawIOBase):
        served = 0

        def readable(self):
            return True

        def readinto(self, buffer):
            buffer[:] = b"1," * (len(buffer) // 2) + b"1" * (len(buffer) % 2)
            Endless.served += len(buffer)
            return len(buffer)

    stdin = io.TextIOWrapper(io.BufferedReader(Endless()), encoding="utf-8")
    monkeypatch.setattr(sys, "stdin", stdin)
    monkeypatch.setattr(tio, "_READ_BLOCK", 1 << 16)
    with pytest.raises(WellLogError, match=r"^<stdin>, line 1: the line is longer than 1,048,576 bytes"):
        tio.read_log("-")
    assert Endless.served < tio._MAX_LINE_BYTES + 4 * tio._READ_BLOCK


MEMORY_LIMITED = """
import resource, sys
from tmatrix import io as tio
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (used + (300 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
for limit in (tio._MAX_LINE_BYTES, 1 << 40):
    tio._MAX_LINE_BYTES = limit
    try:
        tio.read_log(sys.argv[1])
    except tio.WellLogError as error:
        print(error)
"""


@needs_lasio
def test_what_memory_cannot_hold_is_a_well_log_error(tmp_path):
    # One data line of 64 MB: refused by its length; with the limit lifted, the careful reading runs out of
    # the memory the process is allowed and says so, naming the file.
    path = tmp_path / "huge.las"
    with open(path, "w") as file:
        file.write(LAS.split("~Ascii")[0] + "~Ascii\n1500.00 " + "2.5 " * (16 << 20) + "\n")
    done = subprocess.run([sys.executable, "-c", MEMORY_LIMITED, str(path)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    lengthy, memory = done.stdout.splitlines()
    assert lengthy.startswith(f"{path}, line 18: the line is longer than 1,048,576 bytes")
    assert memory == f"{path}: not enough memory to read the file of {os.path.getsize(path):,} bytes"


# -- the text written ---------------------------------------------------------------

def hard_values(rng, n):
    """Values whose '%.10g' text is hard to get right: decimals of 11 digits ending in 5 and their neighbours,
    nines that carry, the ends of fixed notation, subnormals, and random doubles over the whole range."""
    mantissas = rng.integers(10**10, 10**11, n) // 10 * 10 + 5
    halfway = mantissas * 10.0 ** rng.integers(-16, 12, n).astype(float)
    kinds = [halfway, np.nextafter(halfway, 0.0), np.nextafter(halfway, np.inf), 9.9999999995 * 10.0 ** rng.integers(-6, 12, n),
             rng.uniform(-1, 1, n) * 10.0 ** rng.integers(-320, 308, n), np.round(rng.uniform(0, 3000, n), 3)]
    values = np.concatenate(kinds + [[0.0, -0.0, 1e-4, 1e-5, 1e10, 9999999999.5, 5e-324, 1.7976931348623157e308]])
    return np.where(rng.random(values.size) < 0.05, np.nan, values)


@pytest.mark.parametrize("threads", [1, 0])
def test_data_rows_are_pythons_text_of_every_value(threads):
    rng = np.random.default_rng(7)
    values = hard_values(rng, 3000)
    columns = [values[k::3][:values.size // 3] for k in range(3)]  # more rows than one thread takes
    rows = list(zip(*(c.tolist() for c in columns)))
    las = "".join("".join(" " + ("-999.25" if v != v else "%.10g" % v).rjust(12) for v in row) + "\n" for row in rows)
    csv_text = "".join(";".join("" if v != v else repr(v) for v in row) + "\n" for row in rows)
    assert tio._table_text.format_las_columns(columns, 10, "-999.25", 12, threads).decode() == las
    assert tio._table_text.format_delimited_columns(columns, ";", threads).decode() == csv_text
    assert tio._table_text.format_las_rows(np.column_stack(columns), 10, "-999.25", 12, threads).decode() == las


@needs_lasio
@pytest.mark.parametrize("name", ["out.las", "out.csv"])
def test_files_written_in_blocks_are_the_file_written_at_once(tmp_path, monkeypatch, name):
    rng = np.random.default_rng(5)
    n = 1000
    log = WellLog("x", "DEPT", {"DEPT": 1000.0 + 0.5 * np.arange(n), "A": hard_values(rng, n)[:n]}, units={"DEPT": "m"})
    tio.write_log(tmp_path / "whole" / name, log)
    for block in (8, 999, 1000):
        monkeypatch.setattr(tio, "_ROWS_PER_BLOCK", block)
        tio.write_log(tmp_path / str(block) / name, log)
        assert (tmp_path / str(block) / name).read_bytes() == (tmp_path / "whole" / name).read_bytes()
