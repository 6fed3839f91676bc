// Chebyshev spectral discretisation of a delay system as a real pencil.
//
// build_pencil(system, N) returns P and Q of order dim = (N+1)*n such that the
// generalised eigenvalues of P v = lambda Q v approximate the characteristic
// roots.  The vector v = (v_0; ...; v_N) holds the Chebyshev coefficients of a
// function phi(theta) = sum_i v_i T_i(1 + 2 theta / h_max) on [-h_max, 0],
// h_max the largest stored delay, and the pencil is the coefficient form of the
// infinitesimal generator of the delay equation:
//
//   block row 0     lambda phi(0) = sum_k A_k phi(-h_k), with T_i(1) = 1 and
//                   phi(-h_k) = sum_i T_i(x_k) v_i, x_k = 1 - 2 h_k / h_max;
//                   P holds S_i = sum_k T_i(x_k) A_k in block (0, i), Q holds
//                   identity blocks (after the final scaling by h_max/4).
//   block rows 1..N phi' = lambda phi in coefficient form,
//                   v_i = (h_max/(4i)) lambda (c_{i-1} v_{i-1} - v_{i+1}),
//                   c_0 = 2, c_j = 1 otherwise, v_{N+1} = 0: P holds I_n on
//                   the diagonal, Q the scaled bands.
//
// Both matrices are dense and column-major, dim^2 doubles each.  The entries
// are formed in a fixed order (first 4/h_max, 1/i, -1/i, 2, then the product
// with h_max/4), so the first block row of Q holds (4/h_max)(h_max/4) as
// rounded, not an exact 1.
//
// Preconditions: h_max > 0 and 0 <= h_k, so that every x_k lies in [-1, 1];
// one delay per matrix and every matrix n x n (both checked; see below).
#pragma once

#include "model/quor.hpp"

#include <Eigen/Core>
#include <cstdint>

namespace quor {

struct Pencil {
    Eigen::MatrixXd P;
    Eigen::MatrixXd Q;
};

// Throws std::invalid_argument for N < 1 or a matrix that is not n x n,
// std::out_of_range "invalid vector subscript" for a missing delay, and
// std::bad_alloc, before allocating, when dim^2 exceeds the signed 64-bit range
// or the two matrices would not fit the machine's memory
// (require_dense_storage(dim, 2)).
Pencil build_pencil(const quor& system, std::int64_t N);

// Bytes of physical memory of the machine, 0 when the system does not say.
std::uint64_t physical_memory_bytes();

// Throws std::bad_alloc unless `count` dense dim x dim matrices of double can
// be held at once: dim^2 within the signed 64-bit range, their bytes within
// the range of std::size_t and, when memory_bytes is not 0, within
// memory_bytes.  It only computes, so a refused size never touches memory
// (an allocation that large could succeed lazily and then be killed by the
// system while the matrix is being filled).
void require_dense_storage(std::int64_t dim, std::uint64_t count,
                           std::uint64_t memory_bytes = physical_memory_bytes());

}  // namespace quor
