"""Pore pressure and temperature from depth, for logs that record neither.

Both are conveniences for a first model, not measurements: a hydrostatic
pore pressure ignores overpressure and depletion, and a constant geothermal
gradient ignores the thermal conductivity of the layers. Use measured
pressures and temperatures where the well has them.

- :func:`hydrostatic_pressure`: p = p_surface + rho_w g (z - z_datum), or a
  pressure gradient [Pa/m] instead of the water density;
- :func:`geothermal_temperature`: T = T_surface + G (z - z_datum).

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

__all__ = ["hydrostatic_pressure", "geothermal_temperature", "STANDARD_GRAVITY", "ATMOSPHERIC_PRESSURE"]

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
