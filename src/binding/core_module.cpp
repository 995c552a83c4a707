// tmatrix._core: the batch core behind the Python API. Arguments are
// converted and checked with the interpreter lock held; the computation then
// runs without it, split over worker threads.
#include <complex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding/pybind11.hpp"
#include "driver/batch.hpp"
#include "inclusions/inclusion_set.hpp"
#include "stress/closure.hpp"
#include "stress/exponential.hpp"
#include "stress/pore_compliance.hpp"

namespace tmatrix::binding {

namespace {

void require_size(const py::array& array, py::ssize_t expected, const char* name, const std::string& why) {
    if (array.size() != expected)
        throw py::value_error(std::string(name) + " holds " + std::to_string(array.size()) + " values; " +
                              std::to_string(expected) + " expected (" + why + ")");
}

// The shape as Python prints it, for an array of at least two dimensions.
std::string shape_text(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < array.ndim(); ++d) text += (d ? ", " : "") + std::to_string(array.shape(d));
    return text + ")";
}

// Pore families of an aspect-ratio or fraction array: 1-D (or a scalar) is
// one set for all samples, 2-D one row per sample.
struct FamilyRows {
    py::ssize_t families;
    bool per_sample;
};

FamilyRows family_rows(const py::array& array, const char* name, py::ssize_t n) {
    if (array.ndim() <= 1) return {array.size(), false};
    if (array.ndim() == 2 && array.shape(0) == n) return {array.shape(1), true};
    throw py::value_error(std::string(name) +
                          " must be 1-D (one set of pore families for all samples) or 2-D with one row per sample; " +
                          std::to_string(n) + " rows needed, shape " + shape_text(array) + " given");
}

py::dict compute(InputArray mineral, InputArray fluid, InputArray porosity, InputArray connected,
                 InputArray aligned_share, InputArray angle, InputArray aspect_ratios, InputArray fractions,
                 InputArray frequency, unsigned threads, bool reduced, bool waves, bool stiffness) {
    for (InputArray* a : {&mineral, &fluid, &porosity, &connected, &aligned_share, &angle, &aspect_ratios, &fractions,
                          &frequency})
        *a = aligned(std::move(*a));
    const py::ssize_t n = porosity.size();
    const std::string per_sample = "one per sample, " + std::to_string(n) + " samples";
    require_size(mineral, 3 * n, "mineral", "3 per sample, " + std::to_string(n) + " samples");
    require_size(fluid, 4 * n, "fluid", "4 per sample, " + std::to_string(n) + " samples");
    require_size(connected, n, "connected", per_sample);
    require_size(aligned_share, n, "aligned", per_sample);
    require_size(angle, n, "angle", per_sample);
    const FamilyRows alpha_rows = family_rows(aspect_ratios, "aspect_ratios", n);
    const FamilyRows fraction_rows = family_rows(fractions, "fractions", n);
    if (fraction_rows.families != alpha_rows.families)
        throw py::value_error("fractions holds " + std::to_string(fraction_rows.families) + " values per set; " +
                              std::to_string(alpha_rows.families) + " expected (one per aspect ratio)");
    // One frequency axis for all samples (1-D), or one per sample (2-D, n rows).
    if (frequency.ndim() > 2 || (frequency.ndim() == 2 && frequency.shape(0) != n))
        throw py::value_error("frequency must be 1-D (one axis for all samples) or 2-D with one row per sample (" +
                              std::to_string(n) + " rows); got " + std::to_string(frequency.ndim()) +
                              " dimensions");
    const bool per_sample_frequency = frequency.ndim() == 2;
    const py::ssize_t m = per_sample_frequency ? frequency.shape(1) : frequency.size();
    if (m == 0) throw py::value_error("frequency holds no values; at least one frequency is needed");

    py::dict result;
    py::array_t<double> density(n);
    result["density"] = density;
    BatchOutputs outputs;
    outputs.density = density.mutable_data();
    const std::vector<py::ssize_t> triple{n, m, 3};
    if (reduced) {
        py::array_t<double> v(triple);
        outputs.velocities = v.mutable_data();
        result["velocities"] = v;
    }
    if (waves) {
        py::array_t<double> v(triple), q(triple);
        outputs.waves_velocity = v.mutable_data();
        outputs.waves_inverse_q = q.mutable_data();
        result["waves_velocity"] = v;
        result["waves_inverse_q"] = q;
    }
    if (stiffness) {
        py::array_t<std::complex<double>> s({n, m, py::ssize_t{6}, py::ssize_t{6}});
        outputs.stiffness = s.mutable_data();
        result["stiffness"] = s;
    }

    BatchSamples samples;
    samples.count = static_cast<std::size_t>(n);
    samples.mineral = mineral.data();
    samples.fluid = fluid.data();
    samples.porosity = porosity.data();
    samples.connected = connected.data();
    samples.aligned = aligned_share.data();
    samples.angle = angle.data();
    PoreShapes shapes;
    shapes.aspect_ratios = aspect_ratios.data();
    shapes.fractions = fractions.data();
    shapes.count = static_cast<std::size_t>(alpha_rows.families);
    shapes.aspect_ratio_stride = alpha_rows.per_sample ? shapes.count : 0;
    shapes.fraction_stride = fraction_rows.per_sample ? shapes.count : 0;
    {
        py::gil_scoped_release unlocked;
        compute_batch(samples, shapes, frequency.data(), static_cast<std::size_t>(m),
                      per_sample_frequency ? static_cast<std::size_t>(m) : 0, outputs, threads);
    }
    return result;
}

py::tuple scenario_shapes(int scenario) {
    const Scenario s = lookup_scenario(scenario);
    return py::make_tuple(py::array_t<double>(static_cast<py::ssize_t>(s.aspect_ratios.size()), s.aspect_ratios.data()),
                          py::array_t<double>(static_cast<py::ssize_t>(s.fractions.size()), s.fractions.data()));
}

// Volume and aspect-ratio compliances of dry spheroidal pores, one per
// element of the three equal-length arrays.
py::tuple pore_compliance(InputArray aspect_ratio, InputArray bulk_modulus, InputArray shear_modulus) {
    for (InputArray* a : {&aspect_ratio, &bulk_modulus, &shear_modulus}) *a = aligned(std::move(*a));
    const py::ssize_t n = aspect_ratio.size();
    require_size(bulk_modulus, n, "bulk_modulus", "one per aspect ratio");
    require_size(shear_modulus, n, "shear_modulus", "one per aspect ratio");
    py::array_t<double> volume(n), aspect(n);
    {
        const double* alpha = aspect_ratio.data();
        const double* k = bulk_modulus.data();
        const double* mu = shear_modulus.data();
        double* v = volume.mutable_data();
        double* a = aspect.mutable_data();
        py::gil_scoped_release unlocked;
        spheroid_pore_compliances(alpha, k, mu, static_cast<std::size_t>(n), v, a);
    }
    return py::make_tuple(volume, aspect);
}

// The reference pore sets of n samples, (k,) shared or (n, k) per sample,
// checked against each other, and the arrays the laws write into.
struct PoreSetArrays {
    FamilyRows alpha_rows{}, fraction_rows{};
    bool every = true;
    py::array_t<double> alpha, share, porosity, closing;
    py::array_t<std::uint8_t> closed;

