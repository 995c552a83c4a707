#include "inclusions/inclusion_set.hpp"

#include <stdexcept>
#include <utility>

namespace tmatrix {

namespace {

constexpr const char* too_long_message = "cannot create std::vector larger than max_size()";

void check_list_length(std::uint64_t n) {
    if (n > max_list_length) throw std::length_error(too_long_message);
}

bool orientation_is_mixed(const InclusionSet& set) { return !(set.per_inc_any == 0.0 || set.per_inc_any == 1.0); }

}  // namespace

int share_mode(double share) {
    if (share == 0.0) return 0;
    if (share == 1.0) return 2;
    return 1;
}

Scenario lookup_scenario(int in_scenario) {
    switch (in_scenario) {
        case 2:
            return {{0.58, 0.027}, {0.85, 0.15}};
        case 3:
            return {{0.9, 0.1, 0.01}, {0.8, 0.19, 0.01}};
        case 4:
            return {{0.9, 0.1, 0.01, 0.001}, {0.689, 0.3, 0.01, 0.001}};
        default:
            return {{0.9, 0.1}, {0.9, 0.1}};
    }
}

InclusionSet make_inclusion_set(std::uint64_t family_count, double per_inc_con, double per_inc_any) {
    check_list_length(family_count);
    InclusionSet set;
    set.relaxation_times.assign(static_cast<std::size_t>(family_count), default_relaxation_time);
    assign_shares(set, per_inc_con, per_inc_any);
    return set;
}

void assign_shares(InclusionSet& set, double per_inc_con, double per_inc_any) {
    set.per_inc_con = per_inc_con;
    set.per_inc_any = per_inc_any;
    set.orientation_mode = share_mode(per_inc_any);
    set.connectivity_mode = share_mode(per_inc_con);
}

void set_aspect_ratios(InclusionSet& set, std::vector<double> aspect_ratios) {
    const bool mixed = orientation_is_mixed(set);
    const std::uint64_t n = aspect_ratios.size();
    const std::uint64_t m = mixed ? 2 * n : n;
    check_list_length(m);
    set.aspect_ratios = std::move(aspect_ratios);
    set.relaxation_times.assign(static_cast<std::size_t>(m), default_relaxation_time);
    if (mixed) {
        // Entry k is the randomly oriented part of family k, entry n + k its
        // aligned part.
        set.aspect_ratios.reserve(static_cast<std::size_t>(m));
        for (std::size_t k = 0; k < n; ++k) set.aspect_ratios.push_back(set.aspect_ratios[k]);
    }
}

void set_fractions(InclusionSet& set, std::vector<double> fractions) {
    set.fractions = std::move(fractions);
    if (!orientation_is_mixed(set)) return;
    const std::size_t n = set.fractions.size();
    set.fractions.reserve(2 * n);
    for (std::size_t k = 0; k < n; ++k) set.fractions.push_back(set.fractions[k]);
    const std::size_t h = set.fractions.size() / 2;
    const double p = set.per_inc_any;
    for (std::size_t k = 0; k < h; ++k) set.fractions[k] *= (1.0 - p);
    for (std::size_t k = h; k < set.fractions.size(); ++k) set.fractions[k] *= p;
}

void rebuild_inclusion_set(InclusionSet& set, const double* aspect_ratios, const double* fractions, std::size_t n,
                           double per_inc_con, double per_inc_any) {
    assign_shares(set, per_inc_con, per_inc_any);
    const bool mixed = orientation_is_mixed(set);
    const std::uint64_t m = mixed ? 2 * static_cast<std::uint64_t>(n) : n;
    check_list_length(m);
    set.aspect_ratios.assign(aspect_ratios, aspect_ratios + n);
    set.fractions.assign(fractions, fractions + n);
    set.relaxation_times.assign(static_cast<std::size_t>(m), default_relaxation_time);
    if (!mixed) return;
    const double p = per_inc_any;
    for (std::size_t k = 0; k < n; ++k) set.aspect_ratios.push_back(aspect_ratios[k]);
    for (std::size_t k = 0; k < n; ++k) set.fractions.push_back(fractions[k]);
    for (std::size_t k = 0; k < n; ++k) set.fractions[k] *= (1.0 - p);
    for (std::size_t k = n; k < 2 * n; ++k) set.fractions[k] *= p;
}

}  // namespace tmatrix
