"""The search for the best point of every sample: starts in every cell of the cap, then a local solve.

Both stages work on *tries*: a try is one sample in one cell (see
:class:`~tmatrix.fit._problem.CellMap`) from one starting point, and every
array below has one row per try. All tries of all samples advance together,
every model evaluation being one batch call of the core.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

import numpy as np

from ._problem import CellMap, Problem

# Relative finite-difference step in the unit cube.
_STEP = 1e-7
# Converged when an accepted step lowers the cost by less than this relative amount (a misfit that
# no longer moves in its fifth digit); a sample matched exactly instead falls by orders of magnitude
# a step, down to _EXACT_COST.
_COST_TOLERANCE = 1e-5
# A cost this small is a match to rounding: residuals of 1e-12 uncertainties.
_EXACT_COST = 1e-24
# Tries of a sample whose best misfit stays above 1e-4 uncertainties (cost per target 1e-8) go on from
# the next local minima of its cells' grids: a valley the first start did not reach, which may hold
# an exact match (noisy targets rarely fall below this, so they always take the retries).
_RETRY_COST = 1e-8
# Local minima of a cell's grid used as starts at most (the best first, the others for retries).
_STARTS = 3
# Points of one block of grid evaluations: samples x points stays a modest array.
_BLOCK = 200_000


@dataclass
class Tries:
    """Starting or solved points: one row per (sample, cell, start)."""

    sample: np.ndarray    # (K,) sample index
    cell: np.ndarray      # (K, p) the cell: an interval per parameter (see CellMap)
    u: np.ndarray         # (K, p) point in the cell's unit cube
    x: np.ndarray         # (K, p) parameters
    r: np.ndarray         # (K, t + priors) weighted residuals
    modelled: np.ndarray  # (K, t)
    cost: np.ndarray      # (K,) chi-square, inf where the model gives nothing
    converged: np.ndarray  # (K,) bool

    def take(self, rows: np.ndarray) -> "Tries":
        return Tries(*(getattr(self, f)[rows] for f in self.__dataclass_fields__))

    @staticmethod
    def join(parts) -> "Tries":
        parts = [t for t in parts if t is not None]
        return Tries(*(np.concatenate([getattr(t, f) for t in parts]) for f in Tries.__dataclass_fields__))


def unit_grid(count: int, p: int) -> np.ndarray:
    """A count**p grid of the unit cube, faces included (count**p, p): minima often lie on a bound or a cap line."""
    axis = np.linspace(0.0, 1.0, count)
    return np.stack(np.meshgrid(*([axis] * p), indexing="ij"), axis=-1).reshape(-1, p)


def start_points(problem: Problem, cells: CellMap, samples: np.ndarray, count: int):
    """A grid of count**p points in every cell of every sample, evaluated.

    Returns the tries of each non-empty (sample, cell) from the best grid points that are local minima of
    the cell's grid, and their ``rank``: 0 the best, 1 the next... (up to :data:`_STARTS`).
    """
    p = len(problem.parameters)
    unit = unit_grid(count, p)
    g = unit.shape[0]
    starts = min(_STARTS, g)
    cells.prepare(samples)
    owner, intervals = cells.cells(samples)
    found, ranks = [], []
    block = max(1, _BLOCK // g)
    for lo in range(0, owner.size, block):
        idx, cell = owner[lo:lo + block], intervals[lo:lo + block]
        m = idx.size
        index = np.repeat(idx, g)
        u = np.tile(unit, (m, 1))
        cell_rows = np.repeat(cell, g, axis=0)
        x, width = cells.to_x(index, cell_rows, u)
        # A cell whose intervals vanish for a sample holds nothing of its box.
        present = width.reshape(m, g).max(axis=1) > 1e-12
        if not present.any():
            continue
        keep = np.repeat(present, g)
        index, u, x, cell_rows = index[keep], u[keep], x[keep], cell_rows[keep]
        r, modelled = problem.residuals(index, x)
        cost = problem.cost(r).reshape(-1, g)
        mm = cost.shape[0]
        ranked = np.where(_local_minima(cost, count, p), cost, np.inf)
        order = np.argsort(ranked, axis=1, kind="stable")[:, :starts]
        rows = (np.arange(mm)[:, None] * g + order).reshape(-1)
        rank = np.tile(np.arange(starts), mm)
        usable = np.isfinite(ranked[np.arange(mm)[:, None], order].reshape(-1)) | (rank == 0)
        rows, rank = rows[usable], rank[usable]
        found.append(Tries(index[rows], cell_rows[rows], u[rows], x[rows], r[rows], modelled[rows],
                           problem.cost(r[rows]), np.zeros(rows.size, dtype=bool)))
        ranks.append(rank)
    if not found:
        return None, np.empty(0, dtype=int)
    return Tries.join(found), np.concatenate(ranks)


def _local_minima(cost: np.ndarray, count: int, p: int) -> np.ndarray:
    """Grid points (m, count**p) whose cost is not above any neighbour's along any axis."""
    grid = cost.reshape((cost.shape[0],) + (count,) * p)
    lowest = np.ones(grid.shape, dtype=bool)
    for axis in range(1, p + 1):
        for shift in (1, -1):
            neighbour = np.roll(grid, shift, axis=axis)
            edge = [slice(None)] * grid.ndim
            edge[axis] = 0 if shift == 1 else count - 1  # rolled around: no neighbour there
            neighbour[tuple(edge)] = np.inf
            lowest &= grid <= neighbour
    return lowest.reshape(cost.shape)


