"""What the subcommands share: errors, unit checks, CSV input, chunked computing, output."""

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
from collections import Counter
from contextlib import contextmanager
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Sequence, TextIO

import numpy as np

from .._compute import RESULT_FIELDS, ROCK_PROPERTIES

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
    with progress(size, "reading", unit="B") as advance:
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


def missing_columns(table: Table, missing: Sequence[str]) -> CliError:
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
    from .. import _core

    if "scenario" in shapes:
        alpha, share = _core.scenario_shapes(int(shapes["scenario"]))  # type: ignore[arg-type]
        head = f"scenario {shapes['scenario']}: "
    else:
        alpha, share = shapes["aspect_ratios"], shapes["fractions"]
        head = ""
    return (f"{head}aspect ratios {', '.join(f'{a:g}' for a in alpha)}; "
            f"fractions {', '.join(f'{s:g}' for s in share)}")


@contextmanager
def progress(total: Optional[int], what: str, unit: str = "sample") -> Iterator[Callable[[int], None]]:
    """A tqdm bar on stderr when it is a terminal and the work outlasts PROGRESS_DELAY (a count when the
    total is None)."""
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
INDEX_IN_MESSAGE = re.compile(r" at index \(?(\d+)(?:, \d+)*\)?")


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
    with progress(n, "computing") as advance, warnings.catch_warnings():
        # NaN velocities are counted and reported once for the whole run.
        warnings.filterwarnings("ignore", message="no real velocity", category=RuntimeWarning)
        for start in range(0, n, CHUNK):
            stop = min(start + CHUNK, n)
            chunk = {name: values[start:stop] for name, values in per_sample.items()}
            try:
                result = tmatrix.compute(**chunk, **fixed, check=check)
            except ValueError as error:
                message = str(error)
                found = INDEX_IN_MESSAGE.search(message)
                if found:
                    message = message[:found.start()] + where(start + int(found.group(1))) + message[found.end():]
                elif stop - start < n:
                    message += f" (in rows {start + 1} to {stop})"
                raise CliError(message) from None
            for name in OUTPUT_COLUMNS:
                out[name][start:stop] = getattr(result, name)
            advance(stop - start)
    return out


def invalid_samples(per_sample: Dict[str, np.ndarray]) -> "tuple[np.ndarray, Counter]":
    """The samples whose inputs tmatrix.compute's checks refuse, and how many each reason skips (a sample
    counts once, under the first of its inputs refused)."""
    from .._compute import _check_values
    from .._validation import collecting_invalid, refused_as

    n = len(next(iter(per_sample.values())))
    skipped = np.zeros(n, dtype=bool)
    reasons: Counter = Counter()
    for name, values in per_sample.items():
        with collecting_invalid() as found:
            _check_values(name, values)
        for _, rule, bad in found:
            new = np.broadcast_to(bad, (n,)) & ~skipped
            if new.any():
                reasons[f"{name} {refused_as(rule)}"] += int(np.count_nonzero(new))
                skipped |= new
    return skipped, reasons


def nan_note(vp: np.ndarray) -> Optional[str]:
    failed = int(np.count_nonzero(np.isnan(vp)))
    if not failed:
        return None
    return (f"warning: no real velocity for {failed} of {vp.size} samples (nan in the output): the model's "
            "effective stiffness is not positive definite there, as at very high crack densities")


# ------------------------------------------------------------------- output


def format_float(value: float) -> str:
    # repr is the shortest text that reads back as the same float.
    return repr(float(value))


@contextmanager
def output_stream(path: Optional[str]) -> Iterator[TextIO]:
    """A text stream for ``path``; None or '-' is stdout. Creates missing directories.

    A file is written beside ``path`` and renamed onto it when the block
    ends without an error (tmatrix._output): a failure or a full disk leaves
    the previous file as it was. Stdout streams.
    """
    from .. import _output

    if path is None or path == "-":
        yield sys.stdout
        sys.stdout.flush()
        return
    try:
        with _output.replacing(path, text=True) as handle:
            yield handle
    except _output.OutputError as error:
        raise CliError(str(error)) from None


