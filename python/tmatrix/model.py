"""The model file: the whole rock of a run, described once in TOML.

A model file says what the rock is made of and how a log's curves feed it:
the minerals and their volume curves, the pore fluids and their saturation
curves, pressure and temperature (curves, constants or gradients from
depth), porosity and permeability, the pore shapes and the connected and
aligned shares, the frequency and the angle. :func:`read_model` parses it
into a :class:`Model` (every problem reported at once, each with its key and
line); :func:`evaluate` turns a model and a log (or arrays, for a template
grid) into the keyword arguments of :func:`tmatrix.compute`.

Values are numbers in the package's units (Pa, kg/m^3, degC, mD, cP, Hz,
deg, fractions), quantities with units as strings (``"30 MPa"``, ``"2.65
g/cm3"``, ``"80 degC"``, ``"50000 ppm"``, ``"30 degC/km"``), or curves: a
string that does not start with a number names a curve, either an entry of
the ``[curves]`` table (a list of mnemonic aliases tried in order) or a
mnemonic of the log; ``{ curve = "RHOB", unit = "g/cm3" }`` also states the
curve's unit. ``"rest"`` as one mineral's volume (or one fluid's saturation)
means one minus the others. A number without a unit must be plausible in the
package's unit (:data:`PLAUSIBLE`): a mineral's bulk modulus of 94.9 (Pa) is
refused, naming "94.9 GPa" as what was probably meant; one with its unit
written out is taken as written. Gas-oil ratios take scf/stb, Mscf/stb and
sm3/sm3. A complete example::

    [curves]
    porosity = ["PHIT", "PHIE", "PHI"]
    clay = ["VSH", "VCL"]
    water = ["SW", "SWT", "SWE"]

    [rock]
    porosity = "porosity"
    permeability = "100 mD"

    [minerals]
    mixing = "hill"
    quartz = { volume = "rest" }
    clay = { volume = "clay" }

    [fluids]
    mixing = "brie"
    brie_exponent = 3
    brine = { salinity = "60000 ppm", saturation = "water" }
    gas = { gas_gravity = 0.65, saturation = "rest" }

    [conditions]
    pressure = { datum = "0 m", water_density = "1030 kg/m3" }   # hydrostatic
    temperature = { surface_temperature = "15 degC", gradient = "30 degC/km" }

    [pores]
    scenario = 3
    connected = 0.5

    [wave]
    frequency = "10 kHz"

Pores that close under effective stress (:mod:`tmatrix.stress`) take a
``[stress]`` section and the overburden in ``[conditions]``: a value or
curve, ``{ gradient = "22.6 kPa/m", air_gap = "25 m", water_depth = "100 m" }``
or a density log integrated over depth, ``{ density = "RHOB", air_gap =
"25 m", water_depth = "100 m" }`` (see
:func:`tmatrix.conditions.overburden_stress`); the pore pressure is
``conditions.pressure``::

    [conditions]
    pressure = "PPORE"
    overburden = { density = "RHOB", air_gap = "25 m", water_depth = "100 m" }

    [stress]
    law = "closure"                  # or "exponential", with decay_pressure
    reference_stress = "25 MPa"      # the effective stress at which [pores] holds
"""

from __future__ import annotations

import json
import math
import re
import sys
import threading
import warnings
from collections import Counter
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["Model", "ModelError", "Curve", "read_model", "parse_model", "evaluate", "Evaluation",
           "FLUID_KINDS", "OUTPUT_CURVES"]

#: Fluid kinds and the parameters each takes (besides ``saturation``).
FLUID_KINDS = {
    "brine": ("salinity",),
    "oil": ("api_gravity", "gas_oil_ratio", "gas_gravity"),
    "gas": ("gas_gravity",),
    "co2": ("method",),
    "fixed": ("bulk_modulus", "density", "viscosity"),
}
_REQUIRED_PARAMETERS = {"brine": ("salinity",), "oil": ("api_gravity",), "gas": ("gas_gravity",),
                        "co2": (), "fixed": ("bulk_modulus", "density", "viscosity")}
# The quantity each mineral and fluid parameter is read as.
_MINERAL_QUANTITY = {"bulk_modulus": "modulus", "shear_modulus": "modulus", "density": "density"}
_FLUID_QUANTITY = {"salinity": "fraction", "api_gravity": "number", "gas_oil_ratio": "gas_oil_ratio",
                   "gas_gravity": "number", "bulk_modulus": "modulus", "density": "density", "viscosity": "viscosity"}
FLUID_MIXING = ("wood", "brie", "voigt")
# The sonic band, as for `tmatrix run` on CSV input.
DEFAULT_FREQUENCY = 1.0e4

#: The curves a model run writes: mnemonic -> (unit, description).
OUTPUT_CURVES = {
    "VP_TM": ("m/s", "quasi-P phase velocity, T-matrix model"),
    "VSV_TM": ("m/s", "quasi-SV phase velocity, T-matrix model"),
    "VSH_TM": ("m/s", "SH phase velocity, T-matrix model"),
    "RHOB_TM": ("kg/m3", "density of the saturated rock, T-matrix model"),
    "QPINV_TM": ("", "attenuation 1/Q of the quasi-P wave, T-matrix model"),
    "QSVINV_TM": ("", "attenuation 1/Q of the quasi-SV wave, T-matrix model"),
    "QSHINV_TM": ("", "attenuation 1/Q of the SH wave, T-matrix model"),
}
#: The model's inputs a run writes next to its results.
INPUT_CURVES = {
    "mineral_bulk_modulus": ("KMIN_TM", "Pa", "bulk modulus of the mineral mix"),
    "mineral_shear_modulus": ("GMIN_TM", "Pa", "shear modulus of the mineral mix"),
    "mineral_density": ("RHOMIN_TM", "kg/m3", "density of the mineral mix"),
    "fluid_bulk_modulus": ("KFL_TM", "Pa", "bulk modulus of the pore fluid"),
    "fluid_density": ("RHOFL_TM", "kg/m3", "density of the pore fluid"),
    "viscosity": ("VISC_TM", "cP", "viscosity of the pore fluid"),
    "pressure": ("PRES_TM", "Pa", "pore pressure"),
    "confining_pressure": ("SV_TM", "Pa", "overburden (confining) stress"),
    "temperature": ("TEMP_TM", "degC", "temperature"),
}


class ModelError(ValueError):
    """A model file that cannot be used; the message lists every problem with its key and line."""


# ------------------------------------------------------------------ records


@dataclass(frozen=True)
class Curve:
    """A log curve: the mnemonics tried in order, and the unit to assume (None: the file's)."""

    name: str
    aliases: Tuple[str, ...]
    unit: Optional[str] = None


class _Rest:
    """One minus the other volumes or saturations."""

    def __repr__(self) -> str:
        return "REST"

    def __reduce__(self) -> str:
        # Pickled by name, so that a model sent to a worker process still holds the one REST.
        return "REST"


REST = _Rest()
Source = Union[float, Curve, _Rest]


@dataclass(frozen=True)
class MineralEntry:
    name: str
    volume: Source
    bulk_modulus: Source
    shear_modulus: Source
    density: Source


@dataclass(frozen=True)
class FluidEntry:
    name: str
    kind: str
    saturation: Source
    parameters: Dict[str, Any]


@dataclass(frozen=True)
class Hydrostatic:
    datum: float
    water_density: Optional[float]
    gradient: Optional[float]
    surface_pressure: float


@dataclass(frozen=True)
class Overburden:
    """The vertical stress from a density (constant or curve) or a gradient, below air gap and water."""

    density: Optional[Source]
    gradient: Optional[float]
    air_gap: float
    water_depth: float
    water_density: float
    shallow_density: Optional[float]
    surface_pressure: float


#: The keys of the [stress] section and the quantity each is read as.
STRESS_KEYS = {"law": None, "coefficient": "fraction", "reference_stress": "pressure",
               "frame_bulk_modulus": "modulus", "frame_shear_modulus": "modulus", "decay_pressure": "pressure",
               "compliant_aspect_ratio": "fraction"}
# The compute keyword each [stress] key becomes.
_STRESS_KEYWORDS = {"coefficient": "effective_stress_coefficient", "law": "stress_law"}


@dataclass(frozen=True)
class Geothermal:
    datum: float
    surface_temperature: float
    gradient: float


@dataclass(frozen=True)
class Model:
    """A parsed model file. Every quantity is in the package's units (Pa, kg/m^3, degC, mD, cP, Hz, deg)."""

    source: str
    text: str
    porosity: Source
    permeability: Source
    depth: Optional[Curve]
    minerals: Tuple[MineralEntry, ...]
    mineral_mixing: str
    fluids: Tuple[FluidEntry, ...]
    fluid_mixing: str
    brie_exponent: float
    pressure: Union[Source, Hydrostatic, None]
    temperature: Union[Source, Geothermal, None]
    pore_shapes: Dict[str, Any]
    connected: Source
    aligned: Source
    frequency: float
    angle: float
    description: str = ""
    overburden: Union[Source, Overburden, None] = None
    stress: Optional[Dict[str, Any]] = None

    def curves(self) -> List[Tuple[str, Curve]]:
        """Every curve the model reads, with the key that names it."""
        found: List[Tuple[str, Curve]] = []
        for key, value in self._sources():
            if isinstance(value, Curve):
                found.append((key, value))
        return found

    def _sources(self):
        yield "rock.porosity", self.porosity
        yield "rock.permeability", self.permeability
        if self.depth is not None:
            yield "rock.depth", self.depth
        for m in self.minerals:
            for name in ("volume", "bulk_modulus", "shear_modulus", "density"):
                yield f"minerals.{m.name}.{name}", getattr(m, name)
        for f in self.fluids:
            yield f"fluids.{f.name}.saturation", f.saturation
            for name, value in f.parameters.items():
                yield f"fluids.{f.name}.{name}", value
        for name in ("pressure", "temperature", "overburden"):
            value = getattr(self, name)
            if isinstance(value, Overburden):
                value = value.density
            if not isinstance(value, (Hydrostatic, Geothermal)) and value is not None:
                yield f"conditions.{name}", value
        yield "pores.connected", self.connected
        yield "pores.aligned", self.aligned


