"""``tmatrix template``: a rock-physics template of a model file, with a log's samples on top."""

from __future__ import annotations

import argparse
import csv
import re
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import numpy as np

from .common import (CliError, finish_summary, format_float, number, output_stream, require_plotting, save_figure,
                     trust_units_option, value_range)

# Mnemonics of the measured curves the log's samples are drawn from, tried in order.
VP_CURVES = ("VP", "VPVP")
P_SLOWNESS_CURVES = ("DT", "DTCO", "DTC", "DTP")
VS_CURVES = ("VS", "VSVS")
S_SLOWNESS_CURVES = ("DTS", "DTSM", "DTSH")
DENSITY_CURVES = ("RHOB", "RHOZ", "DEN", "DENS")
# Steps of a range when ":N" is not given.
FIRST_STEPS = 8
SECOND_STEPS = 6

_RANGE = re.compile(r"^(?P<lo>.+?)\.\.(?P<hi>.+?)(?::(?P<n>[^:]*))?$")
_NUMBER = re.compile(r"^\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\s*(.*)$")


def parse_values(option: str, text: str, model, steps: int) -> Tuple[str, np.ndarray]:
    """KEY=LO..HI[:N] or KEY=V1,V2,... as (key, values in the package's units).

    Numbers may carry units ("10 MPa..40 MPa:4"); bare numbers are in the
    package's units.
    """
    from .. import model as model_file
    from .. import templates

    key, sep, rest = text.partition("=")
    key, rest = key.strip(), rest.strip()
    if not sep or not key or not rest:
        raise CliError(f"{option} takes KEY=LO..HI[:N] or KEY=V1,V2,... (e.g. rock.porosity=0..0.3:7); "
                       f"got {text!r}")
    try:
        quantity = templates.parameter_quantity(model, key)
    except ValueError as error:
        raise CliError(f"{option}: {error}") from None

    def read(number: str) -> float:
        # One number with an optional unit: the unit parser would read a
        # second number ("0.1 0.2") as a factor.
        found = _NUMBER.match(number)
        if found and re.match(r"[\d.+-]", found.group(1)):
            raise CliError(f"{option} {key}: {number.strip()!r} is not one number with an optional unit")
        try:
            return model_file.parse_quantity(number.strip(), quantity)
        except ValueError as error:
            raise CliError(f"{option} {key}: {number.strip()!r}: {error}") from None

    match = _RANGE.match(rest) if rest.count("..") == 1 else None
    if match:
        lo, hi = read(match.group("lo")), read(match.group("hi"))
        count = steps
        if match.group("n") is not None:
            try:
                count = int(match.group("n"))
            except ValueError:
                raise CliError(f"{option} {key}: the number of steps after ':' must be an integer; got "
                               f"{match.group('n')!r}") from None
        if count < 2:
            raise CliError(f"{option} {key}: a range needs at least 2 steps; got {count}")
        if not lo < hi:
            raise CliError(f"{option} {key}: a range runs from low to high; got {match.group('lo').strip()}.."
                           f"{match.group('hi').strip()}")
        return key, np.linspace(lo, hi, count)
    if ".." in rest:
        raise CliError(f"{option} {key}: a range is LO..HI or LO..HI:N; got {rest!r}")
    return key, np.array([read(v) for v in rest.split(",")])


def parse_hold(items: Optional[List[str]], model) -> Dict[str, float]:
    """--hold KEY=VALUE ... as a dict in the package's units."""
    held: Dict[str, float] = {}
    for item in items or []:
        key, values = parse_values("--hold", item, model, 1)
        if values.size != 1:
            raise CliError(f"--hold takes one value per key (KEY=VALUE); got {item!r}")
        held[key] = float(values[0])
    return held


def _first_curve(log, names) -> Optional[str]:
    by_lower = {name.lower(): name for name in log.curves}
    return next((by_lower[n.lower()] for n in names if n.lower() in by_lower), None)


