// Phase velocities and density from the complex effective stiffness.
#pragma once

#include <complex>
#include <vector>

#include "driver/records.hpp"
#include "tensor/kelvin.hpp"

namespace tmatrix {

// rho * (1 / Re(w))^2 with w = 1 / sqrt(z / d): rho times the squared phase
// velocity of a wave whose complex squared velocity is z / d.
double velocity_modulus(std::complex<double> z, double d, double rho);

// The qP, qSV and SH phase velocities at `angle` degrees from the symmetry
// axis of the transversely isotropic stiffness c_eff, and the effective
// density (1 - phi_t) rho_m + phi_t rho_f with phi_t the total capped
// concentration of the pores. With orientation_mode 0 the rock is isotropic
// and the angle is not used.
SampleResult sample_outputs(const ComplexKelvinMatrix& c_eff, const std::vector<double>& connected,
                            const std::vector<double>& isolated, int connectivity_mode, int orientation_mode,
                            double rho_m, double rho_f, double angle);

}  // namespace tmatrix
