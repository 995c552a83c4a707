"""A model file run on well-log files: one well, or a field of them in parallel.

:func:`run_well` reads a LAS or CSV log, evaluates a model file on it
(:func:`tmatrix.model.evaluate`), computes every sample with
:func:`tmatrix.compute` and writes the log with the results added (the
output's extension chooses LAS or CSV; the file is replaced only once
complete). :func:`run_wells` does the same for a list of logs, one output
per log in a folder, the wells in parallel worker processes (or on a Dask
cluster): a well that fails is reported with its error in its
:class:`WellRun` while the others finish. :func:`map_wells` is the engine
underneath, for any per-well job.

Curves written besides the log's own (``tmatrix.model.OUTPUT_CURVES`` and
``INPUT_CURVES``): ``VP_TM``, ``VSV_TM``, ``VSH_TM`` [m/s], ``RHOB_TM``
[kg/m^3], ``QPINV_TM``, ``QSVINV_TM``, ``QSHINV_TM`` [-], and the model's
inputs per sample (``KMIN_TM`` ... ``TEMP_TM``). A skipped sample keeps its
row, with NULL (NaN) results.
"""

from __future__ import annotations

import dataclasses
import os
import re
import time
import warnings
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

import numpy as np

from ._compute import RESULT_FIELDS

__all__ = ["WellRun", "WellRunError", "run_well", "run_wells", "map_wells", "output_paths"]

PathLike = Union[str, "os.PathLike[str]"]

# Samples per call of tmatrix.compute: keeps memory flat and lets a progress bar move.
_CHUNK = 10_000
# How the API names the position of a bad value ("at index 3", "at index (3, 0)"); the first number is the sample.
_INDEX_IN_MESSAGE = re.compile(r" at index \(?(\d+)(?:, \d+)*\)?")
_DASK_HINT = "pip install 'tmatrix-rock[dask]'"



class WellRunError(ValueError):
    """A well cannot be run: its log, the model on it, or a sample (named by its depth); the message says which."""


@dataclasses.dataclass(frozen=True)
class WellRun:
    """What a model run did with one well.

    Attributes
    ----------
    source : str
        The log file, as given.
    output : str or None
        The file written (None when the run failed).
    samples : int
        Samples of the log (0 when it could not be read).
    skipped : dict of str to int
        Samples skipped, by reason ("no PHIT", "SW outside [0, 1]"); a
        missing curve counts every sample it lacks, an invalid sample once.
    skipped_samples : int
        Samples skipped for any reason (a sample missing two curves counts
        once).
    seconds : float
        Wall time of the well [s].
    error : str or None
        Why the well failed; None when it succeeded.
    index : str
        Mnemonic of the log's index ("DEPT"); "" when it was not read.
    results : dict of str to numpy.ndarray or None
        With ``keep_results=True``: the computed fields of
        :class:`tmatrix.Result` (``vp`` ... ``qsh_inv``), one value per
        sample (NaN where skipped), and ``skipped`` (bool), ``porosity``
        [-] and ``depth`` (the log's index [m]) per sample; with a stress
        law also ``confining_pressure`` and ``pore_pressure`` [Pa].
    """

    source: str
    output: Optional[str]
    samples: int
    skipped: Dict[str, int]
    skipped_samples: int
    seconds: float
    error: Optional[str] = None
    index: str = ""
    results: Optional[Dict[str, np.ndarray]] = None

    @property
    def ok(self) -> bool:
        """True when the well was run and written."""
        return self.error is None


def _check_policy(invalid: str, check: bool) -> None:
    from .model import INVALID_POLICIES

    if invalid not in INVALID_POLICIES:
        raise ValueError(f"invalid must be one of {', '.join(map(repr, INVALID_POLICIES))}; got {invalid!r}")
    if invalid == "skip" and not check:
        raise ValueError("invalid='skip' needs check=True: the checks find the samples to skip")


