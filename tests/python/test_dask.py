"""Lazy, chunked evaluation with Dask, on a real local cluster."""

import sys

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
xr = pytest.importorskip("xarray")

import dask  # noqa: E402

import tmatrix  # noqa: E402
import tmatrix.dask as td  # noqa: E402
from tmatrix.materials import BRINE, CALCITE  # noqa: E402

ROCK = dict(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=100.0, scenario=3, connected=0.5,
            aligned=0.25, angle=30.0)


@pytest.fixture(scope="module")
def client():
    # Two worker processes on the loopback interface, one thread each.
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def test_a_million_samples_on_the_cluster_equal_the_in_memory_call(client):
    n = 1_000_000
    porosity = np.random.default_rng(3).uniform(0.0, 0.3, n)
    lazy = td.compute(**ROCK, porosity=da.from_array(porosity, chunks=n // 8), frequency=50.0)
    computed = dask.compute(*(getattr(lazy, f) for f in ("vp", "vsv", "vsh", "density", "qp_inv")))
    eager = tmatrix.compute(**ROCK, porosity=porosity, frequency=50.0)
    for name, value in zip(("vp", "vsv", "vsh", "density", "qp_inv"), computed):
        np.testing.assert_array_equal(value, getattr(eager, name), err_msg=name)


def test_one_model_task_per_chunk_and_nothing_computed_before_asked():
    def explode():
        raise AssertionError("computed too early")

    porosity = da.concatenate([da.from_delayed(dask.delayed(explode)(), shape=(10,), dtype=float)] +
                              [da.full(10, 0.1) for _ in range(4)])
    lazy = td.compute(**ROCK, porosity=porosity[:, None], frequency=np.array([10.0, 1e4]))
    assert lazy.vp.shape == (50, 2) and lazy.vp.numblocks == (5, 1)
    layers = lazy.vp.__dask_graph__().layers
    model = [name for name in layers if name.startswith("tmatrix-compute")]
    assert len(model) == 1 and len(layers[model[0]]) == 5


def test_frequency_axis_chunks_and_stiffness():
    phi = np.linspace(0.01, 0.3, 40)[:, None]
    f = np.array([1.0, 1e2, 1e4, 1e6])
    lazy = td.compute(**ROCK, porosity=da.from_array(phi, chunks=(15, 1)),
                      frequency=da.from_array(f, chunks=3), stiffness=True)
    eager = tmatrix.compute(**ROCK, porosity=phi, frequency=f, stiffness=True)
    assert lazy.vp.chunks == ((15, 15, 10), (3, 1))
    np.testing.assert_array_equal(lazy.qsv_inv.compute(scheduler="sync"), eager.qsv_inv)
    np.testing.assert_array_equal(lazy.stiffness.compute(scheduler="sync"), eager.stiffness)


def test_bad_value_raises_the_in_memory_error_when_its_chunk_is_computed(client):
    porosity = np.full(1000, 0.1)
    porosity[617] = 1.5
    with pytest.raises(ValueError) as eager:
        tmatrix.compute(**ROCK, porosity=porosity, frequency=50.0)
    lazy = td.compute(**ROCK, porosity=da.from_array(porosity, chunks=250), frequency=50.0)  # no error yet
    with pytest.raises(ValueError) as chunked:
        lazy.vp.compute()
    assert str(chunked.value) == str(eager.value) == "porosity must lie in [0, 1); got 1.5 at index 617"


def test_xarray_in_and_out_with_coordinates():
    depth = 2000.0 + 0.5 * np.arange(6)
    porosity = xr.DataArray(np.linspace(0.05, 0.25, 6), dims="depth", coords={"depth": depth})
    frequency = xr.DataArray([10.0, 1e4], dims="frequency", coords={"frequency": [10.0, 1e4]})
    ds = td.compute_xarray(**ROCK, porosity=porosity.chunk(depth=4), frequency=frequency)
    assert ds.vp.dims == ("depth", "frequency")
    np.testing.assert_array_equal(ds.depth.values, depth)
    eager = tmatrix.compute(**ROCK, porosity=porosity.values[:, None], frequency=frequency.values)
    np.testing.assert_array_equal(ds.vp.values, eager.vp)
    np.testing.assert_array_equal(ds.density.values, eager.density)


def test_missing_dask_says_how_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "dask.array", None)
    with pytest.raises(ImportError, match=r"pip install 'tmatrix-rock\[dask\]'"):
        td.compute(**ROCK, porosity=0.1, frequency=50.0)


def test_two_computations_with_the_same_layout_keep_their_own_results():
    # Every call gets keys of its own: two rocks chunked alike, computed
    # together, must not be taken for one another.
    phi = np.linspace(0.01, 0.3, 20)
    soft = td.compute(**ROCK, porosity=da.from_array(phi, chunks=5), frequency=50.0)
    stiff = td.compute(**ROCK, porosity=da.from_array(phi / 3, chunks=5), frequency=50.0)
    vp_soft, vp_stiff = dask.compute(soft.vp, stiff.vp, scheduler="sync")
    np.testing.assert_array_equal(vp_soft, tmatrix.compute(**ROCK, porosity=phi, frequency=50.0).vp)
    np.testing.assert_array_equal(vp_stiff, tmatrix.compute(**ROCK, porosity=phi / 3, frequency=50.0).vp)


def sets(n, seed=4):
    """(n, 1, 2) aspect ratios of a stiff pore and a crack and (n, 1, 2) fractions, one set per log sample."""
    rng = np.random.default_rng(seed)
    alpha = np.stack([rng.uniform(0.5, 1.0, n), rng.uniform(0.05, 0.2, n)], axis=-1)[:, None, :]
    return alpha, rng.dirichlet([4.0, 1.0], n)[:, None, :]


SHAPES = dict((k, v) for k, v in ROCK.items() if k != "scenario")


@pytest.mark.parametrize("layout", ["dask-sets", "sets-in-memory", "dask-fractions-chunked-by-family"])
def test_per_sample_pore_shapes_equal_the_in_memory_call(layout):
    n = 30
    alpha, fractions = sets(n)
    phi = np.linspace(0.01, 0.3, n)[:, None]
    f = np.array([1.0, 1e3, 1e6])
    eager = tmatrix.compute(**SHAPES, porosity=phi, aspect_ratios=alpha, fractions=fractions, frequency=f,
                            stiffness=True)
    if layout == "dask-sets":
        pores = dict(aspect_ratios=da.from_array(alpha, chunks=(7, 1, 2)),
                     fractions=da.from_array(fractions, chunks=(11, 1, 2)))
    elif layout == "sets-in-memory":
        pores = dict(aspect_ratios=alpha, fractions=fractions)
    else:  # one set of aspect ratios; the fractions' families split over chunks, to be joined
        alpha = alpha[0, 0]
        eager = tmatrix.compute(**SHAPES, porosity=phi, aspect_ratios=alpha, fractions=fractions, frequency=f,
                                stiffness=True)
        pores = dict(aspect_ratios=alpha, fractions=da.from_array(fractions, chunks=(10, 1, 1)))
    lazy = td.compute(**SHAPES, porosity=da.from_array(phi, chunks=(8, 1)), frequency=da.from_array(f, chunks=2),
                      **pores, stiffness=True)
    assert lazy.vp.shape == (n, 3)
    for name in ("vp", "vsv", "qp_inv", "density", "stiffness"):
        np.testing.assert_array_equal(getattr(lazy, name).compute(scheduler="sync"), getattr(eager, name),
                                      err_msg=name)


def test_bad_value_in_a_set_per_sample_raises_the_in_memory_error():
    alpha, fractions = sets(40)
    alpha[29, 0, 1] = 1.5
    kwargs = dict(SHAPES, porosity=np.full((40, 1), 0.1), fractions=fractions, frequency=[10.0, 1e4])
    with pytest.raises(ValueError) as eager:
        tmatrix.compute(**kwargs, aspect_ratios=alpha)
    with pytest.raises(ValueError) as at_once:  # in memory: checked when the graph is built
        td.compute(**kwargs, aspect_ratios=alpha)
    lazy = td.compute(**kwargs, aspect_ratios=da.from_array(alpha, chunks=(10, 1, 2)))  # no error yet
    with pytest.raises(ValueError) as chunked:
        lazy.vp.compute(scheduler="sync")
    message = "aspect_ratios must lie in (0, 1]; got 1.5 at index (29, 0, 1)"
    assert str(eager.value) == str(at_once.value) == str(chunked.value) == message


@pytest.mark.parametrize("call, message", [
    (lambda a, f: td.compute(**SHAPES, porosity=0.1, frequency=50.0, aspect_ratios=a, fractions=f[..., :1]),
     r"aspect_ratios and fractions must have the same number of pore families \(their last axis\); got shapes "
     r"\(40, 1, 2\) and \(40, 1, 1\)"),
    (lambda a, f: td.compute(**SHAPES, porosity=np.full((3, 1), 0.1), frequency=50.0, aspect_ratios=a,
                             fractions=f),
     r"the shapes of porosity \(3, 1\) and aspect_ratios \(40, 1, 2\) do not broadcast together"),
    (lambda a, f: td.compute_xarray(**SHAPES, porosity=0.1, frequency=50.0, aspect_ratios=a.compute(),
                                    fractions=[0.9, 0.1]),
     r"compute_xarray takes one set of pore shapes \(aspect_ratios 1-D"),
])
def test_pore_set_shapes_are_checked_at_once(call, message):
    alpha, fractions = sets(40)
    with pytest.raises(ValueError, match=message):
        call(da.from_array(alpha, chunks=(10, 1, 2)), da.from_array(fractions, chunks=(10, 1, 2)))


def test_bound_texts_of_later_chunks_keep_their_full_width():
    # The first chunk fits within the bounds (no bound named); samples of later
    # chunks are out of reach against one bound or the other, with texts of
    # different lengths. Dask joins chunks in the first chunk's dtype.
    from tmatrix.fit import fit

    rock = dict(**CALCITE.as_kwargs(), **BRINE.as_kwargs(), permeability=10.0, frequency=1e4, porosity=0.15,
                aspect_ratios=[0.6, 0.01], fractions=[0.98, 0.02])
    crack = np.full(8, 0.02)
    made = tmatrix.compute(**{**rock, "fractions": np.column_stack([1 - crack, crack])})
    vp, vs = made.vp.copy(), made.vsv.copy()
    vp[4], vs[4] = vp[4] * 1.3, vs[4] * 1.3  # stiffer than any crack share allows: fraction[1] at 0
    vp[7], vs[7] = vp[7] * 0.6, vs[7] * 0.6  # softer: at the upper bound
    free = {"fraction[1]": (0.0, 0.0625), "aspect_ratio[0]": (0.25, 1.0)}
    options = dict(free=free, posterior=False, grid=4, max_iterations=50)  # the search's own options pass through
    expected = fit(targets={"vp": vp, "vs": vs}, **options, **rock)
    assert expected.bound[:3].tolist() == ["", "", ""] and expected.bound[4] and expected.bound[7]
    with dask.config.set(scheduler="synchronous"):
        lazy = td.fit(targets={"vp": da.from_array(vp, chunks=3), "vs": vs}, **options, **rock)
        bound = lazy.bound.compute()
    assert bound.tolist() == expected.bound.tolist()
    assert bound.dtype.kind == "U"
