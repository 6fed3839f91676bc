// Per-stage timing of the root computation.
//
//   bench_stages CASES [REPEATS]
//
// CASES is the case file that bench/run.py writes (bench/cases.py says how it
// is laid out).  For every case the executable runs the stages of
// quor::roots one after the other, REPEATS times (default: the count the case
// file gives), and prints one JSON object per case on its own line:
//
//   degree      discretisation_degree(system, r, 20)
//   pencil      build_pencil(system, N), N = min(degree, 100)
//   qz          Eigen::GeneralizedEigenSolver on (P, Q), eigenvalues only
//   candidates  the candidate loop: characteristic_matrix, JacobiSVD (thin V)
//               and newton_refine for every finite alpha/beta; a second pass
//               splits it into its three parts (char_matrix, svd, newton:
//               the loop's processor time in the proportions of that pass)
//   roots       the whole of quor::roots, timed on its own (only for cases
//               whose case line asks for it: it repeats the QZ solve)
//
// The loop is written here with the same objects, calls and order as the
// driver, so its time is the driver's; `roots` checks that the stages add up.
// All figures are medians over the repeats, in seconds of processor time of
// the process (CLOCK_PROCESS_CPUTIME_ID; everything runs on one thread), which
// a shared machine disturbs far less than the wall clock; `wall_s` is the
// wall-clock median of the four stages together, for comparison.
#include "model/quor.hpp"
#include "roots/degree.hpp"
#include "roots/newton.hpp"
#include "roots/pencil.hpp"
#include "roots/roots.hpp"

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <time.h>

