"""Outputs written whole or not at all, and what a killed run left behind.

Every file or store the package writes is first written under a hidden name
beside its target, ``.NAME.tmatrix-PID-TAG.tmp`` (the target's name, the
writer's process id and 12 random hex digits), flushed to the disk and then
renamed onto the target. A failure (a full disk, an exception, Ctrl-C) removes
the temporary and leaves the previous output as it was; a kill leaves at most
the temporary, which the next write into the same folder removes once its
writer is known to be dead (:func:`remove_leftovers`).

A writer holds an exclusive ``flock`` on its temporary while it writes, so a
temporary whose lock can be taken has no writer left, in this PID namespace
or any other that shares the folder. The process id is a second witness: a
temporary is removed only when its writer's PID is gone, or is held by a
process that started after the temporary was last written (the PID was
reused), or, for the names of older versions that carry no PID, when no
process has the file open.

Directory stores (Zarr) are swapped in by ``renameat2(RENAME_EXCHANGE)`` on
Linux, so that the target is the old store or the new one at every moment;
elsewhere the old store is renamed aside (``.NAME.tmatrix-PID-TAG.old``)
before the new one is renamed into place, and a run killed between the two
renames has its old store put back by the next one.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import secrets
import shutil
import stat
import sys
import threading
import time
from pathlib import Path
from typing import IO, Callable, Dict, Iterable, Iterator, List, Optional, Set, Tuple, TypeVar, Union

try:
    import fcntl
except ImportError:  # pragma: no cover - Windows: an open file cannot be removed there anyway
    fcntl = None  # type: ignore[assignment]

PathLike = Union[str, "os.PathLike[str]"]
T = TypeVar("T")

# The whole name, to its last character (``$`` would also take a name ending in a newline), of any target's
# name (a newline in it included).
#: This version's temporaries: ``.NAME.tmatrix-PID-TAG.tmp`` while written, ``.old`` for a store set aside.
TEMPORARY = re.compile(r"^\.(?P<name>.+)\.tmatrix-(?P<pid>[0-9]+)-(?P<tag>[0-9a-f]{12})\.(?P<kind>tmp|old)\Z",
                       re.DOTALL)
#: Temporaries of older versions: LAS and CSV files (no PID in the name) ...
OLD_FILE_TEMPORARY = re.compile(r"^\.(?P<name>.+)\.(?P<tag>[0-9a-f]{12})\.tmp\Z", re.DOTALL)
#: ... and NetCDF files and Zarr stores of ``tmatrix timelapse``.
OLD_GRID_TEMPORARY = re.compile(r"^\.(?P<name>.+)\.partial-(?P<pid>[0-9]+)\Z", re.DOTALL)

# A temporary of an older version without a PID is removed only once it has not changed for this long [s]:
# its writer closes it an instant before renaming it, a moment no check of open files can see.
OLD_TEMPORARY_AGE = 60.0
# Without /proc (no way to see open files), such a temporary must be a day old [s].
OLD_TEMPORARY_AGE_UNSEEN = 86400.0
# The process start time from /proc is known to about a second (the boot time there is whole seconds) [s].
START_TIME_SLACK = 2.0

# Errors of writing the data themselves: reported as a failure to write the output, naming it.
_WRITE_ERRNOS = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EIO, errno.EROFS}


class OutputError(OSError):
    """An output could not be written; the message names it and says that the previous one is unchanged."""

    def __init__(self, path: PathLike, error: BaseException, existed: bool) -> None:
        code = getattr(error, "errno", None)
        reason = getattr(error, "strerror", None) or str(error) or type(error).__name__
        super().__init__(code, reason, os.fspath(path))
        #: What became of the target: "the previous PATH is unchanged" or "nothing was written".
        self.outcome = f"the previous {os.fspath(path)} is unchanged" if existed else "nothing was written"
        self.message = f"cannot write {os.fspath(path)}: {reason}; {self.outcome}"

    def __str__(self) -> str:
        return self.message


# ------------------------------------------------------------------ temporaries of this process

# Temporaries this process is writing now: path -> True for a directory. A worker whose command is gone
# removes them before it exits (see tmatrix._workers).
_active: Dict[str, bool] = {}
# Reentrant: where a worker has no wakeup fd, its SIGTERM handler runs in the main thread, which may hold it.
_active_lock = threading.RLock()
_closing = False  # set by remove_active: the process is about to end, and writes nothing new


def _claim(path: str, directory: bool, create: Optional[Callable[[], T]] = None) -> Optional[T]:
    """Registers ``path`` as being written, creating it (``create()``) under the same lock.

    Creation and registration are one step for :func:`remove_active`: it
    either finds the temporary made and registered, or it comes first and
    this process writes nothing more.
    """
    result: Optional[T] = None
    with _active_lock:
        ending = _closing
        if not ending:
            result = create() if create is not None else None
            _active[os.path.realpath(path)] = directory
    if ending:
        threading.Event().wait()  # the process ends in a moment (os._exit); nothing is created meanwhile
    return result


def _unregister(path: str) -> None:
    with _active_lock:
        _active.pop(os.path.realpath(path), None)


def remove_active() -> None:
    """Removes the temporaries this process is writing, for a process about to end at once (os._exit).

    From then on a write of this process blocks instead of making a new temporary.
    """
    global _closing
    with _active_lock:  # held while removing: a second caller returns only once all are gone
        _closing = True
        for path, directory in list(_active.items()):
            _discard(path, directory)
        _active.clear()


def _discard(path: str, directory: bool) -> None:
    if directory:
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(OSError):
            os.remove(path)


def temporary_path(target: PathLike, kind: str = "tmp") -> str:
    """A new hidden name of this version's pattern beside ``target`` (``kind``: "tmp" or "old")."""
    target = os.fspath(target)
    directory, name = os.path.split(target)
    return os.path.join(directory, f".{name}.tmatrix-{os.getpid()}-{secrets.token_hex(6)}.{kind}")


