// The characteristic matrix, the residual and Jacobian of M(s) v = 0,
// v^H v = 1, and the Newton iteration on them.
#include "roots/newton.hpp"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace {

using cd = std::complex<double>;
using Eigen::MatrixXcd;
using Eigen::MatrixXd;
using Eigen::VectorXcd;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

MatrixXd scalar(double a)
{
    return MatrixXd::Constant(1, 1, a);
}

VectorXcd unknown(std::initializer_list<cd> entries)
{
    VectorXcd x(static_cast<Eigen::Index>(entries.size()));
    Eigen::Index i = 0;
    for (cd e : entries) x[i++] = e;
    return x;
}

bool all_nonfinite(const MatrixXcd& M)
{
    for (Eigen::Index j = 0; j < M.cols(); ++j)
        for (Eigen::Index i = 0; i < M.rows(); ++i)
            if (std::isfinite(M(i, j).real()) && std::isfinite(M(i, j).imag())) return false;
    return true;
}

bool same_bits(const VectorXcd& a, const VectorXcd& b)
{
    if (a.size() != b.size()) return false;
    for (Eigen::Index i = 0; i < a.size(); ++i) {
        const double pa[2] = {a[i].real(), a[i].imag()}, pb[2] = {b[i].real(), b[i].imag()};
        for (int p = 0; p < 2; ++p)
            if (!(pa[p] == pb[p] || (std::isnan(pa[p]) && std::isnan(pb[p])))) return false;
    }
    return true;
}

// F and J of fn at x, as newton_refine's workspace receives them.
struct Evaluation {
    VectorXcd F;
    MatrixXcd J;
};

Evaluation evaluate(const quor::quor& system, const VectorXcd& x)
{
    const Eigen::Index m = x.size();
    Evaluation e{VectorXcd::Constant(m, cd(nan, nan)), MatrixXcd::Constant(m, m, cd(nan, nan))};
    quor::characteristic_residual{system}(x, e.F, e.J);
    return e;
}

// Records every evaluation that newton_refine asks for.
struct Recorder {
    quor::ResidualJacobianFn inner;
    std::vector<VectorXcd> points;
    std::vector<double> residuals;

    quor::ResidualJacobianFn fn()
    {
        return [this](const VectorXcd& x, VectorXcd& F, MatrixXcd& J) {
            inner(x, F, J);
            points.push_back(x);
            residuals.push_back(F.norm());
        };
    }
};

TEST(CharacteristicResidual, WorkedCaseOneByOne)
{
    // n = 1, A_0 = a, delay h, x = (s, v): F = ((s - a e) v, |v|^2 - 1),
    // J = [[(1 + h a e) v, s - a e], [0, 2 conj(v)]], e = exp(-s h).
    const double a = -1.3, h = 0.9;
    const cd s(0.3, 0.7), v(0.6, -0.9);
    const quor::quor system({scalar(a)}, {h});
    const Evaluation got = evaluate(system, unknown({s, v}));
    const cd e = std::exp(-s * h);
    const double tol = 1e-15;
    EXPECT_LT(std::abs(got.F[0] - (s - a * e) * v), tol);
    EXPECT_EQ(got.F[1], cd(std::norm(v) - 1.0, 0.0));
    EXPECT_LT(std::abs(got.J(0, 0) - (1.0 + h * a * e) * v), tol);
    EXPECT_LT(std::abs(got.J(0, 1) - (s - a * e)), tol);
    // Row n: exactly 0 in column 0, and conj(v), not v.
    EXPECT_EQ(got.J(1, 0).real(), 0.0);
    EXPECT_EQ(got.J(1, 0).imag(), 0.0);
    EXPECT_EQ(got.J(1, 1), 2.0 * std::conj(v));
    EXPECT_EQ(got.F[1].imag(), 0.0);

    // The block of J is the characteristic matrix, evaluated the same way.
    MatrixXcd M;
    quor::characteristic_matrix(system, s, M);
    ASSERT_EQ(M.rows(), 1);
    ASSERT_EQ(M.cols(), 1);
    EXPECT_EQ(M(0, 0), got.J(0, 1));
}

// Three terms on a 2 x 2 system: M(s) and M'(s) v against the formulas.
quor::quor three_terms()
{
    MatrixXd a0(2, 2), a1(2, 2), a2(2, 2);
    a0 << -1.0, 0.5, 0.25, -2.0;
    a1 << 0.3, -0.7, 1.1, 0.2;
    a2 << 0.0, 1.5, -0.4, 0.9;
    return quor::quor({a0, a1, a2}, {0.0, 0.8, 1.7});
}

