"""Mixtures of pore fluids by saturation.

How the phases share the pores decides the mixture's bulk modulus (Mavko &
Mukerji, "Bounds on low-frequency seismic velocities in partially saturated
rocks", Geophysics 63, 918-924, 1998):

- :func:`wood_mixture`: the phases are mixed finely enough that the fluid
  pressure equalises during a wave period (uniform saturation): the Reuss
  average of the moduli, Wood (1955);
- :func:`voigt_fluid_mixture`: the patchy limit, where each patch keeps its
  own pressure: the Voigt average, an upper bound;
- :func:`brie_mixture`: Brie et al. (1995)'s empirical law between the two,
  for gas with liquids, with an exponent fitted to field data (3 is
  typical; 1 gives the Voigt average of the gas and the liquid, and larger
  exponents give softer mixtures).

In every case the density is the saturation-weighted average, the velocity
is sqrt(K / density), and the viscosity follows the Arrhenius rule
ln(eta) = sum S_i ln(eta_i) (the Grunberg-Nissan rule without interaction
terms, by volume fractions). That rule is only an estimate for immiscible
phases, whose flow depends on relative permeability; it keeps the mixture's
viscosity between its phases' and equal to a phase's where that phase fills
the pores.

Fluids are :class:`FluidProperties` records (from :func:`brine_properties`
and the other fluid functions) or :class:`tmatrix.materials.Fluid` records,
given as a sequence or a dict name -> record; saturations as a sequence of
array_like in the same order or a dict with the same names. Saturations must
lie in [0, 1] and add up to 1 within 1e-3 (they are then rescaled to add up
to 1 exactly). NaN marks a missing sample: NaN results for it and one
RuntimeWarning per call.
"""

from __future__ import annotations

from typing import Mapping, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from .._validation import (_as_flag, _as_real_array, _broadcast_shape, components_and_parts, missing_samples,
                           nan_where_unphysical, require_positive, scalar_if_0d, sections_of, sum_first_axis,
                           warn_nan)
from ._records import FluidProperties

__all__ = ["wood_mixture", "voigt_fluid_mixture", "brie_mixture"]

Fluids = Union[Sequence[object], Mapping[str, object]]
Saturations = Union[Sequence[npt.ArrayLike], Mapping[str, npt.ArrayLike]]
_Floats = npt.NDArray[np.float64]
_FIELDS = ("bulk_modulus", "density", "viscosity")


def _stack(fluids: Fluids, saturations: Saturations, check: bool):
    check = _as_flag("check", check)
    names, props, parts = components_and_parts("fluids", fluids, "saturations", saturations, _FIELDS, check)
    return names, props, parts, missing_samples(props, parts)


def _present(parts: _Floats, values: _Floats, fill: float = 0.0) -> _Floats:
    # A phase that is absent from a sample adds nothing to it, whatever its value.
    return np.where(parts > 0.0, values, fill)


def _reuss(parts: _Floats, moduli: _Floats) -> _Floats:
    with np.errstate(all="ignore"):
        return 1.0 / sum_first_axis(_present(parts, parts / moduli))


def _finish(function: str, bulk: _Floats, props, parts: _Floats, missing: _Floats) -> FluidProperties:
    with np.errstate(all="ignore"):
        density = sum_first_axis(_present(parts, parts * props["density"]))
        log_viscosity = sum_first_axis(_present(parts, parts * np.log(props["viscosity"])))
        velocity = np.sqrt(bulk / density)
        viscosity = np.exp(log_viscosity)
    # A mixture without sound speed (no density, or no stiffness and no density) has none.
    fields = [nan_where_unphysical(np.where(missing, np.nan, v)) for v in (density, bulk, velocity, viscosity)]
    warn_nan(function, fields, "a missing saturation or fluid property, or no sound speed from these properties",
             stacklevel=4)
    density, bulk, velocity, viscosity = (scalar_if_0d(v) for v in fields)
    return FluidProperties(density=density, bulk_modulus=bulk, velocity=velocity, viscosity=viscosity)


def wood_mixture(*, fluids: Fluids, saturations: Saturations, check: bool = True) -> FluidProperties:
    """Uniformly mixed pore fluids (Wood, 1955): 1/K = sum S_i / K_i.

    Parameters
    ----------
    fluids : sequence or dict name -> record
        The phases: :class:`FluidProperties` or :class:`tmatrix.materials.Fluid`
        records (anything with ``bulk_modulus`` [Pa], ``density`` [kg/m^3]
        and ``viscosity`` [cP], scalars or arrays), not negative.
    saturations : sequence of array_like, or dict name -> array_like
        Saturation of each phase [-], each in [0, 1], adding up to 1 within
        1e-3. A dict is keyed by the names of ``fluids`` (the dict's keys,
        or the records' ``name`` attributes, or their positions).
    check : bool, default True
        Check the values; ``check=False`` mixes whatever it is given.

    Returns
    -------
    FluidProperties
        Density [kg/m^3], bulk modulus [Pa], velocity sqrt(K/density) [m/s]
        and viscosity [cP] (Arrhenius rule, see the module notes), each of the
        broadcast shape of all saturations and properties.

    Raises
    ------
    TypeError
        A fluid without the three properties, or non-numeric values.
    ValueError
        With ``check=True``: a negative or infinite property, a saturation
        outside [0, 1], saturations that do not add up to 1 (naming the sum
        and its index); always: names that do not match, counts that
        differ, shapes that do not broadcast.
    """
    _, props, parts, missing = _stack(fluids, saturations, check)
    return _finish("wood_mixture", _reuss(parts, props["bulk_modulus"]), props, parts, missing)


