"""Rock-physics templates: the model's response over a grid of two parameters.

A rock-physics template crossplots acoustic impedance against Vp/Vs for a
rock whose composition is fixed but for two parameters, e.g. porosity and
water saturation: lines of constant saturation fan out with porosity, and a
well's measured samples, plotted on top, can be read against them (Ødegaard
& Avseth, "Well log and seismic data analysis using rock physics
templates", First Break 22, 2004).

:func:`rock_physics_template` evaluates a model file (:mod:`tmatrix.model`)
on such a grid and computes it with :func:`tmatrix.compute`;
:func:`tmatrix.plotting.plot_template` draws the result. The parameters are
keys of the model file (see :func:`parameter_keys`); the model's other
curves are held at their medians over the log::

    import numpy as np
    from tmatrix import io, model, templates

    rock = model.read_model("example_model.toml")
    log = io.read_log("example_well.las")
    grid = templates.rock_physics_template(
        rock, log=log, first=("rock.porosity", np.linspace(0.0, 0.35, 8)),
        second=("fluids.brine.saturation", np.linspace(0.0, 1.0, 6)))
    grid.acoustic_impedance.shape, grid.vp_vs.shape     # (8, 6), (8, 6)
"""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import model as model_file

__all__ = ["Template", "rock_physics_template", "parameter_keys", "parameter_quantity", "parameter_label",
           "display_unit", "DEFAULT_POROSITY", "DEFAULT_SHARES"]

#: Default first parameter: porosity 0 to 0.35 in steps of 0.05 [-].
DEFAULT_POROSITY = np.linspace(0.0, 0.35, 8)
#: Default second parameter: a saturation or the connected share, 0 to 1 in steps of 0.2 [-].
DEFAULT_SHARES = np.linspace(0.0, 1.0, 6)

# The quantity of a fluid parameter, as the model file reads it.
_FLUID_QUANTITIES = {"salinity": "fraction", "api_gravity": "number", "gas_oil_ratio": "gas_oil_ratio",
                     "gas_gravity": "number", "bulk_modulus": "modulus", "density": "density",
                     "viscosity": "viscosity"}
_MINERAL_QUANTITIES = {"volume": "fraction", "bulk_modulus": "modulus", "shear_modulus": "modulus",
                       "density": "density"}
_FRACTION_KEY = re.compile(r"^pores\.fractions\[(\d+)\]$")
# Where the rock and fluid functions name a bad value on the grid.
_GRID_INDEX = re.compile(r" at index \((\d+), (\d+)\)")

# How parameters are shown: the unit of the labels and the factor from the
# package's unit to it.
_DISPLAY = {"fraction": ("-", 1.0), "number": ("-", 1.0), "modulus": ("GPa", 1e-9), "density": ("kg/m3", 1.0),
            "permeability": ("mD", 1.0), "viscosity": ("cP", 1.0), "pressure": ("MPa", 1e-6),
            "temperature": ("degC", 1.0), "depth": ("m", 1.0), "gas_oil_ratio": ("m3/m3", 1.0)}


