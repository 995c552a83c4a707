// The lane kernels, compiled once per instruction set (Highway's
// foreach_target re-includes this file) and dispatched at run time.
//
// Every function mirrors one of the one-sample pipeline, operation by
// operation and in its order of evaluation (a + b + c is (a + b) + c, and the
// products of Eigen's 3x3 matrices sum their third row as a0 b0 + (a1 b1 +
// a2 b2)): that is what keeps each lane's bits equal to a lone sample's. The
// build never contracts a*b + c into fused multiply-adds.
#include <cmath>
#include <cstring>
#include <limits>

#include "lanes/lane_block.hpp"
#include "tensor/green.hpp"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "lanes/lane_kernel.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace tmatrix {
namespace HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using D = hn::CappedTag<double, max_lanes>;
using V = hn::Vec<D>;
using M = hn::Mask<D>;

constexpr double four_thirds = 1.3333333333333333;
constexpr double millidarcy_to_m2 = 9.86923e-16;
constexpr double viscosity_scale = 0.01;
constexpr double two_pi = 6.283185307179586;

HWY_INLINE V k(double x) { return hn::Set(D(), x); }
HWY_INLINE V load(const LaneArray& a) { return hn::LoadU(D(), a.data()); }
HWY_INLINE void store(V v, LaneArray& a) { hn::StoreU(v, D(), a.data()); }

// ---- real TI tensors in registers

struct Ti {
    V n[9];  // row-major normal block
    V s[3];  // shear diagonal
};

HWY_INLINE Ti load(const LaneTensor& t) {
    Ti r;
    for (int i = 0; i < 9; ++i) r.n[i] = load(t.normal[i]);
    for (int i = 0; i < 3; ++i) r.s[i] = load(t.shear[i]);
    return r;
}

HWY_INLINE void store(const Ti& t, LaneTensor& out) {
    for (int i = 0; i < 9; ++i) store(t.n[i], out.normal[i]);
    for (int i = 0; i < 3; ++i) store(t.s[i], out.shear[i]);
}

HWY_INLINE M finite(const Ti& t) {
    M m = hn::IsFinite(t.s[0]);
    m = hn::And(m, hn::IsFinite(t.s[1]));
    m = hn::And(m, hn::IsFinite(t.s[2]));
    for (int i = 0; i < 9; ++i) m = hn::And(m, hn::IsFinite(t.n[i]));
    return m;
}

// Sums over the inner index left to right (block_product).
HWY_INLINE void block_product(const V* a, const V* b, V* p) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) p[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
}

// Eigen's 3x3 product: rows 0 and 1 left to right, row 2 as a0 b0 + (a1 b1 + a2 b2).
HWY_INLINE void eigen_product(const V* a, const V* b, V* p) {
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) p[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
    for (int j = 0; j < 3; ++j) p[6 + j] = a[6] * b[j] + (a[7] * b[3 + j] + a[8] * b[6 + j]);
}

HWY_INLINE void cofactor_inverse(const V* m, V* inv) {
    const V c1 = m[4] * m[8] - m[5] * m[7];
    const V c2 = m[7] * m[2] - m[8] * m[1];
    const V c3 = m[1] * m[5] - m[2] * m[4];
    const V det = c1 * m[0] + c2 * m[3] + c3 * m[6];
    const V invdet = k(1.0) / det;
    inv[0] = c1 * invdet;
    inv[1] = c2 * invdet;
    inv[2] = c3 * invdet;
    inv[3] = (m[5] * m[6] - m[3] * m[8]) * invdet;
    inv[4] = (m[0] * m[8] - m[2] * m[6]) * invdet;
    inv[5] = (m[3] * m[2] - m[0] * m[5]) * invdet;
    inv[6] = (m[3] * m[7] - m[6] * m[4]) * invdet;
    inv[7] = (m[6] * m[1] - m[0] * m[7]) * invdet;
    inv[8] = (m[0] * m[4] - m[3] * m[1]) * invdet;
}

HWY_INLINE void swap_rows(V* lu, int r1, int r2, M where) {
    for (int j = 0; j < 3; ++j) {
        const V a = lu[3 * r1 + j];
        const V b = lu[3 * r2 + j];
        lu[3 * r1 + j] = hn::IfThenElse(where, b, a);
        lu[3 * r2 + j] = hn::IfThenElse(where, a, b);
    }
}

// LU decomposition with partial pivoting (the first largest magnitude of the
// column; the row swap chosen per lane), a zero pivot skipped, then forward
// and back substitution column by column: lu_inverse.
HWY_INLINE void lu_inverse(const V* m, V* inv) {
    V lu[9];
    for (int i = 0; i < 9; ++i) lu[i] = m[i];
    V row_of[3] = {k(0.0), k(1.0), k(2.0)};
    for (int kk = 0; kk < 3; ++kk) {
        if (kk < 2) {
            // p = first row of the largest magnitude at or below kk.
            V biggest = hn::Abs(lu[3 * kk + kk]);
            V p = k(kk);
            for (int i = kk + 1; i < 3; ++i) {
                const V v = hn::Abs(lu[3 * i + kk]);
                const M larger = v > biggest;
                biggest = hn::IfThenElse(larger, v, biggest);
                p = hn::IfThenElse(larger, k(i), p);
            }
            for (int i = kk + 1; i < 3; ++i) {
                const M swap = p == k(i);
                if (hn::AllFalse(D(), swap)) continue;
                swap_rows(lu, kk, i, swap);
                const V a = row_of[kk];
                row_of[kk] = hn::IfThenElse(swap, row_of[i], a);
                row_of[i] = hn::IfThenElse(swap, a, row_of[i]);
            }
        }
        const V pivot = lu[3 * kk + kk];
        const M skip = pivot == k(0.0);
        for (int i = kk + 1; i < 3; ++i) {
            const V l = lu[3 * i + kk] / pivot;
            lu[3 * i + kk] = hn::IfThenElse(skip, lu[3 * i + kk], l);
            for (int j = kk + 1; j < 3; ++j)
                lu[3 * i + j] = hn::IfThenElse(skip, lu[3 * i + j], lu[3 * i + j] - l * lu[3 * kk + j]);
        }
    }
    for (int c = 0; c < 3; ++c) {
        V x[3];
        for (int i = 0; i < 3; ++i) {
            V v = hn::IfThenElse(row_of[i] == k(c), k(1.0), k(0.0));
            for (int j = 0; j < i; ++j) v = v - lu[3 * i + j] * x[j];
            x[i] = v;
        }
        for (int i = 2; i >= 0; --i) {
            V v = x[i];
            for (int j = i + 1; j < 3; ++j) v = v - lu[3 * i + j] * x[j];
            x[i] = v / lu[3 * i + i];
        }
        for (int i = 0; i < 3; ++i) inv[3 * i + c] = x[i];
    }
}

