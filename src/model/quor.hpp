// The delay system x'(t) = sum_k A_k x(t - h_k).
//
// A quor holds the m real matrices A_k and the delays h_k in the order the
// caller gave them, paired by index.  It is a plain value type: built once from
// two sequences, never changed by the library afterwards, and read in place by
// the root computation.  Construction accepts anything (matrices of any shape,
// any number of delays); the computations check what they need before they read
// (see require_square_terms and delay_at below).
#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace quor {

class quor {
public:
    std::vector<Eigen::MatrixXd> matrices;  // A_0 ... A_{m-1}
    std::vector<double> delays;             // h_k pairs with matrices[k]

    // Takes both sequences by value and moves them in: the conversion of the
    // caller's arguments makes the only copy of the data.
    quor(std::vector<Eigen::MatrixXd> matrices, std::vector<double> delays);

    // Number of delay terms, the length of `matrices`.
    std::size_t mA() const noexcept { return matrices.size(); }

    // Dimension: rows of the first matrix, 0 without matrices.
    Eigen::Index n() const noexcept { return matrices.empty() ? 0 : matrices.front().rows(); }

    // Matrix k by reference; throws std::out_of_range "invalid vector subscript"
    // for k >= mA().  The reference stays valid for the life of the object.
    const Eigen::MatrixXd& A(std::size_t k) const;
};

// Throws std::out_of_range with the message "invalid vector subscript".
[[noreturn]] void throw_invalid_subscript();

// Delay k with a bounds check (std::out_of_range "invalid vector subscript").
inline double delay_at(const quor& system, std::size_t k)
{
    if (k >= system.delays.size()) throw_invalid_subscript();
    return system.delays[k];
}

// Largest of all stored delays (also those beyond the mA-th), found in stored
// order; throws std::out_of_range "invalid vector subscript" when there is
// none.  A NaN delay never replaces the running maximum.
double largest_delay(const quor& system);

// Every computation reads the leading n x n block of every A_k.  This throws
// std::invalid_argument, naming the matrix and both shapes, unless every
// matrix is exactly n x n, so that no read can leave a stored matrix.
void require_square_terms(const quor& system);

}  // namespace quor
