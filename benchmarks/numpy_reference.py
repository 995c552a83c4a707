"""A plain vectorised NumPy evaluation of the T-matrix model, for comparison.

The same model as the compiled core, written the direct way: every sample's
tensors in stacked arrays (samples first), 3x3 normal blocks and shear
diagonals of Kelvin notation, np.linalg.inv for the block inverses, and the
closed-form Eshelby tensor for every aspect ratio (the core switches to a
series near the sphere). Isolated and connected pores, mixed orientation: the
connected share `connected` and the aligned share `aligned` of every family,
as the core's scenario 3 with shares (0.5, 0.25). Outputs are the exact
plane-wave velocities and attenuations of the complex stiffness and the
density.

Run:  .venv/bin/python benchmarks/numpy_reference.py   (checks a few samples against the core)
"""

import numpy as np

MILLIDARCY = 9.86923e-16  # m^2
VISCOSITY_SCALE = 0.01  # centipoise to the flow model's unit
RELAXATION_TIME = 1e-7  # s, squirt flow out of every family
SCENARIO_3 = (np.array([0.9, 0.1, 0.01]), np.array([0.8, 0.19, 0.01]))


def inverse(block, shear):
    return np.linalg.inv(block), 1.0 / shear


def projection(block, shear):
    """Isotropic part (Voigt average over orientations of the symmetry axis)."""
    a, b, c, d, e = block[..., 0, 0], block[..., 2, 2], block[..., 0, 1], block[..., 0, 2], shear[..., 0]
    mu = (7 * a + 2 * b - 5 * c - 4 * d + 6 * e) / 30
    lam = (a + b + 5 * c + 8 * d - 2 * e) / 15
    return isotropic(lam, mu)


def isotropic(lam, mu):
    block = lam[..., None, None] * np.ones((3, 3)) + 2 * mu[..., None, None] * np.eye(3)
    return block, 2 * mu[..., None] * np.ones(3)


def eshelby(alpha, nu):
    """Eshelby tensor of a spheroid (x3 the axis) in Kelvin form: block (n, 3, 3) and shear (n, 3)."""
    q, b = 1 - nu, 1 - 2 * nu
    if alpha == 1.0:
        s1122 = (5 * nu - 1) / (15 * q)
        s2323 = (4 - 5 * nu) / (15 * q)
        s1111 = s1122 + 2 * s2323
        s1133 = s3311 = s1122
        s3333, s1212 = s1111, s2323
    else:
        a2 = alpha * alpha
        d = a2 - 1
        g = alpha / (1 - a2) ** 1.5 * (np.arccos(alpha) - alpha * np.sqrt(1 - a2))
        s1111 = 3 / (8 * q) * a2 / d + (b - 9 / (4 * d)) * g / (4 * q)
        s1122 = (a2 / (2 * d) - (b + 3 / (4 * d)) * g) / (4 * q)
        s1133 = ((3 * a2 / d - b) / 2 * g - a2 / d) / (2 * q)
        s3311 = (-b - 1 / d + (b + 3 / (2 * d)) * g) / (2 * q)
        s3333 = (b + (3 * a2 - 1) / d - (b + 3 * a2 / d) * g) / (2 * q)
        s2323 = (b - (a2 + 1) / d - (b - 3 * (a2 + 1) / d) / 2 * g) / (4 * q)
        s1212 = (a2 / (2 * d) + (b - 3 / (4 * d)) * g) / (4 * q)
    block = np.stack([np.stack([s1111, s1122, s1133], -1), np.stack([s1122, s1111, s1133], -1),
                      np.stack([s3311, s3311, s3333], -1)], -2)
    return block, 2 * np.stack([s2323, s2323, s1212], -1)