def log_points(log, trust_units: bool = False) -> Tuple[Optional[Dict[str, np.ndarray]], str]:
    """Acoustic impedance [kg/(m^2 s)] and Vp/Vs [-] of the log's samples, or None and what is missing.

    The velocities come from VP and VS, else from the slownesses DT and DTS
    (and their other mnemonics); the density from RHOB (or RHOZ, DEN).
    """
    from .. import io as well_io

    def velocity(direct, slowness, what) -> Tuple[Optional[np.ndarray], str]:
        name = _first_curve(log, direct)
        if name is not None:
            return well_io.curve_in_si(log, name, "velocity", trust_units=trust_units), name
        name = _first_curve(log, slowness)
        if name is not None:
            return well_io.curve_in_si(log, name, "slowness", trust_units=trust_units), name
        return None, f"no {what} curve ({', '.join(direct + slowness)})"

    vp, vp_name = velocity(VP_CURVES, P_SLOWNESS_CURVES, "P velocity or slowness")
    vs, vs_name = velocity(VS_CURVES, S_SLOWNESS_CURVES, "S velocity or slowness")
    rho_name = _first_curve(log, DENSITY_CURVES)
    missing = [text for values, text in ((vp, vp_name), (vs, vs_name)) if values is None]
    if rho_name is None:
        missing.append(f"no density curve ({', '.join(DENSITY_CURVES)})")
    if missing:
        return None, "; ".join(missing)
    rho = well_io.curve_in_si(log, rho_name, "density", trust_units=trust_units)
    return {"acoustic_impedance": vp * rho, "vp_vs": vp / vs}, f"{vp_name}, {vs_name} and {rho_name}"