# ------------------------------------------------------------- TOML lines


_BARE_KEY = r'(?:[A-Za-z0-9_\-]+|"[^"]*"|\'[^\']*\')'
_KEY = re.compile(rf"\s*({_BARE_KEY}(?:\s*\.\s*{_BARE_KEY})*)\s*=")
_TABLE = re.compile(rf"\s*\[\[?\s*({_BARE_KEY}(?:\s*\.\s*{_BARE_KEY})*)\s*\]\]?")


def _split_key(text: str) -> Tuple[str, ...]:
    parts = re.findall(_BARE_KEY, text)
    return tuple(_unquote(p) for p in parts)


def _unquote(part: str) -> str:
    """A key as TOML reads it: basic strings ("...") with their escapes decoded, literal ones as written."""
    if part[:1] == "'":
        return part[1:-1]
    if part[:1] == '"':
        try:
            return json.loads(part)
        except ValueError:
            return part[1:-1]
    return part


def _strip_strings(line: str) -> str:
    """The line with string contents blanked and its comment removed (for bracket counting)."""
    out, quote, i = [], "", 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\" and quote == '"':
                i += 2
                continue
            if c == quote:
                quote = ""
            out.append(" ")
        elif c in "\"'":
            quote = c
            out.append(" ")
        elif c == "#":
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def key_lines(text: str) -> Dict[Tuple[str, ...], int]:
    """The line (from 1) where each key path of a TOML text is written.

    Tables, dotted keys and the keys of inline tables (also of one that
    spans lines, around multi-line strings) are all found; keys of tables
    inside arrays are not looked for. Used only to point error messages at a
    line.
    """
    lines: Dict[Tuple[str, ...], int] = {}
    table: Tuple[str, ...] = ()
    depth = 0
    in_string = ""
    inline: Optional[Tuple[str, ...]] = None  # the inline table a value spanning lines belongs to

    def inline_keys(path: Tuple[str, ...], part: str, number: int, at_start: bool) -> None:
        start = r"(?:^|[{,])" if at_start else r"[{,]"
        for inner in re.finditer(rf"{start}\s*({_BARE_KEY}(?:\s*\.\s*{_BARE_KEY})*)\s*=", part):
            lines.setdefault(path + _split_key(inner.group(1)), number)

    def open_string(part: str) -> str:
        for quote in ('"""', "'''"):
            if part.count(quote) % 2 == 1:
                return quote
        return ""

    def brackets(part: str) -> int:
        clean = _strip_strings(part)
        return clean.count("[") + clean.count("{") - clean.count("]") - clean.count("}")

    # TOML lines end at \n (or \r\n) only: splitlines() would also break at U+0085 and U+2028.
    for number, raw in enumerate(text.split("\n"), start=1):
        raw = raw[:-1] if raw.endswith("\r") else raw
        if in_string:
            if in_string not in raw:
                continue
            rest = raw[raw.index(in_string) + 3:]
            in_string = open_string(rest)
            if inline is not None:
                inline_keys(inline, rest.split(in_string)[0] if in_string else rest, number, False)
            depth += brackets(rest.split(in_string)[0] if in_string else rest)
            if depth <= 0 and not in_string:
                depth, inline = 0, None
            continue
        if depth > 0:
            in_string = open_string(raw)
            head = raw.split(in_string)[0] if in_string else raw
            if inline is not None:
                inline_keys(inline, head, number, True)
            depth += brackets(head)
            if depth <= 0 and not in_string:
                depth, inline = 0, None
            continue
        match = _TABLE.match(raw)
        if match and not _KEY.match(raw):
            table = _split_key(match.group(1))
            for end in range(1, len(table) + 1):  # [a.b] also defines a
                lines.setdefault(table[:end], number)
            continue
        match = _KEY.match(raw)
        if not match:
            continue
        path = table + _split_key(match.group(1))
        for end in range(len(table) + 1, len(path) + 1):  # a.b = 1 also defines a
            lines.setdefault(path[:end], number)
        value = raw[match.end():]
        in_string = open_string(value)
        head = value.split(in_string)[0] if in_string else value
        if _strip_strings(head).lstrip().startswith("{"):
            inline_keys(path, head, number, False)
            inline = path
        depth = brackets(head)
        if depth <= 0 and not in_string:
            depth, inline = 0, None
    return lines


# ---------------------------------------------------------------- units

_NUMBER = re.compile(r"^\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)\s*(.*?)\s*$")
# Spellings of the oil field that pint reads otherwise (mD is a millidebye to
# it) or not at all.
_UNIT_WORDS = {"mD": "millidarcy", "md": "millidarcy", "D": "darcy", "cm3": "cm**3", "m3": "m**3", "cc": "cm**3",
               "scf": "ft**3", "bbl": "oil_barrel", "stb": "oil_barrel"}

_FOOT = 0.3048  # [m]
_PSI = 0.45359237 * 9.80665 / 0.0254**2  # pound-force per square inch [Pa]
# The units model files use most, as written (case matters: mPa is not MPa), each as (scale, offset) to the
# package's unit, the same as pint's from data/units.txt; other spellings and compound units go to pint.
_COMMON_UNITS: Dict[str, Dict[str, Tuple[float, float]]] = {
    "modulus": {"Pa": (1.0, 0.0), "kPa": (1e3, 0.0), "MPa": (1e6, 0.0), "GPa": (1e9, 0.0)},
    "pressure": {"Pa": (1.0, 0.0), "kPa": (1e3, 0.0), "MPa": (1e6, 0.0), "GPa": (1e9, 0.0), "bar": (1e5, 0.0),
                 "atm": (101325.0, 0.0), "psi": (_PSI, 0.0)},
    "density": {"kg/m3": (1.0, 0.0), "g/cm3": (1e3, 0.0), "g/cc": (1e3, 0.0)},
    "temperature": {"degC": (1.0, 0.0), "\u00b0C": (1.0, 0.0), "K": (1.0, -273.15)},
    "depth": {"m": (1.0, 0.0), "km": (1e3, 0.0), "ft": (_FOOT, 0.0)},
    "permeability": {"mD": (1.0, 0.0), "D": (1e3, 0.0)},
    "viscosity": {"cP": (1.0, 0.0), "mPa*s": (1.0, 0.0), "Pa*s": (1e3, 0.0)},
    "frequency": {"Hz": (1.0, 0.0), "kHz": (1e3, 0.0), "MHz": (1e6, 0.0)},
    "angle": {"deg": (1.0, 0.0)},
    "pressure_gradient": {"Pa/m": (1.0, 0.0), "kPa/m": (1e3, 0.0), "psi/ft": (_PSI / _FOOT, 0.0)},
    "temperature_gradient": {"degC/m": (1.0, 0.0), "degC/km": (1e-3, 0.0), "K/km": (1e-3, 0.0)},
}

#: quantity -> (the package's unit as pint reads it, what the log curve's unit converts as).
QUANTITIES = {
    "fraction": ("dimensionless", "fraction"),
    "number": ("dimensionless", None),
    "modulus": ("Pa", "modulus"),
    "density": ("kg/m**3", "density"),
    "permeability": ("millidarcy", "permeability"),
    "viscosity": ("centipoise", "viscosity"),
    "pressure": ("Pa", "pressure"),
    "temperature": ("degC", "temperature"),
    "depth": ("m", "depth"),
    "frequency": ("Hz", None),
    "angle": ("degree", None),
    "pressure_gradient": ("Pa/m", None),
    "temperature_gradient": ("delta_degC/m", None),
    "gas_oil_ratio": ("m3/m3", "gas_oil_ratio"),
}
_EXAMPLES = {"fraction": "0.2 or '20 %'", "number": "0.65", "modulus": "'36.6 GPa'", "density": "'2.65 g/cm3'",
             "permeability": "'100 mD'", "viscosity": "'1 cP'", "pressure": "'30 MPa'", "temperature": "'80 degC'",
             "depth": "'0 m'", "frequency": "'10 kHz'", "angle": "'30 deg'",
             "pressure_gradient": "'10.2 kPa/m' or '0.45 psi/ft'", "temperature_gradient": "'30 degC/km'",
             "gas_oil_ratio": "'500 scf/stb' or '89 sm3/sm3'"}

# The registry is built on first use, from the package's own small definitions
# file (pint's default one takes most of a second to load, in every process).
_DEFINITIONS = Path(__file__).with_name("data") / "units.txt"
_registry = None
_registry_lock = threading.Lock()


def _units():
    global _registry
    if _registry is None:
        with _registry_lock:
            if _registry is None:
                try:
                    import pint
                except ImportError:  # pragma: no cover - pint is a dependency of the package
                    raise ImportError("model files need pint: pip install pint") from None
                _registry = pint.UnitRegistry(str(_DEFINITIONS), cache_folder=None)
    return _registry


