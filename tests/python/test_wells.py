"""Many wells: tmatrix.wells.run_wells and `tmatrix run --model M.toml LOG ... -o FOLDER/`."""

import shutil
from importlib import resources

import numpy as np
import pytest

from tmatrix import cli, io, wells

pytest.importorskip("lasio")

DATA = resources.files("tmatrix") / "data"
MODEL = str(DATA / "example_model.toml")


@pytest.fixture
def field(tmp_path):
    """Three good wells (one with an invalid saturation, one as CSV) and a corrupted one."""
    folder = tmp_path / "wells"
    folder.mkdir()
    shutil.copy(DATA / "example_well.las", folder / "a.las")
    log = io.read_log(str(DATA / "example_well.las"))
    sw = log.curves["SW"].copy()
    sw[[10, 20]] = 1.02
    io.write_log(str(folder / "b.las"), log.with_curves({"SW": sw}, units={"SW": "v/v"}))
    io.write_log(str(folder / "c.csv"), log)
    text = (DATA / "example_well.las").read_text().splitlines()
    (folder / "broken.las").write_text("\n".join(text[:60] + ["2030.0 1 2 3"] + text[61:]) + "\n")
    return folder


def test_parallel_run_equals_the_serial_one_and_a_bad_well_does_not_stop_the_others(field, tmp_path):
    logs = sorted(str(p) for p in field.iterdir())
    serial = wells.run_wells(logs, MODEL, tmp_path / "serial", workers=1, invalid="skip")
    parallel = wells.run_wells(logs, MODEL, tmp_path / "parallel", workers=2, invalid="skip")
    for one, other in zip(serial, parallel):
        assert (one.source, one.samples, one.skipped, one.ok) == (other.source, other.samples, other.skipped,
                                                                  other.ok)
    assert [run.ok for run in serial] == [True, True, False, True]  # a, b, broken, c
    assert "broken.las, line 61" in serial[2].error and serial[2].output is None
    assert serial[1].skipped == {"no PHIT": 3, "SW outside [0, 1]": 2} and serial[1].skipped_samples == 5
    for name in ("a.las", "b.las", "c.csv"):
        assert (tmp_path / "serial" / name).read_bytes() == (tmp_path / "parallel" / name).read_bytes()
    assert sorted(p.name for p in (tmp_path / "parallel").iterdir()) == ["a.las", "b.las", "c.csv"]
    # Each output is what the single-well run writes.
    single = wells.run_well(logs[0], MODEL, tmp_path / "single.las")
    assert (tmp_path / "single.las").read_bytes() == (tmp_path / "serial" / "a.las").read_bytes()
    assert single.skipped == {"no PHIT": 3}


def test_the_command_runs_a_field_and_fails_with_status_1(field, tmp_path, capsys):
    out = tmp_path / "out"
    logs = sorted(str(p) for p in field.iterdir())
    assert cli.main(["run", "--model", MODEL, *logs, "-o", f"{out}/", "--invalid", "skip", "--workers", "2"]) == 1
    table = capsys.readouterr().out
    assert "tmatrix run: 4 wells" in table
    assert "b.las" in table and "SW outside [0, 1] (2)" in table
    assert "FAILED" in table and "failed: " in table and "broken.las, line 61" in table
    assert "wrote 3 of 4 wells" in table
    vp = io.read_log(str(out / "b.las")).curves["VP_TM"]
    assert np.isnan(vp[[10, 20]]).all()
    # Without --invalid skip, the invalid saturation fails its well only.
    assert cli.main(["run", "--model", MODEL, *logs[:2], "-o", str(tmp_path / "strict") + "/"]) == 1
    assert "SW as fluids.brine.saturation must lie in [0, 1]; got 1.02 at DEPT 2005" in capsys.readouterr().out


@pytest.mark.parametrize("args, message", [
    (["a.las", "b.las"], "several logs need an output folder"),
    (["a.las", "b.las", "-o", "out/", "--plot", "x.png"], "--plot draws one well"),
    (["a.las", "sub/a.las", "-o", "out/"], "would both be written to"),
])
def test_many_wells_usage_errors(field, tmp_path, monkeypatch, capsys, args, message):
    monkeypatch.chdir(field)
    (field / "sub").mkdir()
    shutil.copy(field / "a.las", field / "sub" / "a.las")
    assert cli.main(["run", "--model", MODEL, *args]) == 2
    assert message in capsys.readouterr().err


def test_an_output_folder_of_the_logs_own_would_replace_them(field):
    with pytest.raises(ValueError, match="would replace the log itself"):
        wells.output_paths([str(field / "a.las")], field)


def test_wells_on_a_dask_cluster(field, tmp_path):
    distributed = pytest.importorskip("distributed")
    logs = [str(field / "a.las"), str(field / "broken.las")]
    with distributed.LocalCluster(n_workers=1, processes=False, dashboard_address=None) as cluster:
        runs = wells.run_wells(logs, MODEL, tmp_path / "dask", scheduler=cluster.scheduler_address)
    assert [run.ok for run in runs] == [True, False]
    wells.run_well(logs[0], MODEL, tmp_path / "one.las")
    assert (tmp_path / "dask" / "a.las").read_bytes() == (tmp_path / "one.las").read_bytes()
