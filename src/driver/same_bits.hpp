// Equality of doubles bit for bit: what decides whether tensors computed for
// one sample can serve the next. Unlike ==, it tells -0.0 from 0.0 (which can
// give different results) and lets a NaN equal itself.
#pragma once

#include <cstring>

namespace tmatrix {

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

}  // namespace tmatrix
