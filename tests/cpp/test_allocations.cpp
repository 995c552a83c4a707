// Heap allocations of the sample loops. Counted by interposing malloc, which
// both operator new and Eigen's aligned storage end in; built only without
// sanitizers, which interpose malloc themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <complex>
#include <cstddef>
#include <vector>

#include "driver/batch.hpp"

extern "C" void* __libc_malloc(std::size_t size);

namespace {
std::atomic<long> allocations{0};
}

extern "C" void* malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

using namespace tmatrix;

namespace {

struct Samples {
    std::vector<double> mineral, fluid, phi, out;
    explicit Samples(std::size_t n) {
        // A different mineral in every sample, so nothing is reused between
        // samples but the storage.
        for (std::size_t i = 0; i < n; ++i) {
            mineral.insert(mineral.end(), {60e9 + 1e6 * double(i), 30e9, 2700.0});
            fluid.insert(fluid.end(), {2.7e9, 1050.0, 100.0, 1.0});
            phi.push_back(0.01 + 0.25 * double(i % 17) / 17.0);
        }
        out.resize(4 * n);
    }
};

long scenario_call_allocations(std::size_t n, int scenario, double con, double any) {
    Samples s(n);
    const long before = allocations.load();
    compute_scenario_samples({s.out.data(), s.out.size()}, static_cast<std::uint32_t>(n),
                             {s.mineral.data(), s.mineral.size()}, {s.fluid.data(), s.fluid.size()},
                             {s.phi.data(), s.phi.size()}, scenario, 50.0, 30.0, con, any);
    return allocations.load() - before;
}

long explicit_call_allocations(std::size_t n) {
    Samples s(n);
    const std::vector<double> alpha{0.9, 0.1, 0.01}, v{0.8, 0.19, 0.01}, con{0.5}, any{0.25};
    const std::vector<std::int32_t> counts{3};
    const long before = allocations.load();
    compute_explicit_samples({s.out.data(), s.out.size()}, static_cast<std::uint32_t>(n),
                             {s.mineral.data(), s.mineral.size()}, {s.fluid.data(), s.fluid.size()},
                             {s.phi.data(), s.phi.size()}, {alpha.data(), alpha.size()}, {v.data(), v.size()},
                             {counts.data(), counts.size()}, 1, 50.0, 30.0, {con.data(), 1}, {any.data(), 1}, 1);
    return allocations.load() - before;
}

// The batch core with a set of pore shapes of its own in every sample, and
// shares that switch the orientation and connectivity modes (so the sets
// change length), on the calling thread.
long batch_call_allocations(std::size_t n) {
    Samples s(n);
    std::vector<double> alpha, v, con, any, angle(n, 30.0);
    const double shares[][2] = {{0.5, 0.25}, {0.0, 0.0}, {1.0, 1.0}, {0.2, 0.9}};
    for (std::size_t i = 0; i < n; ++i) {
        alpha.insert(alpha.end(), {0.9, 0.1 - 1e-5 * double(i), 0.01});
        v.insert(v.end(), {0.8, 0.19, 0.01 + 1e-6 * double(i)});
        con.push_back(shares[i % 4][0]);
        any.push_back(shares[i % 4][1]);
    }
    std::vector<double> density(n), velocities(6 * n), waves(6 * n), inverse_q(6 * n);
    std::vector<std::complex<double>> stiffness(72 * n);
    const double frequencies[] = {10.0, 1e5};
    BatchSamples samples;
    samples.count = n;
    samples.mineral = s.mineral.data();
    samples.fluid = s.fluid.data();
    samples.porosity = s.phi.data();
    samples.connected = con.data();
    samples.aligned = any.data();
    samples.angle = angle.data();
    const PoreShapes shapes{alpha.data(), v.data(), 3, 3, 3};
    const BatchOutputs outputs{density.data(), velocities.data(), waves.data(), inverse_q.data(), stiffness.data()};
    const long before = allocations.load();
    compute_batch(samples, shapes, frequencies, 2, 0, outputs, 1);
    return allocations.load() - before;
}

}  // namespace

// The allocations of a call do not grow with its number of samples: the
// loop allocates nothing per sample once its storage is warm (a few hundred
// samples warm every slot of a block, whatever the lane count).
TEST(SampleLoop, NoAllocationPerSample) {
    const double shares[][2] = {{0.0, 0.0}, {0.5, 0.25}, {1.0, 1.0}, {0.0, 1.0}};
    for (const auto& sh : shares) {
        const long few = scenario_call_allocations(200, 3, sh[0], sh[1]);
        const long many = scenario_call_allocations(2000, 3, sh[0], sh[1]);
        EXPECT_GT(few, 0);
        EXPECT_EQ(many, few) << "shares " << sh[0] << ", " << sh[1];
    }
    EXPECT_EQ(explicit_call_allocations(2000), explicit_call_allocations(200));
    EXPECT_EQ(batch_call_allocations(2000), batch_call_allocations(200));
}