@dataclass(frozen=True, eq=False)
class Template:
    """A model computed on a grid of two parameters.

    Every grid array has the shape (len(first_values), len(second_values)):
    row i holds ``first_values[i]``, column j ``second_values[j]``. The
    arrays are read-only.

    Attributes
    ----------
    first_name, second_name : str
        The model keys varied, e.g. "rock.porosity" and
        "fluids.brine.saturation" (see :func:`parameter_keys`).
    first_values, second_values : numpy.ndarray
        Their values, in the package's units (fractions [-], Pa, degC, m,
        mD, ...).
    acoustic_impedance : numpy.ndarray
        vp * density [kg/(m^2 s)].
    vp_vs : numpy.ndarray
        vp / vsv [-].
    vp, vsv : numpy.ndarray
        Quasi-P and quasi-SV phase velocity [m/s] at the model's frequency
        and angle.
    density : numpy.ndarray
        Density of the saturated rock [kg/m^3].
    depth : float or None
        The depth [m] pressure and temperature were taken at, where the
        model takes them from depth; else None.
    held : dict
        The values [package units] the template fixed other model keys at:
        the medians over the log of the curves the model reads, and the
        values of ``hold`` (not the depth, which is ``depth``).
    frequency : float
        Frequency [Hz].
    angle : float
        Angle from the symmetry axis [deg].
    aspect_ratios : tuple of float
        The aspect ratios of the pore families [-] (for "pores.fractions[i]").
    """

    first_name: str
    first_values: np.ndarray
    second_name: str
    second_values: np.ndarray
    acoustic_impedance: np.ndarray
    vp_vs: np.ndarray
    vp: np.ndarray
    vsv: np.ndarray
    density: np.ndarray
    depth: Optional[float] = None
    held: Mapping[str, float] = field(default_factory=dict)
    frequency: float = float("nan")
    angle: float = 0.0
    aspect_ratios: Tuple[float, ...] = ()

    def columns(self) -> Dict[str, np.ndarray]:
        """The grid as flat columns, one row per grid point (the first parameter varying slowest).

        Returns
        -------
        dict
            first_name and second_name [their units], then ``vp`` [m/s],
            ``vsv`` [m/s], ``density`` [kg/m^3], ``acoustic_impedance``
            [kg/(m^2 s)] and ``vp_vs`` [-].
        """
        first, second = np.meshgrid(self.first_values, self.second_values, indexing="ij")
        out = {self.first_name: first.ravel(), self.second_name: second.ravel()}
        for name in ("vp", "vsv", "density", "acoustic_impedance", "vp_vs"):
            out[name] = np.asarray(getattr(self, name)).ravel()
        return out


# ------------------------------------------------------------------ keys


def _shapes(model: model_file.Model) -> Tuple[np.ndarray, np.ndarray]:
    """Aspect ratios and porosity fractions of the model's pore families."""
    shapes = model.pore_shapes
    if "scenario" in shapes:
        from . import _core

        alpha, share = _core.scenario_shapes(int(shapes["scenario"]))
        return np.asarray(alpha, dtype=float), np.asarray(share, dtype=float)
    return np.asarray(shapes["aspect_ratios"], dtype=float), np.asarray(shapes["fractions"], dtype=float)


def _gradients(model: model_file.Model) -> bool:
    """Whether the model takes pressure or temperature from depth."""
    return isinstance(model.pressure, model_file.Hydrostatic) or isinstance(model.temperature, model_file.Geothermal)


def _keys(model: model_file.Model) -> Dict[str, str]:
    """Every key a template can vary or hold, with its quantity."""
    keys = {"rock.porosity": "fraction", "rock.permeability": "permeability"}
    if _gradients(model):
        keys["rock.depth"] = "depth"
    for m in model.minerals:
        for name, quantity in _MINERAL_QUANTITIES.items():
            # The "rest" follows the others; setting it would be ignored.
            if not (name == "volume" and m.volume is model_file.REST):
                keys[f"minerals.{m.name}.{name}"] = quantity
    for f in model.fluids:
        if f.saturation is not model_file.REST:
            keys[f"fluids.{f.name}.saturation"] = "fraction"
        for name in f.parameters:
            if name in _FLUID_QUANTITIES:
                keys[f"fluids.{f.name}.{name}"] = _FLUID_QUANTITIES[name]
    if model.pressure is not None:
        keys["conditions.pressure"] = "pressure"
    if model.temperature is not None:
        keys["conditions.temperature"] = "temperature"
    keys["pores.connected"] = "fraction"
    keys["pores.aligned"] = "fraction"
    families = _shapes(model)[0].size
    if families > 1:
        for i in range(families):
            keys[f"pores.fractions[{i}]"] = "fraction"
    return keys