def parse_quantity(text: str, quantity: str) -> float:
    """A number with an optional unit, in the package's unit of ``quantity``; ValueError if it cannot be.

    A bare number is taken to be in the package's unit already.
    """
    match = _NUMBER.match(text)
    if not match:
        raise ValueError(f"not a number with a unit, e.g. {_EXAMPLES[quantity]}")
    value, unit = float(match.group(1)), match.group(2)
    if not math.isfinite(value):
        raise ValueError(f"cannot read {text[:40]!r}: the number is beyond floating point")
    if not unit:
        return value
    # A unit starts with a letter (or %, a degree sign); a second number is a typo, not a factor.
    if not re.match(r"^[A-Za-z%\u00b0\u00b5\u03bc]", unit) or re.search(r"(^|\s)[\d.]+(\s|$)", unit):
        raise ValueError(f"cannot read {text!r}: a number and one unit, e.g. {_EXAMPLES[quantity]}")
    if quantity == "gas_oil_ratio":  # oil-field units, read as the log curves of gas-oil ratio are
        from . import io

        try:
            return float(io.to_si(value, unit, "gas_oil_ratio"))
        except io.WellLogError:
            raise ValueError(f"cannot read {text!r} as a gas-oil ratio: its unit is one of "
                             f"{', '.join(k for k in io.known_units('gas_oil_ratio'))}; "
                             f"e.g. {_EXAMPLES[quantity]}") from None
    if quantity in ("fraction", "number") and unit.lower() in ("ppm", "%", "percent"):
        return value / (1e6 if unit.lower() == "ppm" else 100.0)  # exactly as ppm_to_mass_fraction
    common = _COMMON_UNITS.get(quantity, {}).get(re.sub(r"\s+", "", unit))
    if common is not None:  # without pint, whose import costs a fresh process a fifth of a second
        result = value * common[0] + common[1]
        if not math.isfinite(result):
            raise ValueError(f"cannot read {text[:40]!r}: the value is beyond floating point in "
                             f"{QUANTITIES[quantity][0]}")
        return result
    if unit.lower() in ("v/v", "frac", "fraction", "dec"):
        unit = ""
    words = re.split(r"([\s*/^()]+)", unit)
    # m3, ft3, m2: a power written after its unit
    unit = "".join(_UNIT_WORDS.get(w, re.sub(r"^([A-Za-z\u00b5\u03bc]+)([23])$", r"\1**\2", w)) for w in words).strip()
    if unit in ("%", "percent"):
        unit = "percent"
    if quantity == "temperature_gradient":
        unit = re.sub(r"\bdeg(C|F)\b", r"delta_deg\1", unit)
    if quantity == "fraction" and not unit.strip("/ "):
        return value
    target = QUANTITIES[quantity][0]
    registry = _units()
    try:
        if quantity == "temperature":  # an offset unit: no arithmetic on it before converting
            converted = registry.Quantity(value, registry.parse_units(unit)).to(target)
        else:  # an expression, so that "degF/100ft" keeps its factor 100
            expression = re.sub(r"/\s*(\d+(?:\.\d*)?)\s*([A-Za-z_]+)", r"/(\1*\2)", unit)
            converted = (value * registry.parse_expression(expression)).to(target)
    except Exception as error:  # pint's errors: undefined unit, wrong dimension, offset unit
        raise ValueError(f"cannot read {text!r} as a {quantity.replace('_', ' ')} "
                         f"({type(error).__name__}: {error}); e.g. {_EXAMPLES[quantity]}") from None
    result = float(converted.magnitude)
    if not math.isfinite(result):
        raise ValueError(f"cannot read {text[:40]!r}: the value is beyond floating point in "
                         f"{QUANTITIES[quantity][0]}")
    return result


@dataclass(frozen=True)
class Plausible:
    """The values a bare number of a model file may take, in the package's unit of ``quantity``.

    A number outside [low, high] is taken for a unit mistake (a modulus of
    94.9 written for 94.9 GPa is 94.9 Pa); ``units`` are tried in order for
    the unit it was probably meant in. Zero reads the same in every unit,
    and where ``low`` is not negative a negative number is left to the
    checks of sign.
    """

    what: str
    quantity: str
    low: float
    high: float
    units: Tuple[str, ...] = ()


#: Plausible bare numbers by role, wide enough for every real rock and fluid
#: (gas at a surface pressure included).
PLAUSIBLE = {
    # Kerogen and wet clays (G ~ 1-3 GPa) up to diamond (K 443 GPa, G 535 GPa).
    "mineral modulus": Plausible("a mineral's modulus", "modulus", 1e8, 1.2e12, ("GPa", "MPa", "psi")),
    # A dry frame: unconsolidated sand (tens of MPa) to the mineral's moduli.
    "frame modulus": Plausible("a dry frame's modulus", "modulus", 1e6, 1.2e12, ("GPa", "MPa", "psi")),
    # Gas near the surface (0.14 MPa for air) to mercury (25 GPa).
    "fluid modulus": Plausible("a fluid's bulk modulus", "modulus", 1e4, 3e10, ("GPa", "MPa", "psi")),
    # Coal and kerogen (1.2 g/cm3) to the heaviest native metals (22.6 g/cm3).
    "mineral density": Plausible("a mineral's density", "density", 500.0, 25000.0, ("g/cm3", "lb/ft3")),
    # Methane at one atmosphere (0.68 kg/m3) to mercury (13.5 g/cm3).
    "fluid density": Plausible("a fluid's density", "density", 0.05, 15000.0, ("g/cm3", "lb/ft3")),
    # Fresh water to saturated brine.
    "water density": Plausible("water's density", "density", 900.0, 1400.0, ("g/cm3", "lb/ft3")),
    # Shallow mud to a dense ore body.
    "rock density": Plausible("a rock's bulk density", "density", 1000.0, 5000.0, ("g/cm3", "lb/ft3")),
    # Permafrost to the hottest sedimentary wells; a reservoir in kelvin (300-500 K) reads above it.
    "temperature": Plausible("a temperature", "temperature", -60.0, 260.0, ("K", "degF")),
    # Half an atmosphere to the stress 60 km down; a pressure in MPa, bar or psi reads below it.
    "pressure": Plausible("a pressure", "pressure", 5e4, 2e9, ("MPa", "psi", "bar", "kPa")),
    # A gas column (1.5 kPa/m) to an overburden of the densest rock (50 kPa/m).
    "pressure gradient": Plausible("a pressure gradient", "pressure_gradient", 1.5e3, 5e4, ("kPa/m", "psi/ft")),
    # The coldest basins (5 degC/km) to volcanic settings (200 degC/km).
    "temperature gradient": Plausible("a geothermal gradient", "temperature_gradient", 0.005, 0.2,
                                      ("degC/km", "degF/100ft")),
    # A tight shale (nanodarcy) to gravel (1000 D).
    "permeability": Plausible("a permeability", "permeability", 1e-9, 1e6, ("m2", "um2")),
    # Hydrogen (0.009 cP) to bitumen (1e8 cP).
    "viscosity": Plausible("a viscosity", "viscosity", 5e-3, 1e8, ("Pa*s",)),
    # Tides to ultrasonic transducers.
    "frequency": Plausible("a frequency", "frequency", 1e-3, 1e9, ("kHz", "MHz")),
    # Fresh water to halite-saturated brine (0.26) with room for calcium chloride brines.
    "salinity": Plausible("a brine's salinity (mass fraction of salt)", "fraction", 0.0, 0.45, ("%", "ppm")),
    "fraction": Plausible("a fraction", "fraction", 0.0, 1.0, ("%",)),
    # Dead oil to the most volatile oils (3,900 scf/stb); a ratio in scf/stb reads above it.
    "gas-oil ratio": Plausible("an oil's gas-oil ratio", "gas_oil_ratio", 0.0, 700.0, ("scf/stb", "Mscf/stb")),
}
# The role of a key by its last part (and section), where the quantity alone does not tell.
_ROLES = {("minerals", "bulk_modulus"): "mineral modulus", ("minerals", "shear_modulus"): "mineral modulus",
          ("minerals", "density"): "mineral density", ("fluids", "bulk_modulus"): "fluid modulus",
          ("fluids", "density"): "fluid density", ("fluids", "salinity"): "salinity",
          ("stress", "frame_bulk_modulus"): "frame modulus", ("stress", "frame_shear_modulus"): "frame modulus",
          ("conditions", "water_density"): "water density", ("conditions", "density"): "rock density",
          ("conditions", "shallow_density"): "rock density"}
_ROLE_OF_QUANTITY = {"fraction": "fraction", "pressure": "pressure", "temperature": "temperature",
                     "permeability": "permeability", "viscosity": "viscosity", "frequency": "frequency",
                     "pressure_gradient": "pressure gradient", "temperature_gradient": "temperature gradient",
                     "gas_oil_ratio": "gas-oil ratio"}
# The package's unit of each quantity as messages show it.
_SHOWN_UNIT = {"modulus": "Pa", "density": "kg/m3", "temperature": "degC", "pressure": "Pa", "permeability": "mD",
               "viscosity": "cP", "frequency": "Hz", "pressure_gradient": "Pa/m", "temperature_gradient": "degC/m",
               "gas_oil_ratio": "m3/m3 (sm3/sm3)", "fraction": ""}


def plausible_role(path: Sequence[str], quantity: str) -> Optional[str]:
    """The key of :data:`PLAUSIBLE` a bare number at ``path`` is judged by, or None (depths, angles, gravities)."""
    if path:
        role = _ROLES.get((path[0], path[-1]))
        if role is not None:
            return role
    return _ROLE_OF_QUANTITY.get(quantity)


