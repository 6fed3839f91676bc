// The compiled certification (src/certify), part 2: the argument walk, the
// count of the roots right of r, and the budget.  References: the roots of
// x'(t) = -x(t - 1) are W_k(-1) (2 with Re s >= -2, 48 with Re s >= -5).
#include "certify/count.hpp"
#include "certify/walk.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace {

using cd = std::complex<double>;
using Eigen::MatrixXd;

MatrixXd scalar(double a) { return MatrixXd::Constant(1, 1, a); }

std::vector<quor::certify::Segment> rectangle(double x0, double x1, double y0, double y1)
{
    const cd c[4] = {cd(x0, y0), cd(x1, y0), cd(x1, y1), cd(x0, y1)};
    return {{c[0], c[1]}, {c[1], c[2]}, {c[2], c[3]}, {c[3], c[0]}};
}

double total(const std::vector<double>& v)
{
    double t = 0.0;
    for (double x : v) t += x;
    return t;
}

TEST(CertifyWalk, WholeTurns)
{
    const double turn = 2.0 * M_PI;
    EXPECT_EQ(quor::certify::whole_turns(3 * turn + 0.2), 3);
    EXPECT_EQ(quor::certify::whole_turns(-turn), -1);
    EXPECT_FALSE(quor::certify::whole_turns(2.5 * turn));
    EXPECT_FALSE(quor::certify::whole_turns(NAN));
    EXPECT_FALSE(quor::certify::whole_turns(HUGE_VAL));
    EXPECT_FALSE(quor::certify::whole_turns(1e300));
}

TEST(CertifyWalk, RectanglesCountTheRootsInside)
{
    const quor::certify::Characteristic ch({scalar(-1.0)}, {1.0});
    quor::certify::ArgWalk walk(ch);
    quor::certify::Budget budget;
    std::vector<double> values;
    std::vector<char> ok;
    // Around W_0(-1) only, around W_0 and W_1 (upper half plane), and a box
    // with no root.
    const struct {
        double x0, x1, y0, y1;
        int count;
    } boxes[] = {{-1, 0.5, 0.5, 2, 1}, {-3, 0.5, 0.5, 9, 2}, {-1, 0.5, -0.5, 0.5, 0}, {-3, 0.5, -9, 9, 4}};
    for (const auto& b : boxes) {
        walk.changes(rectangle(b.x0, b.x1, b.y0, b.y1), HUGE_VAL, budget, values, ok);
        for (char o : ok) EXPECT_TRUE(o);
        EXPECT_EQ(quor::certify::whole_turns(total(values)), b.count);
    }
    // Two halves add up to the whole: the shared edge cancels.
    walk.changes(rectangle(-3, 0.5, -9, 0.0), HUGE_VAL, budget, values, ok);
    EXPECT_EQ(quor::certify::whole_turns(total(values)), 2);
}

TEST(CertifyWalk, ASegmentThroughARootFails)
{
    const quor::certify::Characteristic ch({scalar(-1.0), scalar(1.0)}, {0.0, 1.0});  // root s = 0
    quor::certify::ArgWalk walk(ch);
    quor::certify::Budget budget;
    std::vector<double> values;
    std::vector<char> ok;
    walk.changes({{cd(-0.5, 0.0), cd(0.7, 0.0)}, {cd(-0.5, 0.3), cd(0.7, 0.3)}, {cd(1, 1), cd(1, 1)}}, HUGE_VAL,
                 budget, values, ok);
    EXPECT_FALSE(ok[0]);
    EXPECT_TRUE(std::isnan(values[0]));
    EXPECT_TRUE(ok[1]);
    EXPECT_TRUE(ok[2]);  // a segment of length 0 changes nothing
    EXPECT_EQ(values[2], 0.0);
}

TEST(CertifyWalk, BudgetIsPaidBeforeEvaluating)
{
    const quor::certify::Characteristic ch({scalar(-1.0)}, {1.0});
    quor::certify::ArgWalk walk(ch);
    std::vector<double> values;
    std::vector<char> ok;
    quor::certify::Budget small(10);
    EXPECT_THROW(walk.changes({{cd(-5, 40), cd(-5, -40)}}, HUGE_VAL, small, values, ok), quor::certify::budget_exceeded);
    quor::certify::Budget enough(1000);
    walk.changes({{cd(-5, 40), cd(-5, -40)}}, HUGE_VAL, enough, values, ok);
    EXPECT_LT(enough.left(), 1000 - 42);  // 40 + 2 pieces, 41 nodes and the segment
    // A segment of astronomical length asks for more than any budget holds.
    quor::certify::Budget big;
    EXPECT_THROW(walk.changes({{cd(-5, 1e300), cd(-5, -1e300)}}, HUGE_VAL, big, values, ok),
                 quor::certify::budget_exceeded);
}

TEST(CertifyCount, LambertWCounts)
{
    const quor::certify::Characteristic ch({scalar(-1.0)}, {1.0});
    quor::certify::ArgWalk walk(ch);
    for (auto [r, expected] : {std::pair{-2.0, 2}, std::pair{-5.0, 48}, std::pair{0.0, 0}}) {
        quor::certify::Budget budget;
        const quor::certify::CountResult c = quor::certify::count_right_of(ch, r, budget, walk);
        EXPECT_EQ(c.status, quor::certify::CountStatus::counted) << r;
        EXPECT_EQ(c.count, expected) << r;
        EXPECT_EQ(c.bound, r);
        EXPECT_EQ(c.region.count, expected);
    }
}

