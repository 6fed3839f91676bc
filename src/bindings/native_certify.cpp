// Certification for varnel: bindings of src/certify (evaluation of det M,
// the argument walk, the box search, Newton from starts, multiplicity test).
#include "bindings/native_parts.hpp"

namespace nb = nanobind;

void bind_certify(nb::module_& m) { (void)m; }