def implausible(written: str, value: float, role: str) -> Optional[str]:
    """Why a bare number ``value`` (as ``written``) is implausible for ``role``, with the unit it was
    probably meant in; None when it is plausible."""
    rule = PLAUSIBLE[role]
    if value == 0.0 or (value < 0.0 and rule.low >= 0.0) or rule.low <= value <= rule.high:
        return None
    unit = _SHOWN_UNIT[rule.quantity]
    read = f"{written} {unit}" if unit else f"a fraction ({value * 100:g} %)"
    meant = None
    for candidate in rule.units:
        try:
            if rule.low <= parse_quantity(f"{written} {candidate}", rule.quantity) <= rule.high:
                meant = candidate
                break
        except ValueError:
            continue
    span = f"{rule.low:g} to {rule.high:g}" + (f" {unit.split(' ')[0]}" if unit else "")
    advice = f'write "{written} {meant}"' if meant else "no unit makes it plausible: check the value"
    return f"{written} without a unit is {read}, implausible for {rule.what} ({span}); {advice}"


# --------------------------------------------------------------- parsing


def _shown(key: str) -> str:
    """A key as a message shows it: quoted when it is empty or holds anything but letters, digits, _ and -."""
    return key if re.fullmatch(r"[A-Za-z0-9_\-]+", key) else json.dumps(key)


class _Problems:
    def __init__(self, lines: Dict[Tuple[str, ...], int], source: str):
        self.lines = lines
        self.source = source
        self.items: List[Tuple[int, str]] = []

    def line(self, path: Tuple[str, ...]) -> int:
        while path:
            if path in self.lines:
                return self.lines[path]
            path = path[:-1]
        return 0

    def add(self, path: Tuple[str, ...], message: str) -> None:
        line = self.line(path)
        where = ".".join(_shown(k) for k in path) or "(top level)"
        self.items.append((line, f"{where}" + (f" (line {line})" if line else "") + f": {message}"))

    def raise_if_any(self) -> None:
        if self.items:
            lines = [m for _, m in sorted(self.items, key=lambda x: x[0])]
            head = f"{self.source}: {len(lines)} problem{'s' if len(lines) > 1 else ''} in the model file"
            raise ModelError("\n".join([head] + [f"  {m}" for m in lines]))


_TOP = {"model": ("description",), "curves": None, "rock": ("porosity", "permeability", "depth"),
        "minerals": None, "fluids": None, "conditions": ("pressure", "temperature", "overburden"),
        "pores": ("scenario", "aspect_ratios", "fractions", "connected", "aligned"),
        "wave": ("frequency", "angle"), "stress": tuple(STRESS_KEYS)}


def read_model(path: Union[str, Path]) -> Model:
    """Reads and checks a model file; ModelError lists every problem with its key and line.

    Parameters
    ----------
    path : str or Path
        The TOML model file (UTF-8).

    Returns
    -------
    Model
        The typed records of the file, values in the package's units (Pa,
        kg/m^3, degC, mD, cP, Hz, deg, fractions [-]).

    Raises
    ------
    ModelError
        The file cannot be read, is not TOML, or has problems: all of them,
        each with its key and line.
    """
    try:
        text = Path(path).read_text(encoding="utf-8")
    except FileNotFoundError:
        raise ModelError(f"cannot read the model file {path}: no such file") from None
    except IsADirectoryError:
        raise ModelError(f"cannot read the model file {path}: it is a directory") from None
    except UnicodeDecodeError as error:
        raise ModelError(f"cannot read the model file {path}: not UTF-8 text ({error.reason})") from None
    except OSError as error:
        raise ModelError(f"cannot read the model file {path}: {error.strerror or error}") from None
    return parse_model(text, str(path))


def _toml_loads(text: str) -> Dict[str, Any]:
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # pragma: no cover - older interpreters
        import tomli as tomllib
    return tomllib.loads(text)


#: The most dotted parts a key or table header of a model file may have (its sections need four).
MAX_KEY_PARTS = 32
# Where a key can start: a line (or a table header), or an inline table's entry.
_DEEP_KEY = re.compile(rf"(?:^|[\[{{,])[ \t]*{_BARE_KEY}(?:[ \t]*\.[ \t]*{_BARE_KEY}){{{MAX_KEY_PARTS - 1}}}",
                       re.MULTILINE)


def parse_model(text: str, source: str = "<model>") -> Model:
    """Parses the TOML text of a model file (see the module notes); ModelError lists every problem.

    Parameters
    ----------
    text : str
        The TOML text.
    source : str, default "<model>"
        The name messages give the text (a file name).

    Returns
    -------
    Model
        As :func:`read_model`.

    Raises
    ------
    ModelError
        Not TOML, or every problem of the file, each with its key and line.
    """
    deep = _DEEP_KEY.search(text)
    if deep is not None:
        # tomllib's time grows with the square of a key's parts (20 s for 40,000), and every prefix of a
        # table header is a table.
        line = text.count("\n", 0, deep.start() + 1) + 1
        raise ModelError(f"{source}: a key or table header of {MAX_KEY_PARTS} or more dotted parts (line {line}); "
                         f"the sections of a model file nest a few keys deep")
    try:
        data = _toml_loads(text)
    except Exception as error:  # tomllib.TOMLDecodeError, with its line and column
        raise ModelError(f"{source}: not a valid TOML file: {error}") from None
    problems = _Problems(key_lines(text), source)
    return _read_model(_Reader(data, problems), source, text)


class _Reader:
    """The values of a parsed TOML file, read by quantity, each problem reported with its key and line."""

    def __init__(self, data: Dict[str, Any], problems: _Problems):
        self.data = data
        self.problems = problems
        self.aliases: Dict[str, Curve] = {}  # the [curves] table

    def add(self, path: Tuple[str, ...], message: str) -> None:
        self.problems.add(path, message)

    def table(self, name: str) -> Dict[str, Any]:
        value = self.data.get(name, {})
        if not isinstance(value, dict):
            self.add((name,), f"must be a table; got {type(value).__name__}")
            return {}
        return value

    def known_keys(self, path: Tuple[str, ...], table: Mapping[str, Any], allowed: Sequence[str]) -> None:
        for key in table:
            if key not in allowed:
                self.add(path + (key,), f"unknown key; expected one of {', '.join(allowed)}")

    def source_value(self, path: Tuple[str, ...], value: Any, quantity: str, rest: bool = False) -> Optional[Source]:
        """A number, a quantity, a curve or (where ``rest``) the rest; None after reporting a problem."""
        if isinstance(value, bool) or value is None:
            self.add(path, f"must be a number, a quantity such as {_EXAMPLES[quantity]} or a curve; got {value!r}")
            return None
        if isinstance(value, (int, float)):
            try:
                number = float(value)
            except OverflowError:  # an integer beyond any float
                number = math.inf
            if not math.isfinite(number):
                self.add(path, f"must be finite; got {str(value)[:20]}{'...' if len(str(value)) > 20 else ''}")
                return None
            return self.bare(path, str(value), number, quantity)
        if isinstance(value, dict):
            unknown = [k for k in value if k not in ("curve", "unit")]
            if "curve" not in value or unknown:
                self.add(path, "a table here names a curve: { curve = \"MNEMONIC\" } or "
                               "{ curve = [\"ALIAS1\", \"ALIAS2\"], unit = \"g/cm3\" }")
                return None
            return self.curve(path, value["curve"], value.get("unit"))
        if isinstance(value, str):
            text = value.strip()
            if text == "rest":
                if rest:
                    return REST
                self.add(path, "'rest' is allowed only for one mineral's volume or one fluid's saturation")
                return None
            if _NUMBER.match(text) or text[:1] in "+-.0123456789":
                try:
                    number = parse_quantity(text, quantity)
                except ValueError as error:
                    self.add(path, str(error))
                    return None
                bare = _NUMBER.match(text)
                return self.bare(path, text, number, quantity) if bare and not bare.group(2) else number
            return self.curve(path, text, None)
        self.add(path, f"must be a number, a quantity such as {_EXAMPLES[quantity]} or a curve; "
                       f"got {type(value).__name__}")
        return None

    def bare(self, path: Tuple[str, ...], written: str, number: float, quantity: str) -> Optional[float]:
        """A number written without a unit, unless it is implausible in the package's unit (then None)."""
        role = plausible_role(path, quantity)
        why = implausible(written, number, role) if role is not None else None
        if why is not None:
            self.add(path, why)
            return None
        return number

    def curve(self, path: Tuple[str, ...], names: Any, unit: Any) -> Optional[Curve]:
        if unit is not None and not isinstance(unit, str):
            self.add(path + ("unit",), f"must be a unit as text, e.g. 'g/cm3'; got {unit!r}")
            return None
        if isinstance(names, str):
            if names in self.aliases:
                known = self.aliases[names]
                return Curve(known.name, known.aliases, unit if unit is not None else known.unit)
            return Curve(names, (names,), unit)
        if isinstance(names, list) and names and all(isinstance(n, str) and n for n in names):
            return Curve(names[0], tuple(names), unit)
        self.add(path, f"a curve is a mnemonic or a list of mnemonics; got {names!r}")
        return None

    def constant(self, path: Tuple[str, ...], value: Any, quantity: str) -> Optional[float]:
        got = self.source_value(path, value, quantity)
        if got is None:
            return None
        if not isinstance(got, float):
            self.add(path, "must be a constant here, not a curve")
            return None
        return got

    def required(self, path: Tuple[str, ...], table: Mapping[str, Any], quantity: str) -> Any:
        if path[-1] not in table:
            self.add(path[:-1], f"{path[-1]} is missing (a curve, e.g. \"PHIT\", or a value, e.g. "
                                f"{_EXAMPLES[quantity]})")
            return None
        return self.source_value(path, table[path[-1]], quantity)

    def optional(self, path: Tuple[str, ...], table: Mapping[str, Any], quantity: str, default: Any) -> Any:
        if path[-1] not in table:
            return default
        return self.source_value(path, table[path[-1]], quantity)

    def check_parts(self, path: Tuple[str, ...], parts: List[Any], what: str) -> None:
        rests = sum(1 for p in parts if p is REST)
        if rests > 1:
            self.add(path, f"only one of the {what} may be 'rest'")
        if parts and all(isinstance(p, float) for p in parts):
            total = sum(parts)
            if abs(total - 1.0) > 1e-3:
                self.add(path, f"the {what} must add up to 1; they add up to {total:g}")
        elif rests == 0 and len(parts) == 1 and isinstance(parts[0], float) and parts[0] != 1.0:
            self.add(path, f"a single entry's {what[:-1]} must be 1")