def _model_of(model: Any):
    from . import model as model_file

    if isinstance(model, model_file.Model):
        return model
    try:
        return model_file.read_model(os.fspath(model))
    except model_file.ModelError as error:
        raise WellRunError(str(error)) from None


def run_well(log: PathLike, model: Any, output: PathLike, *, invalid: str = "error",
             assume_units: Optional[Mapping[str, str]] = None, check: bool = True, threads: int = 0,
             other_text: Optional[str] = None, keep_results: bool = False,
             progress: Optional[Callable[[int], None]] = None, trust_units: bool = False) -> WellRun:
    """Run a model file on one log file and write the log with the results.

    Parameters
    ----------
    log : str or path-like
        A LAS or CSV log (see :func:`tmatrix.io.read_log`).
    model : str, path-like or tmatrix.model.Model
        The model file, or a model already read.
    output : str or path-like
        The file to write: ``.las`` or ``.csv`` (or ``.txt``); missing folders
        are made, and the file is replaced only once complete.
    invalid : {"error", "skip"}, default "error"
        What a sample with an invalid value does (see
        :func:`tmatrix.model.evaluate`): stop the well, or be skipped, NULL
        in the output, and counted by reason.
    assume_units : mapping of str to str, optional
        Curve mnemonic -> unit, in place of what the file says.
    check : bool, default True
        Check the values; ``check=False`` computes whatever they are.
    trust_units : bool, default False
        Take the curves' units as declared even where they are implausible
        for the values (see :func:`tmatrix.io.curve_in_si`); by default such
        a curve stops the well.
    threads : int, default 0
        Threads of :func:`tmatrix.compute` (0: all cores).
    other_text : str, optional
        Free text for the output's ~Other section (LAS) or comment lines
        (CSV); by default the model file's text.
    keep_results : bool, default False
        Return the computed arrays in :attr:`WellRun.results`.
    progress : callable, optional
        Called with the number of samples computed after every chunk of
        10,000.

    Returns
    -------
    WellRun
        With ``error`` None: a failure raises instead.

    Raises
    ------
    WellRunError
        The log cannot be read, a curve the model needs is missing or in an
        unknown unit or one implausible for its values, or (with ``invalid="error"``) a value is invalid; the
        message names the file and, for a value, its depth and sample.
    ValueError
        ``invalid`` is not "error" or "skip", or is "skip" with
        ``check=False``.
    """
    import tmatrix

    from . import io as well_io
    from . import model as model_file

    started = time.perf_counter()
    _check_policy(invalid, check)
    model = _model_of(model)
    assumed = {k.upper(): v for k, v in (assume_units or {}).items()}
    try:
        well = well_io.read_log(log)
        depth = well_io.curve_in_si(well, well.index, "depth", assume_unit=assumed.get(well.index.upper())) \
            if keep_results else None
    except well_io.WellLogError as error:
        raise WellRunError(str(error)) from None
    n = len(well)

    def where(i: int) -> str:
        return f" at {well.index} {well.curves[well.index][i]:g} (sample {i + 1} of {well.source})"

    def at_sample(message: str, sample: Callable[[int], int]) -> str:
        found = _INDEX_IN_MESSAGE.search(message)
        if not found:
            return message
        return message[:found.start()] + where(sample(int(found.group(1)))) + message[found.end():]

    try:
        evaluation = model_file.evaluate(model, well, assume_units=assumed, check=check, invalid=invalid,
                                         trust_units=trust_units)
    except (well_io.WellLogError, model_file.ModelError) as error:
        raise WellRunError(str(error)) from None
    except ValueError as error:
        raise WellRunError(at_sample(str(error), lambda i: i)) from None

    valid = np.flatnonzero(~evaluation.skipped)
    names = list(RESULT_FIELDS)
    results = {name: np.full(n, np.nan) for name in names}
    per_sample = {name: np.ascontiguousarray(values[valid]) for name, values in evaluation.per_sample.items()}
    fixed = dict(evaluation.fixed, threads=threads)
    with warnings.catch_warnings():
        # NaN velocities (no real velocity) are counted by the caller.
        warnings.filterwarnings("ignore", message="no real velocity", category=RuntimeWarning)
        for start in range(0, valid.size, _CHUNK):
            stop = min(start + _CHUNK, valid.size)
            try:
                chunk = tmatrix.compute(**{k: v[start:stop] for k, v in per_sample.items()}, **fixed, check=check)
            except ValueError as error:
                raise WellRunError(at_sample(str(error), lambda i: int(valid[start + i]))) from None
            for name in names:
                results[name][valid[start:stop]] = getattr(chunk, name)
            if progress is not None:
                progress(stop - start)

    new, units, descriptions = {}, {}, {}
    for (mnemonic, (unit, description)), name in zip(model_file.OUTPUT_CURVES.items(), names):
        new[mnemonic], units[mnemonic], descriptions[mnemonic] = results[name], unit, description
    inputs = dict(evaluation.per_sample, **evaluation.extra)
    for name, (mnemonic, unit, description) in model_file.INPUT_CURVES.items():
        if name in inputs:
            new[mnemonic] = np.where(evaluation.skipped, np.nan, inputs[name])
            units[mnemonic], descriptions[mnemonic] = unit, description
    if other_text is None:
        from . import __version__

        other_text = "\n".join([f"Model file {Path(model.source).name}, as run by tmatrix {__version__}:"]
                               + model.text.rstrip().splitlines())
    try:
        well_io.write_log(output, well.with_curves(new, units, descriptions), other_text=other_text)
    except well_io.WellLogError as error:
        raise WellRunError(str(error)) from None
    kept = None
    if keep_results:
        kept = dict(results, skipped=evaluation.skipped, depth=depth,
                    porosity=np.where(evaluation.skipped, np.nan, evaluation.per_sample["porosity"]))
        for key in ("confining_pressure", "pore_pressure"):  # the stresses of a model with a [stress] section
            if key in evaluation.per_sample:
                kept[key] = np.where(evaluation.skipped, np.nan, evaluation.per_sample[key])
    return WellRun(source=os.fspath(log), output=os.fspath(output), samples=n,
                   skipped=dict(evaluation.reasons.most_common()),
                   skipped_samples=int(np.count_nonzero(evaluation.skipped)), seconds=time.perf_counter() - started,
                   index=well.index, results=kept)