TEST(CharacteristicResidual, SeveralTermsMatchTheFormulas)
{
    const quor::quor system = three_terms();
    const cd s(-0.4, 2.1);
    const VectorXcd x = unknown({s, cd(0.2, 0.5), cd(-0.7, 0.1)});
    const VectorXcd v = x.tail(2);
    MatrixXcd M = s * MatrixXcd::Identity(2, 2), dM = MatrixXcd::Identity(2, 2);
    for (std::size_t k = 0; k < 3; ++k) {
        const double h = system.delays[k];
        M -= system.A(k).cast<cd>() * std::exp(-s * h);
        dM += h * system.A(k).cast<cd>() * std::exp(-s * h);
    }
    const Evaluation got = evaluate(system, x);
    const double tol = 1e-14;
    EXPECT_LT((got.J.block(0, 1, 2, 2) - M).norm(), tol);
    EXPECT_LT((got.J.col(0).head(2) - dM * v).norm(), tol);
    EXPECT_LT((got.F.head(2) - M * v).norm(), tol);
    EXPECT_EQ(got.F[2], cd(v.squaredNorm() - 1.0, 0.0));
    EXPECT_EQ(got.J.row(2), (MatrixXcd(1, 3) << 0.0, 2.0 * std::conj(v[0]), 2.0 * std::conj(v[1])).finished());

    MatrixXcd Mc(5, 7);  // wrong shape: resized
    quor::characteristic_matrix(system, s, Mc);
    EXPECT_EQ(Mc, got.J.block(0, 1, 2, 2));
}

TEST(CharacteristicResidual, TermsAreAccumulatedInAscendingOrder)
{
    // At s = 0 every e_k is 1, so M = ((0 - a_0) - a_1) - a_2 and column 0 is
    // ((v + h_0 a_0 v) + h_1 a_1 v) + h_2 a_2 v; these data round differently
    // in any other order.
    const std::vector<double> a = {0.1, 0.2, 0.3}, h = {0.5, 0.5, 2.0};
    const quor::quor system({scalar(a[0]), scalar(a[1]), scalar(a[2])}, h);
    const cd v(1.0, 0.0);
    double m_up = 0.0, m_down = 0.0, col_up = v.real(), col_down = v.real();
    for (int k = 0; k < 3; ++k) m_up -= a[k], col_up += h[k] * a[k];
    for (int k = 2; k >= 0; --k) m_down -= a[k], col_down += h[k] * a[k];
    ASSERT_NE(m_up, m_down);
    ASSERT_NE(col_up, col_down);

    MatrixXcd M;
    quor::characteristic_matrix(system, cd(0.0, 0.0), M);
    EXPECT_EQ(M(0, 0).real(), m_up);
    const Evaluation got = evaluate(system, unknown({cd(0.0, 0.0), v}));
    EXPECT_EQ(got.J(0, 1).real(), m_up);
    EXPECT_EQ(got.J(0, 0).real(), col_up);
}

TEST(CharacteristicMatrix, NonFiniteRootEstimate)
{
    // An infinite or NaN part of s spreads through every entry, for one term
    // or several.  In the diagonal system exp(-s h) is a finite 0 for
    // s = +inf, so its off-diagonal entries are non-finite only through the
    // product s * (0 + 0i) of the first step.
    const quor::quor one({scalar(-1.0)}, {1.0});
    const quor::quor diagonal({Eigen::Vector2d(-1.0, -2.0).asDiagonal().toDenseMatrix()}, {1.0});
    const quor::quor three = three_terms();
    for (cd s : {cd(inf, 0.0), cd(inf, 1.0), cd(-inf, 1.0), cd(0.0, inf), cd(2.0, -inf), cd(nan, 0.0), cd(1.0, nan)})
        for (const quor::quor* system : {&one, &diagonal, &three}) {
            SCOPED_TRACE(testing::Message() << "s = " << s << ", n = " << system->n());
            MatrixXcd M;
            quor::characteristic_matrix(*system, s, M);
            EXPECT_TRUE(all_nonfinite(M));
        }
}

TEST(CharacteristicResidual, ShapeAndDelayChecks)
{
    const quor::quor system = three_terms();
    VectorXcd F(3);
    MatrixXcd J(3, 3);
    const quor::characteristic_residual fn(system);
    VectorXcd short_x(2);
    EXPECT_THROW(fn(short_x, F, J), std::invalid_argument);
    VectorXcd x = VectorXcd::Ones(3), short_F(2);
    EXPECT_THROW(fn(x, short_F, J), std::invalid_argument);

    // One delay fewer than matrices: the bounds-checked read of delay 2.
    const quor::quor missing({scalar(1.0), scalar(2.0), scalar(3.0)}, {0.5, 1.0});
    VectorXcd x1 = VectorXcd::Ones(2), F1(2);
    MatrixXcd J1(2, 2), M;
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0)
                quor::characteristic_matrix(missing, cd(1.0, 0.0), M);
            else
                quor::characteristic_residual{missing}(x1, F1, J1);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
}

