// The pore set at an effective stress under the elastic closure law, for many samples at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tmatrix {

// n samples of k pore families. Per sample: the rise of the effective stress
// above the reference one [Pa] and the porosity at the reference stress [-].
// The aspect ratios and fractions at the reference stress are one set for
// all samples (stride 0) or one row of k per sample (stride k).
struct PoreSetInputs {
    std::size_t samples = 0;
    std::size_t families = 0;
    const double* stress_change = nullptr;
    const double* porosity = nullptr;
    const double* aspect_ratios = nullptr;
    std::size_t aspect_ratio_stride = 0;
    const double* fractions = nullptr;
    std::size_t fraction_stride = 0;
};

// The closure law's inputs: per sample, also the moduli of the host the pores
// deform in [Pa].
struct ClosureInputs : PoreSetInputs {
    const double* bulk_modulus = nullptr;
    const double* shear_modulus = nullptr;
};

// Rows of k per sample (n x k), except porosity (n). closing_change is the
// rise above the reference stress at which each family closes (inf: never).
struct PoreSetOutputs {
    double* aspect_ratios = nullptr;
    double* fractions = nullptr;
    double* porosity = nullptr;
    std::uint8_t* closed = nullptr;
    double* closing_change = nullptr;
};

// Every family's aspect ratio becomes alpha (1 - c_alpha dP) and its volume
// is multiplied by v = 1 - c_V dP (spheroid_pore_compliance); a family whose
// aspect ratio or volume reaches zero has closed (v = 0, its reference aspect
// ratio kept). An aspect ratio stops at 1. The porosity is multiplied by
// w = sum(f v) / sum(f) and each fraction becomes f v / w, so that dP = 0
// returns the inputs bit for bit. NaN in a sample's inputs gives NaN porosity.
void closure_pore_sets(const ClosureInputs& in, const PoreSetOutputs& out);

// One sample's pore set after every family's volume is multiplied by
// volume[j]: the porosity becomes porosity w with w = sum(f v) / sum(f), and
// volume[j] is overwritten by the new fraction f v / w (0 where w is 0). v = 1
// everywhere returns the fractions and the porosity bit for bit. Returns the
// new porosity.
inline double rescale_pore_set(const double* fractions, double* volume, std::size_t families, double porosity) {
    double total = 0.0;
    double kept = 0.0;
    for (std::size_t j = 0; j < families; ++j) {
        total += fractions[j];
        kept += fractions[j] * volume[j];
    }
    const double w = total > 0.0 ? kept / total : 1.0;
    for (std::size_t j = 0; j < families; ++j) volume[j] = w > 0.0 ? fractions[j] * volume[j] / w : 0.0 * fractions[j];
    return porosity * w;
}

}  // namespace tmatrix
