#include "model/quor.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

quor::quor three_by_three()
{
    Eigen::MatrixXd a(3, 3);
    a << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    return quor::quor({a}, {0.5});
}

void expect_invalid_subscript(const quor::quor& s, std::size_t k)
{
    try {
        (void)s.A(k);
        FAIL() << "A(" << k << ") did not throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

TEST(Quor, EmptySystem)
{
    const quor::quor s({}, {});
    EXPECT_EQ(s.mA(), 0u);
    EXPECT_EQ(s.n(), 0);
    expect_invalid_subscript(s, 0);
}

TEST(Quor, QueriesAndBounds)
{
    const quor::quor s = three_by_three();
    EXPECT_EQ(s.mA(), 1u);
    EXPECT_EQ(s.n(), 3);
    EXPECT_EQ(s.A(0)(1, 2), 6.0);
    expect_invalid_subscript(s, 1);
    // The reference is the stored matrix itself, stable across calls.
    EXPECT_EQ(&s.A(0), &s.matrices[0]);
    EXPECT_EQ(s.A(0).data(), s.A(0).data());
}

TEST(Quor, AcceptsSystemsOutsideTheModel)
{
    const quor::quor wide({Eigen::MatrixXd::Zero(2, 5)}, {});
    EXPECT_EQ(wide.n(), 2);
    const quor::quor more_delays({Eigen::MatrixXd::Zero(1, 1), Eigen::MatrixXd::Zero(1, 1), Eigen::MatrixXd::Zero(1, 1)},
                                 {1, 2, 3, 4, 5});
    EXPECT_EQ(more_delays.mA(), 3u);
    EXPECT_EQ(more_delays.delays.size(), 5u);
    const quor::quor no_delays({Eigen::MatrixXd::Zero(1, 1), Eigen::MatrixXd::Zero(1, 1), Eigen::MatrixXd::Zero(1, 1)},
                               {});
    EXPECT_EQ(no_delays.mA(), 3u);
}

TEST(Quor, CopyOwnsNewStorage)
{
    const quor::quor source = three_by_three();
    quor::quor copy = source;
    EXPECT_NE(copy.matrices[0].data(), source.matrices[0].data());
    EXPECT_NE(copy.delays.data(), source.delays.data());
    copy.matrices[0](0, 0) = 42.0;
    copy.delays[0] = 7.0;
    EXPECT_EQ(source.A(0)(0, 0), 1.0);
    EXPECT_EQ(source.delays[0], 0.5);
}

TEST(Quor, MoveTransfersStorageAndEmptiesSource)
{
    quor::quor source = three_by_three();
    const double* data = source.matrices[0].data();
    quor::quor moved = std::move(source);
    EXPECT_EQ(moved.matrices[0].data(), data);
    EXPECT_TRUE(source.matrices.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.delays.empty());    // NOLINT(bugprone-use-after-move)
}

TEST(Quor, ConstructorMovesItsArguments)
{
    std::vector<Eigen::MatrixXd> matrices{Eigen::MatrixXd::Identity(4, 4)};
    const double* data = matrices[0].data();
    const quor::quor s(std::move(matrices), {1.0});
    EXPECT_EQ(s.A(0).data(), data);
}

TEST(Quor, SquareTermsCheckNamesTheMatrix)
{
    const quor::quor s({Eigen::MatrixXd::Zero(2, 2), Eigen::MatrixXd::Zero(3, 2)}, {0, 1});
    try {
        quor::require_square_terms(s);
        FAIL();
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("matrix 1 has shape (3, 2)"), std::string::npos) << what;
        EXPECT_NE(what.find("matrix 0 has shape (2, 2)"), std::string::npos) << what;
    }
}

}  // namespace
