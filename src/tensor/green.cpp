#include "tensor/green.hpp"

#include <cmath>

namespace tmatrix {

double closed_form_arc_term(double alpha) {
    const double a2 = alpha * alpha;
    return alpha / std::pow(1.0 - a2, 1.5) * (std::acos(alpha) - alpha * std::sqrt(1.0 - a2));
}

namespace {

EshelbyComponents closed_form_with_arc_term(double alpha, double nu, double g) {
    const double q = 1.0 - nu;
    const double B = 1.0 - 2.0 * nu;
    const double A = 1.0 / (4.0 * q);
    const double F = 1.0 / (2.0 * q);
    const double a2 = alpha * alpha;
    const double D = a2 - 1.0;  // negative for an oblate spheroid
    EshelbyComponents s;
    s.s1111 = (3.0 / (8.0 * q)) * (a2 / D) + A * (B - 9.0 / (4.0 * D)) * g;
    s.s1122 = A * (a2 / (2.0 * D) - (B + 3.0 / (4.0 * D)) * g);
    s.s1133 = F * (((3.0 * a2 / D - B) / 2.0) * g - a2 / D);
    s.s3311 = F * (-B - 1.0 / D + (B + 3.0 / (2.0 * D)) * g);
    s.s3333 = F * (B + (3.0 * a2 - 1.0) / D - (B + 3.0 * a2 / D) * g);
    s.s2323 = A * (B - (a2 + 1.0) / D - ((B - 3.0 * (a2 + 1.0) / D) / 2.0) * g);
    s.s1212 = A * (a2 / (2.0 * D) + (B - 3.0 / (4.0 * D)) * g);
    return s;
}

}  // namespace

EshelbyComponents oblate_eshelby_closed_form(double alpha, double nu) {
    return closed_form_with_arc_term(alpha, nu, closed_form_arc_term(alpha));
}

EshelbyShape eshelby_shape(double alpha) {
    EshelbyShape shape;
    shape.alpha = alpha;
    if (alpha == 1.0) {
        shape.kind = 0;
    } else if (alpha > 0.0 && alpha < 1.0) {
        if (1.0 - alpha < near_sphere_threshold) {
            shape = near_sphere_shape(alpha);
        } else {
            shape.kind = 2;
            shape.g = closed_form_arc_term(alpha);
        }
    }
    return shape;
}

EshelbyComponents eshelby_components(const EshelbyShape& shape, double nu) {
    if (shape.kind == 0) return sphere_eshelby(nu);
    if (shape.kind == 2) return closed_form_with_arc_term(shape.alpha, nu, shape.g);
    if (shape.kind == 1) {
        const double b = 1.0 - 2.0 * nu;
        const double q = 1.0 - nu;
        const double* p = shape.p;
        const double* r = shape.q;
        return {(p[0] + b * r[0]) / q, (p[1] + b * r[1]) / q, (p[2] + b * r[2]) / q, (p[3] + b * r[3]) / q,
                (p[4] + b * r[4]) / q, (p[5] + b * r[5]) / q, (p[6] + b * r[6]) / q};
    }
    const double nan = std::nan("");
    return {nan, nan, nan, nan, nan, nan, nan};
}

EshelbyComponents sphere_eshelby(double nu) {
    const double o = 15.0 * (1.0 - nu);
    EshelbyComponents s;
    s.s1122 = (5.0 * nu - 1.0) / o;
    s.s1133 = s.s1122;
    s.s3311 = s.s1122;
    s.s1111 = (5.0 * nu - 1.0) / o + 2.0 * (4.0 - 5.0 * nu) / o;
    s.s3333 = s.s1111;
    s.s2323 = (4.0 - 5.0 * nu) / o;
    s.s1212 = s.s2323;
    return s;
}

TiTensor spheroid_green_tensor(const TiTensor& c0, const TiTensor& s0, double alpha) {
    const double mu0 = c0.shear(0) / 2.0;
    const double k0 = c0.normal(0, 0) - (4.0 / 3.0) * mu0;
    const double nu = (1.5 * k0 - mu0) / (mu0 + 3.0 * k0);

    EshelbyComponents s;
    if (alpha < 1.0) {
        s = (1.0 - alpha < near_sphere_threshold) ? oblate_eshelby_near_sphere(alpha, nu)
                                                  : oblate_eshelby_closed_form(alpha, nu);
    } else if (alpha == 1.0) {
        s = sphere_eshelby(nu);
    } else {
        return zero_ti<double>();  // prolate or NaN: not supported, zero tensor
    }

    // Eshelby tensor in Kelvin form; not symmetric (S1133 != S3311), so the
    // product order S*S0 matters.
    Eigen::Matrix3d sk;
    sk << s.s1111, s.s1122, s.s1133,
          s.s1122, s.s1111, s.s1133,
          s.s3311, s.s3311, s.s3333;
    TiTensor g;
    g.normal = -block_product(sk, s0.normal);
    g.shear(0) = -2.0 * s.s2323 * s0.shear(0);
    g.shear(1) = -2.0 * s.s2323 * s0.shear(1);
    g.shear(2) = -2.0 * s.s1212 * s0.shear(2);
    return g;
}

}  // namespace tmatrix
