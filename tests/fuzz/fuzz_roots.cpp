// libFuzzer target for the root computation: validate_roots_input and roots.
//
// The input bytes decode into a system of dimension n <= 4 with up to six
// delay terms and a bound r.  Every number (entry, delay, r) is drawn by
// decode_double from one of four families, so that the whole range of doubles
// is reachable: a table of special values (zeros of both signs, the smallest
// subnormal and normal numbers, the largest finite number, infinities, NaN),
// the raw bits of a double, a wide value m 2^e with e in [-1074, 1023], and a
// moderate value of a few units, which is what gives systems with roots to
// check.  A few bytes make the system malformed on purpose (one delay too
// few or too many, one matrix of the wrong shape), so the validation is
// exercised as well.
//
// What must hold:
//   - validate_roots_input either accepts or throws std::length_error,
//     std::out_of_range or std::invalid_argument; roots throws exactly when
//     the validation does, with the same type;
//   - roots of a valid system returns only values s that pass the acceptance
//     rule: both parts finite, Re s >= r, and s a characteristic root to the
//     acceptance residual.  The refinement's residual ||F(s, v)|| < t with
//     F = (M(s) v; v^H v - 1) implies sigma_min(M(s)) <= ||M(s) v|| / ||v||
//     < t / sqrt(1 - t), so the smallest singular value of M(s), recomputed
//     here, must lie below that (plus the rounding of the SVD itself);
//   - std::bad_alloc from the memory guard and std::runtime_error from an
//     eigenvalue iteration that does not converge are documented outcomes.
// Anything else aborts, and so does every sanitizer report.
//
// Cost of one execution: the pencil has order (N + 1) n with N the selected
// degree (at most 100), and its QZ solve costs order^3; in this instrumented
// build an order of 101 (n = 1 at the cap) takes over half a second, n = 4
// at the cap many seconds.  A pencil whose scales span hundreds of orders of
// magnitude (a delay of 1e300 beside entries of order 1) makes the QZ
// iteration run to its iteration limit and fail, which takes seconds as
// well.  So roots runs only when the pencil's order is at most
// max_pencil_order (0.2 s at most) and h_max (sum_k max |A_k| + |r|) is at
// most max_scale_product; other valid inputs stop after the degree
// selection, which is cheap and sees every input.  Subnormal, huge and mixed
// entries whose product with the delays stays moderate reach roots.

#include "roots/degree.hpp"
#include "roots/newton.hpp"
#include "roots/roots.hpp"

#include <Eigen/SVD>

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <vector>