// ti_inverse of a finite tensor (the caller checks finiteness).
HWY_INLINE Ti ti_inverse(const Ti& t) {
    Ti r;
    lu_inverse(t.n, r.n);
    for (int d = 0; d < 3; ++d) r.s[d] = k(1.0) / t.s[d];
    return r;
}

HWY_INLINE Ti isotropic_projection(const Ti& t) {
    const V a = t.n[0], b = t.n[8], c = t.n[1], d = t.n[2], e = t.s[0];
    const V mu = (k(7.0) * a + k(2.0) * b - k(5.0) * c - k(4.0) * d + k(6.0) * e) / k(30.0);
    const V lambda = (a + b + k(5.0) * c + k(8.0) * d - k(2.0) * e) / k(15.0);
    Ti r;
    for (int i = 0; i < 9; ++i) r.n[i] = lambda;
    for (int i = 0; i < 3; ++i) {
        r.n[4 * i] = lambda + k(2.0) * mu;
        r.s[i] = k(2.0) * mu;
    }
    return r;
}

// ---- complex lanes

struct C {
    V re, im;
};

HWY_INLINE C operator+(C a, C b) { return {a.re + b.re, a.im + b.im}; }
HWY_INLINE C operator-(C a, C b) { return {a.re - b.re, a.im - b.im}; }
HWY_INLINE C operator*(C a, C b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
HWY_INLINE C operator*(V x, C a) { return {a.re * x, a.im * x}; }
HWY_INLINE C operator*(C a, V x) { return {a.re * x, a.im * x}; }
HWY_INLINE C operator/(C a, V x) { return {a.re / x, a.im / x}; }

// Zero, or a magnitude whose products and quotients with other such values
// stay normal and finite.
HWY_INLINE M moderate_or_zero(V x) {
    const V m = hn::Abs(x);
    return hn::Or(m == k(0.0), hn::And(m >= k(1e-150), m <= k(1e150)));
}

HWY_INLINE M moderate(V x) {
    const V m = hn::Abs(x);
    return hn::And(m >= k(1e-150), m <= k(1e150));
}

// The library's complex division (Smith's method), for operands of moderate
// size, where its scaling steps change nothing; other lanes are flagged. A
// denominator is prepared once for all the numerators it divides.
struct Divisor {
    M real_larger;  // |Re| >= |Im|
    V ratio, denom;
    M ok;
};

HWY_INLINE Divisor prepare_divisor(C den) {
    const V c = den.re, d = den.im;
    Divisor dv;
    dv.real_larger = hn::Abs(c) >= hn::Abs(d);
    const V big = hn::IfThenElse(dv.real_larger, c, d);
    const V small = hn::IfThenElse(dv.real_larger, d, c);
    dv.ratio = small / big;
    dv.denom = small * dv.ratio + big;
    // A ratio that underflows sends the library to another formula, which
    // gives the same bits when the smaller part is zero.
    dv.ok = hn::And(moderate(big), hn::Or(hn::Abs(dv.ratio) >= k(1e-150), small == k(0.0)));
    return dv;
}

HWY_INLINE C divide(C num, const Divisor& dv, M& ok) {
    const V a = num.re, b = num.im;
    const V x = hn::IfThenElse(dv.real_larger, b * dv.ratio + a, a * dv.ratio + b) / dv.denom;
    const V y = hn::IfThenElse(dv.real_larger, b - a * dv.ratio, b * dv.ratio - a) / dv.denom;
    ok = hn::And(ok, hn::And(dv.ok, hn::And(moderate_or_zero(a), moderate_or_zero(b))));
    return {x, y};
}

HWY_INLINE C divide(C num, C den, M& ok) { return divide(num, prepare_divisor(den), ok); }

// The library's hypot for moderate operands: the square root of the sum of
// squares, corrected by its rounding error (Borges' method).
HWY_INLINE V hypot_moderate(V x, V y) {
    const V ax0 = hn::Abs(x), ay0 = hn::Abs(y);
    const M swap = ax0 < ay0;
    const V ax = hn::IfThenElse(swap, ay0, ax0);
    const V ay = hn::IfThenElse(swap, ax0, ay0);
    V h = hn::Sqrt(ax * ax + ay * ay);
    const M near = h <= k(2.0) * ay;
    const V delta = h - hn::IfThenElse(near, ay, ax);
    const V t1 = hn::IfThenElse(near, ax * (k(2.0) * delta - ax), k(2.0) * delta * (ax - k(2.0) * ay));
    const V t2 = hn::IfThenElse(near, (delta - k(2.0) * (ax - ay)) * delta, (k(4.0) * delta - ay) * ay + delta * delta);
    return h - (t1 + t2) / (k(2.0) * h);
}

// The library's complex square root: exact on the real axis, and through
// hypot for moderate nonzero parts; other lanes are flagged.
HWY_INLINE C complex_sqrt(C z, M& ok) {
    const V x = z.re, y = z.im;
    const M on_axis = y == k(0.0);
    // On the real axis: sqrt(x) + 0i, or 0 + sqrt(-x) i with y's sign.
    const M negative = x < k(0.0);
    const V root = hn::Sqrt(hn::Abs(x));
    const V axis_re = hn::IfThenElse(negative, k(0.0), root);
    const V axis_im = hn::CopySign(hn::IfThenElse(negative, root, k(0.0)), y);
    if (hn::AllTrue(D(), on_axis)) {  // a real stiffness: every lane on the axis
        ok = hn::And(ok, hn::IsFinite(x));
        return {axis_re, axis_im};
    }
    // Off it.
    const V d = hypot_moderate(x, y);
    const M positive = x > k(0.0);
    const V big = hn::Sqrt(k(0.5) * hn::IfThenElse(positive, d + x, d - x));
    const V other = k(0.5) * (y / big);
    const V re = hn::IfThenElse(positive, big, hn::Abs(other));
    const V im = hn::CopySign(hn::IfThenElse(positive, other, big), y);
    ok = hn::And(ok, hn::Or(hn::And(on_axis, hn::IsFinite(x)), hn::And(moderate(x), moderate(y))));
    return {hn::IfThenElse(on_axis, axis_re, re), hn::IfThenElse(on_axis, axis_im, im)};
}

// x^4 rounded once: the exact square of x by Dekker's product, squared again
// as a double-double. The library's pow is within a few hundredths of an ulp
// of the exact power, so the two round alike unless the exact value sits
// close to a tie; those lanes take the library's pow.
HWY_INLINE void two_product(V a, V b, V& p, V& e) {
    const V split = k(134217729.0);  // 2^27 + 1
    p = a * b;
    V c = split * a;
    const V ah = c - (c - a);
    const V al = a - ah;
    c = split * b;
    const V bh = c - (c - b);
    const V bl = b - bh;
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

HWY_INLINE V fourth_power(V x, M& ok) {
    V h, l, p, e;
    two_product(x, x, h, l);
    two_product(h, h, p, e);
    const V t = e + k(2.0) * h * l;
    const V r = p + t;
    const V rest = (p - r) + t;
    // The ulp of r: its exponent bits alone, times 2^-52.
    const hn::RebindToUnsigned<D> du;
    const V exponent = hn::BitCast(D(), hn::And(hn::BitCast(du, r), hn::Set(du, 0x7FF0000000000000ull)));
    const V ulp = exponent * k(0x1p-52);
    const M near_tie = hn::Abs(rest) > k(0.45) * ulp;
    ok = hn::And(ok, hn::And(moderate(x), moderate(r)));
    if (hn::AllFalse(D(), near_tie)) return r;
    HWY_ALIGN double xs[max_lanes];
    HWY_ALIGN double rs[max_lanes];
    HWY_ALIGN double ties[max_lanes];
    hn::Store(x, D(), xs);
    hn::Store(r, D(), rs);
    hn::Store(hn::IfThenElseZero(near_tie, k(1.0)), D(), ties);
    for (std::size_t i = 0; i < hn::Lanes(D()); ++i)
        if (ties[i] != 0.0) rs[i] = std::pow(xs[i], 4.0);
    return hn::Load(D(), rs);
}

HWY_INLINE M finite(C z) { return hn::And(hn::IsFinite(z.re), hn::IsFinite(z.im)); }

// ---- Green's tensors

// Eshelby components of the one-sample code, per lane: the near-sphere
// series, the closed form (its arc cosine term from the caller), the sphere,
// or the zero tensor for other aspect ratios.
struct Eshelby {
    V s1111, s1122, s1133, s3311, s3333, s2323, s1212;
};

HWY_INLINE V horner(const double* c, int terms, V u) {
    V s = k(c[terms - 1]);
    for (int i = terms - 2; i >= 0; --i) s = s * u + k(c[i]);
    return s;
}

// The series' polynomials P(u) and Q(u) of each component depend on the
// aspect ratio alone: they are kept with the entry and recomputed only when
// its aspect ratios change.
HWY_INLINE void near_sphere_polynomials(V alpha, LaneSeries& out) {
    const NearSphereSeries& series = near_sphere_series();
    const V u = (k(1.0) - alpha) * (k(1.0) + alpha);
    for (int i = 0; i < 7; ++i) {
        store(horner(series.p[i], series.terms, u), out.p[i]);
        store(horner(series.q[i], series.terms, u), out.q[i]);
    }
    store(alpha, out.alpha);
    out.valid = true;
}

HWY_INLINE Eshelby near_sphere(const LaneSeries& polynomials, V nu) {
    const V b = k(1.0) - k(2.0) * nu;
    const V q = k(1.0) - nu;
    V c[7];
    for (int i = 0; i < 7; ++i) c[i] = (load(polynomials.p[i]) + b * load(polynomials.q[i])) / q;
    return {c[0], c[1], c[2], c[3], c[4], c[5], c[6]};
}

HWY_INLINE Eshelby closed_form(V alpha, V nu, V g) {
    const V q = k(1.0) - nu;
    const V B = k(1.0) - k(2.0) * nu;
    const V A = k(1.0) / (k(4.0) * q);
    const V F = k(1.0) / (k(2.0) * q);
    const V a2 = alpha * alpha;
    const V D2 = a2 - k(1.0);
    Eshelby s;
    s.s1111 = (k(3.0) / (k(8.0) * q)) * (a2 / D2) + A * (B - k(9.0) / (k(4.0) * D2)) * g;
    s.s1122 = A * (a2 / (k(2.0) * D2) - (B + k(3.0) / (k(4.0) * D2)) * g);
    s.s1133 = F * (((k(3.0) * a2 / D2 - B) / k(2.0)) * g - a2 / D2);
    s.s3311 = F * (hn::Neg(B) - k(1.0) / D2 + (B + k(3.0) / (k(2.0) * D2)) * g);
    s.s3333 = F * (B + (k(3.0) * a2 - k(1.0)) / D2 - (B + k(3.0) * a2 / D2) * g);
    s.s2323 = A * (B - (a2 + k(1.0)) / D2 - ((B - k(3.0) * (a2 + k(1.0)) / D2) / k(2.0)) * g);
    s.s1212 = A * (a2 / (k(2.0) * D2) + (B - k(3.0) / (k(4.0) * D2)) * g);
    return s;
}

HWY_INLINE Eshelby sphere(V nu) {
    const V o = k(15.0) * (k(1.0) - nu);
    Eshelby s;
    s.s1122 = (k(5.0) * nu - k(1.0)) / o;
    s.s1133 = s.s1122;
    s.s3311 = s.s1122;
    s.s1111 = (k(5.0) * nu - k(1.0)) / o + k(2.0) * (k(4.0) - k(5.0) * nu) / o;
    s.s3333 = s.s1111;
    s.s2323 = (k(4.0) - k(5.0) * nu) / o;
    s.s1212 = s.s2323;
    return s;
}

HWY_INLINE Eshelby select(M m, const Eshelby& a, const Eshelby& b) {
    return {hn::IfThenElse(m, a.s1111, b.s1111), hn::IfThenElse(m, a.s1122, b.s1122),
            hn::IfThenElse(m, a.s1133, b.s1133), hn::IfThenElse(m, a.s3311, b.s3311),
            hn::IfThenElse(m, a.s3333, b.s3333), hn::IfThenElse(m, a.s2323, b.s2323),
            hn::IfThenElse(m, a.s1212, b.s1212)};
}

HWY_INLINE Ti green_tensor(const Ti& c0, const Ti& s0, V alpha, V closed_g, LaneSeries* polynomials) {
    const V mu0 = c0.s[0] / k(2.0);
    const V k0 = c0.n[0] - k(four_thirds) * mu0;
    const V nu = (k(1.5) * k0 - mu0) / (mu0 + k(3.0) * k0);

    const M oblate = alpha < k(1.0);
    const M series = hn::And(oblate, (k(1.0) - alpha) < k(0.1));
    const M closed = hn::AndNot(series, oblate);
    const M round = alpha == k(1.0);
    Eshelby s{};
    bool any = false;
    if (!hn::AllFalse(D(), series)) {
        if (!polynomials->valid ||
            !hn::AllTrue(D(), hn::Or(hn::Not(series), load(polynomials->alpha) == alpha)))
            near_sphere_polynomials(alpha, *polynomials);
        s = near_sphere(*polynomials, nu);
        any = true;
    }
    if (!hn::AllFalse(D(), closed)) {
        const Eshelby c = closed_form(alpha, nu, closed_g);
        s = any ? select(closed, c, s) : c;
        any = true;
    }
    if (!hn::AllFalse(D(), round)) {
        const Eshelby c = sphere(nu);
        s = any ? select(round, c, s) : c;
    }
    const M defined = hn::Or(oblate, round);

    const V sk[9] = {s.s1111, s.s1122, s.s1133, s.s1122, s.s1111, s.s1133, s.s3311, s.s3311, s.s3333};
    Ti g;
    V p[9];
    block_product(sk, s0.n, p);
    for (int i = 0; i < 9; ++i) g.n[i] = hn::IfThenElseZero(defined, hn::Neg(p[i]));
    g.s[0] = hn::IfThenElseZero(defined, k(-2.0) * s.s2323 * s0.s[0]);
    g.s[1] = hn::IfThenElseZero(defined, k(-2.0) * s.s2323 * s0.s[1]);
    g.s[2] = hn::IfThenElseZero(defined, k(-2.0) * s.s1212 * s0.s[2]);
    return g;
}

// ---- isolated pores

// The T-matrix of an isolated pore, before the orientation average.
HWY_INLINE Ti isolated_tmatrix(const Ti& g, const Ti& c0, V kf) {
    V c1[9];
    for (int i = 0; i < 9; ++i) c1[i] = kf - c0.n[i];
    V gc1[9];
    block_product(g.n, c1, gc1);
    V m[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) m[3 * i + j] = k(i == j ? 1.0 : 0.0) - gc1[3 * i + j];
    V inv[9];
    cofactor_inverse(m, inv);
    Ti t;
    block_product(c1, inv, t.n);
    for (int d = 0; d < 3; ++d) t.s[d] = hn::Neg(c0.s[d]) / (k(1.0) + c0.s[d] * g.s[d]);
    return t;
}

HWY_INLINE Ti oriented(const Ti& t, int orientation_kind) {
    return orientation_kind != 2 ? isotropic_projection(t) : t;
}

// ---- connected pores

HWY_INLINE void dry_tensors(const Ti& c0, const Ti& s0, const Ti& g, Ti& td, Ti& x, V& xi) {
    // Kd = (I + G C0)^-1 S0
    V gc[9];
    eigen_product(g.n, c0.n, gc);
    V a[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a[3 * i + j] = k(i == j ? 1.0 : 0.0) + gc[3 * i + j];
    V a_inv[9];
    cofactor_inverse(a, a_inv);
    Ti kd;
    eigen_product(a_inv, s0.n, kd.n);
    for (int d = 0; d < 3; ++d) kd.s[d] = s0.s[d] / (c0.s[d] * g.s[d] + k(1.0));

    // td = G^-1 (Kd C0 - I)
    V kc[9];
    eigen_product(kd.n, c0.n, kc);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) kc[3 * i + j] = kc[3 * i + j] - k(i == j ? 1.0 : 0.0);
    V g_inv[9];
    cofactor_inverse(g.n, g_inv);
    eigen_product(g_inv, kc, td.n);
    for (int d = 0; d < 3; ++d) td.s[d] = (c0.s[d] * kd.s[d] - k(1.0)) / g.s[d];

    // X = (td S0 u)(u^T S0 td): row sums of td S0 as Eigen sums them
    // (a0 + (a1 + a2)), column sums of S0 td left to right.
    V ts[9], st[9];
    eigen_product(td.n, s0.n, ts);
    eigen_product(s0.n, td.n, st);
    V row[3], col[3];
    for (int i = 0; i < 3; ++i) row[i] = ts[3 * i] + (ts[3 * i + 1] + ts[3 * i + 2]);
    for (int j = 0; j < 3; ++j) col[j] = st[j] + st[3 + j] + st[6 + j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) x.n[3 * i + j] = row[i] * col[j];
    for (int d = 0; d < 3; ++d) x.s[d] = k(0.0);

    const V* m = kd.n;
    const V row0 = m[0] + m[1] + m[2];
    const V row1 = m[3] + m[4] + m[5];
    xi = row0 + row1 + m[6] + m[7] + m[8];
}

// ---- the frequency-independent stage

// The host stiffness (through its velocities), its compliance and moduli,
// the Green's tensors of the sphere and of every entry, and the dry tensors
// of the connected pores.
void prepare_host(LaneBlock& b) {
    const V bulk = load(b.bulk_modulus), shear = load(b.shear_modulus), rho = load(b.mineral_density);
    const std::size_t count = b.entries.size();
    const V vs = hn::Sqrt(shear / rho);
    const V vp = hn::Sqrt((shear * k(four_thirds) + bulk) / rho);
    const V vp2 = vp * vp;
    const V vs2 = vs * vs;
    Ti c0;
    for (int i = 0; i < 9; ++i) c0.n[i] = (vp2 - k(2.0) * vs2) * rho;
    for (int i = 0; i < 3; ++i) {
        c0.n[4 * i] = rho * vp2;
        c0.s[i] = k(2.0) * rho * vs2;
    }
    M ok = finite(c0);
    const Ti s0 = ti_inverse(c0);
    const V k0 = c0.n[0] - (rho * k(four_thirds)) * (vs * vs);
    LaneSeries unused;  // a sphere takes no series
    const Ti g_d = green_tensor(c0, s0, k(1.0), k(0.0), &unused);
    ok = hn::And(ok, hn::And(finite(s0), finite(g_d)));

    for (std::size_t n = 0; n < count; ++n) {
        LaneEntry& e = b.entries[n];
        if (e.same_shape_as != n) {
            e.g = b.entries[e.same_shape_as].g;
            continue;
        }
        const Ti g = green_tensor(c0, s0, load(e.alpha), load(e.closed_form_g), &e.series);
        ok = hn::And(ok, finite(g));
        store(g, e.g);
    }

    // The dry tensors of an entry that shares its aspect ratios with an
    // earlier one (the two orientation copies of a family) are that entry's,
    // oriented its own way.
    if (b.connectivity_mode != 0) {
        for (std::size_t n = 0; n < count; ++n) {
            LaneEntry& e = b.entries[n];
            Ti td, x;
            if (e.same_shape_as == n) {
                V xi;
                dry_tensors(c0, s0, load(e.g), td, x, xi);
                ok = hn::And(ok, hn::And(hn::And(finite(td), finite(x)), hn::IsFinite(xi)));
                store(td, e.td_raw);
                store(x, e.x_raw);
                store(xi, e.xi);
            } else {
                const LaneEntry& first = b.entries[e.same_shape_as];
                td = load(first.td_raw);
                x = load(first.x_raw);
                e.xi = first.xi;
            }
            store(oriented(td, e.orientation_kind), e.td);
            store(oriented(x, e.orientation_kind), e.x);
        }
    }

    store(c0, b.c0);
    store(s0, b.s0);
    store(g_d, b.g_d);
    store(vs, b.vs);
    store(k0, b.k0);
    store(hn::IfThenElseZero(ok, k(1.0)), b.host_ok);
}

void PrepareBlock(LaneBlock& b) {
    const V kf = load(b.fluid_modulus), phi = load(b.porosity), pc = load(b.connected_share);

    for (LaneEntry& e : b.entries) {
        const V f = load(e.fraction);
        const V alpha = load(e.alpha);
        V con = (f * pc) * phi;
        V iso = ((k(1.0) - pc) * f) * phi;
        con = hn::IfThenElse(con * phi > alpha, k(0.5) * alpha, con);
        iso = hn::IfThenElse(iso * phi > alpha, k(0.5) * alpha, iso);
        store(con, e.connected);
        store(iso, e.isolated);
    }

    if (!b.reuse_host) prepare_host(b);
    const Ti c0 = load(b.c0);
    M ok = load(b.host_ok) != k(0.0);

    Ti t_iso;
    for (int i = 0; i < 9; ++i) t_iso.n[i] = k(0.0);
    for (int i = 0; i < 3; ++i) t_iso.s[i] = k(0.0);
    if (b.connectivity_mode != 2) {
        for (std::size_t n = 0; n < b.entries.size(); ++n) {
            LaneEntry& e = b.entries[n];
            Ti raw;
            if (e.same_shape_as == n) {
                raw = isolated_tmatrix(load(e.g), c0, kf);
                store(raw, e.t_raw);
            } else {
                raw = load(b.entries[e.same_shape_as].t_raw);
            }
            const Ti t = oriented(raw, e.orientation_kind);
            ok = hn::And(ok, finite(t));
            const V w = load(e.isolated);
            for (int i = 0; i < 9; ++i) t_iso.n[i] = t_iso.n[i] + w * t.n[i];
            for (int i = 0; i < 3; ++i) t_iso.s[i] = t_iso.s[i] + w * t.s[i];
        }
    }

    ok = hn::And(ok, finite(t_iso));
    store(t_iso, b.t_iso);
    store(hn::IfThenElseZero(ok, k(1.0)), b.ok);
}

// ---- stiffness at one frequency

struct CTi {
    C n[9];
    C s[3];
};

HWY_INLINE M finite(const CTi& t) {
    M m = finite(t.s[0]);
    m = hn::And(m, finite(t.s[1]));
    m = hn::And(m, finite(t.s[2]));
    for (int i = 0; i < 9; ++i) m = hn::And(m, finite(t.n[i]));
    return m;
}

// C0 + T (I + G_d T)^-1 for isolated pores (real).
HWY_INLINE CTi isolated_closure(const Ti& c0, const Ti& g_d, const Ti& t, M& ok) {
    V gt[9];
    block_product(g_d.n, t.n, gt);
    Ti a;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) a.n[3 * i + j] = k(i == j ? 1.0 : 0.0) + gt[3 * i + j];
    for (int dd = 0; dd < 3; ++dd) a.s[dd] = k(1.0) + g_d.s[dd] * t.s[dd];
    M good = finite(a);
    const Ti inv = ti_inverse(a);
    V tp[9];
    block_product(t.n, inv.n, tp);
    CTi c;
    for (int i = 0; i < 9; ++i) c.n[i] = {c0.n[i] + tp[i], k(0.0)};
    for (int dd = 0; dd < 3; ++dd) c.s[dd] = {c0.s[dd] + t.s[dd] * inv.s[dd], k(0.0)};
    good = hn::And(good, hn::And(finite(c), finite(inv)));
    ok = hn::And(ok, good);
    return c;
}

HWY_INLINE C relaxation_factor(V omega, V gamma, double tau) { return {k(1.0), omega * gamma * k(tau)}; }

HWY_INLINE CTi flow_stiffness(LaneBlock& b, V omega, M& ok) {
    const Ti c0 = load(b.c0), s0 = load(b.s0), g_d = load(b.g_d), t_iso = load(b.t_iso);
    const V vs = load(b.vs), k0 = load(b.k0), kf = load(b.fluid_modulus);
    const V kappa = load(b.permeability) * k(millidarcy_to_m2);
    const V eta = load(b.viscosity) * k(viscosity_scale);
    const V r = k(1.0) - kf / k0;

    // Pressure coefficient theta.
    const V ku = omega / vs;
    const V ku2 = ku * ku;
    const V mobility = kappa / eta;
    C s1{k(0.0), k(0.0)}, s2{k(0.0), k(0.0)};
    for (LaneEntry& e : b.entries) {
        const V xi = load(e.xi);
        const V gamma = kf * xi + r;
        const C z = divide({load(e.connected), k(0.0)}, relaxation_factor(omega, gamma, e.relaxation_time), ok);
        store(z.re, e.z_re);  // the relaxed concentration, used again below
        store(z.im, e.z_im);
        s1 = s1 + z;
        s2 = s2 + xi * z;
    }
    const V global_flow = ((ku2 / omega) * mobility) * kf;
    const C denominator = ((k(1.0) - kf / k0) * s1 + kf * s2) - C{k(0.0), global_flow};
    const C theta = divide({kf, k(0.0)}, denominator, ok);

    // Relaxed dry sum W over the block.
    C w[9];
    for (int i = 0; i < 9; ++i) w[i] = {k(0.0), k(0.0)};
    for (const LaneEntry& e : b.entries) {
        const V v = load(e.connected);
        const M present = v != k(0.0);
        if (hn::AllFalse(D(), present)) continue;
        const C z{load(e.z_re), load(e.z_im)};
        for (int i = 0; i < 9; ++i) {
            const C sum = w[i] + z * load(e.td.normal[i]);
            w[i] = {hn::IfThenElse(present, sum.re, w[i].re), hn::IfThenElse(present, sum.im, w[i].im)};
        }
    }
    C w_col[3];
    for (int q = 0; q < 3; ++q) w_col[q] = w[q] + w[3 + q] + w[6 + q];
    const V s = s0.n[0] + s0.n[1] + s0.n[2];
    const V ss = s * s;

    CTi t;
    for (int i = 0; i < 9; ++i) t.n[i] = {t_iso.n[i], k(0.0)};
    for (int i = 0; i < 3; ++i) t.s[i] = {t_iso.s[i], k(0.0)};
    for (const LaneEntry& e : b.entries) {
        const V v = load(e.connected);
        const M present = v != k(0.0);
        if (hn::AllFalse(D(), present)) continue;
        const V gamma = kf * load(e.xi) + r;
        const Divisor den = prepare_divisor(relaxation_factor(omega, gamma, e.relaxation_time));
        const V flow_scale = (omega * k(e.relaxation_time)) * kf;
        const Ti td = load(e.td);
        V row[3];
        for (int p = 0; p < 3; ++p) row[p] = td.n[3 * p] + td.n[3 * p + 1] + td.n[3 * p + 2];
        M div_ok = ok;
        for (int p = 0; p < 3; ++p) {
            for (int q = 0; q < 3; ++q) {
                const C z_pq = (ss * row[p]) * w_col[q];
                const C numerator = theta * z_pq + C{k(0.0), flow_scale * load(e.x.normal[3 * p + q])};
                C tn = divide(numerator, den, div_ok);
                tn.re = tn.re + td.n[3 * p + q];
                const C sum = t.n[3 * p + q] + v * tn;
                t.n[3 * p + q] = {hn::IfThenElse(present, sum.re, t.n[3 * p + q].re),
                                  hn::IfThenElse(present, sum.im, t.n[3 * p + q].im)};
            }
        }
        for (int dd = 0; dd < 3; ++dd) {
            C tn = divide(C{k(0.0), flow_scale * load(e.x.shear[dd])}, den, div_ok);
            tn.re = tn.re + td.s[dd];
            const C sum = t.s[dd] + v * tn;
            t.s[dd] = {hn::IfThenElse(present, sum.re, t.s[dd].re), hn::IfThenElse(present, sum.im, t.s[dd].im)};
        }
        // A family without connected pores in a lane adds nothing there.
        ok = hn::And(ok, hn::Or(div_ok, hn::Not(present)));
    }
    ok = hn::And(ok, finite(t));

    // Closure T (I + G_d T)^-1.
    C a[9];
    for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q) {
            const C gt = g_d.n[3 * p] * t.n[q] + g_d.n[3 * p + 1] * t.n[3 + q] + g_d.n[3 * p + 2] * t.n[6 + q];
            a[3 * p + q] = {gt.re + k(p == q ? 1.0 : 0.0), gt.im};
        }
    }
    // Complex cofactor inverse.
    const C c1 = a[4] * a[8] - a[5] * a[7];
    const C c2 = a[7] * a[2] - a[8] * a[1];
    const C c3 = a[1] * a[5] - a[2] * a[4];
    const C det = c1 * a[0] + c2 * a[3] + c3 * a[6];
    const C invdet = divide({k(1.0), k(0.0)}, det, ok);
    C inv[9];
    inv[0] = c1 * invdet;
    inv[1] = c2 * invdet;
    inv[2] = c3 * invdet;
    inv[3] = (a[5] * a[6] - a[3] * a[8]) * invdet;
    inv[4] = (a[0] * a[8] - a[2] * a[6]) * invdet;
    inv[5] = (a[3] * a[2] - a[0] * a[5]) * invdet;
    inv[6] = (a[3] * a[7] - a[6] * a[4]) * invdet;
    inv[7] = (a[6] * a[1] - a[0] * a[7]) * invdet;
    inv[8] = (a[0] * a[4] - a[3] * a[1]) * invdet;

    CTi c;
    for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q) {
            const C m = t.n[3 * p] * inv[q] + t.n[3 * p + 1] * inv[3 + q] + t.n[3 * p + 2] * inv[6 + q];
            c.n[3 * p + q] = {c0.n[3 * p + q] + m.re, m.im};
        }
    }
    for (int dd = 0; dd < 3; ++dd) {
        C denominator = t.s[dd] * g_d.s[dd];
        denominator.re = denominator.re + k(1.0);
        const C m = divide(t.s[dd], denominator, ok);
        c.s[dd] = {c0.s[dd] + m.re, m.im};
    }
    return c;
}

