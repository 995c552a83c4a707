#include "stress/closure.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "stress/pore_compliance.hpp"

namespace tmatrix {

namespace {

// The compliances of one family, remembered from the last sample: along a
// log the host and the reference set repeat, and a reuse returns the bits
// the computation would. The terms of the family's aspect ratio are kept
// apart, so that a new host (every sample of a log of mineral volumes)
// costs only the host's part.
struct LastCompliance {
    double in[3];
    PoreCompliance out;
    EshelbyShape shape;
    bool used = false;

    PoreCompliance get(double alpha, double k, double mu) {
        const double now[3] = {alpha, k, mu};
        if (!used || std::memcmp(in, now, sizeof now) != 0) {
            if (!used || std::memcmp(&in[0], &alpha, sizeof alpha) != 0) shape = eshelby_shape(alpha);
            std::memcpy(in, now, sizeof now);
            out = spheroid_pore_compliance(shape, k, mu);
            used = true;
        }
        return out;
    }
};

}  // namespace

void closure_pore_sets(const ClosureInputs& in, const PoreSetOutputs& out) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::size_t k = in.families;
    // Families per sample are few; beyond this many the cache is off.
    constexpr std::size_t cached = 16;
    LastCompliance last[cached];
    for (std::size_t i = 0; i < in.samples; ++i) {
        const double dp = in.stress_change[i];
        const double* alpha = in.aspect_ratios + i * in.aspect_ratio_stride;
        const double* share = in.fractions + i * in.fraction_stride;
        double* new_alpha = out.aspect_ratios + i * k;
        double* new_share = out.fractions + i * k;
        double* closing = out.closing_change + i * k;
        std::uint8_t* closed = out.closed + i * k;
        for (std::size_t j = 0; j < k; ++j) {
            const PoreCompliance c = j < cached ? last[j].get(alpha[j], in.bulk_modulus[i], in.shear_modulus[i])
                                                : spheroid_pore_compliance(alpha[j], in.bulk_modulus[i],
                                                                           in.shear_modulus[i]);
            const double a = alpha[j] * (1.0 - c.aspect * dp);
            const double v = 1.0 - c.volume * dp;
            const bool shut = a <= 0.0 || v <= 0.0;
            closed[j] = shut ? 1 : 0;
            new_alpha[j] = shut ? alpha[j] : (a > 1.0 ? 1.0 : a);  // NaN stays NaN
            const double volume = shut ? 0.0 : v;
            new_share[j] = volume;  // the volume factor until the fractions are known
            const double largest = (std::isnan(c.volume) || std::isnan(c.aspect)) ? nan
                                   : (c.volume > c.aspect ? c.volume : c.aspect);
            closing[j] = largest > 0.0 ? 1.0 / largest : (std::isnan(largest) ? nan : inf);
        }
        out.porosity[i] = rescale_pore_set(share, new_share, k, in.porosity[i]);
    }
}

}  // namespace tmatrix