def output_paths(logs: Sequence[PathLike], output_dir: PathLike, suffix: Optional[str] = None) -> List[str]:
    """The output file of each log in ``output_dir``: its file name, or its stem with ``suffix`` (".las", ".csv").

    Raises
    ------
    ValueError
        Two logs would write the same file, or an output would replace its
        own log.
    """
    seen: Dict[str, str] = {}
    paths = []
    for log in logs:
        name = Path(log).name if suffix is None else Path(log).stem + suffix
        path = os.path.join(os.fspath(output_dir), name)
        key = os.path.normcase(os.path.abspath(path))
        if key in seen:
            raise ValueError(f"{seen[key]} and {os.fspath(log)} would both be written to {path}; run them into "
                             "different folders")
        if key == os.path.normcase(os.path.abspath(log)):
            raise ValueError(f"the output of {os.fspath(log)} would replace the log itself; choose another folder")
        seen[key] = os.fspath(log)
        paths.append(path)
    return paths


def _guarded(job: Callable[..., WellRun], source: str, *args: Any, **kwargs: Any) -> WellRun:
    """job(source, *args, **kwargs), with any failure returned as a WellRun that names it."""
    started = time.perf_counter()
    try:
        return job(source, *args, **kwargs)
    except WellRunError as error:
        message = str(error)
    except MemoryError:
        message = "out of memory while running this well (run fewer wells at once, or on a larger machine)"
    except Exception as error:  # a well must not stop the others: report what happened
        message = f"{type(error).__name__}: {error}"
    return _failed(source, message, time.perf_counter() - started)