def _target(path: PathLike) -> str:
    """The absolute target; a symbolic link is written through (its file is replaced, the link kept)."""
    target = os.path.abspath(os.fspath(path))
    if os.path.islink(target):
        target = os.path.realpath(target)
    return target


def _lock(fd: int) -> None:
    """Takes the writer's lock on ``fd`` (a lock that cannot be had is no error: the PID still tells)."""
    if fcntl is not None:
        with contextlib.suppress(OSError):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


def _fsync_directory(directory: str) -> None:
    """Makes a rename in ``directory`` durable (filesystems that cannot sync a directory are let be)."""
    with contextlib.suppress(OSError):
        fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def _prepare_folder(target: str) -> bool:
    """Makes the target's folder, removes the leftovers in it once per process; True if the target exists."""
    folder = os.path.dirname(target)
    os.makedirs(folder, exist_ok=True)
    clean_once(folder)
    return os.path.lexists(target)


def _failure(target: str, error: BaseException, existed: bool, own: bool) -> BaseException:
    """What a failed write raises: an OutputError for an error of writing, ``error`` itself otherwise."""
    if isinstance(error, OutputError):
        return error
    if isinstance(error, OSError) and (own or error.errno in _WRITE_ERRNOS):
        return OutputError(target, error, existed)
    return error


@contextlib.contextmanager
def replacing(path: PathLike, *, text: bool = False, encoding: str = "utf-8",
              newline: Optional[str] = "") -> Iterator[IO]:
    """A file handle whose content replaces ``path`` when the block ends without an error.

    The data go to a temporary beside ``path`` (missing folders are made),
    are flushed to the disk, and the temporary is renamed onto ``path``, so
    the target holds its previous content or the complete new one at every
    moment. On any error the temporary is removed and ``path`` is unchanged;
    an error of the filesystem (a full disk, no permission) is raised as an
    :class:`OutputError` naming ``path``. A replaced file keeps its
    permission bits.
    """
    target = _target(path)
    existed = False
    temporary: Optional[str] = None
    handle: Optional[IO] = None
    own = True  # an error of our own steps, not of the caller's block
    try:
        if os.path.isdir(target):
            raise IsADirectoryError(errno.EISDIR, "it is a directory", target)
        existed = _prepare_folder(target)
        temporary = temporary_path(target)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
        fd = _claim(temporary, False, lambda: os.open(temporary, flags, 0o666))
        _lock(fd)
        handle = os.fdopen(fd, "w" if text else "wb",
                           **({"encoding": encoding, "newline": newline} if text else {}))
        own = False
        yield handle
        own = True
        handle.flush()
        os.fsync(handle.fileno())
        _keep_mode(target, temporary)
        if os.name == "nt":  # Windows renames no open file
            handle.close()
        os.replace(temporary, target)  # elsewhere still locked: the lock goes with the file and ends at close
        _unregister(temporary)
        temporary = None
        handle.close()
        _fsync_directory(os.path.dirname(target))
    except BaseException as error:
        if handle is not None:
            with contextlib.suppress(Exception):
                handle.close()  # a full disk may refuse the buffered rest again: it is thrown away anyway
        if temporary is not None:
            _discard(temporary, False)
            _unregister(temporary)
        failure = _failure(os.fspath(path), error, existed, own)
        if failure is error:
            raise
        raise failure from error


