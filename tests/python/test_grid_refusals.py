"""Grids: refused cells counted by reason, variables in implausible units refused, and stores read in bounded
memory."""

import json

import numpy as np
import pytest

import tmatrix
from tmatrix import cli, grids, io
from tmatrix import model as model_file

xr = pytest.importorskip("xarray")
pytest.importorskip("dask")

MODEL = """\
[rock]
porosity = "PORO"
permeability = "100 mD"
[minerals]
quartz = { volume = 1 }
[fluids]
mixing = "wood"
brine = { salinity = "50000 ppm", saturation = "SW" }
oil = { api_gravity = 35, saturation = "rest" }
[conditions]
pressure = "PRESSURE"
temperature = "80 degC"
[pores]
scenario = 3
connected = 0.5
[wave]
frequency = "30 Hz"
"""
SHAPE = (4, 3, 5)


def state(sw=0.3, porosity=None):
    rng = np.random.default_rng(7)
    phi = rng.uniform(0.08, 0.25, SHAPE) if porosity is None else porosity
    dims = ("x", "y", "z")
    return xr.Dataset({"PORO": (dims, phi), "SW": (dims, np.broadcast_to(sw, SHAPE).copy()),
                       "PRESSURE": (dims, rng.uniform(15.0, 30.0, SHAPE), {"units": "MPa"})},
                      coords={"z": 2000.0 + 10.0 * np.arange(SHAPE[2])})


@pytest.fixture(scope="module")
def model():
    return model_file.parse_model(MODEL)


def test_refused_cells_are_counted_by_reason_and_the_others_equal_a_clean_run(model, tmp_path):
    clean = state()
    sw = clean.SW.values.copy()
    sw[0, 0, 0] = sw[1, 2, 3] = sw[3, 1, 4] = 1.02  # three saturations above 1
    sw[2, 0, 1] = sw[2, 1, 1] = np.nan               # two missing
    phi = clean.PORO.values.copy()
    phi[0, 2, 2] = 1.2                                # a porosity of more than the rock
    dirty = clean.assign(SW=(clean.SW.dims, sw), PORO=(clean.PORO.dims, phi))
    refused = np.isnan(sw) | (sw > 1) | (phi > 1)

    expected = tmatrix.timelapse(clean, clean, model=model)
    for baseline in (dirty, dirty.chunk({"x": 1, "z": 2})):   # in memory, and one Dask task per block
        result = tmatrix.timelapse(baseline, clean, model=model)
        counts = grids.skipped_reasons(result)
        written = grids.open_state(grids.write_changes(result, tmp_path / "changes.nc", progress=False))
        assert grids.skipped_reasons(written) == counts
        assert counts["monitor"] == {}
        by_reason = counts["baseline"]
        assert sum(by_reason.values()) == 6, by_reason
        assert [by_reason[r] for r in by_reason if r.startswith("SW ")] == [3]
        assert by_reason["no SW"] == 2
        assert [by_reason[r] for r in by_reason if r.startswith("PORO ")] == [1]
        assert not any("[" in r.split(" ")[0] for r in by_reason)  # the user's variables, no internal names
        result.to_netcdf(tmp_path / "direct.nc", engine="h5netcdf")  # xarray's own writing takes the result too
        computed = written.compute()
        np.testing.assert_array_equal(computed.valid.values.astype(bool), ~refused)
        np.testing.assert_array_equal(computed.vp_baseline.values[~refused], expected.vp_baseline.values[~refused])
        assert np.isnan(computed.vp_baseline.values[refused]).all()
        written.close()


STRESSED_MODEL = MODEL.replace("scenario = 3\nconnected = 0.5\n", """aspect_ratios = [0.8, 1e-3]
fractions = [0.99, 0.01]
[stress]
law = "closure"
reference_stress = "20 MPa"
""").replace('temperature = "80 degC"', 'temperature = "80 degC"\noverburden = { gradient = "22 kPa/m" }')


def test_cells_whose_pores_open_past_the_rock_under_stress_are_counted_and_the_others_computed():
    """A pore pressure far above the overburden opens the pores: at porosity 0.99 the porosity at the
    effective stress passes 1 and compute refuses it; those cells alone are left out, with their reason."""
    model = model_file.parse_model(STRESSED_MODEL)
    base = state()
    phi, pressure = base.PORO.values.copy(), base.PRESSURE.values.copy()
    phi[0, 0, :2] = 0.99
    pressure[0, 0, :2] = 150.0
    pressure[1, 1, 1] = 150.0                        # opens too, but stays below a porosity of 1
    monitor = base.assign(PORO=(base.PORO.dims, phi), PRESSURE=(base.PRESSURE.dims, pressure,
                                                                {"units": "MPa"}))
    result = tmatrix.timelapse(base, monitor, model=model, depth="z")
    counts = grids.skipped_reasons(result)
    assert counts["baseline"] == {}
    assert counts["monitor"] == {"porosity at the effective stress outside [0, 1)": 2}, counts
    refused = np.zeros(SHAPE, dtype=bool)
    refused[0, 0, :2] = True
    np.testing.assert_array_equal(result.valid.values, ~refused)
    alone = tmatrix.timelapse(base.isel(x=[1]), monitor.isel(x=[1]), model=model, depth="z")
    np.testing.assert_array_equal(result.vp_monitor.values[1], alone.vp_monitor.values[0])


