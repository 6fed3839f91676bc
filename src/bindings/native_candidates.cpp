// Candidates for varnel (filled in by issue 20: LAPACK candidates, a pencil export and refinement from given eigenvalues).
#include "bindings/native_parts.hpp"

void bind_candidates(nanobind::module_& m) { (void)m; }