def replace_file(path: PathLike, blocks: Iterable[bytes]) -> None:
    """Writes ``blocks`` to ``path`` through :func:`replacing`."""
    with replacing(path) as handle:
        for block in blocks:
            handle.write(block)


def _keep_mode(target: str, temporary: str) -> None:
    with contextlib.suppress(OSError):
        os.chmod(temporary, stat.S_IMODE(os.stat(target).st_mode))


@contextlib.contextmanager
def replacing_path(path: PathLike) -> Iterator[str]:
    """A temporary path beside ``path``, renamed onto it when the block ends without an error.

    For writers that open the file by name themselves (HDF5, which takes
    its own lock on the file it writes). Same guarantees as
    :func:`replacing`.
    """
    target = _target(path)
    existed = False
    temporary: Optional[str] = None
    own = True
    try:
        if os.path.isdir(target):
            raise IsADirectoryError(errno.EISDIR, "it is a directory", target)
        existed = _prepare_folder(target)
        temporary = temporary_path(target)
        _claim(temporary, False)
        own = False
        yield temporary
        own = True
        fd = os.open(temporary, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
        _keep_mode(target, temporary)
        os.replace(temporary, target)
        _unregister(temporary)
        temporary = None
        _fsync_directory(os.path.dirname(target))
    except BaseException as error:
        if temporary is not None:
            _discard(temporary, os.path.isdir(temporary) and not os.path.islink(temporary))
            _unregister(temporary)
        failure = _failure(os.fspath(path), error, existed, own)
        if failure is error:
            raise
        raise failure from error


@contextlib.contextmanager
def replacing_store(path: PathLike) -> Iterator[str]:
    """An empty temporary folder beside ``path``, swapped in for the store at ``path`` when the block ends.

    The new store is flushed to the disk, then exchanged with the old one
    in one step (``renameat2(RENAME_EXCHANGE)``), and the old one, now
    under the temporary name, is removed. Where the exchange is not
    available, the old store is renamed aside first: a moment with no store
    at ``path``, never a half one. On any error the temporary is removed and
    the old store is unchanged.
    """
    target = _target(path)
    existed = False
    temporary: Optional[str] = None
    own = True
    fd = None
    try:
        if os.path.lexists(target) and not os.path.isdir(target):
            raise NotADirectoryError(errno.ENOTDIR, "it exists and is not a folder (a store is one)", target)
        existed = _prepare_folder(target)
        temporary = temporary_path(target)
        _claim(temporary, True, lambda: os.mkdir(temporary))
        fd = os.open(temporary, os.O_RDONLY)
        _lock(fd)
        own = False
        yield temporary
        own = True
        _fsync_tree(temporary)
        old = _swap(temporary, target)
        _unregister(temporary)
        temporary = None
        if old is not None:
            _claim(old, True)
            shutil.rmtree(old, ignore_errors=True)
            _unregister(old)
        _fsync_directory(os.path.dirname(target))
    except BaseException as error:
        if temporary is not None:
            _discard(temporary, True)
            _unregister(temporary)
        failure = _failure(os.fspath(path), error, existed, own)
        if failure is error:
            raise
        raise failure from error
    finally:
        if fd is not None:
            os.close(fd)


def _fsync_tree(root: str) -> None:
    for folder, _, files in os.walk(root):
        for name in files:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        _fsync_directory(folder)


def _swap(new: str, target: str) -> Optional[str]:
    """Puts the store ``new`` at ``target``; returns where the old store now is (None if there was none)."""
    if not os.path.lexists(target):
        os.rename(new, target)
        return None
    held = os.open(target, os.O_RDONLY)  # the old store: locked, so no clean-up takes it for a leftover
    try:
        _lock(held)
        if exchange(new, target):
            return new
        aside = temporary_path(target, kind="old")
        os.rename(target, aside)
        os.rename(new, target)
        return aside
    finally:
        os.close(held)


# Number of renameat2 on the Linux architectures whose C library may lack the function (glibc < 2.28).
_SYS_RENAMEAT2 = {"x86_64": 316, "amd64": 316, "aarch64": 276, "arm64": 276, "riscv64": 276, "i386": 353,
                  "i686": 353, "armv7l": 382, "ppc64le": 357, "ppc64": 357, "s390x": 347}
_RENAME_EXCHANGE = 2
_AT_FDCWD = -100


def exchange(first: PathLike, second: PathLike) -> bool:
    """Swaps two existing paths in one step (Linux ``renameat2(RENAME_EXCHANGE)``).

    Returns False where the system or the filesystem cannot (not Linux, an
    old kernel, NFS); raises OSError for a failure of the exchange itself.
    """
    if not sys.platform.startswith("linux"):
        return False
    import ctypes
    import platform

    try:
        libc = ctypes.CDLL(None, use_errno=True)
    except OSError:  # pragma: no cover
        return False
    a, b = os.fsencode(os.fspath(first)), os.fsencode(os.fspath(second))
    function = getattr(libc, "renameat2", None)
    if function is not None:
        function.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
        function.restype = ctypes.c_int
        result = function(_AT_FDCWD, a, _AT_FDCWD, b, _RENAME_EXCHANGE)
    else:  # pragma: no cover - glibc before 2.28
        number = _SYS_RENAMEAT2.get(platform.machine().lower())
        if number is None:
            return False
        libc.syscall.restype = ctypes.c_long
        result = libc.syscall(ctypes.c_long(number), ctypes.c_int(_AT_FDCWD), a, ctypes.c_int(_AT_FDCWD), b,
                              ctypes.c_uint(_RENAME_EXCHANGE))
    if result == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EPERM):
        return False
    raise OSError(code, os.strerror(code), os.fspath(second))


