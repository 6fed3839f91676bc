// The compiled certification (src/certify), part 3: the known-root list, the
// box splits, the multiplicity test and the whole verification.  References:
// the Lambert W roots of x'(t) = -x(t - 1) and the double root -1 of
// x'(t) = -e^{-1} x(t - 1).
#include "certify/boxes.hpp"
#include "certify/known.hpp"
#include "certify/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace {

using cd = std::complex<double>;
using Eigen::MatrixXd;

MatrixXd scalar(double a) { return MatrixXd::Constant(1, 1, a); }

TEST(CertifyKnown, MergeRulesAndTheRealAxis)
{
    quor::certify::KnownRoots known;
    EXPECT_TRUE(known.add(cd(-0.5, -3.8e-9), false));  // its own conjugate: kept real
    EXPECT_EQ(known.s[0], cd(-0.5, 0.0));
    EXPECT_FALSE(known.add(cd(-0.5 + 1e-7, 0.0), true));  // the same root, now also from roots
    EXPECT_TRUE(known.from_roots[0]);
    EXPECT_TRUE(known.add(cd(2.0, 1e-5), false));
    EXPECT_TRUE(known.add(cd(2.0, -1e-5), false));
    EXPECT_EQ(known.find(cd(2.0, 1e-5 + 1e-7)), 1);
    EXPECT_EQ(known.find(cd(7.0, 0.0)), -1);
    EXPECT_EQ(known.count_in({1.0, 3.0, -1.0, 1.0}), 2);
    // A conjugate pair merged into one multiple root is real.
    known.merge(known.inside({1.0, 3.0, -1.0, 1.0}), 1, 2);
    ASSERT_EQ(known.size(), 2u);
    EXPECT_EQ(known.s[1], cd(2.0, 0.0));
    EXPECT_EQ(known.mult[1], 2);
    EXPECT_EQ(known.total(), 3);
}

TEST(CertifyBoxes, SplitsAddUpAndAvoidKnownRoots)
{
    const quor::certify::Characteristic ch({scalar(-1.0)}, {1.0});
    quor::certify::ArgWalk walk(ch);
    quor::certify::Budget budget;
    quor::certify::BoxCounter counter(walk, HUGE_VAL, budget);
    std::vector<std::array<double, 4>> values;
    std::vector<char> ok;
    const quor::certify::Rect rect{-3.0, 0.5, 0.5, 9.0};  // W_0 and W_1
    counter.edges({rect}, values, ok);
    ASSERT_TRUE(ok[0]);
    quor::certify::KnownRoots known;
    // A known root on the first split line pushes the line aside.
    // The box is taller than wide: the line is horizontal.
    known.add(cd(-1.0, 0.5 + 0.5123 * 8.5), false);
    const auto line = quor::certify::BoxCounter::split_line({rect, values[0], 2, 0}, known);
    EXPECT_FALSE(line.first);
    EXPECT_GE(std::fabs(line.second - known.s[0].imag()), 0.02 * 8.5);
    std::vector<quor::certify::Box> boxes{{rect, values[0], 2, 0}}, children, again;
    counter.split(boxes, known, children, again);
    ASSERT_EQ(children.size(), 2u);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(children[0].count + children[1].count, 2);
    EXPECT_EQ(children[0].count, 1);  // W_0 (Im 1.34) below the line, W_1 (Im 7.59) above
}

double residual(cd s) { return std::abs(s + std::exp(-s)); }

TEST(CertifyVerify, FindsEveryRootFromOneCandidate)
{
    const quor::certify::Characteristic ch({scalar(-1.0)}, {1.0});
    const cd w0(-0.3181315052047642, 1.3372357014306893);
    const quor::certify::Verification v = quor::certify::verify(ch, {w0 + cd(1e-6, 0.0)}, -5.0);
    EXPECT_EQ(v.status, quor::certify::SearchStatus::complete);
    EXPECT_EQ(v.count.count, 48);
    ASSERT_EQ(v.known.size(), 48u);
    int from_roots = 0;
    for (std::size_t i = 0; i < v.known.size(); ++i) {
        const cd s = v.known.s[i];
        EXPECT_GE(s.real(), -5.0);
        EXPECT_LT(residual(s), 1e-12 * std::max(1.0, std::abs(s)));
        EXPECT_EQ(v.known.mult[i], 1);
        from_roots += v.known.from_roots[i];
    }
    EXPECT_EQ(from_roots, 1);
    EXPECT_EQ(std::count(v.known.s.begin(), v.known.s.end(), w0), 0);  // polished, not the candidate
}

TEST(CertifyVerify, DoubleRootIsOneRealRootOfMultiplicityTwo)
{
    const quor::certify::Characteristic ch({scalar(-std::exp(-1.0))}, {1.0});
    for (const std::vector<cd>& found : {std::vector<cd>{}, std::vector<cd>{cd(-0.999999998, 1e-5), cd(-0.999999998, -1e-5)}}) {
        const quor::certify::Verification v = quor::certify::verify(ch, found, -2.0);
        EXPECT_EQ(v.status, quor::certify::SearchStatus::complete);
        ASSERT_EQ(v.known.size(), 1u);
        EXPECT_EQ(v.known.mult[0], 2);
        EXPECT_EQ(v.known.s[0].imag(), 0.0);
        EXPECT_NEAR(v.known.s[0].real(), -1.0, 1e-7);
    }
}

TEST(CertifyVerify, LimitsAreReportedNotHidden)
{
    const quor::certify::Characteristic ch({scalar(1.5)}, {4.0});  // 105 roots right of -1
    quor::certify::VerifyLimits one_round;
    one_round.rounds = 1;
    const quor::certify::Verification v = quor::certify::verify(ch, {}, -1.0, one_round);
    EXPECT_EQ(v.status, quor::certify::SearchStatus::incomplete);
    EXPECT_EQ(v.count.count, 105);
    EXPECT_LT(v.known.total(), 105);

    quor::certify::VerifyLimits few;
    few.evaluations = 500;
    const quor::certify::Verification w = quor::certify::verify(ch, {}, -1.0, few);
    EXPECT_TRUE(w.count_budget);
    EXPECT_EQ(w.status, quor::certify::SearchStatus::unverified);

    // M(s) = s I and n = 0.
    const quor::certify::Verification z = quor::certify::verify(quor::certify::Characteristic({MatrixXd::Zero(2, 2)}, {1.0}), {}, -1.0);
    EXPECT_EQ(z.status, quor::certify::SearchStatus::complete);
    EXPECT_EQ(z.known.mult, (std::vector<std::int64_t>{2}));
    EXPECT_EQ(quor::certify::verify(quor::certify::Characteristic({MatrixXd(0, 0)}, {1.0}), {}, 0.0).status,
              quor::certify::SearchStatus::complete);
}

}  // namespace
