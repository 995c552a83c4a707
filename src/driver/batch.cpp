#include "driver/batch.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/lane_runner.hpp"
#include "driver/outputs.hpp"
#include "driver/same_bits.hpp"
#include "driver/sample.hpp"
#include "inclusions/inclusion_set.hpp"

namespace tmatrix {

namespace {

template <typename T>
void require_values(const ArrayView<T>& array, std::uint64_t needed, const char* name, const std::string& why) {
    if (array.size < needed)
        throw std::invalid_argument(std::string(name) + " holds " + std::to_string(array.size) + " values but " +
                                    std::to_string(needed) + " are needed (" + why + ")");
}

void require_sample_arrays(ArrayView<double> out, std::uint64_t n, const char* count_name,
                           ArrayView<const double> mineral, ArrayView<const double> fluid,
                           ArrayView<const double> phi) {
    const std::string per = std::string(" per sample for ") + count_name + " = " + std::to_string(n);
    require_values(out, 4 * n, "out_np", "4" + per);
    require_values(mineral, 3 * n, "mineral_property_np", "3" + per);
    require_values(fluid, 4 * n, "fluid_property_np", "4" + per);
    require_values(phi, n, "phi_vector_np", "1" + per);
}

// The compatibility module's rows: qP, qSV, SH velocity and density.
RowSink compatibility_rows(ArrayView<double> out) {
    RowSink sink;
    sink.density = out.data + 3;
    sink.density_stride = 4;
    sink.velocities = out.data;
    sink.velocity_stride = 4;
    return sink;
}

MineralProperties mineral_at(const double* m) { return {m[0], m[1], m[2]}; }
FluidProperties fluid_at(const double* f) { return {f[0], f[1], f[2], f[3]}; }

// A family count from the caller. A negative count is an impossible list
// length, rejected like any count above the limit when the set is built.
std::uint64_t family_count(std::int32_t n) {
    if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    return static_cast<std::uint64_t>(n);
}

void set_families(InclusionSet& set, const double* alpha, const double* fractions, std::uint64_t n) {
    set_aspect_ratios(set, std::vector<double>(alpha, alpha + n));
    set_fractions(set, std::vector<double>(fractions, fractions + n));
}

}  // namespace

void compute_scenario_samples(ArrayView<double> out, std::uint32_t dim, ArrayView<const double> mineral,
                              ArrayView<const double> fluid, ArrayView<const double> phi, int scenario,
                              double frequency, double angle, double per_inc_con, double per_inc_any) {
    Scenario shapes = lookup_scenario(scenario);
    InclusionSet set = make_inclusion_set(shapes.aspect_ratios.size(), per_inc_con, per_inc_any);
    set_aspect_ratios(set, std::move(shapes.aspect_ratios));
    set_fractions(set, std::move(shapes.fractions));

    require_sample_arrays(out, dim, "dim", mineral, fluid, phi);
    LaneRunner runner(compatibility_rows(out), 1);
    for (std::uint64_t i = 0; i < dim; ++i)
        runner.add(i, set, mineral_at(mineral.data + 3 * i), fluid_at(fluid.data + 4 * i), phi.data[i], &frequency,
                   angle, i > 0);
    runner.flush();
}

void compute_explicit_samples(ArrayView<double> out, std::uint32_t out_n, ArrayView<const double> mineral,
                              ArrayView<const double> fluid, ArrayView<const double> phi,
                              ArrayView<const double> alpha, ArrayView<const double> fractions,
                              ArrayView<const std::int32_t> family_counts, std::uint32_t alpha_n, double frequency,
                              double angle, ArrayView<const double> connected_shares,
                              ArrayView<const double> aligned_shares, std::uint32_t share_n) {
    // The first set and share pair are read in every call.
    require_values(family_counts, 1, "alpha_size_np", "the family count of set 0 is always read");
    require_values(connected_shares, 1, "inc_con_np", "share pair 0 is always read");
    require_values(aligned_shares, 1, "inc_ani_np", "share pair 0 is always read");
    const std::int32_t n0 = family_counts.data[0];
    if (n0 >= 0) {
        const std::string why = "set 0 has " + std::to_string(n0) + " families";
        require_values(alpha, static_cast<std::uint64_t>(n0), "alpha_np", why);
        require_values(fractions, static_cast<std::uint64_t>(n0), "v_np", why);
    }
    const std::uint64_t first_count = family_count(n0);
    InclusionSet set = make_inclusion_set(first_count, connected_shares.data[0], aligned_shares.data[0]);
    set_families(set, alpha.data, fractions.data, first_count);

    const bool single_set = alpha_n == 1 && share_n == 1;
    const bool set_per_sample = !single_set && share_n == 1 && alpha_n == out_n;
    const bool pair_per_sample = !single_set && !set_per_sample && share_n == out_n && alpha_n == out_n;
    if (!single_set && !set_per_sample && !pair_per_sample)
        throw std::invalid_argument(
            "unsupported combination of counts: out_N = " + std::to_string(out_n) + ", alpha_N = " +
            std::to_string(alpha_n) + ", inc_con_N = " + std::to_string(share_n) +
            "; supported are one set and one share pair (alpha_N = 1, inc_con_N = 1), one set per sample with "
            "one share pair (alpha_N = out_N, inc_con_N = 1), and one set and one share pair per sample "
            "(alpha_N = out_N, inc_con_N = out_N)");

    require_sample_arrays(out, out_n, "out_N", mineral, fluid, phi);
    if (!single_set) {
        require_values(family_counts, out_n, "alpha_size_np", "one family count per sample");
        if (pair_per_sample) {
            require_values(connected_shares, out_n, "inc_con_np", "one share per sample");
            require_values(aligned_shares, out_n, "inc_ani_np", "one share per sample");
        }
        // Sets up to the first negative count are read; that one fails when
        // its sample is reached.
        std::uint64_t total = 0;
        for (std::uint32_t k = 0; k < out_n && family_counts.data[k] >= 0; ++k)
            total += static_cast<std::uint64_t>(family_counts.data[k]);
        const std::string why = "the family counts of the " + std::to_string(out_n) + " sets add up to that";
        require_values(alpha, total, "alpha_np", why);
        require_values(fractions, total, "v_np", why);
    }

    LaneRunner runner(compatibility_rows(out), 1);
    std::uint64_t start = 0;
    for (std::uint64_t i = 0; i < out_n; ++i) {
        if (!single_set) {
            const std::size_t pair = pair_per_sample ? i : 0;
            try {
                const std::uint64_t n = family_count(family_counts.data[i]);
                rebuild_inclusion_set(set, alpha.data + start, fractions.data + start, n,
                                      connected_shares.data[pair], aligned_shares.data[pair]);
                start += n;
            } catch (...) {
                runner.flush();  // the samples before this one are written
                throw;
            }
        }
        runner.add(i, set, mineral_at(mineral.data + 3 * i), fluid_at(fluid.data + 4 * i), phi.data[i], &frequency,
                   angle, single_set && i > 0);
    }
    runner.flush();
}

}  // namespace tmatrix

