#include "tensor/isolated_tmatrix.hpp"

namespace tmatrix {

KelvinMatrix isolated_tmatrix(const KelvinMatrix& g, const KelvinMatrix& c0, double kf, int orientation_mode) {
    KelvinMatrix t = KelvinMatrix::Zero();

    // Normal block: the fluid's stiffness is kf in every normal entry.
    Eigen::Matrix3d c1;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) c1(i, j) = kf - c0(i, j);

    // G*C1 inside the inverse and C1 outside it: t = C1 (I - G C1)^-1, which
    // is symmetric whenever G and C0 are.
    Eigen::Matrix3d m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m(i, j) = (i == j ? 1.0 : 0.0) - (g(i, 0) * c1(0, j) + g(i, 1) * c1(1, j) + g(i, 2) * c1(2, j));
    const Eigen::Matrix3d minv = cofactor_inverse(m);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            t(i, j) = c1(i, 0) * minv(0, j) + c1(i, 1) * minv(1, j) + c1(i, 2) * minv(2, j);

    // Shear diagonal: the fluid carries no shear, so C1 = -C0 there.
    for (int d = 3; d < 6; ++d) t(d, d) = -c0(d, d) / (1.0 + c0(d, d) * g(d, d));

    if (orientation_mode != aligned_orientation) t = isotropic_projection(t);
    return t;
}

void add_weighted_tmatrix(KelvinMatrix& acc, const KelvinMatrix& t, double w) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) acc(i, j) += w * t(i, j);
    for (int d = 3; d < 6; ++d) acc(d, d) += w * t(d, d);
}

void accumulate_isolated_tmatrix(const KelvinMatrix& g, const KelvinMatrix& c0, KelvinMatrix& acc, double kf,
                                 int orientation_mode, const double* concentrations, int index) {
    add_weighted_tmatrix(acc, isolated_tmatrix(g, c0, kf, orientation_mode), concentrations[index]);
}

}  // namespace tmatrix
