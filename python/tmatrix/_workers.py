"""Worker processes that end with the command that started them, however it ends.

The wells of a run go to a pool of processes forked from a fork server
(:func:`tmatrix.wells.map_wells`). Left alone, such a pool outlives a killed
command: the workers keep the queue of the next wells open themselves, and
the fork server lives as long as its children do. Here:

- each worker watches a pipe whose only writing end the command holds: its
  end of file (the command is gone, whatever killed it) makes the worker
  remove the temporaries it is writing and exit;
- on Linux each worker also asks for SIGTERM when its parent, the fork server,
  dies (``prctl(PR_SET_PDEATHSIG)``), and the fork server, when started from
  the command's main thread, for SIGKILL when the command dies: the kernel ends
  them even if no Python code can run;
- a worker ignores SIGINT (a Ctrl-C reaches the whole process group; the
  command stops its workers itself) and ends on SIGTERM after removing its
  temporaries (the watching thread does both: it is woken through the
  signal's wakeup fd);
- :func:`stop_pool` ends a pool at once when the command is interrupted or
  fails, instead of letting the queued wells run to the end.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from typing import Any, Optional

from . import _output

_PR_SET_PDEATHSIG = 1


def set_parent_death_signal(signum: int) -> bool:
    """Asks the kernel to send ``signum`` to this process when its parent thread ends (Linux only)."""
    if not sys.platform.startswith("linux"):
        return False
    import ctypes

    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(_PR_SET_PDEATHSIG, ctypes.c_ulong(signum), 0, 0, 0) == 0
    except (OSError, AttributeError):  # pragma: no cover
        return False


def _end(signum: int, frame: Any = None) -> None:
    _output.remove_active()
    os._exit(128 + signum)


def _noted(signum: int, frame: Any = None) -> None:
    """SIGTERM in a worker: the watching thread, woken through the signal's wakeup fd, ends the process."""


def _watch(command: Any, wake: Optional[int]) -> None:
    """Waits for the end of the command's pipe (the command is gone) or for SIGTERM, then ends this worker.

    The clean-up runs in this thread only, never in a signal handler of the
    main thread: the main thread may be half-way through making a temporary,
    and this thread waits for it to be registered before removing it.
    """
    from multiprocessing.connection import wait

    watched = [command] + ([wake] if wake is not None else [])
    while True:
        try:
            ready = wait(watched)
        except OSError:
            break
        if command in ready:
            break  # the end of file, or anything else: the command is gone
        try:
            received = os.read(wake, 512)  # type: ignore[arg-type]
        except BlockingIOError:
            continue
        if signal.SIGTERM in received or not received:
            break
    _output.remove_active()
    os._exit(128 + signal.SIGTERM)


def start_worker(command: Any) -> None:
    """Initializer of a worker process; ``command``: the reading end of the command's pipe."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    wake: Optional[int] = None
    if os.name == "posix":
        # The C-level handler writes the signal's number to this pipe at once, whatever the main thread does.
        wake, woken = os.pipe()
        os.set_blocking(woken, False)
        os.set_blocking(wake, False)
        signal.set_wakeup_fd(woken, warn_on_full_buffer=False)
        signal.signal(signal.SIGTERM, _noted)
    else:  # pragma: no cover
        signal.signal(signal.SIGTERM, _end)
    set_parent_death_signal(signal.SIGTERM)
    threading.Thread(target=_watch, args=(command, wake), name="tmatrix-command-watch", daemon=True).start()


def stop_pool(pool: Any, command: Optional[Any]) -> None:
    """Ends a process pool now: no further wells, every worker stopped (SIGTERM, then SIGKILL)."""
    workers = list((getattr(pool, "_processes", None) or {}).values())
    if command is not None:
        command.close()  # the workers see the end of the pipe
    pool.shutdown(wait=False, cancel_futures=True)
    for process in workers:
        try:
            process.terminate()
        except (OSError, ValueError):
            pass
    for process in workers:
        try:
            process.join(5.0)
            if process.is_alive():
                process.kill()
                process.join(1.0)
        except (OSError, ValueError, AssertionError):
            pass


def _in_fork_server() -> bool:
    """True while the fork server imports its preloaded modules (not in the children it forks)."""
    frame = sys._getframe(1)
    server = False
    while frame is not None:
        code = frame.f_code
        if code.co_filename.endswith(os.path.join("multiprocessing", "forkserver.py")):
            if code.co_name == "_serve_one":
                return False
            if code.co_name == "main":
                server = True
        frame = frame.f_back
    return server


if _in_fork_server():
    # The fork server is a child of the command: it dies with it, and its workers get their SIGTERM.
    set_parent_death_signal(signal.SIGKILL)
