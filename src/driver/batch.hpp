// Sample loops over caller-owned arrays: the scenario entry point and the
// explicit-inclusion entry point of the Python module, without Python.
//
// Arrays are flat row-major blocks: 3 mineral values, 4 fluid values, 1
// porosity and 4 outputs per sample. Every array is checked against the
// counts before anything is written (std::invalid_argument naming the
// argument, the number of values needed and the number given), so nothing is
// read or written past an array. Rows written before a later failure stay
// written.
#pragma once

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "driver/lane_runner.hpp"
#include "driver/sample.hpp"

namespace tmatrix {

template <typename T>
struct ArrayView {
    T* data;
    std::size_t size;
};

// One row per sample into `out`: qP, qSV and SH velocity, density. Pore shapes
// from the built-in scenario (2, 3, 4; anything else means 1); per_inc_con
// and per_inc_any are the connected and aligned shares of every family.
void compute_scenario_samples(ArrayView<double> out, std::uint32_t dim, ArrayView<const double> mineral,
                              ArrayView<const double> fluid, ArrayView<const double> phi, int scenario,
                              double frequency, double angle, double per_inc_con, double per_inc_any);

// Explicit inclusion sets: `alpha` and `fractions` hold the aspect ratios and
// porosity fractions of all sets concatenated, `family_counts` the number of
// families of each set. Supported combinations:
//   alpha_n == 1 and share_n == 1:          one set and one share pair;
//   share_n == 1 and alpha_n == out_n:      one set per sample, one share pair;
//   share_n == out_n and alpha_n == out_n:  one set and one share pair per sample.
// Any other combination throws std::invalid_argument. A negative family count
// throws std::length_error when its set is built.
void compute_explicit_samples(ArrayView<double> out, std::uint32_t out_n, ArrayView<const double> mineral,
                              ArrayView<const double> fluid, ArrayView<const double> phi,
                              ArrayView<const double> alpha, ArrayView<const double> fractions,
                              ArrayView<const std::int32_t> family_counts, std::uint32_t alpha_n, double frequency,
                              double angle, ArrayView<const double> connected_shares,
                              ArrayView<const double> aligned_shares, std::uint32_t share_n);

}  // namespace tmatrix