    // every_field false: only the fractions and the porosity (what the
    // exponential law changes).
    PoreSetArrays(const py::array& aspect_ratios, const py::array& fractions, py::ssize_t n, bool every_field = true)
        : alpha_rows(family_rows(aspect_ratios, "aspect_ratios", n)),
          fraction_rows(family_rows(fractions, "fractions", n)), every(every_field) {
        if (fraction_rows.families != alpha_rows.families)
            throw py::value_error("fractions holds " + std::to_string(fraction_rows.families) + " values per set; " +
                                  std::to_string(alpha_rows.families) + " expected (one per aspect ratio)");
        const std::vector<py::ssize_t> rows{n, alpha_rows.families};
        share = py::array_t<double>(rows);
        porosity = py::array_t<double>(n);
        if (every) {
            alpha = py::array_t<double>(rows);
            closing = py::array_t<double>(rows);
            closed = py::array_t<std::uint8_t>(rows);
        }
    }

    std::size_t families() const { return static_cast<std::size_t>(alpha_rows.families); }
    std::size_t alpha_stride() const { return alpha_rows.per_sample ? families() : 0; }
    std::size_t fraction_stride() const { return fraction_rows.per_sample ? families() : 0; }
    PoreSetOutputs outputs() {
        if (!every) return {nullptr, share.mutable_data(), porosity.mutable_data(), nullptr, nullptr};
        return {alpha.mutable_data(), share.mutable_data(), porosity.mutable_data(), closed.mutable_data(),
                closing.mutable_data()};
    }

