"""The ``tmatrix`` command: the T-matrix model over a CSV of samples, or over frequency.

``tmatrix run [INPUT.csv]`` reads one sample per row, with columns named like
the arguments of :func:`tmatrix.compute`, and writes the inputs plus the
velocities, density and attenuations. Without an input file it runs on the
built-in example well log. ``tmatrix sweep`` computes velocity dispersion and
attenuation against frequency for one rock at one or a few porosities.

Units are those of :func:`tmatrix.compute`: moduli [Pa], densities [kg/m^3],
permeability [mD], viscosity [cP], porosity and shares [-], frequency [Hz],
angle [deg] from the symmetry axis; velocities come out in m/s. Values that
look like another unit (moduli in GPa, densities in g/cm^3, porosity in
percent, permeability in m^2) are refused unless ``--no-check`` is given.

User errors end with one line on stderr and exit code 2; :func:`main` returns
the exit code, so the console script and ``python -m tmatrix`` pass it on.
"""

from __future__ import annotations

import argparse
import csv
import difflib
import io
import math
import os
import re
import sys
import time
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Sequence, TextIO

import numpy as np

from ._compute import RESULT_FIELDS, ROCK_PROPERTIES

# Per-sample inputs every row of a `run` input needs, in the order of compute().
REQUIRED_COLUMNS = ROCK_PROPERTIES
# Per-sample columns that, when present, take the place of the option of the same name.
OPTIONAL_COLUMNS = ("connected", "aligned")
OUTPUT_COLUMNS = RESULT_FIELDS

EXAMPLE_LOG = "example_log.csv"
# Samples per call of tmatrix.compute: keeps memory flat on large logs and lets
# a progress bar move. The core does about a million samples per second, so a
# chunk takes milliseconds and the bar only shows on runs of seconds.
CHUNK = 10_000
# Seconds a run must last before its progress bar appears.
PROGRESS_DELAY = 0.5

# Pore shapes when neither --scenario nor --aspect-ratios is given: scenario 3,
# stiff pores (0.9), soft pores (0.1) and cracks (0.01).
DEFAULT_SCENARIO = 3
# `run` works on well logs, whose velocities come from sonic tools at about 10 kHz.
RUN_FREQUENCY = 1.0e4
# `sweep` spans seismic to ultrasonic frequencies and beyond the squirt-flow peak.
SWEEP_FMIN, SWEEP_FMAX, SWEEP_POINTS = 1.0, 1.0e8, 41
SWEEP_POROSITY = (0.05, 0.15, 0.25)
# A rock without connected pores has no dispersion, so a sweep connects half of them.
SWEEP_CONNECTED = 0.5
SWEEP_PERMEABILITY = 100.0  # [mD]


class CliError(Exception):
    """A user error: reported as one line on stderr, exit code 2."""


# ---------------------------------------------------------------- unit checks

NO_CHECK_HINT = "; pass --no-check to compute anyway"


@dataclass(frozen=True)
class UnitRule:
    """Values of one input that betray a wrong unit.

    ``suspect(values, inputs)`` marks the suspicious values; ``looks_like``
    completes the sentence "<name> = <value> ... looks like ...".
    """

    name: str
    suspect: Callable[[np.ndarray, Dict[str, np.ndarray]], np.ndarray]
    looks_like: str


def _fluid_density_in_g_cm3(rho: np.ndarray, inputs: Dict[str, np.ndarray]) -> np.ndarray:
    # A light gas at low pressure has a few kg/m^3 (air: 1.2), so a small
    # density alone proves nothing. Its sound speed does: every pore fluid is
    # slower than about 2000 m/s, while brine given as 1.05 (g/cm^3) with
    # Kf = 2.7e9 Pa would carry sound at 50 km/s.
    kf = np.broadcast_to(inputs.get("fluid_bulk_modulus", np.inf), rho.shape)
    with np.errstate(divide="ignore", invalid="ignore"):
        fast = kf / rho > 3000.0**2
    return (rho > 0) & (rho < 20.0) & fast


