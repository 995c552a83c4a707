"""What the module shows to Python: names, signatures, argument conversion,
the mapping of core failures to Python exceptions, and the import-time check
of the interpreter version."""

import ast
import glob
import os
import random
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _tmatrix

SCENARIO_DOC = (
    "tmatrix_porosity(out_np: numpy.ndarray[numpy.float64], dim: int, "
    "mineral_property_np: numpy.ndarray[numpy.float64], fluid_property_np: numpy.ndarray[numpy.float64], "
    "phi_vector_np: numpy.ndarray[numpy.float64], in_scenario: int, frequency: float, "
    "angle_of_sym_plane: float, per_inc_con: float, per_inc_any: float) -> int\n"
    "\n"
    "Compute TMatrix Porosity\n"
)
EXPLICIT_DOC = (
    "tmatrix_porosity_noscenario(out_np: numpy.ndarray[numpy.float64], out_N: int, "
    "mineral_property_np: numpy.ndarray[numpy.float64], fluid_property_np: numpy.ndarray[numpy.float64], "
    "phi_vector_np: numpy.ndarray[numpy.float64], alpha_np: numpy.ndarray[numpy.float64], "
    "v_np: numpy.ndarray[numpy.float64], alpha_size_np: numpy.ndarray[numpy.int32], alpha_N: int, "
    "frequency: float, angle: float, inc_con_np: numpy.ndarray[numpy.float64], "
    "inc_ani_np: numpy.ndarray[numpy.float64], inc_con_N: int) -> None\n"
    "\n"
    "Compute TMatrix Porosity, No scenario\n"
)


def scenario_args(n=2):
    """Positional arguments of tmatrix_porosity for n samples (mixed shares,
    so that every argument enters the result)."""
    mineral = np.tile([70.8e9, 30.3e9, 2710.0], n)
    fluid = np.tile([2.7e9, 1050.0, 100.0, 1.0], n)
    phi = np.linspace(0.1, 0.25, n)
    return dict(out_np=np.zeros(4 * n), dim=n, mineral_property_np=mineral, fluid_property_np=fluid,
                phi_vector_np=phi, in_scenario=3, frequency=5000.0, angle_of_sym_plane=35.0, per_inc_con=0.4,
                per_inc_any=0.6)


def explicit_args(n=2):
    base = scenario_args(n)
    return dict(out_np=base["out_np"], out_N=n, mineral_property_np=base["mineral_property_np"],
                fluid_property_np=base["fluid_property_np"], phi_vector_np=base["phi_vector_np"],
                alpha_np=np.array([0.8, 0.1, 0.3, 0.05, 0.5]), v_np=np.array([0.7, 0.3, 0.5, 0.2, 0.3]),
                alpha_size_np=np.array([2, 3], dtype=np.int32), alpha_N=n, frequency=5000.0, angle=35.0,
                inc_con_np=np.array([0.4, 1.0]), inc_ani_np=np.array([0.6, 0.5]), inc_con_N=n)


ENTRIES = [
    pytest.param(_tmatrix.tmatrix_porosity, scenario_args, id="scenario"),
    pytest.param(_tmatrix.tmatrix_porosity_noscenario, explicit_args, id="explicit"),
]


def call(function, kwargs):
    result = function(**kwargs)
    return result, kwargs["out_np"].copy()


@pytest.mark.parametrize("function, doc", [
    (_tmatrix.tmatrix_porosity, SCENARIO_DOC),
    (_tmatrix.tmatrix_porosity_noscenario, EXPLICIT_DOC),
])
def test_docstring_is_exact(function, doc):
    assert function.__doc__ == doc


def test_module_holds_only_the_two_functions():
    public = {name for name in dir(_tmatrix) if not (name.startswith("__") and name.endswith("__"))}
    assert public == {"tmatrix_porosity", "tmatrix_porosity_noscenario"}
    assert _tmatrix.__doc__ is None


@pytest.mark.parametrize("function, make_args", ENTRIES)
def test_keywords_in_any_order_equal_positional(function, make_args):
    args = make_args()
    positional = list(args.values())
    expected_result = function(*positional)
    expected = args["out_np"].copy()
    assert np.all(np.isfinite(expected))
    assert expected_result == (0 if function is _tmatrix.tmatrix_porosity else None)
    names = list(args)
    for seed in range(4):
        random.Random(seed).shuffle(names)
        shuffled = {name: args[name] for name in names}
        shuffled["out_np"] = np.zeros_like(expected)
        assert function(**shuffled) == expected_result
        np.testing.assert_array_equal(shuffled["out_np"], expected)