@sections_of(wood_mixture)
def voigt_fluid_mixture(*, fluids: Fluids, saturations: Saturations, check: bool = True) -> FluidProperties:
    """Patchy saturation limit: K = sum S_i K_i, the upper bound of a fluid mixture's modulus."""
    _, props, parts, missing = _stack(fluids, saturations, check)
    with np.errstate(all="ignore"):
        bulk = sum_first_axis(_present(parts, parts * props["bulk_modulus"]))
    return _finish("voigt_fluid_mixture", bulk, props, parts, missing)


def _gas_phase(names: Tuple[str, ...], gas: Optional[Union[str, int]], moduli: _Floats) -> _Floats:
    """Index of the gas phase, per sample (shape of one modulus array)."""
    if gas is None:
        # The softest phase, sample by sample: the gas wherever there is one.
        return np.argmin(np.where(np.isnan(moduli), np.inf, moduli), axis=0)
    if isinstance(gas, (bool, np.bool_)):
        raise TypeError(f"gas must be the name or position of the gas phase; got {gas!r}")
    if isinstance(gas, (int, np.integer)):
        if not -len(names) <= int(gas) < len(names):
            raise ValueError(f"gas must be a position among the {len(names)} fluids; got {int(gas)}")
        index = int(gas) % len(names)
    elif isinstance(gas, str):
        if gas not in names:
            raise ValueError(f"gas must name one of the fluids {', '.join(names)}; got {gas!r}")
        index = names.index(gas)
    else:
        raise TypeError(f"gas must be the name or position of the gas phase; got {type(gas).__name__}")
    return np.full(moduli.shape[1:], index)


def brie_mixture(*, fluids: Fluids, saturations: Saturations, gas: Optional[Union[str, int]] = None,
                 exponent: npt.ArrayLike = 3.0, check: bool = True) -> FluidProperties:
    """Patchy mixing of gas and liquids after Brie et al. (1995).

    K = (K_liquid - K_gas) (1 - S_gas)^e + K_gas, where K_liquid is the Wood
    mixture of the liquid phases (all but the gas) and e the exponent. Brie,
    Pampuri, Marsala & Meazza, "Shear sonic interpretation in gas-bearing
    sands", SPE 30595 (1995).

    Parameters
    ----------
    fluids, saturations, check
        As for :func:`wood_mixture`.
    gas : str or int, optional
        Name or position of the gas phase among ``fluids``. By default, in
        each sample, the phase with the smallest bulk modulus (the gas
        wherever there is one).
    exponent : array_like, default 3
        Brie's exponent e [-], positive; broadcasts with the saturations.
        e = 1 gives the Voigt average of the liquid and the gas; the mixture
        softens as e grows (toward the gas's modulus).

    Returns
    -------
    FluidProperties
        As for :func:`wood_mixture`.

    Raises
    ------
    ValueError
        A ``gas`` that names no phase, an exponent that is not positive, and
        the errors of :func:`wood_mixture`.
    """
    check = _as_flag("check", check)
    e = _as_real_array("exponent", exponent)
    names, props, parts, missing = _stack(fluids, saturations, check)
    shape = _broadcast_shape({"saturations": parts[0], "exponent": e})
    if check:
        require_positive("exponent", e)

    def stacked(a: _Floats) -> _Floats:
        # (k, *s) to (k, *shape): the phase axis stays first, the rest broadcasts.
        padded = a.reshape((a.shape[0],) + (1,) * (len(shape) + 1 - a.ndim) + a.shape[1:])
        return np.broadcast_to(padded, (len(names),) + shape)

    moduli = stacked(props["bulk_modulus"])
    parts_b = stacked(parts)
    gas_index = _gas_phase(names, gas, moduli)
    is_gas = np.arange(len(names)).reshape((-1,) + (1,) * len(shape)) == gas_index
    s_gas = sum_first_axis(np.where(is_gas, parts_b, 0.0))
    k_gas = np.take_along_axis(moduli, gas_index[None], axis=0)[0]
    liquid_parts = np.where(is_gas, 0.0, parts_b)
    with np.errstate(all="ignore"):
        k_liquid = _reuss(liquid_parts / (1.0 - s_gas), moduli)
        bulk = np.where(s_gas < 1.0, (k_liquid - k_gas) * (1.0 - s_gas) ** e + k_gas, k_gas)
    props_b = {k: stacked(v) for k, v in props.items()}
    return _finish("brie_mixture", bulk, props_b, parts_b, np.broadcast_to(missing, shape) | np.isnan(e))
