// The _tmatrix module: argument conversion and checks, then the core's sample
// loops. The interpreter lock stays held for the whole call.
#include <stdexcept>
#include <string>

#include "binding/pybind11.hpp"
#include "driver/batch.hpp"

namespace tmatrix::binding {

namespace {

// Builds the text that error messages use to name what the caller passed: the dtype for a numpy
// array, otherwise the Python type name.
std::string describe(const py::handle& object) {
    if (py::isinstance<py::array>(object)) {
        const auto array = py::reinterpret_borrow<py::array>(object);
        return "a numpy.ndarray of dtype " + py::str(array.dtype()).cast<std::string>();
    }
    return "an object of type " + py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

bool is_native_float64(const py::array& array) {
    const py::dtype dtype = array.dtype();
    // A float64 array passes only with kind 'f' and 8-byte items, and the next line also requires
    // native byte order, so a byte-swapped float64 array is refused too.
    if (dtype.kind() != 'f' || dtype.itemsize() != 8) return false;
    return dtype.attr("isnative").cast<bool>();
}

// The caller's output array, written in place. Results reach the caller only
// through the caller's own memory, so anything that would need a converted
// copy is refused rather than written into a copy that is thrown away.
ArrayView<double> output_view(const OutputArgument& argument) {
    const py::object& object = argument.object;
    // The type test comes first, so a float32 or integer array, or a non-array object, raises
    // TypeError before any flag is read.
    if (!py::isinstance<py::array>(object) || !is_native_float64(py::reinterpret_borrow<py::array>(object)))
        throw py::type_error("out_np must be a writeable C-contiguous numpy.ndarray of float64 in native byte "
                             "order, to receive the results in place; got " + describe(object));
    auto array = py::reinterpret_borrow<py::array>(object);
    // pybind11 translates std::domain_error to ValueError, so a read-only array reaches Python as
    // ValueError, like the alignment and layout failures below.
    if (!array.writeable()) throw std::domain_error("array is not writeable");
    if (!is_aligned(array))
        throw py::value_error("out_np must be aligned to its float64 elements (the results are written in place); "
                              "got an array at a misaligned address");
    // C-contiguity is required because the view is a single pointer plus a length; a transposed or
    // sliced array would place values where the caller does not expect them.
    if (!(array.flags() & py::array::c_style))
        throw py::value_error("out_np must be C-contiguous (the results are written as one row-major block); "
                              "got an array with strides " + py::str(array.attr("strides")).cast<std::string>() +
                              " and shape " + py::str(array.attr("shape")).cast<std::string>());
    // The length is the total element count over every dimension, so the core sees a
    // multi-dimensional out_np as one flat block.
    return {static_cast<double*>(array.mutable_data()), static_cast<std::size_t>(array.size())};
}

// A view of an input array; `keep` holds the aligned copy when one is needed.
template <typename T, int Flags>
ArrayView<const T> input_view(const py::array_t<T, Flags>& array, py::array_t<T, Flags>& keep) {
    // The result of aligned() is stored in `keep`, which belongs to the caller, so the returned
    // pointer stays valid for as long as the caller keeps that array alive.
    keep = aligned(array);
    return {keep.data(), static_cast<std::size_t>(keep.size())};
}

// Always returns 0 once the core returns; errors surface as exceptions, and the results exist only
// in out_np.
int tmatrix_porosity(const OutputArgument& out_np, std::uint32_t dim, const InputArray& mineral_property_np,
                     const InputArray& fluid_property_np, const InputArray& phi_vector_np, std::int32_t in_scenario,
                     double frequency, double angle_of_sym_plane, double per_inc_con, double per_inc_any) {
    const ArrayView<double> out = output_view(out_np);
    // These locals are declared before the call so that the arrays the views point into outlive
    // compute_scenario_samples. Each view has its own holder, so the order in which the arguments
    // are evaluated does not matter.
    InputArray mineral, fluid, phi;
    compute_scenario_samples(out, dim, input_view(mineral_property_np, mineral), input_view(fluid_property_np, fluid),
                             input_view(phi_vector_np, phi), in_scenario, frequency, angle_of_sym_plane, per_inc_con,
                             per_inc_any);
    return 0;
}

void tmatrix_porosity_noscenario(const OutputArgument& out_np, std::uint32_t out_N,
                                 const InputArray& mineral_property_np, const InputArray& fluid_property_np,
                                 const InputArray& phi_vector_np, const InputArray& alpha_np, const InputArray& v_np,
                                 const InputIntArray& alpha_size_np, std::uint32_t alpha_N, double frequency,
                                 double angle, const InputArray& inc_con_np, const InputArray& inc_ani_np,
                                 std::uint32_t inc_con_N) {
    const ArrayView<double> out = output_view(out_np);
    // Each input gets its own holder for the same reason, and the integer counts get a separately
    // typed holder on the next line.
    InputArray mineral, fluid, phi, alpha, v, con, ani;
    InputIntArray counts;
    compute_explicit_samples(out, out_N, input_view(mineral_property_np, mineral), input_view(fluid_property_np, fluid),
                             input_view(phi_vector_np, phi), input_view(alpha_np, alpha), input_view(v_np, v),
                             input_view(alpha_size_np, counts), alpha_N, frequency, angle,
                             input_view(inc_con_np, con), input_view(inc_ani_np, ani), inc_con_N);
}

}  // namespace

}  // namespace tmatrix::binding

// Every argument of both functions is required by keyword or position; neither has a default
// value.
PYBIND11_MODULE(_tmatrix, m) {
    namespace py = pybind11;
    using namespace tmatrix::binding;
    m.def("tmatrix_porosity", &tmatrix_porosity, "Compute TMatrix Porosity", py::arg("out_np"), py::arg("dim"),
          py::arg("mineral_property_np"), py::arg("fluid_property_np"), py::arg("phi_vector_np"),
          py::arg("in_scenario"), py::arg("frequency"), py::arg("angle_of_sym_plane"), py::arg("per_inc_con"),
          py::arg("per_inc_any"));
    m.def("tmatrix_porosity_noscenario", &tmatrix_porosity_noscenario, "Compute TMatrix Porosity, No scenario",
          py::arg("out_np"), py::arg("out_N"), py::arg("mineral_property_np"), py::arg("fluid_property_np"),
          py::arg("phi_vector_np"), py::arg("alpha_np"), py::arg("v_np"), py::arg("alpha_size_np"),
          py::arg("alpha_N"), py::arg("frequency"), py::arg("angle"), py::arg("inc_con_np"), py::arg("inc_ani_np"),
          py::arg("inc_con_N"));
}