namespace {

constexpr double acceptance_residual = 1e-5;  // the driver's acceptance threshold
constexpr std::int64_t max_pencil_order = 64;
constexpr double max_scale_product = 1e4;

double decode_double(FuzzedDataProvider& in)
{
    using limits = std::numeric_limits<double>;
    static const double special[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 2.0, limits::denorm_min(), -limits::denorm_min(), limits::min(),
        limits::max(), -limits::max(), limits::infinity(), -limits::infinity(), limits::quiet_NaN(),
        limits::epsilon(), 1e-300, 1e300, 4.0 / limits::max(), 1e-150, 1e150,
    };
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        return in.PickValueInArray(special);
    case 1: {
        const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
        double value;
        static_assert(sizeof value == sizeof bits, "double is 64 bits");
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    case 2: {
        const double mantissa = in.ConsumeFloatingPointInRange<double>(-1.0, 1.0);
        return std::ldexp(mantissa, in.ConsumeIntegralInRange<int>(-1074, 1024));
    }
    default:
        // Moderate values in multiples of 1/64, zero included.
        return in.ConsumeIntegralInRange<int>(-512, 512) / 64.0;
    }
}

[[noreturn]] void fail(const char* what, std::complex<double> s, double r, double value)
{
    std::fprintf(stderr, "fuzz_roots: %s: s = %.17g%+.17gi, r = %.17g, value = %.17g\n", what, s.real(),
                 s.imag(), r, value);
    std::abort();
}

// Which exception the validation throws, if any.
enum class Verdict { valid, length, range, argument };

Verdict verdict_of(const quor::quor& system, double r)
{
    try {
        quor::validate_roots_input(system, r);
        return Verdict::valid;
    } catch (const std::length_error&) {
        return Verdict::length;
    } catch (const std::out_of_range&) {
        return Verdict::range;
    } catch (const std::invalid_argument&) {
        return Verdict::argument;
    }
}

void check_roots(const quor::quor& system, double r, const std::vector<std::complex<double>>& found)
{
    const Eigen::Index n = system.n();
    Eigen::MatrixXcd M(n, n);
    Eigen::JacobiSVD<Eigen::MatrixXcd> svd;
    const double t = acceptance_residual;
    for (const std::complex<double>& s : found) {
        if (!std::isfinite(s.real()) || !std::isfinite(s.imag())) fail("a root is not finite", s, r, 0.0);
        if (!(s.real() >= r)) fail("a root lies left of r", s, r, s.real());
        quor::characteristic_matrix(system, s, M);
        svd.compute(M);
        const Eigen::VectorXd& sigma = svd.singularValues();
        const double smallest = sigma[n - 1];
        // The computed singular values are exact for a matrix within a few
        // units of rounding of M, relative to its largest singular value.
        const double rounding = 8.0 * static_cast<double>(n) * std::numeric_limits<double>::epsilon() * sigma[0];
        if (!(smallest < t / std::sqrt(1.0 - t) + rounding)) fail("a root is no characteristic root", s, r, smallest);
    }
}

// h_max (sum_k max |A_k| + |r|): the size of the sample values in the time
// unit h_max, which drives the degree, and the spread of the pencil's scales.
double scale_product(const quor::quor& system, double r)
{
    double norm = std::fabs(r);
    for (const Eigen::MatrixXd& a : system.matrices) norm += a.cwiseAbs().maxCoeff();
    return quor::largest_delay(system) * norm;
}

// FUZZ_ROOTS_PRINT=1 prints each decoded system, to read what an input is
// when replaying it: ./fuzz_roots crash-...
bool verbose()
{
    static const bool on = std::getenv("FUZZ_ROOTS_PRINT") != nullptr;
    return on;
}

void print_system(const quor::quor& system, double r)
{
    std::fprintf(stderr, "system: %zu matrices, %zu delays, r = %.17g\n", system.matrices.size(),
                 system.delays.size(), r);
    for (std::size_t k = 0; k < system.matrices.size(); ++k) {
        const Eigen::MatrixXd& a = system.matrices[k];
        std::fprintf(stderr, "  A_%zu (%td x %td):", k, a.rows(), a.cols());
        for (Eigen::Index i = 0; i < a.rows(); ++i)
            for (Eigen::Index j = 0; j < a.cols(); ++j) std::fprintf(stderr, " %.17g", a(i, j));
        std::fprintf(stderr, "\n");
    }
    for (std::size_t k = 0; k < system.delays.size(); ++k) std::fprintf(stderr, "  h_%zu = %.17g\n", k, system.delays[k]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const int n = in.ConsumeIntegralInRange<int>(0, 4);
    const int m = in.ConsumeIntegralInRange<int>(0, 6);
    // 0: well formed; 1: one delay missing; 2: one delay extra; 3: the last
    // matrix one row short.
    const int malformation = in.ConsumeIntegralInRange<int>(0, 15);

    std::vector<Eigen::MatrixXd> matrices;
    for (int k = 0; k < m; ++k) {
        const int rows = (malformation == 3 && k == m - 1) ? n + 1 : n;
        Eigen::MatrixXd a(rows, n);
        for (Eigen::Index j = 0; j < a.cols(); ++j)
            for (Eigen::Index i = 0; i < a.rows(); ++i) a(i, j) = decode_double(in);
        matrices.push_back(std::move(a));
    }
    int delay_count = m;
    if (malformation == 1 && m > 0) --delay_count;
    if (malformation == 2) ++delay_count;
    std::vector<double> delays;
    for (int k = 0; k < delay_count; ++k) {
        const double h = decode_double(in);
        delays.push_back(in.ConsumeBool() ? std::fabs(h) : h);
    }
    const double r = decode_double(in);
    const quor::quor system(std::move(matrices), std::move(delays));

    if (verbose()) print_system(system, r);

    const Verdict verdict = verdict_of(system, r);
    if (verdict == Verdict::valid && system.n() > 0 && quor::largest_delay(system) > 0.0) {
        const std::uint64_t selected = quor::discretisation_degree(system, r, quor::sampling_resolution);
        if (verbose()) std::fprintf(stderr, "selected degree %llu\n", static_cast<unsigned long long>(selected));
        const std::uint64_t N = selected < quor::degree_cap ? selected : quor::degree_cap;
        if (static_cast<std::int64_t>(N + 1) * system.n() > max_pencil_order) return 0;
        if (!(scale_product(system, r) <= max_scale_product)) return 0;
    }

    try {
        quor::RootsReport report;
        const std::vector<std::complex<double>> found = quor::roots(system, r, report);
        if (verdict != Verdict::valid) fail("roots accepted a system the validation rejects", {}, r, 0.0);
        check_roots(system, r, found);
    } catch (const std::length_error&) {
        if (verdict != Verdict::length) fail("roots threw length_error unlike the validation", {}, r, 0.0);
    } catch (const std::out_of_range&) {
        if (verdict != Verdict::range) fail("roots threw out_of_range unlike the validation", {}, r, 0.0);
    } catch (const std::invalid_argument&) {
        if (verdict != Verdict::argument) fail("roots threw invalid_argument unlike the validation", {}, r, 0.0);
    } catch (const std::bad_alloc&) {
        // The memory guard refused a pencil the machine cannot hold.
    } catch (const std::runtime_error&) {
        // An eigenvalue iteration that did not converge.
    }
    return 0;
}
