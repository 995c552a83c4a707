// How a dry spheroidal pore deforms when the confining pressure on its host rises.
#pragma once

#include <cstddef>

#include "tensor/green.hpp"

namespace tmatrix {

// The linear response of one empty spheroidal pore (symmetry axis 3, aspect
// ratio alpha = short over long semi-axis) in an isotropic host of bulk
// modulus k and shear modulus mu [Pa] to a rise dP of the hydrostatic stress
// far from it [Pa]: its volume changes by dV/V = -volume * dP and its aspect
// ratio by dalpha/alpha = -aspect * dP, both [1/Pa].
struct PoreCompliance {
    double volume;
    double aspect;
};

// Eshelby's solution for a cavity: the strain inside it is (I - S)^-1 times
// the strain far away, S the spheroid's Eshelby tensor (Toksoz, Cheng and
// Timur 1976). For a thin crack both compliances tend to
// 4 (1 - nu^2) / (pi E alpha), so that the crack closes at Walsh's pressure
// pi E alpha / (4 (1 - nu^2)); for a sphere volume = 1/k + 3/(4 mu) and
// aspect = 0. alpha must lie in (0, 1]; any other value (or a host that is
// not positive definite) gives NaN for both.
PoreCompliance spheroid_pore_compliance(double alpha, double k, double mu);

// The same from the terms of the pore's aspect ratio (eshelby_shape), which
// pores of one shape in many hosts share: the same bits.
PoreCompliance spheroid_pore_compliance(const EshelbyShape& shape, double k, double mu);

// The same for n pores: element i from alpha[i], k[i] and mu[i] into
// volume[i] and aspect[i]. Logs repeat hosts and pore sets from sample to
// sample (runs of one mineral, one set for all samples), so the last few
// distinct inputs are remembered and their results reused, bit for bit.
void spheroid_pore_compliances(const double* alpha, const double* k, const double* mu, std::size_t n,
                               double* volume, double* aspect);

}  // namespace tmatrix
