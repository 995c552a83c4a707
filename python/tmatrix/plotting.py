"""Figures of T-matrix results: depth tracks of a well log, dispersion curves of a sweep.

matplotlib is optional (``pip install 'tmatrix[plot]'``) and imported only
when a figure is drawn. The figures are drawn on the Agg canvas straight into
PNG files: no display is needed and pyplot's global state (the backend of an
interactive session, its list of open figures) is left alone.

Both functions take the results as a :class:`tmatrix.Result` or as a mapping
with the keys ``vp``, ``vsv``, ``vsh``, ``density``, ``qp_inv``, ``qsv_inv``,
``qsh_inv``; velocities in m/s, density in kg/m^3, 1/Q dimensionless.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["plot_log", "plot_dispersion", "require_matplotlib", "LOG_SIZE", "DISPERSION_SIZE", "DPI"]

#: Figure sizes [inch] and resolution [dots per inch] of the PNG files.
LOG_SIZE: Tuple[float, float] = (11.0, 8.0)
DISPERSION_SIZE: Tuple[float, float] = (8.0, 9.0)
DPI = 100

_INSTALL_HINT = "plotting needs matplotlib, which is not installed: pip install 'tmatrix[plot]'"

PathLike = Union[str, Path]


def require_matplotlib() -> None:
    """Raises ImportError with the install command if matplotlib is missing."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ImportError(_INSTALL_HINT) from None


def _figure(size: Tuple[float, float]):
    require_matplotlib()
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=size, dpi=DPI, layout="constrained")
    FigureCanvasAgg(figure)
    return figure


def _field(results: Any, name: str) -> np.ndarray:
    value = results[name] if isinstance(results, dict) else getattr(results, name)
    return np.asarray(value, dtype=float)


def _save(figure, path: PathLike) -> Path:
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(path, dpi=DPI, format="png")
    return path


def _scale_for(axis, values: np.ndarray, which: str) -> None:
    """Log scale for positive data spanning more than a decade, else linear."""
    finite = values[np.isfinite(values)]
    if finite.size and finite.min() > 0 and finite.max() > 10 * finite.min():
        (axis.set_xscale if which == "x" else axis.set_yscale)("log")
    else:
        axis.ticklabel_format(axis=which, style="sci", scilimits=(-3, 4))


def plot_log(path: PathLike, results: Any, *, depth: Optional[Sequence[float]] = None,
             depth_label: Optional[str] = None, porosity: Optional[Sequence[float]] = None,
             title: Optional[str] = None) -> Path:
    """Depth tracks of velocities, density and 1/Q (and porosity, if given), saved as PNG.

    Parameters
    ----------
    path : str or Path
        PNG file to write; missing directories are made.
    results : tmatrix.Result or mapping
        1-D results, one value per sample.
    depth : sequence of float, optional
        Depth of every sample [m], downwards. Default: the sample index.
    depth_label : str, optional
        Label of the depth axis, with its unit (default "depth [m]", or
        "sample index [-]" without ``depth``).
    porosity : sequence of float, optional
        Porosity of every sample [-], drawn as the first track.
    title : str, optional
        Title over the tracks.

    Returns
    -------
    Path
        The file written, LOG_SIZE * DPI pixels.
    """
    vp = _field(results, "vp")
    n = vp.size
    if depth is None:
        z = np.arange(n, dtype=float)
        depth_label = depth_label or "sample index [-]"
    else:
        z = np.asarray(depth, dtype=float)
        depth_label = depth_label or "depth [m]"

    tracks = []  # (axis label, [(values, label, style)])
    if porosity is not None:
        tracks.append(("porosity [-]", [(np.asarray(porosity, dtype=float), "porosity", "C7")]))
    tracks.append(("velocity [m/s]", [(vp, "vp", "C0"), (_field(results, "vsv"), "vsv", "C1"),
                                      (_field(results, "vsh"), "vsh", "C2")]))
    tracks.append(("density [kg/m$^3$]", [(_field(results, "density"), "density", "C3")]))
    tracks.append(("1/Q [-]", [(_field(results, "qp_inv"), "P", "C0"), (_field(results, "qsv_inv"), "SV", "C1"),
                               (_field(results, "qsh_inv"), "SH", "C2")]))

    figure = _figure(LOG_SIZE)
    axes = figure.subplots(1, len(tracks), sharey=True)
    for axis, (label, curves) in zip(axes, tracks):
        for values, name, colour in curves:
            # SV and SH coincide along and across the symmetry axis: dash the
            # later curve so that both stay visible.
            style = "--" if name in ("vsh", "SH") else "-"
            axis.plot(values, z, style, color=colour, lw=1.0, label=name)
        axis.set_xlabel(label)
        axis.grid(True, alpha=0.3)
        if len(curves) > 1:
            axis.legend(loc="best", fontsize="small")
    _scale_for(axes[-1], np.concatenate([c[0] for c in tracks[-1][1]]), "x")
    axes[0].set_ylabel(depth_label)
    axes[0].invert_yaxis()  # depth grows downwards
    if title:
        figure.suptitle(title)
    return _save(figure, path)