namespace {

using cd = std::complex<double>;
using steady = std::chrono::steady_clock;

// Processor time of the process, in seconds.
double cpu_now()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double seconds_since(double start) { return cpu_now() - start; }

double median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

struct Case {
    std::string id;
    double r = 0.0;
    int repeats = 1;
    bool time_roots = false;
    std::vector<Eigen::MatrixXd> matrices;
    std::vector<double> delays;
};

// Case file: one case per line,
//   id n mA r repeats time_roots h_0 ... h_{mA-1} A_0 ... A_{mA-1}
// (time_roots 0 or 1),
// each matrix as its n*n entries in column-major order, printed with 17
// significant digits so that the values are read back exactly.
std::vector<Case> read_cases(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<Case> cases;
    std::string id;
    while (in >> id) {
        Case c;
        c.id = id;
        long n = 0, mA = 0;
        int time_roots = 0;
        in >> n >> mA >> c.r >> c.repeats >> time_roots;
        c.time_roots = time_roots != 0;
        c.delays.resize(static_cast<std::size_t>(mA));
        for (double& h : c.delays) in >> h;
        for (long k = 0; k < mA; ++k) {
            Eigen::MatrixXd a(n, n);
            for (long j = 0; j < n; ++j)
                for (long i = 0; i < n; ++i) in >> a(i, j);
            c.matrices.push_back(std::move(a));
        }
        if (!in) throw std::runtime_error("malformed case " + id + " in " + path);
        cases.push_back(std::move(c));
    }
    return cases;
}

struct LoopTimes {
    double char_matrix = 0.0, svd = 0.0, newton = 0.0;
    std::size_t finite = 0, accepted = 0;
};

double wall_since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

// The driver's candidate loop: same objects, same calls, same order.  With
// split set, its three parts are also timed (wall clock, which is cheap to
// read; the processor-time clock is a system call and would distort the
// smallest cases), in a pass of its own so that the timers do not weigh on
// the loop's own time.
LoopTimes candidate_loop(const quor::quor& system, double r, const Eigen::VectorXcd& alphas,
                         const Eigen::VectorXd& betas, std::vector<cd>& result, bool split)
{
    LoopTimes t;
    const Eigen::Index count = betas.size();
    result.clear();
    result.reserve(static_cast<std::size_t>(count));
    const Eigen::Index n = system.n();
    Eigen::VectorXcd x(n + 1);
    Eigen::MatrixXcd M(n, n);
    quor::NewtonSolver solver(n + 1);
    Eigen::JacobiSVD<Eigen::MatrixXcd> svd(n, n, Eigen::ComputeThinV);
    const quor::ResidualJacobianFn fn = quor::characteristic_residual(system);
    steady::time_point start;
    auto tick = [&] {
        if (split) start = steady::now();
    };
    auto tock = [&](double& acc) {
        if (split) acc += wall_since(start);
    };
    for (Eigen::Index j = 0; j < count; ++j) {
        const cd lambda(alphas[j].real() / betas[j], alphas[j].imag() / betas[j]);
        tick();
        quor::characteristic_matrix(system, lambda, M);
        tock(t.char_matrix);
        if (!std::isfinite(lambda.real()) || !std::isfinite(lambda.imag()) || !M.allFinite()) continue;
        ++t.finite;
        x[0] = lambda;
        tick();
        svd.compute(M, Eigen::ComputeThinV);
        x.tail(n) = svd.matrixV().col(n - 1);
        tock(t.svd);
        tick();
        const double res = solver.newton_refine(x, fn, 1e-10, 10);
        tock(t.newton);
        if (res < 1e-5 && x[0].real() >= r) result.push_back(x[0]);
    }
    t.accepted = result.size();
    return t;
}

struct Timings {
    std::vector<double> degree, pencil, qz, loop, char_matrix, svd, newton, roots, wall;
    std::uint64_t selected = 0;
    std::int64_t N = 0, dim = 0;
    std::size_t finite = 0, accepted = 0, roots_count = 0;
};

// One pass through the stages, as quor::roots runs them.  The solver and the
// pencil live in this function only, so that nothing of them is left when
// the whole call is timed afterwards.
void time_stages(const quor::quor& system, double r, Timings& t)
{
    const steady::time_point wall_start = steady::now();
    double start = cpu_now();
    t.selected = quor::discretisation_degree(system, r, quor::sampling_resolution);
    t.degree.push_back(seconds_since(start));
    t.N = static_cast<std::int64_t>(std::min<std::uint64_t>(t.selected, quor::degree_cap));

    Eigen::GeneralizedEigenSolver<Eigen::MatrixXd> qz;
    {
        start = cpu_now();
        quor::Pencil pencil = quor::build_pencil(system, t.N);
        t.pencil.push_back(seconds_since(start));
        t.dim = pencil.P.rows();
        start = cpu_now();
        qz.compute(pencil.P, pencil.Q, false);
        t.qz.push_back(seconds_since(start));
    }
    if (qz.info() != Eigen::Success) throw std::runtime_error("the QZ iteration did not converge");

    std::vector<cd> result;
    start = cpu_now();
    const LoopTimes loop = candidate_loop(system, r, qz.alphas(), qz.betas(), result, false);
    t.loop.push_back(seconds_since(start));
    t.wall.push_back(std::chrono::duration<double>(steady::now() - wall_start).count());
    t.finite = loop.finite;
    t.accepted = loop.accepted;

    // The split is read on the wall clock; its proportions are applied to
    // the loop's processor time.
    const LoopTimes split = candidate_loop(system, r, qz.alphas(), qz.betas(), result, true);
    const double parts = split.char_matrix + split.svd + split.newton;
    const double f = parts > 0.0 ? t.loop.back() / parts : 0.0;
    t.char_matrix.push_back(f * split.char_matrix);
    t.svd.push_back(f * split.svd);
    t.newton.push_back(f * split.newton);
}

void print_case(const Case& c)
{
    const quor::quor system(c.matrices, c.delays);
    Timings t;
    for (int rep = 0; rep < c.repeats; ++rep) {
        time_stages(system, c.r, t);
        if (c.time_roots) {
            const double start = cpu_now();
            t.roots_count = quor::roots(system, c.r).size();
            t.roots.push_back(seconds_since(start));
        }
    }

    char roots_time[32] = "null";
    long long roots_count = -1;
    if (c.time_roots) {
        std::snprintf(roots_time, sizeof roots_time, "%.9g", median(t.roots));
        roots_count = static_cast<long long>(t.roots_count);
    }
    std::printf(
        "{\"id\": \"%s\", \"repeats\": %d, \"selected_degree\": %llu, \"degree\": %lld, \"dim\": %lld, "
        "\"finite_candidates\": %zu, \"accepted\": %zu, \"roots_count\": %lld, "
        "\"degree_s\": %.9g, \"pencil_s\": %.9g, \"qz_s\": %.9g, \"candidates_s\": %.9g, "
        "\"char_matrix_s\": %.9g, \"svd_s\": %.9g, \"newton_s\": %.9g, \"roots_s\": %s, \"wall_s\": %.9g}\n",
        c.id.c_str(), c.repeats, static_cast<unsigned long long>(t.selected), static_cast<long long>(t.N),
        static_cast<long long>(t.dim), t.finite, t.accepted, roots_count, median(t.degree), median(t.pencil),
        median(t.qz), median(t.loop), median(t.char_matrix), median(t.svd), median(t.newton), roots_time,
        median(t.wall));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: bench_stages CASES [REPEATS]\n";
        return 2;
    }
    try {
        std::vector<Case> cases = read_cases(argv[1]);
        if (argc == 3) {
            const int repeats = std::stoi(argv[2]);
            if (repeats < 1) throw std::invalid_argument("REPEATS must be at least 1");
            for (Case& c : cases) c.repeats = repeats;
        }
        for (const Case& c : cases) print_case(c);
    } catch (const std::exception& e) {
        std::cerr << "bench_stages: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