def as_float32(values):
    return np.asarray(values, dtype=np.float32)


def float32_in_float64(values):
    # The same float32 numbers, given as float64: what a cast must produce.
    return as_float32(values).astype(np.float64)


# Each case: argument names, conversion applied to the given arrays, and the
# conversion that yields the float64 arrays the module must have read.
INPUT_CASTS = [
    ("lists", lambda a: a.tolist(), lambda a: a),
    ("float32", as_float32, float32_in_float64),
    ("big-endian", lambda a: a.astype(">f8"), lambda a: a),
    ("2-D rows", lambda a: a.reshape(-1, 1), lambda a: a),
]


@pytest.mark.parametrize("label, given, read", INPUT_CASTS, ids=[c[0] for c in INPUT_CASTS])
@pytest.mark.parametrize("function, make_args", ENTRIES)
def test_input_arrays_are_cast_from_any_numeric_form(function, make_args, label, given, read):
    float_inputs = [name for name, value in make_args().items()
                    if isinstance(value, np.ndarray) and value.dtype == np.float64 and name != "out_np"]
    converted = make_args()
    reference = make_args()
    for name in float_inputs:
        converted[name] = given(converted[name])
        reference[name] = read(reference[name])
    _, got = call(function, converted)
    _, expected = call(function, reference)
    np.testing.assert_array_equal(got, expected)


def test_integer_arrays_are_read_as_their_values(one, calcite):
    # Moduli and density that are whole numbers, given as int64.
    mineral_int = np.array([70_800_000_000, 30_300_000_000, 2710], dtype=np.int64)
    np.testing.assert_array_equal(one(mineral=mineral_int, con=0.5, ani=0.5),
                                  one(mineral=np.array(calcite), con=0.5, ani=0.5))


@pytest.mark.parametrize("counts", [
    [2, 3], [2.0, 3.0], [2.7, 3.9], np.array([2, 3], dtype=np.int64), np.array([2, 3], dtype=np.uint8),
], ids=["list", "float", "fractions-truncated", "int64", "uint8"])
def test_family_counts_are_cast_to_int32(counts):
    converted = explicit_args()
    converted["alpha_size_np"] = counts
    _, got = call(_tmatrix.tmatrix_porosity_noscenario, converted)
    _, expected = call(_tmatrix.tmatrix_porosity_noscenario, explicit_args())
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("function, make_args, name", [
    (_tmatrix.tmatrix_porosity, scenario_args, "frequency"),
    (_tmatrix.tmatrix_porosity, scenario_args, "angle_of_sym_plane"),
    (_tmatrix.tmatrix_porosity, scenario_args, "per_inc_any"),
    (_tmatrix.tmatrix_porosity_noscenario, explicit_args, "frequency"),
    (_tmatrix.tmatrix_porosity_noscenario, explicit_args, "angle"),
])
def test_double_arguments_accept_ints(function, make_args, name):
    args = make_args()
    whole = {"frequency": 10, "angle_of_sym_plane": 30, "angle": 30, "per_inc_any": 1}[name]
    as_int = dict(args, **{name: whole, "out_np": np.zeros_like(args["out_np"])})
    as_float = dict(args, **{name: float(whole), "out_np": np.zeros_like(args["out_np"])})
    function(**as_int)
    function(**as_float)
    np.testing.assert_array_equal(as_int["out_np"], as_float["out_np"])


@pytest.mark.parametrize("value", [-1, 2.0, 2**32], ids=["negative", "float", "above-uint32"])
@pytest.mark.parametrize("function, make_args, name", [
    (_tmatrix.tmatrix_porosity, scenario_args, "dim"),
    (_tmatrix.tmatrix_porosity_noscenario, explicit_args, "out_N"),
    (_tmatrix.tmatrix_porosity_noscenario, explicit_args, "alpha_N"),
    (_tmatrix.tmatrix_porosity_noscenario, explicit_args, "inc_con_N"),
])
def test_counts_are_unsigned_32_bit(function, make_args, name, value):
    args = make_args()
    before = args["out_np"].copy()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(**dict(args, **{name: value}))
    np.testing.assert_array_equal(args["out_np"], before)


