"""Runs killed, interrupted or out of disk: every output whole or untouched, nothing left behind, no process.

The commands run as real processes, each in a session of its own, and are
killed at seeded random moments of a run: the command alone (its workers and
fork server must notice) or its whole process group. Afterwards no process
of the session may remain, every output is the previous file or the complete
new one, and the next run removes the temporaries a SIGKILL left.
"""

import contextlib
import fcntl
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import time
from importlib import resources

import numpy as np
import pytest

import tmatrix
from tmatrix import _output, cli, io

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="watches processes through /proc")
pytest.importorskip("lasio")

DATA = resources.files("tmatrix") / "data"
MODEL = str(DATA / "example_model.toml")
OLD = b"the previous output\n"
# (signal, to the whole process group): a SIGKILL of the command alone or of all, a SIGTERM of the command,
# a Ctrl-C at the terminal (SIGINT to the group).
KILLS = [("SIGKILL", False), ("SIGKILL", True), ("SIGTERM", False), ("SIGINT", True)]
# Exit statuses a run may end with: the kernel's for a signal that came before the command handles it.
STATUS = {"SIGKILL": {-9}, "SIGTERM": {143, -15}, "SIGINT": {130, -2}}


def session(sid):
    """The live processes of session ``sid`` (a zombie is dead)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as handle:
                fields = handle.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(pid))
    return found


def hidden(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


def command(args, **kwargs):
    return subprocess.Popen([sys.executable, "-m", "tmatrix", *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True, **kwargs)


def timed_run(args, **kwargs):
    """Runs the command to its end; its duration [s]."""
    started = time.perf_counter()
    process = command(args, **kwargs)
    assert process.wait(120) == 0, args
    return time.perf_counter() - started


def kill_at(args, delay, signame, group, **kwargs):
    """Starts the command, sends it the signal after ``delay`` [s], and checks that no process of it remains."""
    process = command(args, **kwargs)
    time.sleep(delay)
    signum = getattr(signal, signame)
    if group:
        os.killpg(process.pid, signum)
    else:
        os.kill(process.pid, signum)
    status = process.wait(60)
    deadline = time.monotonic() + 10.0
    while session(process.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = session(process.pid)
    for pid in left:  # leave no orphan for the other tests, whatever the assertion says
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)
    assert not left, f"{signame} after {delay:.2f} s left processes {left}"
    assert status in STATUS[signame] or status == 0, status  # 0: the run was over before the signal
    return status


def delays(seed, duration, count):
    rng = random.Random(seed)
    return [rng.uniform(0.3, 0.97) * duration for _ in range(count)]


def check_leftovers(folder, graceful):
    """Only this version's temporaries may be left, and none by a run that could clean up."""
    left = hidden(folder)
    assert all(_output.TEMPORARY.match(name) for name in left), left
    if graceful:
        assert left == []


# ---------------------------------------------------------------- many wells


@pytest.fixture(scope="module")
def field(tmp_path_factory):
    """Twelve wells of 20000 samples (the example well at a 50 times finer step), and a complete run of them."""
    folder = tmp_path_factory.mktemp("field")
    log = io.read_log(str(DATA / "example_well.las"))
    reps = 50
    index = log.curves[log.index]
    curves = {name: np.repeat(values, reps) for name, values in log.curves.items()}
    curves[log.index] = index[0] + (index[1] - index[0]) / reps * np.arange(len(log) * reps)
    fine = io.WellLog(source="fine", index=log.index, curves=curves, units=log.units,
                      descriptions=log.descriptions, header=log.header)
    logs = []
    for i in range(12):
        logs.append(str(folder / "wells" / f"w{i:02d}.las"))
        io.write_log(logs[-1], fine.with_curves({"PHIT": fine.curves["PHIT"] * (1 - 0.01 * i)}))
    args = ["run", "--model", MODEL, *logs, "--workers", "4", "--frequency", "2000"]
    duration = timed_run(args + ["-o", str(folder / "reference") + "/"])
    expected = {name: (folder / "reference" / name).read_bytes() for name in os.listdir(folder / "reference")}
    assert len(expected) == 12
    return args, expected, duration