// ---- outputs

// rho (1 / Re(1 / sqrt(z / d)))^2
HWY_INLINE V velocity_modulus(C z, V d, V rho, M& ok) {
    const C w = divide({k(1.0), k(0.0)}, complex_sqrt(z / d, ok), ok);
    const V v = k(1.0) / w.re;
    return rho * (v * v);
}

HWY_INLINE void reduced_velocities(const CTi& c, V rho, V sin_t, V cos_t, V sin_2t, V out[3], M& ok) {
    const V rho2 = rho + rho;
    const C C11 = c.n[0], C33 = c.n[8], C13 = c.n[2], C44 = c.s[0];
    const V c66 = velocity_modulus(c.s[2], rho2, rho, ok);
    const V c44 = velocity_modulus(C44, rho2, rho, ok);
    const V c33 = velocity_modulus(C33, rho, rho, ok);
    const V c11 = velocity_modulus(C11, rho, rho, ok);

    const C x = C13 + k(0.5) * C44;
    const C y = k(0.5) * (C11 - k(0.5) * C44) - k(0.5) * (C33 - k(0.5) * C44);
    const C s = x * x + y * y;
    const C v45 = complex_sqrt((k(0.5) * ((C33 + C11) + C44) + complex_sqrt(s, ok)) / rho2, ok);
    const V V45 = k(1.0) / divide({k(1.0), k(0.0)}, v45, ok).re;
    const V e = fourth_power(V45, ok) * (rho * rho * k(4.0)) - (V45 * V45 * rho2) * ((c11 + c33) + (c44 + c44)) +
                (c11 + c44) * (c33 + c44);
    const V c13 = hn::Sqrt(e) - c44;

    const V s2 = sin_t * sin_t;
    const V k2 = cos_t * cos_t;
    const V a = (k2 * c33 + s2 * c11) + c44;
    const V q = (c11 - c44) * s2 - k2 * (c33 - c44);
    const V p = (c13 + c44) * (c13 + c44);
    const V bb = sin_2t * sin_2t * p + q * q;
    const V h = hn::Sqrt(k(1.0) / rho2);
    out[0] = h * hn::Sqrt(a + hn::Sqrt(bb));
    out[1] = hn::Sqrt(a - hn::Sqrt(bb)) * h;
    out[2] = hn::Sqrt((s2 * c66 + k2 * c44) / rho);
}

