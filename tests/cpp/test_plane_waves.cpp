// The exact plane waves of a TI stiffness: which coupled wave is qP.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <complex>
#include <limits>

#include "driver/outputs.hpp"
#include "tensor/ti_tensor.hpp"

using namespace tmatrix;

namespace {

using Complex = std::complex<double>;
constexpr double pi = 3.141592653589793;

struct Moduli {
    Complex c11, c33, c13, c44, c66;  // Voigt [Pa]
};

// The TI stiffness in the pipeline's Kelvin form (shear entries doubled).
ComplexTiTensor ti(const Moduli& m) {
    ComplexTiTensor t = zero_ti<Complex>();
    t.normal(0, 0) = t.normal(1, 1) = m.c11;
    t.normal(2, 2) = m.c33;
    t.normal(0, 1) = t.normal(1, 0) = m.c11 - 2.0 * m.c66;
    t.normal(0, 2) = t.normal(2, 0) = t.normal(1, 2) = t.normal(2, 1) = m.c13;
    t.shear << 2.0 * m.c44, 2.0 * m.c44, 2.0 * m.c66;
    return t;
}

double phase_velocity(Complex modulus, double rho) { return 1.0 / std::sqrt(rho / modulus).real(); }

// The in-plane Christoffel matrix rho Gamma at `angle` degrees, its two
// eigenpairs from Eigen, and the modulus of the one whose polarisation is
// closer to the wave normal, |n.u|^2 / |u|^2 (Hermitian, so that it is an
// independent measure from the rule under test for complex moduli too).
struct Reference {
    Complex qp, qsv;
    double longitudinal;  // |n.u|^2 / |u|^2 of the qP eigenvector
};

Reference christoffel(const Moduli& m, double angle) {
    const double t = angle * pi / 180.0;
    const double s = std::sin(t), c = std::cos(t);
    Eigen::Matrix2cd gamma;
    gamma << m.c11 * s * s + m.c44 * c * c, (m.c13 + m.c44) * s * c, (m.c13 + m.c44) * s * c,
        m.c44 * s * s + m.c33 * c * c;
    const Eigen::ComplexEigenSolver<Eigen::Matrix2cd> solver(gamma);
    const Eigen::Vector2cd n(s, c);
    double share[2];
    for (int k = 0; k < 2; ++k) {
        const Eigen::Vector2cd u = solver.eigenvectors().col(k);
        share[k] = std::norm(n.dot(u)) / u.squaredNorm();
    }
    const int p = share[0] > share[1] ? 0 : 1;
    return {solver.eigenvalues()(p), solver.eigenvalues()(1 - p), share[p]};
}

}  // namespace

// The selector on its own: along the axis (s^2 = 0) the coupled moduli are
// c33 and c44, across it (c^2 = 0) c11 and c44, and qP has c33 (c11)
// whichever is larger, and whichever root of the discriminant is passed.
TEST(QuasiPSelector, AxisModesWhateverTheirSize) {
    const struct {
        const char* what;
        Complex longitudinal, shear;  // c33 and c44 along the axis, c11 and c44 across it
        double s2, c2;
    } cases[] = {
        {"along, c33 > c44", 60e9, 20e9, 0.0, 1.0},
        {"along, c33 < c44", 19e9, 23e9, 0.0, 1.0},
        {"across, c11 > c44", 60e9, 20e9, 1.0, 0.0},
        {"across, c11 < c44", 19e9, 23e9, 1.0, 0.0},
        // Lossy moduli whose real parts cross: the discriminant Q^2 lies
        // near the negative real axis, where the principal root flips sign.
        {"along, lossy, Re c33 just below Re c44", {23e9 - 1e3, 2e9}, {23e9, 0.5e9}, 0.0, 1.0},
        {"along, lossy, Re c33 just above Re c44", {23e9 + 1e3, 2e9}, {23e9, 0.5e9}, 0.0, 1.0},
    };
    for (const auto& k : cases) {
        const bool along = k.c2 == 1.0;
        const Moduli m = along ? Moduli{50e9, k.longitudinal, 10e9, k.shear, 30e9}
                               : Moduli{k.longitudinal, 50e9, 10e9, k.shear, 30e9};
        const Complex q = (m.c11 - m.c44) * k.s2 - (m.c33 - m.c44) * k.c2;
        const Complex p = m.c13 + m.c44;
        const Complex a = m.c11 * k.s2 + m.c33 * k.c2 + m.c44;
        for (const Complex d : {std::sqrt(q * q), -std::sqrt(q * q)}) {
            const bool minus = quasi_p_is_minus_root(q, p, d, k.s2, k.c2);
            const Complex qp = 0.5 * (minus ? a - d : a + d);
            const Complex qsv = 0.5 * (minus ? a + d : a - d);
            EXPECT_LT(std::abs(qp - k.longitudinal), 1e-12 * std::abs(k.longitudinal)) << k.what << ", D " << d;
            EXPECT_LT(std::abs(qsv - k.shear), 1e-12 * std::abs(k.shear)) << k.what << ", D " << d;
        }
    }
}

