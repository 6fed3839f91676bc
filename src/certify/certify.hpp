// Certification of characteristic roots for varnel (count_roots,
// verified_roots): C++ on the core library, no Python.
#pragma once

namespace quor {}  // namespace quor