TEST(NewtonSolver, StorageAndInPlaceFactorisation)
{
    quor::NewtonSolver solver(3);
    EXPECT_EQ(solver.F.size(), 3);
    EXPECT_EQ(solver.dx.size(), 3);
    EXPECT_EQ(solver.J, MatrixXcd::Zero(3, 3));
    // qr works on J's own storage.
    EXPECT_EQ(solver.qr.matrixQR().data(), solver.J.data());
    const quor::quor system = three_terms();
    const quor::ResidualJacobianFn fn = quor::characteristic_residual(system);
    VectorXcd x = unknown({cd(-0.4, 2.1), cd(0.2, 0.5), cd(-0.7, 0.1)});
    const cd* J_storage = solver.J.data();
    solver.newton_refine(x, fn, 1e-10, 2);
    EXPECT_EQ(solver.J.data(), J_storage);
    EXPECT_EQ(solver.qr.matrixQR().data(), J_storage);
    EXPECT_EQ(solver.J.rows(), 3);

    EXPECT_THROW(quor::NewtonSolver(-1), std::invalid_argument);
    VectorXcd wrong(2);
    EXPECT_THROW(solver.newton_refine(wrong, fn, 1e-10, 10), std::invalid_argument);
    EXPECT_THROW(solver.newton_refine(x, quor::ResidualJacobianFn(), 1e-10, 10), std::bad_function_call);
    const quor::ResidualJacobianFn resizing = [](const VectorXcd&, VectorXcd& F, MatrixXcd& J) {
        F.setZero();
        J.resize(4, 4);
    };
    EXPECT_THROW(solver.newton_refine(x, resizing, 1e-10, 10), std::logic_error);
}

// A stand-in residual with a fixed F and J, to steer the stopping rules;
// counts its evaluations.
struct Fixed {
    VectorXcd F;
    MatrixXcd J;
    int* calls;
    void operator()(const VectorXcd&, VectorXcd& F_, MatrixXcd& J_) const
    {
        ++*calls;
        F_ = F;
        J_ = J;
    }
};

Fixed fixed(cd F, cd J, int* calls)
{
    return Fixed{VectorXcd::Constant(1, F), MatrixXcd::Constant(1, 1, J), calls};
}

TEST(NewtonRefine, ResidualAtOrBelowTolTakesNoStep)
{
    const quor::quor system({scalar(-1.0)}, {1.0});
    const VectorXcd start = unknown({cd(-0.3, 1.3), cd(1.0, 0.0)});
    const double first = evaluate(system, start).F.norm();
    for (double tol : {first, 2.0 * first}) {
        quor::NewtonSolver solver(2);
        Recorder rec{quor::characteristic_residual(system), {}, {}};
        VectorXcd x = start;
        EXPECT_EQ(solver.newton_refine(x, rec.fn(), tol, 10), first);
        EXPECT_EQ(rec.points.size(), 1u);
        EXPECT_TRUE(same_bits(x, start));
    }
}

