#include "driver/lane_runner.hpp"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "driver/outputs.hpp"
#include "driver/same_bits.hpp"
#include "tensor/green.hpp"
#include "tensor/isolated_tmatrix.hpp"

namespace tmatrix {

namespace {

constexpr double pi = 3.141592653589793;

// Orientation kind of entry n (see the one-sample pipeline).
int orientation_kind(int orientation_mode, std::size_t n, std::size_t count) {
    if (orientation_mode == 1) return n < count / 2 ? 0 : aligned_orientation;
    return orientation_mode;
}

bool uses_closed_form(double alpha) { return alpha < 1.0 && !(1.0 - alpha < near_sphere_threshold); }

}  // namespace

void compute_sample_rows(const InclusionSet& set, const MineralProperties& mineral, const FluidProperties& fluid,
                         double phi, const double* frequencies, std::size_t frequency_count, double angle,
                         const RowSink& sink, std::size_t index, SampleWorkspace& ws) {
    for (std::size_t k = 0; k < frequency_count; ++k) {
        const std::size_t row = index * frequency_count + k;
        // Without connected pores the stiffness does not depend on frequency:
        // form it once per sample (every frequency is still checked).
        if (k == 0 || set.connectivity_mode != 0)
            effective_stiffness(set, mineral, fluid, phi, frequencies[k], ws);
        else if (0.0 >= frequencies[k])
            throw std::runtime_error("T-Matrix frequency must be positive");
        if (k == 0)
            sink.density[index * sink.density_stride] =
                effective_density(ws.connected, ws.isolated, set.connectivity_mode, mineral.density, fluid.density);
        if (sink.velocities != nullptr) {
            const SampleResult r = sample_outputs(ws.c_eff, ws.connected, ws.isolated, set.connectivity_mode,
                                                  set.orientation_mode, mineral.density, fluid.density, angle);
            double* v = sink.velocities + row * sink.velocity_stride;
            v[0] = r.qp_velocity;
            v[1] = r.qsv_velocity;
            v[2] = r.sh_velocity;
        }
        if (sink.waves_velocity != nullptr || sink.waves_inverse_q != nullptr) {
            const PlaneWaves w =
                exact_plane_waves(ws.c_eff, sink.density[index * sink.density_stride], angle);
            for (int j = 0; j < 3; ++j) {
                if (sink.waves_velocity != nullptr) sink.waves_velocity[3 * row + j] = w.velocity[j];
                if (sink.waves_inverse_q != nullptr) sink.waves_inverse_q[3 * row + j] = w.inverse_q[j];
            }
        }
        if (sink.stiffness != nullptr) {
            std::complex<double>* s = sink.stiffness + 36 * row;
            const ComplexKelvinMatrix c_eff = effective_stiffness_matrix(ws);
            for (int r = 0; r < 6; ++r)
                for (int c = 0; c < 6; ++c) s[6 * r + c] = c_eff(r, c);
        }
    }
}

LaneRunner::LaneRunner(const RowSink& sink, std::size_t frequency_count)
    : sink_(sink), frequency_count_(frequency_count), lanes_(lane_count()) {
    if (lanes_ == 0 || lanes_ > max_lanes) throw std::logic_error("lane count out of range");
    queue_.resize(lanes_);
    set_pool_.resize(lanes_ + 1);
    failed_.assign(lanes_, 0);
    block_.lanes = lanes_;
}

void LaneRunner::add(std::size_t index, const InclusionSet& set, const MineralProperties& mineral,
                     const FluidProperties& fluid, double phi, const double* frequencies, double angle,
                     bool same_set) {
    for (std::size_t k = 0; k < frequency_count_; ++k) {
        if (0.0 >= frequencies[k]) {
            flush();
            compute_sample_rows(set, mineral, fluid, phi, frequencies, frequency_count_, angle, sink_, index, ws_);
            return;  // not reached: the sample throws
        }
    }
    if (set.aspect_ratios.size() != set.fractions.size() || set.relaxation_times.size() != set.fractions.size())
        throw std::logic_error("inclusion lists differ in length");
    if (queued_ > 0) {
        const InclusionSet& first = set_pool_[queue_[0].set_slot];
        if (first.fractions.size() != set.fractions.size() || first.orientation_mode != set.orientation_mode ||
            first.connectivity_mode != set.connectivity_mode)
            flush();
    }
    Queued& q = queue_[queued_];
    q.index = index;
    if (!same_set || !has_current_set_) {
        current_slot_ = (current_slot_ + 1) % set_pool_.size();
        set_pool_[current_slot_] = set;  // into storage the pool already holds once warm
        has_current_set_ = true;
    }
    q.set_slot = current_slot_;
    q.mineral = mineral;
    q.fluid = fluid;
    q.phi = phi;
    q.frequencies = frequencies;
    q.angle = angle;
    if (++queued_ == lanes_) flush();
}

InclusionSet& LaneRunner::set_for_next() {
    current_slot_ = (current_slot_ + 1) % set_pool_.size();
    has_current_set_ = true;
    return set_pool_[current_slot_];
}

void LaneRunner::write_rows(std::size_t lane, std::size_t k, const Queued& q) {
    const LaneBlock& b = block_;
    const std::size_t row = q.index * frequency_count_ + k;
    if (k == 0) sink_.density[q.index * sink_.density_stride] = b.density[lane];
    if (sink_.velocities != nullptr) {
        double* v = sink_.velocities + row * sink_.velocity_stride;
        for (int j = 0; j < 3; ++j) v[j] = b.velocity[j][lane];
    }
    for (int j = 0; j < 3; ++j) {
        if (sink_.waves_velocity != nullptr) sink_.waves_velocity[3 * row + j] = b.wave_velocity[j][lane];
        if (sink_.waves_inverse_q != nullptr) sink_.waves_inverse_q[3 * row + j] = b.wave_inverse_q[j][lane];
    }
    if (sink_.stiffness != nullptr) {
        // The TI pattern, exact zeros elsewhere.
        std::complex<double>* s = sink_.stiffness + 36 * row;
        for (int e = 0; e < 36; ++e) s[e] = 0.0;
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j)
                s[6 * i + j] = {b.c_eff.re.normal[3 * i + j][lane], b.c_eff.im.normal[3 * i + j][lane]};
            s[6 * (i + 3) + i + 3] = {b.c_eff.re.shear[i][lane], b.c_eff.im.shear[i][lane]};
        }
    }
}

