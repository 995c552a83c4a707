"""Well logs in and out: LAS 2.0 and CSV files, and curve units to SI.

:func:`read_log` turns a file into a :class:`WellLog` (float64 curves by
mnemonic, their units as written in the file, NaN for missing samples);
:func:`find_curve` picks a curve by a list of usual mnemonics;
:func:`curve_in_si` and :func:`to_si` convert a curve to the units of the
package (SI, with temperature in degC, permeability in mD and viscosity in
cP), :func:`curve_in_si` once :func:`check_unit` finds the declared unit
plausible for the values (:data:`UNIT_RULES`; :class:`UnitError`
otherwise, unless ``trust_units``); :func:`write_log` writes a log back, replacing the target file only once
the new one is complete. Every problem with a file raises
:class:`WellLogError` (a ValueError) whose message names the file, and the
line where there is one.

Formats, chosen by the extension (case-insensitive):

- ``.las``: LAS 2.0 through lasio, an optional extra
  (``pip install 'tmatrix-rock[las]'``). The first curve is the index (DEPT, or
  TIME and the like). Samples equal to the file's NULL value read as NaN;
  no other value (such as -999.25 in a file that declares -9999) is taken
  for missing. Files are decoded as UTF-8, then Windows-1252, then Latin-1:
  lasio's own detection reads UTF-8 files as Windows-1252, which garbles
  their non-ASCII text. Data are written with :data:`LAS_SIGNIFICANT_DIGITS`
  significant digits ('%.10g'; relative round-trip error at most 5e-10),
  NaN as the NULL value.
- ``.csv`` and ``.txt``: one header row of names, then one row per sample;
  the first column is the index. A unit may follow a name in square brackets
  or, after a space, in parentheses: ``RHOB [g/cm3]``, ``RHOB (g/cm3)``.
  The delimiter is the first of comma, semicolon and tab found in the header
  row. Lines starting with ``#`` before the header row are comments. Fields
  are numbers as Python's float() reads them; empty fields and ``nan`` (any
  case) are missing samples, and infinities are refused. CSV has no NULL
  value, so -999.25 in a CSV file is a number. Values are written in the
  shortest text that reads back to the same float64 (exact round trip), NaN
  as an empty field; ``other_text`` goes into ``#`` comment lines above the
  header row. CSV keeps neither curve descriptions nor header items.
- ``-``: CSV from standard input (:func:`read_log`) or to standard output
  (:func:`write_log`).

In both formats the words for NaN that the Windows C runtime writes
(``1.#QNAN``, ``1.#SNAN``, ``1.#IND``, ``nan(ind)``) are missing samples too,
its ``1.#INF`` is an infinity (refused, naming the curve, line and column),
and any other word holding ``#`` is refused with its line and column; every
column reads alike. A line longer than 1 MiB is refused before it is read
whole, and a file too large for the memory there raises
:class:`WellLogError` naming it.

Numbers are read and written by the C++ core (``std::from_chars`` and
``std::to_chars``: correctly rounded, as Python's float() and repr() give),
so the data of a large file take about as long as the disk needs. The core
takes the plain case: decimal numbers, one sample per line, every row
complete. Anything else (a wrapped LAS file, a word where a number belongs, a
short row, quotes in a CSV file) is read the careful way instead, by lasio
or Python's csv module, which also names the line of a problem. LAS headers
are always read and written by lasio.
"""

from __future__ import annotations

import bisect
import contextlib
import csv
import dataclasses
import io
import itertools
import logging
import math
import os
import re
import sys
from typing import Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _table_text
from .conditions import ATMOSPHERIC_PRESSURE

__all__ = [
    "WellLog",
    "WellLogError",
    "UnitError",
    "read_log",
    "write_log",
    "find_curve",
    "curve_in_si",
    "to_si",
    "check_unit",
    "finite_range",
    "UNIT_RULES",
    "UnitRule",
    "MIN_VALUES_TO_JUDGE",
    "known_units",
    "SI_UNITS",
    "LAS_SIGNIFICANT_DIGITS",
]

PathLike = Union[str, "os.PathLike[str]"]
_Floats = npt.NDArray[np.float64]

#: Significant digits of the data written to LAS files.
LAS_SIGNIFICANT_DIGITS = 10
#: NULL value of a written LAS file when the log does not carry one.
_DEFAULT_NULL = -999.25
_LAS_HINT = "pip install 'tmatrix-rock[las]'"

_FOOT = 0.3048  # international foot [m]
_PSI = 0.45359237 * 9.80665 / 0.0254**2  # pound-force per square inch [Pa], 6894.757...
_MILLIDARCY = 9.869233e-16  # [m^2]
# Standard cubic feet of gas per stock-tank barrel (42 US gallons of 231 in^3) of oil, as m^3/m^3: 0.1781076...
_SCF_PER_STB = _FOOT**3 / (42 * 231 * 0.0254**3)


class WellLogError(ValueError):
    """A well log file, or a curve in it, cannot be used; the message names the file."""


# ---------------------------------------------------------------------------
# Units
# ---------------------------------------------------------------------------

#: Unit each quantity is converted to by :func:`to_si`; "slowness" curves
#: (DT, DTS) come out as velocities.
SI_UNITS: Mapping[str, str] = {
    "density": "kg/m3",
    "fraction": "v/v",
    "velocity": "m/s",
    "slowness": "m/s",
    "temperature": "degC",
    "pressure": "Pa",
    "depth": "m",
    "permeability": "mD",
    "viscosity": "cP",
    "modulus": "Pa",
    "gas_oil_ratio": "m3/m3",
}

# Spelling (as normalised by _unit_key) -> (scale, offset): value_si = value * scale + offset.
# For "slowness" the pair gives seconds per metre, and to_si returns its reciprocal.
_UNITS: Dict[str, Dict[str, Tuple[float, float]]] = {
    "density": {
        **dict.fromkeys(["g/cm3", "g/cc", "gm/cc", "gm/cm3", "g/c3", "gr/cc", "gr/cm3"], (1000.0, 0.0)),
        **dict.fromkeys(["kg/m3", "k/m3", "kgm3"], (1.0, 0.0)),
        **dict.fromkeys(["lb/ft3", "lbm/ft3"], (0.45359237 / _FOOT**3, 0.0)),
    },
    "fraction": {
        # An empty unit on a dimensionless curve means v/v.
        **dict.fromkeys(["", "v/v", "frac", "fraction", "dec", "decimal", "m3/m3", "-"], (1.0, 0.0)),
        **dict.fromkeys(["%", "pu", "p.u.", "percent"], (0.01, 0.0)),
    },
    "velocity": {
        **dict.fromkeys(["m/s", "m/sec"], (1.0, 0.0)),
        **dict.fromkeys(["km/s", "km/sec"], (1000.0, 0.0)),
        **dict.fromkeys(["ft/s", "ft/sec", "f/s"], (_FOOT, 0.0)),
        **dict.fromkeys(["kft/s", "kft/sec"], (1000.0 * _FOOT, 0.0)),
    },
    "slowness": {
        **dict.fromkeys(["us/ft", "us/f", "usec/ft", "usec/f"], (1e-6 / _FOOT, 0.0)),
        **dict.fromkeys(["us/m", "usec/m"], (1e-6, 0.0)),
        "s/m": (1.0, 0.0),
    },
    "temperature": {
        **dict.fromkeys(["degc", "c", "deg_c", "celsius"], (1.0, 0.0)),
        **dict.fromkeys(["degf", "f", "deg_f", "fahrenheit"], (5.0 / 9.0, -32.0 * 5.0 / 9.0)),
        **dict.fromkeys(["k", "degk", "kelvin"], (1.0, -273.15)),
    },
    "pressure": {
        **dict.fromkeys(["pa", "n/m2"], (1.0, 0.0)),
        "kpa": (1e3, 0.0),
        "mpa": (1e6, 0.0),
        "bar": (1e5, 0.0),
        "atm": (ATMOSPHERIC_PRESSURE, 0.0),
        **dict.fromkeys(["psi", "psia"], (_PSI, 0.0)),
        # Gauge pressures are read against one standard atmosphere.
        "psig": (_PSI, ATMOSPHERIC_PRESSURE),
        "barg": (1e5, ATMOSPHERIC_PRESSURE),
    },
    "depth": {
        **dict.fromkeys(["m", "meter", "meters", "metre", "metres"], (1.0, 0.0)),
        **dict.fromkeys(["ft", "f", "feet", "foot"], (_FOOT, 0.0)),
    },
    "permeability": {
        **dict.fromkeys(["md", "mdarcy", "millidarcy"], (1.0, 0.0)),
        **dict.fromkeys(["d", "darcy"], (1000.0, 0.0)),
        "m2": (1.0 / _MILLIDARCY, 0.0),
        "um2": (1e-12 / _MILLIDARCY, 0.0),
    },
    "viscosity": {
        **dict.fromkeys(["cp", "cps", "centipoise", "mpa.s", "mpas", "mpa*s", "mpa-s"], (1.0, 0.0)),
        **dict.fromkeys(["pa.s", "pas", "pa*s", "pa-s"], (1000.0, 0.0)),
        **dict.fromkeys(["p", "poise"], (100.0, 0.0)),
    },
    "modulus": {
        **dict.fromkeys(["pa", "n/m2"], (1.0, 0.0)),
        "kpa": (1e3, 0.0),
        "mpa": (1e6, 0.0),
        "gpa": (1e9, 0.0),
        "psi": (_PSI, 0.0),
    },
    # Gas dissolved in oil, both volumes at standard conditions. The oil field's M is a thousand (Mscf); a
    # curve without a unit is refused, since field logs hold scf/stb as often as m3/m3.
    "gas_oil_ratio": {
        **dict.fromkeys(["m3/m3", "sm3/sm3", "sm3/stm3", "stm3/stm3", "l/l", "v/v"], (1.0, 0.0)),
        **dict.fromkeys(["scf/stb", "scf/bbl", "ft3/bbl", "cf/bbl"], (_SCF_PER_STB, 0.0)),
        **dict.fromkeys(["mscf/stb", "mscf/bbl"], (1000.0 * _SCF_PER_STB, 0.0)),
    },
}


