// Natural cubic splines and the two degree-selection curves built on them.
#include "roots/curves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace {

constexpr double pi = 3.141592653589793;
constexpr double knot_step = 0.04908738521234052;  // pi / 64

struct Point {
    double x;
    double value;
};

// Compares a spline with reference values, |s(x) - value| <= rtol |value| + atol.
void expect_values(const quor::CubicSpline& s, const std::vector<Point>& table, double rtol, double atol)
{
    for (const Point& p : table) {
        SCOPED_TRACE(testing::Message() << "x = " << p.x);
        EXPECT_NEAR(s(p.x), p.value, rtol * std::fabs(p.value) + atol);
    }
}

// Reference values of the curves: SciPy 1.18.1,
//   CubicSpline(j * pi/64 for j = 0..32, table, bc_type="natural")(x)
// with the two knot tables of curves.cpp, printed with repr.  SciPy's default
// extrapolation continues the last piece, as our evaluation does, so the
// points beyond pi/2 are references too.  An exact rational natural spline
// through the same double knot values agrees with these to 5e-15 relative.
// Tolerance 1e-12 relative: far below any wrong coefficient, above the
// rounding of two different O(m) constructions.
struct CurvePoint {
    double x;
    double slope;
    double offset;
};
const std::vector<CurvePoint> curve_reference = {
    {0.01, 0.9123290671830587, -0.24302661180210738},
    {0.03, 0.9122397421906236, -0.23582825816318692},
    {0.1, 0.9136865407402048, -0.20553523098637408},
    {0.3, 0.9291269156912925, -0.23679581306723935},
    {0.5, 0.9610399338337229, -0.26657082627347406},
    {0.777, 1.039543854540298, -0.3453484507632375},
    {1.0, 1.143283917609874, -0.46551444028190886},
    {1.2345, 1.320361987558118, -0.7504191707616074},
    {1.5, 1.744872490632541, -2.3919819025436766},
    {1.55, 1.812009940817048, -2.944299119472634},
    {1.6, 1.8292521101490633, -3.1628316684369975},
    {2.0, 15.564684664700739, -97.35821308662591},
    {2.5, 140.52396082904937, -947.9487241052029},
    {3.0, 506.085848288824, -3434.3565969776596},
    {3.14159, 671.2215322526944, -4557.373679113121},
};

TEST(Curves, KnotSpacingIsPiOver64)
{
    const quor::CubicSpline s = quor::slope_curve();
    const quor::CubicSpline o = quor::offset_curve();
    EXPECT_EQ(s.x0, 0.0);
    EXPECT_EQ(s.h, knot_step);
    EXPECT_EQ(o.h, knot_step);
    for (const auto* v : {&s.a, &s.b, &s.c, &s.d, &o.a, &o.b, &o.c, &o.d}) EXPECT_EQ(v->size(), 32u);
}

TEST(Curves, EveryKnotValueIsReproduced)
{
    const quor::CubicSpline s = quor::slope_curve();
    const quor::CubicSpline o = quor::offset_curve();
    for (std::size_t j = 0; j < 33; ++j) {
        SCOPED_TRACE(testing::Message() << "knot " << j);
        const double x = static_cast<double>(j) * knot_step;
        EXPECT_NEAR(s(x), quor::slope_table[j], 1e-14);
        EXPECT_NEAR(o(x), quor::offset_table[j], 1e-14);
    }
    EXPECT_NEAR(s(0.0), 0.9124, 1e-15);
    EXPECT_NEAR(s(pi / 2), 1.8183, 1e-14);
    EXPECT_NEAR(o(0.0), -0.2462, 1e-15);
    EXPECT_NEAR(o(pi / 2), -3.0292, 1e-14);
}

TEST(Curves, MatchAnIndependentNaturalSpline)
{
    const quor::CubicSpline s = quor::slope_curve();
    const quor::CubicSpline o = quor::offset_curve();
    std::vector<Point> slope, offset;
    for (const CurvePoint& p : curve_reference) {
        slope.push_back({p.x, p.slope});
        offset.push_back({p.x, p.offset});
    }
    expect_values(s, slope, 1e-12, 0.0);
    expect_values(o, offset, 1e-12, 0.0);
}

