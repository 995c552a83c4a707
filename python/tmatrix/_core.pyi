"""Type stubs of the compiled batch core ``tmatrix._core``."""

from typing import Dict, Tuple, Union

import numpy as np
import numpy.typing as npt

def compute(
    mineral: npt.ArrayLike,
    fluid: npt.ArrayLike,
    porosity: npt.ArrayLike,
    connected: npt.ArrayLike,
    aligned: npt.ArrayLike,
    angle: npt.ArrayLike,
    aspect_ratios: npt.ArrayLike,
    fractions: npt.ArrayLike,
    frequency: npt.ArrayLike,
    threads: int,
    reduced: bool,
    waves: bool,
    stiffness: bool,
) -> Dict[str, npt.NDArray[np.generic]]:
    """Run the T-matrix model for n samples at m frequencies each.

    mineral (n, 3): bulk modulus [Pa], shear modulus [Pa], density [kg/m^3];
    fluid (n, 4): bulk modulus [Pa], density [kg/m^3], permeability [mD],
    viscosity [cP]; porosity, connected, aligned (n,) [-]; angle (n,) [deg];
    aspect_ratios, fractions [-]: the k pore families, each (k,) for one set
    for all samples or (n, k) for one set per sample (either may be per
    sample while the other is shared; ValueError for any other shape or
    unequal k); frequency (m,) shared or (n, m) per sample [Hz], positive
    (RuntimeError otherwise); threads: worker threads, 0 for all cores.

    Returns 'density' (n,) [kg/m^3]; with reduced=True 'velocities'
    (n, m, 3) [m/s] as _tmatrix reduces them; with waves=True
    'waves_velocity' (n, m, 3) [m/s] and 'waves_inverse_q' (n, m, 3) [-], the
    exact plane waves (qP, qSV, SH) of the complex stiffness; with
    stiffness=True 'stiffness' (n, m, 6, 6) complex [Pa] in Kelvin notation.
    """

def scenario_shapes(scenario: int) -> Tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Aspect ratios and porosity fractions of built-in scenario 1 to 4 (any other number means 1)."""

def simd_target() -> Dict[str, Union[str, int]]:
    """The instruction set the sample loops run on, chosen at run time, and the samples per block.

    A dict with 'instruction_set' (for example 'AVX2', 'AVX3' for AVX-512) and 'lanes'. Every instruction set
    gives the same results, bit for bit.
    """
