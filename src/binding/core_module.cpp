// tmatrix._core: the batch core behind the Python API. Arguments are
// converted and checked with the interpreter lock held; the computation then
// runs without it, split over worker threads.
#include <algorithm>
#include <array>
#include <atomic>
#include <complex>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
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

// A per-sample input as a column: a 1-D array is read where it is, with its
// stride (0 for one value broadcast to every sample); any other array as its
// values in C order (a contiguous, aligned copy when needed). `keep` holds
// the arrays the columns read.
SampleColumn sample_column(const py::array& given, std::vector<py::object>& keep) {
    if (given.ndim() == 1 && is_aligned(given) && given.strides(0) % static_cast<py::ssize_t>(sizeof(double)) == 0) {
        keep.push_back(given);
        return {static_cast<const double*>(given.data()), given.strides(0) / static_cast<py::ssize_t>(sizeof(double))};
    }
    InputArray block = aligned(InputArray::ensure(given));
    keep.push_back(block);
    return {block.data(), 1};
}

// The mineral or fluid properties of n samples, `width` of them, as columns
// of the caller's array of width values per sample (C order; a copy when it
// is not float64, contiguous and aligned).
void property_columns(const py::object& given, const char* name, py::ssize_t width, py::ssize_t n,
                      SampleColumn* columns, std::vector<py::object>& keep) {
    const std::string per_sample = std::to_string(width) + " per sample, " + std::to_string(n) + " samples";
    InputArray block = InputArray::ensure(given);
    if (!block) throw py::type_error(std::string(name) + " must be an array of real numbers (" + per_sample + ")");
    block = aligned(std::move(block));
    require_size(block, width * n, name, per_sample);
    keep.push_back(block);
    for (py::ssize_t j = 0; j < width; ++j) columns[j] = {block.data() + j, width};
}

// The mineral's 3 and the fluid's 4 properties given instead as 7 per-sample
// arrays, one per property, each read where it is with its stride.
void separate_columns(const py::object& given, py::ssize_t n, BatchColumns& samples, std::vector<py::object>& keep) {
    if (!py::isinstance<py::sequence>(given) || py::isinstance<py::str>(given) || py::len(given) != 7)
        throw py::value_error("columns must be a sequence of 7 per-sample arrays: the mineral's bulk modulus, shear "
                              "modulus and density, the fluid's bulk modulus, density, permeability and viscosity");
    const py::sequence parts = py::reinterpret_borrow<py::sequence>(given);
    for (std::size_t j = 0; j < 7; ++j) {
        const StridedArray column = StridedArray::ensure(parts[j]);
        if (!column) throw py::type_error("columns must be arrays of real numbers");
        require_size(column, n, "a column", "one per sample, " + std::to_string(n) + " samples");
        (j < 3 ? samples.mineral[j] : samples.fluid[j - 3]) = sample_column(column, keep);
    }
}

// Whether the n values at `values` (stride in doubles) all lie in the
// interval: above `low` (or at it, low_closed) and below `high` (or at it,
// high_closed). NaN lies nowhere.
template <bool LowClosed, bool HighClosed>
bool values_within(const double* values, std::ptrdiff_t stride, std::size_t n, double low, double high) {
    constexpr std::size_t chunk = 4096;  // no early exit inside a chunk, so that the loop vectorises
    for (std::size_t start = 0; start < n; start += chunk) {
        const std::size_t stop = std::min(n, start + chunk);
        bool inside = true;
        for (std::size_t i = start; i < stop; ++i) {
            const double x = values[static_cast<std::ptrdiff_t>(i) * stride];
            inside &= (LowClosed ? x >= low : x > low) & (HighClosed ? x <= high : x < high);
        }
        if (!inside) return false;
    }
    return true;
}

// An interval values must lie in; infinite ends that are open make it a
// check of finite values too.
struct Interval {
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    bool low_closed = false;
    bool high_closed = false;