def _unit_key(unit: Optional[str]) -> str:
    """A unit spelling in the form of the keys of _UNITS: lower case, no spaces, 'u' for micro."""
    key = "" if unit is None else str(unit)
    key = re.sub(r"\s+", "", key).lower()
    key = key.replace("\u00b5", "u").replace("\u03bc", "u")  # micro sign, Greek mu
    key = key.replace("\u00b0", "deg")  # degree sign: "°C" -> "degc"
    return key.replace("^", "")  # "kg/m^3" -> "kg/m3"


def _table(quantity: str) -> Dict[str, Tuple[float, float]]:
    try:
        return _UNITS[quantity]
    except KeyError:
        raise ValueError(f"unknown quantity {quantity!r}; expected one of {', '.join(_UNITS)}") from None


def known_units(quantity: str) -> Tuple[str, ...]:
    """The unit spellings :func:`to_si` accepts for a quantity (matched ignoring case and spaces).

    Parameters
    ----------
    quantity : str
        One of the keys of :data:`SI_UNITS`.

    Returns
    -------
    tuple of str
        The spellings, lower case; "" stands for a curve without a unit.
    """
    return tuple(_table(quantity))


def to_si(values: npt.ArrayLike, unit: Optional[str], quantity: str, *, name: str = "") -> _Floats:
    """Values of a quantity in the unit of the package.

    Units are matched ignoring case and spaces, "µ" counting as "u" and "^"
    dropped (so "G/C3", "g/cm^3" and "µs/ft" are all known).

    Parameters
    ----------
    values : array_like
        Values in ``unit``.
    unit : str or None
        Their unit as written in a file; "" or None for none. Only a
        "fraction" may lack a unit ("" means v/v).
    quantity : str
        What the values are, with the unit they are returned in:
        "density" [kg/m^3], "fraction" [-] (% and PU are divided by 100),
        "velocity" [m/s], "slowness" (us/ft or us/m, returned as a velocity
        1/slowness [m/s]), "temperature" [degC], "pressure" [Pa] (PSIG and
        BARG are gauge pressures: one standard atmosphere, 101325 Pa, is
        added), "depth" [m], "permeability" [mD], "viscosity" [cP],
        "modulus" [Pa], "gas_oil_ratio" [m^3/m^3] (scf/stb, Mscf/stb,
        sm3/sm3).
    name : str, optional
        What the values are called in error messages, e.g. "curve RHOB in
        well.las".

    Returns
    -------
    ndarray
        A new float64 array. NaN stays NaN; a zero slowness, and a value
        beyond floating point once converted, give inf.

    Raises
    ------
    WellLogError
        The unit is not known for the quantity, or missing where one is
        needed; the message names ``name``, the unit and the known units.
    ValueError
        ``quantity`` is not one of the above.
    """
    table = _table(quantity)
    key = _unit_key(unit)
    if key not in table:
        what = name or "the values"
        known = ", ".join(k for k in table if k)
        if key:
            raise WellLogError(f"{what}: unit {unit!r} is not a known {quantity} unit; known: {known}")
        raise WellLogError(f"{what} has no unit, and {quantity} needs one of: {known}")
    scale, offset = table[key]
    array = np.asarray(values, dtype=np.float64)
    # A value beyond floating point in the package's unit becomes +-inf, which the model's checks refuse
    # by name; no overflow warning of NumPy's.
    with np.errstate(divide="ignore", over="ignore"):
        if quantity == "slowness":
            return np.asarray(1.0 / (array * scale))
        return np.asarray(array * scale + offset)


# ---------------------------------------------------------------------------
# Plausibility of a declared unit
# ---------------------------------------------------------------------------

#: The hint every refusal of a declared unit ends with.
TRUST_UNITS_HINT = "pass --trust-units (trust_units=True) to take the unit as declared"
#: Fewest finite values a curve needs before its unit is judged: a handful of
#: samples may all sit at one end of their range (a plug's 0.8 % porosity, a
#: tight streak), so they prove nothing about the unit.
MIN_VALUES_TO_JUDGE = 5


class UnitError(WellLogError):
    """A curve's or grid variable's declared unit is implausible for its values.

    Attributes
    ----------
    what : str
        The curve or variable and where it comes from ("curve PHIT in well.las").
    unit : str
        The unit as declared ("" for none).
    count : int
        How many finite values were judged.
    low, high : float
        The range of its finite values, in the declared unit.
    why : str
        What is implausible about them.
    probably : str
        The unit the values are probably in.
    """

    def __init__(self, *, what: str, unit: str, count: int, low: float, high: float, why: str, probably: str):
        declared = f"is declared in {unit!r}" if _unit_key(unit) else "has no unit (read as v/v)"
        super().__init__(f"{what} {declared}, but its {count} finite values run from {low:.6g} to {high:.6g}: {why}; "
                         f"they are probably in {probably}. Give the right unit, or {TRUST_UNITS_HINT}")
        self.what, self.unit, self.count, self.low, self.high = what, unit, count, low, high
        self.why, self.probably = why, probably

    def __reduce__(self):  # keyword-only arguments: pickled (for worker processes) by its fields
        return _unit_error, (self.what, self.unit, self.count, self.low, self.high, self.why, self.probably)

    def named(self, what: str, count: Optional[int] = None) -> "UnitError":
        """The same refusal for the values named ``what`` (and ``count`` values, when other than judged)."""
        return UnitError(what=what, unit=self.unit, count=self.count if count is None else count, low=self.low,
                         high=self.high, why=self.why, probably=self.probably)


def _unit_error(*fields: Any) -> UnitError:
    what, unit, count, low, high, why, probably = fields
    return UnitError(what=what, unit=unit, count=count, low=low, high=high, why=why, probably=probably)


@dataclasses.dataclass(frozen=True)
class UnitRule:
    """Values that a declared unit of a quantity cannot hold.

    ``refuses(low, high)`` takes the range of a curve's finite values in the
    declared unit; ``probably(low, high)`` names the unit they are probably in;
    ``why`` says what is implausible about them.
    """

    quantity: str
    units: Tuple[str, ...]
    refuses: Callable[[float, float], bool]
    probably: Callable[[float, float], str]
    why: str


_PERCENT = ("%", "pu", "p.u.", "percent")
_FRACTION = ("", "v/v", "frac", "fraction", "dec", "decimal", "m3/m3", "-")


def _pressure_in_pa(_low: float, high: float) -> str:
    # A reservoir's pressures: 1-200 MPa, 10-2000 bar, 150-30000 psi.
    return "MPa (or bar)" if high <= 300.0 else "bar (or psi)" if high <= 3000.0 else "psi (or kPa)"


