"""The calibration problem: free parameters, priors, the model as a function of them, and the cap's cells.

A :class:`Problem` holds every sample's fixed inputs as flat arrays, the
measured targets with their weights, the free parameters with their bounds
and priors, and evaluates the weighted residuals of any samples at any
parameter values with one call of the batch core.

The model caps a family's concentration: an entry (a family's connected or
isolated, randomly oriented or aligned part) whose share w f of the porosity
satisfies w f phi^2 > alpha holds alpha / 2 of the rock instead of w f phi.
Where a free parameter crosses that line the velocities jump, so the misfit
has separate valleys on either side of it. The line is known before any
evaluation: :class:`CellMap` cuts the box of the bounds into the cells it
bounds, and maps the unit cube onto each cell, so that a grid and a local
solver can work inside one smooth piece of the response at a time.
"""

from __future__ import annotations

import itertools
import math
import re
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .. import _core
from .._compute import STRESS_INPUTS
from .._validation import _as_real_array

PER_SAMPLE = ("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density", "fluid_bulk_modulus",
              "fluid_density", "permeability", "viscosity", "porosity", "connected", "aligned", "frequency", "angle")
SHAPE_KEYS = ("aspect_ratios", "fractions", "scenario")
#: Per-sample inputs of a stress law (tmatrix.compute's), each optional.
STRESS_PER_SAMPLE = STRESS_INPUTS

_WAVE = {"vp": 0, "vs": 1, "vsv": 1, "vsh": 2}  # columns of the core's wave velocities
_PARAMETER = re.compile(r"^\s*(fraction|aspect_ratio)\s*\[\s*([^\]]+?)\s*\]\s*$|^\s*(connected|aligned)\s*$")
# Cell faces on a cap line are moved this far (relative) into the cell, so that a point on a face is
# computed on the cell's side of the line whatever the rounding.
_FACE_MARGIN = 1e-9


def parameter_key(name: str) -> Tuple[str, Optional[str]]:
    """("fraction", "2") for "fraction[2]", ("connected", None) for "connected"; ValueError otherwise."""
    match = _PARAMETER.match(name)
    if not match:
        raise ValueError(f"free parameter {name!r} is not one of fraction[F], aspect_ratio[F], connected, aligned "
                         "(F a family's position or name)")
    if match.group(3):
        return match.group(3), None
    return match.group(1), match.group(2)


def pore_shapes(model: Dict[str, Any]) -> Tuple[np.ndarray, np.ndarray]:
    """The base aspect ratios and fractions (k,) from ``scenario`` or ``aspect_ratios`` and ``fractions``
    (one set for all samples: a fit varies it per sample itself)."""
    from .._compute import _pore_shapes

    alpha, share = _pore_shapes(model.get("scenario"), model.get("aspect_ratios"), model.get("fractions"), False)
    if alpha.ndim != 1 or share.ndim != 1:
        raise ValueError("aspect_ratios and fractions must be 1-D with one value per pore family each; "
                         f"got shapes {alpha.shape} and {share.shape}")
    return alpha, share


@dataclass(frozen=True)
class Parameter:
    """A free parameter: its canonical name, kind, family and bounds."""

    name: str                 # "fraction[2]", "aspect_ratio[0]", "connected", "aligned"
    kind: str
    family: Optional[int]
    lower: float
    upper: float

    @property
    def logarithmic(self) -> bool:
        """Aspect ratios spanning a decade or more are searched evenly in their logarithm."""
        return self.kind == "aspect_ratio" and self.lower > 0 and self.upper / self.lower >= 10.0