    bool holds(const double* values, std::ptrdiff_t stride, std::size_t n) const {
        if (low_closed) return high_closed ? values_within<true, true>(values, stride, n, low, high)
                                           : values_within<true, false>(values, stride, n, low, high);
        return high_closed ? values_within<false, true>(values, stride, n, low, high)
                           : values_within<false, false>(values, stride, n, low, high);
    }
};

// Runs work(begin, end) over [0, n) split into contiguous ranges on up to
// `threads` threads (0: all cores), the first on the calling thread; threads
// only for ranges of at least `smallest` items, which repay their start. An
// exception in a range is raised here once every range has finished (that
// of the earliest range).
template <typename Work>
void split_over_threads(std::size_t n, unsigned threads, std::size_t smallest, const Work& work) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (threads == 0) threads = cores;
    const std::size_t ranges =
        std::max<std::size_t>(1, std::min<std::size_t>({threads, std::max(cores, 64u), n / smallest}));
    std::vector<std::exception_ptr> errors(ranges);
    auto run = [&](std::size_t w) {
        try {
            work(n * w / ranges, n * (w + 1) / ranges);
        } catch (...) {
            errors[w] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(ranges - 1);
    for (std::size_t w = 1; w < ranges; ++w) {
        try {
            pool.emplace_back(run, w);
        } catch (const std::system_error&) {
            run(w);  // no thread to be had: on this one
        }
    }
    run(0);
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

// The intervals compute checks its per-sample columns against: a sequence
// of 11 (mineral, fluid, porosity, connected, aligned, angle), each None (no
// check) or (low, high, low_closed, high_closed).
std::vector<std::pair<std::size_t, Interval>> column_intervals(const py::object& given) {
    std::vector<std::pair<std::size_t, Interval>> intervals;
    if (given.is_none()) return intervals;
    const py::sequence items = py::reinterpret_borrow<py::sequence>(given);
    if (items.size() != 11)
        throw py::value_error("intervals must hold 11 entries, one per per-sample column; got " +
                              std::to_string(items.size()));
    for (std::size_t k = 0; k < 11; ++k) {
        if (items[k].is_none()) continue;
        const py::tuple t = py::reinterpret_borrow<py::object>(items[k]).cast<py::tuple>();
        if (t.size() != 4) throw py::value_error("an interval is (low, high, low_closed, high_closed)");
        intervals.emplace_back(k, Interval{t[0].cast<double>(), t[1].cast<double>(), t[2].cast<bool>(),
                                           t[3].cast<bool>()});
    }
    return intervals;
}

py::dict compute(const py::object& mineral, const py::object& fluid, const StridedArray& porosity,
                 const StridedArray& connected, const StridedArray& aligned_share, const StridedArray& angle,
                 InputArray aspect_ratios, InputArray fractions, InputArray frequency, unsigned threads, bool reduced,
                 bool waves, bool stiffness, bool voigt, bool count_nan, const py::object& intervals,
                 const py::object& columns) {
    for (InputArray* a : {&aspect_ratios, &fractions, &frequency}) *a = aligned(std::move(*a));
    const py::ssize_t n = porosity.size();
    const std::string per_sample = "one per sample, " + std::to_string(n) + " samples";
    BatchColumns samples;
    samples.count = static_cast<std::size_t>(n);
    std::vector<py::object> keep;
    if (columns.is_none()) {
        property_columns(mineral, "mineral", 3, n, samples.mineral, keep);
        property_columns(fluid, "fluid", 4, n, samples.fluid, keep);
    } else {
        if (!mineral.is_none() || !fluid.is_none())
            throw py::value_error("give the mineral and fluid either as mineral and fluid or as columns, not both");
        separate_columns(columns, n, samples, keep);
    }
    require_size(connected, n, "connected", per_sample);
    require_size(aligned_share, n, "aligned", per_sample);
    require_size(angle, n, "angle", per_sample);
    samples.porosity = sample_column(porosity, keep);
    samples.connected = sample_column(connected, keep);
    samples.aligned = sample_column(aligned_share, keep);
    samples.angle = sample_column(angle, keep);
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

    // The values are checked by the workers as they read each sample: with a
    // column outside its interval the call stops, and the caller gets the
    // columns to look into ("outside": their indices) instead of results.
    ValueChecks checks;
    const std::vector<std::pair<std::size_t, Interval>> intervals_given = column_intervals(intervals);
    for (const auto& [k, interval] : intervals_given) {
        checks.checked[k] = true;
        checks.interval[k] = {interval.low, interval.high, interval.low_closed, interval.high_closed};
    }
    if (!intervals_given.empty()) samples.checks = &checks;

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
        outputs.voigt_stiffness = voigt;
        result["stiffness"] = s;
    }
    std::size_t rows_without_velocity = 0;
    if (count_nan) outputs.rows_without_velocity = &rows_without_velocity;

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
    if (checks.refused.load()) {
        py::list bad;
        for (std::size_t k = 0; k < ValueChecks::columns; ++k)
            if (checks.outside[k].load()) bad.append(k);
        py::dict refused;
        refused["outside"] = bad;
        return refused;
    }
    if (count_nan) result["rows_without_velocity"] = rows_without_velocity;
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
                   InputArray porosity, InputArray aspect_ratios, InputArray fractions, unsigned threads) {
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
        // Every sample's set depends on its own inputs only: contiguous
        // ranges of samples on the threads give the bits of one pass.
        py::gil_scoped_release unlocked;
        const std::size_t k = in.families;
        split_over_threads(in.samples, threads, 4096, [&](std::size_t begin, std::size_t end) {
            Inputs part = in;
            part.samples = end - begin;
            part.stress_change += begin;
            part.porosity += begin;
            part.aspect_ratios += begin * in.aspect_ratio_stride;
            part.fractions += begin * in.fraction_stride;
            part.*first_input += begin;
            part.*second_input += begin;
            PoreSetOutputs range = out;
            range.fractions += begin * k;
            range.porosity += begin;
            if (range.aspect_ratios != nullptr) range.aspect_ratios += begin * k;
            if (range.closed != nullptr) range.closed += begin * k;
            if (range.closing_change != nullptr) range.closing_change += begin * k;
            law(part, range);
        });
    }
    return sets.result();
}