HWY_INLINE void plane_waves(const CTi& ce, V rho, V sn, V cs, V velocity[3], V inverse_q[3], M& ok) {
    const V s2 = sn * sn;
    const V c2 = cs * cs;
    const C c11 = ce.n[0], c33 = ce.n[8], c13 = ce.n[2];
    const C c44 = k(0.5) * ce.s[0];
    const C c66 = k(0.5) * ce.s[2];
    const C q = (c11 - c44) * s2 - (c33 - c44) * c2;
    const C p = c13 + c44;
    const C dd = complex_sqrt(q * q + k(4.0) * p * p * (s2 * c2), ok);
    const C a = c11 * s2 + c33 * c2 + c44;
    // qP is the mode polarised closer to the wave normal
    // (quasi_p_is_minus_root in driver/outputs.cpp, step by step).
    const C plus = k(0.5) * (a + dd), minus = k(0.5) * (a - dd);
    const C g = (k(4.0) * p) * (s2 * c2) - q * (c2 - s2);
    const M swapped = g.re * dd.re + g.im * dd.im < k(0.0);
    const C qp{hn::IfThenElse(swapped, minus.re, plus.re), hn::IfThenElse(swapped, minus.im, plus.im)};
    const C qsv{hn::IfThenElse(swapped, plus.re, minus.re), hn::IfThenElse(swapped, plus.im, minus.im)};
    const C moduli[3] = {qp, qsv, c66 * s2 + c44 * c2};
    for (int j = 0; j < 3; ++j) {
        const C m = moduli[j];
        const M real = hn::And(m.re > k(0.0), rho > k(0.0));
        M root_ok = ok;
        const C root = complex_sqrt(divide({rho, k(0.0)}, m, root_ok), root_ok);
        ok = hn::And(ok, hn::Or(root_ok, hn::Not(real)));
        const V nan = k(std::numeric_limits<double>::quiet_NaN());
        velocity[j] = hn::IfThenElse(real, k(1.0) / root.re, nan);
        inverse_q[j] = hn::IfThenElse(real, m.im / m.re, nan);
    }
}

