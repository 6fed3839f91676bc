#include "roots/degree.hpp"

#include "model/complex_ops.hpp"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quor {

namespace {

using cd = std::complex<double>;

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 6.283185307179586;

// Degree floor, and the constant that divides h_max into the rounding step of
// the many-term sweep (independent of b).
constexpr std::int32_t least_degree = 5;
constexpr double delay_steps = 20.0;

[[noreturn]] void throw_vector_too_long() { throw std::length_error("vector too long"); }

void require_resolution(std::uint64_t b)
{
    if (b < 2) throw std::invalid_argument("the sampling resolution b must be at least 2, got " + std::to_string(b));
}

// Factor by which sample values are judged: h_max when the largest delay
// exceeds the unit of time the curves were tabulated for, 1 otherwise.
double time_unit_scale(const quor& system)
{
    if (system.delays.empty()) return 1.0;
    const double hmax = largest_delay(system);
    return hmax > 1.0 ? hmax : 1.0;
}

// Number of phase combinations times n, the room the first pass fills.
std::size_t first_pass_room(std::size_t n, std::uint64_t b, std::uint64_t ndigits)
{
    constexpr std::size_t big = std::numeric_limits<std::size_t>::max();
    std::size_t room = n;
    auto times = [&](std::uint64_t f) {
        if (f != 0 && room > big / f) throw_vector_too_long();
        room *= f;
    };
    times(b / 2 + 1);
    for (std::uint64_t i = 1; i < ndigits; ++i) times(b);
    return room;
}

// Eigenvalues of the sample matrices, one after another, with Eigen's
// ComplexEigenSolver.  Its Schur iteration stalls on a matrix with a NaN or
// infinite entry (an overflowed delay factor), and also on one whose entries
// are so large that their squares overflow; after 10 stalled steps on the
// top 2 x 2 block, Eigen 3.4's exceptional shift reads the entry (0, -1),
// outside the matrix.  So a matrix of order 2 or more with a non-finite entry
// is not given to the solver and counts as a solve that did not converge,
// and a matrix whose largest entry lies outside [2^-400, 2^400] (subnormal
// ones included) is solved scaled by a power of 2 (exact) and its
// eigenvalues scaled back.  Matrices in that range are solved as they
// stand.  Order 1 needs no iteration: its entry is its eigenvalue, NaN
// included.
//
// The iteration also stalls on finite matrices far from normal, such as
// [[0, 1], [1e-252, 0]] (eigenvalues +-1e-126, which rounding at the size of
// the 1 buries).  A matrix of order 2 or more is therefore balanced first
// (balance: a diagonal similarity by powers of 2, exact, that makes the
// off-diagonal sums of each row and column comparable; the example becomes
// [[0, 1e-126], [1e-126, 0]]), and then solved as the trailing block of the
// order n + 1 matrix diag(0, M): the zero first row and column decouple at
// once, so the active block never starts at row 0 and the exceptional
// shift's read lands on that zero column instead of outside, should the
// iteration still stall.  The first eigenvalue, the 0 of the padding, is
// dropped.
//
// The solver's status is not otherwise consulted: after a solve that did not
// converge the values are those of the point solved before (none before the
// first).
class SampleEigenvalues {
public:
    const Eigen::VectorXcd& operator()(Eigen::MatrixXcd& M)
    {
        // One sweep: NaN fails the comparison, as does an infinity.
        constexpr double top = std::numeric_limits<double>::max();
        double largest = 0.0;
        bool finite = true;
        for (Eigen::Index j = 0; j < M.cols(); ++j)
            for (Eigen::Index i = 0; i < M.rows(); ++i) {
                const double re = std::fabs(M(i, j).real()), im = std::fabs(M(i, j).imag());
                if (!(re <= top && im <= top)) finite = false;
                else largest = std::fmax(largest, std::fmax(re, im));
            }
        if (!finite && M.rows() >= 2) return values_;
        int exponent = 0;
        if (finite && largest > 0.0 && (largest > 0x1p400 || largest < 0x1p-400)) {
            std::frexp(largest, &exponent);
            scale(M, -exponent);
        }
        const Eigen::Index n = M.rows();
        if (n == 1) {
            values_ = M.col(0);
        } else {
            balance(M);
            if (padded_.rows() != n + 1) padded_.setZero(n + 1, n + 1);
            padded_.bottomRightCorner(n, n) = M;
            solver_.compute(padded_, false);
            if (solver_.info() != Eigen::Success) return values_;
            values_ = solver_.eigenvalues().tail(n);
        }
        if (exponent != 0) scale(values_, exponent);
        return values_;
    }

private:
    // Parlett and Reinsch's balancing in the 1-norm with radix 2: for each
    // index i, the power of 2 f that brings the off-diagonal sums c of
    // column i and r of row i closest (c f ~ r / f) scales column i by f and
    // row i by 1 / f, as long as that shrinks c + r by 5 %; sweeps repeat
    // until none does (at most max_sweeps, a bound the geometric shrinking
    // never reaches in practice).
    static void balance(Eigen::MatrixXcd& M)
    {
        constexpr int max_sweeps = 64;
        const Eigen::Index n = M.rows();
        bool changed = true;
        for (int sweep = 0; changed && sweep < max_sweeps; ++sweep) {
            changed = false;
            for (Eigen::Index i = 0; i < n; ++i) {
                double c = 0.0, r = 0.0;
                for (Eigen::Index j = 0; j < n; ++j)
                    if (j != i) {
                        c += std::abs(M(j, i).real()) + std::abs(M(j, i).imag());
                        r += std::abs(M(i, j).real()) + std::abs(M(i, j).imag());
                    }
                if (c == 0.0 || r == 0.0 || !std::isfinite(c + r)) continue;
                const double sum = c + r;
                int e = 0;
                while (c < r / 2 && e < 1000) { c *= 4; ++e; }
                while (c >= r * 2 && e > -1000) { c /= 4; --e; }
                if (e != 0 && (c + r) * std::ldexp(1.0, -e) < 0.95 * sum) {
                    auto column = M.col(i);
                    auto row = M.row(i);
                    scale(column, e);
                    scale(row, -e);
                    changed = true;
                }
            }
        }
    }