    py::dict result() const {
        py::dict d;
        d["fractions"] = share;
        d["porosity"] = porosity;
        if (every) {
            d["aspect_ratios"] = alpha;
            d["closed"] = closed.attr("view")("bool");
            d["closing_change"] = closing;
        }
        return d;
    }
};

// The pore sets of n samples under a law: the stress change, the law's two
// per-sample inputs and the porosity (n,), and the reference set, (k,) shared
// or (n, k) per sample.
template <typename Inputs>
py::dict pore_sets(void (*law)(const Inputs&, const PoreSetOutputs&), const double* Inputs::*first_input,
                   const char* first_name, const double* Inputs::*second_input, const char* second_name,
                   bool every_field, InputArray stress_change, InputArray first, InputArray second,
                   InputArray porosity, InputArray aspect_ratios, InputArray fractions) {
    for (InputArray* a : {&stress_change, &first, &second, &porosity, &aspect_ratios, &fractions})
        *a = aligned(std::move(*a));
    const py::ssize_t n = stress_change.size();
    const std::string per_sample = "one per sample, " + std::to_string(n) + " samples";
    require_size(first, n, first_name, per_sample);
    require_size(second, n, second_name, per_sample);
    require_size(porosity, n, "porosity", per_sample);
    PoreSetArrays sets(aspect_ratios, fractions, n, every_field);
    Inputs in;
    in.samples = static_cast<std::size_t>(n);
    in.families = sets.families();
    in.stress_change = stress_change.data();
    in.porosity = porosity.data();
    in.aspect_ratios = aspect_ratios.data();
    in.aspect_ratio_stride = sets.alpha_stride();
    in.fractions = fractions.data();
    in.fraction_stride = sets.fraction_stride();
    in.*first_input = first.data();
    in.*second_input = second.data();
    const PoreSetOutputs out = sets.outputs();
    {
        py::gil_scoped_release unlocked;
        law(in, out);
    }
    return sets.result();
}

py::dict closure_pore_sets(InputArray stress_change, InputArray bulk_modulus, InputArray shear_modulus,
                           InputArray porosity, InputArray aspect_ratios, InputArray fractions) {
    return pore_sets<ClosureInputs>(&tmatrix::closure_pore_sets, &ClosureInputs::bulk_modulus, "bulk_modulus",
                                    &ClosureInputs::shear_modulus, "shear_modulus", true, std::move(stress_change),
                                    std::move(bulk_modulus), std::move(shear_modulus), std::move(porosity),
                                    std::move(aspect_ratios), std::move(fractions));
}

// The exponential law writes only the fractions and the porosity.
py::dict exponential_pore_sets(InputArray stress_change, InputArray decay_pressure, InputArray compliant_aspect_ratio,
                               InputArray porosity, InputArray aspect_ratios, InputArray fractions) {
    return pore_sets<ExponentialInputs>(&tmatrix::exponential_pore_sets, &ExponentialInputs::decay_pressure,
                                        "decay_pressure", &ExponentialInputs::compliant_aspect_ratio,
                                        "compliant_aspect_ratio", false, std::move(stress_change),
                                        std::move(decay_pressure), std::move(compliant_aspect_ratio),
                                        std::move(porosity), std::move(aspect_ratios), std::move(fractions));
}

py::dict simd_target() {
    py::dict d;
    d["instruction_set"] = lane_target_name();
    d["lanes"] = lane_count();
    return d;
}

}  // namespace

}  // namespace tmatrix::binding

