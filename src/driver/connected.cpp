#include "driver/connected.hpp"

namespace tmatrix {

namespace {

Eigen::Matrix3d block(const KelvinMatrix& m) { return m.topLeftCorner<3, 3>(); }

}  // namespace

void dry_compliance_tensors(const KelvinMatrix& c0, const KelvinMatrix& s0, const KelvinList& g, KelvinList& kd) {
    kd.clear();
    kd.reserve(g.size());
    const Eigen::Matrix3d c0_b = block(c0);
    const Eigen::Matrix3d s0_b = block(s0);
    for (const KelvinMatrix& gn : g) {
        KelvinMatrix k = KelvinMatrix::Zero();
        const Eigen::Matrix3d a = Eigen::Matrix3d::Identity() + block(gn) * c0_b;
        k.topLeftCorner<3, 3>() = cofactor_inverse(a) * s0_b;
        for (int d = 3; d < 6; ++d) k(d, d) = s0(d, d) / (c0(d, d) * gn(d, d) + 1.0);
        kd.push_back(k);
    }
}

void dry_tmatrices(const KelvinMatrix& c0, const KelvinList& g, const KelvinList& kd, KelvinList& td) {
    td.clear();
    td.reserve(g.size());
    const Eigen::Matrix3d c0_b = block(c0);
    for (std::size_t n = 0; n < g.size(); ++n) {
        KelvinMatrix t = KelvinMatrix::Zero();
        const Eigen::Matrix3d rhs = block(kd[n]) * c0_b - Eigen::Matrix3d::Identity();
        t.topLeftCorner<3, 3>() = cofactor_inverse(block(g[n])) * rhs;
        for (int d = 3; d < 6; ++d) t(d, d) = (c0(d, d) * kd[n](d, d) - 1.0) / g[n](d, d);
        td.push_back(t);
    }
}

void flow_tensors(const KelvinList& td, const KelvinMatrix& s0, KelvinList& x) {
    x.clear();
    x.reserve(td.size());
    const Eigen::Matrix3d s0_b = block(s0);
    for (const KelvinMatrix& tdn : td) {
        const Eigen::Matrix3d td_b = block(tdn);
        const Eigen::Vector3d a = (td_b * s0_b).rowwise().sum();
        const Eigen::RowVector3d b = (s0_b * td_b).colwise().sum();
        KelvinMatrix xn = KelvinMatrix::Zero();
        xn.topLeftCorner<3, 3>() = a * b;
        x.push_back(xn);
    }
}

void orient_tensor_list(const KelvinList& list, int orientation_mode, KelvinList& oriented) {
    oriented.clear();
    if (orientation_mode < 0 || orientation_mode > 2) return;
    oriented.reserve(list.size());
    // Mixed orientation: the first half of the lists is the randomly oriented
    // copy of the families, the second half the aligned copy.
    const std::size_t random_count =
        orientation_mode == 0 ? list.size() : (orientation_mode == 1 ? list.size() / 2 : 0);
    for (std::size_t n = 0; n < list.size(); ++n)
        oriented.push_back(n < random_count ? isotropic_projection(list[n]) : list[n]);
}

KelvinList dry_compliance_tensors(const KelvinMatrix& c0, const KelvinMatrix& s0, const KelvinList& g) {
    KelvinList kd;
    dry_compliance_tensors(c0, s0, g, kd);
    return kd;
}

KelvinList dry_tmatrices(const KelvinMatrix& c0, const KelvinList& g, const KelvinList& kd) {
    KelvinList td;
    dry_tmatrices(c0, g, kd, td);
    return td;
}

KelvinList flow_tensors(const KelvinList& td, const KelvinMatrix& s0) {
    KelvinList x;
    flow_tensors(td, s0, x);
    return x;
}

KelvinList orient_tensor_list(const KelvinList& list, int orientation_mode) {
    KelvinList oriented;
    orient_tensor_list(list, orientation_mode, oriented);
    return oriented;
}

}  // namespace tmatrix