    // Multiplies every entry by 2^e, exactly unless it underflows.  Entry by
    // entry: for a subnormal largest entry e exceeds 1023, where the factor
    // 2^e itself would overflow to infinity and turn the matrix into NaN.
    template <class Matrix>
    static void scale(Matrix& X, int e)
    {
        for (Eigen::Index j = 0; j < X.cols(); ++j)
            for (Eigen::Index i = 0; i < X.rows(); ++i)
                X(i, j) = cd(std::ldexp(X(i, j).real(), e), std::ldexp(X(i, j).imag(), e));
    }

    Eigen::ComplexEigenSolver<Eigen::MatrixXcd> solver_;
    Eigen::MatrixXcd padded_;
    Eigen::VectorXcd values_;
};

// The two passes shared by both sampling schemes.  walk(sigma, visit) fills M
// for every sample point at shift sigma and calls visit() after each.
template <class Walk>
std::uint64_t two_pass_degree(std::uint64_t b, std::size_t room, Eigen::MatrixXcd& M,
                              double scale, Walk&& walk)
{
    SampleEigenvalues eigenvalues;
    std::vector<cd> first;
    first.reserve(room);
    walk(0.0, [&] {
        const auto& z = eigenvalues(M);
        for (Eigen::Index p = 0; p < z.size(); ++p) first.push_back(z[p]);
    });
    if (first.empty()) return least_degree;

    // Strictly greater replaces: the first of equal maxima stays, and a NaN
    // (at the start or later) never displaces anything.
    double D = first.front().real();
    for (const cd& z : first)
        if (z.real() > D) D = z.real();
    const double C = std::sin(two_pi / static_cast<double>(b)) * 1.05 * D;

    const CubicSpline slope = slope_curve();
    const CubicSpline offset = offset_curve();

    std::int32_t H = 0;
    for (const cd& z : first)
        if (z.real() >= 0.0 && z.real() <= C) {
            const std::int32_t p = point_degree(scale * z, slope, offset);
            if (p > H) H = p;
        }

    std::int32_t I = 0;
    walk(C, [&] {
        const auto& z = eigenvalues(M);
        for (Eigen::Index p = 0; p < z.size(); ++p)
            if (z[p].real() >= C) {
                const std::int32_t d = point_degree(scale * z[p], slope, offset);
                if (d > I) I = d;
            }
    });

    std::int32_t result = H > I ? H : I;
    if (result < least_degree) result = least_degree;
    return static_cast<std::uint64_t>(result);
}

}  // namespace

