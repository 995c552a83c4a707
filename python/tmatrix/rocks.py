"""The mineral host of a rock, mixed from the volume fractions of its minerals.

A log gives mineral volumes (VSH, or calcite, dolomite, quartz and clay
fractions); the model wants one isotropic host per sample. The functions
here mix any number of minerals per sample by their volume fractions of the
solid [-], with the classical averages and bounds (Mavko, Mukerji & Dvorkin,
*The Rock Physics Handbook*, 2nd ed., 2009, sections 4.1 and 4.2):

- :func:`voigt_average` (upper bound) and :func:`reuss_average` (lower
  bound), and their mean :func:`hill_average`, the usual estimate for a
  mineral mix;
- :func:`hashin_shtrikman_bounds`, the narrowest bounds for an isotropic mix
  whose geometry is unknown, in Berryman's form for any number of phases,
  and :func:`hashin_shtrikman_average`, their mean;
- :func:`mix_minerals`, any of these by name.

Each returns a :class:`MineralMix` (bulk and shear modulus [Pa], density
[kg/m^3], each of the broadcast shape of the inputs) whose
:meth:`~MineralMix.as_kwargs` feeds :func:`tmatrix.compute`; the density is
the volume average in every case. Minerals are :class:`tmatrix.materials.Mineral`
records (or anything with ``bulk_modulus``, ``shear_modulus`` and
``density``, scalars or per-sample arrays); fractions are a sequence of
array_like in the order of the minerals, or a dict mineral name -> array_like::

    from tmatrix.materials import CALCITE, CLAY, QUARTZ
    from tmatrix.rocks import hill_average

    host = hill_average(minerals=[QUARTZ, CLAY], fractions={"quartz": 1 - vsh, "clay": vsh})
    tmatrix.compute(**host.as_kwargs(), ...)

Fractions that add up to 1 within 1e-3 are rescaled to add up to 1 exactly
(logs are rounded); a larger misfit raises ValueError. NaN in a fraction or
a mineral property marks a missing sample: its results are NaN, with one
RuntimeWarning per call.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, Mapping, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._validation import (FloatArray, _as_flag, components_and_parts, missing_samples, nan_where_unphysical,
                          scalar_if_0d, sections_of, sum_first_axis, warn_nan)

__all__ = [
    "MineralMix",
    "HashinShtrikmanBounds",
    "voigt_average",
    "reuss_average",
    "hill_average",
    "hashin_shtrikman_bounds",
    "hashin_shtrikman_average",
    "mix_minerals",
    "MIXING_METHODS",
]

#: The names :func:`mix_minerals` takes.
MIXING_METHODS = ("voigt", "reuss", "hill", "hashin_shtrikman_upper", "hashin_shtrikman_lower",
                  "hashin_shtrikman_average")

Minerals = Union[Sequence[object], Mapping[str, object]]
Fractions = Union[Sequence[npt.ArrayLike], Mapping[str, npt.ArrayLike]]
_Floats = npt.NDArray[np.float64]
_FIELDS = ("bulk_modulus", "shear_modulus", "density")
_NAN_REASON = "a missing fraction or mineral property, or moduli beyond floating point"


@dataclass(frozen=True, eq=False)
class MineralMix:
    """The isotropic mineral host of a rock, per sample.

    Attributes
    ----------
    bulk_modulus, shear_modulus : numpy.ndarray or numpy.float64
        Bulk and shear modulus [Pa].
    density : numpy.ndarray or numpy.float64
        Density [kg/m^3], the volume average of the minerals'.
    """

    bulk_modulus: FloatArray
    shear_modulus: FloatArray
    density: FloatArray

    def as_kwargs(self) -> Dict[str, FloatArray]:
        """The host as keyword arguments of :func:`tmatrix.compute`.

        Returns
        -------
        dict
            ``mineral_bulk_modulus`` [Pa], ``mineral_shear_modulus`` [Pa] and
            ``mineral_density`` [kg/m^3].
        """
        return {"mineral_bulk_modulus": self.bulk_modulus, "mineral_shear_modulus": self.shear_modulus,
                "mineral_density": self.density}


@dataclass(frozen=True, eq=False)
class HashinShtrikmanBounds:
    """Lower and upper Hashin-Shtrikman bounds of a mineral mix.

    Attributes
    ----------
    lower, upper : MineralMix
        The bounds on the bulk and shear modulus [Pa]; both carry the volume
        average density [kg/m^3].
    """

    lower: MineralMix
    upper: MineralMix

    def average(self) -> MineralMix:
        """The mean of the two bounds (bulk and shear modulus [Pa], density [kg/m^3])."""
        with np.errstate(all="ignore"):
            bulk = 0.5 * np.asarray(self.lower.bulk_modulus) + 0.5 * np.asarray(self.upper.bulk_modulus)
            shear = 0.5 * np.asarray(self.lower.shear_modulus) + 0.5 * np.asarray(self.upper.shear_modulus)
        bulk, shear = nan_where_unphysical(bulk), nan_where_unphysical(shear)
        return MineralMix(bulk_modulus=scalar_if_0d(bulk), shear_modulus=scalar_if_0d(shear),
                          density=self.lower.density)


def _stack(minerals: Minerals, fractions: Fractions, check: bool) -> Tuple[Dict[str, _Floats], _Floats, _Floats]:
    """Mineral properties and fractions, each (k, *shape); the mask of missing samples (shape)."""
    check = _as_flag("check", check)
    _, props, parts = components_and_parts("minerals", minerals, "fractions", fractions, _FIELDS, check)
    return props, parts, missing_samples(props, parts)


def _finish(function: str, bulk: _Floats, shear: _Floats, density: _Floats, missing: _Floats,
            warn: bool = True) -> MineralMix:
    bulk, shear, density = (nan_where_unphysical(np.where(missing, np.nan, v)) for v in (bulk, shear, density))
    if warn:
        warn_nan(function, [bulk, shear, density], _NAN_REASON, stacklevel=4)
    return MineralMix(bulk_modulus=scalar_if_0d(bulk), shear_modulus=scalar_if_0d(shear),
                      density=scalar_if_0d(density))


def _all_fields(mix: MineralMix):
    return [np.asarray(mix.bulk_modulus), np.asarray(mix.shear_modulus), np.asarray(mix.density)]


def _weighted(parts: _Floats, values: _Floats) -> _Floats:
    # Absent minerals add nothing, even where their value is infinite or NaN.
    with np.errstate(all="ignore"):
        return sum_first_axis(np.where(parts > 0.0, parts * values, 0.0))


def _harmonic(parts: _Floats, values: _Floats) -> _Floats:
    """(sum f / m)^-1, with absent phases skipped; 0 where a present phase has m = 0."""
    with np.errstate(all="ignore"):
        compliance = sum_first_axis(np.where(parts > 0.0, parts / values, 0.0))
        return 1.0 / compliance


def _voigt_reuss(props: Dict[str, _Floats], parts: _Floats) -> Tuple[_Floats, _Floats, _Floats, _Floats]:
    k, mu = props["bulk_modulus"], props["shear_modulus"]
    return _weighted(parts, k), _weighted(parts, mu), _harmonic(parts, k), _harmonic(parts, mu)


def voigt_average(*, minerals: Minerals, fractions: Fractions, check: bool = True) -> MineralMix:
    """Voigt average (iso-strain upper bound) of a mineral mix: K = sum f_i K_i, mu = sum f_i mu_i.

    Parameters
    ----------
    minerals : sequence of Mineral, or dict name -> Mineral
        The minerals; any record with ``bulk_modulus`` [Pa], ``shear_modulus``
        [Pa] and ``density`` [kg/m^3] (scalars or arrays), not negative.
    fractions : sequence of array_like, or dict name -> array_like
        Volume fraction of each mineral in the solid [-], each in [0, 1],
        adding up to 1 within 1e-3 (then rescaled to 1). A dict is keyed by
        the minerals' names.
    check : bool, default True
        Check the values; ``check=False`` mixes whatever it is given.

    Returns
    -------
    MineralMix
        Bulk and shear modulus [Pa] and density [kg/m^3] of the broadcast
        shape of every fraction and mineral property.

    Raises
    ------
    TypeError
        A mineral without the three properties, or non-numeric values.
    ValueError
        With ``check=True``: a negative or infinite property, a fraction
        outside [0, 1], fractions that do not add up to 1 (naming the sum
        and its index); always: names of ``fractions`` that do not match the
        minerals, a count that differs, shapes that do not broadcast.
    """
    props, parts, missing = _stack(minerals, fractions, check)
    k_v, mu_v, _, _ = _voigt_reuss(props, parts)
    return _finish("voigt_average", k_v, mu_v, _weighted(parts, props["density"]), missing)


@sections_of(voigt_average)
def reuss_average(*, minerals: Minerals, fractions: Fractions, check: bool = True) -> MineralMix:
    """Reuss average (iso-stress lower bound) of a mineral mix: 1/K = sum f_i / K_i, likewise mu.

    A present mineral with a zero modulus makes that modulus zero.
    """
    props, parts, missing = _stack(minerals, fractions, check)
    _, _, k_r, mu_r = _voigt_reuss(props, parts)
    return _finish("reuss_average", k_r, mu_r, _weighted(parts, props["density"]), missing)


@sections_of(voigt_average)
def hill_average(*, minerals: Minerals, fractions: Fractions, check: bool = True) -> MineralMix:
    """Voigt-Reuss-Hill average of a mineral mix: the mean of the Voigt and Reuss moduli.

    Hill (1952); the customary estimate of a mineral mix's moduli.

    Examples
    --------
    >>> from tmatrix.materials import CLAY, QUARTZ
    >>> from tmatrix.rocks import hill_average
    >>> mix = hill_average(minerals=[QUARTZ, CLAY], fractions=[0.8, 0.2])
    >>> print(f"{mix.bulk_modulus / 1e9:.2f} GPa, {mix.shear_modulus / 1e9:.2f} GPa, {mix.density:.0f} kg/m^3")
    32.95 GPa, 28.99 GPa, 2640 kg/m^3
    """
    props, parts, missing = _stack(minerals, fractions, check)
    k_v, mu_v, k_r, mu_r = _voigt_reuss(props, parts)
    with np.errstate(all="ignore"):
        k_h, mu_h = 0.5 * (k_v + k_r), 0.5 * (mu_v + mu_r)
    return _finish("hill_average", k_h, mu_h, _weighted(parts, props["density"]),
                   missing)


def _zeta(k: _Floats, mu: _Floats) -> _Floats:
    # mu/6 (9K + 8mu)/(K + 2mu); zero for a phase without shear stiffness.
    with np.errstate(all="ignore"):
        return np.where(mu > 0.0, mu / 6.0 * (9.0 * k + 8.0 * mu) / (k + 2.0 * mu), 0.0)


def _hs_bulk(parts: _Floats, k: _Floats, z: _Floats) -> _Floats:
    """Lambda(z) = (sum f / (K + 4z/3))^-1 - 4z/3."""
    return _harmonic(parts, k + 4.0 / 3.0 * z) - 4.0 / 3.0 * z


def _hs_shear(parts: _Floats, mu: _Floats, z: _Floats) -> _Floats:
    """Gamma(z) = (sum f / (mu + z))^-1 - z."""
    return _harmonic(parts, mu + z) - z


def hashin_shtrikman_bounds(*, minerals: Minerals, fractions: Fractions,
                            check: bool = True) -> HashinShtrikmanBounds:
    """Hashin-Shtrikman bounds of a mineral mix of any number of minerals.

    Berryman's form (Mavko, Mukerji & Dvorkin 2009, section 4.2; Berryman
    1995): with the largest and smallest moduli among the minerals present
    in the sample (fraction above 0),

        K_HS+ = Lambda(mu_max),   K_HS- = Lambda(mu_min),
        mu_HS+ = Gamma(zeta(K_max, mu_max)),   mu_HS- = Gamma(zeta(K_min, mu_min)),
        Lambda(z) = (sum f_i / (K_i + 4z/3))^-1 - 4z/3,
        Gamma(z) = (sum f_i / (mu_i + z))^-1 - z,
        zeta(K, mu) = mu/6 (9K + 8mu) / (K + 2mu).

    For two minerals of which one is stiffer in both moduli these are the
    classical two-phase bounds; otherwise they are Walpole's bounds. They
    always lie between the Reuss and Voigt averages. A mineral with zero
    shear modulus (a fluid) makes the lower shear bound zero. Arguments and
    errors as for :func:`voigt_average`.

    Returns
    -------
    HashinShtrikmanBounds
        ``lower`` and ``upper`` (each a :class:`MineralMix` with the volume
        average density); ``average()`` gives their mean.
    """
    props, parts, missing = _stack(minerals, fractions, check)
    lower, upper = _hs(props, parts, missing)
    warn_nan("hashin_shtrikman_bounds", _all_fields(lower) + _all_fields(upper), _NAN_REASON)
    return HashinShtrikmanBounds(lower=lower, upper=upper)


def _hs(props: Dict[str, _Floats], parts: _Floats, missing: _Floats) -> Tuple[MineralMix, MineralMix]:
    k, mu = props["bulk_modulus"], props["shear_modulus"]
    present = parts > 0.0
    k_max = np.where(present, k, -np.inf).max(axis=0)
    k_min = np.where(present, k, np.inf).min(axis=0)
    mu_max = np.where(present, mu, -np.inf).max(axis=0)
    mu_min = np.where(present, mu, np.inf).min(axis=0)
    density = _weighted(parts, props["density"])
    with np.errstate(all="ignore"):  # samples with no mineral present are missing ones
        upper = (_hs_bulk(parts, k, mu_max), _hs_shear(parts, mu, _zeta(k_max, mu_max)))
        lower = (_hs_bulk(parts, k, mu_min), _hs_shear(parts, mu, _zeta(k_min, mu_min)))
    return (_finish("hashin_shtrikman_bounds", *lower, density, missing, warn=False),
            _finish("hashin_shtrikman_bounds", *upper, density, missing, warn=False))


@sections_of(voigt_average)
def hashin_shtrikman_average(*, minerals: Minerals, fractions: Fractions, check: bool = True) -> MineralMix:
    """The mean of the Hashin-Shtrikman bounds (:func:`hashin_shtrikman_bounds`) of a mineral mix."""
    return hashin_shtrikman_bounds(minerals=minerals, fractions=fractions, check=check).average()


def mix_minerals(*, minerals: Minerals, fractions: Fractions, method: str = "hill",
                 check: bool = True) -> MineralMix:
    """A mineral mix by the averaging method named.

    Parameters
    ----------
    minerals, fractions, check
        As for :func:`voigt_average`.
    method : str, default "hill"
        One of ``"voigt"``, ``"reuss"``, ``"hill"``, ``"hashin_shtrikman_upper"``,
        ``"hashin_shtrikman_lower"``, ``"hashin_shtrikman_average"``.

    Returns
    -------
    MineralMix
        Bulk and shear modulus [Pa] and density [kg/m^3].

    Raises
    ------
    ValueError
        An unknown method, and the errors of :func:`voigt_average`.
    """
    if not isinstance(method, str):
        raise TypeError(f"method must be a string; got {type(method).__name__} {method!r}")
    if method == "voigt":
        return voigt_average(minerals=minerals, fractions=fractions, check=check)
    if method == "reuss":
        return reuss_average(minerals=minerals, fractions=fractions, check=check)
    if method == "hill":
        return hill_average(minerals=minerals, fractions=fractions, check=check)
    if method in ("hashin_shtrikman_upper", "hashin_shtrikman_lower", "hashin_shtrikman_average"):
        props, parts, missing = _stack(minerals, fractions, check)
        lower, upper = _hs(props, parts, missing)
        bounds = HashinShtrikmanBounds(lower=lower, upper=upper)
        mix = {"hashin_shtrikman_upper": upper, "hashin_shtrikman_lower": lower}.get(method)
        if mix is None:
            mix = bounds.average()
        warn_nan("mix_minerals", _all_fields(mix), _NAN_REASON)  # for the bound returned only
        return mix
    raise ValueError(f"method must be one of {', '.join(MIXING_METHODS)}; got {method!r}")