def _failed(source: str, message: str, seconds: float = 0.0) -> WellRun:
    return WellRun(source=source, output=None, samples=0, skipped={}, skipped_samples=0, seconds=seconds,
                   error=message)


def map_wells(job: Callable[..., WellRun], sources: Sequence[str], arguments: Sequence[tuple] = (), *,
              workers: int = 0, scheduler: Optional[str] = None,
              done: Optional[Callable[[WellRun], None]] = None, **kwargs: Any) -> List[WellRun]:
    """``job(source, *arguments[i], **kwargs)`` for every source, in worker processes; the runs in order.

    Parameters
    ----------
    job : callable
        A module-level function (it is sent to the workers by name) that
        returns a :class:`WellRun`; what it raises becomes the run's
        ``error``.
    sources : sequence of str
        One per well.
    arguments : sequence of tuple, optional
        Further positional arguments, one tuple per source.
    workers : int, default 0
        Worker processes (0: one per core, at most one per well; 1: in this
        process, one well after the other).
    scheduler : str, optional
        Address of a Dask scheduler ("tcp://host:8786") to run the wells on
        instead; needs ``pip install 'tmatrix-rock[dask]'``.
    done : callable, optional
        Called with each run as it finishes (e.g. to move a progress bar).
    **kwargs
        Passed to every call.

    Returns
    -------
    list of WellRun

    Notes
    -----
    The worker processes end with this process, however it ends (a kill
    included): each watches a pipe that only this process holds open, and
    on Linux the kernel signals them when their parent dies. An exception in
    this process (Ctrl-C, SIGTERM raised as an exception, an error of
    ``done``) stops the workers at once, and a stopped worker removes the
    output it was writing.
    """
    arguments = list(arguments) or [()] * len(sources)
    if len(arguments) != len(sources):
        raise ValueError(f"arguments must hold one tuple per source ({len(sources)}); got {len(arguments)}")
    if not isinstance(workers, int) or isinstance(workers, bool) or workers < 0:
        raise ValueError(f"workers must be a whole number, 0 for one per core; got {workers!r}")
    runs: List[Optional[WellRun]] = [None] * len(sources)

    def finish(i: int, run: WellRun) -> None:
        runs[i] = run
        if done is not None:
            done(run)

    if scheduler is not None:
        try:
            from distributed import Client, as_completed
        except ImportError as error:
            raise ImportError(f"running wells on a Dask cluster needs dask.distributed: {_DASK_HINT}") from error
        with Client(scheduler) as client:
            futures = {client.submit(_guarded, job, s, *a, pure=False, **kwargs): i
                       for i, (s, a) in enumerate(zip(sources, arguments))}
            for future in as_completed(futures):
                i = futures[future]
                try:
                    finish(i, future.result())
                except Exception as error:  # the worker died or the result did not come back
                    finish(i, _failed(sources[i], f"{type(error).__name__}: {error}"))
        return runs  # type: ignore[return-value]

    count = workers or min(len(sources), os.cpu_count() or 1)
    if count <= 1 or len(sources) <= 1:
        for i, (s, a) in enumerate(zip(sources, arguments)):
            finish(i, _guarded(job, s, *a, **kwargs))
        return runs  # type: ignore[return-value]

    import concurrent.futures
    import multiprocessing
    import threading

    from . import _workers

    # Workers forked from a server process that has imported the package once: a fork of this process could
    # copy threads (a progress bar's) in the middle of their work, and a fresh interpreter per worker would
    # import everything again. The server dies with this process when this is its main thread (a server
    # started from another thread would die with that thread).
    preload = ["tmatrix.wells", "tmatrix.io", "tmatrix.model", "lasio"]
    if threading.current_thread() is threading.main_thread():
        preload.append("tmatrix._workers")
    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(preload)
    else:
        context = multiprocessing.get_context("spawn")
    # The workers end when the writing end of this pipe closes, that is when this process ends, however.
    watched, command = context.Pipe(duplex=False)
    pool = concurrent.futures.ProcessPoolExecutor(max_workers=count, mp_context=context,
                                                  initializer=_workers.start_worker, initargs=(watched,))
    try:
        futures = {pool.submit(_guarded, job, s, *a, **kwargs): i for i, (s, a) in enumerate(zip(sources, arguments))}
        for future in concurrent.futures.as_completed(futures):
            i = futures[future]
            try:
                finish(i, future.result())
            except Exception as error:  # a worker process that died takes its wells with it
                finish(i, _failed(sources[i], f"the worker process failed: {type(error).__name__}: {error}"))
    except BaseException:
        # Ctrl-C, SIGTERM or an error of ``done``: stop the workers now rather than after the queued wells.
        _workers.stop_pool(pool, command)
        raise
    else:
        pool.shutdown(wait=True)
    finally:
        command.close()
        watched.close()
    return runs  # type: ignore[return-value]


