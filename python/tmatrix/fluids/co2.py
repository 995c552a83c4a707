"""Carbon dioxide from the Span & Wagner (1996) equation of state through CoolProp.

CoolProp is an optional dependency (``pip install 'tmatrix-rock[co2]'``); it is
imported when a function here first needs it, never when :mod:`tmatrix.fluids`
is imported.

Direct CoolProp evaluations cost about 13 us per sample, too slow for
millions of samples, so the default ``method="table"`` interpolates in a
table of CoolProp values, built once (about 2 s) and cached in memory and on
disk (see :func:`co2_properties`).
"""

from __future__ import annotations

import hashlib
import json
import os
import sys
import threading
from dataclasses import asdict, dataclass
from typing import Optional, Tuple

import numpy as np
import numpy.typing as npt

from .._validation import (_require, as_arrays, require_above, require_finite, require_positive, scalar_if_0d,
                           warn_nan)
from ._records import FluidProperties

__all__ = ["co2_properties"]

_Floats = npt.NDArray[np.float64]

_INSTALL_HINT = "pip install 'tmatrix-rock[co2]'"
_FLUID = "HEOS::CO2"
_KELVIN = 273.15

# Span & Wagner (1996): triple point 216.592 K (solid below it); the
# equation of state is valid to 1100 K and 800 MPa.
_T_TRIPLE = 216.592
_T_EOS_MAX = 1100.0
_P_EOS_MAX = 800e6
# CoolProp's melting line ends at 330 K, where the melting pressure already
# exceeds 800 MPa: above it every pressure allowed here is fluid.
_T_MELT_END = 330.0

# Within this relative distance of the saturation pressure CoolProp's
# pressure-temperature flash finds no state (it returns inf within about
# 1e-6); there the phase is imposed by the side of the saturation pressure.
_SATURATION_BAND = 1e-4

#: Range of the interpolation table: temperature [degC], pressure [Pa].
TABLE_TEMPERATURE_RANGE = (-20.0, 200.0)
TABLE_PRESSURE_RANGE = (0.1e6, 100e6)
#: Critical neighbourhood evaluated directly: within this many kelvin of the
#: critical temperature and this many pascals of the ridge pressure.
CRITICAL_BOX = (0.75, 0.05e6)
#: Bound on the relative difference between method="table" and
#: method="direct" (largest measured: 1.5e-5; see co2_properties).
TABLE_TOLERANCE = 2e-5


def _coolprop():
    """The CoolProp.CoolProp module; ImportError with the install hint when it is missing."""
    try:
        import CoolProp.CoolProp as cp
    except ImportError as error:
        raise ImportError(
            f"co2_properties needs CoolProp, an optional dependency: {_INSTALL_HINT}") from error
    return cp


def _coolprop_version() -> str:
    import CoolProp

    return f"{CoolProp.__version__}+{getattr(CoolProp, '__gitrevision__', '')}"


# CoolProp's high-level calls share cached states between threads: one at a time.
_COOLPROP_LOCK = threading.RLock()


def _props(cp, pressure_key: str, pressure: _Floats, temperature: _Floats) -> _Floats:
    """Density [kg/m^3], speed of sound [m/s] and viscosity [Pa s], shape (n, 3); inf where CoolProp fails.

    ``pressure_key`` is "P" or "P|liquid" / "P|gas" to impose the phase.
    """
    n = pressure.size
    if n == 0:
        return np.empty((0, 3))
    try:
        with _COOLPROP_LOCK:
            values = cp.PropsSI(["D", "A", "V"], pressure_key, pressure, "T", temperature, _FLUID)
    except ValueError:  # raised when no sample at all could be evaluated
        return np.full((n, 3), np.inf)
    return np.asarray(values, dtype=np.float64).reshape(n, 3)


def _saturation_pressure(cp, temperature: _Floats) -> _Floats:
    """Vapour pressure [Pa] at ``temperature`` [K] (below the critical temperature)."""
    with _COOLPROP_LOCK:
        return np.asarray(cp.PropsSI("P", "T", temperature, "Q", 0.0, _FLUID), dtype=np.float64).reshape(-1)


def _critical_point(cp) -> Tuple[float, float]:
    """Critical temperature [K] and pressure [Pa] of the equation of state."""
    with _COOLPROP_LOCK:
        return cp.PropsSI("Tcrit", _FLUID), cp.PropsSI("pcrit", _FLUID)


