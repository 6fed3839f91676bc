// Size guards: a pencil that cannot be stored raises std::bad_alloc before any
// of its memory is touched.  The sizes here would need terabytes or more, so
// a missing guard shows as a crash, a kill by the system, or a test that takes
// far too long, and the growth of the peak resident set shows that nothing of
// that size was filled.
#include "model/quor.hpp"
#include "roots/degree.hpp"
#include "roots/pencil.hpp"
#include "roots/roots.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

quor::quor scalar_system(double a, double h) { return quor::quor({Eigen::MatrixXd::Constant(1, 1, a)}, {h}); }

// Peak resident set size in kB.
long peak_rss_kb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(Guards, PencilBeyondEveryRangeIsRefusedWithoutTouchingMemory)
{
    const quor::quor one = scalar_system(-1.0, 1.0);
    const quor::quor three({Eigen::MatrixXd::Identity(3, 3)}, {1.0});
    const long before = peak_rss_kb();
    struct Case {
        const quor::quor* system;
        std::int64_t N;
        const char* why;
    };
    const Case cases[] = {
        {&one, int64_max, "N + 1 overflows"},
        {&three, int64_max / 2, "(N + 1) n overflows"},
        {&one, 3'037'000'499, "dim^2 = 3037000500^2 exceeds the signed 64-bit range"},
        {&one, 1'999'999'999, "dim^2 = 4e18 fits, its 3.2e19 bytes do not fit std::size_t"},
        {&one, 1'000'000, "16 TB for P and Q, beyond any machine's memory"},
        {&three, 400'000, "dim = 1.2e6, 23 TB for P and Q"},
    };
    for (const Case& c : cases) EXPECT_THROW(quor::build_pencil(*c.system, c.N), std::bad_alloc) << c.why;
    // Nothing near the refused sizes was filled.
    EXPECT_LT(peak_rss_kb() - before, 64 * 1024);
}

TEST(Guards, StorageBoundaries)
{
    // Exactly fitting the memory is accepted; one byte less is refused.
    EXPECT_NO_THROW(quor::require_dense_storage(1000, 2, 16'000'000));
    EXPECT_THROW(quor::require_dense_storage(1000, 2, 15'999'999), std::bad_alloc);
    // 0 means "memory unknown": only the ranges are checked.
    EXPECT_NO_THROW(quor::require_dense_storage(1'000'000, 2, 0));
    EXPECT_THROW(quor::require_dense_storage(3'037'000'500, 1, 0), std::bad_alloc);  // dim^2 > int64
    EXPECT_THROW(quor::require_dense_storage(3'037'000'499, 1, 0), std::bad_alloc);  // 8 dim^2 > size_t
    EXPECT_NO_THROW(quor::require_dense_storage(1'000'000'000, 2, 0));               // 2 * 8e18 fits size_t
    EXPECT_THROW(quor::require_dense_storage(1'000'000'000, 3, 0), std::bad_alloc);  // 3 * 8e18 does not
    EXPECT_THROW(quor::require_dense_storage(-1, 1, 0), std::bad_alloc);
    EXPECT_NO_THROW(quor::require_dense_storage(0, 7));
}

TEST(Guards, PhysicalMemoryIsKnownOnThisPlatform)
{
    // The guard against the machine's memory is only active when it is known.
    EXPECT_GT(quor::physical_memory_bytes(), std::uint64_t{1} << 26);
}

TEST(Guards, RootsOfASystemTooLargeToSolveRaiseBeforeThePencil)
{
    // The degree cap keeps dim <= 101 n, so reaching the memory bound through
    // roots needs a matrix of a few hundred rows on a small machine and far
    // more on a large one; compute the smallest n that the solve's seven
    // matrices of order 101 n cannot fit, and skip if it is too large to
    // build and sample quickly.
    const std::uint64_t memory = quor::physical_memory_bytes();
    std::int64_t n = 1;
    while (static_cast<double>(7 * 8) * static_cast<double>(101 * n) * static_cast<double>(101 * n) <=
           static_cast<double>(memory))
        ++n;
    if (n > 400) GTEST_SKIP() << "this machine's memory needs n = " << n;
    // 1000 I has the eigenvalue 1000 in every sample, far beyond what degree
    // 100 resolves, so the pencil is built with the cap.
    const quor::quor system({1000.0 * Eigen::MatrixXd::Identity(n, n)}, {1.0});
    const long before = peak_rss_kb();
    quor::RootsReport report;
    EXPECT_THROW(quor::roots(system, -1.0, report), std::bad_alloc);
    EXPECT_TRUE(report.capped);
    EXPECT_EQ(report.degree, 100);
    EXPECT_LT(peak_rss_kb() - before, 512 * 1024);
}

TEST(Guards, FailedQzIterationIsAnErrorAlsoWithAssertionsOn)
{
    // x' = -x(t - 1e300): the pencil's entries span some 600 orders of
    // magnitude and the QZ iteration gives up.  The failure must reach the
    // caller as std::runtime_error, not as "no root" and not as an assertion
    // of Eigen's (the sanitizer build has them on).
    const quor::quor system = scalar_system(-1.0, 1e300);
    try {
        (void)quor::roots(system, -2.0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("did not converge"), std::string::npos) << e.what();
    }
}

TEST(Guards, SubnormalPencilEntriesDoNotStallTheQzIteration)
{
    // x' = -d x(t - 4.1e62) with d the smallest subnormal, found by the
    // fuzzer: the pencil's boundary row is subnormal, and Eigen's QZ
    // iteration ran without end on it.  With those entries at 0 the roots
    // come back (the degree selection picks 5 here).
    const double d = std::numeric_limits<double>::denorm_min();
    const quor::quor system = scalar_system(-d, 4.1137545186237979e+62);
    quor::RootsReport report;
    const double r = 9.4860604001519336e-322;
    const std::vector<std::complex<double>> found = quor::roots(system, r, report);
    EXPECT_EQ(report.degree, 5);
    for (const std::complex<double>& s : found) EXPECT_GE(s.real(), r);
}

TEST(Guards, SampleMatricesOutsideTheSolversRangeAreScaled)
{
    // x' = A x(t - 1) with A = 2^k [[0, 1], [-1, 0]], eigenvalues +-i 2^k.
    // For k = 600 the squares of the sample entries overflow inside Eigen's
    // Schur iteration, which then stalls (and, in Eigen 3.4, reads outside
    // the matrix for its exceptional shift; valgrind shows that read).
    // Solved scaled by a power of 2, the sample values have modulus 2^600,
    // far beyond every degree: the selection saturates.  At k = -600 every
    // value is tiny and the least degree 5 results; so it is for subnormal
    // entries (k = -1040, -1074), whose scale factor 2^1040 is itself beyond
    // the range of double (a factor formed first made the matrix NaN, and the
    // stalled solve read outside it).
    auto rotation = [](int k) {
        Eigen::MatrixXd a(2, 2);
        a << 0, 1, -1, 0;
        return quor::quor({std::ldexp(1.0, k) * a}, {1.0});
    };
    EXPECT_EQ(quor::discretisation_degree(rotation(600), 0.0, 20),
              static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()));
    for (int k : {-600, -1040, -1074}) EXPECT_EQ(quor::discretisation_degree(rotation(k), 0.0, 20), 5u) << k;
    // Within the range nothing is scaled: 2^10 needs a finite degree.
    const std::uint64_t moderate = quor::discretisation_degree(rotation(10), 0.0, 20);
    EXPECT_GT(moderate, 100u);
    EXPECT_LT(moderate, 10000u);
}

TEST(Guards, SampleMatricesFarFromNormalStayInside)
{
    // A system found by fuzzing: the sample matrices are scaled to entries
    // of order 1 beside entries of order 1e-252 and below, the unbalanced
    // Schur iteration stalled on them, and its exceptional shift read
    // outside the matrix (AddressSanitizer: heap-buffer-overflow).  Balanced
    // and padded, every sample is solved; the values +-3e126 lie outside the
    // strips of both passes, so the least degree results.
    Eigen::MatrixXd a0(2, 2), a1(2, 2);
    a0 << -1.0201538105699008e-31, 2.1776456893295592e+252, 4.296875, 0.0;
    a1 << 0.0, -3.96875, -4.9406564584124654e-324, 0.0;
    EXPECT_EQ(quor::discretisation_degree(quor::quor({a0, a1}, {4.0, 0.0}), 0.0, 20), 5u);
}

}  // namespace