UNIT_RULES = (
    # Mineral moduli are tens of GPa, 1e10 Pa; 1e6 Pa is softer than any mineral.
    UnitRule("mineral_bulk_modulus", lambda v, _: (v > 0) & (v < 1e6),
             "GPa, but moduli are in Pa (70.8 GPa = 70.8e9 Pa)"),
    UnitRule("mineral_shear_modulus", lambda v, _: (v > 0) & (v < 1e6),
             "GPa, but moduli are in Pa (30.3 GPa = 30.3e9 Pa)"),
    # Fluids run from air (1.4e5 Pa) to brine (3e9 Pa); below 1e3 Pa is GPa or MPa.
    UnitRule("fluid_bulk_modulus", lambda v, _: (v > 0) & (v < 1e3),
             "GPa or MPa, but moduli are in Pa (2.7 GPa = 2.7e9 Pa)"),
    UnitRule("mineral_density", lambda v, _: (v > 0) & (v < 20.0),
             "g/cm^3, but densities are in kg/m^3 (1 g/cm^3 = 1000 kg/m^3)"),
    UnitRule("fluid_density", _fluid_density_in_g_cm3,
             "g/cm^3, but densities are in kg/m^3 (1 g/cm^3 = 1000 kg/m^3)"),
    # Tight rocks have 1e-6 mD; 1e-10 is a permeability in m^2 (1 D is 1e-12 m^2).
    UnitRule("permeability", lambda v, _: (v > 0) & (v < 1e-10),
             "m^2, but permeability is in mD (1 mD = 9.87e-16 m^2)"),
    UnitRule("porosity", lambda v, _: v > 1.0, "a percentage, but porosity is a fraction (15 % = 0.15)"),
    UnitRule("connected", lambda v, _: v > 1.0, "a percentage, but the connected share is a fraction (50 % = 0.5)"),
    UnitRule("aligned", lambda v, _: v > 1.0, "a percentage, but the aligned share is a fraction (50 % = 0.5)"),
)


def check_units(inputs: Dict[str, np.ndarray], where: Callable[[str, int], str]) -> None:
    """Raises CliError for the first input whose values look like a wrong unit.

    ``where(name, index)`` tells the user where the value came from (a CSV
    row, an option).
    """
    for rule in UNIT_RULES:
        if rule.name not in inputs:
            continue
        values = np.atleast_1d(np.asarray(inputs[rule.name], dtype=float))
        bad = np.atleast_1d(rule.suspect(values, inputs))
        if not bad.any():
            continue
        index = int(np.flatnonzero(bad)[0])
        count = int(np.count_nonzero(bad))
        more = f" ({count - 1} more values do too)" if count > 2 else " (1 more value does too)" if count == 2 else ""
        raise CliError(f"{rule.name} = {values[index]:g}{where(rule.name, index)} looks like "
                       f"{rule.looks_like}{more}{NO_CHECK_HINT}")


# ------------------------------------------------------------------ CSV input


@dataclass
class Table:
    """A CSV read as text: header, rows of fields, and the file line of every row."""

    source: str
    names: List[str]
    rows: List[List[str]]
    lines: List[int]

    def where(self, index: int) -> str:
        return f" in row {index + 1} (line {self.lines[index]} of {self.source})"

    def numbers(self, name: str) -> np.ndarray:
        """Column ``name`` as floats; CliError naming the first field that is not a number."""
        j = self.names.index(name)
        column = [row[j] for row in self.rows]
        try:
            return np.array(column, dtype=float)
        except ValueError:
            pass
        for i, text in enumerate(column):
            try:
                float(text)
            except ValueError:
                what = "is empty" if not text.strip() else f"{text!r} is not a number"
                raise CliError(f"column {name!r}{self.where(i)}: {what}") from None
        raise AssertionError("unreachable: NumPy refused a column that float() reads")  # pragma: no cover


def _counted(lines: Iterable[str], advance: Callable[[int], None]) -> Iterator[str]:
    """The lines, reporting their length (about their size in bytes) as they go."""
    for line in lines:
        advance(len(line))
        yield line


def _parse_csv(handle: TextIO, source: str, size: Optional[int] = None) -> Table:
    """The CSV on ``handle``; with its ``size`` [bytes] known, large files show a progress bar."""
    if size is None:
        return _parse_rows(csv.reader(handle), source)
    with _progress(size, "reading", unit="B") as advance:
        return _parse_rows(csv.reader(_counted(handle, advance)), source)


