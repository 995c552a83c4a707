// T-matrix of a family of isolated fluid-filled inclusions.
#pragma once

#include "tensor/kelvin.hpp"

namespace tmatrix {

// Orientation kind that keeps a T-matrix as computed (inclusions aligned with
// axis 3); every other kind replaces it by its isotropic projection
// (inclusions oriented at random).
inline constexpr int aligned_orientation = 2;

// The T-matrix t = C1 (I - G C1)^-1 of one isolated inclusion, kept as
// computed for the aligned kind and projected to isotropy for every other kind.
KelvinMatrix isolated_tmatrix(const KelvinMatrix& g, const KelvinMatrix& c0, double kf, int orientation_mode);

// acc += w * t on the TI pattern; the other 24 entries of acc are not touched.
void add_weighted_tmatrix(KelvinMatrix& acc, const KelvinMatrix& t, double w);

// Adds concentrations[index] * t to acc, where t = C1 (I - G C1)^-1 is the
// T-matrix of an isolated inclusion whose fluid (bulk modulus kf, no shear
// stiffness) cannot flow out, C1 = Cf - C0 the stiffness contrast and G the
// family's Green's tensor. Only the TI pattern of acc changes.
void accumulate_isolated_tmatrix(const KelvinMatrix& g, const KelvinMatrix& c0, KelvinMatrix& acc, double kf,
                                 int orientation_mode, const double* concentrations, int index);

}  // namespace tmatrix