#: The table of implausible declared units, per quantity; the first rule that refuses decides.
UNIT_RULES: Tuple[UnitRule, ...] = (
    # Porosity, saturations and volumes. Every value of a fraction lies in [0, 1] (a neutron porosity a little
    # below 0), so a curve in percent whose values all do reads as below 1 %: refused, unless it stays within
    # 0.01 (then it is 0 to within a log's accuracy, about 0.01 v/v, in either unit). Low porosities in percent
    # (0.5 to 3 %) go above 1 and pass.
    UnitRule("fraction", _PERCENT, lambda lo, hi: 0.01 < hi <= 1.0 and lo >= -0.15, lambda lo, hi: "v/v (a fraction)",
             "every value lies within [-0.15, 1], as a fraction's do; in percent the whole curve would be below 1 %"),
    # A fraction goes a little above 1 where it is computed (SW = 1.02): a bad sample, which the model's checks
    # refuse by name. Beyond 1.5, and up to 110, the curve is in percent.
    UnitRule("fraction", _FRACTION, lambda lo, hi: 1.5 < hi <= 110.0, lambda lo, hi: "% (percent)",
             "values go above 1.5, which no fraction does, and stay within 110, as percent do"),
    # Pressures and stresses of rocks in the ground are above one atmosphere (1e5 Pa).
    UnitRule("pressure", ("pa", "n/m2"), lambda lo, hi: hi < 1e5, _pressure_in_pa,
             "every value is below one atmosphere (1e5 Pa)"),
    UnitRule("pressure", ("kpa",), lambda lo, hi: hi < 100.0, lambda lo, hi: "MPa",
             "every value is below one atmosphere (101 kPa)"),
    UnitRule("pressure", ("mpa",), lambda lo, hi: hi > 1e4, lambda lo, hi: "Pa (or kPa)",
             "values go above 10 GPa, a hundred times a deep reservoir's pressure"),
    UnitRule("pressure", ("bar", "barg"), lambda lo, hi: hi > 1e5, lambda lo, hi: "Pa",
             "values go above 1e5 bar (10 GPa)"),
    UnitRule("pressure", ("psi", "psia", "psig"), lambda lo, hi: hi > 1e6, lambda lo, hi: "Pa",
             "values go above 1e6 psi (7 GPa)"),
    # Reservoir temperatures run from about 0 to 350 degC.
    UnitRule("temperature", ("degc", "c", "deg_c", "celsius"), lambda lo, hi: lo > 270.0, lambda lo, hi: "K",
             "every value is above 270 degC; kelvin are (0 degC is 273.15 K)"),
    UnitRule("temperature", ("k", "degk", "kelvin"), lambda lo, hi: hi < 200.0, lambda lo, hi: "degC",
             "every value is below 200 K (-73 degC)"),
    # Rocks weigh 1.5-3 g/cm3, reservoir fluids 0.05-1.2 g/cm3; no material is denser than 23 g/cm3.
    UnitRule("density", ("kg/m3", "k/m3", "kgm3"), lambda lo, hi: hi < 20.0, lambda lo, hi: "g/cm3",
             "every value is below 20 kg/m3, lighter than any rock or reservoir fluid"),
    UnitRule("density", ("g/cm3", "g/cc", "gm/cc", "gm/cm3", "g/c3", "gr/cc", "gr/cm3"), lambda lo, hi: hi > 30.0,
             lambda lo, hi: "kg/m3", "values go above 30 g/cm3, denser than any material"),
    UnitRule("density", ("lb/ft3", "lbm/ft3"), lambda lo, hi: hi < 5.0, lambda lo, hi: "g/cm3",
             "every value is below 5 lb/ft3 (80 kg/m3)"),
    # Moduli of minerals are tens of GPa, of reservoir fluids 1e7 to 3e9 Pa.
    UnitRule("modulus", ("pa", "n/m2"), lambda lo, hi: hi < 1e6,
             lambda lo, hi: "GPa" if hi <= 1e3 else "MPa", "every value is below 1e6 Pa, softer than any mineral "
             "or reservoir fluid"),
    UnitRule("modulus", ("kpa",), lambda lo, hi: hi < 1e3, lambda lo, hi: "GPa (or MPa)",
             "every value is below 1e3 kPa (1 MPa)"),
    UnitRule("modulus", ("mpa",), lambda lo, hi: hi > 1e7, lambda lo, hi: "Pa", "values go above 1e7 MPa (10 TPa)"),
    UnitRule("modulus", ("gpa",), lambda lo, hi: hi > 1e4, lambda lo, hi: "MPa" if hi <= 1e7 else "Pa",
             "values go above 1e4 GPa, stiffer than any material (diamond: 443 GPa)"),
    # Rocks carry sound at 100 to 8000 m/s.
    UnitRule("velocity", ("m/s", "m/sec"), lambda lo, hi: hi < 20.0, lambda lo, hi: "km/s",
             "every value is below 20 m/s, slower than sound in any rock"),
    UnitRule("velocity", ("km/s", "km/sec"), lambda lo, hi: hi > 20.0, lambda lo, hi: "m/s",
             "values go above 20 km/s, faster than sound in any rock"),
    UnitRule("velocity", ("ft/s", "ft/sec", "f/s"), lambda lo, hi: hi < 60.0, lambda lo, hi: "kft/s",
             "every value is below 60 ft/s, slower than sound in any rock"),
    UnitRule("velocity", ("kft/s", "kft/sec"), lambda lo, hi: hi > 60.0, lambda lo, hi: "ft/s",
             "values go above 60 kft/s, faster than sound in any rock"),
    # Sonic slownesses: 40 to 1500 us/ft (130 to 5000 us/m).
    UnitRule("slowness", ("us/ft", "us/f", "usec/ft", "usec/f"), lambda lo, hi: lo > 1500.0,
             lambda lo, hi: "a velocity (m/s or ft/s)", "every value is above 1500 us/ft (slower than 200 m/s)"),
    UnitRule("slowness", ("us/ft", "us/f", "usec/ft", "usec/f"), lambda lo, hi: hi < 25.0,
             lambda lo, hi: "a velocity (km/s or kft/s)", "every value is below 25 us/ft (faster than 12 km/s)"),
    UnitRule("slowness", ("us/m", "usec/m"), lambda lo, hi: lo > 5000.0,
             lambda lo, hi: "a velocity (m/s or ft/s)", "every value is above 5000 us/m (slower than 200 m/s)"),
    UnitRule("slowness", ("us/m", "usec/m"), lambda lo, hi: hi < 80.0,
             lambda lo, hi: "a velocity (km/s) or us/ft", "every value is below 80 us/m (faster than 12 km/s)"),
    UnitRule("slowness", ("s/m",), lambda lo, hi: hi > 0.1, lambda lo, hi: "us/m",
             "values go above 0.1 s/m (slower than 10 m/s)"),
)


def finite_range(values: npt.ArrayLike) -> Tuple[int, float, float]:
    """How many values are finite, and their least and greatest (NaN, NaN when none)."""
    array = np.asarray(values, dtype=np.float64)
    finite = array[np.isfinite(array)]
    if not finite.size:
        return 0, math.nan, math.nan
    return int(finite.size), float(finite.min()), float(finite.max())


def check_unit(values: npt.ArrayLike, unit: Optional[str], quantity: str, *, name: str = "",
               count_low_high: Optional[Tuple[int, float, float]] = None) -> None:
    """UnitError when the declared unit of a quantity is implausible for the values (see :data:`UNIT_RULES`).

    Judged on the finite values (NaN and infinities are ignored), and only
    when there are at least :data:`MIN_VALUES_TO_JUDGE` of them. A unit the
    package does not know is left to :func:`to_si` to refuse.

    Parameters
    ----------
    values : array_like
        The values in ``unit``; ignored when ``count_low_high`` is given.
    unit : str or None
        The unit as declared; "" or None for none.
    quantity : str
        One of the keys of :data:`SI_UNITS`.
    name : str, optional
        The curve or variable and its source, for the message ("curve PHIT in
        well.las").
    count_low_high : (int, float, float), optional
        The number of finite values and their range, where the caller has them
        already (a grid reduced chunk by chunk).

    Raises
    ------
    UnitError
        A rule refuses the unit; the message names ``name``, the unit, the
        range seen and the unit the values probably are in.
    """
    key = _unit_key(unit)
    count, low, high = finite_range(values) if count_low_high is None else count_low_high
    if count < MIN_VALUES_TO_JUDGE:
        return
    for rule in UNIT_RULES:
        if rule.quantity == quantity and key in rule.units and rule.refuses(low, high):
            raise UnitError(what=name or "the values", unit=str(unit or ""), count=count, low=low, high=high,
                            why=rule.why, probably=rule.probably(low, high))


# ---------------------------------------------------------------------------
# The record
# ---------------------------------------------------------------------------

HeaderItem = Tuple[object, str, str]


def _check_index(source: str, name: str, values: _Floats,
                 line_of: Optional[Callable[[int], Optional[int]]] = None) -> None:
    """WellLogError unless the index is free of NaN and strictly increasing or decreasing.

    ``line_of`` maps a sample (from 0) to its line in the file, or None.
    """
    def where(sample: int) -> str:
        line = line_of(sample) if line_of is not None else None
        return f"{source}, line {line}" if line is not None else source

    missing = np.flatnonzero(np.isnan(values))
    if missing.size:
        i = int(missing[0])
        raise WellLogError(f"{where(i)}: the index {name} is missing at sample {i + 1}")
    if values.size < 2:
        return
    step = np.diff(values)
    increasing = step[0] > 0.0
    bad = np.flatnonzero(step <= 0.0 if increasing else step >= 0.0)
    if bad.size:
        i = int(bad[0]) + 1
        order = "increasing" if increasing else "decreasing"
        here, before = float(values[i]), float(values[i - 1])
        why = (f"repeats {here!r}" if here == before else
               f"{name} = {here!r} after {before!r} at sample {i} breaks the {order} order")
        raise WellLogError(f"{where(i)}: the index {name} must be strictly increasing or decreasing; "
                           f"sample {i + 1} {why}")


