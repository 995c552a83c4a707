// The pore set at an effective stress under Shapiro's (2003) exponential law, for many samples at once.
#pragma once

#include <cstddef>

#include "stress/closure.hpp"

namespace tmatrix {

// The exponential law's inputs (PoreSetInputs): per sample, also the decay
// pressure P_hat [Pa] and the largest aspect ratio of a compliant family [-].
struct ExponentialInputs : PoreSetInputs {
    const double* decay_pressure = nullptr;
    const double* compliant_aspect_ratio = nullptr;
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