def plot_dispersion(path: PathLike, frequency: Sequence[float], results: Any, *,
                    labels: Optional[Sequence[str]] = None, title: Optional[str] = None) -> Path:
    """Velocities and 1/Q against frequency on a log axis, saved as PNG.

    Parameters
    ----------
    path : str or Path
        PNG file to write; missing directories are made.
    frequency : sequence of float
        The m frequencies [Hz].
    results : tmatrix.Result or mapping
        Arrays of shape (m,) for one rock or (k, m) for k rocks (e.g. k
        porosities), as ``tmatrix.compute`` returns for a porosity of shape
        (k, 1) against m frequencies.
    labels : sequence of str, optional
        Legend text of the k rocks.
    title : str, optional
        Title over the panels.

    Returns
    -------
    Path
        The file written, DISPERSION_SIZE * DPI pixels.
    """
    f = np.asarray(frequency, dtype=float)
    fields = {name: np.atleast_2d(_field(results, name)) for name in
              ("vp", "vsv", "vsh", "qp_inv", "qsv_inv", "qsh_inv")}
    k = fields["vp"].shape[0]
    labels = list(labels) if labels is not None else [f"rock {i + 1}" for i in range(k)]

    figure = _figure(DISPERSION_SIZE)
    p_axis, s_axis, q_axis = figure.subplots(3, 1, sharex=True)
    # Colour tells the rocks apart, line style the waves (the same in every panel).
    styles = {"P": "-", "SV": "-.", "SH": "--"}
    for i in range(k):
        colour = f"C{i % 10}"
        p_axis.plot(f, fields["vp"][i], styles["P"], color=colour, label=labels[i])
        s_axis.plot(f, fields["vsv"][i], styles["SV"], color=colour)
        s_axis.plot(f, fields["vsh"][i], styles["SH"], color=colour)
        for wave, name in (("P", "qp_inv"), ("SV", "qsv_inv"), ("SH", "qsh_inv")):
            q_axis.plot(f, fields[name][i], styles[wave], color=colour)
    p_axis.set_ylabel("P velocity [m/s]")
    s_axis.set_ylabel("S velocity [m/s]")
    q_axis.set_ylabel("1/Q [-]")
    q_axis.set_xlabel("frequency [Hz]")
    q_axis.set_xscale("log")
    _scale_for(q_axis, np.concatenate([fields[n].ravel() for n in ("qp_inv", "qsv_inv", "qsh_inv")]), "y")
    p_axis.legend(loc="best", fontsize="small")
    for axis, waves in ((s_axis, ("SV", "SH")), (q_axis, ("P", "SV", "SH"))):
        handles = [axis.plot([], [], styles[w], color="0.3", label=w)[0] for w in waves]
        axis.legend(handles=handles, loc="best", fontsize="small")
    for axis in (p_axis, s_axis, q_axis):
        axis.grid(True, alpha=0.3)
    if title:
        figure.suptitle(title)
    return _save(figure, path)