def jacobian(problem: Problem, cells: CellMap, sample: np.ndarray, cell: np.ndarray, u: np.ndarray,
             r: np.ndarray) -> np.ndarray:
    """d r / d u (m, residuals, p) by forward differences, stepping inwards at the upper face."""
    m, p = u.shape
    shifted = np.repeat(u[None], p, axis=0)
    step = np.where(u + _STEP <= 1.0, _STEP, -_STEP)
    for j in range(p):
        shifted[j, :, j] += step[:, j]
    x_all, _ = cells.to_x(np.tile(sample, p), np.tile(cell, (p, 1)), shifted.reshape(-1, p))
    r_all, _ = problem.residuals(np.tile(sample, p), x_all)
    r_all = r_all.reshape(p, m, -1)
    jac = np.empty(r.shape + (p,))
    for j in range(p):
        jac[:, :, j] = (r_all[j] - r) / step[:, j, None]
    return jac


def row_sum(a: np.ndarray) -> np.ndarray:
    """Sum over the last axis, which is short here (residuals or parameters): a sum of its columns is
    several times faster than a reduction along it."""
    out = a[..., 0].copy()
    for k in range(1, a.shape[-1]):
        out += a[..., k]
    return out


def damped_step(jac: np.ndarray, r: np.ndarray, u: np.ndarray, damping: np.ndarray, cost: np.ndarray):
    """The Levenberg-Marquardt step in the unit cube (m, p), which tries have nothing left to gain, and the
    decrease of the cost the linearised model promises.

    A coordinate on a face whose gradient pushes it outwards is held there. The damping scales the
    diagonal of J^T J, floored at 1e-6 of its largest entry, so that a coordinate the data hardly feel
    does not take a huge step.
    """
    m, p = u.shape
    t = r.shape[1]
    # J^T r and J^T J over the few residuals, column by column: cheaper than reductions along tiny axes.
    gradient = np.empty((m, p))
    jt_j = np.empty((m, p, p))
    for i in range(p):
        gi = jac[:, 0, i] * r[:, 0]
        for k in range(1, t):
            gi += jac[:, k, i] * r[:, k]
        gradient[:, i] = gi
        for j in range(i, p):
            hij = jac[:, 0, i] * jac[:, 0, j]
            for k in range(1, t):
                hij += jac[:, k, i] * jac[:, k, j]
            jt_j[:, i, j] = hij
            jt_j[:, j, i] = hij
    held = ((u <= 0.0) & (gradient > 0)) | ((u >= 1.0) & (gradient < 0))
    free_gradient = np.where(held, 0.0, gradient)
    small = np.abs(free_gradient) <= 1e-12 * np.maximum(cost, 1e-300)[:, None]
    flat = small[:, 0].copy()
    for i in range(1, p):
        flat &= small[:, i]
    diag = np.diagonal(jt_j, axis1=1, axis2=2)
    floor = 1e-6 * diag.max(axis=1, initial=0.0)[:, None]
    keep = ~held
    a = jt_j * (keep[:, :, None] & keep[:, None, :])
    a[:, np.arange(p), np.arange(p)] = np.where(held, 1.0, diag + damping[:, None] * np.maximum(np.maximum(diag, floor),
                                                                                                1e-30))
    delta = -_solve_small(a, free_gradient)
    good = np.isfinite(row_sum(delta))
    delta = np.where(good[:, None], delta, 0.0)
    # The decrease of the cost the linearised model promises: -2 delta.g - delta.J^T J.delta.
    promised = -2.0 * row_sum(delta * free_gradient)
    for i in range(p):
        for j in range(p):
            promised -= delta[:, i] * jt_j[:, i, j] * delta[:, j]
    return delta, flat | ~good, promised


