#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>

#include "flow/complex_divide.hpp"

using tmatrix::ComplexDivisor;
using tmatrix::ieee_divide;
using Complex = std::complex<double>;

namespace {

bool same_bits(Complex a, Complex b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// The inline path must give the library's IEEE division bit for bit: draw
// operands over the whole exponent range, with zeros, ones, signed zeros and
// denominators whose imaginary part is negligible (as relaxation factors at
// low frequency are).
TEST(ComplexDivide, EqualsLibraryDivisionBitForBit) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent(-320.0, 320.0), unit(0.0, 1.0);
    auto draw = [&]() {
        const double r = unit(rng);
        if (r < 0.04) return 0.0;
        if (r < 0.06) return -0.0;
        if (r < 0.1) return 1.0;
        const double v = std::pow(10.0, exponent(rng));
        return unit(rng) < 0.5 ? -v : v;
    };
    for (int i = 0; i < 2000000; ++i) {
        const Complex num(draw(), draw());
        Complex den(draw(), draw());
        if (i % 3 == 0) den = Complex(1.0, den.imag() * 1e-200);
        const Complex expected = num / den;
        ASSERT_TRUE(same_bits(ieee_divide(num, den), expected))
            << num << " / " << den << " gave " << ieee_divide(num, den) << ", library " << expected;
    }
}

TEST(ComplexDivide, NonFiniteOperandsFollowTheLibrary) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Complex cases[][2] = {{{1.0, 2.0}, {0.0, 0.0}},  {{inf, 1.0}, {1.0, 1e-3}}, {{1.0, 1.0}, {inf, nan}},
                                {{nan, 0.0}, {1.0, 0.5}},  {{2.0, 3.0}, {nan, inf}},  {{0.0, 0.0}, {0.0, 0.0}}};
    for (const auto& c : cases) {
        const Complex got = ieee_divide(c[0], c[1]);
        const Complex expected = c[0] / c[1];
        EXPECT_TRUE(same_bits(got, expected) || (std::isnan(got.real()) && std::isnan(expected.real()) &&
                                                 std::isnan(got.imag()) && std::isnan(expected.imag())))
            << c[0] << " / " << c[1];
    }
    // Division by zero recovers an infinite result rather than NaN.
    EXPECT_TRUE(std::isinf(std::abs(ieee_divide({1.0, 2.0}, {0.0, 0.0}))));
}

TEST(ComplexDivide, PreparedDivisorReusedForManyNumerators) {
    const ComplexDivisor d(Complex(1.0, 3.1e-5));
    for (double a : {0.0, 1.0, -2.5e9, 7e-12})
        for (double b : {0.0, -1.0, 4.2e10})
            EXPECT_TRUE(same_bits(d.divide({a, b}), Complex(a, b) / Complex(1.0, 3.1e-5)));
}