PYBIND11_MODULE(_core, m) {
    namespace py = pybind11;
    using namespace tmatrix::binding;
    m.doc() = "Batch core of the tmatrix package: the T-matrix sample pipeline over arrays, multithreaded.";
    m.def("compute", &compute,
          "Run the T-matrix model for n samples at m frequencies each.\n\n"
          "mineral: (n, 3) bulk modulus [Pa], shear modulus [Pa], density [kg/m^3]; fluid: (n, 4) bulk modulus\n"
          "[Pa], density [kg/m^3], permeability [mD], viscosity [cP]; porosity, connected, aligned: (n,) [-];\n"
          "angle: (n,) [deg]; aspect_ratios, fractions [-]: the pore families, (k,) one set for all samples or\n"
          "(n, k) one set per sample, each independently; frequency: (m,) shared or (n, m) per sample [Hz];\n"
          "threads: worker threads, 0 for all cores.\n\n"
          "Returns a dict: 'density' (n,) [kg/m^3]; with reduced=True 'velocities' (n, m, 3), qP, qSV, SH [m/s]\n"
          "as _tmatrix reduces them (qP the coupled wave of larger modulus); with waves=True 'waves_velocity'\n"
          "(n, m, 3) [m/s] and 'waves_inverse_q' (n, m, 3), the exact plane waves of the complex stiffness (qP\n"
          "the coupled wave polarised closer to the wave normal); with stiffness=True 'stiffness'\n"
          "(n, m, 6, 6), the complex effective stiffness in Kelvin notation [Pa].",
          py::arg("mineral"), py::arg("fluid"), py::arg("porosity"), py::arg("connected"), py::arg("aligned"),
          py::arg("angle"), py::arg("aspect_ratios"), py::arg("fractions"), py::arg("frequency"),
          py::arg("threads"), py::arg("reduced"), py::arg("waves"), py::arg("stiffness"));
    m.def("scenario_shapes", &scenario_shapes,
          "Aspect ratios and porosity fractions of a built-in pore-shape scenario (1 to 4; any other number means 1).",
          py::arg("scenario"));
    m.def("pore_compliance", &pore_compliance,
          "Compliances of dry spheroidal pores in an isotropic host: for each aspect ratio (0, 1] and host bulk and\n"
          "shear modulus [Pa] (equal-length arrays), the volume compliance -dV/(V dP) and the aspect-ratio\n"
          "compliance -dalpha/(alpha dP) [1/Pa] under a hydrostatic load dP. NaN outside the valid range.",
          py::arg("aspect_ratio"), py::arg("bulk_modulus"), py::arg("shear_modulus"));
    m.def("closure_pore_sets", &closure_pore_sets,
          "Pore sets of n samples under the elastic closure law: stress_change, bulk_modulus, shear_modulus,\n"
          "porosity (n,) [Pa, Pa, Pa, -]; aspect_ratios and fractions (k,) shared or (n, k) per sample. Returns a\n"
          "dict of 'aspect_ratios', 'fractions', 'closed', 'closing_change' (n, k) and 'porosity' (n,).",
          py::arg("stress_change"), py::arg("bulk_modulus"), py::arg("shear_modulus"), py::arg("porosity"),
          py::arg("aspect_ratios"), py::arg("fractions"));
    m.def("exponential_pore_sets", &exponential_pore_sets,
          "Pore sets of n samples under Shapiro's exponential law: stress_change, decay_pressure,\n"
          "compliant_aspect_ratio, porosity (n,) [Pa, Pa, -, -]; aspect_ratios and fractions (k,) shared or (n, k)\n"
          "per sample. Returns a dict of 'fractions' (n, k) and 'porosity' (n,): the aspect ratios stay and no family\n"
          "closes.",
          py::arg("stress_change"), py::arg("decay_pressure"), py::arg("compliant_aspect_ratio"), py::arg("porosity"),
          py::arg("aspect_ratios"), py::arg("fractions"));
    m.def("simd_target", &simd_target,
          "The instruction set the sample loops run on, chosen at run time, and the samples per block: a dict with\n"
          "'instruction_set' (for example 'AVX2', 'AVX3' for AVX-512) and 'lanes'. Every instruction set gives the\n"
          "same results, bit for bit.");
}