@dataclasses.dataclass(frozen=True, eq=False)
class WellLog:
    """Curves of one well, sampled along an index (depth or time).

    The curve arrays are read-only float64 copies; :meth:`with_curves` makes
    a new log with more or other curves. Curve names are unique ignoring
    case.

    Parameters
    ----------
    source : str
        The file the log came from, as named in messages.
    index : str
        Mnemonic of the index curve, the first curve (e.g. "DEPT").
    curves : mapping of str to array_like
        Mnemonic -> 1-d values, in file order, index first; NaN marks a
        missing sample. The index must be free of NaN and strictly
        increasing or decreasing.
    units : mapping of str to str, optional
        Mnemonic -> unit as written in the file; "" (the default) for none.
    descriptions : mapping of str to str, optional
        Mnemonic -> description; "" by default.
    header : mapping of str to tuple, optional
        Items of the LAS ~Well section: mnemonic -> (value, unit,
        description), written back to LAS files (STRT, STOP, STEP and NULL
        are updated then).

    Raises
    ------
    WellLogError
        The index is not the first curve or is not monotonic, curves differ
        in length or are not 1-d, names repeat, or units or descriptions
        name unknown curves.
    """

    source: str
    index: str
    curves: Mapping[str, _Floats]
    units: Mapping[str, str] = dataclasses.field(default_factory=dict)
    descriptions: Mapping[str, str] = dataclasses.field(default_factory=dict)
    header: Mapping[str, HeaderItem] = dataclasses.field(default_factory=dict)

    def __post_init__(self) -> None:
        source = str(self.source)
        curves: Dict[str, _Floats] = {}
        for name, values in self.curves.items():
            if (isinstance(values, np.ndarray) and values.dtype == np.float64 and values.flags.owndata
                    and not values.flags.writeable):
                array = values  # already a record's own array (with_curves): no copy needed
            else:
                array = np.array(values, dtype=np.float64)  # a copy, owned by the record
            if array.ndim != 1:
                raise WellLogError(f"{source}: curve {name} must be 1-d; got shape {array.shape}")
            array.flags.writeable = False
            curves[str(name)] = array
        if not curves:
            raise WellLogError(f"{source}: the log has no curves")
        first = next(iter(curves))
        if self.index != first:
            raise WellLogError(f"{source}: the index {self.index} must be the first curve; the first is {first}")
        seen: Dict[str, str] = {}
        for name, array in curves.items():
            if name.lower() in seen:
                raise WellLogError(f"{source}: curve names must be unique (ignoring case); "
                                   f"{seen[name.lower()]} and {name} clash")
            seen[name.lower()] = name
            if array.shape != curves[first].shape:
                raise WellLogError(f"{source}: curve {name} has {array.size} samples; "
                                   f"the index {first} has {curves[first].size}")
        for what, mapping in (("units", self.units), ("descriptions", self.descriptions)):
            unknown = [k for k in mapping if k not in curves]
            if unknown:
                raise WellLogError(f"{source}: {what} given for unknown curves: {', '.join(unknown)}")
        _check_index(source, first, curves[first])
        header = {str(k): (tuple(v) + ("", ""))[:3] if isinstance(v, (tuple, list)) else (v, "", "")
                  for k, v in self.header.items()}
        object.__setattr__(self, "source", source)
        object.__setattr__(self, "curves", curves)
        object.__setattr__(self, "units", {k: str(self.units.get(k, "") or "") for k in curves})
        object.__setattr__(self, "descriptions", {k: str(self.descriptions.get(k, "") or "") for k in curves})
        object.__setattr__(self, "header", header)

    def __len__(self) -> int:
        """Number of samples."""
        return int(self.curves[self.index].size)

    def with_curves(self, new: Mapping[str, npt.ArrayLike], units: Optional[Mapping[str, str]] = None,
                    descriptions: Optional[Mapping[str, str]] = None) -> "WellLog":
        """A new log with curves added, or replaced where the name exists (ignoring case).

        A replaced curve keeps its place and takes the new name, unit and
        description: its old unit is not kept, since the new values need not
        be in it.

        Parameters
        ----------
        new : mapping of str to array_like
            Name -> values, one per sample.
        units, descriptions : mapping of str to str, optional
            Name -> unit or description of the new curves; "" for those
            not given.

        Returns
        -------
        WellLog

        Raises
        ------
        WellLogError
            A curve's length is not the number of samples, a new curve would
            replace the index, or a unit or description names no new curve.
        """
        units = dict(units or {})
        descriptions = dict(descriptions or {})
        for what, mapping in (("units", units), ("descriptions", descriptions)):
            unknown = [k for k in mapping if k not in new]
            if unknown:
                raise WellLogError(f"{self.source}: {what} given for curves not added: {', '.join(unknown)}")
        order: List[str] = list(self.curves)
        curves: Dict[str, object] = dict(self.curves)
        all_units = dict(self.units)
        all_descriptions = dict(self.descriptions)
        for name, values in new.items():
            array = np.asarray(values, dtype=np.float64)
            if array.shape != (len(self),):
                raise WellLogError(f"{self.source}: new curve {name} must have {len(self)} samples "
                                   f"(shape ({len(self)},)); got shape {array.shape}")
            old = next((k for k in order if k.lower() == name.lower()), None)
            if old == self.index:
                raise WellLogError(f"{self.source}: new curve {name} would replace the index {self.index}")
            if old is None:
                order.append(name)
            else:
                order[order.index(old)] = name
                for mapping in (curves, all_units, all_descriptions):
                    del mapping[old]
            curves[name] = array
            all_units[name] = units.get(name, "")
            all_descriptions[name] = descriptions.get(name, "")
        return WellLog(self.source, self.index, {k: curves[k] for k in order},  # type: ignore[misc]
                       all_units, all_descriptions, self.header)


def find_curve(log: WellLog, aliases: Sequence[str], what: str) -> str:
    """The first of ``aliases`` that names a curve of the log, ignoring case.

    Parameters
    ----------
    log : WellLog
    aliases : sequence of str
        Mnemonics to try in order, e.g. ("RHOB", "RHOZ", "DEN").
    what : str
        What the curve holds, for the message, e.g. "bulk density".

    Returns
    -------
    str
        The mnemonic as spelled in the log.

    Raises
    ------
    WellLogError
        No alias matches; the message names ``what``, the aliases tried and
        the curves of the log.
    """
    if isinstance(aliases, str):
        aliases = [aliases]
    by_lower = {name.lower(): name for name in log.curves}
    for alias in aliases:
        if alias.lower() in by_lower:
            return by_lower[alias.lower()]
    raise WellLogError(f"{log.source}: no {what} curve; tried {', '.join(aliases) or 'no names'}; "
                       f"the log has {', '.join(log.curves)}")


def curve_in_si(log: WellLog, name: str, quantity: str, assume_unit: Optional[str] = None, *,
                trust_units: bool = False) -> _Floats:
    """A curve of the log converted by :func:`to_si`, once its unit is judged plausible by :func:`check_unit`.

    Parameters
    ----------
    log : WellLog
    name : str
        Mnemonic of the curve (matched ignoring case).
    quantity : str
        What the curve holds; see :func:`to_si` for the quantities and the
        units they are returned in.
    assume_unit : str, optional
        Unit to use instead of the one in the file (for files whose units
        are missing or wrong); judged as the file's would be.
    trust_units : bool, default False
        Take the unit as declared, however implausible for the values (a
        porosity in % whose values all lie in [0, 1], a pressure in Pa whose
        values look like MPa; see :data:`UNIT_RULES`).

    Returns
    -------
    ndarray
        A new float64 array.

    Raises
    ------
    UnitError
        The unit is implausible for the curve's values (without
        ``trust_units``); the message names the file, the curve, the unit,
        the range of the values and the unit they are probably in.
    WellLogError
        No such curve, or its unit is unknown or missing; the message names
        the file and the curve.
    """
    mnemonic = find_curve(log, [name], f"{name!r}")
    unit = log.units[mnemonic] if assume_unit is None else assume_unit
    what = f"curve {mnemonic} in {log.source}" + ("" if assume_unit is None else " (unit assumed)")
    converted = to_si(log.curves[mnemonic], unit, quantity, name=what)
    if not trust_units:
        check_unit(log.curves[mnemonic], unit, quantity, name=what)
    return converted


# ---------------------------------------------------------------------------
# Reading
# ---------------------------------------------------------------------------

def _import_lasio():
    """lasio, or ImportError with the install hint; its log messages are kept quiet unless configured."""
    try:
        import lasio
    except ImportError as error:
        raise ImportError(f"reading and writing LAS files needs lasio: {_LAS_HINT}") from error
    # lasio reports through logging; without a handler Python prints its
    # warnings to stderr, and we turn the ones that matter into WellLogError.
    logger = logging.getLogger("lasio")
    if not any(isinstance(h, logging.NullHandler) for h in logger.handlers):
        logger.addHandler(logging.NullHandler())
    return lasio


