#include "roots/newton.hpp"

#include "model/characteristic_matrix.hpp"

#include <stdexcept>
#include <string>

namespace quor {

namespace {

using cd = std::complex<double>;

// The stored delays must cover every matrix.
void require_delays(const quor& system)
{
    if (system.delays.size() < system.mA()) throw_invalid_subscript();
}

}  // namespace

void characteristic_matrix(const quor& system, std::complex<double> s, Eigen::MatrixXcd& M)
{
    require_square_terms(system);
    const Eigen::Index n = system.n();
    if (M.rows() != n || M.cols() != n) M.resize(n, n);
    require_delays(system);
    characteristic_matrix(system.matrices, system.delays, s, M);
}

characteristic_residual::characteristic_residual(const quor& system) : system_(system) {}

void characteristic_residual::operator()(const Eigen::VectorXcd& x, Eigen::VectorXcd& F,
                                         Eigen::MatrixXcd& J) const
{
    require_square_terms(system_);
    const Eigen::Index n = system_.n();
    const Eigen::Index m = x.size();
    if (m != n + 1 || F.size() != m || J.rows() != m || J.cols() != m)
        throw std::invalid_argument("characteristic_residual: the system has n = " + std::to_string(n) +
                                    ", so x and F need length " + std::to_string(n + 1) +
                                    " and J that square order; got x " + std::to_string(m) + ", F " +
                                    std::to_string(F.size()) + ", J " + std::to_string(J.rows()) + " x " +
                                    std::to_string(J.cols()));
    require_delays(system_);
    const cd s = x[0];
    const auto v = x.tail(n);
    auto Ms = J.block(0, 1, n, n);
    characteristic_matrix_and_slope(system_.matrices, system_.delays, s, v, Ms, J.col(0).head(n));
    F.head(n).noalias() = Ms * v;
    double vv = 0.0;
    for (Eigen::Index j = 0; j < n; ++j) vv += v[j].real() * v[j].real() + v[j].imag() * v[j].imag();
    F[n] = cd(vv - 1.0, 0.0);
    J(n, 0) = cd(0.0, 0.0);
    for (Eigen::Index j = 0; j < n; ++j) J(n, 1 + j) = cd(2.0 * v[j].real(), -2.0 * v[j].imag());
}

namespace {

Eigen::Index checked_length(Eigen::Index m)
{
    if (m < 0) throw std::invalid_argument("NewtonSolver: the unknown length must be at least 0, got " + std::to_string(m));
    return m;
}

}  // namespace

NewtonSolver::NewtonSolver(Eigen::Index m)
    : F(Eigen::VectorXcd::Zero(checked_length(m))), dx(Eigen::VectorXcd::Zero(m)), J(Eigen::MatrixXcd::Zero(m, m)),
      qr(J)
{
}

void NewtonSolver::evaluate(const Eigen::VectorXcd& x, const ResidualJacobianFn& fn)
{
    fn(x, F, J);
    // qr refers to J's storage and the solve reads F at the solver's length:
    // a callback that reallocated either would leave both dangling.
    const Eigen::Index m = dx.size();
    if (F.size() != m || J.rows() != m || J.cols() != m || J.data() != qr.matrixQR().data())
        throw std::logic_error("newton_refine: the residual function resized F or J (they must stay of length " +
                               std::to_string(m) + " and " + std::to_string(m) + " x " + std::to_string(m) + ")");
}

double NewtonSolver::newton_refine(Eigen::VectorXcd& x, const ResidualJacobianFn& fn, double tol,
                                   std::uint64_t maxit)
{
    if (x.size() != dx.size())
        throw std::invalid_argument("newton_refine: x has length " + std::to_string(x.size()) +
                                    ", but the solver was built for length " + std::to_string(dx.size()));
    evaluate(x, fn);
    double res = F.norm();
    std::uint64_t i = 0;
    while (res > tol) {
        qr.compute(J);
        dx = qr.solve(F);
        x -= dx;
        // A NaN ratio (0/0 when x and dx are both zero) fails this test and
        // leaves the decision to the step count.
        if (dx.norm() / x.norm() < tol) break;
        ++i;
        if (i >= maxit) break;
        evaluate(x, fn);
        res = F.norm();
    }
    return res;
}

}  // namespace quor
