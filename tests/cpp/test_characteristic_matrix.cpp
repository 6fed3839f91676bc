// The shared evaluation (src/model/characteristic_matrix) against M(s) and
// M'(s) written out with Eigen's complex arithmetic, and the sum of terms of
// equal delay (src/model/terms).  The two evaluations round differently, so
// they agree to a few ulps of the size of the terms, |s| + sum_k |A_k| |e_k|.
#include "model/characteristic_matrix.hpp"
#include "model/terms.hpp"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

namespace {

using cd = std::complex<double>;
using Eigen::MatrixXcd;
using Eigen::MatrixXd;

constexpr double agreement = 1e-14;  // relative to the size of the terms

struct Direct {
    MatrixXcd M, Mp;
    double size;  // |s| + sum_k max_ij |a_ij| |e_k|, the scale of the rounding
};

Direct direct(const std::vector<MatrixXd>& A, const std::vector<double>& h, cd s, Eigen::Index n)
{
    Direct d{s * MatrixXcd::Identity(n, n), MatrixXcd::Identity(n, n), std::abs(s)};
    for (std::size_t k = 0; k < A.size(); ++k) {
        const cd e = std::exp(-s * h[k]);
        d.M -= A[k].cast<cd>() * e;
        d.Mp += (h[k] * A[k]).cast<cd>() * e;
        d.size += (n ? A[k].cwiseAbs().maxCoeff() : 0.0) * (1.0 + h[k]) * std::abs(e);
    }
    return d;
}

// Largest entry of |a - b|, 0 for empty matrices.
template <class X, class Y>
double max_diff(const X& a, const Y& b)
{
    return a.size() ? (a - b).cwiseAbs().maxCoeff() : 0.0;
}

// n = 0, 1, 2, 4; no term, one term, a delay 0, equal delays, five terms.
struct Case {
    Eigen::Index n;
    std::vector<double> h;
};
const Case cases[] = {{0, {0.5}}, {1, {}}, {1, {1.0}}, {2, {0.0, 0.7}}, {2, {0.3, 0.3, 1.2}}, {4, {0.0, 0.2, 0.5, 1.1, 2.0}}};
const cd points[] = {cd(0.0, 0.0), cd(0.3, 1.1), cd(-1.5, -4.0), cd(2.0, 0.0), cd(-3.0, 25.0), cd(0.0, -1e3)};

TEST(CharacteristicMatrix, MatchesTheFormulaWrittenOut)
{
    std::srand(7);
    for (const Case& c : cases) {
        std::vector<MatrixXd> A;
        std::vector<double> norms;
        for (std::size_t k = 0; k < c.h.size(); ++k) {
            A.push_back(MatrixXd::Random(c.n, c.n));
            norms.push_back(c.n ? A.back().operatorNorm() : 0.0);
        }
        const Eigen::VectorXcd v = Eigen::VectorXcd::Random(c.n);
        for (cd s : points) {
            const Direct d = direct(A, c.h, s, c.n);
            const double tol = agreement * d.size * static_cast<double>(1 + c.n * c.h.size());
            MatrixXcd M(c.n, c.n), Mp(c.n, c.n), M1(c.n, c.n), M2(c.n, c.n);
            Eigen::VectorXcd Mpv(c.n);
            quor::characteristic_matrices(A, c.h, s, M, Mp);
            quor::characteristic_matrix(A, c.h, s, M1);
            quor::characteristic_matrix_and_slope(A, c.h, s, v, M2, Mpv);
            EXPECT_LE(max_diff(M, d.M), tol) << "n " << c.n << " s " << s;
            EXPECT_LE(max_diff(Mp, d.Mp), tol) << "n " << c.n << " s " << s;
            EXPECT_LE(max_diff(Mpv, (d.Mp * v).eval()), tol * (1.0 + c.n)) << "n " << c.n << " s " << s;
            // The three entry points form M(s) by the same sums.
            EXPECT_EQ(M1, M) << "n " << c.n << " s " << s;
            EXPECT_EQ(M2, M) << "n " << c.n << " s " << s;

            double bound = std::abs(s);
            for (std::size_t k = 0; k < A.size(); ++k) bound += norms[k] * std::exp(-s.real() * c.h[k]);
            EXPECT_NEAR(quor::residual_scale(norms, c.h, s), bound, 1e-14 * bound) << "n " << c.n << " s " << s;
            if (c.n) {
                EXPECT_LE(M.operatorNorm(), bound * (1.0 + 1e-12)) << "n " << c.n << " s " << s;
            }
        }
    }
}

TEST(CharacteristicMatrix, ANonFinitePointLeavesNoFiniteEntry)
{
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<MatrixXd> A = {MatrixXd::Random(3, 3), MatrixXd::Random(3, 3)};
    const std::vector<double> h = {0.0, 1.0};
    for (cd s : {cd(nan, 0.0), cd(inf, 0.0), cd(0.0, -inf), cd(-inf, 1.0)}) {
        MatrixXcd M(3, 3), Mp(3, 3);
        quor::characteristic_matrices(A, h, s, M, Mp);
        for (Eigen::Index j = 0; j < 3; ++j)
            for (Eigen::Index i = 0; i < 3; ++i)
                EXPECT_FALSE(std::isfinite(M(i, j).real()) && std::isfinite(M(i, j).imag()))
                    << "s " << s << " entry " << i << ", " << j;
    }
}

TEST(GroupedTerms, EqualDelaysAddUpAndZeroSumsGo)
{
    MatrixXd a(2, 2), b(2, 2);
    a << 1, 2, 3, 4;
    b << 0.1, 0.2, 0.3, 0.4;
    // 0.0 and -0.0 are one delay (that of its first term), the terms of
    // delay 2.0 cancel, and the delays come out ascending.
    const quor::GroupedTerms t = quor::grouped_terms(2, {b, a, -a, a, b, b}, {1.0, 0.0, 2.0, 2.0, 1.0, -0.0});
    ASSERT_EQ(t.delays, (std::vector<double>{0.0, 1.0}));
    EXPECT_FALSE(std::signbit(t.delays[0]));
    ASSERT_EQ(t.matrices.size(), 2u);
    EXPECT_EQ(t.matrices[0], MatrixXd(a + b));
    EXPECT_EQ(t.matrices[1], MatrixXd(b + b));
    EXPECT_TRUE(quor::grouped_terms(0, {MatrixXd(0, 0)}, {1.0}).delays.empty());
}

}  // namespace
