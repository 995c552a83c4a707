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
