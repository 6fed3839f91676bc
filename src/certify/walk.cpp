#include "certify/walk.hpp"

#include "certify/complex_arith.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace quor {

namespace {

using cd = std::complex<double>;

constexpr double pi = 3.14159265358979323846;
constexpr double phase_step = pi / 4;
constexpr double speed_step = 1.0;
constexpr double shortest = 1.0 / 17592186044416.0;  // 2^-44
constexpr double split_gain = 2.0;
constexpr double max_pieces = 64.0;

}  // namespace

budget_exceeded::budget_exceeded(std::int64_t total_)
    : std::runtime_error("sampling det M(s) along the contours needs more than " + std::to_string(total_) +
                         " evaluations"),
      total(total_)
{
}

void Budget::spend(std::int64_t k)
{
    // left_ - k < 0 without overflow (k >= 0, left_ may be negative only
    // after a failed spend).
    if (k > left_) {
        left_ = -1;
        throw budget_exceeded(total_);
    }
    left_ -= k;
}

std::optional<std::int64_t> whole_turns(double total) noexcept
{
    const double turns = total / (2.0 * pi);
    if (!std::isfinite(turns) || std::fabs(turns) >= 9007199254740992.0) return std::nullopt;
    const double nearest = std::nearbyint(turns);
    if (std::fabs(turns - nearest) > 0.05) return std::nullopt;
    return static_cast<std::int64_t>(nearest);
}

ArgWalk::ArgWalk(const Characteristic& ch) : ch_(ch), eval_(ch) {}

namespace {

// The point of the segment [a, a + d] nearest 0 (NaN for d = 0), and its
// distance.
double distance_to_zero(cd a, cd d)
{
    const double length = std::abs(d);
    double t = -arith::mul(std::conj(a), d).real() / (length * length);
    t = std::isnan(t) ? t : std::min(std::max(t, 0.0), 1.0);
    return std::abs(cd(a.real() + t * d.real(), a.imag() + t * d.imag()));
}

constexpr int far_depth = 40;  // halvings of a segment in search of far pieces

}  // namespace

bool ArgWalk::far_everywhere(cd a, cd b) const
{
    // |B(s)| <= sum_k ||A_k|| exp(-x h_k) =: D(x) for Re s >= x, and
    // ||B(s) / s|| <= q wherever |s| >= D(Re s) / q (characteristic.hpp);
    // over the piece |s| is at least its distance to 0 and D at most its
    // value at the smallest real part.
    const double x = std::min(a.real(), b.real());
    double D = 0.0;
    const auto& norms = ch_.norms();
    const auto& h = ch_.delays();
    for (std::size_t k = 0; k < h.size(); ++k) D += norms[k] * std::exp(-(x * h[k]));
    const double q = Characteristic::far_ratio(ch_.n());
    return distance_to_zero(a, b - a) * q >= D * (1.0 + 1e-9);
}

double ArgWalk::near_length(cd a, cd b) const
{
    // Points of the segment where |s| q < D(Re s): the test of far_everywhere
    // at single points, on 65 of them.
    constexpr int points = 65;
    const auto& norms = ch_.norms();
    const auto& h = ch_.delays();
    const double q = Characteristic::far_ratio(ch_.n());
    int near = 0;
    for (int j = 0; j < points; ++j) {
        const double f = static_cast<double>(j) / (points - 1);
        const cd z(a.real() + (b.real() - a.real()) * f, a.imag() + (b.imag() - a.imag()) * f);
        double D = 0.0;
        for (std::size_t k = 0; k < h.size(); ++k) D += norms[k] * std::exp(-(z.real() * h[k]));
        if (!(std::abs(z) * q >= D * (1.0 + 1e-9))) ++near;
    }
    return std::abs(b - a) * static_cast<double>(near) / points;
}

void ArgWalk::classify(cd a, cd b, std::size_t parent, double shortest_near, int depth)
{
    if (far_everywhere(a, b)) {
        pieces_.push_back({{a, b}, parent, true});
        return;
    }
    if (depth >= far_depth || std::abs(b - a) <= shortest_near) {
        // Neighbouring near pieces become one.
        if (!pieces_.empty() && !pieces_.back().far && pieces_.back().parent == parent && pieces_.back().seg.b == a)
            pieces_.back().seg.b = b;
        else
            pieces_.push_back({{a, b}, parent, false});
        return;
    }
    const cd mid(0.5 * (a.real() + b.real()), 0.5 * (a.imag() + b.imag()));
    classify(a, mid, parent, shortest_near, depth + 1);
    classify(mid, b, parent, shortest_near, depth + 1);
}