def value_range(label: str, values: np.ndarray, unit: str, fmt: str = ".1f") -> str:
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return f"  {label:<8} all nan"
    return f"  {label:<8} {finite.min():{fmt}} to {finite.max():{fmt}} {unit}".rstrip()


def require_plotting(path: Optional[str]) -> None:
    """Fails before any computing if a figure is asked for and matplotlib is missing."""
    if path is None:
        return
    from .. import plotting

    try:
        plotting.require_matplotlib()
    except ImportError as error:
        raise CliError(str(error)) from None


def save_figure(draw: Callable[[], object], path: str) -> None:
    """Draws a figure (tmatrix.plotting writes it whole or not at all); CliError naming ``path`` on failure."""
    from .. import _output

    try:
        draw()
    except _output.OutputError as error:
        raise CliError(f"cannot write the figure {path}: {error.strerror}; {error.outcome}") from None
    except OSError as error:
        raise CliError(f"cannot write the figure {path}: {error.strerror or error}") from None


def finish_summary(lines: List[str], what: str, args: argparse.Namespace, started: float, stream: TextIO) -> None:
    """Ends a summary with the files written and the time taken, and prints it."""
    written = [f"{what} {args.output}"] if args.output not in (None, "-") else []
    written += [f"figure {args.plot}"] if args.plot else []
    if written:
        lines.append(f"  wrote {', '.join(written)}")
    lines.append(f"  time {time.perf_counter() - started:.2f} s")
    print("\n".join(lines), file=stream)



# -------------------------------------------------------------- many wells


def many_wells_options(parser: argparse.ArgumentParser) -> None:
    """--workers and --scheduler: how a command runs several logs."""
    parser.add_argument("--workers", type=int, default=None, metavar="N",
                        help="worker processes for several logs (default: one per core, at most one per log; 1 "
                             "runs them one after the other)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run the logs on the Dask cluster at ADDRESS (e.g. tcp://10.0.0.5:8786) instead of "
                             "local processes; needs pip install 'tmatrix-rock[dask]'")


def many_wells_outputs(args: argparse.Namespace, verb: str) -> List[str]:
    """The output file of every log of ``args.input`` in the folder ``-o`` names; CliError for what several
    logs cannot take (no folder, --plot, standard input) or outputs that clash."""
    from .. import wells

    if args.output is None:
        raise CliError("several logs need an output folder: -o FOLDER/")
    if args.plot:
        raise CliError(f"--plot draws one well; {verb} the wells one at a time to draw them")
    if "-" in args.input:
        raise CliError("'-' (standard input) takes one log, not several")
    try:
        return wells.output_paths(args.input, args.output)
    except ValueError as error:
        raise CliError(str(error)) from None