# ------------------------------------------------------------------ leftovers of killed runs

_cleaned: Set[Tuple[int, str]] = set()
_cleaned_lock = threading.Lock()


def clean_once(folder: PathLike) -> None:
    """:func:`remove_leftovers` of ``folder``, once per process (later writes there skip the scan)."""
    key = (os.getpid(), os.path.realpath(os.fspath(folder) or "."))
    with _cleaned_lock:
        if key in _cleaned:
            return
        _cleaned.add(key)
    with contextlib.suppress(OSError):
        remove_leftovers(key[1])


def remove_leftovers(folder: PathLike) -> List[str]:
    """Removes the temporaries of dead writers in ``folder``; returns the names removed or put back.

    Only names of the package's patterns are looked at (this version's
    ``.NAME.tmatrix-PID-TAG.tmp``/``.old``, and ``.NAME.<12 hex>.tmp`` and
    ``.NAME.partial-PID`` of older versions); anything else is left alone,
    and so is every temporary whose writer may still be alive. A store set
    aside (``.old``) by a run killed before its new store was in place is
    renamed back to its name when that name is free.
    """
    folder = os.fspath(folder) or "."
    done: List[str] = []
    try:
        entries = list(os.scandir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return done
    open_files: Optional[Set[Tuple[int, int]]] = None
    if any(OLD_FILE_TEMPORARY.match(entry.name) and not TEMPORARY.match(entry.name) for entry in entries):
        open_files = _open_files()  # before this scan opens any file itself
    for entry in entries:
        name = entry.name
        if not name.startswith("."):
            continue
        found = TEMPORARY.match(name)
        pid: Optional[int]
        if found:
            pid, kind, target = int(found["pid"]), found["kind"], found["name"]
        elif OLD_GRID_TEMPORARY.match(name):
            found = OLD_GRID_TEMPORARY.match(name)
            pid, kind, target = int(found["pid"]), "tmp", found["name"]
        elif OLD_FILE_TEMPORARY.match(name):
            pid, kind, target = None, "tmp", OLD_FILE_TEMPORARY.match(name)["name"]
        else:
            continue
        try:
            info = entry.stat(follow_symlinks=False)
        except OSError:
            continue
        is_dir = stat.S_ISDIR(info.st_mode)
        if not (is_dir or stat.S_ISREG(info.st_mode)):
            continue
        path = os.path.join(folder, name)
        with _probe(path, is_dir) as free:
            if not free:
                continue
            if pid is None:
                if not _unused(info, open_files):
                    continue
            elif not _writer_gone(pid, info.st_mtime, path):
                continue
            final = os.path.join(folder, target)
            if kind == "old" and not os.path.lexists(final):
                with contextlib.suppress(OSError):
                    os.rename(path, final)
                    done.append(name)
                continue
            _discard(path, is_dir)
            if not os.path.lexists(path):
                done.append(name)
    return done


@contextlib.contextmanager
def _probe(path: str, is_dir: bool) -> Iterator[bool]:
    """True while this process holds the lock of ``path``: no writer holds it (False: one does)."""
    if fcntl is None:  # pragma: no cover
        yield True
        return
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0))
    except OSError:
        yield False
        return
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            yield False
            return
        except OSError:  # a filesystem without flock: the PID alone decides
            pass
        yield True
    finally:
        os.close(fd)