namespace tmatrix {

// A batch of samples for the multithreaded core: every per-sample array has
// `count` rows, with per-sample connected and aligned shares.
struct BatchSamples {
    std::size_t count = 0;
    const double* mineral = nullptr;    // count x 3: bulk modulus, shear modulus, density
    const double* fluid = nullptr;      // count x 4: bulk modulus, density, permeability [mD], viscosity [cP]
    const double* porosity = nullptr;   // count
    const double* connected = nullptr;  // count: connected share of every pore family
    const double* aligned = nullptr;    // count: aligned share of every pore family
    const double* angle = nullptr;      // count: propagation angle from the symmetry axis [deg]
};

// The pore families of the samples: `count` aspect ratios [-] and shares of
// the porosity [-] per set. Sample i reads its set at aspect_ratios +
// i * aspect_ratio_stride and fractions + i * fraction_stride: a stride of 0
// shares one row between all samples, a stride of `count` gives every sample
// a row of its own (row-major count_samples x count). Either may be per
// sample while the other is shared.
struct PoreShapes {
    const double* aspect_ratios = nullptr;
    const double* fractions = nullptr;  // share of the porosity of each family
    std::size_t count = 0;
    std::size_t aspect_ratio_stride = 0;
    std::size_t fraction_stride = 0;
};

// Where the batch writes, for sample i and frequency k (m frequencies); every
// output but the density is optional (null: not computed):
// density[i], the effective density of the saturated rock;
// velocities[3 (i m + k) + 0..2] = qP, qSV, SH as the compatibility module
//   reduces them (real moduli, coupling modulus rebuilt at 45 degrees);
// waves_velocity[3 (i m + k) + 0..2], waves_inverse_q[...]: the exact
//   plane-wave velocities and attenuations 1/Q of the complex stiffness,
//   qP the coupled wave polarised closer to the wave normal;
// stiffness[36 (i m + k) + 6 r + c] = entry (r, c) of the complex effective
//   stiffness in Kelvin notation (row-major).
struct BatchOutputs {
    double* density = nullptr;
    double* velocities = nullptr;
    double* waves_velocity = nullptr;
    double* waves_inverse_q = nullptr;
    std::complex<double>* stiffness = nullptr;
    // The stiffness in Voigt notation instead (the shear rows and columns
    // divided by sqrt(2) each, as NumPy divides a complex array by the real
    // sqrt(2): by Smith's rule, so the bits are those of that division).
    bool voigt_stiffness = false;
    // When set: the number of rows (sample, frequency) with a NaN velocity,
    // of the exact plane waves when they are written, else of the reduced
    // velocities.
    std::size_t* rows_without_velocity = nullptr;
};

// A per-sample input read at data[i * stride] for sample i; a stride of 0
// gives every sample the one value.
struct SampleColumn {
    const double* data = nullptr;
    std::ptrdiff_t stride = 1;
    double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// An interval the values of a per-sample input must lie in: above `low` (or
// at it, low_closed) and below `high` (or at it, high_closed). Infinite ends
// that are open make it a check of finite values too; NaN lies nowhere.
struct ValueInterval {
    double low = 0.0;
    double high = 0.0;
    bool low_closed = false;
    bool high_closed = false;
    bool holds(double x) const {
        return (low_closed ? x >= low : x > low) & (high_closed ? x <= high : x < high);
    }
};

// Checks of a batch's per-sample values, made by the workers as they read
// each sample: the columns in the order mineral (3), fluid (4), porosity,
// connected, aligned, angle. A column outside its interval is flagged, and
// every worker stops at its next sample: nothing more is computed, and the
// rows written are not results.
struct ValueChecks {
    static constexpr std::size_t columns = 11;
    bool checked[columns] = {};
    ValueInterval interval[columns];
    std::atomic<bool> outside[columns] = {};
    std::atomic<bool> refused{false};
};

// The per-sample inputs of a batch as one column per property, each with a
// stride of its own: the caller's arrays read where they are, without
// stacking them into the row blocks of BatchSamples first.
struct BatchColumns {
    std::size_t count = 0;
    SampleColumn mineral[3];  // bulk modulus, shear modulus, density
    SampleColumn fluid[4];    // bulk modulus, density, permeability [mD], viscosity [cP]
    SampleColumn porosity, connected, aligned, angle;
    ValueChecks* checks = nullptr;  // none when null
};

// The row blocks of `samples` as columns.
BatchColumns columns_of(const BatchSamples& samples);

// Computes every sample at every frequency, splitting the samples into
// contiguous ranges over `threads` worker threads (0: all cores). The work
// that does not depend on frequency is done once per sample. Results do not
// depend on the number of threads. An exception in a worker is raised here
// after all workers have finished (the one of the earliest range).
// Sample i uses frequencies[i * frequency_stride + k], k < frequency_count:
// a stride of 0 shares one frequency axis between all samples.
void compute_batch(const BatchSamples& samples, const PoreShapes& shapes, const double* frequencies,
                   std::size_t frequency_count, std::size_t frequency_stride, const BatchOutputs& outputs,
                   unsigned threads);
void compute_batch(const BatchColumns& samples, const PoreShapes& shapes, const double* frequencies,
                   std::size_t frequency_count, std::size_t frequency_stride, const BatchOutputs& outputs,
                   unsigned threads);

// Samples [begin, end) of a batch on the calling thread: what each worker of
// compute_batch runs, each with a runner of its own (made with batch_rows).
// The inclusion set is rebuilt in place only when a sample's shares or
// pore-shape rows differ bit for bit from those of the sample before.
void compute_batch_range(const BatchSamples& samples, const PoreShapes& shapes, const double* frequencies,
                         std::size_t frequency_stride, std::size_t begin, std::size_t end,
                         LaneRunner& runner);
void compute_batch_range(const BatchColumns& samples, const PoreShapes& shapes, const double* frequencies,
                         std::size_t frequency_stride, std::size_t begin, std::size_t end,
                         LaneRunner& runner);

// The rows of a batch's outputs, for a runner.
RowSink batch_rows(const BatchOutputs& outputs);

}  // namespace tmatrix