def run_wells(logs: Sequence[PathLike], model: Any, output_dir: PathLike, *, suffix: Optional[str] = None,
              invalid: str = "error", assume_units: Optional[Mapping[str, str]] = None, check: bool = True,
              workers: int = 0, threads: Optional[int] = None, scheduler: Optional[str] = None,
              done: Optional[Callable[[WellRun], None]] = None, trust_units: bool = False) -> List[WellRun]:
    """Run a model file on many log files, one output per log in ``output_dir``, wells in parallel.

    A well that fails (a log that cannot be read, a curve missing, an
    invalid value with ``invalid="error"``) is reported in its run's
    ``error`` while the others finish; nothing is written for it.

    Parameters
    ----------
    logs : sequence of str or path-like
        LAS or CSV logs; their file names must differ.
    model : str, path-like or tmatrix.model.Model
        The model file (read once, here), or a model already read.
    output_dir : str or path-like
        Folder of the outputs (made when missing): each log's file name, or
        its stem with ``suffix``.
    suffix : str, optional
        ".las" or ".csv" to write every output in that format; by default
        each output has its log's format.
    invalid, assume_units, check, trust_units
        As for :func:`run_well`.
    workers : int, default 0
        Worker processes (0: one per core, at most one per well; 1: one well
        after the other in this process).
    threads : int, optional
        Threads of each well's :func:`tmatrix.compute`; by default the cores
        divided among the workers.
    scheduler : str, optional
        Address of a Dask scheduler to run the wells on instead of local
        processes (``pip install 'tmatrix-rock[dask]'``).
    done : callable, optional
        Called with each :class:`WellRun` as it finishes.

    Returns
    -------
    list of WellRun
        In the order of ``logs``.

    Raises
    ------
    WellRunError
        The model file cannot be read.
    ValueError
        Two logs would write the same output, an output would replace its
        log, or an argument is out of its range.
    """
    _check_policy(invalid, check)
    if suffix is not None and suffix.lower() not in (".las", ".csv", ".txt"):
        raise ValueError(f"suffix must be '.las', '.csv' or '.txt'; got {suffix!r}")
    model = _model_of(model)
    sources = [os.fspath(log) for log in logs]
    outputs = output_paths(sources, output_dir, suffix)
    cores = os.cpu_count() or 1
    if threads is None:
        parallel = 1 if scheduler is not None else (workers or min(len(sources), cores))
        threads = max(1, cores // max(1, parallel)) if scheduler is None else 0
    return map_wells(run_well, sources, [(model, out) for out in outputs], workers=workers, scheduler=scheduler,
                     done=done, invalid=invalid, assume_units=dict(assume_units or {}), check=check,
                     trust_units=trust_units, threads=threads)
