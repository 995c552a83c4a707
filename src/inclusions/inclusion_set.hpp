// The pore space put into the mineral host: families of fluid-filled spheroids
// with their aspect ratios, shares of the porosity and relaxation times, plus
// the connected and aligned shares.
#pragma once

#include <cstdint>
#include <vector>

namespace tmatrix {

// Relaxation time of squirt flow out of one inclusion family [s].
inline constexpr double default_relaxation_time = 1e-7;

// Longest list of doubles the model accepts (2^28 - 1 entries). Checked
// before any storage is taken, so an impossible count (such as a negative
// family count seen as unsigned) fails at once instead of trying a huge
// allocation.
inline constexpr std::uint64_t max_list_length = 268435455;

// Mode selector derived from a share: exactly 0 gives 0, exactly 1 gives 2,
// anything else (including NaN and values outside [0, 1]) gives 1 (mixed).
int share_mode(double share);

struct InclusionSet {
    std::vector<double> aspect_ratios;     // per entry (a family or one orientation copy of it)
    std::vector<double> fractions;         // share of the porosity per entry
    std::vector<double> relaxation_times;  // per entry [s]
    int orientation_mode = 0;              // 0 random, 1 mixed (first half random), 2 aligned
    int connectivity_mode = 0;             // 0 isolated, 1 mixed, 2 all connected
    double per_inc_con = 0.0;              // connected share of every family
    double per_inc_any = 0.0;              // aligned share of every family
};

// Aspect ratios and fractions of a built-in pore-shape scenario.
struct Scenario {
    std::vector<double> aspect_ratios;
    std::vector<double> fractions;
};

// Scenarios 2, 3 and 4 select their own rows; every other value means 1.
Scenario lookup_scenario(int in_scenario);

// A set with empty aspect ratios and fractions, family_count relaxation times
// and the shares and modes assigned. Throws std::length_error above the limit.
InclusionSet make_inclusion_set(std::uint64_t family_count, double per_inc_con, double per_inc_any);

// Stores both shares and derives the two modes from them.
void assign_shares(InclusionSet& set, double per_inc_con, double per_inc_any);

// Takes the aspect ratios; in mixed orientation the list is doubled (random
// copy first, aligned copy second). Rebuilds the relaxation times.
void set_aspect_ratios(InclusionSet& set, std::vector<double> aspect_ratios);

// Takes the fractions; in mixed orientation the list is doubled and the first
// copy scaled by (1 - per_inc_any), the second by per_inc_any.
void set_fractions(InclusionSet& set, std::vector<double> fractions);

// The same set as assign_shares, set_aspect_ratios and set_fractions build
// from n aspect ratios and fractions, written into the storage the set
// already holds (no new memory once it is large enough).
void rebuild_inclusion_set(InclusionSet& set, const double* aspect_ratios, const double* fractions, std::size_t n,
                           double per_inc_con, double per_inc_any);

}  // namespace tmatrix
