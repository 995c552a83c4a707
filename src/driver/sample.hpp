// The per-sample pipeline: host medium, pore concentrations, isolated and
// connected pores, effective stiffness, velocities and density.
#pragma once

#include <vector>

#include "driver/records.hpp"
#include "inclusions/inclusion_set.hpp"
#include "tensor/kelvin.hpp"

namespace tmatrix {

// The effective stiffness of one sample and the capped pore concentrations
// (volume fractions of the rock) it was formed from.
struct SampleStiffness {
    ComplexKelvinMatrix c_eff;
    std::vector<double> connected;  // c_n, one per entry of the inclusion lists
    std::vector<double> isolated;   // i_n
};

// Effective stiffness (Kelvin notation, complex when pores are connected) of
// the host holding the inclusions at porosity phi and frequency [Hz].
// Throws std::runtime_error when the frequency is not positive.
SampleStiffness effective_stiffness(const InclusionSet& inclusions, const MineralProperties& mineral,
                                    const FluidProperties& fluid, double phi, double frequency);

// The qP, qSV and SH phase velocities at `angle` degrees from the symmetry
// axis and the effective density of one sample. Throws std::runtime_error
// when the frequency is not positive; everything else is computed as given
// (non-physical input gives NaN or infinite values).
SampleResult tmatrix_sample(const InclusionSet& inclusions, const MineralProperties& mineral,
                            const FluidProperties& fluid, double phi, double frequency, double angle);

}  // namespace tmatrix