def cmd_template(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    if args.plot is None and args.output is None:
        raise CliError("nothing to write: give --plot FIG.png and/or -o GRID.csv")
    require_plotting(args.plot)
    from .. import io as well_io
    from .. import model as model_file
    from .. import templates

    try:
        model = model_file.read_model(args.model)
    except model_file.ModelError as error:
        raise CliError(str(error)) from None
    first = parse_values("--first", args.first, model, FIRST_STEPS) if args.first else None
    second = parse_values("--second", args.second, model, SECOND_STEPS) if args.second else None
    hold = parse_hold(args.hold, model)
    if args.color is not None and args.input is None:
        raise CliError("--color colours the log's samples: give the log")

    log = None
    points = None
    color = color_label = None
    notes = []
    if args.input is not None:
        try:
            log = well_io.read_log(args.input)
            points, found = log_points(log, args.trust_units)
        except well_io.WellLogError as error:
            raise CliError(str(error)) from None
        if points is None:
            if args.color is not None:
                raise CliError(f"--color {args.color}: the log's samples cannot be drawn: {log.source} has {found}")
            notes.append(f"note: the log's samples are not drawn: {log.source} has {found}")
        color_name = args.color
        if color_name is None and isinstance(model.porosity, model_file.Curve):
            color_name = _first_curve(log, model.porosity.aliases)
        if points is not None and color_name is not None:
            name = _first_curve(log, [color_name])
            if name is None:
                raise CliError(f"--color {color_name}: {log.source} has no such curve; it has "
                               f"{', '.join(log.curves)}")
            color = np.asarray(log.curves[name])
            unit = log.units.get(name, "")
            color_label = f"{name} [{unit}]" if unit else name

    try:
        template = templates.rock_physics_template(model, first=first, second=second, depth=args.depth, log=log,
                                                   hold=hold, threads=args.threads, trust_units=args.trust_units)
    except (ValueError, model_file.ModelError) as error:
        raise CliError(str(error)) from None

    if args.output is not None:
        with output_stream(args.output) as handle:
            writer = csv.writer(handle, lineterminator="\n")
            columns = template.columns()
            writer.writerow(list(columns))
            writer.writerows([format_float(v) for v in row] for row in zip(*columns.values()))

    where = f" at {template.depth:g} m" if template.depth is not None else ""
    if args.plot:
        from .. import plotting

        source = Path(log.source if log is not None else args.model).name
        title = f"{source}: rock-physics template{where}, {_hertz(template.frequency)}"
        pairs = None if points is None else (points["acoustic_impedance"], points["vp_vs"])
        save_figure(lambda: plotting.plot_template(args.plot, template, log_points=pairs, color=color,
                                                   color_label=color_label, title=title), args.plot)

    summary = sys.stderr if args.output == "-" else sys.stdout
    for note in notes:
        print(note, file=sys.stderr)
    lines = [f"tmatrix template: model {args.model}" + (f", log {log.source}" if log is not None else ""),
             f"  {_listed(template.first_name, template.first_values)}",
             f"  {_listed(template.second_name, template.second_values)}",
             f"  {template.frequency:g} Hz, {template.angle:g} deg from the symmetry axis{where}"]
    medians = {k: v for k, v in template.held.items() if k not in hold}
    for what, values in (("held at the log's medians", medians), ("held by --hold", hold)):
        if values:
            lines.append(f"  {what}: " + ", ".join(_listed(k, [v]) for k, v in values.items()))
    lines += [value_range("AI", template.acoustic_impedance.ravel() / 1e6, "10^6 kg/(m^2 s)", ".2f"),
              value_range("Vp/Vs", template.vp_vs.ravel(), "", ".3f")]
    if points is not None:
        shown = np.isfinite(points["acoustic_impedance"]) & np.isfinite(points["vp_vs"])
        lines.append(f"  log samples drawn: {int(shown.sum())} of {len(log)}"
                     + (f", coloured by {color_label}" if color_label else ""))
    finish_summary(lines, "grid", args, started, summary)
    return 0


def _hertz(frequency: float) -> str:
    for scale, unit in ((1e6, "MHz"), (1e3, "kHz")):
        if frequency >= scale:
            return f"{frequency / scale:g} {unit}"
    return f"{frequency:g} Hz"


def _listed(key: str, values) -> str:
    """A key and its values in the unit they are shown in, e.g. "conditions.pressure [MPa] 10, 20"."""
    from ..templates import display_unit

    unit, scale = display_unit(key)
    return f"{key} [{unit}] " + ", ".join(f"{v * scale:.4g}" for v in values)


def add_parser(commands) -> None:
    template = commands.add_parser(
        "template", help="a rock-physics template (acoustic impedance against Vp/Vs) of a model file",
        description="Computes the model file's rock on a grid of two of its parameters (default: porosity "
                    "0..0.35 and the first fluid's saturation 0..1, or the connected share with one fluid), "
                    "and draws acoustic impedance against Vp/Vs with the log's measured samples on top "
                    "(velocities from VP/VS or the slownesses DT/DTS, density from RHOB). Curves the model "
                    "reads are held at their medians over the log; pressure and temperature gradients are "
                    "taken at --depth, else at the log's median depth.")
    template.add_argument("input", nargs="?", metavar="LOG",
                          help="LAS or CSV log: its curves feed the model, and its samples are drawn")
    template.add_argument("--model", required=True, metavar="MODEL.toml", help="the model file")
    template.add_argument("--plot", metavar="FIG.png", help="draw the template; needs matplotlib")
    template.add_argument("-o", "--output", metavar="GRID.csv",
                          help="write the grid as CSV ('-' for stdout): the two parameters in the package's "
                               "units, vp and vsv [m/s], density [kg/m^3], acoustic_impedance [kg/(m^2 s)], "
                               "vp_vs [-]")
    template.add_argument("--first", metavar="KEY=LO..HI[:N]",
                          help="the parameter along the grid's first axis, a model key, as a range of N values "
                               f"(default {FIRST_STEPS}) or a list KEY=V1,V2,...; values may have units "
                               "('conditions.pressure=10 MPa..40 MPa'); default rock.porosity=0..0.35:8")
    template.add_argument("--second", metavar="KEY=LO..HI[:N]",
                          help=f"the parameter of the coloured lines, as --first (default {SECOND_STEPS} steps); "
                               "default: the first fluid's saturation 0..1 (or pores.connected)")
    template.add_argument("--hold", action="append", metavar="KEY=VALUE",
                          help="hold another model key at a value, in place of the model file's or the log's "
                               "median (e.g. minerals.clay.volume=0.1); repeat for more keys")
    template.add_argument("--depth", type=number, metavar="M",
                          help="depth [m] of the pressure and temperature gradients (default: the log's median)")
    template.add_argument("--color", metavar="CURVE",
                          help="colour the log's samples by this curve (default: the model's porosity curve)")
    template.add_argument("--threads", type=int, default=0, metavar="T", help="worker threads (default 0: all cores)")
    trust_units_option(template)
    template.set_defaults(handler=cmd_template)