namespace tmatrix {

namespace {

// Whether the n values at a and b have the same bits (a shared row, a == b,
// always has).
bool same_row(const double* a, const double* b, std::size_t n) {
    return a == b || n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// How many of the n values at `values` (stride in doubles) lie outside the
// interval; a loop without branches, over a contiguous block when it can.
template <bool LowClosed, bool HighClosed>
std::size_t count_outside(const double* values, std::ptrdiff_t stride, std::size_t n, double low, double high) {
    std::size_t outside = 0;
    if (stride == 1) {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = values[i];
            outside += !((LowClosed ? x >= low : x > low) & (HighClosed ? x <= high : x < high));
        }
        return outside;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double x = values[static_cast<std::ptrdiff_t>(i) * stride];
        outside += !((LowClosed ? x >= low : x > low) & (HighClosed ? x <= high : x < high));
    }
    return outside;
}

// Whether the values of samples [begin, end) of the column lie in the interval.
bool values_inside(const ValueInterval& interval, const SampleColumn& column, std::size_t begin, std::size_t end) {
    const double* first = column.data + static_cast<std::ptrdiff_t>(begin) * column.stride;
    const std::size_t n = end - begin;
    const double low = interval.low;
    const double high = interval.high;
    std::size_t outside = 0;
    if (interval.low_closed)
        outside = interval.high_closed ? count_outside<true, true>(first, column.stride, n, low, high)
                                       : count_outside<true, false>(first, column.stride, n, low, high);
    else
        outside = interval.high_closed ? count_outside<false, true>(first, column.stride, n, low, high)
                                       : count_outside<false, false>(first, column.stride, n, low, high);
    return outside == 0;
}

// x / s for a real s > 0 as NumPy divides a complex array by a real number:
// s taken as s + 0i and Smith's rule, so a multiplication by the reciprocal
// rather than a division (the bits differ from x / s).
std::complex<double> numpy_complex_divide(std::complex<double> x, double s) {
    const double ratio = 0.0 / s;
    const double scale = 1.0 / (s + 0.0 * ratio);
    return {(x.real() + x.imag() * ratio) * scale, (x.imag() - x.real() * ratio) * scale};
}

// Kelvin (Mandel) stiffness matrices, row-major 6 x 6, to Voigt in place:
// the shear rows divided by sqrt(2), then the shear columns, so that the
// shear-shear block is divided twice (not by 2), as the division of the rows
// and then of the columns of an array gives.
void kelvin_to_voigt(std::complex<double>* matrices, std::size_t count) {
    const double root2 = std::sqrt(2.0);
    for (std::size_t m = 0; m < count; ++m) {
        std::complex<double>* s = matrices + 36 * m;
        for (int r = 3; r < 6; ++r)
            for (int c = 0; c < 6; ++c) s[6 * r + c] = numpy_complex_divide(s[6 * r + c], root2);
        for (int r = 0; r < 6; ++r)
            for (int c = 3; c < 6; ++c) s[6 * r + c] = numpy_complex_divide(s[6 * r + c], root2);
    }
}

// Every NaN as the one quiet NaN. A NaN's sign and payload depend on the
// order of the operands that made it, which differs between a lane group
// and a lone sample, so without this a sample's NaN bits would depend on how
// the samples fall into threads.
void canonical_nans(double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (std::isnan(values[i])) values[i] = std::numeric_limits<double>::quiet_NaN();
}

// Rows of three velocities with a NaN among them.
std::size_t count_nan_rows(const double* velocities, std::size_t rows) {
    std::size_t count = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const double* v = velocities + 3 * r;
        count += std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]);
    }
    return count;
}

}  // namespace