def _decode(data: Union[bytes, bytearray]) -> str:
    """Text of a file: UTF-8 (with or without BOM), else Windows-1252, else Latin-1; newlines as \\n."""
    for encoding in ("utf-8-sig", "cp1252", "latin-1"):
        try:
            text = data.decode(encoding)
            break
        except UnicodeDecodeError:
            continue
    return text.replace("\r\n", "\n").replace("\r", "\n")


#: The longest line a log file may hold [bytes]. A longer one is refused before it is read whole, so that a
#: damaged file (or one made to exhaust memory: a single line of gigabytes) fails with its name and line rather
#: than with the memory of the machine. 1 MiB holds some 50,000 values: more curves than a LAS or CSV log has.
_MAX_LINE_BYTES = 1 << 20
#: Bytes read at a time, each block checked for its lines before the next is read.
_READ_BLOCK = 1 << 24


def _read_bounded(file, source: str) -> bytearray:
    """The rest of a binary file, a block at a time; WellLogError at the first line longer than _MAX_LINE_BYTES,
    with at most that and one block of it read."""
    limit = _MAX_LINE_BYTES
    size = 0
    with contextlib.suppress(OSError, AttributeError, ValueError, io.UnsupportedOperation):
        size = os.fstat(file.fileno()).st_size - file.tell()
    # Read in place: room for the whole file up front (which also finds its end), but no more than 64 MiB until
    # the lines read have been checked, so that a file of one huge line takes no more memory than that.
    data = bytearray(min(max(0, size), 1 << 26) + 1)
    filled = 0
    start = 0  # the first line not yet known to be short enough
    while True:
        if filled == len(data):  # full: twice the room, or the rest of the file and one byte more
            rest = size + 1 - filled
            data.extend(bytes(max(_READ_BLOCK, min(len(data), rest) if rest > 0 else len(data))))
        with memoryview(data) as view:
            got = file.readinto(view[filled:filled + _READ_BLOCK])
        block = bool(got)
        filled += got or 0
        if not block:
            del data[filled:]
        # The last line break within `limit` bytes of a line's start: every line before it is short enough.
        while start + limit < filled:
            end = data.rfind(b"\n", start, start + limit + 1)
            if end < 0:
                break
            start = end + 1
        if start + limit < filled:
            line = data.count(b"\n", 0, start) + 1
            raise WellLogError(f"{source}, line {line}: the line is longer than {limit:,} bytes, the most a log "
                               "file's line may hold; is this a well log?")
        if not block:
            return data


def _read_bytes(path: str) -> bytearray:
    if os.path.isdir(path):
        raise WellLogError(f"{path}: is a directory, not a well log file")
    if not os.path.exists(path):
        raise WellLogError(f"{path}: no such file")
    try:
        with open(path, "rb") as file:
            return _read_bounded(file, path)
    except OSError as error:
        raise WellLogError(f"{path}: cannot read the file: {error.strerror or error}") from error


def read_log(path: PathLike) -> WellLog:
    """Read a well log from a LAS 2.0 or CSV file.

    Parameters
    ----------
    path : str or path-like
        A ``.las`` file, a ``.csv`` or ``.txt`` file (see the module
        docstring for the layout), or "-" for CSV on standard input.

    Returns
    -------
    WellLog
        Curves as float64 with NaN for missing samples, the index first;
        ``source`` is ``path`` as given ("<stdin>" for "-").

    Raises
    ------
    WellLogError
        The file is missing, a directory, of an unknown type, empty or
        without samples, malformed, holds text where a number belongs (or
        an infinity), repeats a curve name, or its index is not strictly
        monotonic; a line is longer than 1 MiB, or the file does not fit in
        the memory at hand. The message names the file and, where there is
        one, the line.
    ImportError
        A LAS file is read and lasio is not installed.
    """
    source = os.fspath(path)
    try:
        return _read_log(source)
    except MemoryError:
        # What a file's size asks of memory (a huge number of values, or a line of them) has no place in
        # the reader's contract: the file is named with what it needed.
        size = ""
        with contextlib.suppress(OSError, ValueError):
            size = f" of {os.path.getsize(source):,} bytes" if source != "-" else ""
        raise WellLogError(f"{'<stdin>' if source == '-' else source}: not enough memory to read the "
                           f"file{size}") from None


def _read_log(source: str) -> WellLog:
    if source == "-":
        stdin = sys.stdin
        buffer = getattr(stdin, "buffer", None)
        text = _decode(_read_bounded(buffer, "<stdin>")) if buffer is not None else \
            stdin.read().replace("\r\n", "\n")
        return _parse_csv(text, "<stdin>")
    data = _read_bytes(source)
    extension = os.path.splitext(source)[1].lower()
    if extension not in (".las", ".csv", ".txt"):
        raise WellLogError(f"{source}: unknown file type {extension or '(no extension)'!r}; "
                           "expected .las, .csv or .txt")
    if re.search(rb"\S", data) is None:
        raise WellLogError(f"{source}: the file is empty")
    if extension == ".las":
        fast = _parse_las_fast(data, source)
        return fast if fast is not None else _parse_las(_decode(data), source)
    return _parse_csv(_decode(data), source)


# -- LAS ---------------------------------------------------------------------

def _las_sections(text: str) -> Dict[str, Tuple[int, List[int]]]:
    """Section letter ('V', 'W', 'C', 'A', ...) -> (line of its title, lines of its content), from 1.

    Blank lines and '#' comments are left out; only the first section of a
    letter is kept.
    """
    sections: Dict[str, Tuple[int, List[int]]] = {}
    current: Optional[List[int]] = None
    for number, line in enumerate(text.split("\n"), start=1):
        stripped = line.strip()
        if stripped.startswith("~"):
            letter = stripped[1:2].upper()
            current = [] if letter in sections else sections.setdefault(letter, (number, []))[1]
        elif current is not None and stripped and not stripped.startswith("#"):
            current.append(number)
    return sections


def _las_data_lines(text: str, samples: int) -> Optional[List[int]]:
    """Line of each sample of the ~ASCII section, or None when samples are not one per line."""
    lines = _las_sections(text).get("A", (0, []))[1]
    return lines if len(lines) == samples else None


def _las_read_error(source: str, text: str, error: Exception) -> WellLogError:
    """WellLogError for an exception of lasio.read, with the line where one can be found."""
    message = str(error.args[0]) if isinstance(error, KeyError) and error.args else str(error)
    message = message or type(error).__name__
    leading = re.match(r"line\s*#?\s*(\d+)\s*", message, flags=re.IGNORECASE)
    if leading:  # lasio's header errors: 'Line 9 (section ~WELL): "the line"'
        rest = message[leading.end():]
        return WellLogError(f"{source}, line {leading.group(1)}: not a valid LAS file"
                            f"{' ' if rest.startswith('(') else ': '}{rest}")
    inside = re.search(r"\bline\s*#?\s*(\d+)", message, flags=re.IGNORECASE)
    if inside:
        return WellLogError(f"{source}, line {inside.group(1)}: not a valid LAS file: {message}")
    sections = _las_sections(text)
    lines = text.split("\n")
    # lasio fails with a bare KeyError on a version it does not know.
    for number in sections.get("V", (0, []))[1]:
        version = re.match(r"\s*VERS\s*\.\S*\s+([^\s:]+)", lines[number - 1], flags=re.IGNORECASE)
        if version and version.group(1) not in ("1.2", "1.20", "2", "2.0", "2.00", "3.0"):
            return WellLogError(f"{source}, line {number}: LAS version {version.group(1)} is not supported; "
                                "expected 2.0 (or 1.2)")
    # A data row with too many or too few values: lasio cannot reshape the
    # data and does not say where; look for the row ourselves.
    curves = len(sections.get("C", (0, []))[1])
    for number in sections.get("A", (0, []))[1]:
        count = len(lines[number - 1].split())
        if curves and count != curves:
            return WellLogError(f"{source}, line {number}: not a valid LAS file: the row has {count} values; "
                                f"the ~Curve section names {curves} curves (lasio: {message})")
    return WellLogError(f"{source}: not a valid LAS file: {message}")


def _first_non_number(values: np.ndarray) -> int:
    """Position of the first entry that does not read as a float (only called when one exists)."""
    for i, value in enumerate(values.tolist()):
        try:
            float(value)
        except (TypeError, ValueError):
            return i
    return 0


# The words that programs write for NaN and infinity, as the core's reader takes them: C's and Python's nan,
# inf and infinity (any case, with a sign), the Windows C runtime's 1.#QNAN, 1.#SNAN, 1.#IND and 1.#INF (with the
# zeros of a printf precision: 1.#INF00) and the newer runtime's nan(ind) and nan(snan). A NaN is a missing
# sample; an infinity is refused, by the curve's name.
_NAN_WORD = re.compile(r"[+-]?(?:nan|nan\((?:ind|snan)\)|1\.#(?:qnan|snan|ind)0*)", re.IGNORECASE)
_INF_WORD = re.compile(r"[+-]?(?:inf|infinity|1\.#inf0*)", re.IGNORECASE)