@pytest.mark.parametrize("value", [2.0, 2**31], ids=["float", "above-int32"])
def test_scenario_number_is_signed_32_bit(value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _tmatrix.tmatrix_porosity(**dict(scenario_args(), in_scenario=value))


def read_only(array):
    array.flags.writeable = False
    return array


# Each case: the core's failure, how to provoke it, the Python exception it
# must become and its message.
EXCEPTION_MAPPING = [
    ("domain_error: read-only out", _tmatrix.tmatrix_porosity,
     lambda: dict(scenario_args(), out_np=read_only(np.zeros(8))), ValueError, r"^array is not writeable$"),
    ("length_error: negative family count", _tmatrix.tmatrix_porosity_noscenario,
     lambda: dict(explicit_args(), alpha_size_np=np.array([-1, 2], dtype=np.int32)), ValueError,
     r"^cannot create std::vector larger than max_size\(\)$"),
    ("invalid_argument: short porosity", _tmatrix.tmatrix_porosity,
     lambda: dict(scenario_args(), phi_vector_np=np.array([0.1])), ValueError, r"phi_vector_np"),
    ("invalid_argument: unsupported counts", _tmatrix.tmatrix_porosity_noscenario,
     lambda: dict(explicit_args(), inc_con_N=3), ValueError, r"unsupported combination"),
    ("runtime_error: zero frequency", _tmatrix.tmatrix_porosity,
     lambda: dict(scenario_args(), frequency=0.0), RuntimeError, r"^T-Matrix frequency must be positive$"),
    ("runtime_error: negative frequency", _tmatrix.tmatrix_porosity_noscenario,
     lambda: dict(explicit_args(), frequency=-3.0), RuntimeError, r"^T-Matrix frequency must be positive$"),
]


@pytest.mark.parametrize("label, function, make_kwargs, exception, message", EXCEPTION_MAPPING,
                         ids=[case[0] for case in EXCEPTION_MAPPING])
def test_core_failures_map_to_python_exceptions(label, function, make_kwargs, exception, message):
    with pytest.raises(exception, match=message) as caught:
        function(**make_kwargs())
    assert type(caught.value) is exception


def other_interpreters():
    """Interpreters of another minor version than this one, one per version."""
    found = {}
    own = f"{sys.version_info.major}.{sys.version_info.minor}"
    candidates = [shutil.which(f"python3.{minor}") for minor in range(6, 20)]
    candidates += sorted(glob.glob("/root/.pyenv/versions/*/bin/python3"))
    for path in filter(None, candidates):
        probe = subprocess.run([path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                               capture_output=True, text=True)
        version = probe.stdout.strip()
        if probe.returncode == 0 and version.startswith("3.") and version != own:
            found.setdefault(version, path)
    return found


IMPORT_PROBE = """
import sys
sys.path.insert(0, sys.argv[1])
try:
    import _tmatrix
except ImportError as error:
    print(repr((str(error), sys.version)))
else:
    print(repr(("imported", sys.version)))
"""


def test_import_into_another_python_minor_version_fails(tmp_path):
    interpreters = other_interpreters()
    if not interpreters:
        pytest.skip("no interpreter of another minor version on this machine")
    # Another interpreter does not search the cpython-311 filename suffix.
    shutil.copy(_tmatrix.__file__, tmp_path / "_tmatrix.so")
    built_for = f"{sys.version_info.major}.{sys.version_info.minor}"
    checked = []
    for version, path in sorted(interpreters.items()):
        probe = subprocess.run([path, "-c", IMPORT_PROBE, str(tmp_path)], capture_output=True, text=True,
                               env={k: v for k, v in os.environ.items() if not k.startswith("PYTHON")})
        message, full_version = ast.literal_eval(probe.stdout.strip())
        if "undefined symbol" in message:
            # The dynamic loader refused the file before the module's own
            # check could run (a C-API symbol this version no longer has).
            continue
        assert message == (f"Python version mismatch: module was compiled for Python {built_for}, "
                           f"but the interpreter version is incompatible: {full_version}."), version
        checked.append(version)
    if not checked:
        pytest.skip("no other interpreter could load the file far enough to run the version check")