def _direct(cp, temperature: _Floats, pressure: _Floats) -> _Floats:
    """CoolProp for every sample: (n, 3) of density, speed of sound, viscosity [Pa s]; NaN where it fails.

    ``temperature`` [K] and ``pressure`` [Pa] are finite 1-d arrays. At the
    saturation pressure itself the liquid is returned (p >= p_sat counts as
    liquid): the two-phase state has no speed of sound.
    """
    values = _props(cp, "P", pressure, temperature)
    failed = ~np.isfinite(values).all(axis=1)
    t_critical, _ = _critical_point(cp)
    near = np.flatnonzero(failed & (temperature >= _T_TRIPLE) & (temperature < t_critical))
    if near.size:
        t, p = temperature[near], pressure[near]
        try:
            p_sat = _saturation_pressure(cp, t)
        except ValueError:  # no saturation pressure for any of them
            p_sat = np.full(t.size, np.inf)
        with np.errstate(invalid="ignore"):
            band = np.abs(p / p_sat - 1.0) <= _SATURATION_BAND
        for phase, side in (("P|liquid", p >= p_sat), ("P|gas", p < p_sat)):
            pick = band & side
            values[near[pick]] = _props(cp, phase, p[pick], t[pick])
    values[~np.isfinite(values)] = np.nan
    return values


# ---------------------------------------------------------------------------
# Interpolation table
#
# Coordinates: temperature T and the distance of the pressure from a "ridge"
# p_r(T): the saturation pressure below the critical temperature Tc and its
# straight-line continuation above, which stays within 0.1 MPa of the Widom
# line (largest heat capacity, where supercritical density and speed of
# sound change fastest) up to 80 degC. Liquid-side nodes (p >= p_r) sit at
# q = p - p_r, vapour-side nodes (p < p_r) at v = ln(p_r / p); both node sets
# include the ridge itself, which is stored twice: as saturated vapour and
# as saturated liquid below Tc. A sample takes its cubic stencil only from
# its own side, so no stencil mixes liquid and vapour. Node spacing grows
# away from Tc and from the ridge (sinh maps), fine where properties vary
# fast and coarse where they are smooth.
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class _Grid:
    """Parameters of the table; part of the disk-cache key."""

    t_low: float = TABLE_TEMPERATURE_RANGE[0] + _KELVIN  # K
    t_high: float = TABLE_TEMPERATURE_RANGE[1] + _KELVIN  # K
    p_low: float = TABLE_PRESSURE_RANGE[0]  # Pa
    p_high: float = TABLE_PRESSURE_RANGE[1]  # Pa
    t_step: float = 0.1  # K, row spacing next to Tc
    t_width: float = 2.0  # K, distance from Tc over which row spacing stays near t_step
    q_step: float = 1e3  # Pa, liquid-side node spacing next to the ridge
    q_width: float = 0.05e6  # Pa
    v_step: float = 1.5e-4  # vapour-side spacing of ln(p_r/p) next to the ridge
    v_width: float = 0.005
    ridge_step: float = 0.01  # K, spacing of the tabulated ridge pressure
    ridge_margin: float = 40.0  # K, ridge tabulated this far beyond the temperature range
    node_p_low: float = 0.025e6  # Pa, nodes below this are not evaluated (never reached)
    node_p_high: float = 400e6  # Pa, nor above this
    format: int = 1


def _lagrange_weights(x):
    """Cubic Lagrange weights of nodes 0..3 at positions ``x``: shape x.shape + (4,)."""
    xm1 = x - np.float32(1.0)
    xm2 = x - np.float32(2.0)
    xm3 = x - np.float32(3.0)
    a = xm2 * xm3
    b = x * xm1
    return np.stack([np.float32(-1.0 / 6.0) * xm1 * a, np.float32(0.5) * x * a, np.float32(-0.5) * b * xm3,
                     np.float32(1.0 / 6.0) * b * xm2], axis=-1)