def _writer_gone(pid: int, written: float, path: str) -> bool:
    """True when process ``pid`` cannot be the writer of ``path``, last written at time ``written`` [s]."""
    if pid == os.getpid():
        # This process registers what it writes before it creates it: anything else of its PID is of an
        # earlier process that had the same PID.
        key = os.path.realpath(path)
        with _active_lock:
            return key not in _active
    if not _alive(pid):
        return True
    started = _process_start(pid)
    return started is not None and started > written + START_TIME_SLACK  # the PID was given to a new process


def _alive(pid: int) -> bool:
    if os.name == "nt":  # pragma: no cover - os.kill(pid, 0) would send CTRL_C_EVENT there
        return True
    try:
        os.kill(pid, 0)
    except (ProcessLookupError, OverflowError):  # OverflowError: beyond any process id (pid_t)
        return False
    except PermissionError:
        return True  # another user's process
    except OSError:
        return True
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            fields = handle.read().rsplit(b")", 1)[1].split()
        return fields[0] != b"Z"  # a zombie writes nothing
    except (OSError, IndexError):
        return True


def _process_start(pid: int) -> Optional[float]:
    """When process ``pid`` started [s since the epoch], from /proc; None where that cannot be told."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as handle:
            fields = handle.read().rsplit(b")", 1)[1].split()
        ticks = int(fields[19])  # field 22 of stat: start time in clock ticks after boot
        with open("/proc/stat", "rb") as handle:
            boot = next(int(line.split()[1]) for line in handle if line.startswith(b"btime"))
        return boot + ticks / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError, StopIteration):
        return None


def _open_files() -> Optional[Set[Tuple[int, int]]]:
    """(device, inode) of every file a visible process has open; None without /proc."""
    if not os.path.isdir("/proc/self/fd"):
        return None
    found: Set[Tuple[int, int]] = set()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        folder = f"/proc/{pid}/fd"
        try:
            fds = os.listdir(folder)
        except OSError:
            continue
        for fd in fds:
            with contextlib.suppress(OSError):
                info = os.stat(os.path.join(folder, fd))
                found.add((info.st_dev, info.st_ino))
    return found


def _unused(info: os.stat_result, open_files: Optional[Set[Tuple[int, int]]]) -> bool:
    """True for a temporary of an older version that no writer can be using any more."""
    age = time.time() - info.st_mtime
    if open_files is None:
        return age > OLD_TEMPORARY_AGE_UNSEEN
    return age > OLD_TEMPORARY_AGE and (info.st_dev, info.st_ino) not in open_files


def clean_folders(paths: Iterable[Optional[PathLike]]) -> None:
    """Removes the leftovers in the folder of every output path (a folder itself for a path ending in /)."""
    for path in paths:
        if path is None or os.fspath(path) in ("", "-"):
            continue
        text = os.fspath(path)
        folders = [os.path.dirname(os.path.abspath(text))]
        if text.endswith(("/", os.sep)) or os.path.isdir(text):
            folders.append(text)  # a folder of outputs (many wells), or a store
        for folder in folders:
            if os.path.isdir(folder):
                clean_once(folder)
