// Complex division with the results of the standard library's IEEE complex
// division, bit for bit, at a fraction of its cost on the common path.
//
// The library division (Smith's method with scaling and the recovery of
// infinite results) is a function call with many range tests. For operands
// whose magnitudes keep every intermediate product and quotient normal, its
// scaling steps are exact powers of two and its result is Smith's formula
// below; those operands take the inline path, everything else the library.
#pragma once

#include <cmath>
#include <complex>

namespace tmatrix {

namespace detail {

// Zero, or a magnitude whose products with another such value, and their
// quotients by the denominator's larger part, stay normal and finite.
inline bool moderate_or_zero(double x) {
    const double m = std::fabs(x);
    return m == 0.0 || (m >= 1e-150 && m <= 1e150);
}

}  // namespace detail

// A denominator prepared once for several divisions (the relaxation factor
// of a pore family divides twelve entries).
class ComplexDivisor {
public:
    explicit ComplexDivisor(std::complex<double> den) : den_(den) {
        const double c = den.real(), d = den.imag();
        if (std::fabs(c) >= std::fabs(d) && std::fabs(c) >= 1e-150 && std::fabs(c) <= 1e150) {
            ratio_ = d / c;
            // A ratio that underflows sends the library to another formula.
            fast_ = d == 0.0 || std::fabs(ratio_) >= 1e-150;
            denom_ = (d * ratio_) + c;
        }
    }

    std::complex<double> divide(std::complex<double> num) const {
        const double a = num.real(), b = num.imag();
        if (fast_ && detail::moderate_or_zero(a) && detail::moderate_or_zero(b))
            return {((b * ratio_) + a) / denom_, (b - (a * ratio_)) / denom_};
        return num / den_;
    }

private:
    std::complex<double> den_;
    double ratio_ = 0.0;
    double denom_ = 1.0;
    bool fast_ = false;
};

inline std::complex<double> ieee_divide(std::complex<double> num, std::complex<double> den) {
    return ComplexDivisor(den).divide(num);
}

}  // namespace tmatrix