void FinishBlock(LaneBlock& b, bool velocities, bool waves) {
    M ok = load(b.ok) != k(0.0);
    CTi c;
    if (b.connectivity_mode == 0) {
        c = isolated_closure(load(b.c0), load(b.g_d), load(b.t_iso), ok);
    } else {
        c = flow_stiffness(b, k(two_pi) * load(b.frequency), ok);
    }
    // A finite stiffness whose entries stay below 2^500: the products of the
    // outputs stay finite, so the complex products never need the library's
    // recovery of infinities, and the one-sample code does not rescale the
    // plane waves' moduli.
    V largest = k(0.0);
    for (const C& m : c.n) largest = hn::Max(largest, hn::Max(hn::Abs(m.re), hn::Abs(m.im)));
    for (const C& m : c.s) largest = hn::Max(largest, hn::Max(hn::Abs(m.re), hn::Abs(m.im)));
    ok = hn::And(ok, hn::And(finite(c), largest <= k(0x1p500)));
    for (int i = 0; i < 9; ++i) {
        store(c.n[i].re, b.c_eff.re.normal[i]);
        store(c.n[i].im, b.c_eff.im.normal[i]);
    }
    for (int i = 0; i < 3; ++i) {
        store(c.s[i].re, b.c_eff.re.shear[i]);
        store(c.s[i].im, b.c_eff.im.shear[i]);
    }

    // Effective density: connected concentrations first, then isolated.
    V phi_t = k(0.0);
    if (b.connectivity_mode != 0)
        for (const LaneEntry& e : b.entries) phi_t = phi_t + load(e.connected);
    if (b.connectivity_mode != 2)
        for (const LaneEntry& e : b.entries) phi_t = phi_t + load(e.isolated);
    const V rho = (k(1.0) - phi_t) * load(b.mineral_density) + phi_t * load(b.fluid_density);
    store(rho, b.density);

    if (velocities) {
        V sin_t = k(0.0), cos_t = k(1.0), sin_2t = k(0.0);
        if (b.orientation_mode != 0) {
            sin_t = load(b.sin_angle);
            cos_t = load(b.cos_angle);
            sin_2t = load(b.sin_twice_angle);
        }
        V out[3];
        reduced_velocities(c, rho, sin_t, cos_t, sin_2t, out, ok);
        for (int j = 0; j < 3; ++j) store(out[j], b.velocity[j]);
    }
    if (waves) {
        V velocity[3], inverse_q[3];
        plane_waves(c, rho, load(b.sin_angle), load(b.cos_angle), velocity, inverse_q, ok);
        for (int j = 0; j < 3; ++j) {
            store(velocity[j], b.wave_velocity[j]);
            store(inverse_q[j], b.wave_inverse_q[j]);
        }
    }
    store(hn::IfThenElseZero(ok, k(1.0)), b.ok);
}