@pytest.mark.parametrize("signame, group", KILLS, ids=[f"{s}-{'group' if g else 'command'}" for s, g in KILLS])
def test_a_killed_field_run_leaves_whole_outputs_and_no_process(field, tmp_path, signame, group):
    args, expected, duration = field
    out = tmp_path / "out"
    out.mkdir()
    for name in expected:
        (out / name).write_bytes(OLD)
    args = args + ["-o", f"{out}/"]
    for delay in delays(f"wells {signame} {group}", duration, 2):
        kill_at(args, delay, signame, group)
        for name, content in expected.items():
            assert (out / name).read_bytes() in (OLD, content), name
        # The workers end with their command and remove their temporaries; only a SIGKILL of every
        # process may leave some.
        check_leftovers(out, graceful=not (signame == "SIGKILL" and group))
    timed_run(args)
    assert hidden(out) == []
    assert {name: (out / name).read_bytes() for name in expected} == expected


# ----------------------------------------------------------------------- fit


def test_a_killed_fit_leaves_whole_outputs(tmp_path):
    """A fit of one log with its figure, killed at random moments (the command alone, then its group)."""
    from tmatrix import model as model_file

    text = """\
[rock]
porosity = "PHIT"
permeability = "50 mD"
[minerals]
quartz = { volume = "rest" }
clay = { volume = "VSH" }
[fluids]
brine = { salinity = 0.05, saturation = "SW" }
gas = { gas_gravity = 0.6, saturation = "rest" }
[conditions]
pressure = { water_density = 1030 }
temperature = { gradient = "30 degC/km" }
[pores]
aspect_ratios = [0.8, 0.1, 0.005]
fractions = [0.85, 0.14, 0.01]
connected = 0.4
"""
    n = 2000
    crack = np.linspace(0.003, 0.03, n)
    curves = {"DEPT": 1800.0 + 0.5 * np.arange(n), "VSH": np.linspace(0.05, 0.3, n),
              "PHIT": np.linspace(0.12, 0.25, n), "SW": np.linspace(0.4, 1.0, n)}
    units = {"DEPT": "m", "VSH": "v/v", "PHIT": "v/v", "SW": "v/v", "DT": "us/ft", "DTS": "us/ft"}
    evaluation = model_file.evaluate(model_file.parse_model(text),
                                     io.WellLog(source="w", index="DEPT", curves=dict(curves),
                                                units={name: units[name] for name in curves}))
    share = np.tile([0.85, 0.14, 0.01], (n, 1)) * ((1 - crack) / 0.99)[:, None]
    share[:, 2] = crack
    r = tmatrix.compute(**evaluation.per_sample, aspect_ratios=[0.8, 0.1, 0.005], fractions=share, frequency=1e4)
    curves["DT"], curves["DTS"] = 1e6 * 0.3048 / r.vp, 1e6 * 0.3048 / r.vsv
    io.write_log(str(tmp_path / "w.las"), io.WellLog(source="w", index="DEPT", curves=curves, units=units))
    (tmp_path / "m.toml").write_text(text)
    out = tmp_path / "out"
    args = ["fit", "--model", str(tmp_path / "m.toml"), str(tmp_path / "w.las"), "--target", "vp=DT", "--target",
            "vs=DTS", "--free", "fraction[2]=0..0.05"]
    duration = timed_run(args + ["-o", str(tmp_path / "fitted.las"), "--plot", str(tmp_path / "fit.png")])
    expected = {"fitted.las": (tmp_path / "fitted.las").read_bytes(), "fit.png": (tmp_path / "fit.png").read_bytes()}
    out.mkdir()
    for name in expected:
        (out / name).write_bytes(OLD)
    args += ["-o", str(out / "fitted.las"), "--plot", str(out / "fit.png")]
    for i, delay in enumerate(delays("fit", duration, 4)):
        kill_at(args, delay, "SIGKILL", group=bool(i % 2))
        for name, content in expected.items():
            assert (out / name).read_bytes() in (OLD, content), name
        check_leftovers(out, graceful=False)
    timed_run(args)
    assert hidden(out) == []
    assert {name: (out / name).read_bytes() for name in expected} == expected


# ----------------------------------------------------------------- time lapse

GRID_MODEL = """\
[rock]
porosity = "PORO"
permeability = "100 mD"
[minerals]
quartz = { volume = 1 }
[fluids]
brine = { salinity = "50000 ppm", saturation = "SW" }
oil = { api_gravity = 35, saturation = "rest" }
[conditions]
pressure = "PRESSURE"
temperature = "80 degC"
[pores]
aspect_ratios = [0.8, 1e-2]
fractions = [0.99, 0.01]
[wave]
frequency = "30 Hz"
"""