TEST(NewtonRefine, StepRatioRuleIsStrict)
{
    // J = 2, F = 2^-9: every step is 2^-10.  From x = 1 + 2^-10 the first step
    // lands on 1, a ratio of exactly tol = 2^-10, which does not stop; the
    // ratio stays above tol afterwards, so the step count ends the iteration
    // after maxit steps and maxit evaluations.
    const double tol = std::ldexp(1.0, -10);
    int calls = 0;
    const quor::ResidualJacobianFn fn = fixed(cd(std::ldexp(1.0, -9), 0.0), cd(2.0, 0.0), &calls);
    quor::NewtonSolver solver(1);
    VectorXcd x = unknown({cd(1.0 + tol, 0.0)});
    EXPECT_EQ(solver.newton_refine(x, fn, tol, 5), std::ldexp(1.0, -9));
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(x[0], cd(1.0 - 4.0 * tol, 0.0));

    // A huge J makes the step tiny against x: one step, then the ratio stops.
    calls = 0;
    const quor::ResidualJacobianFn stiff = fixed(cd(1.0, 0.0), cd(1e20, 0.0), &calls);
    x = unknown({cd(1.0, 0.0)});
    EXPECT_EQ(solver.newton_refine(x, stiff, 1e-10, 10), 1.0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(x[0], cd(1.0 - 1e-20, 0.0));

    // J of rank 1 with F in the part it cannot reach, at x = 0: the QR solve
    // gives a zero step, the ratio 0/0 is NaN and does not stop, so the step
    // count does.
    calls = 0;
    MatrixXcd J = MatrixXcd::Zero(2, 2);
    J(0, 1) = 1.0;
    const quor::ResidualJacobianFn singular = Fixed{unknown({cd(0.0, 0.0), cd(1.0, 0.0)}), J, &calls};
    quor::NewtonSolver pair(2);
    x = VectorXcd::Zero(2);
    EXPECT_EQ(pair.newton_refine(x, singular, 1e-10, 3), 1.0);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(pair.dx, VectorXcd::Zero(2));
    EXPECT_EQ(x, VectorXcd::Zero(2));
}

TEST(NewtonRefine, StepCountAndTheResidualOneStepBehind)
{
    // Far from the root W_0(-1) of x' = -x(t - 1), so no rule but the count
    // stops within maxit steps.  At least one step is taken even for
    // maxit = 0; the returned residual is the one at the last evaluation,
    // and x has moved one step past that point.
    const quor::quor system({scalar(-1.0)}, {1.0});
    const VectorXcd start = unknown({cd(1.0, 3.0), cd(1.0, 0.0)});
    for (std::uint64_t maxit : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "maxit = " << maxit);
        quor::NewtonSolver solver(2);
        Recorder rec{quor::characteristic_residual(system), {}, {}};
        VectorXcd x = start;
        const double res = solver.newton_refine(x, rec.fn(), 1e-10, maxit);
        const std::size_t steps = maxit == 0 ? 1 : maxit;
        ASSERT_EQ(rec.points.size(), steps);
        EXPECT_EQ(res, rec.residuals.back());
        EXPECT_GT(res, 1e-10);
        EXPECT_FALSE(same_bits(x, rec.points.back()));
        EXPECT_NE(evaluate(system, x).F.norm(), res);
    }
}

TEST(NewtonRefine, ZeroVectorPartTakesOneZeroStep)
{
    // v = 0 with M(s) nonsingular: F = (0, -1), column 0 and row n of J are
    // zero, the QR solve gives a zero step, the ratio 0 stops, residual 1.
    const quor::quor system = three_terms();
    const VectorXcd start = unknown({cd(2.0, 1.0), cd(0.0, 0.0), cd(0.0, 0.0)});
    const Evaluation e = evaluate(system, start);
    EXPECT_EQ(e.F, unknown({cd(0.0, 0.0), cd(0.0, 0.0), cd(-1.0, 0.0)}));
    EXPECT_EQ(e.J.col(0), VectorXcd::Zero(3));
    EXPECT_EQ(e.J.row(2), Eigen::RowVectorXcd::Zero(3));
    EXPECT_GT(std::abs(e.J.block(0, 1, 2, 2).determinant()), 0.1);

    quor::NewtonSolver solver(3);
    Recorder rec{quor::characteristic_residual(system), {}, {}};
    VectorXcd x = start;
    EXPECT_EQ(solver.newton_refine(x, rec.fn(), 1e-10, 10), 1.0);
    EXPECT_EQ(rec.points.size(), 1u);
    EXPECT_EQ(solver.dx, VectorXcd::Zero(3));
    EXPECT_TRUE(same_bits(x, start));
}

TEST(NewtonRefine, NonFiniteRootEstimateTakesNoStep)
{
    const quor::quor one({scalar(-1.0)}, {1.0});
    const quor::quor two = three_terms();
    for (cd s : {cd(inf, 0.0), cd(-inf, 2.0), cd(0.5, inf), cd(nan, 0.0), cd(0.0, nan)})
        for (const quor::quor* system : {&one, &two}) {
            SCOPED_TRACE(testing::Message() << "s = " << s << ", n = " << system->n());
            VectorXcd x = VectorXcd::Constant(system->n() + 1, cd(0.6, 0.0));
            x[0] = s;
            const VectorXcd start = x;
            quor::NewtonSolver solver(x.size());
            Recorder rec{quor::characteristic_residual(*system), {}, {}};
            EXPECT_TRUE(std::isnan(solver.newton_refine(x, rec.fn(), 1e-10, 10)));
            EXPECT_EQ(rec.points.size(), 1u);
            EXPECT_TRUE(same_bits(x, start));
        }
}