def _parse_rows(reader, source: str) -> Table:
    names: Optional[List[str]] = None
    rows: List[List[str]] = []
    lines: List[int] = []
    for fields in reader:
        if not fields or all(not f.strip() for f in fields):
            continue  # blank line
        if names is None:
            names = [f.strip() for f in fields]
            duplicates = sorted({n for n in names if names.count(n) > 1})
            if duplicates:
                raise CliError(f"{source}: column {duplicates[0]!r} appears more than once in the header")
            continue
        if len(fields) != len(names):
            raise CliError(f"{source}, line {reader.line_num}: {len(fields)} fields, but the header has "
                           f"{len(names)} columns")
        rows.append(fields)
        lines.append(reader.line_num)
    if names is None:
        raise CliError(f"{source} is empty: expected a header line with the columns "
                       f"{', '.join(REQUIRED_COLUMNS)}")
    return Table(source, names, rows, lines)


def read_table(path: Optional[str]) -> Table:
    """The CSV at ``path``; '-' reads stdin, None the built-in example log."""
    if path is None:
        text = resources.files("tmatrix").joinpath("data").joinpath(EXAMPLE_LOG).read_text(encoding="utf-8")
        return _parse_csv(io.StringIO(text, newline=""), f"{EXAMPLE_LOG} (built-in example)")
    if path == "-":
        return _parse_csv(sys.stdin, "stdin")
    try:
        # utf-8-sig drops the byte-order mark spreadsheets put in front of the header.
        with open(path, newline="", encoding="utf-8-sig") as handle:
            return _parse_csv(handle, path, os.fstat(handle.fileno()).st_size)
    except FileNotFoundError:
        raise CliError(f"cannot read {path}: no such file") from None
    except IsADirectoryError:
        raise CliError(f"cannot read {path}: it is a directory") from None
    except UnicodeDecodeError as error:
        raise CliError(f"cannot read {path}: not a UTF-8 text file ({error.reason})") from None
    except csv.Error as error:
        raise CliError(f"cannot read {path} as CSV: {error}") from None


def _missing_columns(table: Table, missing: Sequence[str]) -> CliError:
    names = ", ".join(repr(name) for name in missing)
    what = f"column {names}" if len(missing) == 1 else f"columns {names}"
    hints = []
    for name in missing:
        close = difflib.get_close_matches(name, table.names, n=1, cutoff=0.75)
        if close:
            hints.append(f"is {close[0]!r} meant for {name!r}?")
    hint = f" ({'; '.join(hints)})" if hints else ""
    return CliError(
        f"{table.source} has no {what}{hint}; expected the columns {', '.join(REQUIRED_COLUMNS)} "
        f"(optional: {', '.join(OPTIONAL_COLUMNS)}; any other column is carried through)")


# ----------------------------------------------------------------- computing


def pore_shape_kwargs(args: argparse.Namespace) -> Dict[str, object]:
    """The pore-shape keyword arguments of compute() from the options."""
    if args.aspect_ratios is not None:
        if args.fractions is None:
            raise CliError("--aspect-ratios needs --fractions (the share of the porosity of every pore family)")
        if len(args.fractions) != len(args.aspect_ratios):
            raise CliError(f"--aspect-ratios has {len(args.aspect_ratios)} values but --fractions has "
                           f"{len(args.fractions)}; give one fraction per aspect ratio")
        return {"aspect_ratios": args.aspect_ratios, "fractions": args.fractions}
    if args.fractions is not None:
        raise CliError("--fractions needs --aspect-ratios (one aspect ratio per pore family)")
    return {"scenario": DEFAULT_SCENARIO if args.scenario is None else args.scenario}


def describe_pores(shapes: Dict[str, object]) -> str:
    from . import _core

    if "scenario" in shapes:
        alpha, share = _core.scenario_shapes(int(shapes["scenario"]))  # type: ignore[arg-type]
        head = f"scenario {shapes['scenario']}: "
    else:
        alpha, share = shapes["aspect_ratios"], shapes["fractions"]
        head = ""
    return (f"{head}aspect ratios {', '.join(f'{a:g}' for a in alpha)}; "
            f"fractions {', '.join(f'{s:g}' for s in share)}")