# One function per section of the file format, in the order the file is read.


def _read_model(r: _Reader, source: str, text: str) -> Model:
    for key in r.data:
        if key not in _TOP:
            r.add((key,), f"unknown section; expected one of {', '.join(_TOP)}")
    for key, allowed in _TOP.items():
        if allowed is not None:
            r.known_keys((key,), r.table(key), allowed)
    _read_curves(r)
    description = r.table("model").get("description", "")
    if not isinstance(description, str):
        r.add(("model", "description"), "must be text")
        description = ""
    porosity = r.required(("rock", "porosity"), r.table("rock"), "fraction")
    connected, aligned = _read_shares(r)
    permeability, depth = _read_rock(r, connected)
    minerals, mineral_mixing = _read_minerals(r)
    fluids, fluid_mixing, exponent = _read_fluids(r)
    needs_conditions = any(f.kind in ("brine", "oil", "gas", "co2") for f in fluids)
    pressure, temperature = _read_conditions(r, needs_conditions)
    overburden = _read_overburden(r)
    stress = _read_stress(r, overburden, pressure)
    shapes = _read_pore_shapes(r)
    frequency, angle = _read_wave(r)
    r.problems.raise_if_any()
    return Model(source=source, text=text, porosity=porosity, permeability=permeability, depth=depth,
                 minerals=minerals, mineral_mixing=mineral_mixing, fluids=fluids, fluid_mixing=fluid_mixing,
                 brie_exponent=exponent, pressure=pressure, temperature=temperature, pore_shapes=shapes,
                 connected=connected, aligned=aligned, frequency=frequency, angle=angle,
                 description=description, overburden=overburden, stress=stress)


def _read_curves(r: _Reader) -> None:
    """[curves]: names for lists of mnemonics (and their unit), which the other sections' values may name."""
    for name, value in r.table("curves").items():
        path = ("curves", name)
        unit = None
        if isinstance(value, dict):
            unknown = [k for k in value if k not in ("aliases", "unit")]
            if unknown or "aliases" not in value:
                r.add(path, "must be a mnemonic, a list of mnemonics, or { aliases = [...], unit = \"...\" }")
                continue
            unit, value = value.get("unit"), value["aliases"]
        if isinstance(value, str):
            value = [value]
        curve = r.curve(path, value, unit)
        if curve is not None:
            r.aliases[name] = Curve(name, curve.aliases, curve.unit)


def _read_shares(r: _Reader) -> Tuple[Any, Any]:
    """[pores] connected and aligned: the shares of the pores that fluid flows between and that are aligned."""
    pores = r.table("pores")
    return (r.optional(("pores", "connected"), pores, "fraction", 0.0),
            r.optional(("pores", "aligned"), pores, "fraction", 0.0))


def _read_rock(r: _Reader, connected: Any) -> Tuple[Any, Optional[Curve]]:
    """[rock] permeability and depth (its porosity is read first, as every model needs one)."""
    rock = r.table("rock")
    if "permeability" in rock:
        permeability = r.source_value(("rock", "permeability"), rock["permeability"], "permeability")
    else:
        permeability = 0.0
        if connected != 0.0:
            r.add(("rock",), "permeability is missing: connected pores need it (e.g. permeability = '100 mD')")
    depth = None
    if "depth" in rock:
        got = r.source_value(("rock", "depth"), rock["depth"], "depth")
        if got is not None and not isinstance(got, Curve):
            r.add(("rock", "depth"), "must name a curve (the log's index is the default)")
        depth = got if isinstance(got, Curve) else None
    return permeability, depth


def _read_minerals(r: _Reader) -> Tuple[Tuple[MineralEntry, ...], str]:
    """[minerals]: the mixing law and one entry a mineral."""
    from . import materials
    from .rocks import MIXING_METHODS

    section = r.table("minerals")
    mixing = section.get("mixing", "hill")
    if mixing not in MIXING_METHODS:
        r.add(("minerals", "mixing"), f"must be one of {', '.join(MIXING_METHODS)}; got {mixing!r}")
    presets = {v.name: v for v in vars(materials).values() if isinstance(v, materials.Mineral)}
    entries = [entry for name, table in section.items() if name != "mixing"
               for entry in [_read_mineral(r, name, table, presets)] if entry is not None]
    if not entries:
        r.add(("minerals",), "no mineral given; e.g. [minerals] quartz = { volume = 1 }")
    r.check_parts(("minerals",), [e.volume for e in entries], "volumes")
    return tuple(entries), mixing


def _read_mineral(r: _Reader, name: str, table: Any, presets: Mapping[str, Any]) -> Optional[MineralEntry]:
    """One mineral: its volume, and its moduli and density (a built-in mineral's unless given)."""
    path = ("minerals", name)
    if not isinstance(table, dict):
        r.add(path, "must be a table, e.g. { volume = \"VSH\" } (a built-in mineral) or "
                    "{ volume = 0.1, bulk_modulus = \"54.9 GPa\", shear_modulus = \"29 GPa\", "
                    "density = \"2.98 g/cm3\" }")
        return None
    r.known_keys(path, table, ("volume", "preset", "bulk_modulus", "shear_modulus", "density"))
    preset_name = table.get("preset", name)
    preset = presets.get(str(preset_name).lower()) if isinstance(preset_name, str) else None
    if "preset" in table and preset is None:
        r.add(path + ("preset",), f"unknown mineral {preset_name!r}; built in: {', '.join(presets)}")
    values: Dict[str, Any] = {}
    absent = []
    for key, quantity in _MINERAL_QUANTITY.items():
        if key in table:
            values[key] = r.source_value(path + (key,), table[key], quantity)
        elif preset is not None:
            values[key] = float(getattr(preset, key))
        else:
            absent.append(key)
            values[key] = None
    if absent:
        r.add(path, f"{', '.join(absent)} missing, and {name!r} is not a built-in mineral "
                    f"({', '.join(presets)}): give its moduli and density")
    if "volume" not in table:
        r.add(path, "volume is missing (a curve such as \"VSH\", a fraction, or \"rest\")")
        volume = None
    else:
        volume = r.source_value(path + ("volume",), table["volume"], "fraction", rest=True)
    return MineralEntry(name, volume, values["bulk_modulus"], values["shear_modulus"], values["density"])


def _read_fluids(r: _Reader) -> Tuple[Tuple[FluidEntry, ...], str, float]:
    """[fluids]: the mixing law (and Brie's exponent) and one entry a fluid."""
    section = r.table("fluids")
    mixing = section.get("mixing", "wood")
    if mixing not in FLUID_MIXING:
        r.add(("fluids", "mixing"), f"must be one of {', '.join(FLUID_MIXING)}; got {mixing!r}")
    exponent = r.constant(("fluids", "brie_exponent"), section.get("brie_exponent", 3.0), "number")
    if exponent is not None and not exponent > 0:
        r.add(("fluids", "brie_exponent"), f"must be positive; got {exponent!r}")
    if "brie_exponent" in section and mixing != "brie":
        r.add(("fluids", "brie_exponent"), "is used only with mixing = \"brie\"")
    given = {k: v for k, v in section.items() if k not in ("mixing", "brie_exponent")}
    entries = [entry for name, table in given.items()
               for entry in [_read_fluid(r, name, table, alone=len(given) == 1)] if entry is not None]
    if not given:
        r.add(("fluids",), "no fluid given; e.g. [fluids] brine = { salinity = 0.05 }")
    r.check_parts(("fluids",), [e.saturation for e in entries], "saturations")
    return tuple(entries), mixing, exponent if exponent is not None else 3.0


def _read_fluid(r: _Reader, name: str, table: Any, alone: bool) -> Optional[FluidEntry]:
    """One fluid: its kind (by name or ``kind``), the parameters of that kind, and its saturation."""
    path = ("fluids", name)
    if not isinstance(table, dict):
        r.add(path, "must be a table, e.g. { salinity = \"50000 ppm\", saturation = \"SW\" }")
        return None
    kind = table.get("kind", name if name in FLUID_KINDS else None)
    if not isinstance(kind, str) or kind not in FLUID_KINDS:
        r.add(path, f"kind must be one of {', '.join(FLUID_KINDS)}"
                    + (f"; got {kind!r}" if kind is not None else " (the name is none of them)"))
        return None
    r.known_keys(path, table, ("kind", "saturation") + FLUID_KINDS[kind])
    for key in _REQUIRED_PARAMETERS[kind]:
        if key not in table:
            r.add(path, f"{key} is missing (needed for {kind})")
    parameters: Dict[str, Any] = {}
    for key in FLUID_KINDS[kind]:
        if key not in table:
            continue
        if key == "method":
            if table[key] not in ("table", "direct"):
                r.add(path + (key,), f"must be 'table' or 'direct'; got {table[key]!r}")
            parameters[key] = table[key]
        else:
            parameters[key] = r.source_value(path + (key,), table[key], _FLUID_QUANTITY[key])
    if "saturation" in table:
        saturation = r.source_value(path + ("saturation",), table["saturation"], "fraction", rest=True)
    elif alone:
        saturation = 1.0
    else:
        r.add(path, "saturation is missing (a curve such as \"SW\", a fraction, or \"rest\")")
        saturation = None
    return FluidEntry(name, kind, saturation, parameters)


