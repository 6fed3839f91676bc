// The roots found so far by the verification, with multiplicity and origin.
//
// Two entries closer than merge_tolerance max(1, |s|) are one root.  The
// system is real, so its roots come in conjugate pairs: an entry whose
// imaginary part is within that tolerance is its own conjugate and is kept
// on the real axis (imaginary part exactly 0), and when entries merge into
// one multiple root, a cluster that holds a conjugate pair is the same
// real root.  Entries are kept in the order they were found (the search
// visits them in that order); every query is O(size).
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

namespace quor::certify {

constexpr double merge_tolerance = 1e-6;

// An open rectangle (x0, x1) x (y0, y1).
struct Rect {
    double x0, x1, y0, y1;
};

class KnownRoots {
public:
    std::vector<std::complex<double>> s;
    std::vector<std::int64_t> mult;
    std::vector<char> from_roots;

    std::size_t size() const noexcept { return s.size(); }
    // True when z is its own conjugate to the merge tolerance.
    static bool self_conjugate(std::complex<double> z) noexcept;
    // Index of the nearest entry within the merge tolerance of z (the first
    // of equally near ones), or -1.
    std::ptrdiff_t find(std::complex<double> z) const noexcept;
    // Adds z unless an entry is within the tolerance (then only its origin
    // is updated); true when it was added.  A self-conjugate z is stored as
    // real.
    bool add(std::complex<double> z, bool found_by_roots);
    // Indices of the entries strictly inside the rectangle.
    std::vector<std::size_t> inside(const Rect& box) const;
    // Their multiplicities summed.
    std::int64_t count_in(const Rect& box) const noexcept;
    // The members become the one root `keep` with multiplicity m; the
    // others are removed (the indices past them shift down).
    void merge(std::vector<std::size_t> members, std::size_t keep, std::int64_t m);
    // Sum of the multiplicities.
    std::int64_t total() const noexcept;
};

}  // namespace quor::certify
