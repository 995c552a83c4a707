"""tmatrix.timelapse: the 4D response of a grid, lazily with Dask, and its NetCDF files."""

import numpy as np
import pytest

import tmatrix
from tmatrix import cli
from tmatrix import model as model_file
from tmatrix.fluids import brine_properties, oil_properties, wood_mixture
from tmatrix.materials import QUARTZ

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
overburden = { gradient = "22 kPa/m" }

[pores]
aspect_ratios = [0.8, 1e-3, 2e-4]
fractions = [0.985, 0.01, 0.005]

[stress]
law = "closure"
reference_stress = "20 MPa"

[wave]
frequency = "30 Hz"
"""
DEPTHS = np.array([2000.0, 2010.0, 2020.0, 2030.0])  # cell centres, 10 m thick


def states(nx=3, ny=2):
    """A layered oil reservoir: a depletion in the block x = 0, a water flood in x = 2."""
    shape = (nx, ny, DEPTHS.size)
    porosity = np.broadcast_to(np.array([0.12, 0.18, 0.22, 0.15]), shape).copy()
    overburden_gradient = 22e3
    pressure = np.broadcast_to(10.2e3 * DEPTHS, shape).copy() / 1e6  # [MPa], about 20 MPa effective stress
    sw = np.full(shape, 0.3)
    coords = {"x": np.arange(nx) * 100.0, "y": np.arange(ny) * 100.0, "z": DEPTHS}

    def dataset(p, s):
        return xr.Dataset({"PORO": (("x", "y", "z"), porosity), "SW": (("x", "y", "z"), s),
                           "PRESSURE": (("x", "y", "z"), p, {"units": "MPa"})},
                          coords=dict(coords, depth=("z", DEPTHS)))
    base = dataset(pressure, sw)
    depleted = pressure.copy()
    depleted[0] -= 12.0
    flooded = sw.copy()
    flooded[2] = 0.9
    assert overburden_gradient
    return base, dataset(depleted, flooded)


def layer_velocity(porosity, pressure, sw, depth):
    """One cell's vp through the package's functions, for the hand-written sums."""
    t = 80.0
    brine = brine_properties(temperature=t, pressure=pressure, salinity=0.05)
    oil = oil_properties(temperature=t, pressure=pressure, api_gravity=35.0)
    fluid = wood_mixture(fluids=[brine, oil], saturations=[sw, 1 - sw])
    r = tmatrix.compute(**QUARTZ.as_kwargs(), **fluid.as_kwargs(), permeability=100.0, porosity=porosity,
                        aspect_ratios=[0.8, 1e-3, 2e-4], fractions=[0.985, 0.01, 0.005], frequency=30.0,
                        stress_law="closure", confining_pressure=101325.0 + 22e3 * depth, pore_pressure=pressure,
                        reference_stress=20e6)
    return float(r.vp)


@pytest.fixture(scope="module")
def model():
    return model_file.parse_model(MODEL)


def test_time_shift_of_a_layered_column_is_the_sum_of_its_layers(model):
    base, monitor = states()
    r = tmatrix.timelapse(base, monitor, model=model).compute()
    for x in (0, 1, 2):
        shift = 0.0
        for k, depth in enumerate(DEPTHS):
            vp = [layer_velocity(float(s["PORO"][x, 0, k]), float(s["PRESSURE"][x, 0, k]) * 1e6,
                                 float(s["SW"][x, 0, k]), depth) for s in (base, monitor)]
            shift += 2 * 10.0 * (1 / vp[1] - 1 / vp[0])
            assert float(r.vp_baseline[x, 0, k]) == pytest.approx(vp[0], rel=1e-12)
            assert float(r.time_shift[x, 0, k]) == pytest.approx(shift, rel=1e-9, abs=1e-15)
            assert float(r.time_strain[x, 0, k]) == pytest.approx(vp[0] / vp[1] - 1, rel=1e-9, abs=1e-15)
    # Depletion stiffens the rock (cracks close: earlier arrivals); water in place of gas raises the impedance.
    assert (r.time_shift[0, :, -1] < 0).all() and (r.ip_change[0] > 0.005).all()
    assert (r.ip_change[2] > 0.01).all() and (r.ip_change[1] == 0).all() and (r.time_shift[1] == 0).all()
    assert r.valid.all() and r.ip_baseline.attrs["units"] == "kg/(m2 s)"


def test_dask_chunks_agree_with_memory_and_a_bad_cell_is_left_out(model, tmp_path):
    base, monitor = states(nx=5, ny=4)
    monitor["PORO"][3, 1, 2] = 1.5  # no rock: that cell alone fails
    memory = tmatrix.timelapse(base, monitor, model=model)
    lazy = tmatrix.timelapse(base.chunk({"x": 2, "z": 3}), monitor.chunk({"x": 3, "z": 2}), model=model)
    assert lazy.vp_monitor.chunks is not None
    computed = lazy.compute()
    for name in memory.data_vars:
        np.testing.assert_array_equal(computed[name].values, memory[name].values, err_msg=name)
    assert not memory.valid[3, 1, 2] and int(memory.valid.sum()) == 5 * 4 * 4 - 1
    assert np.isnan(memory.vp_monitor[3, 1, 2]) and np.isnan(memory.time_shift[3, 1, 2:]).all()
    # Written slab by slab (three chunks along x), to NetCDF and to Zarr: the same values.
    from tmatrix import grids

    for name in ("changes.nc", "changes.zarr"):
        written = grids.open_state(grids.write_changes(lazy, tmp_path / name, progress=False), chunk_cells=None)
        for variable in memory.data_vars:
            np.testing.assert_array_equal(written[variable].values, memory[variable].values, err_msg=variable)
        assert written.vp_change.attrs["units"] == "1" and "depth" in written.coords
    assert sorted(p.name for p in tmp_path.iterdir()) == ["changes.nc", "changes.zarr"]


def test_netcdf_round_trip_through_the_command_line(model, tmp_path, capsys):
    base, monitor = states()
    base.to_netcdf(tmp_path / "base.nc", engine="h5netcdf")
    monitor.to_netcdf(tmp_path / "monitor.nc", engine="h5netcdf")
    (tmp_path / "model.toml").write_text(MODEL)
    out = tmp_path / "changes.nc"
    assert cli.main(["timelapse", "--model", str(tmp_path / "model.toml"), str(tmp_path / "base.nc"),
                             str(tmp_path / "monitor.nc"), "-o", str(out), "--plot", str(tmp_path / "map.png")]) == 0
    written = xr.open_dataset(out, engine="h5netcdf")
    expected = tmatrix.timelapse(base, monitor, model=model)
    for name in expected.data_vars:
        np.testing.assert_array_equal(written[name].values, expected[name].values, err_msg=name)
    assert written.time_shift.attrs["units"] == "s"
    assert (tmp_path / "map.png").stat().st_size > 0
    assert sorted(p.name for p in tmp_path.iterdir()) == ["base.nc", "changes.nc", "map.png", "model.toml",
                                                         "monitor.nc"]
    assert "24 cells, 24 computed in both states" in capsys.readouterr().out


@pytest.mark.parametrize("change, message", [
    (lambda b, m: (b, m.drop_vars("SW")), r"monitor state has no variable for fluids.brine.saturation"),
    (lambda b, m: (b, m.isel(x=slice(0, 2))), "must be on the same grid"),
    (lambda b, m: (b, m.assign_coords(x=m.x + 1)), "must have the same coordinates"),
    (lambda b, m: (b, m.drop_vars("depth")), "no 'depth' variable or coordinate"),
])
def test_states_that_do_not_fit_are_refused(model, change, message):
    base, monitor = change(*states())
    with pytest.raises(ValueError, match=message):
        tmatrix.timelapse(base, monitor, model=model)


def test_a_density_integrated_overburden_is_the_weight_of_each_column():
    # The overburden of a density variable integrated down every column equals the vertical stress
    # overburden_stress gives for the columns, stored as a variable: chunked along the vertical or not.
    from tmatrix.conditions import overburden_stress

    base, monitor = states(nx=3, ny=2)
    rhob = 2.2 + 0.05 * np.arange(6 * DEPTHS.size).reshape(3, 2, DEPTHS.size) / 10  # [g/cm3], a column each
    rhob[1, 0, 2] = np.nan  # a gap, bridged
    sv = overburden_stress(depth=DEPTHS, density=rhob * 1000.0, water_depth=80.0)
    for state in (base, monitor):
        state["RHOB"] = (("x", "y", "z"), rhob, {"units": "g/cm3"})
        state["SV"] = (("x", "y", "z"), sv, {"units": "Pa"})
    integrated = model_file.parse_model(MODEL.replace('{ gradient = "22 kPa/m" }',
                                                      '{ density = "RHOB", water_depth = "80 m" }'))
    stored = model_file.parse_model(MODEL.replace('{ gradient = "22 kPa/m" }', '"SV"'))
    expected = tmatrix.timelapse(base, monitor, model=stored)
    for b, m in ((base, monitor), (base.chunk({"x": 2, "z": 2}), monitor.chunk({"z": 1}))):
        got = tmatrix.timelapse(b, m, model=integrated).compute()
        for name in expected.data_vars:
            np.testing.assert_array_equal(got[name].values, expected[name].values, err_msg=name)
    assert expected.valid.all()
    with pytest.raises(ValueError, match="needs whole columns: the baseline state has no vertical dimension 'w'"):
        tmatrix.timelapse(base, monitor, model=integrated, vertical="w")
    with pytest.raises(ValueError, match="RHOB: unit 'kg' is not a known density unit"):
        tmatrix.timelapse(base.assign(RHOB=base.RHOB.assign_attrs(units="kg")), monitor, model=integrated)
