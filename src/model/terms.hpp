// Terms of equal delay added up.
//
// The sum sum_k A_k exp(-s h_k) depends on the terms only through the sum of
// the matrices of each delay: terms with equal h_k can be added once, before
// any evaluation.  grouped_terms returns the distinct delays in ascending
// order, each with the sum of its matrices taken in the order given, and
// leaves out the delays whose sum is exactly zero.  Equal means == on
// doubles (0.0 and -0.0 are one delay).
//
// Cost: a stable sort of the m delays and m - 1 matrix additions, O(m log m
// + m n^2).
#pragma once

#include <Eigen/Core>

#include <vector>

namespace quor {

struct GroupedTerms {
    std::vector<double> delays;             // distinct, ascending
    std::vector<Eigen::MatrixXd> matrices;  // matrices[k] belongs to delays[k]
};

// matrices: n x n each, one delay per matrix (the caller checks both).  With
// n = 0 every sum is the empty matrix and no term is left.
GroupedTerms grouped_terms(Eigen::Index n, const std::vector<Eigen::MatrixXd>& matrices,
                           const std::vector<double>& delays);

}  // namespace quor