def parameter_keys(model: model_file.Model) -> Tuple[str, ...]:
    """The keys a template of ``model`` can vary (``first``, ``second``) or hold.

    They are the model file's keys that take one number per grid point:
    "rock.porosity", "rock.permeability", "rock.depth" (where pressure or
    temperature come from depth), "minerals.<name>.volume" (not of the
    mineral that is the "rest") and its moduli and density,
    "fluids.<name>.saturation" (not of the fluid that is the "rest", which
    follows), the fluids' parameters the file gives, "conditions.pressure"
    and "conditions.temperature" (where the model has them),
    "pores.connected", "pores.aligned", and "pores.fractions[i]", the share
    of the porosity in pore family i (from 0; the other families are scaled
    so that the fractions keep their sum).

    Parameters
    ----------
    model : tmatrix.model.Model
        From :func:`tmatrix.model.read_model`.

    Returns
    -------
    tuple of str
        The keys, in the order of the model file.
    """
    return tuple(_keys(model))


def parameter_quantity(model: model_file.Model, key: str) -> str:
    """The quantity of a parameter key ("fraction", "pressure", ...), as :func:`tmatrix.model.parse_quantity` takes it.

    Parameters
    ----------
    model : tmatrix.model.Model
        From :func:`tmatrix.model.read_model`.
    key : str
        One of :func:`parameter_keys`, e.g. "conditions.pressure".

    Returns
    -------
    str
        The quantity, which fixes the unit the values are given in (e.g.
        "pressure": [Pa]).

    Raises
    ------
    ValueError
        ``key`` is not one of :func:`parameter_keys`.
    """
    keys = _keys(model)
    if key not in keys:
        raise ValueError(_unknown_key(model, key, keys))
    return keys[key]


def _unknown_key(model: model_file.Model, key: str, keys: Mapping[str, str]) -> str:
    why = ""
    for kind, entries, attribute in (("minerals", model.minerals, "volume"), ("fluids", model.fluids, "saturation")):
        for e in entries:
            if key == f"{kind}.{e.name}.{attribute}" and getattr(e, attribute) is model_file.REST:
                others = [k for k in keys if k.startswith(f"{kind}.") and k.endswith(f".{attribute}")]
                why = (f" ({key} is the 'rest' in the model file, one minus the others; vary "
                       f"{' or '.join(others) or 'another entry'} instead)")
    if key == "rock.depth":
        why = " (the model takes neither pressure nor temperature from depth)"
    return f"{model.source}: {key!r} is not a parameter of this model{why}; the parameters are {', '.join(keys)}"


def parameter_label(key: str, aspect_ratios: Sequence[float] = ()) -> str:
    """A readable name of a parameter key with its unit in brackets, e.g. "brine saturation [-]".

    Parameters
    ----------
    key : str
        A key of :func:`parameter_keys`.
    aspect_ratios : sequence of float, optional
        The pore families' aspect ratios, to name the family of
        "pores.fractions[i]".
    """
    return f"{_name(key, aspect_ratios)} [{display_unit(key)[0]}]"


def _name(key: str, aspect_ratios: Sequence[float] = ()) -> str:
    match = _FRACTION_KEY.match(key)
    if match:
        i = int(match.group(1))
        shape = f", aspect ratio {aspect_ratios[i]:g}" if i < len(aspect_ratios) else ""
        return f"porosity share of pore family {i}{shape}"
    fixed = {"rock.porosity": "porosity", "rock.permeability": "permeability", "rock.depth": "depth",
             "conditions.pressure": "pore pressure", "conditions.temperature": "temperature",
             "pores.connected": "connected share", "pores.aligned": "aligned share"}
    if key in fixed:
        return fixed[key]
    parts = key.split(".")
    if len(parts) == 3 and parts[0] in ("minerals", "fluids"):
        return f"{parts[1]} {parts[2].replace('_', ' ')}"
    return key