def threads_per_worker(args: argparse.Namespace, wells: int) -> int:
    """Threads of each well's computation: --threads, else the cores shared among the local workers."""
    if args.threads:
        return int(args.threads)
    if args.scheduler is not None:
        return 0
    workers = args.workers or min(wells, os.cpu_count() or 1)
    return max(1, (os.cpu_count() or 1) // max(1, workers))


def run_wells_table(job: Callable, sources: Sequence[str], arguments: Sequence[tuple], args: argparse.Namespace,
                    started: float, title: str, **kwargs: object) -> int:
    """Runs ``job`` on every log (tmatrix.wells.map_wells) with a progress bar over the wells, prints a table
    (well, samples, skipped by reason, time) and each failed well's error; returns 1 when any failed."""
    from .. import wells

    if args.workers is not None and args.workers < 0:
        raise CliError(f"--workers must be 0 or more; got {args.workers}")
    with progress(len(sources), "wells", unit="well") as advance:
        try:
            runs = wells.map_wells(job, list(sources), arguments, workers=args.workers or 0,
                                   scheduler=args.scheduler, done=lambda run: advance(1), **kwargs)
        except (ImportError, OSError) as error:  # no dask, or no scheduler at the address
            raise CliError(str(error)) from None
    names = [Path(run.source).name for run in runs]
    width = max([4] + [len(name) for name in names])
    lines = [title, f"  {'well':<{width}}  {'samples':>8}  {'skipped':>8}  {'time':>8}  reasons"]
    for name, run in zip(names, runs):
        if run.ok:
            why = ", ".join(f"{reason} ({count})" for reason, count in run.skipped.items())
            lines.append(f"  {name:<{width}}  {run.samples:>8}  {run.skipped_samples:>8}  {run.seconds:>6.2f} s  "
                         f"{why}".rstrip())
        else:
            lines.append(f"  {name:<{width}}  {'-':>8}  {'-':>8}  {run.seconds:>6.2f} s  FAILED")
    failed = [run for run in runs if not run.ok]
    for run in failed:
        error = str(run.error)
        lines.append(f"  failed: {error if error.startswith(run.source) else f'{run.source}: {error}'}")
    lines.append(f"  wrote {len(runs) - len(failed)} of {len(runs)} wells to {args.output}")
    lines.append(f"  time {time.perf_counter() - started:.2f} s")
    print("\n".join(lines))
    return 1 if failed else 0


# ------------------------------------------------------------------- parsing


def trust_units_option(parser: argparse.ArgumentParser) -> None:
    """--trust-units: take the units of curves and grid variables as declared (tmatrix.io.UNIT_RULES)."""
    parser.add_argument("--trust-units", action="store_true",
                        help="take every curve's (or grid variable's) unit as declared, even where it is "
                             "implausible for the values (a porosity in %% whose values all lie in [0, 1], a "
                             "pressure in Pa whose values look like MPa); by default such a curve is refused")


def positive(text: str) -> float:
    value = number(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive; got {text}")
    return value


def number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be finite; got {text}")
    return value


def model_options(parser: argparse.ArgumentParser, sweep: bool) -> None:
    pores = parser.add_argument_group(f"pore shapes (default: scenario {DEFAULT_SCENARIO})")
    choice = pores.add_mutually_exclusive_group()
    choice.add_argument("--scenario", type=int, choices=(1, 2, 3, 4),
                        help="built-in pore shapes by aspect ratio: 1 (0.9, 0.1), 2 (0.58, 0.027), "
                             "3 (0.9, 0.1, 0.01), 4 (0.9, 0.1, 0.01, 0.001)")
    choice.add_argument("--aspect-ratios", type=positive, nargs="+", metavar="A",
                        help="aspect ratio of every pore family [-], in (0, 1]; needs --fractions")
    pores.add_argument("--fractions", type=number, nargs="+", metavar="F",
                       help="share of the porosity in every pore family [-], one per aspect ratio")
    model = parser.add_argument_group("model")
    # `run` keeps None for "not given", so that a column of the same name can
    # be told apart from an explicit option; the model's default is 0.
    default = f"{SWEEP_CONNECTED:g}" if sweep else "0: no fluid flow, no dispersion"
    model.add_argument("--connected", type=number, default=SWEEP_CONNECTED if sweep else None, metavar="X",
                       help=f"connected share of every pore family [-], in [0, 1] (default {default})")
    model.add_argument("--aligned", type=number, default=0.0 if sweep else None, metavar="Y",
                       help="aligned share of every pore family [-], in [0, 1] (default 0: random orientation)")
    model.add_argument("--angle", type=number, default=0.0 if sweep else None, metavar="DEG",
                       help="propagation angle from the symmetry axis [deg] (default 0)")
    model.add_argument("--threads", type=int, default=0, metavar="T",
                       help="worker threads (default 0: all cores)")
    model.add_argument("--no-check", action="store_true",
                       help="compute whatever is given: no unit or range checks")



def builtin_materials():
    from .. import materials

    minerals = {v.name: v for v in vars(materials).values() if isinstance(v, materials.Mineral)}
    fluids = {v.name: v for v in vars(materials).values() if isinstance(v, materials.Fluid)}
    return minerals, fluids


