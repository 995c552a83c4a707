// Phase velocities and density from the complex effective stiffness.
#pragma once

#include <complex>
#include <vector>

#include "driver/records.hpp"
#include "tensor/ti_tensor.hpp"

namespace tmatrix {

// rho * (1 / Re(w))^2 with w = 1 / sqrt(z / d): rho times the squared phase
// velocity of a wave whose complex squared velocity is z / d.
double velocity_modulus(std::complex<double> z, double d, double rho);

// (1 - phi_t) rho_m + phi_t rho_f, with phi_t the total capped concentration
// of the pores that the connectivity mode counts.
double effective_density(const std::vector<double>& connected, const std::vector<double>& isolated,
                         int connectivity_mode, double rho_m, double rho_f);

// The qP, qSV and SH phase velocities at `angle` degrees from the symmetry
// axis of the transversely isotropic stiffness c_eff, and the effective
// density (1 - phi_t) rho_m + phi_t rho_f with phi_t the total capped
// concentration of the pores. With orientation_mode 0 the rock is isotropic
// and the angle is not used.
SampleResult sample_outputs(const ComplexTiTensor& c_eff, const std::vector<double>& connected,
                            const std::vector<double>& isolated, int connectivity_mode, int orientation_mode,
                            double rho_m, double rho_f, double angle);

// Which of the two coupled waves in the plane of the wave normal n = (s, 0, c)
// (s = sin, c = cos of the angle from the symmetry axis) is the quasi-P wave.
// Their moduli are the eigenvalues (A +/- D) / 2 of the 2x2 Christoffel
// matrix G = [[c11 s^2 + c44 c^2, P s c], [P s c, c44 s^2 + c33 c^2]], with
// Q = G11 - G33 = (c11 - c44) s^2 - (c33 - c44) c^2, P = c13 + c44 and D
// either square root of Q^2 + 4 P^2 s^2 c^2. For the mode of modulus
// (A + D) / 2 with polarisation u, (n.u)^2 / (u.u) = 1/2 + g / (2 D), where
// g = 2 n.G.n - A = 4 P s^2 c^2 - Q (c^2 - s^2): for a real stiffness this is
// cos^2 of the angle between polarisation and wave normal, so that mode is
// the more longitudinal one when g / D > 0. With complex moduli the same
// expression (bilinear, not Hermitian, in u) is complex, and qP is the mode
// for which its real part exceeds 1/2, that is Re(g conj(D)) > 0: the
// analytic continuation of the elastic rule, which does not depend on which
// root D is, so the labels change only where both modes are equally
// longitudinal, not where the moduli cross (along and across the axis the
// modes decouple and qP has c33, or c11, whatever the sizes).
// Returns true when qP is the mode of modulus (A - D) / 2; false when it is
// (A + D) / 2, and also on a tie (both polarisations at 45 degrees from n)
// or a NaN.
bool quasi_p_is_minus_root(std::complex<double> q, std::complex<double> p, std::complex<double> d, double s2,
                           double c2);

// Exact plane waves of a (possibly lossy) transversely isotropic medium at
// `angle` degrees from the symmetry axis: with complex Voigt moduli
// M_SH = c66 s^2 + c44 c^2 and M_qP,qSV = (c11 s^2 + c33 c^2 + c44 +/- D) / 2,
// D = sqrt(((c11 - c44) s^2 - (c33 - c44) c^2)^2 + 4 (c13 + c44)^2 s^2 c^2),
// the sign of D taken so that qP is the wave polarised closer to the wave
// normal (quasi_p_is_minus_root), the phase velocity is 1 / Re(sqrt(rho / M))
// and the attenuation 1/Q = Im(M) / Re(M). A wave whose modulus has no
// positive real part (a stiffness that is not positive definite) gets NaN
// for both. (sample_outputs, the compatibility module's reduction, keeps the
// larger modulus as qP.)
struct PlaneWaves {
    double velocity[3];   // qP, qSV, SH
    double inverse_q[3];  // qP, qSV, SH
};

PlaneWaves exact_plane_waves(const ComplexTiTensor& c_eff, double rho, double angle);

}  // namespace tmatrix
