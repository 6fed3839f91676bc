// The Chebyshev pencil (P, Q) of a delay system.
#include "roots/pencil.hpp"

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace {

using Eigen::MatrixXd;

MatrixXd block(const MatrixXd& m, Eigen::Index n, Eigen::Index r, Eigen::Index c)
{
    return m.block(r * n, c * n, n, n);
}

MatrixXd scalar(double a)
{
    return MatrixXd::Constant(1, 1, a);
}

// T_i(x) by the three-term recurrence, independent of cos(i acos x).
double chebyshev(std::int64_t i, double x)
{
    double previous = 1.0, current = x;
    if (i == 0) return previous;
    for (std::int64_t j = 1; j < i; ++j) {
        const double next = 2.0 * x * current - previous;
        previous = current;
        current = next;
    }
    return current;
}

TEST(Pencil, WorkedExampleOneByOneDegreeTwo)
{
    // A_0 = (a), one delay h, N = 2: x_0 = -1, so T_0, T_1, T_2 give 1, -1, 1.
    // h = 0.41 is one of the delays for which (4/h)(h/4) rounds away from 1.
    const double a = 1.7, h = 0.41;
    const quor::Pencil p = quor::build_pencil(quor::quor({scalar(a)}, {h}), 2);
    MatrixXd P(3, 3), Q(3, 3);
    P << a, -a, a, 0, 1, 0, 0, 0, 1;
    const double one = (4.0 / h) * (h * 0.25);
    ASSERT_NE(one, 1.0);
    Q << one, one, one, h / 2, 0, -h / 4, 0, h / 8, 0;
    EXPECT_EQ(p.P, P);
    EXPECT_EQ(p.Q, Q);
}

// A system of n x n matrices with distinct entries (so that a transposed or
// misplaced block shows), with the largest delay on the first term and the
// others inside the interval.
quor::quor test_system(Eigen::Index n, const std::vector<double>& delays)
{
    std::vector<MatrixXd> matrices;
    for (std::size_t k = 0; k < delays.size(); ++k) {
        MatrixXd a(n, n);
        for (Eigen::Index j = 0; j < n; ++j)
            for (Eigen::Index i = 0; i < n; ++i)
                a(i, j) = 0.5 + static_cast<double>(k) - 0.75 * static_cast<double>(i) + 0.3 * static_cast<double>(j * j);
        matrices.push_back(a);
    }
    return quor::quor(matrices, delays);
}

struct Layout {
    Eigen::Index n;
    std::int64_t N;
};

void PrintTo(const Layout& l, std::ostream* out)
{
    *out << "n = " << l.n << ", N = " << l.N;
}

class PencilLayout : public testing::TestWithParam<Layout> {};

// The whole of P and Q against the block table: block row 0 of P holds
// S_i = sum_k T_i(x_k) A_k, the rest of P is the identity; Q before scaling
// has (4/h_max) I in every block of row 0, 2 I at (1, 0), -I at (1, 2), and
// (1/i) I at (i, i-1), (-1/i) I at (i, i+1) for i >= 2.
TEST_P(PencilLayout, BlocksMatchTheTable)
{
    const auto [n, N] = GetParam();
    const std::vector<double> delays = {1.3, 0.4, 1.0};
    const double hmax = 1.3, scale = hmax * 0.25;
    const quor::quor system = test_system(n, delays);
    const quor::Pencil p = quor::build_pencil(system, N);
    const Eigen::Index dim = (N + 1) * n;
    ASSERT_EQ(p.P.rows(), dim);
    ASSERT_EQ(p.P.cols(), dim);
    ASSERT_EQ(p.Q.rows(), dim);
    ASSERT_EQ(p.Q.cols(), dim);

    const MatrixXd I = MatrixXd::Identity(n, n);
    for (std::int64_t c = 0; c <= N; ++c) {
        SCOPED_TRACE(testing::Message() << "block column " << c);
        MatrixXd S = MatrixXd::Zero(n, n);
        for (std::size_t k = 0; k < delays.size(); ++k) S += chebyshev(c, 1.0 - 2.0 * delays[k] / hmax) * system.A(k);
        EXPECT_LE((block(p.P, n, 0, c) - S).cwiseAbs().maxCoeff(), 1e-13 * (1 + S.cwiseAbs().maxCoeff()));
        EXPECT_EQ(block(p.Q, n, 0, c), (4.0 / hmax * scale) * I);
    }
    // Rows n ... dim-1 of P are exactly identity rows.
    EXPECT_EQ(p.P.bottomRows(dim - n), MatrixXd::Identity(dim, dim).bottomRows(dim - n));

    MatrixXd Q = MatrixXd::Zero(dim, dim);
    for (std::int64_t c = 0; c <= N; ++c) Q.block(0, c * n, n, n) = (4.0 / hmax * scale) * I;
    Q.block(n, 0, n, n) = (2.0 * scale) * I;
    if (N >= 2) Q.block(n, 2 * n, n, n) = (-1.0 * scale) * I;
    for (std::int64_t i = 2; i <= N; ++i) {
        Q.block(i * n, (i - 1) * n, n, n) = (1.0 / static_cast<double>(i) * scale) * I;
        if (i < N) Q.block(i * n, (i + 1) * n, n, n) = (-1.0 / static_cast<double>(i) * scale) * I;
    }
    EXPECT_EQ(p.Q, Q);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PencilLayout,
                         testing::Values(Layout{1, 1}, Layout{2, 1}, Layout{1, 2}, Layout{2, 2}, Layout{3, 3},
                                         Layout{2, 6}));

TEST(Pencil, DegreeOneHasNoMinusOneBlock)
{
    // N = 1, n = 2, one delay h: Q before scaling is [[(4/h) I, (4/h) I], [2 I, 0]].
    const double h = 0.73;
    MatrixXd a(2, 2);
    a << 1, 2, 3, 4;
    const quor::Pencil p = quor::build_pencil(quor::quor({a}, {h}), 1);
    const double s = h * 0.25;
    const MatrixXd I = MatrixXd::Identity(2, 2);
    EXPECT_EQ(block(p.Q, 2, 0, 0), (4.0 / h * s) * I);
    EXPECT_EQ(block(p.Q, 2, 0, 1), (4.0 / h * s) * I);
    EXPECT_EQ(block(p.Q, 2, 1, 0), (2.0 * s) * I);
    EXPECT_EQ(block(p.Q, 2, 1, 1), MatrixXd::Zero(2, 2));
    EXPECT_EQ(block(p.P, 2, 0, 0), a);
    EXPECT_EQ(block(p.P, 2, 0, 1), -a);
}

TEST(Pencil, EndDelaysAndAscendingAccumulation)
{
    // Delays 0 (x = 1, factor 1) and h_max (x = -1, factor (-1)^i), both exact,
    // so block (0, i) is the sum c_0 A_0 + c_1 A_1 + c_2 A_2 formed from zero
    // in ascending k; the data make that order visible in the last bit.
    MatrixXd a0(2, 2), a1(2, 2), a2(2, 2);
    a0 << 0.1, 0.7, -0.3, 1e-3;
    a1 << 0.2, 1e16, 0.6, 0.1;
    a2 << 0.3, -1e16, 0.1, 0.7;
    const std::vector<MatrixXd> a = {a0, a1, a2};
    const std::vector<double> delays = {0.0, 2.5, 0.0};
    const std::int64_t N = 4;
    const quor::Pencil p = quor::build_pencil(quor::quor(a, delays), N);
    bool order_visible = false;
    for (std::int64_t i = 0; i <= N; ++i) {
        const double sign = i % 2 == 0 ? 1.0 : -1.0;
        const double c[3] = {1.0, sign, 1.0};
        MatrixXd ascending = MatrixXd::Zero(2, 2), descending = MatrixXd::Zero(2, 2);
        for (int k = 0; k < 3; ++k) ascending = (c[k] * a[k]).array() + ascending.array();
        for (int k = 2; k >= 0; --k) descending = (c[k] * a[k]).array() + descending.array();
        order_visible = order_visible || ascending != descending;
        EXPECT_EQ(block(p.P, 2, 0, i), ascending) << "block (0, " << i << ")";
    }
    ASSERT_TRUE(order_visible);
    // i = 0: every x_k lies in [-1, 1], so block (0, 0) is the plain sum.
    EXPECT_EQ(block(p.P, 2, 0, 0), (a0 + a1) + a2);
}

TEST(Pencil, LargestDelayIsTakenOverAllStoredDelays)
{
    // One matrix, but two delays: h_max = 4 comes from the unused second entry,
    // so x_0 = 1 - 2/4 = 0.5 and T_1, T_2, T_3 = 0.5, -0.5, -1.
    const quor::Pencil p = quor::build_pencil(quor::quor({scalar(2.0)}, {1.0, 4.0}), 3);
    EXPECT_NEAR(p.P(0, 1), 1.0, 1e-15);
    EXPECT_NEAR(p.P(0, 2), -1.0, 1e-15);
    EXPECT_NEAR(p.P(0, 3), -2.0, 1e-15);
    EXPECT_EQ(p.Q(0, 0), 1.0);
    EXPECT_EQ(p.Q(1, 0), 2.0);
}

TEST(Pencil, NoRowsGivesEmptyMatrices)
{
    const quor::quor system({MatrixXd(0, 0)}, {1.0});
    for (std::int64_t N : {std::int64_t{1}, std::int64_t{5}, std::numeric_limits<std::int64_t>::max()}) {
        const quor::Pencil p = quor::build_pencil(system, N);
        EXPECT_EQ(p.P.size(), 0) << N;
        EXPECT_EQ(p.Q.size(), 0) << N;
    }
    const quor::Pencil p = quor::build_pencil(quor::quor({}, {2.0}), 5);
    EXPECT_EQ(p.P.size(), 0);
}

TEST(Pencil, InvalidSystemsAndDegrees)
{
    const quor::quor good({scalar(1.0)}, {1.0});
    EXPECT_THROW(quor::build_pencil(good, 0), std::invalid_argument);
    EXPECT_THROW(quor::build_pencil(good, -3), std::invalid_argument);
    EXPECT_THROW(quor::build_pencil(quor::quor({MatrixXd::Zero(2, 3)}, {1.0}), 5), std::invalid_argument);
    EXPECT_THROW(quor::build_pencil(quor::quor({scalar(1.0), MatrixXd::Zero(2, 2)}, {1.0, 1.0}), 5),
                 std::invalid_argument);
    for (const quor::quor& s : {quor::quor({scalar(1.0), scalar(2.0)}, {1.0}), quor::quor({scalar(1.0)}, {})}) {
        try {
            (void)quor::build_pencil(s, 5);
            ADD_FAILURE() << "no exception for " << s.delays.size() << " delays";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
    }
}

class PencilSizeGuard : public testing::TestWithParam<Layout> {};

// dim^2 beyond the signed 64-bit range fails with std::bad_alloc before any
// allocation, also where (N+1) n itself overflows: for n = 4, N = 2^62 - 1
// the product wraps to exactly 0, which would otherwise pass as an empty
// pencil.
TEST_P(PencilSizeGuard, ThrowsBadAlloc)
{
    const auto [n, N] = GetParam();
    const quor::quor system({MatrixXd::Identity(n, n)}, {1.0});
    EXPECT_THROW(quor::build_pencil(system, N), std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PencilSizeGuard,
                         testing::Values(Layout{1, std::numeric_limits<std::int64_t>::max()},
                                         Layout{4, (std::int64_t{1} << 62) - 1},
                                         Layout{2, std::int64_t{1} << 31},
                                         Layout{1, 3037000499}));  // dim = 3037000500 > sqrt(2^63 - 1)

// The pencil's eigenvalues approximate the characteristic roots.  For
// x' = a x(t) + b x(t - 1) the roots are s = a + W_k(b e^{-a}); the delay 0
// and the delay h_max both enter.  References: scipy.special.lambertw
// (SciPy 1.18.1), a + lambertw(b * exp(-a), k) with a = -0.5, b = -1,
// printed with repr; the roots come in conjugate pairs (k and -1 - k).
TEST(Pencil, EigenvaluesApproximateLambertWRoots)
{
    const std::vector<std::complex<double>> reference = {
        {-0.46550933111441956, 1.5924517875237947},  // k = 0
        {-2.0553966822039538, 7.6534848842171534},   // k = 1
    };
    const quor::Pencil p = quor::build_pencil(quor::quor({scalar(-0.5), scalar(-1.0)}, {0.0, 1.0}), 20);
    Eigen::GeneralizedEigenSolver<MatrixXd> qz(p.P, p.Q, false);
    ASSERT_EQ(qz.info(), Eigen::Success);
    for (const std::complex<double>& root : reference)
        for (const std::complex<double> s : {root, std::conj(root)}) {
            double best = std::numeric_limits<double>::infinity();
            for (Eigen::Index j = 0; j < qz.betas().size(); ++j)
                best = std::min(best, std::abs(qz.alphas()[j] / qz.betas()[j] - s));
            EXPECT_LT(best, 1e-8) << s;
        }
}

}  // namespace