std::int32_t point_degree(std::complex<double> z, const CubicSpline& slope, const CubicSpline& offset)
{
    const double phi = std::fabs(std::atan2(z.imag(), z.real()));
    const double modulus = std::hypot(z.real(), z.imag());
    const double off = offset(phi);
    const double sl = slope(phi);
    const double degree = std::ceil((modulus - off) / sl);
    // A NaN quotient gives no degree.  A point too far out for any 32-bit
    // degree (also an infinite one, from a delay factor that overflowed)
    // needs more than every cap allows: it saturates instead of dropping out,
    // so that the selection cannot mistake it for a point needing nothing.
    if (std::isnan(degree)) return 0;
    if (degree > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (degree < 1.0) return 1;  // unreachable for curves of these signs
    return static_cast<std::int32_t>(degree);
}

PhaseGrid::PhaseGrid(std::uint64_t ndigits, std::uint64_t b) : base(b), done(false)
{
    if (ndigits > digits.max_size()) throw_vector_too_long();
    digits.assign(static_cast<std::size_t>(ndigits), 0);
}

void PhaseGrid::advance()
{
    if (done) return;
    const std::size_t D = digits.size();
    if (D == 0) {  // a grid without digits has exactly one combination
        done = true;
        return;
    }
    auto limit = [&](std::size_t i) { return i == 0 ? base / 2 : base - 1; };
    ++digits[0];
    for (std::size_t i = 0; i + 1 < D; ++i) {
        if (digits[i] <= limit(i)) break;
        digits[i] = 0;
        ++digits[i + 1];
    }
    if (digits[D - 1] > limit(D - 1)) done = true;
}

namespace {

// exp(-(r + sigma) h): the modulus a sample point gives the delay factor of h.
double grid_decay(double r, double sigma, double h) { return std::exp(-(r + sigma) * h); }

// cos theta + i sin theta for the phase index g, theta = 2 pi g / (b + 1).
cd grid_turn(std::uint64_t g, std::uint64_t b)
{
    const double theta = static_cast<double>(2 * g) * pi / static_cast<double>(b + 1);
    return cd(std::cos(theta), std::sin(theta));
}

// M = t0 A_0 - r I (a lone term leaves t0 A_0 out), resized to n x n.
void set_unphased(Eigen::MatrixXcd& M, const Eigen::MatrixXd& A0, Eigen::Index n, double t0, double r, bool lone)
{
    if (M.rows() != n || M.cols() != n) M.resize(n, n);
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) {
            const double unphased = lone ? 0.0 : t0 * A0(i, j);
            M(i, j) = cd(i == j ? unphased - r : unphased, 0.0);
        }
}

// M += turn t A, entry by entry.
void add_phased(Eigen::MatrixXcd& M, const Eigen::MatrixXd& A, Eigen::Index n, cd turn, double t)
{
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) M(i, j) += arith::mul(turn, cd(t * A(i, j), 0.0));
}

// The sample matrices of one pass of degree_few_delays.  Within a pass only
// the phases change, so the decay factors of all terms and the turn of every
// phase index are formed once, by the same expressions as in
// grid_point_matrix: the matrices are the same to the last bit.  For small n
// this matters: the exp, cos and sin of every point would otherwise cost more
// than its n x n eigenvalue problem.
class GridPass {
public:
    GridPass(const quor& system, double r, double sigma, std::uint64_t b)
        : system_(system), r_(r), lone_(system.mA() == 1), first_phased_(lone_ ? 0 : 1), b_(b)
    {
        const double h0 = delay_at(system, 0);
        t0_ = grid_decay(r, sigma, h0);
        for (std::size_t k = first_phased_; k < system.mA(); ++k)
            decay_.push_back(grid_decay(r, sigma, delay_at(system, k)));
        // Digit 0 runs through 0 ... floor(b/2), every other digit through
        // 0 ... b - 1.
        const std::uint64_t used = decay_.size() > 1 ? b : b / 2 + 1;
        for (std::uint64_t g = 0; g < used; ++g) turn_.push_back(grid_turn(g, b));
    }

    // grid_point_matrix(system, M, r, sigma, digits, b) for the pass's r,
    // sigma and b; the system has passed require_square_terms.
    void fill(Eigen::MatrixXcd& M, const std::vector<std::uint64_t>& digits) const
    {
        const std::size_t phased = system_.mA() - first_phased_;
        if (digits.size() < phased) throw_invalid_subscript();
        const Eigen::Index n = system_.n();
        set_unphased(M, system_.matrices[0], n, t0_, r_, lone_);
        for (std::size_t p = 0; p < phased; ++p) {
            const std::uint64_t g = digits[p];
            const cd turn = g < turn_.size() ? turn_[g] : grid_turn(g, b_);
            add_phased(M, system_.matrices[first_phased_ + p], n, turn, decay_[p]);
        }
    }

private:
    const quor& system_;
    double r_;
    bool lone_;
    std::size_t first_phased_;
    std::uint64_t b_;
    double t0_ = 0.0;
    std::vector<double> decay_;  // t_k of the phased terms, in order
    std::vector<cd> turn_;       // the turns of the phase indices the grid visits
};

}  // namespace