def _read_conditions(r: _Reader, needed: bool) -> Tuple[Any, Any]:
    """[conditions] pressure and temperature: values, curves, or tables for gradients from depth."""
    section = r.table("conditions")
    got: Dict[str, Any] = {"pressure": None, "temperature": None}
    for key in got:
        path = ("conditions", key)
        if key not in section:
            if needed:
                r.add(("conditions",), f"{key} is missing: the fluids' properties depend on it (a curve, "
                                       f"a value, or a table for a gradient from depth)")
            continue
        value = section[key]
        if isinstance(value, dict) and "curve" not in value:
            got[key] = _read_hydrostatic(r, path, value) if key == "pressure" else _read_geothermal(r, path, value)
        else:
            got[key] = r.source_value(path, value, key)
    return got["pressure"], got["temperature"]


def _read_hydrostatic(r: _Reader, path: Tuple[str, ...], value: Mapping[str, Any]) -> Hydrostatic:
    r.known_keys(path, value, ("datum", "water_density", "gradient", "surface_pressure"))
    if "water_density" in value and "gradient" in value:
        r.add(path, "give water_density or gradient, not both")
    datum = r.constant(path + ("datum",), value.get("datum", 0.0), "depth")
    rho = r.constant(path + ("water_density",), value["water_density"], "density") \
        if "water_density" in value else None
    gradient = r.constant(path + ("gradient",), value["gradient"], "pressure_gradient") \
        if "gradient" in value else None
    if rho is None and gradient is None and "water_density" not in value and "gradient" not in value:
        rho = 1030.0
    surface = r.constant(path + ("surface_pressure",), value.get("surface_pressure", 101325.0), "pressure")
    return Hydrostatic(datum or 0.0, rho, gradient, surface if surface is not None else 101325.0)


def _read_geothermal(r: _Reader, path: Tuple[str, ...], value: Mapping[str, Any]) -> Geothermal:
    r.known_keys(path, value, ("datum", "surface_temperature", "gradient"))
    datum = r.constant(path + ("datum",), value.get("datum", 0.0), "depth")
    surface = r.constant(path + ("surface_temperature",), value.get("surface_temperature", 15.0), "temperature")
    gradient = r.constant(path + ("gradient",), value.get("gradient", 0.03), "temperature_gradient")
    return Geothermal(datum or 0.0, 15.0 if surface is None else surface, 0.03 if gradient is None else gradient)


def _read_overburden(r: _Reader) -> Union[Source, Overburden, None]:
    """[conditions] overburden: a value or curve, or a density or gradient from depth."""
    section = r.table("conditions")
    if "overburden" not in section:
        return None
    path = ("conditions", "overburden")
    value = section["overburden"]
    if not (isinstance(value, dict) and "curve" not in value):
        return r.source_value(path, value, "pressure")
    r.known_keys(path, value, ("density", "gradient", "air_gap", "water_depth", "water_density",
                               "shallow_density", "surface_pressure"))
    if ("density" in value) == ("gradient" in value):
        r.add(path, "give density (a curve or a value) or gradient, one of them")
        return None
    density = r.source_value(path + ("density",), value["density"], "density") if "density" in value \
        else None
    gradient = r.constant(path + ("gradient",), value["gradient"], "pressure_gradient") \
        if "gradient" in value else None
    numbers = {}
    for key, quantity, default in (("air_gap", "depth", 0.0), ("water_depth", "depth", 0.0),
                                   ("water_density", "density", 1030.0), ("shallow_density", "density", None),
                                   ("surface_pressure", "pressure", 101325.0)):
        got = r.constant(path + (key,), value[key], quantity) if key in value else default
        if got is not None and got < 0:
            r.add(path + (key,), f"must not be negative; got {got:g}")
        numbers[key] = got
    return Overburden(density=density, gradient=gradient, **numbers)


def _read_stress(r: _Reader, overburden: Any, pressure: Any) -> Optional[Dict[str, Any]]:
    """[stress]: the law of pores closing under effective stress, and its settings."""
    from .stress import STRESS_LAWS

    section = r.table("stress")
    if not section:
        return None
    path = ("stress",)
    law = section.get("law")
    if law not in STRESS_LAWS:
        r.add(path + ("law",) if "law" in section else path,
              f"law must be one of {', '.join(map(repr, STRESS_LAWS))}; got {law!r}")
    settings: Dict[str, Any] = {"stress_law": law}
    for key, quantity in STRESS_KEYS.items():
        if key == "law" or key not in section:
            continue
        got = r.constant(path + (key,), section[key], quantity)
        settings[_STRESS_KEYWORDS.get(key, key)] = got
    if law == "exponential" and "decay_pressure" not in section:
        r.add(path, "decay_pressure is missing: the exponential law needs it (e.g. '10 MPa')")
    if overburden is None:
        r.add(("conditions",), "overburden is missing: [stress] needs the confining stress (a value, a "
                               "curve, or { density = \"RHOB\" } or { gradient = \"22.6 kPa/m\" })")
    if pressure is None:
        r.add(("conditions",), "pressure is missing: [stress] needs the pore pressure (0 for a dry plug)")
    return settings


def _read_pore_shapes(r: _Reader) -> Dict[str, Any]:
    """[pores] shapes: a scenario, or aspect ratios with the fraction of the porosity each holds."""
    pores = r.table("pores")
    path = ("pores",)
    explicit = "aspect_ratios" in pores or "fractions" in pores
    if "scenario" in pores and explicit:
        r.add(path, "give scenario or aspect_ratios and fractions, not both")
    if "scenario" in pores:
        scenario = pores["scenario"]
        if isinstance(scenario, bool) or scenario not in (1, 2, 3, 4):
            r.add(path + ("scenario",), f"must be 1, 2, 3 or 4; got {scenario!r}")
        return {"scenario": scenario}
    if not explicit:
        r.add(path, "pore shapes are missing: scenario = 1..4, or aspect_ratios = [...] and fractions = [...]")
        return {}
    lists = {}
    for key in ("aspect_ratios", "fractions"):
        value = pores.get(key)
        if not (isinstance(value, list) and value
                and all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value)):
            r.add(path + (key,) if key in pores else path, f"{key} must be a non-empty list of numbers")
            return {}
        try:
            lists[key] = [float(v) for v in value]
        except OverflowError:  # an integer beyond any float
            r.add(path + (key,), f"{key} must hold finite numbers")
            return {}
        if not all(math.isfinite(v) for v in lists[key]):
            r.add(path + (key,), f"{key} must hold finite numbers")
            return {}
    if len(lists["aspect_ratios"]) != len(lists["fractions"]):
        r.add(path, f"aspect_ratios has {len(lists['aspect_ratios'])} values but fractions "
                    f"{len(lists['fractions'])}; one fraction per aspect ratio")
    return lists


def _read_wave(r: _Reader) -> Tuple[Optional[float], Optional[float]]:
    """[wave]: the frequency [Hz] and the angle from the symmetry axis [deg]."""
    wave = r.table("wave")
    frequency = r.constant(("wave", "frequency"), wave.get("frequency", DEFAULT_FREQUENCY), "frequency")
    if frequency is not None and not frequency > 0:
        r.add(("wave", "frequency"), f"must be positive; got {frequency!r} Hz")
    angle = r.constant(("wave", "angle"), wave.get("angle", 0.0), "angle")
    return frequency, angle


# -------------------------------------------------------------- evaluation


@dataclass
class Evaluation:
    """A model evaluated on a log (or on arrays).

    Attributes
    ----------
    per_sample : dict
        The per-sample keyword arguments of :func:`tmatrix.compute` (arrays
        of the samples' shape, NaN where a sample is skipped).
    fixed : dict
        The keyword arguments shared by all samples: the pore shapes,
        ``frequency`` [Hz] and ``angle`` [deg].
    extra : dict
        Pore pressure [Pa], temperature [degC] and the overburden
        (``confining_pressure``) [Pa], where the model has them (NaN where a
        sample is skipped).
    skipped : numpy.ndarray of bool
        Samples with a missing input, and with ``invalid="skip"`` those with
        a value the checks refuse or a fluid or mixture that cannot be
        evaluated.
    reasons : collections.Counter
        How many samples each reason skips, e.g. ``{"no PHIE": 37, "SW
        outside [0, 1]": 2}``. A missing curve counts every sample it lacks;
        an invalid sample counts once, under the first problem found.
    """

    per_sample: Dict[str, np.ndarray]
    fixed: Dict[str, Any]
    extra: Dict[str, np.ndarray]
    skipped: np.ndarray
    reasons: Counter = field(default_factory=Counter)


#: What ``invalid=`` takes: stop at the first invalid sample, or skip it.
INVALID_POLICIES = ("error", "skip")

# (model key, curve, quantity) -> (the mnemonic read, its values in the package's unit).
CurveReader = Callable[[str, Curve, str], Tuple[str, np.ndarray]]


def log_reader(log, assume_units: Optional[Mapping[str, str]] = None, trust_units: bool = False) -> CurveReader:
    """Reads model curves from a :class:`tmatrix.io.WellLog`, converted to the package's units."""
    from . import io

    assume = {k.upper(): v for k, v in (assume_units or {}).items()}

    def read(key: str, curve: Curve, quantity: str) -> Tuple[str, np.ndarray]:
        name = io.find_curve(log, curve.aliases, f"{key} ({curve.name})" if curve.name not in curve.aliases
                             else key)
        unit = assume.get(name.upper(), curve.unit)
        target = QUANTITIES[quantity][1]
        if target is None:
            values = np.asarray(log.curves[name], dtype=float)
            if log.units.get(name, "") and unit is None:
                raise io.WellLogError(f"{log.source}: curve {name} of {key} must be dimensionless; its unit is "
                                      f"{log.units[name]!r}")
            return name, values
        return name, io.curve_in_si(log, name, target, assume_unit=unit, trust_units=trust_units)

    return read