def _special_number(word: str) -> Optional[float]:
    """NaN or +-inf for a word of _NAN_WORD or _INF_WORD; None for anything else."""
    if _NAN_WORD.fullmatch(word):
        return np.nan
    if _INF_WORD.fullmatch(word):
        return -np.inf if word.startswith("-") else np.inf
    return None


class _DataWords:
    """Where the values of a LAS ~ASCII section were written: (line, column, word) of the k-th value, from the
    lines of the file and the count of values up to the end of each data line (not a record per value)."""

    def __init__(self, lines: List[str], numbers: List[int], ends: List[int]) -> None:
        self.lines, self.numbers, self.ends = lines, numbers, ends

    def __len__(self) -> int:
        return self.ends[-1] if self.ends else 0

    def __getitem__(self, k: int) -> Tuple[int, int, str]:
        i = bisect.bisect_right(self.ends, k)
        start = self.ends[i - 1] if i else 0
        number = self.numbers[i]
        return number, k - start + 1, self.lines[number - 1].split()[k - start]


def _las_data_words(text: str, source: str) -> Tuple[str, _DataWords]:
    """The text with the ~ASCII section's spellings of NaN and infinity that lasio cannot read replaced by
    "NaN" and "inf", and where every value of that section was written.

    lasio's reading stops a line at a '#' (so that 1.#INF in the last column reads as 1.0, and in another one
    leaves the row short); so every word with a '#' is either one of the spellings or refused here, naming its
    line and column.
    """
    sections = _las_sections(text)
    original = text.split("\n")
    lines = original
    names = [original[n - 1].split(".", 1)[0].strip() for n in sections.get("C", (0, []))[1]]
    numbers = sections.get("A", (0, []))[1]
    ends: List[int] = []
    count = 0
    for number in numbers:
        line = original[number - 1]
        row = line.split()
        first = count
        count += len(row)
        ends.append(count)
        if "#" not in line and "(" not in line:
            continue
        for column, word in enumerate(row, start=1):
            if "#" not in word and "(" not in word:
                continue
            value = _special_number(word)
            if value is None:
                k = first + column - 1
                curve = f" (curve {names[k % len(names)]})" if names else ""
                why = ("a comment in a LAS file is a line of its own, starting with '#'" if word.startswith("#")
                       else "1.#INF, 1.#IND, 1.#QNAN and 1.#SNAN are read, as infinity and NaN")
                raise WellLogError(f"{source}, line {number}, column {column}{curve}: {word!r} is not a number "
                                   f"({why})")
            row[column - 1] = "NaN" if np.isnan(value) else ("-inf" if value < 0 else "inf")
        if lines is original:
            lines = list(original)
        lines[number - 1] = " ".join(row)
    return ("\n".join(lines) if lines is not original else text), _DataWords(original, numbers, ends)


# The line that opens the ~ASCII section, which LAS 2.0 requires to be the last.
_ASCII_LINE = re.compile(rb"^[ \t]*~[Aa][^\n]*(?:\n|$)", re.MULTILINE)


# The NULL line of a header as written: its value, the text between the unit's dot and the colon.
_NULL_LINE = re.compile(rb"(?im)^[ \t]*NULL[ \t]*\.[^ \t:]*[ \t]+([^ \t:\r\n]+)")


def _parse_las_fast(content: Union[bytes, bytearray], source: str) -> Optional[WellLog]:
    """The log with its header read by lasio and its data by the core; None when the file needs the careful reader.

    That is a file whose data lasio reads its own way (wrapped lines, a
    version other than 1.2 or 2.0, anything but plain numbers in complete
    rows, line breaks of a lone carriage return) or that holds a problem the
    careful reader names with its line. Only the header is decoded as text.
    """
    match = _ASCII_LINE.search(content)
    if match is None:
        return None
    # The core's reader stops at anything but ASCII numbers, blanks and line ends (LF or CRLF) in the data.
    head, data = bytes(content[:match.end()]), memoryview(content)[match.end():]
    if b"\r" in head.replace(b"\r\n", b""):
        return None
    lasio = _import_lasio()
    try:
        las = lasio.read(io.StringIO(_decode(head)), mnemonic_case="preserve", null_policy="strict",
                         ignore_data=True)
        wrapped = str(las.version["WRAP"].value).strip().upper() != "NO"
        version = float(las.version["VERS"].value)
    except MemoryError:
        raise
    except Exception:  # lasio's errors, a missing WRAP or VERS: the careful reader explains
        return None
    items = list(las.curves)
    names = [str(c.original_mnemonic or "") for c in items]
    if wrapped or version not in (1.2, 2.0) or not items or not all(names) or \
            len({n.lower() for n in names}) != len(names):
        return None
    values, complete, _ = _table_text.read_blank_separated(data, len(items))
    # lasio cannot read a single value back; the careful reader names an infinity's line and column.
    if not complete or values.size < 2 or np.isinf(values).any():
        return None
    null = _header_null(las)
    written = _NULL_LINE.search(head)
    if written is not None:
        # lasio's header reading does not always give the NULL back as written (a fuzzed header's
        # -999.25 came back as -9999.25): the careful reader then reads the file, data and all.
        try:
            if float(written.group(1)) != null:
                return None
        except ValueError:
            return None
    if null is not None:
        values[values == null] = np.nan
    try:
        _check_index(source, names[0], values[:, 0])
    except WellLogError:
        return None
    return WellLog(
        source=source,
        index=names[0],
        curves={name: values[:, i] for i, name in enumerate(names)},
        units={c.original_mnemonic: str(c.unit or "") for c in items},
        descriptions={c.original_mnemonic: str(c.descr or "") for c in items},
        header={str(h.original_mnemonic or h.mnemonic): (_plain(h.value), str(h.unit or ""), str(h.descr or ""))
                for h in las.well},
    )


def _parse_las(text: str, source: str) -> WellLog:
    lasio = _import_lasio()
    text, words = _las_data_words(text, source)
    try:
        las = lasio.read(io.StringIO(text), mnemonic_case="preserve", null_policy="strict")
    except MemoryError:
        raise
    except Exception as error:  # lasio raises KeyError, ValueError, IndexError, LASHeaderError...
        raise _las_read_error(source, text, error) from error

    items = list(las.curves)
    if not items:
        raise WellLogError(f"{source}: the ~Curve section names no curves")
    unnamed = [i for i, c in enumerate(items, start=1) if not c.original_mnemonic]
    if unnamed:
        raise WellLogError(f"{source}: column {unnamed[0]} of the ~ASCII section has no curve in the "
                           f"~Curve section ({len(items) - len(unnamed)} curves named)")
    seen: Dict[str, str] = {}
    for c in items:
        key = c.original_mnemonic.lower()
        if key in seen:
            raise WellLogError(f"{source}: the curve name {c.original_mnemonic} appears twice in the ~Curve section"
                               + (f" (also as {seen[key]})" if seen[key] != c.original_mnemonic else ""))
        seen[key] = c.original_mnemonic
    samples = 0 if las.data is None or np.ndim(las.data) < 2 else int(np.shape(las.data)[0])
    if samples == 0:
        raise WellLogError(f"{source}: the file holds no samples (empty ~ASCII section)")

    # Where each value was written, unless lasio's reading split or joined words (run-on numbers).
    placed = len(words) == samples * len(items)

    def line_of(sample: int) -> Optional[int]:
        """The line of a sample's index value."""
        if placed:
            return words[sample * len(items)][0]
        lines = _las_data_lines(text, samples)
        return lines[sample] if lines is not None else None

    def value_at(sample: int, curve: int, raw: np.ndarray) -> Tuple[str, str]:
        """(where, the value as written) of a sample of a curve, for a message."""
        if placed:
            line, column, word = words[sample * len(items) + curve]
            return f"{source}, line {line}, column {column}", word
        line = line_of(sample)
        return (f"{source}, line {line}" if line is not None else source), str(raw[sample])

    null = _header_null(las)
    curves: Dict[str, _Floats] = {}
    for k, c in enumerate(items):
        raw = np.asarray(c.data)
        try:
            values = raw.astype(np.float64)
        except (TypeError, ValueError):
            i = _first_non_number(raw)
            where, word = value_at(i, k, raw)
            raise WellLogError(f"{where}: curve {c.original_mnemonic} at sample {i + 1}: "
                               f"{word!r} is not a number") from None
        infinite = np.flatnonzero(np.isinf(values))
        if infinite.size:
            i = int(infinite[0])
            where, word = value_at(i, k, raw)
            raise WellLogError(f"{where}: curve {c.original_mnemonic} at sample {i + 1}: {word!r} "
                               "is not a finite number")
        if null is not None:
            # lasio already maps the NULL value to NaN; repeated here so that
            # no reader version or spelling of it (-999.2500) slips through.
            values = np.where(values == null, np.nan, values)
        curves[c.original_mnemonic] = values

    index = items[0].original_mnemonic
    _check_index(source, index, curves[index], line_of)
    return WellLog(
        source=source,
        index=index,
        curves=curves,
        units={c.original_mnemonic: str(c.unit or "") for c in items},
        descriptions={c.original_mnemonic: str(c.descr or "") for c in items},
        # Keyed by the mnemonic as written: lasio renames repeated items (DATE:1, DATE:2).
        header={str(h.original_mnemonic or h.mnemonic): (_plain(h.value), str(h.unit or ""), str(h.descr or ""))
                for h in las.well},
    )


