#include "tensor/kelvin.hpp"

namespace tmatrix {

KelvinMatrix isotropic_kelvin(double lambda, double mu) {
    KelvinMatrix c = KelvinMatrix::Zero();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) c(i, j) = lambda;
        c(i, i) = lambda + 2.0 * mu;
        c(i + 3, i + 3) = 2.0 * mu;
    }
    return c;
}

KelvinMatrix isotropic_projection(const KelvinMatrix& t) {
    const double a = t(0, 0);  // C11
    const double b = t(2, 2);  // C33
    const double c = t(0, 1);  // C12
    const double d = t(0, 2);  // C13
    const double e = t(3, 3);  // C44, Kelvin value 2*C2323
    // Voigt average over orientations of the symmetry axis; the weights on e
    // are those of the Kelvin value (a Voigt C44 would need twice them).
    const double mu_iso = (7.0 * a + 2.0 * b - 5.0 * c - 4.0 * d + 6.0 * e) / 30.0;
    const double lambda_iso = (a + b + 5.0 * c + 8.0 * d - 2.0 * e) / 15.0;
    return isotropic_kelvin(lambda_iso, mu_iso);
}

KelvinMatrix kelvin_inverse(const KelvinMatrix& a) {
    return a.partialPivLu().inverse();
}

namespace {

template <typename Matrix3>
Matrix3 cofactor_inverse_impl(const Matrix3& m) {
    using Scalar = typename Matrix3::Scalar;
    // Cofactors of the first column; the determinant is their product sum with
    // that column, and a single reciprocal scales the whole adjugate.
    const Scalar c1 = m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1);
    const Scalar c2 = m(2, 1) * m(0, 2) - m(2, 2) * m(0, 1);
    const Scalar c3 = m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1);
    const Scalar det = c1 * m(0, 0) + c2 * m(1, 0) + c3 * m(2, 0);
    const Scalar invdet = Scalar(1.0) / det;
    Matrix3 inv;
    inv(0, 0) = c1 * invdet;
    inv(0, 1) = c2 * invdet;
    inv(0, 2) = c3 * invdet;
    inv(1, 0) = (m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2)) * invdet;
    inv(1, 1) = (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) * invdet;
    inv(1, 2) = (m(1, 0) * m(0, 2) - m(0, 0) * m(1, 2)) * invdet;
    inv(2, 0) = (m(1, 0) * m(2, 1) - m(2, 0) * m(1, 1)) * invdet;
    inv(2, 1) = (m(2, 0) * m(0, 1) - m(0, 0) * m(2, 1)) * invdet;
    inv(2, 2) = (m(0, 0) * m(1, 1) - m(1, 0) * m(0, 1)) * invdet;
    return inv;
}

}  // namespace

Eigen::Matrix3d cofactor_inverse(const Eigen::Matrix3d& m) { return cofactor_inverse_impl(m); }
Eigen::Matrix3cd cofactor_inverse(const Eigen::Matrix3cd& m) { return cofactor_inverse_impl(m); }

}  // namespace tmatrix