@contextmanager
def _progress(total: int, what: str, unit: str = "sample") -> Iterator[Callable[[int], None]]:
    """A tqdm bar on stderr when it is a terminal and the work outlasts PROGRESS_DELAY."""
    bar = None
    if sys.stderr.isatty():
        try:
            from tqdm import tqdm
        except ImportError:  # the bar is a comfort, not a need
            tqdm = None
        if tqdm is not None:
            bar = tqdm(total=total, desc=what, unit=unit, unit_scale=True, file=sys.stderr,
                       delay=PROGRESS_DELAY, leave=False)
    try:
        yield (bar.update if bar is not None else (lambda n: None))
    finally:
        if bar is not None:
            bar.close()


# How the API names the position of a bad value: "at index 3" in a 1-D
# argument, "at index (3, 0)" in a 2-D one; the first number is the sample.
_INDEX = re.compile(r" at index \(?(\d+)(?:, \d+)*\)?")


def compute_chunked(per_sample: Dict[str, np.ndarray], fixed: Dict[str, object], check: bool,
                    where: Callable[[int], str]) -> Dict[str, np.ndarray]:
    """tmatrix.compute over 1-D per-sample inputs, CHUNK samples at a time.

    ``fixed`` holds the arguments shared by all samples. A ValueError of the
    API names an index within its chunk; it comes back as a CliError that
    names the sample of the whole input instead (``where(index)``).
    """
    import tmatrix

    n = len(next(iter(per_sample.values())))
    out = {name: np.empty(n) for name in OUTPUT_COLUMNS}
    with _progress(n, "computing") as advance, warnings.catch_warnings():
        # NaN velocities are counted and reported once for the whole run.
        warnings.filterwarnings("ignore", message="no real velocity", category=RuntimeWarning)
        for start in range(0, n, CHUNK):
            stop = min(start + CHUNK, n)
            chunk = {name: values[start:stop] for name, values in per_sample.items()}
            try:
                result = tmatrix.compute(**chunk, **fixed, check=check)
            except ValueError as error:
                message = str(error)
                found = _INDEX.search(message)
                if found:
                    message = message[:found.start()] + where(start + int(found.group(1))) + message[found.end():]
                elif stop - start < n:
                    message += f" (in rows {start + 1} to {stop})"
                raise CliError(message) from None
            for name in OUTPUT_COLUMNS:
                out[name][start:stop] = getattr(result, name)
            advance(stop - start)
    return out


def _nan_note(vp: np.ndarray) -> Optional[str]:
    failed = int(np.count_nonzero(np.isnan(vp)))
    if not failed:
        return None
    return (f"warning: no real velocity for {failed} of {vp.size} samples (nan in the output): the model's "
            "effective stiffness is not positive definite there, as at very high crack densities")


# ------------------------------------------------------------------- output


def _format(value: float) -> str:
    # repr is the shortest text that reads back as the same float.
    return repr(float(value))


@contextmanager
def _output(path: Optional[str]) -> Iterator[TextIO]:
    """A text stream for ``path``; None or '-' is stdout. Creates missing directories."""
    if path is None or path == "-":
        yield sys.stdout
        sys.stdout.flush()
        return
    target = Path(path)
    try:
        target.parent.mkdir(parents=True, exist_ok=True)
        handle = open(target, "w", newline="", encoding="utf-8")
    except OSError as error:
        raise CliError(f"cannot write {path}: {error.strerror or error}") from None
    with handle:
        yield handle


def _range(label: str, values: np.ndarray, unit: str, fmt: str = ".1f") -> str:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return f"  {label:<8} all nan"
    return f"  {label:<8} {finite.min():{fmt}} to {finite.max():{fmt}} {unit}".rstrip()


def _require_plotting(path: Optional[str]) -> None:
    """Fails before any computing if a figure is asked for and matplotlib is missing."""
    if path is None:
        return
    from . import plotting

    try:
        plotting.require_matplotlib()
    except ImportError as error:
        raise CliError(str(error)) from None


def _save_figure(draw: Callable[[], object], path: str) -> None:
    try:
        draw()
    except OSError as error:
        raise CliError(f"cannot write the figure {path}: {error.strerror or error}") from None


# ----------------------------------------------------------------------- run