def evaluate(mineral, fluid, phi, frequency, angle, aspect_ratios=SCENARIO_3[0], fractions=SCENARIO_3[1],
             connected=0.5, aligned=0.25):
    """Velocities, 1/Q (n, 3: qP, qSV, SH), density (n,) and stiffness (block, shear) of n samples."""
    k, mu, rho_m = mineral.T
    kf, rho_f, permeability, viscosity = fluid.T
    n = len(phi)

    # Families: the randomly oriented copy of each, then the aligned copy.
    alphas = np.concatenate([aspect_ratios, aspect_ratios])
    shares = np.concatenate([fractions * (1 - aligned), fractions * aligned])
    aligned_copy = np.arange(len(alphas)) >= len(aspect_ratios)
    con = (shares * connected) * phi[:, None]
    iso = ((1 - connected) * shares) * phi[:, None]
    con = np.where(con * phi[:, None] > alphas, 0.5 * alphas, con)  # flat pores hold only so much
    iso = np.where(iso * phi[:, None] > alphas, 0.5 * alphas, iso)

    # Host.
    vs = np.sqrt(mu / rho_m)
    vp = np.sqrt((mu * 4 / 3 + k) / rho_m)
    c0 = isotropic((vp ** 2 - 2 * vs ** 2) * rho_m, vs ** 2 * rho_m)
    s0 = inverse(*c0)
    k0 = c0[0][:, 0, 0] - rho_m * 4 / 3 * vs ** 2
    nu = (1.5 * k0 - c0[1][:, 0] / 2) / (c0[1][:, 0] / 2 + 3 * k0)

    def green(alpha):
        s_block, s_shear = eshelby(alpha, nu)
        return -s_block @ s0[0], -s_shear * s0[1]

    g_d = green(1.0)
    eye = np.eye(3)
    t_iso = (np.zeros((n, 3, 3)), np.zeros((n, 3)))
    t_dry, x_flow, xi = [], [], []
    for f, alpha in enumerate(alphas):
        g = green(alpha)
        # Isolated pores: t = C1 (I - G C1)^-1 with C1 = Cf - C0 (no fluid shear).
        c1 = kf[:, None, None] - c0[0]
        t = (c1 @ np.linalg.inv(eye - g[0] @ c1), -c0[1] / (1 + c0[1] * g[1]))
        if not aligned_copy[f]:
            t = projection(*t)
        t_iso = (t_iso[0] + iso[:, f, None, None] * t[0], t_iso[1] + iso[:, f, None] * t[1])
        # Dry pores: compliance Kd, T-matrix td and flow tensor X.
        kd = (np.linalg.inv(eye + g[0] @ c0[0]) @ s0[0], s0[1] / (c0[1] * g[1] + 1))
        td = (np.linalg.inv(g[0]) @ (kd[0] @ c0[0] - eye), (c0[1] * kd[1] - 1) / g[1])
        a, b = (td[0] @ s0[0]).sum(axis=2), (s0[0] @ td[0]).sum(axis=1)  # td S0 u and u^T S0 td
        x = (a[:, :, None] * b[:, None, :], np.zeros((n, 3)))
        if not aligned_copy[f]:
            td, x = projection(*td), projection(*x)
        t_dry.append(td)
        x_flow.append(x)
        xi.append(kd[0].sum(axis=(1, 2)))

    # Connected pores: squirt flow between the families and global flow.
    omega = 2 * np.pi * frequency
    kappa, eta = permeability * MILLIDARCY, viscosity * VISCOSITY_SCALE
    gamma = [kf * x + (1 - kf / k0) for x in xi]
    relax = [1 + 1j * omega * gm * RELAXATION_TIME for gm in gamma]
    z = [con[:, f] / relax[f] for f in range(len(alphas))]
    theta = kf / ((1 - kf / k0) * sum(z) + kf * sum(x * zf for x, zf in zip(xi, z))
                  - 1j * omega / vs ** 2 * (kappa / eta) * kf)
    w = sum(zf[:, None, None] * td[0] for zf, td in zip(z, t_dry))
    s = s0[0][:, 0, :].sum(axis=1)
    block, shear = t_iso[0].astype(complex), t_iso[1].astype(complex)
    for f in range(len(alphas)):
        td, x = t_dry[f], x_flow[f]
        coupling = (s ** 2 * theta)[:, None, None] * td[0].sum(axis=2)[:, :, None] * w.sum(axis=1)[:, None, :]
        unrelaxed = 1j * omega * RELAXATION_TIME * kf
        flow = (coupling + unrelaxed[:, None, None] * x[0]) / relax[f][:, None, None]
        block += con[:, f, None, None] * (td[0] + flow)
        shear += con[:, f, None] * (td[1] + unrelaxed[:, None] * x[1] / relax[f][:, None])  # no pressure coupling

    # Closure: C = C0 + T (I + G_d T)^-1.
    c_block = c0[0] + block @ np.linalg.inv(eye + g_d[0] @ block)
    c_shear = c0[1] + shear / (1 + g_d[1] * shear)

    phi_t = con.sum(axis=1) + iso.sum(axis=1)
    rho = (1 - phi_t) * rho_m + phi_t * rho_f
    velocity, inverse_q = plane_waves(c_block, c_shear, rho, angle)
    return dict(velocity=velocity, inverse_q=inverse_q, density=rho, stiffness=(c_block, c_shear))


