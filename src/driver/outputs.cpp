#include "driver/outputs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "flow/complex_divide.hpp"

namespace tmatrix {

namespace {

using Complex = std::complex<double>;

constexpr double pi = 3.141592653589793;

double total_porosity(const std::vector<double>& connected, const std::vector<double>& isolated,
                      int connectivity_mode) {
    double phi_t = 0.0;
    if (connectivity_mode != 0)
        for (double c : connected) phi_t += c;
    if (connectivity_mode != 2)
        for (double i : isolated) phi_t += i;
    return phi_t;
}

}  // namespace

double effective_density(const std::vector<double>& connected, const std::vector<double>& isolated,
                         int connectivity_mode, double rho_m, double rho_f) {
    const double phi_t = total_porosity(connected, isolated, connectivity_mode);
    return (1.0 - phi_t) * rho_m + phi_t * rho_f;
}

double velocity_modulus(Complex z, double d, double rho) {
    const Complex w = ieee_divide(Complex(1.0, 0.0), std::sqrt(z / d));
    const double v = 1.0 / w.real();
    return rho * (v * v);
}

SampleResult sample_outputs(const ComplexTiTensor& c_eff, const std::vector<double>& connected,
                            const std::vector<double>& isolated, int connectivity_mode, int orientation_mode,
                            double rho_m, double rho_f, double angle) {
    const double rho = effective_density(connected, isolated, connectivity_mode, rho_m, rho_f);
    const double rho2 = rho + rho;

    double sin_t = 0.0;
    double cos_t = 1.0;
    double theta = 0.0;
    if (orientation_mode != 0) {
        theta = (angle * pi) / 180.0;
        sin_t = std::sin(theta);
        cos_t = std::cos(theta);
    }

    // Real velocity moduli (Voigt scaling: the Kelvin shear entries halved).
    const Complex C11 = c_eff.normal(0, 0);
    const Complex C33 = c_eff.normal(2, 2);
    const Complex C13 = c_eff.normal(0, 2);
    const Complex C44 = c_eff.shear(0);
    const double c66 = velocity_modulus(c_eff.shear(2), rho2, rho);
    const double c44 = velocity_modulus(C44, rho2, rho);
    const double c33 = velocity_modulus(C33, rho, rho);
    const double c11 = velocity_modulus(C11, rho, rho);

    // The coupling modulus c13 is rebuilt from the complex qP velocity at 45
    // degrees, so that attenuation enters it the same way as the other
    // moduli: invert rho v45^2 = ((c11 + c33)/2 + c44 + sqrt(((c11 - c33)/2)^2
    // + (c13 + c44)^2)) / 2 for c13.
    const Complex x = C13 + 0.5 * C44;
    const Complex y = 0.5 * (C11 - 0.5 * C44) - 0.5 * (C33 - 0.5 * C44);
    const Complex s = x * x + y * y;
    const Complex v45 = std::sqrt((0.5 * ((C33 + C11) + C44) + std::sqrt(s)) / rho2);
    const double V45 = 1.0 / ieee_divide(Complex(1.0, 0.0), v45).real();
    const double e = std::pow(V45, 4.0) * (rho * rho * 4.0) - (V45 * V45 * rho2) * ((c11 + c33) + (c44 + c44)) +
                     (c11 + c44) * (c33 + c44);
    const double c13 = std::sqrt(e) - c44;

    // Plane-wave (Christoffel) solution of a TI medium.
    const double s2 = sin_t * sin_t;
    const double k2 = cos_t * cos_t;
    const double a = (k2 * c33 + s2 * c11) + c44;
    const double q = (c11 - c44) * s2 - k2 * (c33 - c44);
    const double p = (c13 + c44) * (c13 + c44);
    const double sin_2t = std::sin(theta + theta);
    const double b = sin_2t * sin_2t * p + q * q;
    const double h = std::sqrt(1.0 / rho2);

    SampleResult result;
    result.qp_velocity = h * std::sqrt(a + std::sqrt(b));
    result.qsv_velocity = std::sqrt(a - std::sqrt(b)) * h;
    result.sh_velocity = std::sqrt((s2 * c66 + k2 * c44) / rho);
    result.density = rho;
    return result;
}

bool quasi_p_is_minus_root(Complex q, Complex p, Complex d, double s2, double c2) {
    // Complex times real, componentwise: the lane kernel repeats these steps.
    const Complex g = (4.0 * p) * (s2 * c2) - q * (c2 - s2);
    return g.real() * d.real() + g.imag() * d.imag() < 0.0;
}

PlaneWaves exact_plane_waves(const ComplexTiTensor& c_eff, double rho, double angle) {
    const double theta = (angle * pi) / 180.0;
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    const double s2 = s * s;
    const double c2 = c * c;
    // Moduli near the top of the double range would overflow when squared
    // below: the qP modulus would become inf and the qSV one NaN, for a
    // stiffness that is positive definite. They are scaled down by an even
    // power of two first (exact), and the velocities back up by its square
    // root; moduli of ordinary size are not scaled, so they keep their bits.
    double largest = 0.0;
    const Complex read[] = {c_eff.normal(0, 0), c_eff.normal(2, 2), c_eff.shear(0), c_eff.shear(2), c_eff.normal(0, 2)};
    for (const Complex& m : read)
        largest = std::max({largest, std::abs(m.real()), std::abs(m.imag())});
    int exponent = 0;
    if (std::isfinite(largest) && largest > 0x1p500) {
        std::frexp(largest, &exponent);
        exponent += exponent % 2;
    }
    const double down = std::ldexp(1.0, -exponent);
    // Voigt moduli: the Kelvin shear entries are twice the Voigt ones.
    const Complex c11 = c_eff.normal(0, 0) * down;
    const Complex c33 = c_eff.normal(2, 2) * down;
    const Complex c13 = c_eff.normal(0, 2) * down;
    const Complex c44 = 0.5 * c_eff.shear(0) * down;
    const Complex c66 = 0.5 * c_eff.shear(2) * down;

    const Complex q = (c11 - c44) * s2 - (c33 - c44) * c2;
    const Complex p = c13 + c44;
    const Complex d = std::sqrt(q * q + 4.0 * p * p * (s2 * c2));
    const Complex a = c11 * s2 + c33 * c2 + c44;
    const Complex plus = 0.5 * (a + d), minus = 0.5 * (a - d);
    const bool swapped = quasi_p_is_minus_root(q, p, d, s2, c2);
    const Complex moduli[3] = {swapped ? minus : plus, swapped ? plus : minus, c66 * s2 + c44 * c2};

    PlaneWaves waves;
    for (int k = 0; k < 3; ++k) {
        const Complex m = moduli[k];
        if (m.real() > 0.0 && rho > 0.0) {
            waves.velocity[k] = std::ldexp(1.0 / std::sqrt(rho / m).real(), exponent / 2);
            waves.inverse_q[k] = m.imag() / m.real();
        } else {
            waves.velocity[k] = std::numeric_limits<double>::quiet_NaN();
            waves.inverse_q[k] = std::numeric_limits<double>::quiet_NaN();
        }
    }
    return waves;
}

}  // namespace tmatrix