def cmd_run(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    _require_plotting(args.plot)
    shapes = pore_shape_kwargs(args)
    table = read_table(args.input)
    missing = [name for name in REQUIRED_COLUMNS if name not in table.names]
    if missing:
        raise _missing_columns(table, missing)
    if not table.rows:
        raise CliError(f"{table.source} has a header but no samples")
    n = len(table.rows)
    sample_where = table.where

    per_sample = {name: table.numbers(name) for name in REQUIRED_COLUMNS}
    notes: List[str] = []
    fixed: Dict[str, object] = dict(shapes, frequency=args.frequency, angle=args.angle, threads=args.threads)
    for name in OPTIONAL_COLUMNS:
        option = getattr(args, name)
        if name in table.names:
            per_sample[name] = table.numbers(name)
            if option is not None:
                notes.append(f"note: the column {name!r} of the input is used instead of --{name} {option:g}")
        else:
            fixed[name] = 0.0 if option is None else option

    if not args.no_check:
        check_units(dict(per_sample, **{k: fixed[k] for k in OPTIONAL_COLUMNS if k in fixed}),
                    lambda name, i: sample_where(i) if name in per_sample else f" (--{name})")
    results = compute_chunked(per_sample, fixed, not args.no_check, sample_where)

    replaced = [name for name in OUTPUT_COLUMNS if name in table.names]
    if replaced:
        notes.append(f"note: the input columns {', '.join(replaced)} are replaced by the computed values")
    kept = [j for j, name in enumerate(table.names) if name not in OUTPUT_COLUMNS]
    with _output(args.output) as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow([table.names[j] for j in kept] + list(OUTPUT_COLUMNS))
        columns = [results[name] for name in OUTPUT_COLUMNS]
        with _progress(n, "writing") as advance:
            for start in range(0, n, CHUNK):
                stop = min(start + CHUNK, n)
                # repr is the shortest text that reads back as the same float.
                texts = [list(map(repr, c[start:stop].tolist())) for c in columns]
                writer.writerows([row[j] for j in kept] + list(computed)
                                 for row, computed in zip(table.rows[start:stop], zip(*texts)))
                advance(stop - start)

    if args.plot:
        from . import plotting

        depth, depth_label = _depth_axis(table)
        title = f"{table.source}: {args.frequency:g} Hz, {args.angle:g} deg from the symmetry axis"
        _save_figure(lambda: plotting.plot_log(args.plot, results, depth=depth, depth_label=depth_label,
                                               porosity=per_sample["porosity"], title=title), args.plot)

    # The summary goes to stdout unless the CSV does.
    summary = sys.stderr if args.output in (None, "-") else sys.stdout
    for note in notes:
        print(note, file=sys.stderr)
    nan_note = _nan_note(results["vp"])
    if nan_note:
        print(nan_note, file=sys.stderr)
    connected = "per sample" if "connected" in per_sample else f"{fixed['connected']:g}"
    aligned = "per sample" if "aligned" in per_sample else f"{fixed['aligned']:g}"
    lines = [
        f"tmatrix run: {n} samples from {table.source}",
        f"  pores: {describe_pores(shapes)}; connected {connected}, aligned {aligned}",
        f"  frequency {args.frequency:g} Hz, angle {args.angle:g} deg from the symmetry axis",
        _range("vp", results["vp"], "m/s"),
        _range("vsv", results["vsv"], "m/s"),
        _range("vsh", results["vsh"], "m/s"),
        _range("density", results["density"], "kg/m^3"),
        _range("1/Qp", results["qp_inv"], "", ".3g"),
    ]
    _finish_summary(lines, "results", args, started, summary)
    return 0


def _finish_summary(lines: List[str], what: str, args: argparse.Namespace, started: float, stream: TextIO) -> None:
    """Ends a summary with the files written and the time taken, and prints it."""
    written = [f"{what} {args.output}"] if args.output not in (None, "-") else []
    written += [f"figure {args.plot}"] if args.plot else []
    if written:
        lines.append(f"  wrote {', '.join(written)}")
    lines.append(f"  time {time.perf_counter() - started:.2f} s")
    print("\n".join(lines), file=stream)


def _depth_axis(table: Table):
    """Depth [m] from a column named depth (any case), else None for the sample index."""
    for name in table.names:
        if name.lower() == "depth":
            try:
                return table.numbers(name), "depth [m]"
            except CliError:
                print(f"note: the column {name!r} is not numeric; the figure uses the sample index",
                      file=sys.stderr)
    return None, "sample index [-]"


# --------------------------------------------------------------------- sweep


def _materials():
    from . import materials

    minerals = {v.name: v for v in vars(materials).values() if isinstance(v, materials.Mineral)}
    fluids = {v.name: v for v in vars(materials).values() if isinstance(v, materials.Fluid)}
    return minerals, fluids


def cmd_sweep(args: argparse.Namespace) -> int:
    started = time.perf_counter()
    _require_plotting(args.plot)
    shapes = pore_shape_kwargs(args)
    if not 0 < args.fmin < args.fmax:
        raise CliError(f"need 0 < --fmin < --fmax; got --fmin {args.fmin:g} --fmax {args.fmax:g}")
    if args.points < 2:
        raise CliError(f"--points must be at least 2; got {args.points}")

    minerals, fluids = _materials()
    mineral, fluid = minerals[args.mineral], fluids[args.fluid]
    rock = {
        "mineral_bulk_modulus": _pick(args.mineral_bulk_modulus, mineral.bulk_modulus),
        "mineral_shear_modulus": _pick(args.mineral_shear_modulus, mineral.shear_modulus),
        "mineral_density": _pick(args.mineral_density, mineral.density),
        "fluid_bulk_modulus": _pick(args.fluid_bulk_modulus, fluid.bulk_modulus),
        "fluid_density": _pick(args.fluid_density, fluid.density),
        "viscosity": _pick(args.viscosity, fluid.viscosity),
        "permeability": args.permeability,
    }
    porosity = np.asarray(args.porosity, dtype=float)
    frequency = np.logspace(math.log10(args.fmin), math.log10(args.fmax), args.points)
    if not args.no_check:
        values = dict(rock, porosity=porosity, connected=args.connected, aligned=args.aligned)
        check_units({k: np.asarray(v, dtype=float) for k, v in values.items()},
                    lambda name, i: f" (--{name.replace('_', '-')})")

    import tmatrix

    try:
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message="no real velocity", category=RuntimeWarning)
            result = tmatrix.compute(**rock, porosity=porosity[:, None], **shapes, connected=args.connected,
                                     aligned=args.aligned, frequency=frequency, angle=args.angle,
                                     threads=args.threads, check=not args.no_check)
    except ValueError as error:
        # Only the porosity is an array along samples here: name the option.
        message = _INDEX.sub(lambda m: f" (--porosity value {int(m.group(1)) + 1})", str(error), count=1)
        raise CliError(message) from None
    results = {name: np.asarray(getattr(result, name)) for name in OUTPUT_COLUMNS}

    header = ("porosity", "frequency") + OUTPUT_COLUMNS
    rows = [[porosity[i], frequency[j]] + [results[name][i, j] for name in OUTPUT_COLUMNS]
            for i in range(porosity.size) for j in range(frequency.size)]
    if args.output is not None:
        with _output(args.output) as handle:
            writer = csv.writer(handle, lineterminator="\n")
            writer.writerow(header)
            writer.writerows([_format(v) for v in row] for row in rows)

    if args.plot:
        from . import plotting

        edited_mineral = any(getattr(args, k) is not None for k in
                             ("mineral_bulk_modulus", "mineral_shear_modulus", "mineral_density"))
        edited_fluid = any(getattr(args, k) is not None for k in ("fluid_bulk_modulus", "fluid_density", "viscosity"))
        title = (f"{args.mineral}{' (edited)' if edited_mineral else ''} with "
                 f"{args.fluid}{' (edited)' if edited_fluid else ''}, {rock['permeability']:g} mD; "
                 f"connected {args.connected:g}, aligned {args.aligned:g}, {args.angle:g} deg")
        labels = [f"porosity {p:g}" for p in porosity]
        _save_figure(lambda: plotting.plot_dispersion(args.plot, frequency, results, labels=labels, title=title),
                     args.plot)

    # The table goes to stdout unless the CSV does.
    table_out = sys.stderr if args.output == "-" else sys.stdout
    if args.output != "-":
        print(_sweep_table(rows), file=table_out)
    nan_note = _nan_note(results["vp"])
    if nan_note:
        print(nan_note, file=sys.stderr)
    k, mu, rho = rock["mineral_bulk_modulus"], rock["mineral_shear_modulus"], rock["mineral_density"]
    lines = [
        f"tmatrix sweep: {porosity.size} porosities x {frequency.size} frequencies, "
        f"{args.fmin:g} to {args.fmax:g} Hz",
        f"  mineral K {k / 1e9:g} GPa, mu {mu / 1e9:g} GPa, {rho:g} kg/m^3; fluid Kf "
        f"{rock['fluid_bulk_modulus'] / 1e9:g} GPa, {rock['fluid_density']:g} kg/m^3, {rock['viscosity']:g} cP; "
        f"permeability {rock['permeability']:g} mD",
        f"  pores: {describe_pores(shapes)}; connected {args.connected:g}, aligned {args.aligned:g}; "
        f"angle {args.angle:g} deg",
    ]
    _finish_summary(lines, "table", args, started, table_out)
    return 0