class _Table:
    """Density, speed of sound and viscosity of CO2 on a (temperature, ridge distance) grid."""

    #: Samples per block in lookup: keeps temporaries in cache.
    chunk = 8192

    def __init__(self, grid: _Grid, t_critical: float, p_critical: float, ridge: _Floats):
        self.grid = grid
        self.t_critical = t_critical
        self.p_critical = p_critical
        self.ridge = ridge  # ridge pressure [Pa] at t_critical + ridge_step * (k - ridge_k0)
        self.ridge_t0 = t_critical - grid.ridge_step * self._ridge_k0(grid, t_critical)
        g = grid
        # Rows: T_j = Tc + t_width sinh((j + row0 + 1/2) / t_scale); Tc lies mid-cell.
        self.t_scale = g.t_width / g.t_step
        self.row0 = 0
        u_low = self._row_coordinate(g.t_low)
        u_high = self._row_coordinate(g.t_high)
        # Two rows below the range and three above keep every stencil centred.
        self.row0 = int(np.floor(u_low)) - 2
        n_rows = int(np.floor(u_high)) + 4 - self.row0
        self.t_nodes = t_critical + g.t_width * np.sinh((np.arange(n_rows) + self.row0 + 0.5) / self.t_scale)
        ridge_nodes = self.ridge_pressure(self.t_nodes)
        # Columns: vapour side k = n_vap..0 at v = v_width sinh(k / v_scale), then
        # liquid side k = 0..n_liq at q = q_width sinh(k / q_scale).
        self.v_scale = g.v_width / g.v_step
        self.q_scale = g.q_width / g.q_step
        v_max = np.log(ridge_nodes.max() / g.p_low)
        q_max = g.p_high - ridge_nodes.min()
        self.n_vap = int(np.ceil(self.v_scale * np.arcsinh(v_max / g.v_width))) + 3
        self.n_liq = int(np.ceil(self.q_scale * np.arcsinh(q_max / g.q_width))) + 3
        self.shape = (n_rows, self.n_vap + self.n_liq + 2, 3)
        self.values: Optional[npt.NDArray[np.float32]] = None

    def set_values(self, values: npt.NDArray[np.float32]) -> "_Table":
        """Attach node values (from :meth:`evaluate` or the disk cache)."""
        if values.shape != self.shape or values.dtype != np.float32:
            raise ValueError("table values do not match the grid")
        self.values = np.ascontiguousarray(values)
        # Each item of this view is one row's run of 4 nodes x 3 properties,
        # so a stencil is gathered with 4 fast fixed-size copies.
        n_nodes = self.shape[0] * self.shape[1]
        self._runs = np.ndarray(shape=(n_nodes - 3,), dtype=np.dtype((np.void, 48)), buffer=self.values,
                                strides=(12,))
        self._row_offsets = (self.shape[1] * np.arange(4)).astype(np.intp)
        return self

    @staticmethod
    def _ridge_k0(grid: _Grid, t_critical: float) -> int:
        return int(np.ceil((t_critical - grid.t_low + grid.ridge_margin) / grid.ridge_step))

    @classmethod
    def ridge_from_coolprop(cls, cp, grid: _Grid, t_critical: float, p_critical: float) -> _Floats:
        """Ridge pressure [Pa] on the uniform ridge grid: saturation pressure below Tc, a line above."""
        k0 = cls._ridge_k0(grid, t_critical)
        k1 = int(np.ceil((grid.t_high + grid.ridge_margin - t_critical) / grid.ridge_step))
        t = t_critical + grid.ridge_step * np.arange(-k0, 0)
        p_sat = _saturation_pressure(cp, t)
        slope = (p_critical - p_sat[-1]) / grid.ridge_step  # dp_sat/dT at Tc [Pa/K]
        above = p_critical + slope * grid.ridge_step * np.arange(0, k1 + 1)
        return np.concatenate([p_sat, above])

    def ridge_pressure(self, temperature: _Floats) -> _Floats:
        """Ridge pressure [Pa] at ``temperature`` [K], linear between the ridge grid points."""
        y = (temperature - self.ridge_t0) * (1.0 / self.grid.ridge_step)
        k = y.astype(np.intp)
        np.clip(k, 0, self.ridge.size - 2, out=k)
        low = self.ridge[k]
        return low + (y - k) * (self.ridge[k + 1] - low)

    def _row_coordinate(self, temperature):
        """Fractional row index of ``temperature`` [K]."""
        return self.t_scale * np.arcsinh((temperature - self.t_critical) * (1.0 / self.grid.t_width)) - (
            0.5 + self.row0)

    def evaluate(self) -> npt.NDArray[np.float32]:
        """Node values from CoolProp: float32 (rows, columns, 3), viscosity in cP, NaN where not evaluated."""
        cp = _coolprop()
        g = self.grid
        ridge_nodes = self.ridge_pressure(self.t_nodes)[:, None]
        v = g.v_width * np.sinh(np.arange(self.n_vap, -1, -1) / self.v_scale)
        q = g.q_width * np.sinh(np.arange(0, self.n_liq + 1) / self.q_scale)
        pressure = np.concatenate([ridge_nodes * np.exp(-v), ridge_nodes + q], axis=1)
        temperature = np.broadcast_to(self.t_nodes[:, None], pressure.shape)
        column = np.broadcast_to(np.arange(pressure.shape[1]), pressure.shape)
        needed = (pressure >= g.node_p_low) & (pressure <= g.node_p_high)
        # The ridge nodes below Tc are saturated vapour and saturated liquid:
        # CoolProp finds them only with the phase imposed.
        saturated = (temperature < self.t_critical) & ((column == self.n_vap) | (column == self.n_vap + 1))
        values = np.full(pressure.shape + (3,), np.nan)
        for key, pick in (("P", needed & ~saturated),
                          ("P|gas", needed & saturated & (column == self.n_vap)),
                          ("P|liquid", needed & saturated & (column == self.n_vap + 1))):
            values[pick] = _props(cp, key, pressure[pick], temperature[pick])
        values[~np.isfinite(values)] = np.nan
        values[..., 2] *= 1e3  # Pa s -> cP
        return values.astype(np.float32)

    def lookup(self, temperature: _Floats, pressure: _Floats, out: Tuple[_Floats, _Floats, _Floats]
               ) -> npt.NDArray[np.bool_]:
        """Interpolate density, speed of sound and viscosity [cP] into ``out``; True where to evaluate directly.

        ``temperature`` [K] and ``pressure`` [Pa] are 1-d arrays inside the
        table's range, ``out`` three float64 arrays of their size. Flagged for
        direct evaluation are samples in the critical box, within 1e-6 of the
        ridge pressure (there the phase must be decided exactly) and those
        whose stencil touches a node without a value.
        """
        n = temperature.size
        direct = np.empty(n, dtype=bool)
        n_rows, n_cols = self.shape[:2]
        t_box, p_box = CRITICAL_BOX
        first_liquid = self.n_vap + 1
        for start in range(0, n, self.chunk):
            block = slice(start, start + self.chunk)
            t = temperature[block]
            p = pressure[block]
            ridge = self.ridge_pressure(t)
            off_ridge = p - ridge
            distance = np.abs(off_ridge)
            flag = distance <= 1e-6 * ridge
            flag |= (distance < p_box) & (np.abs(t - self.t_critical) < t_box)
            u_t = self._row_coordinate(t)
            row = u_t.astype(np.intp) - 1
            np.clip(row, 0, n_rows - 4, out=row)
            # Column coordinate: the liquid side counts up from the ridge in
            # q = p - p_r, the vapour side down from it in v = ln(p_r / p).
            liquid = off_ridge >= 0.0
            with np.errstate(invalid="ignore", divide="ignore"):
                stretch = np.where(liquid, off_ridge * (1.0 / self.grid.q_width),
                                   np.log(ridge / p) * (1.0 / self.grid.v_width))
            np.arcsinh(stretch, out=stretch)
            u_p = np.where(liquid, first_liquid + self.q_scale * stretch, self.n_vap - self.v_scale * stretch)
            col = u_p.astype(np.intp) - 1
            np.clip(col, np.where(liquid, first_liquid, 0), np.where(liquid, n_cols - 4, self.n_vap - 3), out=col)
            w_t, w_p = _lagrange_weights(np.stack([u_t - row, u_p - col]).astype(np.float32))
            stencil = np.take(self._runs, (row * n_cols + col)[:, None] + self._row_offsets)
            stencil = stencil.view(np.float32).reshape(-1, 4, 12)
            along_p = np.einsum("na,nak->nk", w_t, stencil).reshape(-1, 4, 3)
            result = np.einsum("nb,nbk->kn", w_p, along_p)
            for k in range(3):
                out[k][block] = result[k]
            direct[block] = flag | np.isnan(result).any(axis=0)
        return direct


