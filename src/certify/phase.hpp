// The phase of det M(s) and the logarithmic derivative of det M at a point.
//
// What the argument principle needs from a point s is the phase
// p = det M(s) / |det M(s)| (never |det M| itself, whose size over- or
// underflows easily) and g = (log det M)'(s) = trace(M(s)^{-1} M'(s)), which
// tells how fast that phase can turn near s.
//
//   n = 1   det = s - b, g = (1 + b') / det;
//   n = 2   the entries are scaled by 1 / max |m_ij| (a positive factor
//           leaves the phase alone and keeps m00 m11 - m01 m10 from over-
//           or underflowing; it cancels in trace(adj(M) M') / det);
//   n > 2   LU with partial pivoting (the pivot of largest |re| + |im|):
//           the phase is the product of the pivots' phases and the
//           permutation's sign, log |det| the sum of the logarithms of the
//           pivots' moduli, g the trace of M^{-1} M'.
//
// Trust.  A point gets phase 0 and g = +infinity, which callers read as
// "lies on a root", where M(s) is not finite or exactly singular, and where
// |det M(s)| < RELIABLE prod_i ||row i of |s| I + sum_k |A_k| |e_k| ||_2.
// The entries of that matrix bound the terms that make up M(s), so eps times
// it bounds the rounding in M(s); by Hadamard's inequality |det M| never
// exceeds the product, and a determinant far below it is one that rounding
// could turn by a noticeable angle (near a double root that happens within
// about sqrt(eps) of it).
//
// Cost per point: m exponentials and O(m n^2) for the sums, then O(1)
// (n <= 2) or about n^3 complex multiply-adds (n^3 / 3 for the LU, n^3 / 2
// for the forward and n^3 / 6 for the back substitutions that the trace
// needs).  The workspace is allocated once for
// the system's n and reused.
#pragma once

#include "certify/characteristic.hpp"

#include <Eigen/Core>

#include <complex>
#include <cstddef>
#include <vector>

namespace quor::certify {

constexpr double phase_reliable = 1.0 / 8796093022208.0;  // 2^-43

struct PhaseSample {
    std::complex<double> phase;  // det M / |det M|, or 0 where not trusted
    std::complex<double> g;      // trace(M^{-1} M'), or +infinity where not trusted
};

class PhaseEvaluator {
public:
    // ch must outlive the evaluator.
    explicit PhaseEvaluator(const Characteristic& ch);
    PhaseEvaluator(const PhaseEvaluator&) = delete;
    PhaseEvaluator& operator=(const PhaseEvaluator&) = delete;

    PhaseSample operator()(std::complex<double> s);

private:
    PhaseSample general(std::complex<double> s);

    const Characteristic& ch_;
    std::vector<double> mag_;                // |e_k| = exp(-Re s h_k)
    Eigen::MatrixXcd M_, Mp_;               // M(s), and M'(s) then the solves with it, in place
    std::vector<double> row2_;              // squared row norms for the trust test
    std::vector<std::complex<double>> inv_pivot_;  // 1 / u_kk of the LU
};

}  // namespace quor::certify