void compute_batch_range(const BatchColumns& samples, const PoreShapes& shapes, const double* all_frequencies,
                         std::size_t frequency_stride, std::size_t begin, std::size_t end,
                         LaneRunner& runner) {
    // The set of the sample before, built in the runner's pool, and the rows
    // it was built from: a sample with the same shares and the same rows
    // (always so for shared rows) keeps it as it is.
    const InclusionSet* set = nullptr;
    const double* set_alpha = nullptr;
    const double* set_fractions = nullptr;
    const std::size_t families = shapes.count;
    ValueChecks* checks = samples.checks;
    const SampleColumn* columns[ValueChecks::columns] = {
        &samples.mineral[0], &samples.mineral[1], &samples.mineral[2], &samples.fluid[0], &samples.fluid[1],
        &samples.fluid[2],   &samples.fluid[3],   &samples.porosity,   &samples.connected, &samples.aligned,
        &samples.angle};
    // The values are checked a chunk of samples ahead of the samples run,
    // column by column (a loop that vectorises, and leaves the chunk in the
    // cache for the samples).
    constexpr std::size_t check_chunk = 512;
    std::size_t checked_to = begin;
    for (std::size_t i = begin; i < end; ++i) {
        if (checks != nullptr && i == checked_to) {
            if (checks->refused.load(std::memory_order_relaxed)) break;
            checked_to = std::min(end, i + check_chunk);
            bool inside = true;
            for (std::size_t k = 0; k < ValueChecks::columns; ++k) {
                if (!checks->checked[k]) continue;
                const SampleColumn& column = *columns[k];
                // A broadcast value (stride 0) once; the column's values in the chunk otherwise.
                const std::size_t stop = column.stride == 0 ? i + 1 : checked_to;
                if (!values_inside(checks->interval[k], column, i, stop)) {
                    checks->outside[k].store(true, std::memory_order_relaxed);
                    inside = false;
                }
            }
            if (!inside) {
                checks->refused.store(true, std::memory_order_relaxed);
                break;
            }
        }
        const double con = samples.connected[i];
        const double any = samples.aligned[i];
        const double* alpha = shapes.aspect_ratios + i * shapes.aspect_ratio_stride;
        const double* fractions = shapes.fractions + i * shapes.fraction_stride;
        if (set == nullptr || !same_bits(con, set->per_inc_con) || !same_bits(any, set->per_inc_any) ||
            !same_row(alpha, set_alpha, families) || !same_row(fractions, set_fractions, families)) {
            InclusionSet& fresh = runner.set_for_next();
            rebuild_inclusion_set(fresh, alpha, fractions, families, con, any);
            set = &fresh;
            set_alpha = alpha;
            set_fractions = fractions;
        }
        const MineralProperties mineral{samples.mineral[0][i], samples.mineral[1][i], samples.mineral[2][i]};
        const FluidProperties fluid{samples.fluid[0][i], samples.fluid[1][i], samples.fluid[2][i],
                                    samples.fluid[3][i]};
        runner.add(i, *set, mineral, fluid, samples.porosity[i], all_frequencies + i * frequency_stride,
                   samples.angle[i], true);
    }
    runner.flush();
}

