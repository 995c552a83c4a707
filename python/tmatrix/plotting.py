"""Figures of T-matrix results: depth tracks of a well log, dispersion curves of a sweep, templates.

matplotlib is optional (``pip install 'tmatrix-rock[plot]'``) and imported only
when a figure is drawn. The figures are drawn on the Agg canvas straight into
PNG files (written beside their name and renamed into place once complete,
so a failure leaves the previous figure): no display is needed and pyplot's
global state (the backend of an interactive session, its list of open
figures) is left alone.

:func:`plot_log` and :func:`plot_dispersion` take the results as a
:class:`tmatrix.Result` or as a mapping with the keys ``vp``, ``vsv``,
``vsh``, ``density``, ``qp_inv``, ``qsv_inv``, ``qsh_inv``; velocities in
m/s, density in kg/m^3, 1/Q dimensionless. :func:`plot_template` draws a
:class:`tmatrix.templates.Template` with a log's samples on top.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

__all__ = ["plot_log", "plot_dispersion", "plot_template", "plot_fit", "plot_timelapse", "require_matplotlib", "LOG_SIZE",
           "DISPERSION_SIZE", "TEMPLATE_SIZE", "TIMELAPSE_SIZE", "DPI"]

#: Size of the depth-track figure of :func:`plot_log` [inch].
LOG_SIZE: Tuple[float, float] = (11.0, 8.0)
#: Size of the dispersion figure of :func:`plot_dispersion` [inch].
DISPERSION_SIZE: Tuple[float, float] = (8.0, 9.0)
#: Size of the template figure of :func:`plot_template` [inch].
TEMPLATE_SIZE: Tuple[float, float] = (10.0, 7.5)
#: Size of the map figure of :func:`plot_timelapse` [inch].
TIMELAPSE_SIZE: Tuple[float, float] = (12.0, 5.0)
#: Resolution of the PNG files [dots per inch].
DPI = 100

_INSTALL_HINT = "plotting needs matplotlib, which is not installed: pip install 'tmatrix-rock[plot]'"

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
    """The PNG written beside ``path`` and renamed onto it once complete (tmatrix._output)."""
    from . import _output

    path = Path(path)
    with _output.replacing(path) as handle:
        figure.savefig(handle, dpi=DPI, format="png")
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


# Acoustic impedance is shown in 10^6 kg/(m^2 s), the usual unit of templates.
_IMPEDANCE_SCALE = 1e-6


def _short_name(key: str) -> str:
    """A short symbol for a template parameter, for labels at line ends."""
    if key == "rock.porosity":
        return r"$\phi$"
    parts = key.split(".")
    if len(parts) == 3 and parts[0] == "fluids" and parts[2] == "saturation":
        return rf"$S_\mathrm{{{parts[1]}}}$"
    if len(parts) == 3 and parts[0] == "minerals" and parts[2] == "volume":
        return rf"$V_\mathrm{{{parts[1]}}}$"
    if key.startswith("pores.fractions["):
        return "family " + key[len("pores.fractions["):-1]
    return key.rsplit(".", 1)[-1].replace("_", " ")


def plot_template(path: PathLike, template: Any, *,
                  log_points: Optional[Tuple[Sequence[float], Sequence[float]]] = None,
                  color: Optional[Sequence[float]] = None, color_label: Optional[str] = None,
                  title: Optional[str] = None) -> Path:
    """A rock-physics template: acoustic impedance against Vp/Vs, with a log's samples, saved as PNG.

    Lines of constant second parameter (e.g. saturation) are drawn in
    colour with a legend; lines of constant first parameter (e.g.
    porosity) thin and grey, labelled at the end of the last second value.

    Parameters
    ----------
    path : str or Path
        PNG file to write; missing directories are made.
    template : tmatrix.templates.Template
        The grid, from :func:`tmatrix.templates.rock_physics_template`.
    log_points : (array_like, array_like), optional
        Acoustic impedance [kg/(m^2 s)] and Vp/Vs [-] of a log's samples,
        drawn as points; samples with NaN in either are left out.
    color : array_like, optional
        One value per log sample (e.g. a gamma-ray curve) colouring the
        points, with a colour bar; samples with NaN there are drawn grey.
        Default: all points grey.
    color_label : str, optional
        Label of the colour bar, with its unit, e.g. "GR [gAPI]".
    title : str, optional
        Title over the plot.

    Returns
    -------
    Path
        The file written, TEMPLATE_SIZE * DPI pixels.
    """
    from .templates import display_unit, parameter_label

    ai = np.asarray(template.acoustic_impedance, dtype=float) * _IMPEDANCE_SCALE
    ratio = np.asarray(template.vp_vs, dtype=float)
    first = np.asarray(template.first_values, dtype=float)
    second = np.asarray(template.second_values, dtype=float)
    _, first_scale = display_unit(template.first_name)
    second_unit, second_scale = display_unit(template.second_name)
    aspect_ratios = getattr(template, "aspect_ratios", ())

    figure = _figure(TEMPLATE_SIZE)
    axis = figure.subplots()
    handles = []
    if log_points is not None:
        x = np.asarray(log_points[0], dtype=float) * _IMPEDANCE_SCALE
        y = np.asarray(log_points[1], dtype=float)
        shown = np.isfinite(x) & np.isfinite(y)
        values = None if color is None else np.asarray(color, dtype=float)
        # Under the model lines, so that the lines stay readable in a dense cloud.
        style = dict(s=14, linewidths=0, alpha=0.85, zorder=1)
        if values is not None:
            coloured = shown & np.isfinite(values)
            grey = shown & ~np.isfinite(values)
            if grey.any():
                axis.scatter(x[grey], y[grey], color="0.6", **style)
            points = axis.scatter(x[coloured], y[coloured], c=values[coloured], cmap="viridis", **style)
            figure.colorbar(points, ax=axis, label=color_label or "")
            handles.append(axis.scatter([], [], color=points.cmap(0.6), s=14, label=f"log samples ({shown.sum()})"))
        else:
            handles.append(axis.scatter(x[shown], y[shown], color="0.45", label=f"log samples ({shown.sum()})",
                                        **style))

    # Lines of constant first parameter: thin, labelled where the second parameter ends.
    for i, value in enumerate(first):
        axis.plot(ai[i], ratio[i], "-", color="0.45", lw=0.7, zorder=2)
        end = np.flatnonzero(np.isfinite(ai[i]) & np.isfinite(ratio[i]))
        if end.size:
            j = end[-1]
            axis.annotate(f"{_short_name(template.first_name)} {value * first_scale:.3g}", (ai[i, j], ratio[i, j]),
                          xytext=(3, 3), textcoords="offset points", fontsize="small", color="0.3", zorder=4,
                          bbox=dict(boxstyle="round,pad=0.1", fc="white", ec="none", alpha=0.7))
    # Lines of constant second parameter, one colour each.
    for j, value in enumerate(second):
        line, = axis.plot(ai[:, j], ratio[:, j], "-o", color=f"C{j % 10}", lw=1.6, ms=3.5, zorder=3,
                          label=f"{value * second_scale:.3g}")
        handles.insert(j, line)

    axis.set_xlabel(r"acoustic impedance [10$^6$ kg/(m$^2$ s)]")
    axis.set_ylabel("Vp/Vs [-]")
    axis.grid(True, alpha=0.3)
    legend_title = parameter_label(template.second_name, aspect_ratios)
    axis.legend(handles=handles, title=legend_title, loc="best", fontsize="small", title_fontsize="small")
    caption = [f"grey lines: constant {parameter_label(template.first_name, aspect_ratios)}"]
    held = getattr(template, "held", {})
    if held:
        values = []
        for key, value in held.items():
            unit, scale = display_unit(key)
            values.append(f"{parameter_label(key).rsplit(' [', 1)[0]} {value * scale:.3g}"
                          + (f" {unit}" if unit != "-" else ""))
        caption.append("held at: " + ", ".join(values))
    axis.text(0.01, 0.01, "\n".join(caption), transform=axis.transAxes, fontsize="small", color="0.3",
              va="bottom")
    if title:
        figure.suptitle(title)
    return _save(figure, path)


FIT_SIZE: Tuple[float, float] = (12.0, 8.0)


def plot_fit(path: PathLike, result: Any, *, depth: Optional[Sequence[float]] = None,
             depth_label: Optional[str] = None, substituted: Sequence[Tuple[str, Any]] = (),
             title: Optional[str] = None) -> Path:
    """Depth tracks of a fit: measured and modelled velocities, fitted parameters, misfit; saved as PNG.

    With the posterior, every parameter's track shows its 10-90 % band and
    median, the best points over them, and rings where the posterior has
    separated modes.

    Parameters
    ----------
    path : str or Path
        PNG file to write; missing directories are made.
    result : tmatrix.fit.FitResult
        A fit along a log (1-D).
    depth : sequence of float, optional
        Depth of every sample [m]. Default: the sample index.
    depth_label : str, optional
        Label of the depth axis, with its unit.
    substituted : sequence of (str, tmatrix.Result)
        Predictions of the fitted rocks with other fluids, drawn dashed on the velocity track.
    title : str, optional
        Title over the tracks.

    Returns
    -------
    Path
        The file written.
    """
    misfit = np.asarray(result.misfit, dtype=float)
    z = np.arange(misfit.size, dtype=float) if depth is None else np.asarray(depth, dtype=float)
    label = depth_label or ("sample index [-]" if depth is None else "depth [m]")
    parameters = list(result.parameters)
    figure = _figure(FIT_SIZE)
    axes = figure.subplots(1, 2 + len(parameters), sharey=True)
    velocity = axes[0]
    for k, (name, measured) in enumerate(result.measured.items()):
        colour = f"C{k}"
        velocity.plot(np.asarray(measured, dtype=float), z, ".", color=colour, ms=2.5, label=f"{name} measured")
        velocity.plot(np.asarray(result.modelled[name], dtype=float), z, "-", color=colour, lw=0.9,
                      label=f"{name} model")
    for k, (fluid, predicted) in enumerate(substituted):
        velocity.plot(np.asarray(predicted.vp, dtype=float), z, "--", color=f"C{k + 3}", lw=0.9,
                      label=f"vp with {fluid}")
        velocity.plot(np.asarray(predicted.vsv, dtype=float), z, ":", color=f"C{k + 3}", lw=0.9,
                      label=f"vs with {fluid}")
    velocity.set_xlabel("velocity [m/s]" if "vp_vs" not in result.measured else "velocity [m/s], vp/vs [-]")
    velocity.legend(loc="best", fontsize="small")
    for axis, name in zip(axes[1:], parameters):
        best = np.asarray(result.parameters[name], dtype=float)
        if getattr(result, "p10", None) is not None:
            # The posterior's 10-90 % band and median, the best point over them.
            axis.fill_betweenx(z, np.asarray(result.p10[name], dtype=float), np.asarray(result.p90[name], dtype=float),
                               color="C2", alpha=0.25, lw=0, label="P10-P90")
            axis.plot(np.asarray(result.p50[name], dtype=float), z, "-", color="C2", lw=0.8, label="P50")
            axis.plot(best, z, ".", color="k", ms=1.5, label="best")
            multimodal = np.asarray(result.multimodal, dtype=bool)
            if multimodal.any():
                axis.plot(best[multimodal], z[multimodal], "o", mfc="none", color="C3", ms=4, label="multimodal")
            axis.legend(loc="best", fontsize="x-small")
        else:
            axis.plot(best, z, "-", color="C2", lw=1.0)
        axis.set_xlabel(f"{name} [-]")
        _scale_for(axis, np.asarray(result.parameters[name], dtype=float), "x")
    status = np.asarray(result.status)
    good = status == 0
    axes[-1].plot(np.where(good, misfit, np.nan), z, "-", color="C7", lw=1.0, label="fitted")
    out = status == 1
    if out.any():
        axes[-1].plot(misfit[out], z[out], "x", color="C3", ms=4, label="out of reach")
        axes[-1].legend(loc="best", fontsize="small")
    axes[-1].set_xlabel("misfit [uncertainties]")
    finite = misfit[np.isfinite(misfit) & (misfit > 0)]
    if finite.size and finite.max() > 10 * finite.min():
        axes[-1].set_xscale("log")
    for axis in axes:
        axis.grid(True, alpha=0.3)
    axes[0].set_ylabel(label)
    axes[0].invert_yaxis()
    if title:
        figure.suptitle(title)
    return _save(figure, path)


def plot_timelapse(path: PathLike, changes: Any, *, vertical: str = "z", title: Optional[str] = None) -> Path:
    """Maps of a :func:`tmatrix.timelapse` result: the P-impedance change and the time shift.

    For a grid with a ``vertical`` dimension and two others, the left map is
    the P-impedance change of the cell where it is largest in each column
    (by magnitude, sign kept) and the right map the two-way time shift at
    the base of the grid [ms]; for any other grid, histograms of the
    P-impedance and vp changes (of at most a million cells, evenly spaced).
    A lazy result is reduced to what is drawn chunk by chunk.

    Parameters
    ----------
    path : str or Path
        The PNG file to write.
    changes : xarray.Dataset
        The result of :func:`tmatrix.timelapse`.
    vertical : str, default "z"
        The vertical dimension.
    title : str, optional
        A title above both panels.

    Returns
    -------
    Path
        The file written.
    """
    figure = _figure(TIMELAPSE_SIZE)
    left, right = figure.subplots(1, 2)
    change = changes["ip_change"]
    maps = vertical in change.dims and change.ndim == 3 and "time_shift" in changes
    if maps:
        # Reduced along the vertical first (lazily for dask arrays): only the maps are in memory.
        strongest = abs(change).fillna(-1.0).argmax(vertical).compute()
        picked = np.asarray(change.isel({vertical: strongest}).values, dtype=float)
        shift = np.asarray(changes["time_shift"].isel({vertical: -1}).values, dtype=float) * 1e3
        dims = [d for d in change.dims if d != vertical]
        for axis, data, label, cmap in ((left, picked * 100, "P-impedance change, strongest in the column [%]",
                                         "RdBu_r"), (right, shift, "two-way time shift at the base [ms]", "PuOr")):
            limit = float(np.nanmax(np.abs(data))) if np.isfinite(data).any() else 1.0
            image = axis.pcolormesh(np.asarray(data).T, cmap=cmap, vmin=-limit or -1, vmax=limit or 1)
            axis.set_xlabel(dims[0])
            axis.set_ylabel(dims[1])
            axis.set_aspect("equal")
            figure.colorbar(image, ax=axis, label=label)
    else:
        # At most a million cells, evenly spaced, for the histograms.
        step = max(1, -(-int(np.prod(change.shape)) // 1_000_000))
        first = change.dims[0] if change.dims else None
        for axis, name, label in ((left, "ip_change", "P-impedance change [%]"), (right, "vp_change", "vp change [%]")):
            values = changes[name]
            if first is not None:
                values = values.isel({first: slice(None, None, step)})
            data = np.asarray(values.values, dtype=float).ravel() * 100
            axis.hist(data[np.isfinite(data)], bins=40)
            axis.set_xlabel(label)
            axis.set_ylabel("cells")
    if title:
        figure.suptitle(title)
    return _save(figure, path)
