// Degree selection: sample matrices, phase grid, point degrees and the two
// passes of both sampling schemes.
//
// Expected degrees come from two sources, named in each table: the worked
// examples of the method (n = 1, where every sample value is the single
// matrix entry and the passes can be followed by hand), and an independent
// NumPy/SciPy transcription of the rules (numpy.linalg.eigvals for the sample
// values, scipy.interpolate.CubicSpline with bc_type="natural" through the 33
// knots for the curves).  Exact roots for the driver checks are branches of
// the Lambert W function from scipy.special.lambertw.
#include "roots/degree.hpp"
#include "roots/roots.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using cd = std::complex<double>;
using System = quor::quor;

constexpr double pi = 3.141592653589793;
constexpr std::uint64_t b20 = 20;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// A system of 1 x 1 matrices A_k = [a_k].
System scalar_system(const std::vector<double>& a, const std::vector<double>& h)
{
    std::vector<Eigen::MatrixXd> m;
    for (double v : a) m.push_back(Eigen::MatrixXd::Constant(1, 1, v));
    return System(m, h);
}

Eigen::MatrixXd diag2(double x, double y)
{
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(2, 2);
    m(0, 0) = x;
    m(1, 1) = y;
    return m;
}

template <class E>
void expect_throws(const std::function<void()>& f, const std::string& message)
{
    try {
        f();
        ADD_FAILURE() << "nothing was thrown, expected \"" << message << "\"";
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

std::int32_t degree_of(cd z)
{
    return quor::point_degree(z, quor::slope_curve(), quor::offset_curve());
}

// ---------------------------------------------------------------------------
// Selected degrees.

struct DegreeCase {
    const char* name;
    System system;
    double r;
    std::uint64_t expected;
};

void PrintTo(const DegreeCase& c, std::ostream* os) { *os << c.name; }

std::vector<DegreeCase> degree_cases()
{
    // D = 0: the value at theta = 20 pi / 21 has real part exactly 0 (the
    // same product cos(theta) c is formed on both sides) and every other
    // value lies left of it, so D = C = 0 and only inclusive bounds see it.
    const double c = -100.0;
    volatile double theta = 20.0 * pi / 21.0;  // evaluated at run time, as in the library
    const double a_zero = -(std::cos(theta) * c);
    // Values exactly at C.  In both systems D = -27000 + 30000 = 3000 comes
    // from the second eigenvalue at theta = 0, C = 973.4, and at sigma = C
    // the delayed factor e^{-C} underflows to 0.  First system: the first
    // eigenvalue C e^{i theta} is exactly C at theta = 0 (degree 1068) and 0
    // in the second pass, so only the strip's inclusive upper bound counts it
    // (the other strip values reach 1049).  Second system: the first
    // eigenvalue C + 0.2 C e^{i theta} is exactly C in the second pass, while
    // its first-pass values inside the strip are shorter (at most 1033).
    volatile double resolution = 20.0;
    const double C3000 = std::sin(6.283185307179586 / resolution) * 1.05 * 3000.0;
    return {
        // Worked examples (hmax = 1).
        {"FewDelaysWorkedExample", scalar_system({0.5, -4}, {0, 1}), -1, 10},
        {"ManyDelaysWorkedExample", scalar_system({0.5, -4, 0, 0, 0}, {0, 0.05, 1, 1, 1}), -1, 7},
        {"ManyDelaysFirstDelayHalf", scalar_system({0.5, -4, 0, 0, 0}, {0.5, 0.05, 1, 1, 1}), -1, 6},
        // u = 20 for every turned term: the angle 2 pi j is never a turn, all
        // first-pass values are 1.5 - 4e < 0, nothing passes either test.
        {"ManyDelaysDelayEqualsHmax", scalar_system({0.5, -4, 0, 0, 0}, {0, 1, 1, 1, 1}), -1, 5},
        // Dispatch: the same two active terms padded with zero terms at
        // delay 1.  Four terms go to the phase grid (the lone turned term
        // sweeps its phases: 10); five go to the frequency sweep, where a
        // delay equal to hmax is never turned (5).
        {"FourTermsUsePhaseGrid", scalar_system({0.5, -4, 0, 0}, {0, 1, 1, 1}), -1, 10},
        {"FiveTermsUseFrequencySweep", scalar_system({0.5, -4, 0, 0, 0}, {0, 1, 1, 1, 1}), -1, 5},
        // D < 0 (independent transcription): eigenvalues -1 and
        // -3 + 2 e^{i theta}, so D = -1 and C = -0.3245; no strip value.  In
        // the second pass -3 + 2 e^{-C} = -0.233 lies in [C, 0), at angle pi,
        // and the extrapolated curves give it degree 7.
        {"NegativeD", System({diag2(-1, -3), diag2(0, 2)}, {0, 1}), 0, 7},
        {"ZeroD", scalar_system({a_zero, c}, {0, 1}), 0, 10},
        // The same exact-zero value beside a constant eigenvalue 0.1 (both
        // terms at delay 0, so nothing changes in the second pass): D = 0.1,
        // C > 0, and only the strip's inclusive lower bound counts the value
        // of degree 10; the second pass sees just 0.1 (degree 1).
        {"StripIncludesImaginaryAxis", System({diag2(a_zero, 0.1), diag2(c, 0)}, {0, 0}), 0, 10},
        {"StripIncludesC", System({diag2(0, -27000), diag2(C3000, 30000)}, {0, 1}), 0, 1068},
        {"SecondPassIncludesC", System({diag2(C3000, -27000), diag2(0.2 * C3000, 30000)}, {0, 1}), 0, 1068},
        // hmax <= 1 keeps the plain rule (independent transcription); judging
        // hmax z here would give 10 and 5.
        {"ShortDelayFewTerms", scalar_system({6}, {0.5}), -3, 19},
        {"ShortDelayManyTerms", scalar_system({0.5, -4, 0, 0, 0}, {0, 0.05, 0.5, 0.5, 0.5}), -1, 7},
        // No sample value: n = 0.
        {"EmptyMatricesFewTerms", System({Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0)}, {0, 1}), -1, 5},
        {"EmptyMatricesManyTerms", System(std::vector<Eigen::MatrixXd>(5, Eigen::MatrixXd(0, 0)), {0, 1, 1, 1, 1}), -1,
         5},
        // Every delay 0 with five terms: the rounding step would be 0.
        {"ManyTermsAllDelaysZero", scalar_system({50, -40, 30, -20, 10}, {0, 0, 0, 0, 0}), -1, 5},
        // A NaN first value makes D and C NaN; no comparison succeeds.
        {"NaNMatrixFewTerms", scalar_system({nan, -4}, {0, 1}), -1, 5},
        {"NaNMatrixManyTerms", scalar_system({nan, -4, 0, 0, 0}, {0, 0.05, 1, 1, 1}), -1, 5},
        {"NaNBound", scalar_system({0.5, -4}, {0, 1}), nan, 5},
        {"NaNMatrix2x2", System({diag2(nan, 1), diag2(0, -4)}, {0, 1}), -1, 5},
    };
}

class SelectedDegree : public ::testing::TestWithParam<DegreeCase> {};

TEST_P(SelectedDegree, MatchesReference)
{
    const DegreeCase& c = GetParam();
    EXPECT_EQ(quor::discretisation_degree(c.system, c.r, b20), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SelectedDegree, ::testing::ValuesIn(degree_cases()),
                         [](const ::testing::TestParamInfo<DegreeCase>& info) { return info.param.name; });

TEST(Dispatch, FourAndFiveTermsTakeDifferentSchemes)
{
    // The padded four-term system gets 10 from the grid but 5 from the sweep,
    // so the dispatcher's answer shows which scheme it called.
    const System four = scalar_system({0.5, -4, 0, 0}, {0, 1, 1, 1});
    EXPECT_EQ(quor::degree_few_delays(four, -1, b20), 10u);
    EXPECT_EQ(quor::degree_many_delays(four, -1, b20), 5u);
    EXPECT_EQ(quor::discretisation_degree(four, -1, b20), 10u);
    const System five = scalar_system({0.5, -4, 0, 0, 0}, {0, 0.05, 1, 1, 1});
    EXPECT_EQ(quor::degree_many_delays(five, -1, b20), 7u);
}

// ---------------------------------------------------------------------------
// point_degree.

TEST(PointDegree, WorkedExampleValues)
{
    const double e = std::exp(1.0);
    // Few delays: the two values in the strip, 1.5 - 4e e^{i theta}.
    EXPECT_EQ(degree_of(1.5 - 4 * e * std::polar(1.0, 10 * pi / 21)), 8);
    EXPECT_EQ(degree_of(1.5 - 4 * e * std::polar(1.0, 12 * pi / 21)), 10);
    // Many delays: a strip value of the first pass (j = 4) and the deciding
    // value of the second pass (j = 10).
    const double D = 1.5 + 4 * std::exp(0.05);
    const double C = std::sin(2 * pi / 20) * 1.05 * D;
    EXPECT_EQ(degree_of(1.5 - 4 * std::exp(0.05) * std::polar(1.0, 2 * pi * 4 / 20)), 4);
    EXPECT_EQ(degree_of(1.5 + 4 * std::exp(-0.05 * (C - 1))), 7);
}

TEST(PointDegree, AngleIsTakenWithoutSign)
{
    for (cd z : {cd(3, 4), cd(-3, 4), cd(-20, 0.5), cd(0.1, 60)})
        EXPECT_EQ(degree_of(z), degree_of(std::conj(z))) << z;
    // At 0 the degree is the smallest whole N with 0.9124 N - 0.2462 >= 0.
    EXPECT_EQ(degree_of(cd(0, 0)), 1);
}

TEST(PointDegree, NaNGivesNoDegreeAndHugePointsSaturate)
{
    EXPECT_EQ(degree_of(cd(nan, 0)), 0);
    EXPECT_EQ(degree_of(cd(1, nan)), 0);
    // Beyond the signed 32-bit range (an overflowed delay factor included)
    // the point needs more than any cap: it must not pass for needing none.
    constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();
    EXPECT_EQ(degree_of(cd(inf, 0)), most);
    EXPECT_EQ(degree_of(cd(-1e15, 3)), most);
    EXPECT_EQ(degree_of(cd(1e12, 0)), most);
    EXPECT_GT(degree_of(cd(1e9, 0)), 1000000000);
}

// A system whose sample values lie beyond every 32-bit degree selects the
// largest degree, so that the driver caps it (and says so) instead of
// settling on the floor of 5.
TEST(PointDegree, HugeSystemSelectsMoreThanTheCap)
{
    EXPECT_GT(quor::discretisation_degree(scalar_system({0.0, -1e12}, {0, 1}), -1, 20), 100u);
}

// ---------------------------------------------------------------------------
// PhaseGrid.

std::vector<std::vector<std::uint64_t>> walk(std::uint64_t ndigits, std::uint64_t b)
{
    std::vector<std::vector<std::uint64_t>> seen;
    quor::PhaseGrid grid(ndigits, b);
    EXPECT_EQ(grid.base, b);
    EXPECT_FALSE(grid.done);
    for (;;) {
        seen.push_back(grid.digits);
        grid.advance();
        if (grid.done) break;
    }
    return seen;
}

TEST(PhaseGrid, OdometerOrderAndCounts)
{
    struct Case {
        std::uint64_t ndigits, b;
        std::size_t count;
    };
    for (const Case& c : {Case{1, 20, 11}, Case{2, 20, 220}, Case{3, 20, 4400}, Case{2, 5, 15}, Case{3, 2, 8}}) {
        const auto seen = walk(c.ndigits, c.b);
        ASSERT_EQ(seen.size(), c.count) << c.ndigits << " digits, b = " << c.b;
        // Visit k is k written in the mixed radix (b/2 + 1, b, b, ...),
        // digit 0 lowest: every combination once, digit 0 fastest.
        for (std::size_t k = 0; k < seen.size(); ++k) {
            std::vector<std::uint64_t> expected(c.ndigits);
            std::uint64_t rest = k;
            for (std::uint64_t i = 0; i < c.ndigits; ++i) {
                const std::uint64_t radix = i == 0 ? c.b / 2 + 1 : c.b;
                expected[i] = rest % radix;
                rest /= radix;
            }
            ASSERT_EQ(seen[k], expected) << "visit " << k;
        }
    }
}

TEST(PhaseGrid, AdvanceAfterDoneKeepsTheDigits)
{
    quor::PhaseGrid grid(2, 20);
    while (!grid.done) grid.advance();
    const auto last = grid.digits;
    grid.advance();
    EXPECT_TRUE(grid.done);
    EXPECT_EQ(grid.digits, last);
}

TEST(PhaseGrid, WithoutDigitsHasOneCombination)
{
    EXPECT_EQ(walk(0, 20).size(), 1u);
}

TEST(PhaseGrid, UnstorableDigitCount)
{
    // mA - 1 for a system without matrices.
    expect_throws<std::length_error>([] { quor::PhaseGrid grid(std::uint64_t(0) - 1, 20); }, "vector too long");
}

// ---------------------------------------------------------------------------
// Sample matrices.

Eigen::MatrixXd matrix2(double a, double b, double c, double d)
{
    Eigen::MatrixXd m(2, 2);
    m << a, b, c, d;
    return m;
}

void expect_near_matrix(const Eigen::MatrixXcd& got, const Eigen::MatrixXcd& want)
{
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    for (Eigen::Index j = 0; j < want.cols(); ++j)
        for (Eigen::Index i = 0; i < want.rows(); ++i)
            EXPECT_LE(std::abs(got(i, j) - want(i, j)), 1e-13 * (1 + std::abs(want(i, j))))
                << "entry (" << i << ", " << j << "): " << got(i, j) << " vs " << want(i, j);
}

TEST(GridPointMatrix, FirstTermUnturnedOthersByTwoPiOverBPlusOne)
{
    const Eigen::MatrixXd A0 = matrix2(1, 2, 3, 4), A1 = matrix2(-1, 0.5, 2, 0), A2 = matrix2(0, -3, 1, 1);
    const System s({A0, A1, A2}, {0.3, 0.7, 1.0});
    const double r = -0.7, sigma = 0.4;
    Eigen::MatrixXcd M(5, 3);  // wrong shape on purpose: it is resized
    quor::grid_point_matrix(s, M, r, sigma, {3, 17}, b20);
    const auto decay = [&](double h) { return std::exp(-(r + sigma) * h); };
    const Eigen::MatrixXcd want = (decay(0.3) * A0 - r * Eigen::MatrixXd::Identity(2, 2)).cast<cd>() +
                                  std::polar(decay(0.7), 2 * pi * 3 / 21) * A1.cast<cd>() +
                                  std::polar(decay(1.0), 2 * pi * 17 / 21) * A2.cast<cd>();
    expect_near_matrix(M, want);
}

TEST(GridPointMatrix, LoneTermCarriesThePhase)
{
    // One term: the first term is the zero matrix at delay 0, the only term
    // is turned by digit 0.
    const Eigen::MatrixXd A = matrix2(1, 2, -3, 0.5);
    const System s({A}, {0.8});
    const double r = 0.25, sigma = -0.5;
    Eigen::MatrixXcd M;
    quor::grid_point_matrix(s, M, r, sigma, {4}, b20);
    const Eigen::MatrixXcd want = (-r * Eigen::MatrixXd::Identity(2, 2)).cast<cd>() +
                                  std::polar(std::exp(-(r + sigma) * 0.8), 2 * pi * 4 / 21) * A.cast<cd>();
    expect_near_matrix(M, want);
}

TEST(FrequencyPointMatrix, DelaysRoundedToTwentiethsOfHmax)
{
    // hmax = 20, so delta = 1: the delay 2.5 is rounded away from zero to 3
    // steps, 7.4 to 7; the sixth delay (no matrix) still sets hmax.
    const System s = scalar_system({0.5, 1, 2, 0, 0}, {0.5, 2.5, 7.4, 4, 4, 20});
    const double r = -0.1, sigma = 0.03;
    const std::uint64_t j = 3;
    const double omega = 2 * pi * 3 / 20;
    Eigen::MatrixXcd M(2, 2);
    quor::frequency_point_matrix(s, M, r, sigma, j, b20);
    const auto decay = [&](double u) { return std::exp(-(r + sigma) * u); };
    // h_0 = 0.5 is rounded to 1 step and keeps no phase.
    const cd want = decay(1) * 0.5 - r + std::polar(decay(3), omega * 3) * 1.0 + std::polar(decay(7), omega * 7) * 2.0;
    Eigen::MatrixXcd w(1, 1);
    w(0, 0) = want;
    expect_near_matrix(M, w);
}

TEST(FrequencyPointMatrix, WorkedExampleSweep)
{
    // u = 0, 1, 20, 20, 20 and delta = 0.05: z_j = 1.5 - 4 e^{0.05} e^{2 pi i j / 20}.
    const System s = scalar_system({0.5, -4, 0, 0, 0}, {0, 0.05, 1, 1, 1});
    Eigen::MatrixXcd M;
    for (std::uint64_t j = 0; j < 20; ++j) {
        quor::frequency_point_matrix(s, M, -1, 0, j, b20);
        Eigen::MatrixXcd w(1, 1);
        w(0, 0) = 1.5 - 4 * std::exp(0.05) * std::polar(1.0, 2 * pi * static_cast<double>(j) / 20);
        expect_near_matrix(M, w);
    }
}

// ---------------------------------------------------------------------------
// Systems the selection cannot serve.

TEST(DegreeErrors, MissingMatricesAndDelays)
{
    const std::string subscript = "invalid vector subscript";
    const System none({}, {});
    const System none_with_delay({}, {1});
    expect_throws<std::length_error>([&] { quor::discretisation_degree(none, -1, b20); }, "vector too long");
    expect_throws<std::length_error>([&] { quor::degree_few_delays(none_with_delay, -1, b20); }, "vector too long");
    expect_throws<std::out_of_range>([&] { quor::degree_many_delays(none_with_delay, -1, b20); }, subscript);

    // Fewer delays than matrices, on both paths; also when every delay
    // present is 0 and when the list is empty.
    for (const System& s : {scalar_system({1, 2, 3}, {0, 1}), scalar_system({1, 2}, {}), scalar_system({1}, {}),
                          scalar_system({1, 2, 3, 4, 5}, {0, 1, 1, 1}), scalar_system({1, 2, 3, 4, 5}, {0, 0}),
                          scalar_system({1, 2, 3, 4, 5}, {})})
        expect_throws<std::out_of_range>([&] { quor::discretisation_degree(s, -1, b20); }, subscript);

    Eigen::MatrixXcd M;
    expect_throws<std::out_of_range>([&] { quor::grid_point_matrix(none_with_delay, M, -1, 0, {0}, b20); },
                                     subscript);
    expect_throws<std::out_of_range>([&] { quor::grid_point_matrix(scalar_system({1, 2}, {0}), M, -1, 0, {0}, b20); },
                                     subscript);
    expect_throws<std::out_of_range>(
        [&] { quor::frequency_point_matrix(scalar_system({1, 2, 3, 4, 5}, {}), M, -1, 0, 0, b20); }, subscript);
}

TEST(DegreeErrors, MatricesOfOtherShapesAreNotRead)
{
    const System s({Eigen::MatrixXd::Zero(2, 2), Eigen::MatrixXd::Zero(1, 1)}, {0, 1});
    EXPECT_THROW(quor::discretisation_degree(s, -1, b20), std::invalid_argument);
    const System t({Eigen::MatrixXd::Zero(2, 2), Eigen::MatrixXd::Zero(2, 2), Eigen::MatrixXd::Zero(2, 2),
                  Eigen::MatrixXd::Zero(2, 2), Eigen::MatrixXd::Zero(2, 3)},
                 {0, 1, 1, 1, 1});
    EXPECT_THROW(quor::discretisation_degree(t, -1, b20), std::invalid_argument);
}

TEST(DegreeErrors, ResolutionBelowTwo)
{
    const System s = scalar_system({0.5, -4}, {0, 1});
    EXPECT_THROW(quor::degree_few_delays(s, -1, 1), std::invalid_argument);
    EXPECT_THROW(quor::degree_many_delays(scalar_system({0.5, -4, 0, 0, 0}, {0, 1, 1, 1, 1}), -1, 0),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------
// One delay term and the unit of time, with the roots they make reachable.

// Every exact root is matched by a returned one and every returned root is
// one of them (relative distance 1e-8).
void expect_same_roots(const std::vector<cd>& found, const std::vector<cd>& exact)
{
    const auto near = [](cd a, cd b) { return std::abs(a - b) <= 1e-8 * (1 + std::abs(b)); };
    for (cd s : exact) {
        bool hit = false;
        for (cd f : found) hit = hit || near(f, s);
        EXPECT_TRUE(hit) << "root " << s << " not found";
    }
    for (cd f : found) {
        bool hit = false;
        for (cd s : exact) hit = hit || near(f, s);
        EXPECT_TRUE(hit) << "returned " << f << " is no root";
    }
}

// The roots with Im >= 0 and their conjugates.
std::vector<cd> with_conjugates(const std::vector<cd>& upper)
{
    std::vector<cd> all;
    for (cd s : upper) {
        all.push_back(s);
        if (s.imag() != 0) all.push_back(std::conj(s));
    }
    return all;
}

TEST(LoneTerm, SampledLikeTwoTermsWithZeroFirstTerm)
{
    const Eigen::MatrixXd A = matrix2(-1, 3, -2, 0.5);
    const System lone({A}, {0.9});
    const System two({Eigen::MatrixXd::Zero(2, 2), A}, {0, 0.9});
    for (double r : {-2.0, 0.0, 1.0})
        EXPECT_EQ(quor::discretisation_degree(lone, r, b20), quor::discretisation_degree(two, r, b20)) << r;
}

TEST(LoneTerm, NegativeFeedbackReachesEveryRoot)
{
    // x'(t) = -4 x(t - 1): the roots are W_k(-4), ten of them with
    // Re s >= -2 (scipy.special.lambertw).  An unturned single sample point
    // would give degree 5.
    const System s = scalar_system({-4}, {1});
    EXPECT_EQ(quor::discretisation_degree(s, -2, b20), 23u);  // independent transcription
    const std::vector<cd> exact = with_conjugates({
        {0.6788119713209452, 1.9119507817433994},
        {-0.6674310712980099, 7.768274568027831},
        {-1.260171841491614, 14.047699784935748},
        {-1.6295139517282604, 20.34041083129773},
        {-1.8983673308013302, 26.63237748127139},
    });
    expect_same_roots(quor::roots(s, -2), exact);
}

// x'(t) = 6 x(t - 1): the roots with Re s >= -3 are W_k(6), k = -19 ... 19
// (scipy.special.lambertw); 39 roots, the leftmost at Re s = -2.977.
const std::vector<cd> w6_upper = {
    {1.4324047758983003, 0.0},
    {0.23019610277976432, 4.76070471609227},
    {-0.6022324388516096, 10.940584053213275},
    {-1.056044380287497, 17.21750081643022},
    {-1.3670932943759093, 23.50384569765354},
    {-1.603905585108547, 29.791344162690084},
    {-1.7951767673593053, 36.07859913290534},
    {-1.9556361644583722, 42.36537237542662},
    {-2.0938520311063322, 48.65167505869318},
    {-2.2152502983450546, 54.93757022260783},
    {-2.323485114567547, 61.223123845842814},
    {-2.421135172251527, 67.50839320727734},
    {-2.5100883497004762, 73.7934254014706},
    {-2.591768405598886, 80.07825851643904},
    {-2.6672756847188417, 86.36292328808047},
    {-2.737478231933105, 92.6474446139974},
    {-2.8030729161833783, 98.9318427921116},
    {-2.8646276826858954, 105.21613449399449},
    {-2.9226115211033714, 111.5003335187809},
    {-2.977416201218824, 117.7844513753752},
};

TEST(TimeUnit, SameSystemInFourUnitsGetsOneDegree)
{
    // x'(t) = (6/h) x(t - h) with r = -3/h is x' = 6 x(t - 1), r = -3, with
    // time measured in units of h; its roots are W_k(6) / h.  The plain rule
    // would give 11, 20, 38 and 74.
    const System unit = scalar_system({6}, {1});
    const std::uint64_t reference = quor::discretisation_degree(unit, -3, b20);
    EXPECT_EQ(reference, 74u);  // independent transcription
    const std::vector<cd> exact_unit = with_conjugates(w6_upper);
    ASSERT_EQ(exact_unit.size(), 39u);
    for (double h : {8.0, 4.0, 2.0, 1.0}) {
        const System s = scalar_system({6 / h}, {h});
        const double r = -3 / h;
        const std::uint64_t d = quor::discretisation_degree(s, r, b20);
        EXPECT_LE(d, reference + 1) << "h = " << h;
        EXPECT_GE(d + 1, reference) << "h = " << h;
        std::vector<cd> exact;
        for (cd w : exact_unit) exact.push_back(w / h);
        SCOPED_TRACE("h = " + std::to_string(h));
        expect_same_roots(quor::roots(s, r), exact);
    }
}

}  // namespace