def grid_states(xr, folder, shape, suffix):
    """A baseline and a monitor state (depleted, flooded) of a grid of ``shape``, written as ``suffix`` files."""
    z = 2000.0 + 10.0 * np.arange(shape[2])
    porosity = 0.1 + 0.15 * np.random.default_rng(0).random(shape)

    def state(pressure, sw):
        return xr.Dataset({"PORO": (("x", "y", "z"), porosity), "SW": (("x", "y", "z"), np.full(shape, sw)),
                           "PRESSURE": (("x", "y", "z"), np.full(shape, pressure), {"units": "MPa"})},
                          coords={"x": 50.0 * np.arange(shape[0]), "y": 50.0 * np.arange(shape[1]), "z": z,
                                  "depth": ("z", z)})
    paths = []
    for name, dataset in (("base", state(20.0, 0.3)), ("monitor", state(15.0, 0.6))):
        paths.append(str(folder / f"{name}{suffix}"))
        if suffix == ".zarr":
            dataset.to_zarr(paths[-1], mode="w", consolidated=False)
        else:
            dataset.to_netcdf(paths[-1], engine="h5netcdf")
    (folder / "model.toml").write_text(GRID_MODEL)
    return ["timelapse", *paths, "--model", str(folder / "model.toml"), "--quiet"]


def test_a_killed_timelapse_leaves_the_old_store_or_the_new_one(tmp_path):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("zarr")
    args = grid_states(xr, tmp_path, (16, 16, 8), ".zarr") + ["--chunk-cells", "256"]
    duration = timed_run(args + ["-o", str(tmp_path / "reference.zarr")])
    reference = xr.open_zarr(tmp_path / "reference.zarr", consolidated=False).load()
    out = tmp_path / "out"
    out.mkdir()
    reference.assign_attrs(run="old").to_zarr(out / "changes.zarr", consolidated=False)
    args += ["-o", str(out / "changes.zarr")]
    for i, delay in enumerate(delays("timelapse", duration, 3)):
        kill_at(args, delay, "SIGKILL", group=bool(i % 2))
        # The old store or the new one, whole: every variable, every value.
        store = xr.open_zarr(out / "changes.zarr", consolidated=False).load()
        assert set(store.variables) == set(reference.variables)
        for name in reference.variables:
            np.testing.assert_array_equal(store[name].values, reference[name].values, err_msg=name)
        check_leftovers(out, graceful=False)
    timed_run(args)
    assert hidden(out) == [] and os.listdir(out) == ["changes.zarr"]
    assert "run" not in xr.open_zarr(out / "changes.zarr", consolidated=False).attrs


@pytest.mark.parametrize("exchange", [True, False], ids=["exchanged", "renamed aside"])
def test_a_store_is_replaced_only_once_the_new_one_is_whole(tmp_path, monkeypatch, exchange):
    """When the old store is removed, the target already holds the whole new store."""
    xr = pytest.importorskip("xarray")
    pytest.importorskip("zarr")
    target = tmp_path / "s.zarr"
    variables = {f"v{i}": ("x", np.arange(20.0) + i) for i in range(5)}
    xr.Dataset(variables, attrs={"run": "old"}).to_zarr(target, consolidated=False)
    if exchange:
        (tmp_path / "a").mkdir()
        (tmp_path / "b").mkdir()
        if not _output.exchange(tmp_path / "a", tmp_path / "b"):
            pytest.skip("this filesystem cannot exchange two paths")
    else:
        monkeypatch.setattr(_output, "exchange", lambda first, second: False)
    seen = []
    remove = shutil.rmtree
    written = False

    def watched(path, *args, **kwargs):
        if written:
            store = xr.open_zarr(target, consolidated=False)
            seen.append((store.attrs["run"], sorted(store.data_vars)))
        remove(path, *args, **kwargs)

    monkeypatch.setattr(shutil, "rmtree", watched)
    with _output.replacing_store(target) as temporary:
        xr.Dataset(variables, attrs={"run": "new"}).to_zarr(temporary, mode="w", consolidated=False)
        written = True
    assert seen == [("new", sorted(variables))]
    assert sorted(os.listdir(tmp_path)) == sorted(["s.zarr"] + (["a", "b"] if exchange else []))