# ---------------------------------------------------------------------------
# Table cache: in memory per process, on disk per user (atomic write,
# verified by a checksum on load; a bad file is rebuilt).
# ---------------------------------------------------------------------------

_TABLE: Optional[_Table] = None
_TABLE_LOCK = threading.Lock()
_MELTING: Optional[Tuple[_Floats, _Floats]] = None


def _cache_dir() -> Optional[str]:
    """Directory of the on-disk table; ``TMATRIX_CACHE_DIR`` overrides it, "" disables the disk cache."""
    override = os.environ.get("TMATRIX_CACHE_DIR")
    if override is not None:
        return override or None
    if sys.platform.startswith("win"):
        base = os.environ.get("LOCALAPPDATA") or os.path.expanduser("~")
        return os.path.join(base, "tmatrix", "Cache")
    if sys.platform == "darwin":
        return os.path.join(os.path.expanduser("~"), "Library", "Caches", "tmatrix")
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "tmatrix")


def _cache_key(grid: _Grid) -> str:
    text = json.dumps({"coolprop": _coolprop_version(), "grid": asdict(grid)}, sort_keys=True)
    return hashlib.sha256(text.encode()).hexdigest()


def _cache_path(grid: _Grid) -> Optional[str]:
    directory = _cache_dir()
    if directory is None:
        return None
    return os.path.join(directory, f"co2_table_{_cache_key(grid)[:20]}.npz")


