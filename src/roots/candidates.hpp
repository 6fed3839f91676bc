// The driver's candidates and their refinement, as separate steps.
//
// roots (roots.hpp) approximates the characteristic roots by the generalised
// eigenvalues of a Chebyshev pencil and refines every one of them on the
// exact equations M(s) v = 0, v^H v = 1.  The two ends of that computation
// live here, so that a caller with another eigenvalue solver for the middle
// step runs exactly the driver's degree rule and exactly its refinement:
//
//   candidate_degree   validates the system and r as roots does, then returns
//                      the degree N = min(discretisation_degree(system, r, 20),
//                      100) of the pencil roots would build, or 0 when roots
//                      builds none (n = 0: no root; all delays 0: the
//                      candidates are the eigenvalues of sum_k A_k);
//   refine_candidates  for each finite candidate lambda, in the given order:
//                      x = (lambda, v) with v the right singular vector of
//                      M(lambda) for its smallest singular value (JacobiSVD,
//                      thin V, as roots computes it; or Eigen's divide-and-
//                      conquer SVD, the same vector up to rounding and a
//                      unit factor, which Newton's method does not see, at
//                      a third of the cost for n >= 16), newton_refine(x,
//                      1e-10, at most 10 steps),
//                      and x[0] is kept when the final residual is below 1e-5
//                      and Re x[0] >= r (both comparisons fail for NaN).  A
//                      candidate that is not finite, or at which M is not
//                      (exp(-lambda h) overflows), is skipped.
//
// Cost of the refinement: per candidate one n x n characteristic matrix and
// its SVD, O(n^3), and at most 10 column-pivoting QR factorisations of the
// (n+1) x (n+1) Jacobian; the work storage is allocated once per call and
// reused for every candidate.  The result keeps candidate order and is
// neither sorted nor merged.
#pragma once

#include "model/quor.hpp"
#include "roots/roots.hpp"

#include <Eigen/Core>

#include <complex>
#include <cstdint>
#include <vector>

namespace quor {

// Throws what roots throws for a system or r it cannot serve (see roots.hpp);
// fills report as roots does.
std::int64_t candidate_degree(const quor& system, double r, RootsReport& report);

// The system must be one that candidate_degree accepts (the refinement reads
// one delay per matrix and n x n matrices); refine_candidates checks it with
// validate_roots_input.  A system with n = 0 has no root.
// How refine_candidates computes the start vectors: as roots does, or faster.
enum class StartVectorSvd { jacobi, divide_and_conquer };

std::vector<std::complex<double>> refine_candidates(const quor& system, double r,
                                                    const Eigen::Ref<const Eigen::VectorXcd>& lambdas,
                                                    StartVectorSvd start = StartVectorSvd::jacobi);

}  // namespace quor