def _pick(given: Optional[float], default: float) -> float:
    return default if given is None else given


def _sweep_table(rows: List[List[float]]) -> str:
    head = (f"{'porosity':>8} {'f [Hz]':>10} {'vp [m/s]':>10} {'vsv [m/s]':>10} {'vsh [m/s]':>10} "
            f"{'rho [kg/m3]':>11} {'1/Qp':>10} {'1/Qsv':>10} {'1/Qsh':>10}")
    body = [f"{p:8.4g} {f:10.3e} {vp:10.2f} {vsv:10.2f} {vsh:10.2f} {rho:11.2f} {qp:10.3e} {qsv:10.3e} {qsh:10.3e}"
            for p, f, vp, vsv, vsh, rho, qp, qsv, qsh in rows]
    return "\n".join([head] + body)


# ------------------------------------------------------------------- parsing


def _positive(text: str) -> float:
    value = _number(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive; got {text}")
    return value


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be finite; got {text}")
    return value


def _model_options(parser: argparse.ArgumentParser, sweep: bool) -> None:
    pores = parser.add_argument_group(f"pore shapes (default: scenario {DEFAULT_SCENARIO})")
    choice = pores.add_mutually_exclusive_group()
    choice.add_argument("--scenario", type=int, choices=(1, 2, 3, 4),
                        help="built-in pore shapes by aspect ratio: 1 (0.9, 0.1), 2 (0.58, 0.027), "
                             "3 (0.9, 0.1, 0.01), 4 (0.9, 0.1, 0.01, 0.001)")
    choice.add_argument("--aspect-ratios", type=_positive, nargs="+", metavar="A",
                        help="aspect ratio of every pore family [-], in (0, 1]; needs --fractions")
    pores.add_argument("--fractions", type=_number, nargs="+", metavar="F",
                       help="share of the porosity in every pore family [-], one per aspect ratio")
    model = parser.add_argument_group("model")
    # `run` keeps None for "not given", so that a column of the same name can
    # be told apart from an explicit option; the model's default is 0.
    default = f"{SWEEP_CONNECTED:g}" if sweep else "0: no fluid flow, no dispersion"
    model.add_argument("--connected", type=_number, default=SWEEP_CONNECTED if sweep else None, metavar="X",
                       help=f"connected share of every pore family [-], in [0, 1] (default {default})")
    model.add_argument("--aligned", type=_number, default=0.0 if sweep else None, metavar="Y",
                       help="aligned share of every pore family [-], in [0, 1] (default 0: random orientation)")
    model.add_argument("--angle", type=_number, default=0.0, metavar="DEG",
                       help="propagation angle from the symmetry axis [deg] (default 0)")
    model.add_argument("--threads", type=int, default=0, metavar="T",
                       help="worker threads (default 0: all cores)")
    model.add_argument("--no-check", action="store_true",
                       help="compute whatever is given: no unit or range checks")


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tmatrix",
        description="Velocities, density and attenuation of porous, fluid-saturated rocks by the T-matrix "
                    "method. Units: moduli Pa, densities kg/m^3, permeability mD, viscosity cP, porosity "
                    "and shares as fractions, frequency Hz, angle deg from the symmetry axis; velocities m/s.")
    from . import __version__

    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    run = commands.add_parser(
        "run", help="compute every sample (row) of a CSV file",
        description="Computes every sample (row) of a CSV file and writes the input columns plus "
                    f"{', '.join(OUTPUT_COLUMNS)}. Required columns: {', '.join(REQUIRED_COLUMNS)}; "
                    f"optional per-sample columns {', '.join(OPTIONAL_COLUMNS)} take the place of the options "
                    "of the same name; other columns (depth, ...) are carried through unchanged.")
    run.add_argument("input", nargs="?", metavar="INPUT.csv",
                     help="samples, one per row ('-' for stdin; default: the built-in example well log)")
    run.add_argument("-o", "--output", metavar="OUTPUT.csv",
                     help="where to write the results (default: stdout, with the summary on stderr)")
    run.add_argument("--frequency", type=_positive, default=RUN_FREQUENCY, metavar="HZ",
                     help=f"frequency [Hz] (default {RUN_FREQUENCY:g}, sonic logging)")
    run.add_argument("--plot", metavar="FIG.png",
                     help="draw velocities, density and 1/Q against depth (a column named depth [m], else "
                          "the sample index); needs matplotlib")
    _model_options(run, sweep=False)
    run.set_defaults(handler=cmd_run)

    minerals, fluids = _materials()
    sweep = commands.add_parser(
        "sweep", help="velocity dispersion and attenuation against frequency",
        description="Velocity dispersion and attenuation of one rock (at one or a few porosities) at "
                    "log-spaced frequencies, printed as a table; optionally written as CSV and drawn.")
    sweep.add_argument("--porosity", type=_number, nargs="+", default=list(SWEEP_POROSITY), metavar="P",
                       help=f"porosities [-] (default {' '.join(f'{p:g}' for p in SWEEP_POROSITY)})")
    rock = sweep.add_argument_group("rock and fluid (explicit values override --mineral and --fluid)")
    rock.add_argument("--mineral", choices=sorted(minerals), default="calcite",
                      help="mineral host from tmatrix.materials (default calcite)")
    rock.add_argument("--fluid", choices=sorted(fluids), default="brine",
                      help="pore fluid from tmatrix.materials (default brine)")
    rock.add_argument("--mineral-bulk-modulus", type=_number, metavar="PA", help="mineral bulk modulus [Pa]")
    rock.add_argument("--mineral-shear-modulus", type=_number, metavar="PA", help="mineral shear modulus [Pa]")
    rock.add_argument("--mineral-density", type=_number, metavar="KG_M3", help="mineral density [kg/m^3]")
    rock.add_argument("--fluid-bulk-modulus", type=_number, metavar="PA", help="fluid bulk modulus [Pa]")
    rock.add_argument("--fluid-density", type=_number, metavar="KG_M3", help="fluid density [kg/m^3]")
    rock.add_argument("--viscosity", type=_number, metavar="CP", help="fluid viscosity [cP]")
    rock.add_argument("--permeability", type=_number, default=SWEEP_PERMEABILITY, metavar="MD",
                      help=f"permeability [mD] (default {SWEEP_PERMEABILITY:g})")
    axis = sweep.add_argument_group("frequencies")
    axis.add_argument("--fmin", type=_positive, default=SWEEP_FMIN, metavar="HZ",
                      help=f"lowest frequency [Hz] (default {SWEEP_FMIN:g})")
    axis.add_argument("--fmax", type=_positive, default=SWEEP_FMAX, metavar="HZ",
                      help=f"highest frequency [Hz] (default {SWEEP_FMAX:g})")
    axis.add_argument("--points", type=int, default=SWEEP_POINTS, metavar="N",
                      help=f"number of log-spaced frequencies (default {SWEEP_POINTS})")
    sweep.add_argument("-o", "--output", metavar="OUT.csv",
                       help="also write the table as CSV ('-': CSV on stdout instead of the table)")
    sweep.add_argument("--plot", metavar="FIG.png", help="draw velocities and 1/Q against frequency; needs matplotlib")
    _model_options(sweep, sweep=True)
    sweep.set_defaults(handler=cmd_sweep)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the ``tmatrix`` command with ``argv`` (default: sys.argv[1:]); returns the exit code."""
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return args.handler(args)
    except CliError as error:
        print(f"tmatrix {args.command}: error: {error}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader of stdout went away (e.g. `| head`): stop quietly.
        # Point stdout at /dev/null so that the interpreter's final flush
        # does not fail a second time.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        print("tmatrix: interrupted", file=sys.stderr)
        return 130