def _solve_small(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """Solutions of the systems a x = b (m, p, p), (m, p); written out for one and two unknowns."""
    p = b.shape[1]
    with np.errstate(all="ignore"):
        if p == 1:
            return b / a[:, :, 0]
        if p == 2:
            det = a[:, 0, 0] * a[:, 1, 1] - a[:, 0, 1] * a[:, 1, 0]
            return np.stack([(a[:, 1, 1] * b[:, 0] - a[:, 0, 1] * b[:, 1]) / det,
                             (a[:, 0, 0] * b[:, 1] - a[:, 1, 0] * b[:, 0]) / det], axis=1)
        out = np.full(b.shape, np.nan)
        ok = np.isfinite(a).all(axis=(1, 2)) & np.isfinite(b).all(axis=1)
        if ok.any():
            try:
                out[ok] = np.linalg.solve(a[ok], b[ok][..., None])[..., 0]
            except np.linalg.LinAlgError:
                out[ok] = np.stack([np.linalg.lstsq(x, y, rcond=None)[0] for x, y in zip(a[ok], b[ok])])
        return out


def local_solve(problem: Problem, cells: CellMap, tries: Tries, max_iterations: int) -> Tries:
    """Bounded Levenberg-Marquardt for every try at once, in its cell's unit cube.

    The step is the damped Gauss-Newton step (:func:`damped_step`), clipped to the cube; the Jacobian is
    kept while steps are rejected (a rejection only raises the damping, after Nielsen). A try stops when
    its cost no longer falls by a relative 1e-5 (or falls to nil), when the gradient of its free
    coordinates vanishes, or when its damping has grown past any useful step; ``converged`` says which
    stopped so within ``max_iterations``. The tries still iterating are kept in compact arrays.
    """
    t = tries.take(np.arange(tries.sample.size))  # a copy to update
    k, p = t.u.shape
    done = (t.cost < _EXACT_COST) | ~np.isfinite(t.cost)
    live = np.flatnonzero(~done)
    state = _Live(live, t.take(live), np.full(live.size, 1e-3), np.full(live.size, 2.0),
                  np.full(t.r[live].shape + (p,), np.nan), np.ones(live.size, dtype=bool),
                  np.zeros(live.size, dtype=bool))
    for _ in range(max_iterations):
        if state.rows.size == 0:
            break
        s = state
        if s.stale.any():
            renew = np.flatnonzero(s.stale | ~np.isfinite(row_sum(row_sum(s.jac))))
            s.jac[renew] = jacobian(problem, cells, s.t.sample[renew], s.t.cell[renew], s.t.u[renew], s.t.r[renew])
            s.stale[renew], s.broyden[renew] = False, False
        delta, flat, promised = damped_step(s.jac, s.t.r, s.t.u, s.damping, s.t.cost)
        trial_u = np.clip(s.t.u + delta, 0.0, 1.0)
        moved = ~flat & (row_sum(np.abs(trial_u - s.t.u)) > 0)
        finished = ~moved
        go = np.flatnonzero(moved)
        trial_x, _ = cells.to_x(s.t.sample[go], s.t.cell[go], trial_u[go])
        trial_r, trial_m = problem.residuals(s.t.sample[go], trial_x)
        new_cost = problem.cost(trial_r)
        better = new_cost < s.t.cost[go]
        acc = go[better]
        old = s.t.cost[acc]
        # Broyden's rank-one update of the Jacobian along the accepted step: no new evaluations. It is
        # replaced by finite differences as soon as a step fails with it.
        du = trial_u[acc] - s.t.u[acc]
        dr = trial_r[better] - s.t.r[acc]
        with np.errstate(invalid="ignore", divide="ignore"):
            miss = dr - row_sum(s.jac[acc] * du[:, None, :])
            s.jac[acc] += miss[:, :, None] * (du / row_sum(du * du)[:, None])[:, None, :]
        s.t.u[acc], s.t.x[acc], s.t.r[acc] = trial_u[acc], trial_x[better], trial_r[better]
        s.t.modelled[acc], s.t.cost[acc] = trial_m[better], new_cost[better]
        s.broyden[acc] = True
        # Nielsen's update: the damping follows how well the linear model predicted the decrease.
        with np.errstate(invalid="ignore", divide="ignore"):
            gain = np.where(promised[acc] > 0, (old - s.t.cost[acc]) / promised[acc], 0.0)
        s.damping[acc] = np.maximum(s.damping[acc] * np.maximum(1 / 3, 1 - (2 * gain - 1) ** 3), 1e-12)
        s.growth[acc] = 2.0
        rej = go[~better]
        # A step that failed on an updated Jacobian is tried again on a computed one, damped as before.
        again = rej[s.broyden[rej]]
        s.stale[again], s.broyden[again] = True, False
        rej = rej[~np.isin(rej, again)]
        s.damping[rej] *= s.growth[rej]
        s.growth[rej] *= 2.0
        finished[acc] = (old - s.t.cost[acc] <= _COST_TOLERANCE * old) | (s.t.cost[acc] < _EXACT_COST)
        # A try whose damping has grown without a better point sits at its minimum.
        finished[rej] = s.damping[rej] > 1e8
        if finished.any():
            _write_back(t, s, finished)
            done[s.rows[finished]] = True
            state = s.keep(~finished)
    _write_back(t, state, np.ones(state.rows.size, dtype=bool))
    t.converged = done
    return t


@dataclass
class _Live:
    """The tries still iterating: their rows in the full set, their points and solver state."""

    rows: np.ndarray
    t: Tries
    damping: np.ndarray
    growth: np.ndarray
    jac: np.ndarray
    stale: np.ndarray    # the Jacobian must be computed at the current point
    broyden: np.ndarray  # the Jacobian is an update, not computed

    def keep(self, mask: np.ndarray) -> "_Live":
        rows = np.flatnonzero(mask)
        return _Live(self.rows[rows], self.t.take(rows), self.damping[rows], self.growth[rows], self.jac[rows],
                     self.stale[rows], self.broyden[rows])


def _write_back(t: Tries, live: _Live, mask: np.ndarray) -> None:
    rows = live.rows[mask]
    for f in ("u", "x", "r", "modelled", "cost"):
        getattr(t, f)[rows] = getattr(live.t, f)[mask]


def search(problem: Problem, cells: CellMap, samples: np.ndarray, count: int, max_iterations: int):
    """Every sample's local minima: from the best grid point of every cell, then, for samples left with
    a misfit, from the next local minima of the cells' grids. Returns all solved tries and the number of
    grid points evaluated."""
    starts, rank = start_points(problem, cells, samples, count)
    if starts is None:
        return None
    solved = local_solve(problem, cells, starts.take(np.flatnonzero(rank == 0)), max_iterations)
    t = len(problem.wanted)
    for level in range(1, _STARTS):
        best = best_per_sample(solved, problem.goal.shape[0])
        pending = np.flatnonzero(np.isfinite(best.cost_of_sample) & (best.cost_of_sample > _RETRY_COST * t))
        if pending.size == 0:
            break
        wanted = np.isin(starts.sample, pending) & (rank == level)
        if not wanted.any():
            break
        retry = local_solve(problem, cells, starts.take(np.flatnonzero(wanted)), max_iterations)
        solved = Tries.join([solved, retry])
    return solved


def rank_within(sample: np.ndarray, key: Optional[np.ndarray] = None) -> np.ndarray:
    """Position of every row among the rows of its sample (0, 1, ...): by ``key`` ascending, else in row
    order."""
    order = np.argsort(sample, kind="stable") if key is None else np.lexsort((key, sample))
    s = sample[order]
    first = np.flatnonzero(np.r_[True, s[1:] != s[:-1]])
    rank = np.empty(sample.size, dtype=int)
    rank[order] = np.arange(s.size) - np.repeat(first, np.diff(np.r_[first, s.size]))
    return rank


@dataclass
class Best:
    row: np.ndarray             # (n,) row of the best try per sample, -1 where none
    cost_of_sample: np.ndarray  # (n,) its cost, inf where none


def best_per_sample(tries: Optional[Tries], n: int) -> Best:
    """The try of lowest cost of every sample (a converged one wins a tie)."""
    row = np.full(n, -1)
    cost = np.full(n, np.inf)
    if tries is None or tries.sample.size == 0:
        return Best(row, cost)
    order = np.lexsort((~tries.converged, tries.cost, tries.sample))
    first = np.ones(order.size, dtype=bool)
    first[1:] = tries.sample[order[1:]] != tries.sample[order[:-1]]
    chosen = order[first]
    row[tries.sample[chosen]] = chosen
    cost[tries.sample[chosen]] = tries.cost[chosen]
    return Best(row, cost)