// Roots of x' = -x(t - 1) are the s with s + exp(-s) = 0, that is
// s exp(s) = -1: s = W_k(-1).  For the 2 x 2 system T diag(-1, -2) T^-1 they
// are W_k(-1) and W_k(-2).  Reference: scipy.special.lambertw (SciPy 1.18.1),
// complex(lambertw(z, k)) printed with repr; |w e^w - z| <= 2e-15 for all of
// them.  The branches -1 - k are the complex conjugates.
struct LambertRoot {
    double z;
    int k;
    cd w;
};
const std::vector<LambertRoot> lambert_roots = {
    {-1.0, 0, {-0.3181315052047642, 1.3372357014306893}},
    {-1.0, 1, {-2.062277729598284, 7.588631178472513}},
    {-1.0, 2, {-2.6531919740386973, 13.949208334533214}},
    {-1.0, 5, {-3.4985152121541034, 32.880721480068914}},
    {-2.0, 0, {0.17281600284, 1.6736864137408427}},
    {-2.0, 1, {-1.3607494244085732, 7.678589079816594}},
    {-2.0, 3, {-2.3242964400635935, 20.306386874090858}},
};

void PrintTo(const LambertRoot& r, std::ostream* out)
{
    *out << "W_" << r.k << "(" << r.z << ")";
}

class NewtonLambert : public testing::TestWithParam<LambertRoot> {};

// Started 0.1 (1 + i) away with v = 1, Newton reaches the root to rounding
// within the 10 steps the driver allows, and the residuals fall
// quadratically: each is at most the square of the one before (the observed
// factors are 0.015 to 0.35), as long as that square lies well above the
// rounding level.
void expect_quadratic(const std::vector<double>& residuals)
{
    int pairs = 0;
    for (std::size_t j = 0; j + 1 < residuals.size() && residuals[j] > 1e-6; ++j, ++pairs)
        EXPECT_LT(residuals[j + 1], residuals[j] * residuals[j]) << "evaluation " << j + 1;
    EXPECT_GE(pairs, 3);
}

// The final point is a root to rounding.  The returned residual is that of
// the last evaluation: below tol when the residual rule stopped, otherwise
// (the larger roots, where the step rule stops first because |x| is large)
// the one from before the last step, but then still far below the driver's
// acceptance bound 1e-5.
void expect_converged(const quor::quor& system, const VectorXcd& x, cd root, double res, const Recorder& rec)
{
    EXPECT_EQ(res, rec.residuals.back());
    EXPECT_TRUE(res <= 1e-10 || !same_bits(x, rec.points.back()));
    EXPECT_LT(res, 1e-6);
    EXPECT_LT(std::abs(x[0] - root), 1e-14 * std::abs(root));
    EXPECT_NEAR(x.tail(x.size() - 1).norm(), 1.0, 1e-14);
    EXPECT_LT(evaluate(system, x).F.norm(), 1e-14 * std::abs(root));
    expect_quadratic(rec.residuals);
}

TEST(NewtonLambert, ScalarEquationConvergesQuadratically)
{
    const quor::quor system({scalar(-1.0)}, {1.0});
    for (const LambertRoot& root : lambert_roots) {
        if (root.z != -1.0) continue;
        for (cd w : {root.w, std::conj(root.w)}) {
            SCOPED_TRACE(testing::Message() << "W = " << w);
            quor::NewtonSolver solver(2);
            Recorder rec{quor::characteristic_residual(system), {}, {}};
            VectorXcd x = unknown({w + cd(0.1, 0.1), cd(1.0, 0.0)});
            const double res = solver.newton_refine(x, rec.fn(), 1e-10, 10);
            expect_converged(system, x, w, res, rec);
        }
    }
}

TEST_P(NewtonLambert, TwoByTwoSystemConvergesQuadratically)
{
    const LambertRoot& root = GetParam();
    MatrixXd T(2, 2), D = MatrixXd::Zero(2, 2);
    T << 1.0, 0.5, -0.3, 2.0;
    D(0, 0) = -1.0;
    D(1, 1) = -2.0;
    const quor::quor system({T * D * T.inverse()}, {1.0});
    quor::NewtonSolver solver(3);
    Recorder rec{quor::characteristic_residual(system), {}, {}};
    // The eigenvector of the matching eigenvalue, slightly disturbed.
    const Eigen::Index e = root.z == -1.0 ? 0 : 1;
    const Eigen::Vector2d u = T.col(e).normalized();
    VectorXcd x = unknown({root.w + cd(0.1, 0.1), cd(u[0] + 0.05, 0.0), cd(u[1], 0.02)});
    const double res = solver.newton_refine(x, rec.fn(), 1e-10, 10);
    expect_converged(system, x, root.w, res, rec);
}

INSTANTIATE_TEST_SUITE_P(Roots, NewtonLambert, testing::ValuesIn(lambert_roots));

}  // namespace
