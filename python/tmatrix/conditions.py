"""Pore pressure and temperature from depth, for logs that record neither.

Both are conveniences for a first model, not measurements: a hydrostatic
pore pressure ignores overpressure and depletion, and a constant geothermal
gradient ignores the thermal conductivity of the layers. Use measured
pressures and temperatures where the well has them.

- :func:`hydrostatic_pressure`: p = p_surface + rho_w g (z - z_datum), or a
  pressure gradient [Pa/m] instead of the water density;
- :func:`geothermal_temperature`: T = T_surface + G (z - z_datum);
- :func:`overburden_stress`: the vertical stress, the weight of the water
  column and of the rock above (a density log integrated over depth), or a
  stress gradient.

Depths are true vertical depths [m], positive downwards; the datum is the
depth of the water table or sea level (onshore and offshore), or of the
ground surface, on the same depth axis. A depth above the datum raises
ValueError. NaN marks a missing sample (NaN result, one RuntimeWarning).
"""

from __future__ import annotations

from typing import Optional

import numpy as np
import numpy.typing as npt

from ._validation import (FloatArray, _require, as_arrays, nan_where_unphysical, require_finite, require_not_negative,
                          require_positive, scalar_if_0d, warn_nan)

__all__ = ["hydrostatic_pressure", "geothermal_temperature", "overburden_stress", "STANDARD_GRAVITY",
           "ATMOSPHERIC_PRESSURE"]

_NAN_REASON = "a missing depth or parameter, or a result beyond floating point"
#: Standard acceleration of gravity [m/s^2].
STANDARD_GRAVITY = 9.80665
#: Standard atmosphere [Pa].
ATMOSPHERIC_PRESSURE = 101325.0


def _below_datum(depth: npt.NDArray[np.float64], datum: npt.NDArray[np.float64]) -> None:
    # Compared, not subtracted: depth - datum overflows for finite depths far apart (1e308 and -1e300).
    above = np.asarray(depth < datum)
    _require("depth", np.broadcast_to(depth, above.shape), above,
             "not lie above the datum (depths are positive downwards, on the datum's axis)")


def hydrostatic_pressure(*, depth: npt.ArrayLike, datum: npt.ArrayLike = 0.0, water_density: npt.ArrayLike = 1030.0,
                         gradient: Optional[npt.ArrayLike] = None,
                         surface_pressure: npt.ArrayLike = ATMOSPHERIC_PRESSURE, check: bool = True) -> FloatArray:
    """Hydrostatic pore pressure at a depth [Pa].

    p = surface_pressure + water_density * g * (depth - datum), with
    g = 9.80665 m/s^2, or p = surface_pressure + gradient * (depth - datum)
    when ``gradient`` is given.

    Parameters
    ----------
    depth : array_like
        True vertical depth [m], positive downwards.
    datum : array_like, default 0
        Depth of the top of the water column [m] on the same axis (sea
        level or the water table), e.g. the kelly-bushing elevation when
        depths are measured from the kelly bushing.
    water_density : array_like, default 1030
        Mean density of the pore water column [kg/m^3] (1030: a brine of
        about 40 g/kg; fresh water 1000). Ignored when ``gradient`` is given.
    gradient : array_like, optional
        Pressure gradient [Pa/m] instead of the water density (e.g.
        10.0e3 Pa/m; 0.433 psi/ft = 9.79e3 Pa/m for fresh water, 0.465
        psi/ft = 10.52e3 Pa/m for a typical brine).
    surface_pressure : array_like, default 101325
        Pressure at the datum [Pa] (the atmosphere's).
    check : bool, default True
        Check the values; ``check=False`` computes whatever it is given.

    Returns
    -------
    numpy.ndarray or numpy.float64
        Pore pressure [Pa], of the broadcast shape of the arguments.

    Examples
    --------
    >>> from tmatrix.conditions import hydrostatic_pressure
    >>> hydrostatic_pressure(depth=[1000.0, 2000.0]) / 1e6    # [MPa]
    array([10.2021745, 20.303024 ])

    Raises
    ------
    TypeError
        Non-numeric arguments.
    ValueError
        Shapes that do not broadcast; with ``check=True``, a depth above the
        datum, a water density or gradient that is not positive, a negative
        surface pressure or any infinite value, naming the value and its index.
    """
    per_metre = {"water_density": water_density} if gradient is None else {"gradient": gradient}
    a = as_arrays(check, depth=depth, datum=datum, surface_pressure=surface_pressure, **per_metre)
    if check:
        for name in ("depth", "datum"):
            require_finite(name, a[name])
        require_not_negative("surface_pressure", a["surface_pressure"])
        require_positive(next(iter(per_metre)), a[next(iter(per_metre))])
        _below_datum(a["depth"], a["datum"])
    with np.errstate(all="ignore"):
        rate = a["gradient"] if gradient is not None else a["water_density"] * STANDARD_GRAVITY
        pressure = nan_where_unphysical(a["surface_pressure"] + rate * (a["depth"] - a["datum"]), nonnegative=False)
    warn_nan("hydrostatic_pressure", [np.asarray(pressure)], _NAN_REASON)
    return scalar_if_0d(pressure)