py::dict closure_pore_sets(InputArray stress_change, InputArray bulk_modulus, InputArray shear_modulus,
                           InputArray porosity, InputArray aspect_ratios, InputArray fractions, unsigned threads) {
    return pore_sets<ClosureInputs>(&tmatrix::closure_pore_sets, &ClosureInputs::bulk_modulus, "bulk_modulus",
                                    &ClosureInputs::shear_modulus, "shear_modulus", true, std::move(stress_change),
                                    std::move(bulk_modulus), std::move(shear_modulus), std::move(porosity),
                                    std::move(aspect_ratios), std::move(fractions), threads);
}

// The exponential law writes only the fractions and the porosity.
py::dict exponential_pore_sets(InputArray stress_change, InputArray decay_pressure, InputArray compliant_aspect_ratio,
                               InputArray porosity, InputArray aspect_ratios, InputArray fractions,
                               unsigned threads) {
    return pore_sets<ExponentialInputs>(&tmatrix::exponential_pore_sets, &ExponentialInputs::decay_pressure,
                                        "decay_pressure", &ExponentialInputs::compliant_aspect_ratio,
                                        "compliant_aspect_ratio", false, std::move(stress_change),
                                        std::move(decay_pressure), std::move(compliant_aspect_ratio),
                                        std::move(porosity), std::move(aspect_ratios), std::move(fractions),
                                        threads);
}

