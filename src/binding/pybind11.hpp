// The one place that includes pybind11, so that every binding file sees the
// same set of pybind11 definitions, plus the argument types shared by the
// modules.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace tmatrix::binding {

namespace py = pybind11;

// An input array: any object NumPy can convert, cast to float64 (or int32)
// and made C-contiguous (a copy only when needed), so it is always read as
// one row-major block.
using InputArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using InputIntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
// The same, cast to float64 but with the strides it has (no copy of a view).
using StridedArray = py::array_t<double, py::array::forcecast>;

// NumPy can hand over an array at any byte offset (np.frombuffer, views into
// packed records). Reading doubles through a misaligned pointer is undefined
// behaviour, so such an input is copied into aligned storage first.
template <typename T, int Flags>
py::array_t<T, Flags> aligned(py::array_t<T, Flags> array) {
    if (array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) return array;
    return py::array_t<T, Flags>::ensure(array.attr("copy")());
}

inline bool is_aligned(const py::array& array) {
    return (array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

// An output array as the caller passed it. A converted copy would silently
// swallow the results, so the object is taken as it is and checked in the
// function body.
struct OutputArgument {
    py::object object;
};

}  // namespace tmatrix::binding

namespace pybind11::detail {

template <>
struct type_caster<tmatrix::binding::OutputArgument> {
    PYBIND11_TYPE_CASTER(tmatrix::binding::OutputArgument, const_name("numpy.ndarray[numpy.float64]"));

    bool load(handle src, bool /*convert*/) {
        value.object = reinterpret_borrow<object>(src);
        return true;
    }

    static handle cast(const tmatrix::binding::OutputArgument& src, return_value_policy, handle) {
        return src.object.inc_ref();
    }
};

}  // namespace pybind11::detail
