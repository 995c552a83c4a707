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

User errors end with one line on stderr and exit code 2; :func:`main` returns
the exit code, so the console script and ``python -m tmatrix`` pass it on.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import Optional, Sequence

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
