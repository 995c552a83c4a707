// Sample loops in SIMD lanes: samples are queued one by one and evaluated a
// block at a time (lanes/lane_block.hpp), then written to the caller's rows.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "driver/records.hpp"
#include "driver/sample.hpp"
#include "inclusions/inclusion_set.hpp"
#include "lanes/lane_block.hpp"

namespace tmatrix {

// Where results go. Sample i at frequency k (of m) is row r = i m + k:
// density[i * density_stride]; velocities[r * velocity_stride + 0..2] (qP,
// qSV, SH as the compatibility module reduces them); waves_velocity[3 r +
// 0..2] and waves_inverse_q[3 r + 0..2] (exact plane waves);
// stiffness[36 r + 6 row + column]. Null pointers (but the density) are not
// written.
struct RowSink {
    double* density = nullptr;
    std::size_t density_stride = 1;
    double* velocities = nullptr;
    std::size_t velocity_stride = 3;
    double* waves_velocity = nullptr;
    double* waves_inverse_q = nullptr;
    std::complex<double>* stiffness = nullptr;
};

// All rows of one sample by the one-sample pipeline (the reference the lanes
// reproduce, and the path of the samples they leave). Throws
// std::runtime_error at the first frequency that is not positive, with the
// rows of the frequencies before it written.
void compute_sample_rows(const InclusionSet& set, const MineralProperties& mineral, const FluidProperties& fluid,
                         double phi, const double* frequencies, std::size_t frequency_count, double angle,
                         const RowSink& sink, std::size_t index, SampleWorkspace& ws);

class LaneRunner {
public:
    LaneRunner(const RowSink& sink, std::size_t frequency_count);

    // Queues sample `index` with the inclusion set as it is now (the caller
    // may change the set afterwards) and its frequency_count frequencies.
    // A block is evaluated when it is full or the next sample's set has
    // another structure (number of entries, orientation or connectivity
    // mode). A sample with a frequency that is not positive is run alone
    // after the samples queued before it, so that it throws where the
    // one-sample loop throws.
    // same_set: the caller's set is unchanged since the sample it queued
    // before (no copy is taken then).
    void add(std::size_t index, const InclusionSet& set, const MineralProperties& mineral,
             const FluidProperties& fluid, double phi, const double* frequencies, double angle,
             bool same_set = false);

    // The set the next sample will be queued with, for the caller to build in
    // place (it is then queued with same_set): no copy of it per sample when
    // every sample has a set of its own. Its contents are unspecified until
    // the caller builds it.
    InclusionSet& set_for_next();

    // Evaluates the samples queued.
    void flush();

    // Counters: blocks evaluated, and samples the lanes left to the
    // one-sample pipeline.
    std::size_t blocks() const { return blocks_; }
    std::size_t fallbacks() const { return fallbacks_; }
    // Blocks whose host tensors were computed (the others reused those of
    // the block before: the same minerals and aspect ratios in every lane).
    std::size_t host_builds() const { return host_builds_; }

    // The one-sample pipeline's workspace (its tensors are reused while
    // the host and the shapes stay the same).
    SampleWorkspace& workspace() { return ws_; }

private:
    struct Queued {
        std::size_t index = 0;
        std::size_t set_slot = 0;  // in set_pool_
        MineralProperties mineral{};
        FluidProperties fluid{};
        double phi = 0.0;
        const double* frequencies = nullptr;
        double angle = 0.0;
    };

    void write_rows(std::size_t lane, std::size_t k, const Queued& q);
    bool same_host_as_before() const;
    void remember_host();

    RowSink sink_;
    std::size_t frequency_count_;
    std::size_t lanes_;
    std::size_t queued_ = 0;
    std::vector<Queued> queue_;
    // Copies of the sets of the queued samples, taken round-robin: a block
    // holds at most lanes_ samples, so the slot taken next is never one the
    // queued samples use.
    std::vector<InclusionSet> set_pool_;
    std::size_t current_slot_ = 0;
    bool has_current_set_ = false;
    LaneBlock block_;
    std::vector<unsigned char> failed_;
    // The last aspect ratio and angle whose library terms were computed.
    std::vector<double> memo_alpha_, memo_arc_term_;
    double memo_angle_ = 0.0;
    double memo_sin_ = 0.0, memo_cos_ = 1.0, memo_sin_twice_ = 0.0;
    bool angle_memo_valid_ = false;
    // What the host tensors the block holds were computed from.
    bool host_valid_ = false;
    int host_orientation_ = 0, host_connectivity_ = 0;
    LaneArray host_bulk_{}, host_shear_{}, host_density_{};
    std::vector<LaneArray> host_alpha_;
    std::size_t host_builds_ = 0;
    std::size_t blocks_ = 0;
    std::size_t fallbacks_ = 0;
    SampleWorkspace ws_;
};

}  // namespace tmatrix
