// Green's tensor of a spheroidal inclusion in an isotropic host.
#pragma once

#include "tensor/ti_tensor.hpp"

namespace tmatrix {

// The seven independent components of the Eshelby tensor of a spheroid with
// symmetry axis 3 in an isotropic host.
struct EshelbyComponents {
    double s1111, s1122, s1133, s3311, s3333, s2323, s1212;
};

// g = alpha (acos(alpha) - alpha sqrt(1 - alpha^2)) / (1 - alpha^2)^(3/2), the
// term of the closed form below that depends on the aspect ratio alone.
double closed_form_arc_term(double alpha);

// Closed-form Eshelby components of an oblate spheroid (aspect ratio alpha < 1,
// x3 the short axis) in a host of Poisson's ratio nu. Its 1/(alpha^2 - 1) terms
// cancel as alpha approaches 1, so it loses accuracy there.
EshelbyComponents oblate_eshelby_closed_form(double alpha, double nu);

// The same components for a nearly spherical oblate spheroid, from a power
// series in u = 1 - alpha^2 whose coefficients were derived symbolically, so
// that no cancellation occurs. Accurate to about 1e-15 relative for
// 1 - alpha < near_sphere_threshold.
EshelbyComponents oblate_eshelby_near_sphere(double alpha, double nu);

// The coefficients of those series: P and Q of each component in the order
// s1111, s1122, s1133, s3311, s3333, s2323, s1212, that of u^0 first.
struct NearSphereSeries {
    int terms;
    const double* p[7];
    const double* q[7];
};
const NearSphereSeries& near_sphere_series();

// Below this value of 1 - alpha the series replaces the closed form.
inline constexpr double near_sphere_threshold = 0.1;

// Eshelby components of a sphere.
EshelbyComponents sphere_eshelby(double nu);

// What the Eshelby components of a spheroid take from its aspect ratio
// alone, so that many hosts can share one evaluation: the series' P(u) and
// Q(u), or the closed form's arc term. eshelby_components(eshelby_shape(alpha),
// nu) gives the bits of the functions above; kind is 0 for a sphere, 1 for the
// series, 2 for the closed form and 3 for an aspect ratio none of them takes
// (prolate, not positive, NaN), whose components are NaN.
struct EshelbyShape {
    int kind = 3;
    double alpha = 0.0;
    double p[7]{}, q[7]{};
    double g = 0.0;
};
EshelbyShape eshelby_shape(double alpha);
// The series' terms (kind 1) for any alpha, whichever form eshelby_shape
// would choose.
EshelbyShape near_sphere_shape(double alpha);
EshelbyComponents eshelby_components(const EshelbyShape& shape, double nu);

// G = -S*S0, the negative of the polarization (Hill) tensor of a spheroid of
// aspect ratio alpha (axis-3 semi-axis over the equal axis-1 and axis-2
// semi-axes) in the isotropic host of stiffness c0 and compliance s0 = c0^-1.
// alpha < 1 is oblate, alpha == 1 a sphere; any other alpha (prolate, NaN)
// gives the zero tensor. Reads C11 and C44 of c0.
TiTensor spheroid_green_tensor(const TiTensor& c0, const TiTensor& s0, double alpha);

}  // namespace tmatrix