// Both modes equally longitudinal (g = 0), or NaN moduli: no swap, the
// larger root stays qP.
TEST(QuasiPSelector, TiesAndNaNKeepThePlusRoot) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // g = 4 P s^2 c^2 - Q (c^2 - s^2) vanishes at 45 degrees when P = 0.
    EXPECT_FALSE(quasi_p_is_minus_root(Complex(5e9), Complex(0.0), Complex(5e9), 0.5, 0.5));
    EXPECT_FALSE(quasi_p_is_minus_root(Complex(-5e9), Complex(0.0), Complex(5e9), 0.5, 0.5));
    EXPECT_FALSE(quasi_p_is_minus_root(Complex(nan), Complex(1e9), Complex(nan), 0.25, 0.75));
    EXPECT_FALSE(quasi_p_is_minus_root(Complex(1e9), Complex(1e9), Complex(nan, nan), 0.25, 0.75));
}

// Every angle of media of every kind, against the eigenvectors of the
// Christoffel matrix: ordinary media, media whose axial P modulus is below
// the shear modulus (c33 < c44: flat aligned cracks at high crack density,
// where the wave polarised along the axis is the slower one near the axis),
// c11 < c44, and lossy media. qP carries the modulus of the eigenvector
// closer to the wave normal, and its attenuation goes with it.
TEST(ExactPlaneWaves, QuasiPIsTheModePolarisedCloserToTheWaveNormal) {
    const double rho = 2600.0;
    const Moduli media[] = {
        {60e9, 40e9, 15e9, 12e9, 20e9},
        {35e9, 50e9, 8e9, 14e9, 11e9},
        {45e9, 42e9, -4e9, 16e9, 18e9},
        {95.08e9, 19.15e9, 4.9e9, 23.57e9, 43.9e9},  // c33 < c44
        {18e9, 60e9, 6e9, 22e9, 12e9},               // c11 < c44
        {{60e9, 3e9}, {40e9, 4e9}, {15e9, 2.5e9}, {12e9, 1.5e9}, {20e9, 1e9}},
        {{95e9, 0.5e9}, {19e9, 0.8e9}, {4.9e9, 0.3e9}, {23.6e9, 0.2e9}, {43.9e9, 0.1e9}},
    };
    int swapped = 0;  // cases where qP is not the larger modulus
    for (const Moduli& m : media) {
        for (double angle = 0.0; angle <= 90.0; angle += 2.5) {
            const Reference r = christoffel(m, angle);
            if (std::abs(r.longitudinal - 0.5) < 1e-6) continue;  // both at 45 degrees: no qP to speak of
            const PlaneWaves w = exact_plane_waves(ti(m), rho, angle);
            const double t = angle * pi / 180.0;
            const Complex sh = m.c66 * std::sin(t) * std::sin(t) + m.c44 * std::cos(t) * std::cos(t);
            const Complex expected[3] = {r.qp, r.qsv, sh};
            for (int j = 0; j < 3; ++j) {
                const double v = phase_velocity(expected[j], rho);
                const double inverse_q = expected[j].imag() / expected[j].real();
                EXPECT_NEAR(w.velocity[j], v, 1e-10 * v) << "c11 " << m.c11 << " angle " << angle << " wave " << j;
                EXPECT_NEAR(w.inverse_q[j], inverse_q, 1e-9 * std::abs(inverse_q) + 1e-15)
                    << "c11 " << m.c11 << " angle " << angle << " wave " << j;
            }
            swapped += r.qp.real() < r.qsv.real();
        }
    }
    EXPECT_GT(swapped, 5);  // the table holds cases the larger-modulus rule gets wrong
}

// Moduli near the top of the double range are scaled before they are
// squared; the labels do not change with the scale.
TEST(ExactPlaneWaves, LabelsDoNotDependOnTheScale) {
    const Moduli m{95.08e9, 19.15e9, 4.9e9, 23.57e9, 43.9e9};
    const double scale = 0x1p900;
    const Moduli big{m.c11 * scale, m.c33 * scale, m.c13 * scale, m.c44 * scale, m.c66 * scale};
    for (double angle : {0.0, 10.0, 30.0, 60.0, 90.0}) {
        const PlaneWaves a = exact_plane_waves(ti(m), 2600.0, angle);
        const PlaneWaves b = exact_plane_waves(ti(big), 2600.0, angle);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(b.velocity[j], a.velocity[j] * 0x1p450, 1e-12 * b.velocity[j]) << angle << " " << j;
    }
}
