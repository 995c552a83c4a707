#include "stress/pore_compliance.hpp"

#include <cmath>
#include <limits>

#include "tensor/green.hpp"

namespace tmatrix {

PoreCompliance spheroid_pore_compliance(double alpha, double k, double mu) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (!(alpha > 0.0 && alpha <= 1.0) || !(k > 0.0 && mu > 0.0) || !std::isfinite(k) || !std::isfinite(mu))
        return {nan, nan};
    const double nu = (3.0 * k - 2.0 * mu) / (2.0 * (3.0 * k + mu));
    EshelbyComponents s;
    if (alpha == 1.0) {
        s = sphere_eshelby(nu);
    } else {
        s = (1.0 - alpha < near_sphere_threshold) ? oblate_eshelby_near_sphere(alpha, nu)
                                                  : oblate_eshelby_closed_form(alpha, nu);
    }
    // A hydrostatic stress keeps the pore a spheroid: the strain inside has
    // e11 = e22 = x and e33 = z. (I - S) acting on (x, x, z) equals the far
    // strain (e, e, e) with e = -dP / (3 k); solved here per unit dP.
    const double e = -1.0 / (3.0 * k);
    const double a11 = 1.0 - s.s1111 - s.s1122;  // row of e11: the 11 and 22 columns together
    const double a13 = -s.s1133;
    const double a31 = -2.0 * s.s3311;
    const double a33 = 1.0 - s.s3333;
    const double det = a11 * a33 - a13 * a31;
    const double x = e * (a33 - a13) / det;
    const double z = e * (a11 - a31) / det;
    // Compliances are positive: the pore shrinks and flattens under load.
    return {-(2.0 * x + z), -(z - x)};
}

}  // namespace tmatrix