void compute_batch_range(const BatchSamples& samples, const PoreShapes& shapes, const double* all_frequencies,
                         std::size_t frequency_stride, std::size_t begin, std::size_t end,
                         LaneRunner& runner) {
    compute_batch_range(columns_of(samples), shapes, all_frequencies, frequency_stride, begin, end, runner);
}

BatchColumns columns_of(const BatchSamples& samples) {
    BatchColumns columns;
    columns.count = samples.count;
    for (std::ptrdiff_t j = 0; j < 3; ++j) columns.mineral[j] = {samples.mineral + j, 3};
    for (std::ptrdiff_t j = 0; j < 4; ++j) columns.fluid[j] = {samples.fluid + j, 4};
    columns.porosity = {samples.porosity, 1};
    columns.connected = {samples.connected, 1};
    columns.aligned = {samples.aligned, 1};
    columns.angle = {samples.angle, 1};
    return columns;
}

RowSink batch_rows(const BatchOutputs& outputs) {
    RowSink sink;
    sink.density = outputs.density;
    sink.velocities = outputs.velocities;
    sink.velocity_stride = 3;
    sink.waves_velocity = outputs.waves_velocity;
    sink.waves_inverse_q = outputs.waves_inverse_q;
    sink.stiffness = outputs.stiffness;
    return sink;
}

void compute_batch(const BatchSamples& samples, const PoreShapes& shapes, const double* frequencies,
                   std::size_t frequency_count, std::size_t frequency_stride, const BatchOutputs& outputs,
                   unsigned threads) {
    compute_batch(columns_of(samples), shapes, frequencies, frequency_count, frequency_stride, outputs, threads);
}

void compute_batch(const BatchColumns& samples, const PoreShapes& shapes, const double* frequencies,
                   std::size_t frequency_count, std::size_t frequency_stride, const BatchOutputs& outputs,
                   unsigned threads) {
    if (outputs.rows_without_velocity != nullptr) *outputs.rows_without_velocity = 0;
    if (samples.count == 0 || frequency_count == 0) return;
    // More threads than cores make this CPU-bound work no faster and each
    // costs a thread start (2**32 - 1 asked for over 10^5 samples would start
    // one per sample), so at most max(cores, 64) are started.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (threads == 0) threads = cores;
    threads = std::min(threads, std::max(cores, 64u));
    const std::size_t ranges = std::min<std::size_t>(threads, samples.count);
    std::vector<std::exception_ptr> errors(ranges);
    std::vector<std::size_t> nan_rows(ranges, 0);
    auto run_range = [&](std::size_t w) {
        try {
            const std::size_t begin = samples.count * w / ranges;
            const std::size_t end = samples.count * (w + 1) / ranges;
            LaneRunner runner(batch_rows(outputs), frequency_count);
            compute_batch_range(samples, shapes, frequencies, frequency_stride, begin, end, runner);
            // The range's own rows, while its thread is still at hand.
            const std::size_t first = begin * frequency_count;
            const std::size_t last = end * frequency_count;
            if (outputs.voigt_stiffness && outputs.stiffness != nullptr)
                kelvin_to_voigt(outputs.stiffness + 36 * first, last - first);
            // The exact-wave outputs and the stiffness: the same bits on any number of threads. (The density
            // and the reduced velocities keep the bits the compatibility module gives.)
            if (outputs.waves_velocity != nullptr)
                canonical_nans(outputs.waves_velocity + 3 * first, 3 * (last - first));
            if (outputs.waves_inverse_q != nullptr)
                canonical_nans(outputs.waves_inverse_q + 3 * first, 3 * (last - first));
            if (outputs.stiffness != nullptr)
                canonical_nans(reinterpret_cast<double*>(outputs.stiffness + 36 * first), 72 * (last - first));
            if (outputs.rows_without_velocity != nullptr) {
                const double* v = outputs.waves_velocity != nullptr ? outputs.waves_velocity : outputs.velocities;
                if (v != nullptr) nan_rows[w] = count_nan_rows(v + 3 * first, last - first);
            }
        } catch (...) {
            errors[w] = std::current_exception();
        }
    };
    // Range 0 runs on the calling thread. A range whose thread cannot be
    // started (more threads asked for than the system gives) runs there too.
    std::vector<std::thread> pool;
    std::vector<std::size_t> inline_ranges{0};
    pool.reserve(ranges - 1);
    for (std::size_t w = 1; w < ranges; ++w) {
        try {
            pool.emplace_back(run_range, w);
        } catch (const std::system_error&) {
            inline_ranges.push_back(w);
        }
    }
    for (std::size_t w : inline_ranges) run_range(w);
    for (std::thread& t : pool) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    if (outputs.rows_without_velocity != nullptr)
        for (std::size_t count : nan_rows) *outputs.rows_without_velocity += count;
}

}  // namespace tmatrix