def plane_waves(block, shear, rho, angle):
    """Exact qP, qSV, SH phase velocities and 1/Q of a TI medium at `angle` degrees from its axis."""
    t = np.radians(angle)
    s2, c2 = np.sin(t) ** 2, np.cos(t) ** 2
    c11, c33, c13 = block[:, 0, 0], block[:, 2, 2], block[:, 0, 2]
    c44, c66 = shear[:, 0] / 2, shear[:, 2] / 2  # Voigt values
    q = (c11 - c44) * s2 - (c33 - c44) * c2
    d = np.sqrt(q * q + 4 * (c13 + c44) ** 2 * s2 * c2)
    a = c11 * s2 + c33 * c2 + c44
    # qP is the coupled wave polarised closer to the wave normal: the root -d when Re(g conj(d)) < 0,
    # g = 2 n.Gamma.n - trace(Gamma).
    g = 4 * (c13 + c44) * s2 * c2 - q * (c2 - s2)
    minus_is_qp = (g * np.conj(d)).real < 0
    qp = np.where(minus_is_qp, (a - d) / 2, (a + d) / 2)
    qsv = np.where(minus_is_qp, (a + d) / 2, (a - d) / 2)
    moduli = np.stack([qp, qsv, c66 * s2 + c44 * c2], axis=1)
    velocity = 1 / np.sqrt(rho[:, None] / moduli).real
    return velocity, moduli.imag / moduli.real


def main():
    from tmatrix import _core

    rng = np.random.default_rng(7)
    n = 200
    mineral = np.column_stack([rng.uniform(30e9, 90e9, n), rng.uniform(20e9, 45e9, n), rng.uniform(2600, 2900, n)])
    fluid = np.column_stack([rng.uniform(0.5e9, 3e9, n), rng.uniform(700, 1100, n), 10 ** rng.uniform(-1, 3, n),
                             rng.uniform(0.2, 2, n)])
    phi, angle = rng.uniform(0.02, 0.3, n), rng.uniform(0, 90, n)
    worst = {}
    for frequency in (1.0, 1e3, 1e6):
        mine = evaluate(mineral, fluid, phi, frequency, angle)
        core = _core.compute(mineral, fluid, phi, np.full(n, 0.5), np.full(n, 0.25), angle, *SCENARIO_3,
                             np.array([frequency]), 1, False, True, True)
        stiffness = core["stiffness"][:, 0]
        pairs = {"velocity": (mine["velocity"], core["waves_velocity"][:, 0]),
                 "density": (mine["density"], core["density"]),
                 "stiffness block": (mine["stiffness"][0], stiffness[:, :3, :3]),
                 "stiffness shear": (mine["stiffness"][1], np.diagonal(stiffness[:, 3:, 3:], axis1=1, axis2=2))}
        for name, (a, b) in pairs.items():
            worst[name] = max(worst.get(name, 0.0), float(np.max(np.abs(a - b)) / np.max(np.abs(b))))
        # 1/Q is small: compared to the largest value.
        a, b = mine["inverse_q"], core["waves_inverse_q"][:, 0]
        worst["1/Q"] = max(worst.get("1/Q", 0.0), float(np.max(np.abs(a - b)) / np.max(np.abs(b))))
    for name, value in worst.items():
        print(f"{name:<16} largest difference from the core, relative to the largest value: {value:.2e}")
    if max(worst.values()) > 1e-9:
        raise SystemExit("the NumPy evaluation does not match the core")


if __name__ == "__main__":
    main()