def _checksum(values: np.ndarray, key: str) -> str:
    return hashlib.sha256(key.encode() + np.ascontiguousarray(values).tobytes()).hexdigest()


def _load_values(path: str, key: str, shape: Tuple[int, ...]) -> Optional[npt.NDArray[np.float32]]:
    """Table values stored at ``path``, or None when the file is missing, of another key or corrupt."""
    try:
        with np.load(path, allow_pickle=False) as data:
            values = data["values"]
            stored_key = str(data["key"])
            stored_sum = str(data["checksum"])
    except Exception:  # missing, truncated, not a zip, wrong fields: rebuild
        return None
    if stored_key != key or values.shape != shape or values.dtype != np.float32:
        return None
    if _checksum(values, key) != stored_sum:
        return None
    return values


def _save_values(path: str, key: str, values: npt.NDArray[np.float32]) -> None:
    """Write the table atomically (a temporary file renamed into place, see tmatrix._output); errors are ignored."""
    from .. import _output

    try:
        with _output.replacing(path) as handle:
            np.savez(handle, values=values, key=np.array(key), checksum=np.array(_checksum(values, key)))
    except OSError:
        pass  # read-only or full disk: the table still lives in memory


def _make_table(cp, grid: _Grid) -> _Table:
    """The table from the disk cache when a valid copy is there, else built and saved."""
    t_critical, p_critical = _critical_point(cp)
    ridge = _Table.ridge_from_coolprop(cp, grid, t_critical, p_critical)
    table = _Table(grid, t_critical, p_critical, ridge)
    path = _cache_path(grid)
    key = _cache_key(grid)
    values = _load_values(path, key, table.shape) if path is not None else None
    if values is None:
        values = table.evaluate()
        if path is not None:
            _save_values(path, key, values)
    return table.set_values(values)


def _table(cp) -> _Table:
    """The process-wide table, built or loaded at first use."""
    global _TABLE
    with _TABLE_LOCK:
        if _TABLE is None:
            _TABLE = _make_table(cp, _Grid())
        return _TABLE


def _melting_pressure(cp, temperature: _Floats) -> _Floats:
    """CoolProp's melting pressure [Pa] of CO2 at ``temperature`` [K] in [216.592, 330] K."""
    global _MELTING
    if _MELTING is None:
        import CoolProp

        # 0.02 K steps: linear interpolation is within 5e-6 of CoolProp's curve.
        t = np.linspace(_T_TRIPLE, _T_MELT_END, 5671)
        with _COOLPROP_LOCK:
            state = CoolProp.AbstractState("HEOS", "CO2")
            p = np.array([state.melting_line(cp.iP, cp.iT, x) for x in t])
        _MELTING = (t, p)
    return np.interp(temperature, *_MELTING)