def parse_free(free: Dict[str, Any], families: int, family_names: Optional[Sequence[str]],
               check: bool) -> List[Parameter]:
    """The free parameters with their bounds, checked; family names resolved to positions."""
    labels = list(family_names) if family_names is not None else []
    if family_names is not None and len(labels) != families:
        raise ValueError(f"family_names must name all {families} pore families; got {len(labels)} names")
    out: List[Parameter] = []
    for name, bounds in free.items():
        kind, family = parameter_key(name)
        position = None
        if family is not None:
            if family in labels:
                position = labels.index(family)
            else:
                try:
                    position = int(family)
                except ValueError:
                    raise ValueError(f"free parameter {name!r}: no family {family!r} (families: "
                                     f"{', '.join(labels) if labels else f'0 to {families - 1}'})") from None
            if not 0 <= position < families:
                raise ValueError(f"free parameter {name!r}: family {position} does not exist (0 to {families - 1})")
        key = f"{kind}[{position}]" if position is not None else kind
        if any(p.name == key for p in out):
            raise ValueError(f"free parameter {key} is given twice")
        try:
            lo, hi = (float(b) for b in bounds)
        except (TypeError, ValueError):
            raise ValueError(f"the bounds of {name} must be two numbers (lower, upper); got {bounds!r}") from None
        if not (lo < hi and math.isfinite(lo) and math.isfinite(hi)):
            raise ValueError(f"the bounds of {name} must be finite, the lower below the upper; got lower {lo!r}, "
                             f"upper {hi!r} (backwards or empty)")
        # Without the check a range beyond a parameter's own is searched as given (the model then computes
        # whatever those values give).
        if check and kind == "aspect_ratio":
            if not (0.0 < lo and hi <= 1.0):
                raise ValueError(f"the bounds of {name} must lie in (0, 1]; got {lo!r}..{hi!r}")
        elif check and not (0.0 <= lo and hi <= 1.0):
            raise ValueError(f"the bounds of {name} must lie in [0, 1]; got {lo!r}..{hi!r}")
        out.append(Parameter(key, kind, position, lo, hi))
    return out


@dataclass
class PriorTerm:
    """One Gaussian term of the objective on parameter ``slot``: ((x or ln x) - center) / spread, per sample.

    NaN in ``center`` switches the term off for that sample.
    """

    slot: int
    center: np.ndarray   # (n,), in x or in ln x
    spread: np.ndarray   # (n,)
    log: bool

    def residual(self, index: np.ndarray, x: np.ndarray) -> np.ndarray:
        value = x[:, self.slot]
        if self.log:
            with np.errstate(divide="ignore", invalid="ignore"):
                value = np.log(value)
        r = (value - self.center[index]) / self.spread[index]
        return np.where(np.isnan(self.center[index]), 0.0, r)

    def log_density(self, index: np.ndarray, x: np.ndarray) -> np.ndarray:
        """ln of the prior density, up to a constant per sample: -r^2/2, and -ln x for a log-normal."""
        r = self.residual(index, x)
        out = -0.5 * r**2
        if self.log:
            with np.errstate(divide="ignore", invalid="ignore"):
                out = out - np.where(np.isnan(self.center[index]), 0.0, np.log(x[:, self.slot]))
        return out


def parse_prior(prior: Optional[Dict[str, Any]], parameters: List[Parameter], family_names: Optional[Sequence[str]],
                shape: Tuple[int, ...], check: bool) -> List[PriorTerm]:
    """Priors per free parameter: (center, spread), each a number or an array broadcasting with the samples.

    Fractions and shares take a normal prior (mean, standard deviation); aspect ratios a log-normal one
    (median, and spread / median as the standard deviation of ln alpha).
    """
    terms: List[PriorTerm] = []
    if not prior:
        return terms
    n = math.prod(shape)
    labels = list(family_names) if family_names is not None else []
    for name, value in prior.items():
        kind, family = parameter_key(name)
        if family is not None and family in labels:
            family = str(labels.index(family))
        key = f"{kind}[{family}]" if family is not None else kind
        slots = [j for j, p in enumerate(parameters) if p.name == key]
        if not slots:
            raise ValueError(f"prior given for {name}, which is not a free parameter "
                             f"({', '.join(p.name for p in parameters)})")
        try:
            center, spread = value
        except (TypeError, ValueError):
            raise ValueError(f"the prior of {name} must be a pair (center, spread); got {value!r}") from None
        center = _as_real_array(f"prior[{name}] center", center)
        spread = _as_real_array(f"prior[{name}] spread", spread)
        try:
            center = np.broadcast_to(center, shape).reshape(n).astype(float)
            spread = np.broadcast_to(spread, shape).reshape(n).astype(float)
        except ValueError:
            raise ValueError(f"the prior of {name} (shapes {center.shape} and {spread.shape}) does not broadcast "
                             f"with the samples {shape}") from None
        log = kind == "aspect_ratio"
        if check:
            from .._validation import _require

            _require(f"the prior spread of {name}", spread, ~(spread > 0) & ~np.isnan(center),
                     "be positive (a finite number)")
            _require(f"the prior spread of {name}", spread, ~np.isfinite(spread) & ~np.isnan(center), "be finite")
            _require(f"the prior center of {name}", center, np.isinf(center), "be finite (or NaN for none)")
            if log:
                _require(f"the prior median of {name}", center, center <= 0, "be positive")
        if log:
            with np.errstate(divide="ignore", invalid="ignore"):
                spread = spread / center
                center = np.log(center)
        terms.append(PriorTerm(slots[0], center, spread, log))
    return terms


