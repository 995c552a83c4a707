/*
 * Applies the exponential law one sample at a time. The volume factors are written into the
 * sample's output fraction row, and rescale_pore_set then turns them into fractions in place and
 * returns the porosity. Outputs that the law leaves unchanged are filled only when their pointers
 * are set.
 */
#include "stress/exponential.hpp"

#include <cmath>
#include <limits>

namespace tmatrix {

void exponential_pore_sets(const ExponentialInputs& in, const PoreSetOutputs& out) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::size_t k = in.families;
    for (std::size_t i = 0; i < in.samples; ++i) {
        const double* alpha = in.aspect_ratios + i * in.aspect_ratio_stride;
        const double* share = in.fractions + i * in.fraction_stride;
        double* volume = out.fractions + i * k;
        // At dP = 0 the factor is exp(0) = 1 exactly. A zero decay pressure with dP = 0 gives 0/0,
        // which makes the factor NaN.
        const double decay = std::exp(-in.stress_change[i] / in.decay_pressure[i]);
        const double limit = in.compliant_aspect_ratio[i];
        // A NaN aspect ratio or limit fails the <= test, so that family counts as stiff and gets a
        // factor of 1.
        for (std::size_t j = 0; j < k; ++j) volume[j] = alpha[j] <= limit ? decay : (std::isnan(decay) ? nan : 1.0);
        // What no sample changes is written only where asked for.
        if (out.aspect_ratios != nullptr)
            for (std::size_t j = 0; j < k; ++j) out.aspect_ratios[i * k + j] = alpha[j];
        if (out.closed != nullptr)
            for (std::size_t j = 0; j < k; ++j) out.closed[i * k + j] = 0;
        if (out.closing_change != nullptr)
            for (std::size_t j = 0; j < k; ++j) out.closing_change[i * k + j] = inf;
        out.porosity[i] = rescale_pore_set(share, volume, k, in.porosity[i]);
    }
}

}  // namespace tmatrix
