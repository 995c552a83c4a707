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

#include <cstddef>
#include <cstdint>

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