def _check_values(cp, temperature_c: _Floats, pressure: _Floats) -> None:
    """ValueError at the first value that is not fluid CO2 inside the equation of state's range."""
    require_above("temperature", temperature_c, _T_TRIPLE - _KELVIN,
                  "the triple point of CO2 in degC; it is solid below")
    t_max = _T_EOS_MAX - _KELVIN
    _require("temperature", temperature_c, temperature_c > t_max,
             f"be at most {t_max:g} degC, the upper limit of the Span & Wagner equation of state")
    require_positive("pressure", pressure)
    _require("pressure", pressure, pressure > _P_EOS_MAX,
             f"be at most {_P_EOS_MAX:g} Pa, the upper limit of the Span & Wagner equation of state")
    # Solid above the melting line. The table's range lies far below it
    # (melting pressure > 200 MPa at -20 degC), so only samples outside it are checked.
    t = temperature_c + _KELVIN
    in_table = (temperature_c >= TABLE_TEMPERATURE_RANGE[0]) & (pressure <= TABLE_PRESSURE_RANGE[1])
    maybe = (t < _T_MELT_END) & ~in_table
    if maybe.any():
        solid = np.zeros(pressure.shape, dtype=bool)
        solid[maybe] = pressure[maybe] > _melting_pressure(cp, t[maybe])
        _require("pressure", pressure, solid,
                 "be below the melting pressure of CO2 at that temperature; CO2 is solid above it")