// The check behind tmatrix.compute's value checks: whether every value of the
// array lies in the interval (its ends included as low_closed and
// high_closed say; infinite ends open make it a check of finite values), on
// `threads` worker threads (0: all cores) for a large array. Only where this
// is false does the caller look for the offending value.
bool all_within(const StridedArray& given, double low, double high, bool low_closed, bool high_closed,
                unsigned threads) {
    py::array values = given;
    std::ptrdiff_t stride = 1;
    if (values.ndim() == 1 && is_aligned(values) && values.strides(0) % static_cast<py::ssize_t>(sizeof(double)) == 0)
        stride = values.strides(0) / static_cast<py::ssize_t>(sizeof(double));
    else if (values.ndim() > 1 || !is_aligned(values))
        values = aligned(InputArray::ensure(values));
    const double* data = static_cast<const double*>(values.data());
    const Interval interval{low, high, low_closed, high_closed};
    std::atomic<bool> inside{true};
    {
        py::gil_scoped_release unlocked;
        split_over_threads(static_cast<std::size_t>(values.size()), threads, 65536,
                           [&](std::size_t begin, std::size_t end) {
                               if (!interval.holds(data + static_cast<std::ptrdiff_t>(begin) * stride, stride,
                                                   end - begin))
                                   inside.store(false, std::memory_order_relaxed);
                           });
    }
    return inside.load();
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
          "(n, m, 6, 6), the complex effective stiffness in Kelvin notation [Pa] (Voigt with voigt=True); with\n"
          "count_nan=True 'rows_without_velocity', the number of (sample, frequency) rows with a NaN velocity.\n\n"
          "columns: None, or (with mineral and fluid None) 7 per-sample arrays (n,), the mineral's 3 and the\n"
          "fluid's 4 properties; they, and porosity, connected, aligned and angle when 1-D, are read where they\n"
          "are, with their strides (0 for one value broadcast to every sample).\n\n"
          "intervals: None, or 11 entries (the mineral's 3 and the fluid's 4 columns, porosity, connected, aligned,\n"
          "angle), each None or (low, high, low_closed, high_closed): the workers check each sample's values as\n"
          "they read them, and with any outside its interval the call stops and returns {'outside': [column\n"
          "indices]} instead of results.",
          py::arg("mineral"), py::arg("fluid"), py::arg("porosity"), py::arg("connected"), py::arg("aligned"),
          py::arg("angle"), py::arg("aspect_ratios"), py::arg("fractions"), py::arg("frequency"),
          py::arg("threads"), py::arg("reduced"), py::arg("waves"), py::arg("stiffness"), py::arg("voigt") = false,
          py::arg("count_nan") = false, py::arg("intervals") = py::none(),
          py::arg("columns") = py::none());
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
          "dict of 'aspect_ratios', 'fractions', 'closed', 'closing_change' (n, k) and 'porosity' (n,). threads:\n"
          "worker threads (0: all cores); the results do not depend on it.",
          py::arg("stress_change"), py::arg("bulk_modulus"), py::arg("shear_modulus"), py::arg("porosity"),
          py::arg("aspect_ratios"), py::arg("fractions"), py::arg("threads") = 1);
    m.def("exponential_pore_sets", &exponential_pore_sets,
          "Pore sets of n samples under Shapiro's exponential law: stress_change, decay_pressure,\n"
          "compliant_aspect_ratio, porosity (n,) [Pa, Pa, -, -]; aspect_ratios and fractions (k,) shared or (n, k)\n"
          "per sample. Returns a dict of 'fractions' (n, k) and 'porosity' (n,): the aspect ratios stay and no family\n"
          "closes. threads: worker threads (0: all cores); the results do not depend on it.",
          py::arg("stress_change"), py::arg("decay_pressure"), py::arg("compliant_aspect_ratio"), py::arg("porosity"),
          py::arg("aspect_ratios"), py::arg("fractions"), py::arg("threads") = 1);
    m.def("all_within", &all_within,
          "Whether every value of the array lies in the interval from low to high, each end included when\n"
          "low_closed and high_closed say (NaN lies nowhere; open infinite ends make it a check of finite values),\n"
          "checked on `threads` worker threads (0: all cores) when the array is large.",
          py::arg("values"), py::arg("low"), py::arg("high"), py::arg("low_closed"), py::arg("high_closed"),
          py::arg("threads"));
    m.def("simd_target", &simd_target,
          "The instruction set the sample loops run on, chosen at run time, and the samples per block: a dict with\n"
          "'instruction_set' (for example 'AVX2', 'AVX3' for AVX-512) and 'lanes'. Every instruction set gives the\n"
          "same results, bit for bit.");
}