# ------------------------------------------------------------------ leftovers


def dead_pid():
    process = subprocess.Popen([sys.executable, "-c", ""])
    process.wait()
    return process.pid


def test_the_leftovers_of_dead_writers_are_removed_and_nothing_else(tmp_path):
    dead = dead_pid()
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    alive = sleeper.pid
    tag = "0123456789ab"
    hour_ago, two_minutes_ago = time.time() - 3600, time.time() - 120
    # name, a folder, its modification time (None: now), held: locked or open by this process, kept
    cases = [
        (f".a.las.tmatrix-{dead}-{tag}.tmp", False, None, None, False),
        (f".b.las.tmatrix-{alive}-{tag}.tmp", False, None, None, True),  # its writer is alive
        (f".c.las.tmatrix-{alive}-{tag}.tmp", False, hour_ago, None, False),  # older than its PID's process
        (f".d.las.tmatrix-{dead}-{tag}.tmp", False, None, "lock", True),  # a writer in another PID namespace
        (f".e.zarr.tmatrix-{dead}-{tag}.tmp", True, None, None, False),
        (f".f.las.{tag}.tmp", False, two_minutes_ago, None, False),  # an older version's, unused
        (f".g.las.{tag}.tmp", False, two_minutes_ago, "open", True),  # ... still open
        (f".h.las.{tag}.tmp", False, None, None, True),  # ... just written
        (f".i.nc.partial-{dead}", False, None, None, False),
        (f".j.zarr.partial-{dead}", True, None, None, False),
        (f".k.nc.partial-{alive}", False, None, None, True),
        (".l.las.tmp", False, hour_ago, None, True),  # not of our patterns
        (f".m.las.tmatrix-{dead}-xyz.tmp", False, hour_ago, None, True),
        (".n.las.0123456789AB.tmp", False, hour_ago, None, True),
        (f"o.las.tmatrix-{dead}-{tag}.tmp", False, hour_ago, None, True),
        (f".p.las.tmatrix-{dead}-{tag}.tmpx", False, hour_ago, None, True),
        ("q.las", False, hour_ago, None, True),
        (f".r.las.tmatrix-{dead}-{tag}.tmp\n", False, hour_ago, None, True),  # the name goes on past .tmp
        (f".s\nt.las.tmatrix-{dead}-{tag}.tmp", False, None, None, False),  # a target's name with a newline
        (f".u.las.tmatrix-{2**31}-{tag}.tmp", False, None, None, False),  # PIDs beyond any process id
        (f".v.nc.partial-{10**30}", False, None, None, False),
    ]
    held = []
    try:
        for name, folder, mtime, hold, _ in cases:
            path = tmp_path / name
            if folder:
                (path / "v").mkdir(parents=True)
                (path / "v" / "0").write_bytes(b"chunk")
            else:
                path.write_bytes(b"partial")
            if mtime is not None:
                os.utime(path, (mtime, mtime))
            if hold:
                held.append(open(path, "rb"))
                if hold == "lock":
                    fcntl.flock(held[-1].fileno(), fcntl.LOCK_EX)
        _output.remove_leftovers(tmp_path)
        assert sorted(os.listdir(tmp_path)) == sorted(name for name, *_, kept in cases if kept)
    finally:
        for handle in held:
            handle.close()
        sleeper.kill()
        sleeper.wait()


def test_a_store_set_aside_by_a_killed_run_is_put_back(tmp_path):
    """Killed between its two renames, a run leaves no store at the target; the next one restores the old."""
    dead = dead_pid()
    for name in (f".s.zarr.tmatrix-{dead}-0123456789ab.old", f".t.zarr.tmatrix-{dead}-0123456789ab.old", "t.zarr"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "zarr.json").write_text(name)
    (tmp_path / f".s.zarr.tmatrix-{dead}-ba9876543210.tmp").mkdir()  # the new store, maybe not whole
    _output.remove_leftovers(tmp_path)
    assert sorted(os.listdir(tmp_path)) == ["s.zarr", "t.zarr"]
    assert (tmp_path / "s.zarr" / "zarr.json").read_text().startswith(".s.zarr")  # the old store is back
    assert (tmp_path / "t.zarr" / "zarr.json").read_text() == "t.zarr"  # a newer store stays