bool LaneRunner::same_host_as_before() const {
    const LaneBlock& b = block_;
    const std::size_t bytes = lanes_ * sizeof(double);
    if (!host_valid_ || host_orientation_ != b.orientation_mode || host_connectivity_ != b.connectivity_mode ||
        host_alpha_.size() != b.entries.size())
        return false;
    if (std::memcmp(host_bulk_.data(), b.bulk_modulus.data(), bytes) != 0 ||
        std::memcmp(host_shear_.data(), b.shear_modulus.data(), bytes) != 0 ||
        std::memcmp(host_density_.data(), b.mineral_density.data(), bytes) != 0)
        return false;
    for (std::size_t n = 0; n < b.entries.size(); ++n)
        if (std::memcmp(host_alpha_[n].data(), b.entries[n].alpha.data(), bytes) != 0) return false;
    return true;
}

void LaneRunner::remember_host() {
    const LaneBlock& b = block_;
    host_orientation_ = b.orientation_mode;
    host_connectivity_ = b.connectivity_mode;
    host_bulk_ = b.bulk_modulus;
    host_shear_ = b.shear_modulus;
    host_density_ = b.mineral_density;
    host_alpha_.resize(b.entries.size());
    for (std::size_t n = 0; n < b.entries.size(); ++n) host_alpha_[n] = b.entries[n].alpha;
    host_valid_ = true;
}

