// Per-family tensors of the connected pores, in the host of stiffness C0 and
// compliance S0. Every element is in the TI pattern; entries outside it are
// exactly 0.
#pragma once

#include "tensor/kelvin.hpp"

namespace tmatrix {

// Kd_n = (I + G_n C0)^-1 S0: the compliance of the empty (dry) pore of family n.
KelvinList dry_compliance_tensors(const KelvinMatrix& c0, const KelvinMatrix& s0, const KelvinList& g);

// td_n = G_n^-1 (Kd_n C0 - I): the T-matrix of the empty pore. A zero Green's
// tensor (aspect ratio above 1) gives non-finite entries.
KelvinList dry_tmatrices(const KelvinMatrix& c0, const KelvinList& g, const KelvinList& kd);

// X_n = (td_b S0_b u)(u^T S0_b td_b) on the normal block, u = (1, 1, 1): how
// the family's T-matrix responds to the pore-fluid pressure. Zero shear diagonal.
KelvinList flow_tensors(const KelvinList& td, const KelvinMatrix& s0);

// Orientation treatment: mode 0 projects every element to isotropy (random
// orientation), mode 1 projects the first half and copies the second (mixed),
// mode 2 copies (aligned); any other mode gives an empty list.
KelvinList orient_tensor_list(const KelvinList& list, int orientation_mode);

// The same, filling a caller's list (its storage is reused, so a warm list
// takes no new memory).
void dry_compliance_tensors(const KelvinMatrix& c0, const KelvinMatrix& s0, const KelvinList& g, KelvinList& kd);
void dry_tmatrices(const KelvinMatrix& c0, const KelvinList& g, const KelvinList& kd, KelvinList& td);
void flow_tensors(const KelvinList& td, const KelvinMatrix& s0, KelvinList& x);
void orient_tensor_list(const KelvinList& list, int orientation_mode, KelvinList& oriented);

}  // namespace tmatrix
