"""Smoke test of an installed wheel: run by scripts/wheel.sh and by cibuildwheel's test step.

Run with the interpreter the wheel was installed into, from a folder outside
the source tree. Checks that

- ``tmatrix`` is imported from that interpreter's environment, not from a
  source tree, and is the distribution tmatrix-rock of the same version;
- ``tmatrix --version`` and ``tmatrix-rock --version`` print
  "tmatrix-rock VERSION" and find nothing wrong with the install;
- the model runs on the shipped example well (LAS file and model file): 400
  samples, 397 of them computed (three lie outside the model's range);
- with ``--reference LAS``, every output curve equals that log's, bit for bit
  (the same run by a source build); ``--close`` accepts a relative difference
  of 1e-12 instead, for a wheel run with another NumPy than the reference.

Needs lasio (the LAS reader).
Usage: python scripts/wheel_smoke.py OUTPUT_FOLDER [--reference LAS [--close]]
"""

import argparse
import subprocess
import sys
import sysconfig
from importlib import metadata, resources
from pathlib import Path

import numpy as np

import tmatrix
from tmatrix import io


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", type=Path, help="folder for the run's LAS output")
    parser.add_argument("--reference", type=Path, help="the same run by a source build, to compare with")
    parser.add_argument("--close", action="store_true", help="compare with --reference to a relative 1e-12")
    args = parser.parse_args()

    package = Path(tmatrix.__file__).resolve().parent
    site = Path(sysconfig.get_paths()["purelib"]).resolve()
    assert package.parent == site, f"tmatrix is imported from {package}, not from this environment's {site}"
    assert metadata.version("tmatrix-rock") == tmatrix.__version__, (metadata.version("tmatrix-rock"),
                                                                      tmatrix.__version__)

    scripts = Path(sysconfig.get_paths()["scripts"])
    for command in ("tmatrix", "tmatrix-rock"):
        done = subprocess.run([str(scripts / command), "--version"], capture_output=True, text=True)
        assert done.returncode == 0 and done.stdout == f"tmatrix-rock {tmatrix.__version__}\n", (
            command, done.returncode, done.stdout, done.stderr)

    data = resources.files("tmatrix") / "data"
    args.output.mkdir(parents=True, exist_ok=True)
    out = args.output / "wheel.las"
    subprocess.run([str(scripts / "tmatrix"), "run", "--model", str(data / "example_model.toml"),
                    str(data / "example_well.las"), "-o", str(out)], check=True, stdout=subprocess.DEVNULL)
    wheel = io.read_log(out)
    vp = wheel.curves["VP_TM"]
    assert len(wheel) == 400 and np.isfinite(vp).sum() == 397, (len(wheel), int(np.isfinite(vp).sum()))

    compared = ""
    if args.reference is not None:
        source = io.read_log(args.reference)
        assert set(wheel.curves) == set(source.curves), (sorted(wheel.curves), sorted(source.curves))
        for name, values in source.curves.items():
            got = wheel.curves[name]
            same_nan = np.isnan(got) == np.isnan(values)
            if args.close:
                equal = np.isclose(got, values, rtol=1e-12, atol=0.0) | np.isnan(values)
            else:
                equal = (got == values) | np.isnan(values)
            assert (same_nan & equal).all(), f"{name} differs between the wheel and the source build"
        compared = ", the same as the source build" + (" to 1e-12" if args.close else " bit for bit")
    print(f"  Python {sys.version.split()[0]}, NumPy {np.__version__}: tmatrix-rock {tmatrix.__version__} "
          f"runs the example well, {len(wheel)} samples{compared}")


if __name__ == "__main__":
    main()