def geothermal_temperature(*, depth: npt.ArrayLike, datum: npt.ArrayLike = 0.0,
                           surface_temperature: npt.ArrayLike = 15.0, gradient: npt.ArrayLike = 0.03,
                           check: bool = True) -> FloatArray:
    """Temperature at a depth from a constant geothermal gradient [degC].

    T = surface_temperature + gradient * (depth - datum).

    Parameters
    ----------
    depth : array_like
        True vertical depth [m], positive downwards.
    datum : array_like, default 0
        Depth of the surface where ``surface_temperature`` holds [m], on the
        same axis (the ground surface onshore, the sea floor offshore).
    surface_temperature : array_like, default 15
        Temperature at the datum [degC].
    gradient : array_like, default 0.03
        Geothermal gradient [degC/m] (0.03 = 30 degC/km, a common average;
        sedimentary basins range from about 0.015 to 0.05).
    check : bool, default True
        Check the values; ``check=False`` computes whatever it is given.

    Returns
    -------
    numpy.ndarray or numpy.float64
        Temperature [degC], of the broadcast shape of the arguments.

    Raises
    ------
    TypeError
        Non-numeric arguments.
    ValueError
        Shapes that do not broadcast; with ``check=True``, a depth above the
        datum, a negative gradient, a surface temperature below -273.15 degC
        or any infinite value, naming the value and its index.
    """
    a = as_arrays(check, depth=depth, datum=datum, surface_temperature=surface_temperature, gradient=gradient)
    if check:
        for name in ("depth", "datum"):
            require_finite(name, a[name])
        require_not_negative("gradient", a["gradient"])
        require_finite("surface_temperature", a["surface_temperature"])
        _require("surface_temperature", a["surface_temperature"], a["surface_temperature"] < -273.15,
                 "not lie below absolute zero (-273.15 degC)")
        _below_datum(a["depth"], a["datum"])
    with np.errstate(all="ignore"):
        temperature = nan_where_unphysical(a["surface_temperature"] + a["gradient"] * (a["depth"] - a["datum"]),
                                           nonnegative=False)
    warn_nan("geothermal_temperature", [np.asarray(temperature)], _NAN_REASON)
    return scalar_if_0d(temperature)


