#include "driver/batch.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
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

}  // namespace

void compute_batch_range(const BatchSamples& samples, const PoreShapes& shapes, const double* all_frequencies,
                         std::size_t frequency_stride, std::size_t begin, std::size_t end,
                         LaneRunner& runner) {
    // The set of the sample before, built in the runner's pool, and the rows
    // it was built from: a sample with the same shares and the same rows
    // (always so for shared rows) keeps it as it is.
    const InclusionSet* set = nullptr;
    const double* set_alpha = nullptr;
    const double* set_fractions = nullptr;
    const std::size_t families = shapes.count;
    for (std::size_t i = begin; i < end; ++i) {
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
        runner.add(i, *set, mineral_at(samples.mineral + 3 * i), fluid_at(samples.fluid + 4 * i), samples.porosity[i],
                   all_frequencies + i * frequency_stride, samples.angle[i], true);
    }
    runner.flush();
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
    if (samples.count == 0 || frequency_count == 0) return;
    // More threads than cores make this CPU-bound work no faster and each
    // costs a thread start (2**32 - 1 asked for over 10^5 samples would start
    // one per sample), so at most max(cores, 64) are started.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (threads == 0) threads = cores;
    threads = std::min(threads, std::max(cores, 64u));
    const std::size_t ranges = std::min<std::size_t>(threads, samples.count);
    std::vector<std::exception_ptr> errors(ranges);
    auto run_range = [&](std::size_t w) {
        try {
            LaneRunner runner(batch_rows(outputs), frequency_count);
            compute_batch_range(samples, shapes, frequencies, frequency_stride, samples.count * w / ranges, samples.count * (w + 1) / ranges, runner);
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
}

}  // namespace tmatrix
