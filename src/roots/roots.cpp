#include "roots/roots.hpp"

#include "roots/degree.hpp"
#include "roots/newton.hpp"
#include "roots/pencil.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace quor {

namespace {

using cd = std::complex<double>;

constexpr double newton_tolerance = 1e-10;
constexpr std::uint64_t newton_steps = 10;
constexpr double acceptance_residual = 1e-5;

// Dense matrices of the pencil's order alive at once while the pencil is
// solved: P and Q, the solver's S and T, and, while it reduces them to
// Hessenberg-triangular form, the QR factor of T, its dense Q and the
// temporary of the product Q^T S.  (Measured peak: about 7.5 of them.)
constexpr std::uint64_t solve_peak_matrices = 7;

template <class T>
std::string to_text(const T& value)
{
    std::ostringstream out;
    out.precision(17);
    out << value;
    return out.str();
}

bool all_finite(const Eigen::MatrixXcd& M)
{
    for (Eigen::Index j = 0; j < M.cols(); ++j)
        for (Eigen::Index i = 0; i < M.rows(); ++i)
            if (!std::isfinite(M(i, j).real()) || !std::isfinite(M(i, j).imag())) return false;
    return true;
}

// Refines every finite candidate and keeps the accepted ones, in order.
template <class Candidates>
std::vector<cd> refine_candidates(const quor& system, double r, Eigen::Index count, Candidates&& candidate)
{
    std::vector<cd> result;
    result.reserve(static_cast<std::size_t>(count));

    const Eigen::Index n = system.n();
    Eigen::VectorXcd x(n + 1);
    Eigen::MatrixXcd M(n, n);
    NewtonSolver solver(n + 1);
    Eigen::JacobiSVD<Eigen::MatrixXcd> svd(n, n, Eigen::ComputeThinV);
    const ResidualJacobianFn fn = characteristic_residual(system);

    for (Eigen::Index j = 0; j < count; ++j) {
        const cd lambda = candidate(j);
        characteristic_matrix(system, lambda, M);
        // An infinite eigenvalue (beta = 0), an undefined quotient, or a
        // lambda so far left that exp(-lambda h) overflows: the singular
        // vectors of M would be undefined and the residual NaN.
        if (!std::isfinite(lambda.real()) || !std::isfinite(lambda.imag()) || !all_finite(M)) continue;
        x[0] = lambda;
        svd.compute(M, Eigen::ComputeThinV);
        // Singular values come in decreasing order: the last column of V
        // belongs to the smallest.
        x.tail(n) = svd.matrixV().col(n - 1);
        const double res = solver.newton_refine(x, fn, newton_tolerance, newton_steps);
        if (res < acceptance_residual && x[0].real() >= r) result.push_back(x[0]);
    }
    return result;
}

// Eigen's GeneralizedEigenSolver::info() asserts that the eigenvalues were
// computed, which is exactly what a failed QZ iteration leaves false: in a
// build with assertions, asking whether the solve failed would abort.  The
// status of the QZ iteration itself can always be read.
class PencilEigenSolver : public Eigen::GeneralizedEigenSolver<Eigen::MatrixXd> {
public:
    Eigen::ComputationInfo qz_info() const { return m_realQZ.info(); }
};

[[noreturn]] void throw_not_converged(const char* what)
{
    throw std::runtime_error(std::string("the ") + what +
                             " did not converge, so the roots of this system are unknown");
}

}  // namespace

void validate_roots_input(const quor& system, double r)
{
    const std::size_t mA = system.mA();
    if (mA == 0) throw std::length_error("vector too long");
    if (system.delays.size() < mA) throw_invalid_subscript();
    require_square_terms(system);
    for (std::size_t k = 0; k < mA; ++k) {
        const Eigen::MatrixXd& a = system.matrices[k];
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            for (Eigen::Index i = 0; i < a.rows(); ++i)
                if (!std::isfinite(a(i, j)))
                    throw std::invalid_argument("matrix " + std::to_string(k) + " has the non-finite entry " +
                                                to_text(a(i, j)) + " at (" + std::to_string(i) + ", " +
                                                std::to_string(j) + ")");
    }
    for (std::size_t k = 0; k < system.delays.size(); ++k)
        if (!std::isfinite(system.delays[k]))
            throw std::invalid_argument("delay " + std::to_string(k) + " is not finite: " +
                                        to_text(system.delays[k]));
    if (!std::isfinite(r)) throw std::invalid_argument("the bound r must be finite, got " + to_text(r));
    for (std::size_t k = 0; k < system.delays.size(); ++k)
        if (system.delays[k] < 0.0)
            throw std::invalid_argument("delay " + std::to_string(k) + " is negative: " +
                                        to_text(system.delays[k]) + "; delays must be at least 0");
    // The pencil's first block row holds 4 / h_max: a largest delay so small
    // (subnormal) that this overflows would turn the pencil into infinities
    // and lose every root without a sign.
    const double hmax = largest_delay(system);
    if (hmax > 0.0 && !std::isfinite(4.0 / hmax))
        throw std::invalid_argument("the largest delay " + to_text(hmax) +
                                    " is too small to discretise (4 / h_max overflows); use 0 for no delay");
}

std::vector<cd> roots(const quor& system, double r)
{
    RootsReport report;
    return roots(system, r, report);
}

std::vector<cd> roots(const quor& system, double r, RootsReport& report)
{
    report = RootsReport{};
    validate_roots_input(system, r);
    const Eigen::Index n = system.n();
    if (n == 0) return {};

    if (largest_delay(system) == 0.0) {
        // No delay: x' = (sum_k A_k) x, whose roots are the eigenvalues.
        Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(n, n);
        for (const Eigen::MatrixXd& a : system.matrices) sum += a;
        Eigen::EigenSolver<Eigen::MatrixXd> eig(sum, false);
        if (eig.info() != Eigen::Success) throw_not_converged("eigenvalue iteration");
        const Eigen::VectorXcd values = eig.eigenvalues();
        return refine_candidates(system, r, values.size(), [&](Eigen::Index j) { return values[j]; });
    }

    const std::uint64_t selected = discretisation_degree(system, r, sampling_resolution);
    const std::uint64_t N = selected <= degree_cap ? selected : degree_cap;
    report.selected_degree = selected;
    report.degree = static_cast<std::int64_t>(N);
    report.capped = selected > degree_cap;

    // A pencil the machine could not hold raises MemoryError now, before
    // anything of that size is allocated; n is the size of a stored matrix,
    // so (N + 1) n cannot overflow.
    require_dense_storage(static_cast<std::int64_t>(N + 1) * n, solve_peak_matrices);

    PencilEigenSolver qz;
    {
        Pencil pencil = build_pencil(system, static_cast<std::int64_t>(N));
        qz.compute(pencil.P, pencil.Q, false);
    }  // the solver holds its own Schur forms; the pencil is not needed any more
    if (qz.qz_info() != Eigen::Success) throw_not_converged("QZ iteration of the discretised problem");
    const Eigen::VectorXcd& alphas = qz.alphas();
    const Eigen::VectorXd& betas = qz.betas();
    return refine_candidates(system, r, betas.size(), [&](Eigen::Index j) {
        return cd(alphas[j].real() / betas[j], alphas[j].imag() / betas[j]);
    });
}

}  // namespace quor