class _InvalidSamples:
    """The samples a check refuses, each with the first reason found for it.

    With ``invalid="skip"`` (``active``), checks run inside :meth:`checked`
    record the values they refuse
    (:func:`tmatrix._validation.collecting_invalid`); :meth:`nan_from` names
    the stage where a NaN appears that no missing or refused input explains
    (a correlation outside its range, a mixture it cannot form). With
    ``invalid="error"`` the first such value raises ValueError instead, its
    message naming the user's curve or key in place of the argument it
    reached.
    """

    def __init__(self, active: bool):
        self.active = active
        self.found: List[Tuple[str, np.ndarray]] = []

    def checked(self, call: Callable[[], Any], labels: Mapping[str, str], context: str = "") -> Any:
        if not self.active:
            try:
                return call()
            except ValueError as error:
                raise ValueError(_renamed(str(error), labels)) from None
        from ._validation import collecting_invalid, refused_as

        with collecting_invalid() as found, np.errstate(all="ignore"):
            result = call()
        for name, rule, bad in found:
            reason = f"{labels.get(name, name)} {refused_as(rule)}"
            self.found.append((f"{reason} ({context})" if context else reason, bad))
        return result

    def nan_from(self, values: Sequence[Any], reason: str, missing: np.ndarray) -> None:
        """Records (or, with invalid="error", raises for) NaN in ``values`` where no input is ``missing``."""
        nan = np.zeros((), dtype=bool)
        for v in values:
            nan = nan | np.isnan(np.asarray(v, dtype=float))
        if self.active:
            self.found.append((reason, nan))
            return
        new = nan & ~missing
        if new.any():
            from ._validation import _index_text

            flat = int(np.flatnonzero(new)[0])
            count = int(np.count_nonzero(new))
            index = tuple(int(i) for i in np.unravel_index(flat, new.shape))
            more = f" (and {count - 1} more)" if count > 1 else ""
            raise ValueError(f"{reason}: NaN{_index_text(new.shape, index)}{more}, where no input is missing")


def _renamed(message: str, labels: Mapping[str, str]) -> str:
    """A check's message with the argument it names ("saturations[brine] must ...") replaced by its label."""
    for name in sorted(labels, key=len, reverse=True):
        if message.startswith(name + " "):
            return labels[name] + message[len(name):]
    return message