def test_a_replaced_file_keeps_its_permissions_and_its_link(tmp_path):
    real = tmp_path / "real.csv"
    real.write_text("old")
    os.chmod(real, 0o640)
    (tmp_path / "link.csv").symlink_to(real)
    with _output.replacing(tmp_path / "link.csv", text=True) as handle:
        handle.write("new")
    assert (tmp_path / "link.csv").is_symlink() and real.read_text() == "new"
    assert stat.S_IMODE(real.stat().st_mode) == 0o640 and hidden(tmp_path) == []


# -------------------------------------------------------------- out of memory


def _memory_error(*args, **kwargs):
    raise MemoryError


@pytest.mark.parametrize("where", ["computing", "writing"])
def test_running_out_of_memory_is_one_line_and_keeps_the_old_output(tmp_path, monkeypatch, capsys, where):
    out = tmp_path / "out.las"
    out.write_bytes(OLD)
    if where == "computing":
        monkeypatch.setattr(tmatrix, "compute", _memory_error)
    else:  # once the data are written, before the rename
        monkeypatch.setattr(_output, "_keep_mode", _memory_error)
    assert cli.main(["run", "--model", MODEL, str(DATA / "example_well.las"), "-o", str(out)]) == 1
    err = capsys.readouterr().err
    assert err.startswith("tmatrix run: error: out of memory") and err.count("\n") == 1
    assert out.read_bytes() == OLD and hidden(tmp_path) == []


# ------------------------------------------------------------------ full disk


@pytest.fixture
def small_disk(tmp_path):
    """A 4 MiB tmpfs (the tests run as root where mount is permitted)."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small tmpfs needs root and mount(8)")
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(disk)], capture_output=True,
                             text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield disk
    finally:
        for _ in range(50):
            subprocess.run(["umount", "-l", str(disk)], check=False, capture_output=True)
            if not os.path.ismount(disk):
                break
            time.sleep(0.1)
        assert not os.path.ismount(disk), f"cannot unmount {disk}"


def fill(disk, room):
    """Fills ``disk`` up to ``room`` free bytes."""
    fd = os.open(disk / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        block = b"\0" * 4096
        with contextlib.suppress(OSError):
            while True:
                os.write(fd, block)
    finally:
        os.close(fd)
    size = (disk / "filler").stat().st_size
    os.truncate(disk / "filler", max(0, size - room))


def _grid(suffix):
    def arguments(tmp_path, out):
        xr = pytest.importorskip("xarray")
        pytest.importorskip("h5netcdf")
        if suffix == ".zarr":
            pytest.importorskip("zarr")
        return grid_states(xr, tmp_path, (8, 6, 5), ".nc") + ["-o", str(out)]
    return arguments


# output file name, arguments of the command writing it
FULL_DISK = [
    ("results.csv", lambda tmp_path, out: ["run", "-o", str(out)]),
    ("results.las", lambda tmp_path, out: ["run", "--model", MODEL, str(DATA / "example_well.las"), "-o", str(out)]),
    ("dispersion.csv", lambda tmp_path, out: ["sweep", "-o", str(out)]),
    ("dispersion.png", lambda tmp_path, out: ["sweep", "--plot", str(out)]),
    ("template.csv", lambda tmp_path, out: ["template", "--model", MODEL, str(DATA / "example_well.las"),
                                            "--first", "rock.porosity=0..0.35:40", "-o", str(out)]),
    ("changes.nc", _grid(".nc")),
    ("changes.zarr", _grid(".zarr")),
]


@pytest.mark.parametrize("name, arguments", FULL_DISK, ids=[name for name, _ in FULL_DISK])
def test_a_full_disk_leaves_the_old_output_and_no_temporary(small_disk, tmp_path, capsys, name, arguments):
    out = small_disk / name
    if name.endswith(".zarr"):
        out.mkdir()
        (out / "zarr.json").write_bytes(OLD)
    else:
        out.write_bytes(OLD)
    args = arguments(tmp_path, out)
    fill(small_disk, room=8192)
    code = cli.main(args)
    err = capsys.readouterr().err
    assert code == 2 and err.count("\n") == 1, err
    assert "cannot write" in err and str(out) in err and "No space left on device" in err, err
    if name.endswith(".zarr"):
        assert os.listdir(out) == ["zarr.json"] and (out / "zarr.json").read_bytes() == OLD
    else:
        assert out.read_bytes() == OLD
    assert hidden(small_disk) == []
