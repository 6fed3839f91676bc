// The driver's degree and refinement as separate steps (roots/candidates.hpp),
// and roots_of_degree.  Reference: x'(t) = -(pi/2) x(t - 1) has the roots
// s = +-i pi/2 exactly (i pi/2 + (pi/2) e^{-i pi/2} = 0), all others left of
// them.
#include "model/quor.hpp"
#include "roots/candidates.hpp"
#include "roots/roots.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using cd = std::complex<double>;
const double half_pi = 2.0 * std::atan(1.0);

quor::quor scalar_system(double a, double h) { return quor::quor({Eigen::MatrixXd::Constant(1, 1, a)}, {h}); }

TEST(Candidates, RefinementKeepsOrderSkipsNonFiniteAndFiltersByR)
{
    const quor::quor system = scalar_system(-half_pi, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Eigen::VectorXcd lambdas(6);
    // An infinite eigenvalue, an undefined quotient, a point so far left that
    // exp(-s h) overflows, and two starts near the conjugate pair.
    lambdas << cd(0.0, -half_pi) + cd(2e-3, -1e-3), cd(inf, 0.0), cd(nan, nan), cd(-1000.0, 0.0),
        cd(0.0, half_pi) + cd(1e-3, 1e-3), cd(0.0, half_pi);
    const std::vector<cd> found = quor::refine_candidates(system, -0.5, lambdas);
    ASSERT_EQ(found.size(), 3u);
    const cd expected[3] = {cd(0.0, -half_pi), cd(0.0, half_pi), cd(0.0, half_pi)};
    for (int i = 0; i < 3; ++i) EXPECT_LT(std::abs(found[i] - expected[i]), 1e-9) << i;  // Newton tolerance 1e-10

    // Re s >= r decides after the refinement: the pair lies on Re s = 0.
    EXPECT_TRUE(quor::refine_candidates(system, 1e-3, lambdas).empty());
    EXPECT_TRUE(quor::refine_candidates(quor::quor({Eigen::MatrixXd(0, 0)}, {1.0}), 0.0, lambdas).empty());
}

TEST(Candidates, DegreeIsWhatRootsReports)
{
    const quor::quor capped = scalar_system(-400.0, 1.0);
    const quor::quor two({Eigen::MatrixXd::Identity(2, 2), Eigen::MatrixXd::Constant(2, 2, -3.0)}, {0.0, 0.7});
    for (const quor::quor* system : {&capped, &two}) {
        quor::RootsReport from_roots, from_candidates;
        quor::roots(*system, -1.0, from_roots);
        const std::int64_t N = quor::candidate_degree(*system, -1.0, from_candidates);
        EXPECT_EQ(N, from_roots.degree);
        EXPECT_EQ(from_candidates.selected_degree, from_roots.selected_degree);
        EXPECT_EQ(from_candidates.capped, from_roots.capped);
        EXPECT_EQ(quor::roots_of_degree(*system, -1.0, N), quor::roots(*system, -1.0));
    }
    quor::RootsReport report;
    EXPECT_EQ(quor::candidate_degree(capped, -1.0, report), quor::degree_cap);
    EXPECT_TRUE(report.capped);
    // No pencil: no root at all, or the eigenvalues of sum_k A_k.
    EXPECT_EQ(quor::candidate_degree(quor::quor({Eigen::MatrixXd(0, 0)}, {1.0}), 0.0, report), 0);
    EXPECT_EQ(quor::candidate_degree(scalar_system(-2.0, 0.0), 0.0, report), 0);
    EXPECT_EQ(report.degree, 0);
    const std::vector<cd> ode = quor::roots_of_degree(scalar_system(-2.0, 0.0), -3.0, 0);
    ASSERT_EQ(ode.size(), 1u);
    EXPECT_LT(std::abs(ode[0] - cd(-2.0, 0.0)), 1e-14);
}

TEST(Candidates, BadInputThrowsWhatRootsThrows)
{
    quor::RootsReport report;
    const Eigen::VectorXcd lambdas = Eigen::VectorXcd::Constant(1, cd(0.0, 1.0));
    const quor::quor no_matrix({}, {});
    const quor::quor missing_delay({Eigen::MatrixXd::Identity(1, 1), Eigen::MatrixXd::Identity(1, 1)}, {1.0});
    const quor::quor one = scalar_system(-1.0, 1.0);
    EXPECT_THROW(quor::candidate_degree(no_matrix, 0.0, report), std::length_error);
    EXPECT_THROW(quor::candidate_degree(missing_delay, 0.0, report), std::out_of_range);
    EXPECT_THROW(quor::candidate_degree(one, std::nan(""), report), std::invalid_argument);
    EXPECT_THROW(quor::refine_candidates(no_matrix, 0.0, lambdas), std::length_error);
    EXPECT_THROW(quor::refine_candidates(missing_delay, 0.0, lambdas), std::out_of_range);
    EXPECT_THROW(quor::refine_candidates(one, std::nan(""), lambdas), std::invalid_argument);
    // A degree that does not fit the system.
    EXPECT_THROW(quor::roots_of_degree(one, 0.0, 0), std::invalid_argument);
    EXPECT_THROW(quor::roots_of_degree(one, 0.0, -3), std::invalid_argument);
    EXPECT_THROW(quor::roots_of_degree(scalar_system(-1.0, 0.0), 0.0, 1), std::invalid_argument);
}

}  // namespace