TEST(CertifyCount, CasesWithoutContourAndFailures)
{
    quor::certify::Budget budget;
    {
        const quor::certify::Characteristic ch({MatrixXd::Zero(3, 3)}, {1.0});  // M(s) = s I
        quor::certify::ArgWalk walk(ch);
        const auto below = quor::certify::count_right_of(ch, -1.0, budget, walk);
        EXPECT_EQ(below.status, quor::certify::CountStatus::no_contour);
        EXPECT_EQ(below.count, 3);
        EXPECT_EQ(quor::certify::count_right_of(ch, 1.0, budget, walk).count, 0);
    }
    {
        const quor::certify::Characteristic ch({scalar(-1.0)}, {1.0});  // |s| <= 1 right of 0
        quor::certify::ArgWalk walk(ch);
        const auto right = quor::certify::count_right_of(ch, 2.0, budget, walk);
        EXPECT_EQ(right.status, quor::certify::CountStatus::no_contour);
        EXPECT_EQ(right.count, 0);
    }
    {
        const quor::certify::Characteristic ch({scalar(1.0)}, {1000.0});
        quor::certify::ArgWalk walk(ch);
        EXPECT_EQ(quor::certify::count_right_of(ch, -10.0, budget, walk).status, quor::certify::CountStatus::radius_overflow);
    }
    {
        // |s| <= e^30 right of -3: far too many evaluations.
        const quor::certify::Characteristic ch({scalar(1.0)}, {10.0});
        quor::certify::ArgWalk walk(ch);
        EXPECT_THROW(quor::certify::count_right_of(ch, -3.0, budget, walk), quor::certify::budget_exceeded);
    }
}

TEST(CertifyCount, RootOnTheLineMovesTheEdge)
{
    // x'(t) = -x(t) + x(t - 1) has the root 0; the others lie left of -1.
    const quor::certify::Characteristic ch({scalar(-1.0), scalar(1.0)}, {0.0, 1.0});
    quor::certify::ArgWalk walk(ch);
    quor::certify::Budget budget;
    const auto c = quor::certify::count_right_of(ch, 0.0, budget, walk);
    EXPECT_EQ(c.status, quor::certify::CountStatus::counted);
    EXPECT_EQ(c.count, 1);
    EXPECT_GT(c.shift, 0.0);
    EXPECT_LT(c.shift, 1e-6);
    EXPECT_EQ(c.bound, -c.shift);
}

}  // namespace

TEST(CertifyWalk, SegmentsOnTheCountedLineReuseItsSamples)
{
    // x'(t) = 0.3 x(t) - 2 x(t - 1.5) + 0.4 x(t - 0.7), with r = -2: after the
    // count, pieces of the line Re s = -2 (both halves, across 0, and ending
    // at the counted region's corner) turn the phase as a fresh walk finds, for far fewer
    // evaluations; a piece off the line is walked as usual.
    const quor::certify::Characteristic ch({scalar(0.3), scalar(-2.0), scalar(0.4)}, {0.0, 1.5, 0.7});
    const double r = -2.0;
    quor::certify::ArgWalk counted(ch);
    quor::certify::Budget count_budget;
    const quor::certify::CountResult c = quor::certify::count_right_of(ch, r, count_budget, counted);
    ASSERT_EQ(c.status, quor::certify::CountStatus::counted);
    ASSERT_TRUE(counted.line().valid);
    EXPECT_EQ(counted.line().x, r);
    const double top = counted.line().y_top, rho = c.region.rho_far;
    const std::vector<quor::certify::Segment> segs = {
        {cd(r, 0.8 * top), cd(r, 0.1 * top)},  {cd(r, -0.05 * top), cd(r, -0.9 * top)},
        {cd(r, 0.3 * top), cd(r, -0.6 * top)}, {cd(r, -0.2 * top), cd(r, 0.7 * top)},
        {cd(r, 0.5 * top), cd(r, -top)},       {cd(r + 0.5, 0.4 * top), cd(r + 0.5, -0.3 * top)},
    };
    quor::certify::ArgWalk reused(ch), fresh(ch);
    reused.use_line(counted.line());
    quor::certify::Budget b_reused, b_fresh;
    std::vector<double> v_reused, v_fresh;
    std::vector<char> ok_reused, ok_fresh;
    reused.changes(segs, rho, b_reused, v_reused, ok_reused);
    fresh.changes(segs, rho, b_fresh, v_fresh, ok_fresh);
    for (std::size_t i = 0; i < segs.size(); ++i) {
        ASSERT_TRUE(ok_reused[i] && ok_fresh[i]) << i;
        EXPECT_NEAR(v_reused[i], v_fresh[i], 1e-9) << i;
    }
    // The five pieces on the line cost at most two evaluations each; the
    // sixth is walked.
    quor::certify::ArgWalk off_line(ch);
    quor::certify::Budget b_off;
    off_line.changes({segs.back()}, rho, b_off, v_fresh, ok_fresh);
    EXPECT_LE(b_reused.total() - b_reused.left(), (b_off.total() - b_off.left()) + 12);
    EXPECT_LT(b_reused.total() - b_reused.left(), (b_fresh.total() - b_fresh.left()) / 4);
}