def _plain(value: object) -> object:
    """A NumPy scalar as the Python number it holds; anything else as it is."""
    return value.item() if isinstance(value, np.generic) else value


def _header_null(las) -> Optional[float]:
    for item in las.well:
        if str(item.mnemonic).upper() == "NULL":
            try:
                return float(item.value)
            except (TypeError, ValueError):
                return None
    return None


# -- CSV ---------------------------------------------------------------------

# A name followed by its unit: "RHOB [g/cm3]", "RHOB[g/cm3]" or "RHOB (g/cm3)".
_NAME_UNIT = re.compile(r"^(?P<name>.*?)(?:\s*\[(?P<u1>[^\[\]]*)\]|\s+\((?P<u2>[^()]*)\))$")


def _csv_float(field: str) -> float:
    """A stripped CSV field as a float: as Python reads numbers, NaN for an empty field, and the words of
    _NAN_WORD and _INF_WORD."""
    if not field:
        return np.nan
    special = _special_number(field)
    return float(field) if special is None else special


def _split_name(field: str) -> Tuple[str, str]:
    """(name, unit) of a CSV header field; unit "" when none is given."""
    field = field.strip()
    match = _NAME_UNIT.match(field)
    if match is None:
        return field, ""
    return match.group("name").strip(), (match.group("u1") if match.group("u1") is not None
                                         else match.group("u2")).strip()


def _join_name(name: str, unit: str) -> str:
    return f"{name} [{unit}]" if unit else name


def _csv_columns(header: List[str], source: str) -> Tuple[List[str], Dict[str, str]]:
    """Curve names and units of a CSV header row; WellLogError for a column without a name or a repeated name."""
    # A name cannot start with a byte-order mark: a doubled one is still a mark, not a name.
    header[0] = header[0].lstrip("\ufeff")
    names: List[str] = []
    units: Dict[str, str] = {}
    seen: Dict[str, int] = {}
    for column, field in enumerate(header, start=1):
        name, unit = _split_name(field)
        if not name:
            raise WellLogError(f"{source}: column {column} of the header row has no name")
        if name.lower() in seen:
            raise WellLogError(f"{source}: the curve name {name} appears twice in the header row "
                               f"(columns {seen[name.lower()]} and {column})")
        seen[name.lower()] = column
        names.append(name)
        units[name] = unit
    return names, units


def _parse_csv_fast(text: str, source: str, delimiter: str) -> Optional[WellLog]:
    """The log with its rows read by the core; None when the file needs the careful reader.

    That is a file with quotes, a field that is no plain number, a row of the
    wrong length, or an index that is not monotonic (the careful reader names
    the line).
    """
    start = 0
    header: Optional[str] = None
    while start < len(text):
        end = text.find("\n", start)
        end = len(text) if end < 0 else end
        line = text[start:end]
        start = end + 1
        if '"' in line:
            return None
        if line.strip() and not line.lstrip().startswith("#"):
            header = line
            break
    if header is None:
        return None
    try:
        data = text[start:].encode("ascii")
    except UnicodeEncodeError:
        return None
    fields = header.split(delimiter)
    values, complete, _ = _table_text.read_delimited(data, delimiter, len(fields))
    if not complete or not values.shape[0] or np.isinf(values).any():  # the careful reader names an infinity
        return None
    names, units = _csv_columns(fields, source)
    try:
        _check_index(source, names[0], values[:, 0])
    except WellLogError:
        return None
    return WellLog(source=source, index=names[0], curves={n: values[:, c] for c, n in enumerate(names)},
                   units=units)


def _parse_csv(text: str, source: str, fast: bool = True) -> WellLog:
    """The log of a CSV text; ``fast=False`` reads every field with Python's csv module and float()."""
    lines = text.split("\n")
    first = next((line for line in lines if line.strip() and not line.lstrip().startswith("#")), None)
    if first is None:
        raise WellLogError(f"{source}: the file is empty (no header row)")
    delimiter = next((d for d in (",", ";", "\t") if d in first), ",")
    found = _parse_csv_fast(text, source, delimiter) if fast else None
    if found is not None:
        return found

    reader = csv.reader(io.StringIO(text), delimiter=delimiter)
    header: Optional[List[str]] = None
    rows: List[List[str]] = []
    row_lines: List[int] = []
    try:
        for fields in reader:
            if not fields or (len(fields) == 1 and not fields[0].strip()):
                continue  # blank line
            if header is None:
                if fields[0].lstrip().startswith("#"):
                    continue  # comment above the header row
                header = fields
                continue
            if len(fields) != len(header):
                raise WellLogError(f"{source}, line {reader.line_num}: row {len(rows) + 1} has {len(fields)} "
                                   f"fields; the header row has {len(header)}")
            rows.append(fields)
            row_lines.append(reader.line_num)
    except csv.Error as error:
        raise WellLogError(f"{source}, line {reader.line_num}: not a valid CSV file: {error}") from error
    if header is None:
        raise WellLogError(f"{source}: the file has no header row")
    names, units = _csv_columns(header, source)
    if not rows:
        raise WellLogError(f"{source}: the file holds no samples (only a header row)")

    flat = [field.strip() for fields in rows for field in fields]
    try:
        values = np.array(list(map(_csv_float, flat)), dtype=np.float64).reshape(len(rows), len(names))
    except ValueError:
        values = None
    if values is None or np.isinf(values).any():
        # Find the first bad field again, one at a time, to name it.
        for k, field in enumerate(flat):
            try:
                what = "a finite number" if np.isinf(_csv_float(field)) else ""
            except ValueError:
                what = "a number"
            if what:
                r, c = divmod(k, len(names))
                raise WellLogError(f"{source}, line {row_lines[r]}: row {r + 1}, column {c + 1} ({names[c]}): "
                                   f"{field!r} is not {what} (an empty field or 'nan' marks a missing sample)")
    assert values is not None

    _check_index(source, names[0], values[:, 0], lambda i: row_lines[i])
    return WellLog(source=source, index=names[0], curves={n: values[:, c] for c, n in enumerate(names)},
                   units=units)


# ---------------------------------------------------------------------------
# Writing
# ---------------------------------------------------------------------------

def _rounded(value: float) -> float:
    return float(f"{value:.{LAS_SIGNIFICANT_DIGITS}g}")


def _check_las_field(path: str, what: str, text: str, forbidden: str) -> None:
    """WellLogError when ``text`` holds a character of ``forbidden`` (" " for any white space) or a line break.

    A LAS header line reads ``MNEM.UNIT  VALUE : DESCRIPTION``: the unit ends
    at the first space, and the description starts after the last colon.
    """
    bad = [repr(ch) for ch in forbidden.replace(" ", "") if ch in text]
    if "\n" in text or "\r" in text:
        bad.append("a line break")
    elif " " in forbidden and re.search(r"\s", text):
        bad.append("a space")
    if bad:
        raise WellLogError(f"{path}: {what} {text!r} cannot be written to LAS: it holds {' and '.join(bad)}")


