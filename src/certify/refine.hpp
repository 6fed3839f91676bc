// Newton's method on M(s) v = 0, v^H v = 1 from given starts, and the
// smallest singular value of M(s).
//
// The unknown x = (s, v), residual and Jacobian are those of the core's
// refinement (roots/newton.hpp),
//
//     F = ( M(s) v ; v^H v - 1 ),   J = [ M'(s) v   M(s)  ]
//                                       [    0     2 v^H  ],
//
// and each step is x <- x - J^{-1} F with J factorised by LU with partial
// pivoting; where J is exactly singular (a zero pivot) the step is the
// minimum-norm solution (pseudo-inverse, singular values below 1e-15 times
// the largest dropped), which stays finite.  A start stops when J or F is
// not finite (x stays), when the new x is not finite (x stays), when the
// step is at most 4 eps ||x_new|| (x = x_new), or when x_new leaves the
// region given (x = x_new).  Near a multiple root J is singular and Newton
// gains only a bit per step; the singularity measure returned,
// sigma_min(J) / sigma_max(J) at the final x, is near 0 there (NaN where J is
// not finite).
//
// The starting vector, when none is given, is the right singular vector of
// M(s) for its smallest singular value (unit length).  Cost per step: the
// O(m n^2) sums and an O(n^3) LU; the workspace is allocated once.
#pragma once

#include "certify/characteristic.hpp"

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <complex>
#include <vector>

namespace quor::certify {

// Where Newton may go: Re s >= lower and |s| <= reach.
struct NewtonRegion {
    double lower;
    double reach;
};

class RootRefiner {
public:
    // ch must outlive the refiner.
    explicit RootRefiner(const Characteristic& ch);
    RootRefiner(const RootRefiner&) = delete;
    RootRefiner& operator=(const RootRefiner&) = delete;

    // sigma_min(M(s)), and its right singular vector into v (length n);
    // NaN (and v NaN) where M(s) is not finite.
    double smallest_singular(std::complex<double> s, Eigen::VectorXcd& v);

    // Refines (s, v) in place for at most steps steps, staying within
    // region when one is given; returns the singularity measure.
    double newton(std::complex<double>& s, Eigen::VectorXcd& v, int steps, const NewtonRegion* region);

private:
    bool jacobian(const Eigen::VectorXcd& x);  // false when J or F is not finite
    double singularity(const Eigen::VectorXcd& x);

    const Characteristic& ch_;
    Eigen::Index n_;
    Eigen::MatrixXcd M_;
    Eigen::MatrixXcd J_;
    Eigen::VectorXcd F_, x_, x_new_, dx_;
    Eigen::PartialPivLU<Eigen::MatrixXcd> lu_;
    Eigen::BDCSVD<Eigen::MatrixXcd> svd_m_;   // M(s), with V
    Eigen::BDCSVD<Eigen::MatrixXcd> svd_j_;   // J, values only
};

}  // namespace quor::certify
