"""Well-log files at field scale: reading and writing LAS and CSV, and `tmatrix run --model` end to end.

The example well (400 samples) is tiled TILES times (default 500: 200,000
samples, depth step 1 mm) into a LAS file of its 11 curves; a model run on it
adds 15 curves, so its output has 26. The script prints

  - reading the 26-curve LAS data section alone in the core (samples/s),
  - tmatrix.io.read_log and write_log of the 26-curve log, LAS and CSV
    (samples/s; the LAS header is read and written by lasio),
  - `tmatrix run --model` end to end on the original and on the tiled log,
    each as a fresh process as a user runs it, and the marginal throughput
    (the extra samples over the extra seconds, which leaves out the
    start-up: importing, reading the model file),
  - the wall time of the 400-sample run, and of it the model file's reading
    in a fresh process (pint's unit registry, built once per process): the
    run's time with and without that cost,
  - the time to import tmatrix.cli in a fresh process,

against the targets of 10^6 samples/s for reading a LAS data section,
400,000 samples/s marginal for a model run and 0.5 s for the whole
400-sample run. It checks what it times: the log read by
read_log equals lasio's own reading of the same file (NaN where lasio has
NaN, the same doubles elsewhere), the CSV round trip is exact, and the
model run's output of the tiled log repeats that of its first tile run alone.

and, for a field, `tmatrix run --model` on WELLS copies of a log of a fifth of
the tiled well's samples, on 1 worker process and on one per core (wells per
second, and the speed-up), checking that both write the same files.

Run:  .venv/bin/python benchmarks/well_files.py [--tiles 500] [--repeat 3] [--wells 8]

Timings are the best of --repeat runs; on a shared machine they vary by tens
of percent from run to run.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from importlib import resources

import numpy as np

from tmatrix import _table_text, io

DATA = resources.files("tmatrix") / "data"
READ_TARGET = 1.0e6  # samples/s, a LAS data section of 26 curves
RUN_TARGET = 4.0e5  # samples/s, marginal, tmatrix run --model
SMALL_RUN_TARGET = 0.5  # s, tmatrix run --model of the 400-sample example, start-up included


def best_of(repeat, function):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result


def tiled(log, tiles):
    """The log repeated `tiles` times along a new depth axis with a 1 mm step."""
    n = len(log) * tiles
    curves = {name: np.tile(values, tiles) for name, values in log.curves.items()}
    curves[log.index] = 2000.0 + 0.001 * np.arange(n)
    return io.WellLog(source="tiled", index=log.index, curves=curves, units=log.units,
                      descriptions=log.descriptions, header=log.header)


def run_model(model, well, output):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-m", "tmatrix", "run", "--model", model, well, "-o", output],
                   check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def fresh_seconds(code, *args):
    """What `code` prints (a time [s]) when run in a fresh interpreter."""
    done = subprocess.run([sys.executable, "-c", code, *args], check=True, capture_output=True, text=True)
    return float(done.stdout.split()[-1])


# The model file's reading in a fresh process, after the package's import (which a run pays anyway).
MODEL_READING = """
import sys, time
import tmatrix, tmatrix.io, tmatrix.model
start = time.perf_counter()
tmatrix.model.read_model(sys.argv[1])
print(time.perf_counter() - start)
"""
IMPORT_CLI = """
import time
start = time.perf_counter()
import tmatrix.cli
print(time.perf_counter() - start)
"""


def same_values(a, b):
    return a.shape == b.shape and bool(np.all((a == b) | (np.isnan(a) & np.isnan(b))))


def field_run(model, whole, options, work):
    """`tmatrix run --model` on many wells, serial and in parallel; returns what failed its check."""
    n = len(whole) // 5
    field = os.path.join(work, "field")
    os.makedirs(field)
    part = io.WellLog(source="part", index=whole.index, units=whole.units, header=whole.header,
                      curves={k: v[:n] for k, v in whole.curves.items()})
    logs = []
    for i in range(options.wells):
        logs.append(os.path.join(field, f"well-{i + 1:03d}.las"))
        io.write_log(logs[-1], part)
    seconds = {}
    for workers in (1, 0):
        out = os.path.join(work, f"field-out-{workers}")
        start = time.perf_counter()
        subprocess.run([sys.executable, "-m", "tmatrix", "run", "--model", model, *logs, "-o", out + "/",
                        "--workers", str(workers)], check=True, stdout=subprocess.DEVNULL)
        seconds[workers] = time.perf_counter() - start
    cores = os.cpu_count() or 1
    print(f"field of {options.wells} wells of {n} samples: 1 worker {options.wells / seconds[1]:.2f} wells/s "
          f"({options.wells * n / seconds[1]:,.0f} samples/s), {min(cores, options.wells)} workers "
          f"{options.wells / seconds[0]:.2f} wells/s ({options.wells * n / seconds[0]:,.0f} samples/s); "
          f"speed-up {seconds[1] / seconds[0]:.2f} on {cores} cores")
    failures = []
    for log in logs:
        name = os.path.basename(log)
        with open(os.path.join(work, "field-out-1", name), "rb") as a, \
                open(os.path.join(work, "field-out-0", name), "rb") as b:
            if a.read() != b.read():
                failures.append(f"the parallel field run wrote another {name} than the serial one")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tiles", type=int, default=500, help="copies of the example well (default 500)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per timing; the best is printed (default 3)")
    parser.add_argument("--wells", type=int, default=8, help="wells of the field run (default 8; 0: none)")
    options = parser.parse_args()
    import lasio

    model = str(DATA / "example_model.toml")
    original = io.read_log(str(DATA / "example_well.las"))
    failures = []
    with tempfile.TemporaryDirectory() as work:
        small, big = os.path.join(work, "small.las"), os.path.join(work, "big.las")
        whole = tiled(original, options.tiles)
        # The first tile alone, at the same depths: the start-up of a run, and what the run must repeat.
        io.write_log(small, io.WellLog(source="small", index=whole.index, units=whole.units, header=whole.header,
                                       curves={k: v[:len(original)] for k, v in whole.curves.items()}))
        io.write_log(big, whole)
        n = len(original) * options.tiles
        print(f"tiled example well: {n} samples, {len(original.curves)} curves, "
              f"{os.path.getsize(big) / 1e6:.1f} MB of LAS")

        # The model run: a fresh process each time.
        small_out, big_out = os.path.join(work, "small_out.las"), os.path.join(work, "big_out.las")
        t_small = min(run_model(model, small, small_out) for _ in range(options.repeat))
        t_big = min(run_model(model, big, big_out) for _ in range(options.repeat))
        marginal = (n - len(original)) / (t_big - t_small)
        print(f"tmatrix run --model: {len(original)} samples {t_small:.2f} s, {n} samples {t_big:.2f} s; "
              f"marginal {marginal:,.0f} samples/s (target {RUN_TARGET:,.0f})")
        t_model = min(fresh_seconds(MODEL_READING, model) for _ in range(options.repeat))
        t_import = min(fresh_seconds(IMPORT_CLI) for _ in range(options.repeat))
        print(f"{len(original)}-sample run in a fresh process: {t_small:.2f} s in all (target {SMALL_RUN_TARGET} s); "
              f"reading the model file (pint's unit registry) {t_model:.2f} s of it, the rest {t_small - t_model:.2f} s; "
              f"importing tmatrix.cli {t_import:.2f} s")

        # Reading and writing the 26-curve output.
        text = open(big_out, "rb").read()
        data = text[text.index(b"\n", text.index(b"\n~A") + 1) + 1:]
        out_small = io.read_log(small_out)
        columns = len(out_small.curves)
        seconds, (values, complete, _) = best_of(options.repeat,
                                                 lambda: _table_text.read_blank_separated(data, columns))
        print(f"LAS data section of {columns} curves, read by the core: {n / seconds:,.0f} samples/s "
              f"(target {READ_TARGET:,.0f})")
        if not complete or values.shape != (n, columns):
            failures.append(f"the core read {values.shape} of the data section (complete: {complete})")
        seconds, log = best_of(options.repeat, lambda: io.read_log(big_out))
        print(f"read_log, LAS, {columns} curves: {n / seconds:,.0f} samples/s")
        las_path, csv_path = os.path.join(work, "copy.las"), os.path.join(work, "copy.csv")
        seconds, _ = best_of(options.repeat, lambda: io.write_log(las_path, log))
        print(f"write_log, LAS, {columns} curves: {n / seconds:,.0f} samples/s")
        seconds, _ = best_of(options.repeat, lambda: io.write_log(csv_path, log))
        print(f"write_log, CSV, {columns} curves: {n / seconds:,.0f} samples/s")
        seconds, back = best_of(options.repeat, lambda: io.read_log(csv_path))
        print(f"read_log, CSV, {columns} curves: {n / seconds:,.0f} samples/s")

        # What was timed, checked.
        start = time.perf_counter()
        reference = lasio.read(big_out, mnemonic_case="preserve", null_policy="strict")
        lasio_seconds = time.perf_counter() - start
        print(f"(lasio.read of the same file: {n / lasio_seconds:,.0f} samples/s)")
        for curve in reference.curves:
            if not same_values(log.curves[curve.original_mnemonic], np.asarray(curve.data, dtype=float)):
                failures.append(f"read_log and lasio differ in curve {curve.original_mnemonic}")
        for name, values in log.curves.items():
            if not same_values(back.curves[name], values):
                failures.append(f"the CSV round trip changed curve {name}")
        if log.curves.keys() != out_small.curves.keys():
            failures.append("the model run wrote other curves for the tiled log")
        for name, values in out_small.curves.items():
            if not same_values(log.curves[name][:len(original)], values):
                failures.append(f"the model run of the tiled log differs from the first tile's in curve {name}")
        if options.wells:
            failures += field_run(model, whole, options, work)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("checks: read_log equals lasio's reading; the CSV round trip is exact; the tiled run repeats the "
          "first tile's; the parallel field run writes what the serial one writes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