class StressLaw:
    """A fit's stress law: the pore set of the parameters, which holds at the reference stress, moved to each
    sample's effective stress as :func:`tmatrix.compute` moves it (the same core functions, the same bits).

    ``flat`` holds the law's per-sample inputs on the fit's flat sample axis, the defaults filled in; the
    closure law's moduli default to the mineral's.
    """

    def __init__(self, law: str, flat: Dict[str, np.ndarray], mineral: np.ndarray):
        self.law = law
        with np.errstate(all="ignore"):  # NaN marks a missing sample, skipped by the fit
            effective = flat["confining_pressure"] - flat["effective_stress_coefficient"] * flat["pore_pressure"]
            self.change = np.ascontiguousarray(effective - flat["reference_stress"])
        if law == "closure":
            self.inputs = [np.ascontiguousarray(flat.get(name, mineral[:, column]))
                           for name, column in (("frame_bulk_modulus", 0), ("frame_shear_modulus", 1))]
        else:
            self.inputs = [flat["decay_pressure"], flat["compliant_aspect_ratio"]]

    def pore_set(self, index: np.ndarray, alpha: np.ndarray, share: np.ndarray,
                 porosity: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Aspect ratios, fractions (m, k) or (k,) and porosity (m,) of samples ``index`` at their stress."""
        inputs = [x[index] for x in self.inputs]
        if self.law == "closure":
            got = _core.closure_pore_sets(self.change[index], *inputs, porosity, alpha, share)
            return got["aspect_ratios"], got["fractions"], got["porosity"]
        got = _core.exponential_pore_sets(self.change[index], *inputs, porosity, alpha, share)
        return alpha, got["fractions"], got["porosity"]


def pore_set(alpha: np.ndarray, share: np.ndarray, parameters: Sequence[Parameter], x: np.ndarray,
             connected: np.ndarray, aligned: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The pore set at free parameters ``x`` (m, p): aspect ratios and fractions, (m, k) or the given (k,)
    where none is free, and the connected and aligned shares (m,).

    Free fractions take their values; the fixed families share what is left of the total in their
    given proportions (NaN where the free ones exceed the total).
    """
    m = x.shape[0]
    aspect = [(j, q.family) for j, q in enumerate(parameters) if q.kind == "aspect_ratio"]
    fraction = [(j, q.family) for j, q in enumerate(parameters) if q.kind == "fraction"]
    if aspect:
        alpha = np.array(np.broadcast_to(alpha, (m, alpha.size)))
        for j, family in aspect:
            alpha[:, family] = x[:, j]
    if fraction:
        total = float(share.sum())
        fixed = total - float(sum(share[f] for _, f in fraction))
        left = total - sum(x[:, j] for j, _ in fraction)
        with np.errstate(invalid="ignore", divide="ignore"):
            scale = np.where(left >= -1e-15 * total, np.maximum(left, 0.0) / fixed if fixed > 0 else 0.0, np.nan)
        share = share * scale[:, None]
        for j, family in fraction:
            share[:, family] = x[:, j]
    for j, q in enumerate(parameters):
        if q.kind == "connected":
            connected = x[:, j]
        elif q.kind == "aligned":
            aligned = x[:, j]
    return alpha, share, connected, aligned


class Problem:
    """The model's weighted residuals as a function of the free parameters, for any samples.

    ``x`` arrays hold one row per evaluated point and one column per free
    parameter in the order of :attr:`parameters`; ``index`` gives each row's
    sample.
    """

    def __init__(self, flat: Dict[str, np.ndarray], alpha: np.ndarray, share: np.ndarray,
                 parameters: List[Parameter], goal: np.ndarray, weight: np.ndarray, wanted: Sequence[str],
                 priors: List[PriorTerm], threads: int):
        self.parameters = parameters
        self.lower = np.array([p.lower for p in parameters])
        self.upper = np.array([p.upper for p in parameters])
        self.span = self.upper - self.lower
        self.wanted = list(wanted)
        self.goal, self.weight = goal, weight
        self.priors = priors
        self.threads = threads
        self.alpha, self.share = alpha, share
        self.families = alpha.size
        self.mineral = np.ascontiguousarray(np.stack([flat[k] for k in ("mineral_bulk_modulus",
                                                                        "mineral_shear_modulus",
                                                                        "mineral_density")], axis=1))
        self.fluid = np.ascontiguousarray(np.stack([flat[k] for k in ("fluid_bulk_modulus", "fluid_density",
                                                                      "permeability", "viscosity")], axis=1))
        self.porosity = flat["porosity"]
        self.stress: Optional[StressLaw] = None  # set by the fit when a stress law is given
        self.connected, self.aligned, self.angle = flat["connected"], flat["aligned"], flat["angle"]
        frequency = flat["frequency"]
        self.shared_frequency = frequency.size == 0 or bool(np.all(frequency == frequency[0]))
        self.frequency = frequency[:1].copy() if self.shared_frequency else frequency[:, None].copy()
        self.evaluated = 0  # points computed, over every call
        # Velocity targets only: the core's wave columns, taken at once.
        self._columns = None if "vp_vs" in self.wanted else [_WAVE[name] for name in self.wanted]
        slot = {p.name: j for j, p in enumerate(parameters)}
        self.connected_slot = slot.get("connected")
        self.aligned_slot = slot.get("aligned")
        self.aspect_slots = [(j, p.family) for j, p in enumerate(parameters) if p.kind == "aspect_ratio"]
        self.fraction_slots = [(j, p.family) for j, p in enumerate(parameters) if p.kind == "fraction"]

    # -- the pore set at given parameter values ---------------------------------------------------------------
    def shares(self, index: np.ndarray, x: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """Aspect ratios and fractions (m, k) or (k,), connected and aligned shares (m,) at ``x``."""
        return pore_set(self.alpha, self.share, self.parameters, x, self.connected[index], self.aligned[index])

    def model(self, index: np.ndarray, x: np.ndarray) -> np.ndarray:
        """The targets (m, t) of samples ``index`` at parameters ``x`` (m, p): one call of the core."""
        alpha, share, con, ali = self.shares(index, x)
        self.evaluated += index.size
        if index.size == 0:
            return np.empty((0, len(self.wanted)))
        frequency = self.frequency if self.shared_frequency else self.frequency[index]
        alpha, share, porosity = np.ascontiguousarray(alpha), np.ascontiguousarray(share), self.porosity[index]
        if self.stress is not None:
            alpha, share, porosity = self.stress.pore_set(index, alpha, share, porosity)
        out = _core.compute(self.mineral[index], self.fluid[index], porosity,
                            np.ascontiguousarray(con, dtype=float), np.ascontiguousarray(ali, dtype=float),
                            self.angle[index], alpha, share, frequency, self.threads, False, True, False)
        v = out["waves_velocity"][:, 0, :]
        if self._columns is not None:
            return v[:, self._columns]
        columns = []
        for name in self.wanted:
            if name == "vp_vs":
                with np.errstate(all="ignore"):
                    columns.append(v[:, 0] / v[:, 1])
            else:
                columns.append(v[:, _WAVE[name]])
        return np.stack(columns, axis=1)

    def residuals(self, index: np.ndarray, x: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """Weighted residuals (m, t + priors): the data's, then the priors'; and the modelled targets (m, t)."""
        modelled = self.model(index, x)
        r = (modelled - self.goal[index]) * self.weight[index]
        if self.priors:
            r = np.concatenate([r] + [term.residual(index, x)[:, None] for term in self.priors], axis=1)
        return r, modelled

    @staticmethod
    def cost(r: np.ndarray) -> np.ndarray:
        """Sum of squared residuals (chi-square); infinite where the model gives no value."""
        with np.errstate(invalid="ignore", over="ignore"):
            c = r[:, 0] * r[:, 0]
            for k in range(1, r.shape[1]):  # a few columns: added one by one, faster than a reduction
                c += r[:, k] * r[:, k]
        c[~np.isfinite(c)] = np.inf
        return c

    def data_misfit(self, r: np.ndarray) -> np.ndarray:
        """Root mean square of the data residuals (the priors' left out) [uncertainties]."""
        t = len(self.wanted)
        with np.errstate(invalid="ignore", over="ignore"):
            return np.sqrt(np.mean(r[:, :t] ** 2, axis=1))

    # -- the cap -------------------------------------------------------------------------------------------
    def cap_conditions(self) -> List[Tuple[int, str, str]]:
        """Entries whose concentration the cap may clip: (family, connected|isolated, random|aligned).

        Entries that hold nothing for every sample (a connected share fixed at 0, say) are left out.
        """
        out = []
        con_fixed = self.connected_slot is None
        ali_fixed = self.aligned_slot is None
        for family in range(self.families):
            for part in ("connected", "isolated"):
                if con_fixed and np.all(self.connected == (0.0 if part == "connected" else 1.0)):
                    continue
                for orientation in ("random", "aligned"):
                    if ali_fixed and np.all(self.aligned == (0.0 if orientation == "aligned" else 1.0)):
                        continue
                    out.append((family, part, orientation))
        return out

    def cap_margin(self, index: np.ndarray, x: np.ndarray, conditions: Sequence[Tuple[int, str, str]]) -> np.ndarray:
        """w f phi^2 - alpha (m, c) of every condition: positive where the entry is capped."""
        alpha, share, con, ali = self.shares(index, x)
        alpha = np.broadcast_to(alpha, (x.shape[0], self.families))
        share = np.broadcast_to(share, (x.shape[0], self.families))
        phi2 = self.porosity[index] ** 2
        out = np.empty((x.shape[0], len(conditions)))
        for c, (family, part, orientation) in enumerate(conditions):
            w = con if part == "connected" else 1.0 - con
            w = w * (ali if orientation == "aligned" else 1.0 - ali)
            out[:, c] = w * share[:, family] * phi2 - alpha[:, family]
        return out

    def involved(self, condition: Tuple[int, str, str]) -> List[int]:
        """The free parameters (slots) a cap condition depends on."""
        family = condition[0]
        slots = [j for j, f in self.aspect_slots if f == family]
        own = [j for j, f in self.fraction_slots if f == family]
        slots += own if own else [j for j, _ in self.fraction_slots]
        slots += [j for j in (self.connected_slot, self.aligned_slot) if j is not None]
        return slots


class CellMap:
    """The cells into which the cap lines cut the box of the bounds, each mapped from the unit cube.

    The parameters are nested in the order connected, aligned, fractions, aspect ratios. Every cap
    condition is linear in each parameter (multilinear in all), and is assigned to the last one of that
    order it depends on. Given the earlier parameters, the conditions of parameter k cross its range at
    known points, which cut it into intervals; a cell picks one interval per parameter (an integer
    vector), and u_k in [0, 1] runs along it (in ln alpha for logarithmic aspect ratios). The intervals
    of a later parameter move with the earlier ones and may vanish for part of a cell.

    A multilinear function takes its extremes over a box at its corners, so the corners tell which
    conditions change sign within the bounds for a sample (*active*); the others only add empty
    intervals at an end of the range, and a sample without active conditions has one cell, the box.
    """

    def __init__(self, problem: Problem):
        self.problem = problem
        p = len(problem.parameters)
        rank = {"connected": 0, "aligned": 1, "fraction": 2, "aspect_ratio": 3}
        self.order = sorted(range(p), key=lambda j: (rank[problem.parameters[j].kind], j))
        self.conditions = problem.cap_conditions()
        position = {slot: i for i, slot in enumerate(self.order)}
        self.assigned: List[List[int]] = [[] for _ in range(p)]  # per slot: the conditions it carries
        self.rising: List[List[bool]] = [[] for _ in range(p)]   # per condition: margin grows with the slot
        for c, condition in enumerate(self.conditions):
            slots = problem.involved(condition)
            if slots:
                slot = max(slots, key=lambda s: position[s])
                self.assigned[slot].append(c)
                self.rising[slot].append(self._rises(condition, slot))
        self.log = np.array([q.logarithmic for q in problem.parameters])
        n = problem.goal.shape[0]
        self.active = np.zeros((n, p), dtype=np.intp)  # active conditions per sample and slot
        self.first = np.zeros((n, p), dtype=np.intp)   # the first interval that can be non-empty

    def _rises(self, condition: Tuple[int, str, str], slot: int) -> bool:
        """Whether w f phi^2 - alpha grows with the parameter (it is monotonic in each)."""
        q = self.problem.parameters[slot]
        family, part, orientation = condition
        if q.kind == "aspect_ratio":
            return False
        if q.kind == "fraction":
            return q.family == family
        if q.kind == "connected":
            return part == "connected"
        return orientation == "aligned"

    def prepare(self, samples: np.ndarray) -> None:
        """Which conditions change sign within the bounds, per sample: the corners of the box decide."""
        prob = self.problem
        p = len(prob.parameters)
        if not self.conditions or samples.size == 0:
            return
        corners = np.array(list(itertools.product(*zip(prob.lower, prob.upper))))  # (2^p, p)
        centre = 0.5 * (prob.lower + prob.upper)
        for lo in range(0, samples.size, 50_000):
            idx = samples[lo:lo + 50_000]
            m = idx.size
            g = prob.cap_margin(np.repeat(idx, corners.shape[0]), np.tile(corners, (m, 1)), self.conditions)
            g = g.reshape(m, corners.shape[0], -1)
            active = (g > 0).any(axis=1) & (g <= 0).any(axis=1)
            at_centre = np.broadcast_to(centre, (m, p))
            for slot in range(p):
                carried = self.assigned[slot]
                if not carried:
                    continue
                self.active[idx, slot] = active[:, carried].sum(axis=1)
                t = self._crossings(idx, at_centre, slot)
                self.first[idx, slot] = ((t <= prob.lower[slot]) & ~active[:, carried]).sum(axis=1)

    def cells(self, samples: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """Every cell of every sample that may hold part of its box: (sample (K,), intervals (K, p))."""
        p = len(self.problem.parameters)
        count = self.active[samples] + 1
        found_s, found_c = [], []
        for combo in itertools.product(*(range(int(count[:, k].max(initial=1))) for k in range(p))):
            ok = np.all(np.array(combo) < count, axis=1)
            if ok.any():
                found_s.append(samples[ok])
                found_c.append(self.first[samples[ok]] + np.array(combo))
        return np.concatenate(found_s), np.concatenate(found_c).reshape(-1, p)

    def _crossings(self, index: np.ndarray, x: np.ndarray, slot: int) -> np.ndarray:
        """Where each condition of ``slot`` crosses its range given the earlier parameters (m, c), clipped
        to the range; a condition that does not depend on the parameter there sits at the end its
        monotonic direction gives."""
        lo, hi = self.problem.lower[slot], self.problem.upper[slot]
        conditions = [self.conditions[c] for c in self.assigned[slot]]
        at = np.array(x)
        at[:, slot] = lo
        g_lo = self.problem.cap_margin(index, at, conditions)
        at[:, slot] = hi
        g_hi = self.problem.cap_margin(index, at, conditions)
        with np.errstate(invalid="ignore", divide="ignore"):
            t = lo + (hi - lo) * g_lo / (g_lo - g_hi)
        rising = np.array(self.rising[slot])
        flat_end = np.where(rising[None, :] == (g_lo <= 0), hi, lo)
        return np.where(np.isfinite(t), np.clip(t, lo, hi), flat_end)

    def to_x(self, index: np.ndarray, intervals: np.ndarray, u: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """Parameters x (m, p) of unit-cube points ``u`` (m, p) in the cells ``intervals`` (m, p), and the
        relative width (m,) of the narrowest interval each point lies in (0: the cell is empty there)."""
        prob = self.problem
        m, p = u.shape
        x = np.array(np.broadcast_to(prob.lower, (m, p)))  # later parameters: any value in range
        width = np.ones(m)
        for slot in self.order:
            lo, hi = prob.lower[slot], prob.upper[slot]
            a, b = np.full(m, lo), np.full(m, hi)
            rows = np.flatnonzero(self.active[index, slot] > 0) if self.assigned[slot] else np.empty(0, int)
            if rows.size:
                t = self._crossings(index[rows], x[rows], slot)
                ends = np.concatenate([np.full((rows.size, 1), lo), np.sort(t, axis=1), np.full((rows.size, 1), hi)],
                                      axis=1)
                j = intervals[rows, slot]
                ra, rb = ends[np.arange(rows.size), j], ends[np.arange(rows.size), j + 1]
                gap = rb - ra
                width[rows] = np.minimum(width[rows], gap / prob.span[slot])
                # Faces on a cap line move inwards, so that a point there is computed on this cell's side.
                ra = np.where(j > 0, ra + _FACE_MARGIN * np.maximum(np.abs(ra), gap), ra)
                rb = np.where(j + 1 < ends.shape[1] - 1, rb - _FACE_MARGIN * np.maximum(np.abs(rb), gap), rb)
                a[rows], b[rows] = ra, np.maximum(ra, rb)
            if self.log[slot]:
                x[:, slot] = np.exp(np.log(a) + u[:, slot] * (np.log(b) - np.log(a)))
            else:
                x[:, slot] = a + u[:, slot] * (b - a)
            x[:, slot] = np.clip(x[:, slot], lo, hi)  # rounding and face margins stay within the bounds
        return x, width