TEST(Curves, SignsOverZeroToPiAndGrowthNearPi)
{
    const quor::CubicSpline s = quor::slope_curve();
    const quor::CubicSpline o = quor::offset_curve();
    double smallest_slope = s(0.0), where_smallest = 0.0;
    double largest_offset = o(0.0), where_largest = 0.0;
    const int samples = 20000;
    for (int q = 0; q <= samples; ++q) {
        const double x = pi * q / samples;
        if (s(x) < smallest_slope) smallest_slope = s(x), where_smallest = x;
        if (o(x) > largest_offset) largest_offset = o(x), where_largest = x;
    }
    EXPECT_GT(smallest_slope, 0.0);
    EXPECT_LT(largest_offset, 0.0);
    // The extremes lie off the knots: the smallest slope between knots 0 and
    // 1, a little below the knot value 0.9123, the largest offset near knot 2,
    // a little above -0.2053.
    EXPECT_GT(where_smallest, 0.0);
    EXPECT_LT(where_smallest, knot_step);
    EXPECT_LT(smallest_slope, 0.9123);
    EXPECT_GT(smallest_slope, 0.912);
    EXPECT_NEAR(where_largest, 2 * knot_step, knot_step / 2);
    EXPECT_GT(largest_offset, -0.2053);
    EXPECT_LT(largest_offset, -0.205);
    // Past pi/2 the last piece runs on: several hundred and several thousand.
    EXPECT_GT(s(pi), 500.0);
    EXPECT_LT(s(pi), 1000.0);
    EXPECT_LT(o(pi), -3000.0);
    EXPECT_GT(o(pi), -10000.0);
    for (double x = pi / 2; x + 0.05 < pi; x += 0.05) {
        EXPECT_LT(s(x), s(x + 0.05)) << x;
        EXPECT_GT(o(x), o(x + 0.05)) << x;
    }
}

// Small splines with another origin and spacing, down to the minimum of three
// knots (one unknown, no elimination sweep) and four (one sweep step and one
// back substitution).  References: SciPy 1.18.1,
//   CubicSpline(x0 + h * arange(m), y, bc_type="natural")(x), printed with repr;
// the last point of each case lies past the last knot (extrapolation).  The
// three-knot case is also by hand 1.5 t - 0.5 t^3 on [0, 1].
struct SplineCase {
    double x0;
    double h;
    std::vector<double> y;
    std::vector<Point> values;
};

void PrintTo(const SplineCase& c, std::ostream* out)
{
    *out << c.y.size() << " knots from " << c.x0 << " step " << c.h;
}

class GenericSpline : public testing::TestWithParam<SplineCase> {};

TEST_P(GenericSpline, KnotsAndValuesMatchTheReference)
{
    const SplineCase& c = GetParam();
    const quor::CubicSpline s(c.x0, c.h, c.y.data(), c.y.size());
    ASSERT_EQ(s.a.size(), c.y.size() - 1);
    for (std::size_t j = 0; j < c.y.size(); ++j)
        EXPECT_NEAR(s(c.x0 + static_cast<double>(j) * c.h), c.y[j], 1e-14) << "knot " << j;
    expect_values(s, c.values, 1e-13, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GenericSpline,
    testing::Values(SplineCase{0.0, 1.0, {0.0, 1.0, 0.0}, {{0.5, 0.6875}, {1.5, 0.6875}, {2.5, -0.6875}}},
                    SplineCase{2.0,
                               0.25,
                               {1.0, -0.5, 0.75, 3.0},
                               {{2.1, 0.17599999999999935},
                                {2.3, -0.4580000000000004},
                                {2.6, 1.6180000000000008},
                                {2.9, 4.381999999999998}}},
                    SplineCase{-1.25,
                               0.5,
                               {0.3, -1.1, 2.0, 0.7, 0.9},
                               {{-1.1, -0.5421749999999996},
                                {-0.6, -0.2618749999999999},
                                {0.0, 1.6834821428571431},
                                {0.55, 0.5523999999999999},
                                {0.65, 0.7070857142857143},
                                {1.4, 0.4456035714285722}}}));

TEST(CubicSpline, NaturalEndConditionsAndLinearData)
{
    // Knot values on a line: the natural spline is that line everywhere,
    // also on the continued last piece.
    const std::vector<double> y = {1.0, 2.5, 4.0, 5.5, 7.0, 8.5};
    const quor::CubicSpline s(-0.5, 0.25, y.data(), y.size());
    for (double x : {-0.5, -0.4, 0.1, 0.61, 0.75, 1.0, 3.0})
        EXPECT_NEAR(s(x), 1.0 + 6.0 * (x + 0.5), 1e-12) << x;
    // Zero second derivative at both ends: c_0 = 0, and 2 c + 6 d h = 0 at the
    // right end of the last piece.
    const quor::CubicSpline o = quor::offset_curve();
    EXPECT_EQ(o.c.front(), 0.0);
    EXPECT_NEAR(2.0 * o.c.back() + 6.0 * o.d.back() * o.h, 0.0, 1e-9);
}

TEST(CubicSpline, NaNAndTooFewKnots)
{
    const quor::CubicSpline s = quor::slope_curve();
    EXPECT_TRUE(std::isnan(s(std::nan(""))));
    const double y[] = {1.0, 2.0};
    EXPECT_THROW(quor::CubicSpline(0.0, 1.0, y, 2), std::invalid_argument);
}

}  // namespace
