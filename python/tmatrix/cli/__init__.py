"""The ``tmatrix`` command: the T-matrix model over a log, or over frequency.

The same command is installed as ``tmatrix-rock``, the distribution's name.

``tmatrix run`` computes every sample of a log: a CSV whose columns are named
like the arguments of :func:`tmatrix.compute`, or, with ``--model``, a LAS or
CSV log of mineral volumes, porosity and saturations described by a model
file. Without an input file it runs on the built-in example well log.
``tmatrix sweep`` computes velocity dispersion and attenuation against
frequency for one rock at one or a few porosities. ``tmatrix timelapse``
runs a model file on two states of a reservoir grid. One module per command;
:mod:`.common` holds what they share.

Units are those of :func:`tmatrix.compute`: moduli [Pa], densities [kg/m^3],
permeability [mD], viscosity [cP], porosity and shares [-], frequency [Hz],
angle [deg] from the symmetry axis; velocities come out in m/s. Values that
look like another unit (moduli in GPa, densities in g/cm^3, porosity in
percent, permeability in m^2) are refused unless ``--no-check`` is given.

User errors end with one line on stderr and exit code 2; running out of
memory with one line and exit code 1; SIGINT (Ctrl-C) with 130, SIGTERM and
SIGHUP with 128 plus the signal's number, after the outputs being written
are removed (the previous ones stay). :func:`main` returns the exit code, so
the console script and ``python -m tmatrix`` pass it on. Every output is
written beside its name and renamed into place once complete, and a command
first removes what killed runs left in the folders it writes to (see
:mod:`tmatrix._output`).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import threading
from typing import Iterator, Optional, Sequence

from .common import CliError


class _VersionAction(argparse.Action):
    """``--version``: the distribution's name and version, then any finding about the install."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        from .._distribution import version_report

        text, sound = version_report()
        print(text)
        parser.exit(0 if sound else 1)


def build_parser() -> argparse.ArgumentParser:
    from . import fit, run, sweep, template, timelapse

    parser = argparse.ArgumentParser(
        prog="tmatrix",
        description="Velocities, density and attenuation of porous, fluid-saturated rocks by the T-matrix "
                    "method. Units: moduli Pa, densities kg/m^3, permeability mD, viscosity cP, porosity "
                    "and shares as fractions, frequency Hz, angle deg from the symmetry axis; velocities m/s.")
    parser.add_argument("--version", action=_VersionAction,
                        help="print the distribution's name and version (tmatrix-rock), and what is wrong with "
                             "the install if another distribution shares the package's name or files; exit "
                             "code 1 then")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    for command in (run, template, fit, sweep, timelapse):
        command.add_parser(commands)
    return parser



class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived: raised in the main thread, so that every output being written is removed."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _terminate(signum: int, frame: object) -> None:
    signal.signal(signum, signal.SIG_DFL)  # a second one ends the process at once
    raise Terminated(signum)


@contextlib.contextmanager
def _signals_as_exceptions() -> Iterator[None]:
    """SIGTERM and SIGHUP raise Terminated while the command runs (not where they are ignored, as under nohup)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {}
    for signum in (signal.SIGTERM, getattr(signal, "SIGHUP", None)):
        if signum is not None and signal.getsignal(signum) is not signal.SIG_IGN:
            previous[signum] = signal.signal(signum, _terminate)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _output_paths(args: argparse.Namespace) -> list:
    return [getattr(args, name, None) for name in ("output", "plot")]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the ``tmatrix`` command with ``argv`` (default: sys.argv[1:]); returns the exit code."""
    from .. import _output

    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        with _signals_as_exceptions():
            # What killed runs left in the folders this command writes to goes first (disk space on a full disk).
            _output.clean_folders(_output_paths(args))
            return args.handler(args)
    except CliError as error:
        print(f"tmatrix {args.command}: error: {error}", file=sys.stderr)
        return 2
    except _output.OutputError as error:  # an output that no command turned into a CliError
        print(f"tmatrix {args.command}: error: {error}", file=sys.stderr)
        return 2
    except MemoryError:
        print(f"tmatrix {args.command}: error: out of memory; try a smaller input, fewer --workers or a smaller "
              "--chunk-cells, or a machine with more memory", file=sys.stderr)
        return 1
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
    except Terminated as stop:
        print(f"tmatrix: terminated by {signal.Signals(stop.signum).name}", file=sys.stderr)
        return 128 + stop.signum