def display_unit(key: str) -> Tuple[str, float]:
    """The unit a parameter is shown in, and the factor from the package's unit to it.

    Parameters
    ----------
    key : str
        A parameter key, e.g. "conditions.pressure".

    Returns
    -------
    unit : str
        The unit of labels, e.g. "MPa".
    factor : float
        Multiplies a value in the package's unit (e.g. [Pa]) into ``unit``.
    """
    if _FRACTION_KEY.match(key):
        return _DISPLAY["fraction"]
    quantity = {"rock.porosity": "fraction", "rock.permeability": "permeability", "rock.depth": "depth",
                "conditions.pressure": "pressure", "conditions.temperature": "temperature"}.get(key)
    if quantity is None:
        last = key.rsplit(".", 1)[-1]
        quantity = _MINERAL_QUANTITIES.get(last) if key.startswith("minerals.") else \
            _FLUID_QUANTITIES.get(last, "fraction")
    return _DISPLAY[quantity]


# ------------------------------------------------------------ the template


def _values(key: str, values: npt.ArrayLike) -> np.ndarray:
    array = np.array(values, dtype=float, ndmin=1)
    if array.ndim != 1 or array.size == 0:
        raise ValueError(f"the values of {key} must be a non-empty 1-D sequence; got shape {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"the values of {key} must be finite; got {array.tolist()}")
    return array


def _default_second(model: model_file.Model, first: str) -> str:
    candidates = [f"fluids.{f.name}.saturation" for f in model.fluids
                  if f.saturation is not model_file.REST] if len(model.fluids) >= 2 else []
    candidates += ["pores.connected", "rock.porosity"]
    return next(key for key in candidates if key != first)


def _read_held(model: model_file.Model, log, skip: Sequence[str], need_depth: bool,
               trust_units: bool = False) -> Dict[str, float]:
    """The median of every curve the model reads (but those of ``skip``) over the log's complete samples."""
    from . import io

    keys = _keys(model)
    reader = model_file.log_reader(log, trust_units=trust_units)
    read: Dict[str, np.ndarray] = {}
    for key, curve in model.curves():
        if key in skip or (key == "rock.depth" and not need_depth):
            continue
        quantity = keys.get(key, "fraction")
        if key == "rock.depth":
            quantity = "depth"
        read[key] = reader(key, curve, quantity)[1]
    if need_depth and model.depth is None:
        read["rock.depth"] = io.curve_in_si(log, log.index, "depth")
    if not read:
        return {}
    complete = np.logical_and.reduce([np.isfinite(v) for v in read.values()])
    if not complete.any():
        raise ValueError(f"{log.source}: no sample has all of the curves the template reads "
                         f"({', '.join(read)})")
    return {key: float(np.median(values[complete])) for key, values in read.items()}


def rock_physics_template(model: model_file.Model, *, first: Optional[Tuple[str, npt.ArrayLike]] = None,
                          second: Optional[Tuple[str, npt.ArrayLike]] = None, depth: Optional[float] = None,
                          log=None, hold: Optional[Mapping[str, float]] = None, threads: int = 0,
                          trust_units: bool = False) -> Template:
    """The model's acoustic impedance and Vp/Vs on a grid of two of its parameters.

    Every other input is what the model file says. Where it names a log
    curve, the value is ``hold``'s, else the median of that curve over the
    samples of ``log`` where every curve read here is present (the samples a
    run would compute, as far as these curves go). Where the model takes
    pressure and temperature from depth, they are taken at ``depth``, else at
    the median of the log's depth (the model's depth curve, or the log's
    index). A fluid whose saturation is "rest" fills what the varied
    saturation leaves, and a mineral whose volume is "rest" likewise.

    Parameters
    ----------
    model : tmatrix.model.Model
        From :func:`tmatrix.model.read_model` or :func:`~tmatrix.model.parse_model`.
    first : (str, array_like), optional
        The key and values of the parameter along the grid's first axis, in
        the package's units. Default: ("rock.porosity", 0 to 0.35 in steps
        of 0.05).
    second : (str, array_like), optional
        The same for the second axis. Default: the saturation of the first
        fluid that is not the "rest", 0 to 1 in steps of 0.2, when the
        model has two or more fluids; else the connected share, 0 to 1.
    depth : float, optional
        Depth [m] for pressure and temperature gradients.
    log : tmatrix.io.WellLog, optional
        The log whose curves the model names.
    hold : mapping of str to float, optional
        Values [package units] for other keys of :func:`parameter_keys`, in
        place of the model file's or the log's.
    threads : int, default 0
        Worker threads of :func:`tmatrix.compute`; 0 uses all cores.
    trust_units : bool, default False
        Take the log's units as declared even where they are implausible for
        the curves' values (:func:`tmatrix.io.curve_in_si`); by default such
        a curve is refused with :class:`tmatrix.io.UnitError`.

    Returns
    -------
    Template

    Raises
    ------
    ValueError
        An unknown key (the message lists the keys), the same key twice,
        values that are not a finite 1-D sequence, no depth where the model
        needs one, a curve without a log (or missing from it, as
        :class:`tmatrix.io.WellLogError`), and values out of range
        (negative fractions, volumes that add up to more than 1, ...).
    """
    keys = _keys(model)
    first_name, first_values = first if first is not None else ("rock.porosity", DEFAULT_POROSITY)
    if second is None:
        second = (_default_second(model, first_name), DEFAULT_SHARES)
    second_name, second_values = second
    hold = dict(hold or {})
    for key in [first_name, second_name, *hold]:
        if key not in keys:
            raise ValueError(_unknown_key(model, key, keys))
    if first_name == second_name:
        raise ValueError(f"the first and the second parameter are both {first_name}")
    for key in (first_name, second_name):
        if key in hold:
            raise ValueError(f"{key} is a parameter of the template and cannot also be held")
    if _FRACTION_KEY.match(first_name) and _FRACTION_KEY.match(second_name):
        raise ValueError("only one of the parameters can be a pore family's share of the porosity")
    first_values = _values(first_name, first_values)
    second_values = _values(second_name, second_values)
    for key, value in hold.items():
        if np.ndim(value) != 0:
            raise ValueError(f"hold takes one number per key; {key} has shape {np.shape(value)}")
        hold[key] = float(_values(key, value)[0])

    varied = (first_name, second_name)
    need_depth = _gradients(model) and "rock.depth" not in varied and "rock.depth" not in hold
    skip = set(varied) | set(hold)
    missing = [f"{key} ({curve.name})" for key, curve in model.curves()
               if key not in skip and (key != "rock.depth" or (need_depth and depth is None))]
    held: Dict[str, float] = {}
    if log is not None:
        held = _read_held(model, log, tuple(skip), need_depth and depth is None, trust_units)
    elif missing:
        raise ValueError(f"{model.source}: the model reads curves for {', '.join(missing)}; give a log "
                         "(their medians are used) or values for them")
    if need_depth:
        if depth is not None:
            hold["rock.depth"] = float(depth)
        elif "rock.depth" in held:
            hold["rock.depth"] = held.pop("rock.depth")
        else:
            raise ValueError(f"{model.source}: the model takes pressure or temperature from depth; give the "
                             "depth [m] of the template, or a log (its median depth is used)")
    used_depth = hold.get("rock.depth")

    alpha, share = _shapes(model)
    overrides: Dict[str, Any] = {**held, **hold}
    try:
        vp, vsv, density = _compute(model, overrides, (first_name, second_name), (first_values, second_values),
                                    alpha, share, threads)
    except ValueError as error:
        raise ValueError(_at_grid_point(str(error), (first_name, second_name), (first_values, second_values))) \
            from None
    n1, n2 = first_values.size, second_values.size
    vp, vsv, density = (np.array(np.broadcast_to(a, (n1, n2)), dtype=float) for a in (vp, vsv, density))
    arrays = {"first_values": first_values, "second_values": second_values, "vp": vp, "vsv": vsv,
              "density": density, "acoustic_impedance": vp * density, "vp_vs": vp / vsv}
    for array in arrays.values():
        array.flags.writeable = False
    held = {**held, **{k: v for k, v in hold.items() if k != "rock.depth"}}
    return Template(first_name=first_name, second_name=second_name, **arrays,
                    depth=None if used_depth is None else float(used_depth), held=held,
                    frequency=float(model.frequency), angle=float(model.angle),
                    aspect_ratios=tuple(float(a) for a in alpha))


def _compute(model: model_file.Model, overrides: Dict[str, Any], varied: Tuple[str, str],
             values: Tuple[np.ndarray, np.ndarray], alpha: np.ndarray, share: np.ndarray, threads: int):
    """vp, vsv and density on the grid."""
    import tmatrix

    first_name, second_name = varied
    first_values, second_values = values
    pore_axis = next((axis for axis, key in enumerate(varied) if _FRACTION_KEY.match(key)), None)
    n1, n2 = first_values.size, second_values.size
    if pore_axis is None:
        overrides[first_name] = first_values[:, None]
        overrides[second_name] = second_values[None, :]
        evaluation = model_file.evaluate(model, overrides=overrides)
        fixed = dict(evaluation.fixed, threads=threads)
        result = tmatrix.compute(**_grid(evaluation.per_sample, (n1, n2)), **fixed)
        vp, vsv, density = result.vp, result.vsv, result.density
    else:
        # Pore shapes are one set per call: one call per value of the share.
        other = 1 - pore_axis
        other_name, other_values = (varied[other], (first_values, second_values)[other])
        pore_values = (first_values, second_values)[pore_axis]
        family = int(_FRACTION_KEY.match(varied[pore_axis]).group(1))  # type: ignore[union-attr]
        overrides[other_name] = other_values
        evaluation = model_file.evaluate(model, overrides=overrides)
        per_sample = _grid(evaluation.per_sample, other_values.shape)
        fixed = {k: v for k, v in evaluation.fixed.items() if k not in ("scenario", "aspect_ratios", "fractions")}
        columns = {name: np.empty((pore_values.size, other_values.size)) for name in ("vp", "vsv", "density")}
        for k, value in enumerate(pore_values):
            result = tmatrix.compute(**per_sample, aspect_ratios=alpha, fractions=_rescaled(share, family, value),
                                     threads=threads, **fixed)
            for name in columns:
                columns[name][k] = getattr(result, name)
        vp, vsv, density = (columns[n] if pore_axis == 0 else columns[n].T for n in ("vp", "vsv", "density"))

    return vp, vsv, density


def _at_grid_point(message: str, names: Tuple[str, str], values: Tuple[np.ndarray, np.ndarray]) -> str:
    """A message's "at index (i, j)" as the grid point it is."""
    found = _GRID_INDEX.search(message)
    if not found:
        return message
    i, j = int(found.group(1)), int(found.group(2))
    if i >= values[0].size or j >= values[1].size:
        return message
    return (message[:found.start()] + f" at {names[0]} = {values[0][i]:g}, {names[1]} = {values[1][j]:g}"
            + message[found.end():])


def _grid(per_sample: Mapping[str, np.ndarray], shape: Tuple[int, ...]) -> Dict[str, np.ndarray]:
    """The per-sample inputs on the full grid (evaluate broadcasts only what varies)."""
    return {name: np.ascontiguousarray(np.broadcast_to(values, shape)) for name, values in per_sample.items()}


def _rescaled(share: np.ndarray, family: int, value: float) -> np.ndarray:
    """Pore fractions with family ``family`` at ``value`` and the others scaled to keep the sum."""
    total = float(share.sum())
    rest = total - share[family]
    if not 0.0 <= value <= total:
        raise ValueError(f"pores.fractions[{family}] must lie in [0, {total:g}] (the sum of the fractions); "
                         f"got {value:g}")
    out = share * ((total - value) / rest) if rest > 0 else np.full_like(share, (total - value) / (share.size - 1))
    out[family] = value
    return out