void grid_point_matrix(const quor& system, Eigen::MatrixXcd& M, double r, double sigma,
                       const std::vector<std::uint64_t>& digits, std::uint64_t b)
{
    const Eigen::MatrixXd& A0 = system.A(0);
    const double h0 = delay_at(system, 0);
    require_square_terms(system);
    const Eigen::Index n = system.n();
    const std::size_t mA = system.mA();
    // A lone term is the phased second term of a system whose first term is 0.
    const bool lone = mA == 1;
    const std::size_t first_phased = lone ? 0 : 1;
    if (digits.size() < mA - first_phased) throw_invalid_subscript();

    set_unphased(M, A0, n, grid_decay(r, sigma, h0), r, lone);
    for (std::size_t k = first_phased; k < mA; ++k)
        add_phased(M, system.matrices[k], n, grid_turn(digits[k - first_phased], b),
                   grid_decay(r, sigma, delay_at(system, k)));
}

void frequency_point_matrix(const quor& system, Eigen::MatrixXcd& M, double r, double sigma, std::uint64_t j,
                            std::uint64_t b)
{
    const double hmax = largest_delay(system);
    const double delta = hmax / delay_steps;
    const Eigen::MatrixXd& A0 = system.A(0);
    const double h0 = delay_at(system, 0);
    require_square_terms(system);
    const Eigen::Index n = system.n();
    const std::size_t mA = system.mA();
    if (M.rows() != n || M.cols() != n) M.resize(n, n);

    // With every delay 0 the step is 0 and every delay is exactly 0 steps;
    // never divide by it.
    auto steps = [&](double h) { return delta == 0.0 ? 0.0 : std::round(h / delta); };

    const double t0 = std::exp(-(r + sigma) * steps(h0) * delta);
    for (Eigen::Index q = 0; q < n; ++q)
        for (Eigen::Index p = 0; p < n; ++p) {
            const double v = t0 * A0(p, q);
            M(p, q) = cd(p == q ? v - r : v, 0.0);
        }
    const double omega = static_cast<double>(j) * two_pi / static_cast<double>(b);
    for (std::size_t k = 1; k < mA; ++k) {
        const double u = steps(delay_at(system, k));
        const double t = std::exp((-(r + sigma)) * u * delta);
        const cd turn(std::cos(omega * u), std::sin(omega * u));
        const Eigen::MatrixXd& A = system.matrices[k];
        for (Eigen::Index q = 0; q < n; ++q)
            for (Eigen::Index p = 0; p < n; ++p) M(p, q) += arith::mul(turn, cd(t * A(p, q), 0.0));
    }
}

std::uint64_t degree_few_delays(const quor& system, double r, std::uint64_t b)
{
    const std::size_t mA = system.mA();
    if (mA == 0) throw_vector_too_long();  // mA - 1 digits would wrap around
    require_resolution(b);
    if (system.delays.size() < mA) throw_invalid_subscript();
    require_square_terms(system);
    const std::uint64_t ndigits = mA == 1 ? 1 : mA - 1;
    const Eigen::Index n = system.n();
    const std::size_t room = first_pass_room(static_cast<std::size_t>(n), b, ndigits);
    const double scale = time_unit_scale(system);
    if (n == 0) return least_degree;  // no sample value at all

    Eigen::MatrixXcd M(n, n);
    return two_pass_degree(b, room, M, scale, [&](double sigma, auto&& visit) {
        const GridPass pass(system, r, sigma, b);
        PhaseGrid grid(ndigits, b);
        for (;;) {
            pass.fill(M, grid.digits);
            visit();
            grid.advance();
            if (grid.done) break;
        }
    });
}

std::uint64_t degree_many_delays(const quor& system, double r, std::uint64_t b)
{
    require_resolution(b);
    // An empty delay list throws here, before its largest entry is looked for.
    if (system.mA() == 0 || system.delays.size() < system.mA()) throw_invalid_subscript();
    require_square_terms(system);
    const double hmax = largest_delay(system);
    // All delays zero: the rounding step hmax / 20 is 0 and there is no delay
    // interval to discretise.
    if (hmax == 0.0) return least_degree;
    const Eigen::Index n = system.n();
    if (n == 0) return least_degree;
    const double scale = hmax > 1.0 ? hmax : 1.0;
    std::size_t room = static_cast<std::size_t>(n);
    if (b != 0 && room > std::numeric_limits<std::size_t>::max() / b) throw_vector_too_long();
    room *= static_cast<std::size_t>(b);

    Eigen::MatrixXcd M(n, n);
    return two_pass_degree(b, room, M, scale, [&](double sigma, auto&& visit) {
        for (std::uint64_t j = 0; j < b; ++j) {
            frequency_point_matrix(system, M, r, sigma, j, b);
            visit();
        }
    });
}

std::uint64_t discretisation_degree(const quor& system, double r, std::uint64_t b)
{
    return system.mA() <= 4 ? degree_few_delays(system, r, b) : degree_many_delays(system, r, b);
}

}  // namespace quor
