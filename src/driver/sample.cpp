#include "driver/sample.hpp"

#include <cmath>
#include <stdexcept>

#include "driver/connected.hpp"
#include "driver/outputs.hpp"
#include "flow/flow.hpp"
#include "tensor/green.hpp"
#include "tensor/isolated_tmatrix.hpp"

namespace tmatrix {

namespace {

constexpr double four_thirds = 1.3333333333333333;
constexpr double millidarcy_to_m2 = 9.86923e-16;  // permeability unit conversion
constexpr double viscosity_scale = 0.01;          // centipoise to the flow model's unit

struct Host {
    KelvinMatrix c0;  // stiffness
    KelvinMatrix s0;  // compliance
    double vs;        // shear velocity
};

// The host stiffness is built through its velocities, so that the moduli the
// flow model rebuilds from it are consistent with them.
Host host_medium(const MineralProperties& mineral) {
    const double rho = mineral.density;
    const double vs = std::sqrt(mineral.shear_modulus / rho);
    const double vp = std::sqrt((mineral.shear_modulus * four_thirds + mineral.bulk_modulus) / rho);
    const double vp2 = vp * vp;
    const double vs2 = vs * vs;
    Host host;
    host.c0 = KelvinMatrix::Zero();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) host.c0(i, j) = (vp2 - 2.0 * vs2) * rho;
        host.c0(i, i) = rho * vp2;
        host.c0(i + 3, i + 3) = 2.0 * rho * vs2;
    }
    host.s0 = kelvin_inverse(host.c0);
    host.vs = vs;
    return host;
}

// Orientation kind of entry n: in mixed orientation the first half of the
// entries is randomly oriented (kind 0) and the second half aligned (kind 2).
int orientation_kind(int orientation_mode, std::size_t n, std::size_t count) {
    if (orientation_mode == 1) return n < count / 2 ? 0 : aligned_orientation;
    return orientation_mode;
}

}  // namespace

SampleStiffness effective_stiffness(const InclusionSet& inclusions, const MineralProperties& mineral,
                                    const FluidProperties& fluid, double phi, double frequency) {
    if (0.0 >= frequency) throw std::runtime_error("T-Matrix frequency must be positive");
    const std::size_t count = inclusions.fractions.size();
    if (inclusions.aspect_ratios.size() != count || inclusions.relaxation_times.size() != count)
        throw std::logic_error("inclusion lists differ in length");
    const std::vector<double>& alpha = inclusions.aspect_ratios;

    SampleStiffness out;
    // Each family's share of the porosity splits into a connected and an
    // isolated concentration (volume fractions of the rock).
    const double pc = inclusions.per_inc_con;
    out.connected.reserve(count);
    out.isolated.reserve(count);
    for (double f : inclusions.fractions) {
        out.connected.push_back((f * pc) * phi);
        out.isolated.push_back(((1.0 - pc) * f) * phi);
    }
    // Concentration cap: a family of flat pores cannot hold more than its
    // aspect ratio allows. The test takes the product with phi once more.
    for (std::size_t n = 0; n < count; ++n)
        if (out.connected[n] * phi > alpha[n]) out.connected[n] = 0.5 * alpha[n];
    for (std::size_t n = 0; n < count; ++n)
        if (out.isolated[n] * phi > alpha[n]) out.isolated[n] = 0.5 * alpha[n];

    const Host host = host_medium(mineral);
    // The Green's tensor of a sphere describes the spatial distribution of
    // the inclusions.
    const KelvinMatrix g_d = spheroid_green_tensor(host.c0, host.s0, 1.0);

    const int connectivity = inclusions.connectivity_mode;
    KelvinList g;
    g.reserve(count);
    for (double a : alpha) g.push_back(spheroid_green_tensor(host.c0, host.s0, a));

    KelvinMatrix t_iso = KelvinMatrix::Zero();
    if (connectivity != 2) {
        for (std::size_t n = 0; n < count; ++n)
            accumulate_isolated_tmatrix(g[n], host.c0, t_iso, fluid.bulk_modulus,
                                        orientation_kind(inclusions.orientation_mode, n, count),
                                        out.isolated.data(), static_cast<int>(n));
    }

    if (connectivity == 0) {
        const KelvinMatrix a = KelvinMatrix::Identity() + g_d * t_iso;
        const KelvinMatrix c_eff = host.c0 + t_iso * kelvin_inverse(a);
        out.c_eff = c_eff.cast<std::complex<double>>();
        return out;
    }

    // Connected pores: dry tensors of each family, oriented like the isolated
    // sum, and the fluid-flow model at this frequency.
    const KelvinList kd = dry_compliance_tensors(host.c0, host.s0, g);
    const KelvinList td = dry_tmatrices(host.c0, g, kd);
    const KelvinList td_oriented = orient_tensor_list(td, inclusions.orientation_mode);
    const KelvinList x = flow_tensors(td, host.s0);
    const KelvinList x_oriented = orient_tensor_list(x, inclusions.orientation_mode);

    std::vector<double> xi;
    xi.reserve(count);
    for (const KelvinMatrix& k : kd) xi.push_back(k.topLeftCorner<3, 3>().sum());

    const double kf = fluid.bulk_modulus;
    const double k0 = host.c0(0, 0) - (mineral.density * four_thirds) * (host.vs * host.vs);
    const double r = 1.0 - kf / k0;
    std::vector<double> gamma;
    gamma.reserve(count);
    for (double xin : xi) gamma.push_back(kf * xin + r);

    const double kappa = fluid.permeability * millidarcy_to_m2;
    const double eta = fluid.viscosity * viscosity_scale;
    const FlowFamilies families{out.connected, gamma, xi, inclusions.relaxation_times};
    out.c_eff = ComplexKelvinMatrix::Zero();
    fluid_flow_stiffness(out.c_eff, families, host.vs, kappa, eta, k0, kf, host.c0, host.s0, t_iso, td_oriented,
                         x_oriented, g_d, frequency);
    return out;
}

SampleResult tmatrix_sample(const InclusionSet& inclusions, const MineralProperties& mineral,
                            const FluidProperties& fluid, double phi, double frequency, double angle) {
    const SampleStiffness s = effective_stiffness(inclusions, mineral, fluid, phi, frequency);
    return sample_outputs(s.c_eff, s.connected, s.isolated, inclusions.connectivity_mode,
                          inclusions.orientation_mode, mineral.density, fluid.density, angle);
}

}  // namespace tmatrix