def overburden_stress(*, depth: npt.ArrayLike, density: Optional[npt.ArrayLike] = None,
                      gradient: Optional[npt.ArrayLike] = None, air_gap: npt.ArrayLike = 0.0,
                      water_depth: npt.ArrayLike = 0.0, water_density: npt.ArrayLike = 1030.0,
                      shallow_density: Optional[npt.ArrayLike] = None,
                      surface_pressure: npt.ArrayLike = ATMOSPHERIC_PRESSURE, check: bool = True) -> FloatArray:
    """Vertical (overburden) stress at a depth [Pa]: the confining pressure of the rock in a well.

    The depth axis starts at the log's reference (the rig floor or kelly
    bushing, say); ``air_gap`` below it lies the sea surface (or the ground
    onshore, where ``water_depth`` is 0), and ``water_depth`` below that the
    sea floor. Two ways:

    - from ``density``, the bulk density along the depth axis (a density
      log): S(z) = surface_pressure + water_density g water_depth
      + g * integral of the density from the sea floor to z. The integral is
      the trapezoidal rule between samples; from the sea floor to the first
      sample the density is ``shallow_density`` (by default the first valid
      sample's); missing samples (NaN) are bridged linearly in depth;
    - from ``gradient`` [Pa/m]: S(z) = surface_pressure + water_density g
      water_depth + gradient (z - air_gap - water_depth).

    Parameters
    ----------
    depth : array_like
        True vertical depth [m], positive downwards from the log's reference.
        With ``density``: increasing along the last axis (a log, or a grid
        with its vertical axis last), and no sample above the sea floor.
    density : array_like, optional
        Bulk density [kg/m^3] at every depth (broadcasting with ``depth``,
        the depth axis last).
    gradient : array_like, optional
        Overburden gradient below the sea floor [Pa/m] (e.g. 22.6e3 Pa/m,
        1 psi/ft, for a rock of mean density 2300 kg/m^3). Give either
        ``density`` or ``gradient``.
    air_gap : array_like, default 0
        Depth of the sea surface (or of the ground onshore) on the depth axis [m].
    water_depth : array_like, default 0
        Thickness of the water column [m] (0 onshore).
    water_density : array_like, default 1030
        Density of the sea water [kg/m^3].
    shallow_density : array_like, optional
        Bulk density [kg/m^3] between the sea floor and the first sample of
        ``density``.
    surface_pressure : array_like, default 101325
        Pressure at the sea surface or ground [Pa] (the atmosphere's, so that
        the effective stress against :func:`hydrostatic_pressure` is the
        weight of the rock and water alone).
    check : bool, default True
        Check the values.

    Returns
    -------
    numpy.ndarray or numpy.float64
        The vertical stress [Pa], of the broadcast shape.

    Raises
    ------
    ValueError
        Both or neither of ``density`` and ``gradient``; with ``check=True``,
        a depth above the sea floor, depths that do not increase along the
        last axis (with ``density``), a density, gradient or thickness that
        is negative or infinite, naming the value and its index.

    Examples
    --------
    >>> import numpy as np
    >>> from tmatrix.conditions import overburden_stress
    >>> z = np.array([1000.0, 1500.0, 2000.0])                # [m] below the rig floor
    >>> s = overburden_stress(depth=z, density=[2200.0, 2300.0, 2400.0], air_gap=25.0, water_depth=100.0)
    >>> (s / 1e6).round(3)                                    # [MPa]
    array([19.989, 31.022, 42.545])
    >>> (overburden_stress(depth=z, gradient=22.6e3) / 1e6).round(3)
    array([22.701, 34.001, 45.301])
    """
    if (density is None) == (gradient is None):
        raise ValueError("give the overburden either as density (a density log over depth) or as gradient [Pa/m]")
    per_metre = {"density": density} if density is not None else {"gradient": gradient}
    extra = {"shallow_density": shallow_density} if shallow_density is not None else {}
    a = as_arrays(check, depth=depth, air_gap=air_gap, water_depth=water_depth, water_density=water_density,
                  surface_pressure=surface_pressure, **per_metre, **extra)
    if check:
        require_finite("depth", a["depth"])
        for name in ("air_gap", "water_depth", "water_density", "surface_pressure") + tuple(per_metre) + tuple(extra):
            require_not_negative(name, a[name])
        floor = np.asarray(a["air_gap"] + a["water_depth"])
        _require("depth", np.broadcast_to(a["depth"], np.broadcast_shapes(a["depth"].shape, floor.shape)),
                 np.asarray(a["depth"] < floor), "not lie above the sea floor (or the ground): air_gap + water_depth")
    g = STANDARD_GRAVITY
    with np.errstate(all="ignore"):
        floor = a["air_gap"] + a["water_depth"]
        top = a["surface_pressure"] + a["water_density"] * g * a["water_depth"]
        if gradient is not None:
            stress = top + a["gradient"] * (a["depth"] - floor)
        else:
            stress = top + g * _integrated_density(a["depth"], a["density"], floor, a.get("shallow_density"),
                                                   check)
        stress = nan_where_unphysical(np.asarray(stress, dtype=np.float64), nonnegative=False)
    warn_nan("overburden_stress", [np.asarray(stress)], _NAN_REASON)
    return scalar_if_0d(stress)


def _integrated_density(depth: npt.NDArray[np.float64], density: npt.NDArray[np.float64],
                        floor: npt.NDArray[np.float64], shallow: Optional[npt.NDArray[np.float64]],
                        check: bool) -> npt.NDArray[np.float64]:
    """The integral of the density [kg/m^2] from the sea floor to every depth, the depth on the last axis."""
    shape = np.broadcast_shapes(depth.shape, density.shape)
    if len(shape) == 0:
        shape = (1,)
    z = np.broadcast_to(depth, shape).astype(np.float64)
    rho = np.array(np.broadcast_to(density, shape), dtype=np.float64)
    if check and shape[-1] > 1:
        steps = np.diff(z, axis=-1)
        _require("depth", steps, ~(steps > 0.0), "increase along the last axis (with density)")
    # Missing densities bridged linearly in depth, per column.
    columns_z, columns_rho = z.reshape(-1, shape[-1]), rho.reshape(-1, shape[-1])
    first = np.full(columns_rho.shape[0], np.nan)
    for row, (zc, rc) in enumerate(zip(columns_z, columns_rho)):
        valid = np.isfinite(rc)
        if valid.any():
            if not valid.all():
                rc[~valid] = np.interp(zc[~valid], zc[valid], rc[valid])
            first[row] = rc[0]
    rho = columns_rho.reshape(shape)
    top_density = first.reshape(shape[:-1]) if shallow is None else np.broadcast_to(shallow, shape[:-1])
    floor_b = np.broadcast_to(floor, shape[:-1]) if np.ndim(floor) < len(shape) else np.asarray(floor)[..., 0]
    above = top_density * (z[..., 0] - floor_b)
    layers = 0.5 * (rho[..., 1:] + rho[..., :-1]) * np.diff(z, axis=-1)
    total = np.concatenate([above[..., None], above[..., None] + np.cumsum(layers, axis=-1)], axis=-1)
    return total.reshape(np.broadcast_shapes(depth.shape, density.shape)) if depth.ndim or density.ndim else total[0]