void LaneRunner::flush() {
    const std::size_t filled = queued_;
    if (filled == 0) return;
    queued_ = 0;
    LaneBlock& b = block_;
    const InclusionSet& first = set_pool_[queue_[0].set_slot];
    const std::size_t count = first.fractions.size();
    b.orientation_mode = first.orientation_mode;
    b.connectivity_mode = first.connectivity_mode;
    if (b.entries.size() != count) b.entries.resize(count);

    // Lanes past the queued samples repeat the last one: they run through
    // the same operations and their results are not written.
    for (std::size_t l = 0; l < lanes_; ++l) {
        const Queued& q = queue_[l < filled ? l : filled - 1];
        const InclusionSet& set = set_pool_[q.set_slot];
        b.bulk_modulus[l] = q.mineral.bulk_modulus;
        b.shear_modulus[l] = q.mineral.shear_modulus;
        b.mineral_density[l] = q.mineral.density;
        b.fluid_modulus[l] = q.fluid.bulk_modulus;
        b.fluid_density[l] = q.fluid.density;
        b.permeability[l] = q.fluid.permeability;
        b.viscosity[l] = q.fluid.viscosity;
        b.porosity[l] = q.phi;
        b.connected_share[l] = set.per_inc_con;
        if (!angle_memo_valid_ || !same_bits(q.angle, memo_angle_)) {
            const double theta = (q.angle * pi) / 180.0;
            memo_angle_ = q.angle;
            memo_sin_ = std::sin(theta);
            memo_cos_ = std::cos(theta);
            memo_sin_twice_ = std::sin(theta + theta);
            angle_memo_valid_ = true;
        }
        b.sin_angle[l] = memo_sin_;
        b.cos_angle[l] = memo_cos_;
        b.sin_twice_angle[l] = memo_sin_twice_;
        for (std::size_t n = 0; n < count; ++n) {
            LaneEntry& e = b.entries[n];
            e.alpha[l] = set.aspect_ratios[n];
            e.fraction[l] = set.fractions[n];
        }
    }
    if (memo_alpha_.size() != count) {
        memo_alpha_.assign(count, std::nan(""));
        memo_arc_term_.assign(count, 0.0);
    }
    for (std::size_t n = 0; n < count; ++n) {
        LaneEntry& e = b.entries[n];
        e.relaxation_time = first.relaxation_times[n];
        e.orientation_kind = orientation_kind(first.orientation_mode, n, count);
        e.same_shape_as = n;
        for (std::size_t m = 0; m < n; ++m) {
            if (std::memcmp(b.entries[m].alpha.data(), e.alpha.data(), lanes_ * sizeof(double)) == 0) {
                e.same_shape_as = m;
                break;
            }
        }
        if (e.same_shape_as != n) continue;
        for (std::size_t l = 0; l < lanes_; ++l) {
            const double alpha = e.alpha[l];
            if (!uses_closed_form(alpha)) {
                e.closed_form_g[l] = 0.0;
                continue;
            }
            if (!same_bits(alpha, memo_alpha_[n])) {
                memo_alpha_[n] = alpha;
                memo_arc_term_[n] = closed_form_arc_term(alpha);
            }
            e.closed_form_g[l] = memo_arc_term_[n];
        }
    }

    b.reuse_host = same_host_as_before();
    prepare_lane_block(b);
    if (!b.reuse_host) {
        remember_host();
        ++host_builds_;
    }
    for (std::size_t l = 0; l < filled; ++l) failed_[l] = b.ok[l] == 0.0;
    const bool velocities = sink_.velocities != nullptr;
    const bool waves = sink_.waves_velocity != nullptr || sink_.waves_inverse_q != nullptr;
    for (std::size_t k = 0; k < frequency_count_; ++k) {
        if (k == 0 || b.connectivity_mode != 0) {
            for (std::size_t l = 0; l < lanes_; ++l) b.frequency[l] = queue_[l < filled ? l : filled - 1].frequencies[k];
            const LaneArray prepared = b.ok;
            finish_lane_block(b, velocities, waves);
            for (std::size_t l = 0; l < filled; ++l) failed_[l] |= b.ok[l] == 0.0;
            b.ok = prepared;
        }
        for (std::size_t l = 0; l < filled; ++l)
            if (!failed_[l]) write_rows(l, k, queue_[l]);
    }
    ++blocks_;
    for (std::size_t l = 0; l < filled; ++l) {
        if (!failed_[l]) continue;
        const Queued& q = queue_[l];
        compute_sample_rows(set_pool_[q.set_slot], q.mineral, q.fluid, q.phi, q.frequencies, frequency_count_, q.angle, sink_,
                            q.index, ws_);
        ++fallbacks_;
    }
}

}  // namespace tmatrix
