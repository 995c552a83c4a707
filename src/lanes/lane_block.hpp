// A block of samples evaluated together, one sample per SIMD lane.
//
// The block holds its inputs, intermediate tensors and results as arrays of
// lanes (structure of arrays). The lane kernels (lane_kernel.cpp) are
// compiled for several instruction sets and the best one the processor has is
// chosen at run time; they do, lane by lane, the very operations of the
// one-sample pipeline (driver/sample.cpp and the stages it calls), in the
// same order, so that each lane's result has the bits the one-sample
// pipeline gives. The few operations that are not single IEEE operations get
// the library's results too: complex division and square root by the
// library's own algorithms on operands of moderate size, x^4 by an exact
// product rounded once (the library's pow where that rounding is close to a
// tie), and the sines, cosines and arc cosines are evaluated by the library
// before the kernels run. A lane whose values leave that ground (a tensor
// that is not finite, a stiffness beyond 2^500, operands too large or too
// small for the inline forms) is flagged, and the caller recomputes that
// sample with the one-sample pipeline; NaN velocities of a finite stiffness
// (a square root of a negative number) are the same IEEE results in both and
// stay. A lane's result therefore depends only on its own
// sample: not on its position in the block, the other lanes, the block size,
// the instruction set or the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace tmatrix {

// Storage is sized for the widest target (eight doubles, AVX-512); narrower
// targets use the first lanes.
inline constexpr std::size_t max_lanes = 8;

using LaneArray = std::array<double, max_lanes>;

// A transversely isotropic tensor per lane: normal block row-major
// (normal[3 i + j] is entry (i, j)) and the shear diagonal.
struct LaneTensor {
    LaneArray normal[9];
    LaneArray shear[3];
};

struct ComplexLaneTensor {
    LaneTensor re, im;
};

// The polynomials P(u) and Q(u), u = 1 - alpha^2, of the near-sphere series
// of the seven Eshelby components, for the aspect ratios `alpha` (valid in
// the lanes that use the series).
struct LaneSeries {
    bool valid = false;
    LaneArray alpha{};
    LaneArray p[7]{}, q[7]{};
};

// One entry of the inclusion set (a family, or one orientation copy of it).
struct LaneEntry {
    LaneArray alpha{};          // aspect ratio [-]
    LaneArray fraction{};       // share of the porosity [-]
    // alpha (acos(alpha) - alpha sqrt(1 - alpha^2)) / (1 - alpha^2)^(3/2) of
    // the closed-form Eshelby tensor, where that form is used (else unread).
    LaneArray closed_form_g{};
    double relaxation_time = 0.0;  // [s]
    int orientation_kind = 0;      // 0 randomly oriented, 2 aligned
    std::size_t same_shape_as = 0; // an earlier entry with the same aspect ratios in every lane, or itself
    LaneSeries series;             // kept from block to block

    // Results of the frequency-independent stage.
    LaneArray connected{}, isolated{};  // capped concentrations
    LaneArray xi{};                     // sum of the dry compliance block
    LaneTensor g, td, x;                // Green's tensor; dry T-matrix and flow tensor, oriented
    LaneTensor td_raw, x_raw, t_raw;    // the dry tensors and isolated T-matrix before orientation
    LaneArray z_re{}, z_im{};           // scratch of the flow stage: the relaxed concentration
};

struct LaneBlock {
    std::size_t lanes = 0;  // lanes of the dispatched target
    int orientation_mode = 0;
    int connectivity_mode = 0;

    // Per-lane inputs.
    LaneArray bulk_modulus{}, shear_modulus{}, mineral_density{};
    LaneArray fluid_modulus{}, fluid_density{}, permeability{}, viscosity{};
    LaneArray porosity{}, connected_share{};
    LaneArray frequency{};  // of the frequency being finished [Hz]
    // Angle terms of the outputs, from the library: sin and cos of the angle
    // in radians, and sin of twice it.
    LaneArray sin_angle{}, cos_angle{}, sin_twice_angle{};
    std::vector<LaneEntry> entries;
    // True when the host, the aspect ratios and the modes are those of the
    // block prepared before: the host tensors, Green's tensors and dry
    // tensors it left are reused (the same numbers a fresh computation gives).
    bool reuse_host = false;

    // Frequency-independent results.
    LaneTensor c0, s0, g_d, t_iso;
    LaneArray vs{}, k0{};
    LaneArray host_ok{};  // 1 where the host stage stayed on the lanes' ground

    // Results per frequency.
    ComplexLaneTensor c_eff;
    LaneArray density{};
    LaneArray velocity[3]{};        // qP, qSV, SH as the compatibility module reduces them
    LaneArray wave_velocity[3]{};   // exact plane waves
    LaneArray wave_inverse_q[3]{};

    // 1 where the lane's results hold, 0 where the sample must be recomputed
    // by the one-sample pipeline. Set by prepare, narrowed by finish.
    LaneArray ok{};
};

// Lanes per block of the target the dispatch chose, and its name.
std::size_t lane_count();
const char* lane_target_name();

// The frequency-independent stage: concentrations, host, Green's tensors,
// the isolated T-matrix sum and the dry tensors of the connected pores.
void prepare_lane_block(LaneBlock& block);

// The stiffness at block.frequency, then the density, velocities and plane
// waves (those asked for).
void finish_lane_block(LaneBlock& block, bool velocities, bool waves);

// The instruction sets compiled in and runnable here, and forcing one (for
// tests and benchmarks; 0 restores the automatic choice).
std::vector<long long> lane_targets();
const char* lane_target_name(long long target);
void force_lane_target(long long target);

}  // namespace tmatrix
