// Per-sample records of the rock model.
#pragma once

namespace tmatrix {

// The mineral host. Moduli and density in any consistent units (Pa and kg/m^3
// give velocities in m/s).
struct MineralProperties {
    double bulk_modulus;
    double shear_modulus;
    double density;
};

// The pore fluid. Permeability is in millidarcy; the viscosity is scaled by
// 0.01 before use, which takes centipoise to the flow model's unit.
struct FluidProperties {
    double bulk_modulus;
    double density;
    double permeability;
    double viscosity;
};

// Phase velocities at the requested angle from the symmetry axis, and the
// effective density of the saturated rock.
struct SampleResult {
    double qp_velocity;
    double qsv_velocity;
    double sh_velocity;
    double density;
};

}  // namespace tmatrix