class _Evaluation:
    """The stages of :func:`evaluate`: the model's values read, then the conditions, the minerals, the fluids,
    and the per-sample inputs assembled; messages name each value by the user's curve or key."""

    def __init__(self, model: Model, log, overrides: Optional[Mapping[str, Any]],
                 assume_units: Optional[Mapping[str, str]], check: bool, invalid: str, trust_units: bool = False):
        self.model = model
        self.log = log
        self.overrides = dict(overrides or {})
        self.assume_units = assume_units
        self.check = check
        self.reader = log_reader(log, assume_units, trust_units) if log is not None else None
        self.reasons: Counter = Counter()
        self.masks: List[np.ndarray] = []
        self.bad = _InvalidSamples(invalid == "skip")
        self.curve_of: Dict[str, str] = {}  # model key -> the mnemonic it was read from
        self.derived: Dict[str, str] = {}  # model key -> how its value was made ("the rest", "from depth")
        self._depth: Optional[np.ndarray] = None
        self.depth_name = "depth"

    # -- values and their names

    def name(self, key: str) -> str:
        """The value of ``key`` as messages name it: the curve it was read from (and, where a sample stops the
        evaluation, the key it feeds), else the key."""
        if key in self.curve_of:
            return self.curve_of[key] if self.bad.active else f"{self.curve_of[key]} as {key}"
        return f"{key} ({self.derived[key]})" if key in self.derived else key

    def get(self, key: str, value: Any, quantity: str) -> Any:
        if key in self.overrides:
            return np.asarray(self.overrides[key], dtype=float)
        if isinstance(value, Curve):
            if self.reader is None:
                raise ModelError(f"{self.model.source}: {key} names the curve {value.name!r}, but no log is given")
            name, values = self.reader(key, value, quantity)
            self.curve_of[key] = name
            missing = np.isnan(values)
            if missing.any():
                self.masks.append(missing)
                self.reasons[f"no {name}"] += int(np.count_nonzero(missing))
            return values
        return np.float64(value)

    def parts(self, kind: str, entries, attribute: str) -> Dict[str, Any]:
        """Volumes or saturations, "rest" as one minus the others."""
        keys = {e.name: f"{kind}.{e.name}.{attribute}" for e in entries}
        got = {e.name: (None if getattr(e, attribute) is REST and keys[e.name] not in self.overrides
                        else self.get(keys[e.name], getattr(e, attribute), "fraction")) for e in entries}
        rest = [name for name, v in got.items() if v is None]
        if rest:
            others = [v for v in got.values() if v is not None]
            got[rest[0]] = 1.0 - (sum(others) if others else 0.0)
            self.derived[keys[rest[0]]] = "the rest"
        return got

    def missing(self) -> np.ndarray:
        """The samples some input lacks, so far."""
        missing = np.zeros((), dtype=bool)
        for mask in self.masks:
            missing = missing | mask
        return missing

    def depth(self) -> np.ndarray:
        if self._depth is None:
            if "rock.depth" in self.overrides:
                self._depth = np.asarray(self.overrides["rock.depth"], dtype=float)
            elif self.model.depth is not None:
                self._depth = self.get("rock.depth", self.model.depth, "depth")
                self.depth_name = self.name("rock.depth")
            elif self.log is not None:
                from . import io

                self._depth = io.curve_in_si(self.log, self.log.index, "depth",
                                             assume_unit=(self.assume_units or {}).get(self.log.index))
                self.depth_name = self.log.index
            else:
                raise ModelError(f"{self.model.source}: the pressure or temperature comes from depth, but there "
                                 f"is no log")
        return self._depth

    # -- stages

    def pressure(self) -> Optional[np.ndarray]:
        from . import conditions

        given = self.model.pressure
        if given is None:
            return None
        if "conditions.pressure" in self.overrides:
            return np.asarray(self.overrides["conditions.pressure"], dtype=float)
        if not isinstance(given, Hydrostatic):
            return np.asarray(self.get("conditions.pressure", given, "pressure"))
        per_metre = {"gradient": given.gradient} if given.gradient is not None else \
            {"water_density": given.water_density if given.water_density is not None else 1030.0}
        z = self.depth()
        self.derived["conditions.pressure"] = f"hydrostatic, from {self.depth_name}"
        pressure = self.bad.checked(lambda: conditions.hydrostatic_pressure(
            depth=z, datum=given.datum, surface_pressure=given.surface_pressure, check=self.check, **per_metre),
            {"depth": self.depth_name}, "hydrostatic pressure")
        self.bad.nan_from([pressure], "hydrostatic pressure beyond floating point", self.missing())
        return np.asarray(pressure)

    def temperature(self) -> Optional[np.ndarray]:
        from . import conditions

        given = self.model.temperature
        if given is None:
            return None
        if "conditions.temperature" in self.overrides:
            return np.asarray(self.overrides["conditions.temperature"], dtype=float)
        if not isinstance(given, Geothermal):
            return np.asarray(self.get("conditions.temperature", given, "temperature"))
        z = self.depth()
        self.derived["conditions.temperature"] = f"geothermal, from {self.depth_name}"
        temperature = self.bad.checked(lambda: conditions.geothermal_temperature(
            depth=z, datum=given.datum, surface_temperature=given.surface_temperature, gradient=given.gradient,
            check=self.check), {"depth": self.depth_name}, "geothermal temperature")
        self.bad.nan_from([temperature], "geothermal temperature beyond floating point", self.missing())
        return np.asarray(temperature)

    def overburden(self) -> Optional[np.ndarray]:
        from . import conditions

        given = self.model.overburden
        if given is None:
            return None
        if "conditions.overburden" in self.overrides:
            return np.asarray(self.overrides["conditions.overburden"], dtype=float)
        if not isinstance(given, Overburden):
            return np.asarray(self.get("conditions.overburden", given, "pressure"))
        per_metre = {"gradient": given.gradient} if given.gradient is not None else \
            {"density": self.get("conditions.overburden.density", given.density, "density")}
        z = self.depth()
        self.derived["conditions.overburden"] = f"from {self.depth_name}"
        labels = {"depth": self.depth_name, "density": self.name("conditions.overburden.density")}
        return np.asarray(self.bad.checked(lambda: conditions.overburden_stress(
            depth=z, air_gap=given.air_gap, water_depth=given.water_depth, water_density=given.water_density,
            shallow_density=given.shallow_density, surface_pressure=given.surface_pressure, check=self.check,
            **per_metre), labels, "overburden"))

    def host(self):
        from . import rocks
        from .materials import Mineral

        model = self.model
        minerals = [Mineral(m.name, *(self.get(f"minerals.{m.name}.{p}", getattr(m, p), quantity)
                                      for p, quantity in _MINERAL_QUANTITY.items()))
                    for m in model.minerals]
        volumes = self.parts("minerals", model.minerals, "volume")
        labels = {f"fractions[{m.name}]": self.name(f"minerals.{m.name}.volume") for m in model.minerals}
        labels.update({f"minerals[{m.name}].{p}": self.name(f"minerals.{m.name}.{p}")
                       for m in model.minerals for p in _MINERAL_QUANTITY})
        labels[f"the fractions ({', '.join(m.name for m in model.minerals)})"] = \
            f"the mineral volumes ({', '.join(self.name(f'minerals.{m.name}.volume') for m in model.minerals)})"
        host = self.bad.checked(lambda: rocks.mix_minerals(minerals=minerals, fractions=volumes,
                                                           method=model.mineral_mixing, check=self.check), labels)
        self.bad.nan_from(host.as_kwargs().values(), f"{model.mineral_mixing} mineral mixing beyond floating point",
                          self.missing())
        return host

    def phase(self, entry: FluidEntry, pressure: Any, temperature: Any):
        """One fluid's properties at the samples' pressure and temperature."""
        from . import fluids

        p = {k: (v if k == "method" else self.get(f"fluids.{entry.name}.{k}", v, _FLUID_QUANTITY[k]))
             for k, v in entry.parameters.items()}
        if entry.kind == "fixed":
            with np.errstate(all="ignore"):
                velocity = np.sqrt(p["bulk_modulus"] / p["density"])
            return fluids.FluidProperties(density=p["density"], bulk_modulus=p["bulk_modulus"], velocity=velocity,
                                          viscosity=p["viscosity"])
        function = {"brine": fluids.brine_properties, "oil": fluids.oil_properties,
                    "gas": fluids.gas_properties}.get(entry.kind, fluids.co2_properties)
        labels = {"temperature": self.name("conditions.temperature"), "pressure": self.name("conditions.pressure"),
                  **{k: self.name(f"fluids.{entry.name}.{k}") for k in p}}
        phase = self.bad.checked(lambda: function(temperature=temperature, pressure=pressure, check=self.check, **p),
                                 labels, f"fluids.{entry.name}")
        self.bad.nan_from([phase.bulk_modulus, phase.density, phase.viscosity],
                          f"{entry.name} outside its correlation's range", self.missing())
        return phase

    def fluid(self, pressure: Any, temperature: Any):
        from . import fluids

        model = self.model
        phases = {f.name: self.phase(f, pressure, temperature) for f in model.fluids}
        saturations = self.parts("fluids", model.fluids, "saturation")
        labels = {f"saturations[{f.name}]": self.name(f"fluids.{f.name}.saturation") for f in model.fluids}
        labels.update({f"fluids[{f.name}].{p}": (self.name(f"fluids.{f.name}.{p}") if f.kind == "fixed" else
                                                 f"the {p.replace('_', ' ')} of fluids.{f.name} (its correlation's)")
                       for f in model.fluids for p in ("bulk_modulus", "density", "viscosity")})
        labels[f"the saturations ({', '.join(f.name for f in model.fluids)})"] = \
            f"the saturations ({', '.join(self.name(f'fluids.{f.name}.saturation') for f in model.fluids)})"
        mixing = {"wood": fluids.wood_mixture, "voigt": fluids.voigt_fluid_mixture}.get(model.fluid_mixing)
        if mixing is None:
            fluid = self.bad.checked(lambda: fluids.brie_mixture(fluids=phases, saturations=saturations,
                                                                 exponent=model.brie_exponent, check=self.check),
                                     labels)
        else:
            fluid = self.bad.checked(lambda: mixing(fluids=phases, saturations=saturations, check=self.check), labels)
        self.bad.nan_from(fluid.as_kwargs().values(), f"{model.fluid_mixing} fluid mixture beyond floating point",
                          self.missing())
        return fluid

    def input_name(self, name: str) -> str:
        """A keyword of tmatrix.compute as messages name it: the key it comes from, or the mix it is a property of."""
        keys = {"porosity": "rock.porosity", "permeability": "rock.permeability", "connected": "pores.connected",
                "aligned": "pores.aligned", "pore_pressure": "conditions.pressure",
                "confining_pressure": "conditions.overburden"}
        fluids_ = self.model.fluids
        if name in keys:
            return self.name(keys[name])
        if name.startswith("mineral_"):
            return f"the {self.model.mineral_mixing} mix of the minerals' {name[len('mineral_'):].replace('_', ' ')}"
        what = name[len("fluid_"):] if name.startswith("fluid_") else name
        if len(fluids_) == 1 and fluids_[0].kind == "fixed":
            return self.name(f"fluids.{fluids_[0].name}.{what}")
        return f"the pore fluid's {what.replace('_', ' ')} ({self.model.fluid_mixing} mixture)"

    def assembled(self, per_sample: Dict[str, Any], extra: Dict[str, Any]) -> Evaluation:
        """The per-sample inputs broadcast together, checked as tmatrix.compute checks them, NaN where skipped."""
        from ._compute import _check_values

        shape = np.broadcast_shapes(*(np.shape(v) for v in list(per_sample.values()) + list(extra.values())
                                      + self.masks + [b for _, b in self.bad.found]))
        per_sample = {k: np.broadcast_to(np.asarray(v, dtype=float), shape) for k, v in per_sample.items()}
        extra = {k: np.broadcast_to(v, shape) for k, v in extra.items()}
        skipped = np.zeros(shape, dtype=bool)
        for mask in self.masks:
            skipped |= np.broadcast_to(mask, shape)
        if self.check:
            # The checks of tmatrix.compute itself (porosity below 1, a positive viscosity, ...).
            for name, values in per_sample.items():
                self.bad.checked(lambda: _check_values(name, np.where(skipped, 0.5, values)),
                                 {name: self.input_name(name)})
        if self.bad.active:
            for reason, mask in self.bad.found:
                new = np.broadcast_to(mask, shape) & ~skipped
                count = int(np.count_nonzero(new))
                if count:
                    self.reasons[reason] += count
                    skipped |= new
            per_sample = {k: np.where(skipped, np.nan, v) for k, v in per_sample.items()}
            extra = {k: np.where(skipped, np.nan, v) for k, v in extra.items()}
        model = self.model
        fixed = dict(model.pore_shapes, frequency=model.frequency, angle=model.angle, **(model.stress or {}))
        return Evaluation(per_sample=per_sample, fixed=fixed, extra=extra, skipped=skipped, reasons=self.reasons)

    def run(self) -> Evaluation:
        from ._validation import NaNWarningsOff

        model = self.model
        # Missing samples are counted here and reported once by the caller: their
        # NaN warnings are off (per thread, so that Dask's worker threads can
        # evaluate at once without swapping the process's warning filters).
        with NaNWarningsOff():
            conditions = {"pressure": self.pressure(), "temperature": self.temperature(),
                          "confining_pressure": self.overburden()}
            extra = {k: v for k, v in conditions.items() if v is not None}
            host = self.host()
            fluid = self.fluid(conditions["pressure"], conditions["temperature"])
            per_sample = {**host.as_kwargs(), **fluid.as_kwargs(),
                          "permeability": self.get("rock.permeability", model.permeability, "permeability"),
                          "porosity": self.get("rock.porosity", model.porosity, "fraction"),
                          "connected": self.get("pores.connected", model.connected, "fraction"),
                          "aligned": self.get("pores.aligned", model.aligned, "fraction")}
            if model.stress is not None:
                # The stresses of every sample go to compute with the fluid's pore pressure.
                per_sample["confining_pressure"] = extra["confining_pressure"]
                per_sample["pore_pressure"] = extra["pressure"]
        return self.assembled(per_sample, extra)


def evaluate(model: Model, log=None, *, overrides: Optional[Mapping[str, Any]] = None,
             assume_units: Optional[Mapping[str, str]] = None, check: bool = True,
             invalid: str = "error", trust_units: bool = False) -> Evaluation:
    """The per-sample inputs of :func:`tmatrix.compute` that ``model`` gives on ``log``.

    Parameters
    ----------
    model : Model
        From :func:`read_model` or :func:`parse_model`.
    log : tmatrix.io.WellLog, optional
        The log whose curves the model names; needed when it names any.
    overrides : mapping, optional
        Values for model keys, taking the place of what the file says, e.g.
        ``{"rock.porosity": grid, "fluids.brine.saturation": sw}`` (arrays
        broadcast together; a template uses this to sweep parameters).
    assume_units : mapping, optional
        Curve mnemonic -> unit, overriding the units the log states.
    check : bool, default True
        Check the values (the rock and fluid functions' checks, and those of
        :func:`tmatrix.compute`).
    invalid : {"error", "skip"}, default "error"
        What a sample with a value the checks refuse does (SW = 1.02, a
        temperature below a correlation's range), and a sample whose fluid or
        mixture cannot be evaluated (a correlation that gives NaN): "error"
        raises ValueError at the first such value; "skip" marks the sample
        skipped (NaN inputs) and counts it in ``reasons``, e.g. "SW outside
        [0, 1]" or "gas outside its correlation's range". "skip" needs
        ``check=True``.
    trust_units : bool, default False
        Take every curve's unit as declared, even where its values are
        implausible in it (a porosity declared ``%`` whose values are all
        fractions); by default such a curve is refused
        (:class:`tmatrix.io.UnitError`).

    Returns
    -------
    Evaluation

    Raises
    ------
    ModelError
        A curve is needed but no log is given.
    tmatrix.io.WellLogError
        A curve is missing from the log, or its unit is unknown
        (:class:`tmatrix.io.UnitError`: implausible for its values).
    ValueError
        A value out of range, naming the key and the sample index (with
        ``invalid="error"``); ``invalid`` is not one of the policies, or is
        "skip" with ``check=False``.
    """
    if invalid not in INVALID_POLICIES:
        raise ValueError(f"invalid must be one of {', '.join(map(repr, INVALID_POLICIES))}; got {invalid!r}")
    if invalid == "skip" and not check:
        raise ValueError("invalid='skip' needs check=True: the checks find the samples to skip")
    return _Evaluation(model, log, overrides, assume_units, check, invalid, trust_units).run()
