#include "stress/pore_compliance.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "tensor/green.hpp"

namespace tmatrix {

PoreCompliance spheroid_pore_compliance(const EshelbyShape& shape, double k, double mu) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (shape.kind == 3 || !(k > 0.0 && mu > 0.0) || !std::isfinite(k) || !std::isfinite(mu)) return {nan, nan};
    const double nu = (3.0 * k - 2.0 * mu) / (2.0 * (3.0 * k + mu));
    const EshelbyComponents s = eshelby_components(shape, nu);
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

PoreCompliance spheroid_pore_compliance(double alpha, double k, double mu) {
    return spheroid_pore_compliance(eshelby_shape(alpha), k, mu);
}

void spheroid_pore_compliances(const double* alpha, const double* k, const double* mu, std::size_t n,
                               double* volume, double* aspect) {
    // A few pore families per sample: remember that many distinct inputs,
    // compared by their bits (NaN inputs included) so that a reuse can only
    // return what the computation would.
    struct Entry {
        double in[3];
        PoreCompliance out;
        bool used;
    };
    constexpr std::size_t slots = 8;
    std::array<Entry, slots> cache{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double in[3] = {alpha[i], k[i], mu[i]};
        const PoreCompliance* found = nullptr;
        for (const Entry& e : cache)
            if (e.used && std::memcmp(e.in, in, sizeof in) == 0) {
                found = &e.out;
                break;
            }
        PoreCompliance c;
        if (found != nullptr) {
            c = *found;
        } else {
            c = spheroid_pore_compliance(in[0], in[1], in[2]);
            Entry& slot = cache[next];
            std::memcpy(slot.in, in, sizeof in);
            slot.out = c;
            slot.used = true;
            next = (next + 1) % slots;
        }
        volume[i] = c.volume;
        aspect[i] = c.aspect;
    }
}

}  // namespace tmatrix
