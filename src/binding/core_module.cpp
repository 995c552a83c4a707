// tmatrix._core: the batch core behind the Python API. Arguments are
// converted and checked with the interpreter lock held; the computation then
// runs without it, split over worker threads.
#include <complex>
#include <stdexcept>
#include <string>

#include "binding/pybind11.hpp"
#include "driver/batch.hpp"
#include "inclusions/inclusion_set.hpp"

namespace tmatrix::binding {

namespace {

void require_size(const py::array& array, py::ssize_t expected, const char* name, const std::string& why) {
    if (array.size() != expected)
        throw py::value_error(std::string(name) + " holds " + std::to_string(array.size()) + " values; " +
                              std::to_string(expected) + " expected (" + why + ")");
}

py::tuple compute(const InputArray& mineral, const InputArray& fluid, const InputArray& porosity,
                  const InputArray& connected, const InputArray& aligned, const InputArray& angle,
                  const InputArray& aspect_ratios, const InputArray& fractions, const InputArray& frequency,
                  unsigned threads, bool stiffness) {
    const py::ssize_t n = porosity.size();
    const std::string per_sample = "one per sample, " + std::to_string(n) + " samples";
    require_size(mineral, 3 * n, "mineral", "3 per sample, " + std::to_string(n) + " samples");
    require_size(fluid, 4 * n, "fluid", "4 per sample, " + std::to_string(n) + " samples");
    require_size(connected, n, "connected", per_sample);
    require_size(aligned, n, "aligned", per_sample);
    require_size(angle, n, "angle", per_sample);
    require_size(fractions, aspect_ratios.size(), "fractions", "one per aspect ratio");
    const py::ssize_t m = frequency.size();

    py::array_t<double> velocities({n, m, py::ssize_t{3}});
    py::array_t<double> density(n);
    py::object stiffness_out = py::none();
    BatchOutputs outputs;
    outputs.velocities = velocities.mutable_data();
    outputs.density = density.mutable_data();
    if (stiffness) {
        py::array_t<std::complex<double>> s({n, m, py::ssize_t{6}, py::ssize_t{6}});
        outputs.stiffness = s.mutable_data();
        stiffness_out = s;
    }

    BatchSamples samples;
    samples.count = static_cast<std::size_t>(n);
    samples.mineral = mineral.data();
    samples.fluid = fluid.data();
    samples.porosity = porosity.data();
    samples.connected = connected.data();
    samples.aligned = aligned.data();
    samples.angle = angle.data();
    const PoreShapes shapes{aspect_ratios.data(), fractions.data(), static_cast<std::size_t>(aspect_ratios.size())};
    {
        py::gil_scoped_release unlocked;
        compute_batch(samples, shapes, frequency.data(), static_cast<std::size_t>(m), outputs, threads);
    }
    return py::make_tuple(velocities, density, stiffness_out);
}

py::tuple scenario_shapes(int scenario) {
    const Scenario s = lookup_scenario(scenario);
    return py::make_tuple(py::array_t<double>(static_cast<py::ssize_t>(s.aspect_ratios.size()), s.aspect_ratios.data()),
                          py::array_t<double>(static_cast<py::ssize_t>(s.fractions.size()), s.fractions.data()));
}

}  // namespace

}  // namespace tmatrix::binding

PYBIND11_MODULE(_core, m) {
    namespace py = pybind11;
    using namespace tmatrix::binding;
    m.doc() = "Batch core of the tmatrix package: the T-matrix sample pipeline over arrays, multithreaded.";
    m.def("compute", &compute,
          "Compute qP, qSV and SH phase velocities [m/s with SI inputs] for every sample at every frequency,\n"
          "the effective density per sample and, on request, the complex effective stiffness in Kelvin\n"
          "notation (row-major 6x6). Returns (velocities (n, m, 3), density (n,), stiffness (n, m, 6, 6) or None).\n"
          "mineral: (n, 3) bulk modulus [Pa], shear modulus [Pa], density [kg/m^3]; fluid: (n, 4) bulk modulus\n"
          "[Pa], density [kg/m^3], permeability [mD], viscosity [cP]; porosity, connected, aligned: (n,) [-];\n"
          "angle: (n,) [deg]; aspect_ratios, fractions: one pore set for all samples; frequency: (m,) [Hz];\n"
          "threads: worker threads, 0 for all cores.",
          py::arg("mineral"), py::arg("fluid"), py::arg("porosity"), py::arg("connected"), py::arg("aligned"),
          py::arg("angle"), py::arg("aspect_ratios"), py::arg("fractions"), py::arg("frequency"),
          py::arg("threads"), py::arg("stiffness"));
    m.def("scenario_shapes", &scenario_shapes,
          "Aspect ratios and porosity fractions of a built-in pore-shape scenario (1 to 4; any other number means 1).",
          py::arg("scenario"));
}