void ArgWalk::changes(const std::vector<Segment>& segments, double rho_far, Budget& budget,
                      std::vector<double>& values, std::vector<char>& ok)
{
    const std::size_t count = segments.size();
    values.assign(count, 0.0);
    ok.assign(count, 1);
    // A segment that runs through the far region in part is halved until
    // its pieces are far everywhere (two evaluations each) or short: only
    // the near pieces are sampled.  (A long split line of the search runs
    // mostly where Re s is large and the delay terms are negligible;
    // sampling it from end to end at the delays' phase rate would cost its
    // length times that rate.)
    pieces_.clear();
    const double rate = 0.5 * static_cast<double>(ch_.n()) * ch_.h_max();
    for (std::size_t i = 0; i < count; ++i) {
        const cd a = segments[i].a, b = segments[i].b, d = b - a;
        const double length = std::abs(d);
        if (distance_to_zero(a, d) >= rho_far * (1.0 - 1e-9) && rho_far > 0.0) {
            pieces_.push_back({{a, b}, i, true});
            continue;
        }
        if (!(length > 0.0)) continue;
        // Pieces shorter than 64 grid steps are sampled whole.  A segment
        // whose whole grid the budget could not pay stays whole, so that the
        // payment below refuses it at once instead of after halving it into
        // more pieces than the budget has evaluations.
        const double grid = std::ceil(length * rate) + 2.0;
        const double shortest_near = rate > 0.0 ? 64.0 / rate : length;
        if (grid <= static_cast<double>(budget.left()))
            classify(a, b, i, shortest_near, 0);
        else
            pieces_.push_back({{a, b}, i, false});
    }
    // The grids of all near pieces and both ends of the far ones are paid
    // at once.  At most 2^62 for the grids (a NaN sum fails every
    // comparison and pays that much too), so the sum below cannot overflow.
    double wanted_sum = 0.0;
    std::int64_t n_near = 0, n_far = 0;
    for (const Piece& piece : pieces_) {
        if (piece.far) {
            ++n_far;
        } else {
            ++n_near;
            wanted_sum += std::ceil(std::abs(piece.seg.b - piece.seg.a) * rate) + 2.0;
        }
    }
    const double capped = wanted_sum <= 4611686018427387904.0 ? wanted_sum : 4611686018427387904.0;
    budget.spend(static_cast<std::int64_t>(capped) + n_near + 2 * n_far);

    const long n = static_cast<long>(ch_.n());
    for (const Piece& piece : pieces_) {
        const std::size_t i = piece.parent;
        if (!ok[i]) continue;
        if (piece.far) {
            const cd sa = piece.seg.a, sb = piece.seg.b;
            const PhaseSample pa = eval_(sa), pb = eval_(sb);
            if (pa.phase == cd(0.0, 0.0) || pb.phase == cd(0.0, 0.0)) {
                ok[i] = 0;
                continue;
            }
            const cd ua = arith::pow(arith::div(cd(std::abs(sa), 0.0), sa), n);
            const cd ub = arith::pow(arith::div(cd(std::abs(sb), 0.0), sb), n);
            values[i] += static_cast<double>(n) * arith::angle(arith::div(sb, sa)) +
                         arith::angle(arith::mul(pb.phase, ub)) - arith::angle(arith::mul(pa.phase, ua));
        } else {
            const double length = std::abs(piece.seg.b - piece.seg.a);
            const auto grid = static_cast<std::int64_t>(std::ceil(length * rate) + 2.0);
            double value = 0.0;
            if (walk(piece.seg, grid, budget, value))
                values[i] += value;
            else
                ok[i] = 0;
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        if (!ok[i]) values[i] = std::numeric_limits<double>::quiet_NaN();
}

bool ArgWalk::walk(const Segment& seg, std::int64_t pieces, Budget& budget, double& value)
{
    const cd a = seg.a, d = seg.b - seg.a;
    // The start grid, pushed from the end so that the first interval is
    // tested first.
    stack_.clear();
    const double np = static_cast<double>(pieces);
    for (std::int64_t j = pieces; j >= 0; --j) {
        cd z;
        if (j == pieces)
            z = seg.b;
        else if (j == 0)
            z = seg.a;
        else {
            const double f = static_cast<double>(j) / np;
            z = cd(a.real() + d.real() * f, a.imag() + d.imag() * f);
        }
        const PhaseSample p = eval_(z);
        if (p.phase == cd(0.0, 0.0)) return false;
        stack_.push_back({z, p.phase, arith::modulus(p.g)});
    }
    Node left = stack_.back();
    stack_.pop_back();
    double sum = 0.0;
    while (!stack_.empty()) {
        const Node right = stack_.back();
        const cd ratio = arith::mul(right.p, std::conj(left.p));
        const double step = std::atan2(ratio.imag(), ratio.real());
        const cd dz = right.z - left.z;
        const double span = arith::modulus(dz);
        const double by_phase = std::fabs(step) * (1.0 / phase_step);
        const double by_speed = span * (0.5 / speed_step) * (left.g + right.g);
        // A NaN in either rule keeps the interval for cutting.
        const double need = std::isnan(by_phase) || std::isnan(by_speed) ? std::numeric_limits<double>::quiet_NaN()
                                                                          : std::max(by_phase, by_speed);
        if (need <= 1.0) {
            sum += step;
            left = right;
            stack_.pop_back();
            continue;
        }
        if (span <= shortest * std::max(1.0, arith::modulus(left.z))) return false;
        double cut = std::min(std::ceil(split_gain * need), max_pieces);
        if (!(cut >= 2.0)) cut = 2.0;
        const std::int64_t c = static_cast<std::int64_t>(cut);
        budget.spend(c - 1);
        // The new points, then the intervals pushed from the right.
        cut_.clear();
        for (std::int64_t j = 1; j < c; ++j) {
            const double f = static_cast<double>(j) / cut;
            const cd z(left.z.real() + dz.real() * f, left.z.imag() + dz.imag() * f);
            const PhaseSample p = eval_(z);
            if (p.phase == cd(0.0, 0.0)) return false;
            cut_.push_back({z, p.phase, arith::modulus(p.g)});
        }
        for (auto it = cut_.rbegin(); it != cut_.rend(); ++it) stack_.push_back(*it);
    }
    value = sum;
    return true;
}

}  // namespace quor
