// Newton refinement of a characteristic root on the exact equations.
//
// A characteristic root s makes M(s) = s I - sum_k A_k exp(-s h_k) singular.
// The refinement solves the square nonlinear system in x = (s, v), length n+1,
//
//     F(x) = ( M(s) v ; v^H v - 1 ) = 0,
//
// whose Jacobian is
//
//     J = [ M'(s) v   M(s)  ]      M'(s) = I + sum_k h_k A_k exp(-s h_k).
//         [    0     2 v^H  ]
//
// by Newton's method x <- x - J^{-1} F, each step solved with a column-pivoting
// Householder QR of J (rank-revealing, so a singular J gives a finite step
// with zeros past the detected rank instead of an error).
//
// Stopping rules of newton_refine, in the order tested:
//   1. residual:   stop before stepping once ||F||_2 <= tol (a NaN residual
//                  fails "> tol", so it stops at once);
//   2. step size:  stop after a step when ||dx||_2 / ||x||_2 < tol;
//   3. step count: stop after maxit steps (at least one step is taken
//                  whenever the first residual exceeds tol).
// The returned residual belongs to the last evaluation; after rules 2 and 3 it
// is one step behind the returned x.
//
// M(s) and M'(s) v are those of model/characteristic_matrix.hpp, the
// evaluation the certification shares: plain complex products, so an
// infinite or NaN s spreads NaN through M instead of being rescued by the C
// library's Annex G rules.
#pragma once

#include "model/quor.hpp"

#include <Eigen/Core>
#include <Eigen/QR>

#include <complex>
#include <cstdint>
#include <functional>

namespace quor {

using ResidualJacobianFn =
    std::function<void(const Eigen::VectorXcd&, Eigen::VectorXcd&, Eigen::MatrixXcd&)>;

// M becomes M(s), n x n (resized only when its shape differs).  Allocates
// nothing once M has the right size.
void characteristic_matrix(const quor& system, std::complex<double> s, Eigen::MatrixXcd& M);

// F and J of the system above for one delay system, held by reference (the
// system must outlive the object).  x must have length n+1, F length n+1 and
// J be (n+1) x (n+1) (std::invalid_argument otherwise); every entry of F and
// J is written, nothing is resized, and no temporary is allocated.
class characteristic_residual {
public:
    explicit characteristic_residual(const quor& system);
    void operator()(const Eigen::VectorXcd& x, Eigen::VectorXcd& F, Eigen::MatrixXcd& J) const;

private:
    const quor& system_;
};

// Work storage of the iteration for unknowns of one fixed length m >= 0
// (std::invalid_argument otherwise), allocated once; J starts as zero.  qr
// refers to J's storage, so each factorisation overwrites J in place.
class NewtonSolver {
public:
    explicit NewtonSolver(Eigen::Index m);
    // qr refers to this object's own J, so a copy would factorise the wrong
    // storage.
    NewtonSolver(const NewtonSolver&) = delete;
    NewtonSolver& operator=(const NewtonSolver&) = delete;

    // Refines x in place and returns ||F||_2 at the last evaluation.  x must
    // have the solver's length (std::invalid_argument otherwise); fn must
    // leave F and J at their sizes (std::logic_error otherwise).
    double newton_refine(Eigen::VectorXcd& x, const ResidualJacobianFn& fn, double tol,
                         std::uint64_t maxit);

    Eigen::VectorXcd F;
    Eigen::VectorXcd dx;
    Eigen::MatrixXcd J;
    Eigen::ColPivHouseholderQR<Eigen::Ref<Eigen::MatrixXcd>> qr;

private:
    void evaluate(const Eigen::VectorXcd& x, const ResidualJacobianFn& fn);
};

}  // namespace quor
