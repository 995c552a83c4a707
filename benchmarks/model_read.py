"""Reading a model file in a fresh process: the fixed cost every `tmatrix run` and every worker of a
many-wells run pays before its first sample.

Prints, each the best of --repeat fresh processes (`python -c ...`):

  - importing tmatrix.model alone,
  - importing it and reading the example model file (its units are all
    common ones, read from a table without importing pint; a unit of
    another spelling builds pint's registry from the package's own small
    definitions file),
  - the same with every unit read by pint's full default registry, as model
    files were read before,

and, in this process, the time of building each registry and of a second
read. It checks what it times: the example model and a model of many units
read the same numbers (to 1e-12 relative) the package's way and with pint's
default registry alone.

Run:  .venv/bin/python benchmarks/model_read.py [--repeat 5]
"""

import argparse
import dataclasses
import subprocess
import sys
import time
from importlib import resources

import numpy as np

from tmatrix import model as tmodel

EXAMPLE = str(resources.files("tmatrix") / "data" / "example_model.toml")
UNITS_MODEL = """\
[rock]
porosity = "20 %"
permeability = "0.1 D"

[minerals]
quartz = { volume = "rest" }
dolomite = { volume = 0.2, bulk_modulus = "13.76 Mpsi", shear_modulus = "45000 MPa", density = "179 lb/ft3" }

[fluids]
brine = { salinity = "35000 ppm", saturation = 0.7 }
oil = { api_gravity = 35, gas_oil_ratio = "0.5 Mscf/stb", gas_gravity = 0.7, saturation = "rest" }

[conditions]
pressure = { datum = "100 ft", gradient = "0.465 psi/ft", surface_pressure = "1 atm" }
temperature = { surface_temperature = "59 degF", gradient = "1.6 degF/100ft" }

[pores]
scenario = 3

[wave]
frequency = "0.01 MHz"
angle = "0.5 rad"
"""

FRESH = {
    "import tmatrix.model": "import tmatrix.model",
    "import and read_model": f"import tmatrix.model as m; m.read_model({EXAMPLE!r})",
    "the same, every unit by pint's default registry": (
        "import pint, tmatrix.model as m; m._registry = pint.UnitRegistry(); m._COMMON_UNITS = {}; "
        f"m.read_model({EXAMPLE!r})"),
}


def fresh(code, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        times.append(time.perf_counter() - start)
    return min(times)


def numbers(model):
    """Every float a parsed model holds, in a fixed order."""
    found = []

    def walk(value):
        if dataclasses.is_dataclass(value) and not isinstance(value, type):
            for f in dataclasses.fields(value):
                if f.name not in ("source", "text"):
                    walk(getattr(value, f.name))
        elif isinstance(value, (tuple, list)):
            for v in value:
                walk(v)
        elif isinstance(value, dict):
            for k in sorted(value):
                walk(value[k])
        elif isinstance(value, float):
            found.append(value)

    walk(model)
    return np.array(found)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()

    for label, code in FRESH.items():
        print(f"fresh process, {label}: {fresh(code, options.repeat):.3f} s")

    import pint

    start = time.perf_counter()
    tmodel._registry = None
    small = tmodel._units()
    t_small = time.perf_counter() - start
    start = time.perf_counter()
    default = pint.UnitRegistry()
    t_default = time.perf_counter() - start
    print(f"building the registry: {t_small * 1e3:.1f} ms from the package's definitions, "
          f"{t_default * 1e3:.0f} ms from pint's default ones")
    start = time.perf_counter()
    tmodel.read_model(EXAMPLE)
    print(f"a second read_model: {(time.perf_counter() - start) * 1e3:.1f} ms")

    failures = []
    common = tmodel._COMMON_UNITS
    for name, read in (("example model", lambda: tmodel.read_model(EXAMPLE)),
                       ("model of many units", lambda: tmodel.parse_model(UNITS_MODEL))):
        ours = numbers(read())
        tmodel._registry, tmodel._COMMON_UNITS = default, {}
        theirs = numbers(read())
        tmodel._registry, tmodel._COMMON_UNITS = small, common
        if ours.shape != theirs.shape or not np.allclose(ours, theirs, rtol=1e-12, atol=0.0):
            failures.append(f"{name}: {ours} the package's way, {theirs} with pint's default registry")
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("checks: the example model and a model of many units read the same numbers the package's way and with "
          "pint's default registry")


if __name__ == "__main__":
    main()