def test_a_saturation_in_percent_is_refused_with_its_reason(model, tmp_path, capsys):
    clean = state()
    percent = clean.assign(SW=clean.SW * 100.0)   # 30, without a unit
    with pytest.raises(io.UnitError, match=r"the baseline state's variable SW has no unit \(read as v/v\), but its "
                                           r"60 finite values run from 30 to 30: .*probably in %"):
        tmatrix.timelapse(percent, clean, model=model)
    declared = clean.assign(SW=clean.SW.assign_attrs(units="%"))  # 0.3, declared percent
    with pytest.raises(io.UnitError, match="the monitor state's variable SW is declared in '%'"):
        tmatrix.timelapse(clean, declared, model=model)

    # The command line names the file and says what to do; trusted, every cell is refused and counted.
    percent.to_netcdf(tmp_path / "base.nc", engine="h5netcdf")
    clean.to_netcdf(tmp_path / "monitor.nc", engine="h5netcdf")
    (tmp_path / "model.toml").write_text(MODEL)
    args = ["timelapse", "--model", str(tmp_path / "model.toml"), str(tmp_path / "base.nc"),
            str(tmp_path / "monitor.nc"), "-o", str(tmp_path / "changes.nc"), "--quiet"]
    assert cli.main(args) == 2
    err = capsys.readouterr().err
    assert f"the baseline state's variable SW ({tmp_path / 'base.nc'}) has no unit" in err
    assert "--trust-units" in err
    assert cli.main(args + ["--trust-units"]) == 0
    out = capsys.readouterr().out
    assert "60 cells left NaN" in out
    line = next(text for text in out.splitlines() if text.strip().startswith("baseline ("))
    assert line.strip().startswith(f"baseline ({tmp_path / 'base.nc'}): SW ") and line.endswith("(60)")


def test_variables_chunked_differently_are_unified(model, tmp_path):
    base = state()
    store = tmp_path / "mixed.zarr"
    base.chunk({"x": 3}).assign(SW=base.SW.chunk({"x": 2, "y": 1})).to_zarr(store, mode="w", consolidated=False)
    opened = grids.open_state(store, chunk_cells=30)
    assert set(opened.chunks) == {"x", "y", "z"}  # one chunking per dimension
    got = tmatrix.timelapse(opened, opened, model=model).compute()
    np.testing.assert_array_equal(got.vp_baseline.values, tmatrix.timelapse(base, base, model=model).vp_baseline)


def hostile_zarr(path, cells):
    """A Zarr (v2) store of one float64 variable in one chunk of ``cells`` values: the header alone, the chunk
    itself garbage, so that any attempt to decode it fails another way."""
    path.mkdir()
    (path / ".zgroup").write_text(json.dumps({"zarr_format": 2}))
    (path / "PORO").mkdir()
    (path / "PORO" / ".zarray").write_text(json.dumps({
        "zarr_format": 2, "shape": [cells], "chunks": [cells], "dtype": "<f8", "compressor": {"id": "zlib",
                                                                                              "level": 1},
        "fill_value": 0.0, "order": "C", "filters": None}))
    (path / "PORO" / ".zattrs").write_text(json.dumps({"_ARRAY_DIMENSIONS": ["cell"]}))
    (path / "PORO" / "0").write_bytes(b"\x78\x01" + b"\x00" * 64)


def test_a_chunk_that_would_inflate_beyond_the_limit_is_refused_from_its_header(tmp_path, monkeypatch):
    hostile = tmp_path / "hostile.zarr"
    hostile_zarr(hostile, 10**10)  # 80 GB once decoded
    with pytest.raises(ValueError, match=r"variable PORO is stored in chunks of shape \(10000000000,\), "
                                         r"80,000,000,000 bytes each once decoded.*Re-chunk the store"):
        grids.open_state(hostile)

    # Stores that xarray wrote, in both formats, against a smaller limit: refused by their figures, and read
    # again once re-chunked.
    monkeypatch.setattr(grids, "MAX_STORED_CHUNK_BYTES", 400)
    base = state()
    base.chunk({"x": -1, "y": -1, "z": -1}).to_zarr(tmp_path / "big.zarr", mode="w", consolidated=False)
    encoding = {name: {"chunksizes": SHAPE} for name in base.data_vars}
    base.to_netcdf(tmp_path / "big.nc", engine="h5netcdf", encoding=encoding)
    for path in (tmp_path / "big.zarr", tmp_path / "big.nc"):
        with pytest.raises(ValueError, match=r"variable (PORO|SW|PRESSURE) is stored in chunks of shape "
                                             r"\(4, 3, 5\), 480 bytes each"):
            grids.open_state(path)
    base.chunk({"x": 1}).to_zarr(tmp_path / "small.zarr", mode="w", consolidated=False)
    assert grids.open_state(tmp_path / "small.zarr").PORO.shape == SHAPE


def test_a_missing_depth_is_counted_under_the_grids_own_depth_variable():
    # Pressure and temperature from depth: the state's depth variable (here TVD) goes into the model as its
    # depth, and a cell without one is counted as such, not as a pressure "beyond floating point".
    hydrostatic = model_file.parse_model(MODEL.replace('pressure = "PRESSURE"', 'pressure = { datum = "0 m" }'))
    base = state()
    tvd = np.broadcast_to(2000.0 + 10.0 * np.arange(SHAPE[2]), SHAPE).copy()
    tvd[1, 1, :] = np.nan  # a column without depths
    base["TVD"] = (("x", "y", "z"), tvd)
    result = tmatrix.timelapse(base, base, model=hydrostatic, depth="TVD")
    assert grids.skipped_reasons(result)["baseline"] == {"no TVD": SHAPE[2]}
    assert int(result.valid.sum()) == base.PORO.size - SHAPE[2]