std::size_t LaneCount() { return hn::Lanes(D()); }
const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace
}  // namespace HWY_NAMESPACE
}  // namespace tmatrix
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tmatrix {

HWY_EXPORT(PrepareBlock);
HWY_EXPORT(FinishBlock);
HWY_EXPORT(LaneCount);
HWY_EXPORT(TargetName);

std::size_t lane_count() { return HWY_DYNAMIC_DISPATCH(LaneCount)(); }
const char* lane_target_name() { return HWY_DYNAMIC_DISPATCH(TargetName)(); }
void prepare_lane_block(LaneBlock& block) { HWY_DYNAMIC_DISPATCH(PrepareBlock)(block); }
void finish_lane_block(LaneBlock& block, bool velocities, bool waves) {
    HWY_DYNAMIC_DISPATCH(FinishBlock)(block, velocities, waves);
}

std::vector<long long> lane_targets() {
    std::vector<long long> targets;
    for (int64_t t : hwy::SupportedAndGeneratedTargets()) targets.push_back(static_cast<long long>(t));
    return targets;
}
const char* lane_target_name(long long target) { return hwy::TargetName(static_cast<int64_t>(target)); }
void force_lane_target(long long target) { hwy::SetSupportedTargetsForTest(static_cast<int64_t>(target)); }

}  // namespace tmatrix
#endif
