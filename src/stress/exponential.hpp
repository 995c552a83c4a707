// The pore set at an effective stress under Shapiro's (2003) exponential law, for many samples at once.
#pragma once

#include <cstddef>

#include "stress/closure.hpp"

namespace tmatrix {

// n samples of k pore families. Per sample: the rise of the effective stress
// above the reference one [Pa], the decay pressure P_hat [Pa], the largest
// aspect ratio of a compliant family [-] and the porosity at the reference
// stress [-]. The set at the reference stress is shared (stride 0) or one row
// of k per sample (stride k), as for the closure law.
struct ExponentialInputs {
    std::size_t samples = 0;
    std::size_t families = 0;
    const double* stress_change = nullptr;
    const double* decay_pressure = nullptr;
    const double* compliant_aspect_ratio = nullptr;
    const double* porosity = nullptr;
    const double* aspect_ratios = nullptr;
    std::size_t aspect_ratio_stride = 0;
    const double* fractions = nullptr;
    std::size_t fraction_stride = 0;
};

// The compliant families (aspect ratio at most the sample's
// compliant_aspect_ratio) have their volumes multiplied by
// exp(-dP / P_hat); the stiff ones keep theirs, every aspect ratio stays and
// no family closes (closed 0, closing_change inf). The porosity and the
// fractions follow by rescale_pore_set, so dP = 0 returns the inputs bit for
// bit. A NaN decay factor makes every family's volume factor NaN (NaN porosity).
// out.aspect_ratios, out.closed and out.closing_change may be null: the
// law leaves them the same in every sample, and they are then not written.
void exponential_pore_sets(const ExponentialInputs& in, const PoreSetOutputs& out);

}  // namespace tmatrix