def co2_properties(*, temperature, pressure, method: str = "table", check: bool = True) -> FluidProperties:
    """Density, bulk modulus, speed of sound and viscosity of carbon dioxide.

    Thermodynamic properties come from the Span & Wagner (1996) equation of
    state (CoolProp's HEOS backend for "CO2"), the viscosity from CoolProp's
    implementation of the Laesecke & Muzny (2017) reference correlation.
    Needs the optional dependency CoolProp: ``pip install 'tmatrix-rock[co2]'``.

    Parameters
    ----------
    temperature : array_like
        Temperature [degC]. Must lie above the triple point of CO2
        (-56.558 degC) and at most 826.85 degC (1100 K).
    pressure : array_like
        Pressure [Pa], positive, at most 800 MPa and below the melting
        pressure (CO2 is solid above it, e.g. above 201 MPa at -20 degC).
    method : {"table", "direct"}, optional
        "table" (default) interpolates in a table of CoolProp values (see
        Notes); "direct" calls CoolProp for every sample (about 13 us each).
    check : bool, optional
        Check the values of the inputs (default True). With False, values
        outside the range above give NaN (with a warning) instead of an error.

    Returns
    -------
    FluidProperties
        ``density`` [kg/m^3], ``bulk_modulus`` [Pa] (adiabatic,
        density * velocity**2), ``velocity`` [m/s] (speed of sound) and
        ``viscosity`` [cP], each of the broadcast shape of the inputs
        (numpy.float64 when both are scalars).

    Raises
    ------
    ImportError
        CoolProp is not installed.
    TypeError
        An input is not real-valued, or ``check`` is not a bool.
    ValueError
        ``method`` is not "table" or "direct"; the inputs do not broadcast;
        a value is infinite; with ``check``, a temperature or pressure
        outside the range above (naming the argument, the value and its
        index).

    Warns
    -----
    RuntimeWarning
        Once per call when some samples are NaN: NaN in an input marks a
        missing sample, and samples CoolProp cannot evaluate (with
        ``check=False``, e.g. solid states) give NaN.

    Notes
    -----
    At the saturation pressure itself (a two-phase state, which has no speed
    of sound) the saturated liquid is returned: pressures at or above the
    saturation pressure count as liquid. Within about 1e-6 of the saturation
    pressure CoolProp's pressure-temperature flash finds no state; there the
    phase is imposed by the side of the saturation pressure.

    The table covers -20 to 200 degC and 0.1 to 100 MPa (CO2 storage
    conditions); samples outside it are evaluated directly. It interpolates
    cubically (4 x 4 nodes) in temperature and in the distance from a ridge
    pressure: the saturation pressure below the critical point (30.98 degC,
    7.3773 MPa) and its straight-line continuation above, which follows the
    line where supercritical CO2 changes fastest. Liquid and vapour are
    tabulated each on its own side of the saturation pressure, down to the
    saturated states, and a sample interpolates only from its own side, so
    no interpolation crosses the density jump. Nodes are densest next to the
    critical temperature (0.1 K apart) and the ridge (1 kPa on the liquid
    side, 0.015 % of the pressure on the vapour side): about 127 000 CoolProp
    evaluations. Evaluated directly instead are the critical neighbourhood,
    temperatures within 0.75 K of the critical temperature (30.23 to 31.73
    degC) at pressures within 0.05 MPa of the ridge (within 7.20 to 7.56 MPa),
    and samples within a relative 1e-6 of the saturation pressure, where the
    phase must be decided exactly.

    Against ``method="direct"``, the largest relative differences over
    1.5 million random samples in the table's range (half spread over the
    range, a quarter within 1e-9 to 1e-1 of the saturation pressure, a
    quarter within 2 K and 0.5 MPa of the critical point) were 4.5e-6 in
    density, 6.3e-6 in velocity, 1.5e-5 in bulk modulus and 5.3e-6 in
    viscosity, all below ``TABLE_TOLERANCE`` (2e-5).

    The table is built at the first call in a process that needs it (about
    2 s) and kept in memory. It is also saved in the user's cache directory
    (``~/.cache/tmatrix`` on Linux; the environment variable
    ``TMATRIX_CACHE_DIR`` overrides it, an empty value turns the disk cache
    off) under a name keyed by the CoolProp version and the table's
    parameters; the file is written atomically, and one that fails its
    checksum is rebuilt. Interpolating 1e6 samples takes about 0.2 s.

    References
    ----------
    Span, R. & Wagner, W. (1996). A new equation of state for carbon dioxide
    covering the fluid region from the triple-point temperature to 1100 K at
    pressures up to 800 MPa. J. Phys. Chem. Ref. Data 25, 1509-1596.

    Laesecke, A. & Muzny, C. D. (2017). Reference correlation for the
    viscosity of carbon dioxide. J. Phys. Chem. Ref. Data 46, 013107.

    Bell, I. H., Wronski, J., Quoilin, S. & Lemort, V. (2014). Pure and
    pseudo-pure fluid thermophysical property evaluation and the open-source
    thermophysical property library CoolProp. Ind. Eng. Chem. Res. 53,
    2498-2508.
    """
    arrays = as_arrays(check, temperature=temperature, pressure=pressure)
    if method not in ("table", "direct"):
        raise ValueError(f"method must be 'table' or 'direct'; got {method!r}")
    cp = _coolprop()
    temperature_c, pressure_pa = np.broadcast_arrays(arrays["temperature"], arrays["pressure"])
    shape = temperature_c.shape
    require_finite("temperature", temperature_c)
    require_finite("pressure", pressure_pa)
    if check:
        _check_values(cp, temperature_c, pressure_pa)

    t = temperature_c.reshape(-1) + _KELVIN
    p = pressure_pa.reshape(-1)
    n = t.size
    density, velocity, viscosity = np.empty(n), np.empty(n), np.empty(n)  # viscosity in cP
    known = np.isfinite(t) & np.isfinite(p)
    direct = known
    if method == "table":
        grid = _Grid()
        in_table = known & (t >= grid.t_low) & (t <= grid.t_high) & (p >= grid.p_low) & (p <= grid.p_high)
        if in_table.all():
            direct = _table(cp).lookup(t, p, (density, velocity, viscosity))
        elif in_table.any():
            inside = np.flatnonzero(in_table)
            parts = (np.empty(inside.size), np.empty(inside.size), np.empty(inside.size))
            flagged = _table(cp).lookup(t[inside], p[inside], parts)
            for whole, part in zip((density, velocity, viscosity), parts):
                whole[inside] = part
            direct = known & ~in_table
            direct[inside[flagged]] = True
    unknown = ~known
    if unknown.any():
        for values in (density, velocity, viscosity):
            values[unknown] = np.nan
    if direct.any():
        where = np.flatnonzero(direct)
        values = _direct(cp, t[where], p[where])
        density[where] = values[:, 0]
        velocity[where] = values[:, 1]
        viscosity[where] = values[:, 2] * 1e3  # Pa s -> cP

    density = density.reshape(shape)
    velocity = velocity.reshape(shape)
    viscosity = viscosity.reshape(shape)
    bulk_modulus = density * velocity * velocity
    warn_nan("co2_properties", [density, bulk_modulus, velocity, viscosity],
             "NaN input or a state CoolProp cannot evaluate")
    return FluidProperties(density=scalar_if_0d(density), bulk_modulus=scalar_if_0d(bulk_modulus),
                           velocity=scalar_if_0d(velocity), viscosity=scalar_if_0d(viscosity))