def _las_text(path: str, log: WellLog, other_text: str) -> Iterator[bytes]:
    """The LAS file's bytes, in blocks; every check is made before the first block."""
    lasio = _import_lasio()
    for name in log.curves:
        if not name or name[0] in "~#":
            raise WellLogError(f"{path}: curve name {name!r} cannot be written to LAS")
        _check_las_field(path, "curve name", name, " .:")
        _check_las_field(path, f"the unit of curve {name}", log.units[name], " :")
        _check_las_field(path, f"the description of curve {name}", log.descriptions[name], ":")
    for number, line in enumerate(other_text.split("\n"), start=1):
        if line.lstrip().startswith("~"):
            raise WellLogError(f"{path}: line {number} of the text for the ~Other section starts with '~', "
                               "which LAS reads as a new section")

    header = {k.upper(): (k, v) for k, v in log.header.items()}
    null = _DEFAULT_NULL
    if "NULL" in header:
        with contextlib.suppress(TypeError, ValueError):
            null = float(header["NULL"][1][0])  # type: ignore[arg-type]
    if len(log.curves) == 1 and len(log) == 1:
        # lasio cannot read back an ~ASCII section of a single value.
        raise WellLogError(f"{path}: a LAS file of one curve and one sample cannot be read back; write CSV")
    for name, values in log.curves.items():
        # What the file will hold: LAS_SIGNIFICANT_DIGITS digits. Rounding moves a value by at most 5e-10 of
        # itself, so only values that near the NULL value or the largest double can change what they read back
        # as; the index is rounded whole for its order.
        if name == log.index or not np.isfinite(null):
            at = np.arange(values.size)
        else:
            tolerance = 1e-9 * abs(null)
            at = np.flatnonzero(((values >= null - tolerance) & (values <= null + tolerance))
                                | (values > 1e308) | (values < -1e308))
        near = values[at]
        written = _table_text.round_to_significant(near, LAS_SIGNIFICANT_DIGITS)
        clash = np.flatnonzero((near == null) | (written == null))
        if clash.size:
            raise WellLogError(f"{path}: curve {name} holds the NULL value {null!r} (to "
                               f"{LAS_SIGNIFICANT_DIGITS} digits) at sample {at[clash[0]] + 1}; it would read back "
                               "as missing")
        overflow = np.flatnonzero(np.isinf(written) & np.isfinite(near))
        if overflow.size:
            i = at[overflow[0]]
            raise WellLogError(f"{path}: curve {name} at sample {i + 1}: {float(values[i])!r} does "
                               f"not fit in {LAS_SIGNIFICANT_DIGITS} significant digits")
        if name == log.index and written.size > 1:
            steps = np.diff(written)
            if not (np.all(steps > 0) or np.all(steps < 0)):
                first = int(np.flatnonzero(steps * np.sign(steps[0] or 1.0) <= 0)[0]) + 1
                raise WellLogError(f"{path}: the index {name} is not strictly monotonic to "
                                   f"{LAS_SIGNIFICANT_DIGITS} significant digits at sample {first + 1}; write CSV")

    las = lasio.LASFile()
    with contextlib.suppress(KeyError):
        del las.version["DLM"]  # a LAS 3.0 item
    for key, (mnemonic, (value, unit, descr)) in header.items():
        if key in ("STRT", "STOP", "STEP", "NULL"):
            if descr:  # the values and units are set from the data below
                _check_las_field(path, f"the description of header item {mnemonic}", str(descr), ":")
                las.well[key].descr = descr
            continue
        _check_las_field(path, "header mnemonic", mnemonic, " .:")
        _check_las_field(path, f"the unit of header item {mnemonic}", str(unit), " :")
        _check_las_field(path, f"the description of header item {mnemonic}", str(descr), ":")
        _check_las_field(path, f"the value of header item {mnemonic}", str(value), "")
        existing = next((item for item in las.well if item.mnemonic.upper() == key), None)
        if existing is None:
            las.well.append(lasio.HeaderItem(mnemonic, unit=unit, value=value, descr=descr))
        else:
            existing.value, existing.unit, existing.descr = value, unit, descr

    index = log.curves[log.index]
    # LAS 2.0: STEP 0 for irregular sampling.
    step = _rounded(float(index[1] - index[0])) if index.size > 1 else 0.0
    if index.size > 1 and not np.allclose(np.diff(index), step, rtol=1e-6, atol=0.0):
        step = 0.0
    index_unit = log.units[log.index]
    for key, value in (("STRT", _rounded(index[0])), ("STOP", _rounded(index[-1])), ("STEP", step)):
        las.well[key].value = value
        las.well[key].unit = index_unit
    las.well["NULL"].value = null

    # lasio writes the header (with the first sample, cut off below); the core writes the data rows as lasio
    # would: each value after a blank, right-aligned in the width lasio gives '%.10g' numbers.
    fmt = f"%.{LAS_SIGNIFICANT_DIGITS}g"
    for name, values in log.curves.items():
        las.append_curve(name, values[:1], unit=log.units[name], descr=log.descriptions[name])
    las.other = other_text
    buffer = io.StringIO()
    las.write(buffer, version=2.0, wrap=False, fmt=fmt, STRT=las.well["STRT"].value, STOP=las.well["STOP"].value,
              STEP=step)
    text = buffer.getvalue()
    head = text[:text.index("\n", text.rindex("\n~A") + 1) + 1]
    width = 10
    while len(fmt % np.pi) > width - 1:
        width += 1
    null_text = str(las.well["NULL"].value)

    def rows(start: int, stop: int) -> bytes:
        return _table_text.format_las_columns([values[start:stop] for values in log.curves.values()],
                                              LAS_SIGNIFICANT_DIGITS, null_text, width)

    return itertools.chain([head.encode("utf-8")], _row_blocks(len(log), rows))


#: Rows formatted at a time when writing: the text of a large file is held a few MB at a time.
_ROWS_PER_BLOCK = 50_000


def _row_blocks(samples: int, rows: Callable[[int, int], bytes]) -> Iterator[bytes]:
    """rows(start, stop) over the samples a block at a time, the next block formatted (by the core, without the
    interpreter lock) while the caller writes this one."""
    if samples <= _ROWS_PER_BLOCK:
        if samples:
            yield rows(0, samples)
        return
    from concurrent.futures import ThreadPoolExecutor

    # A small first block, so that writing starts soon.
    first = _ROWS_PER_BLOCK // 8
    bounds = [0, *range(first, samples, _ROWS_PER_BLOCK), samples]
    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="tmatrix-format") as pool:
        pending = pool.submit(rows, 0, first)
        for start, stop in zip(bounds[1:], bounds[2:]):
            following = pool.submit(rows, start, stop)
            yield pending.result()
            pending = following
        yield pending.result()


def _csv_text(path: str, log: WellLog, other_text: str) -> Iterator[bytes]:
    """The CSV file's bytes, in blocks; every check is made before the first block."""
    names = []
    for name in log.curves:
        joined = _join_name(name, log.units[name])
        if _split_name(joined) != (name, log.units[name]) or name.startswith("#") or "\n" in joined:
            raise WellLogError(f"{path}: curve {name!r} with unit {log.units[name]!r} cannot be written to CSV "
                               "so that it reads back the same")
        names.append(joined)
    out = io.StringIO()
    for line in other_text.splitlines():
        out.write(f"# {line}\n" if line else "#\n")
    csv.writer(out, lineterminator="\n").writerow(names)

    def rows(start: int, stop: int) -> bytes:
        # The shortest text that reads back to the same float (Python's repr), NaN as an empty field.
        return _table_text.format_delimited_columns([values[start:stop] for values in log.curves.values()], ",")

    return itertools.chain([out.getvalue().encode("utf-8")], _row_blocks(len(log), rows))


def _replace_atomically(path: str, blocks: Iterable[bytes]) -> None:
    """Write ``blocks`` to a new file next to ``path``, then rename it onto ``path`` (see tmatrix._output)."""
    from . import _output

    try:
        _output.replace_file(path, blocks)
    except MemoryError:
        raise
    except Exception as error:
        raise WellLogError(f"{path}: cannot write the file: {error}") from error


def write_log(path: PathLike, log: WellLog, *, other_text: str = "") -> None:
    """Write a well log to a LAS 2.0 or CSV file, replacing it only once complete.

    The file is written under a temporary name in the target directory and
    renamed into place, so an error or an interruption leaves either the old
    file or the complete new one, never a partial file. Missing directories
    are created.

    Parameters
    ----------
    path : str or path-like
        Target file; ``.las`` for LAS 2.0, ``.csv`` or ``.txt`` for CSV, "-"
        for CSV on standard output.
    log : WellLog
        The log; in LAS, the index is written first, STRT, STOP, STEP and
        NULL of its header are set from the data, and data carry
        :data:`LAS_SIGNIFICANT_DIGITS` significant digits. CSV values read
        back exactly.
    other_text : str, optional
        Free text, e.g. the model file used: the ~Other section of a LAS
        file, or ``#`` comment lines above the header row of a CSV file.

    Raises
    ------
    WellLogError
        The type is unknown, the log cannot be written faithfully (an
        infinite value, a name or unit with spaces or ':' in LAS, a curve
        holding the NULL value), or writing fails; the message names
        ``path``.
    ImportError
        A LAS file is written and lasio is not installed.
    """
    target = os.fspath(path)
    for name, values in log.curves.items():
        infinite = np.flatnonzero(np.isinf(values))
        if infinite.size:
            raise WellLogError(f"{'<stdout>' if target == '-' else target}: curve {name} holds "
                               f"{float(values[infinite[0]])!r} at sample {infinite[0] + 1}; files hold finite "
                               "numbers, or NaN for a missing sample")
    if target == "-":
        for block in _csv_text("<stdout>", log, other_text):
            sys.stdout.write(block.decode("utf-8"))
        return
    extension = os.path.splitext(target)[1].lower()
    if extension == ".las":
        text = _las_text(target, log, other_text)
    elif extension in (".csv", ".txt"):
        text = _csv_text(target, log, other_text)
    else:
        raise WellLogError(f"{target}: unknown file type {extension or '(no extension)'!r}; "
                           "expected .las, .csv or .txt")
    _replace_atomically(target, text)
