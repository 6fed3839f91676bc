#include "certify/count.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quor::certify {

CountResult count_right_of(const Characteristic& ch, double r, Budget& budget, ArgWalk& walk)
{
    using cd = std::complex<double>;
    CountResult out;
    out.bound = r;
    const Eigen::Index n = ch.n();
    if (n == 0) return out;
    const double radius = ch.radius(r);
    if (!std::isfinite(radius)) {
        out.status = CountStatus::radius_overflow;
        return out;
    }
    if (radius == 0.0) {
        out.count = r <= 0.0 ? n : 0;
        return out;
    }
    if (r > radius * (1.0 + 1e-12)) return out;
    // Every root has Re s <= alpha (range.hpp): none lies right of it.
    const double alpha = ch.abscissa_bound();
    if (r > alpha) return out;
    const double scale = std::max(1.0, std::fabs(r));
    std::vector<Segment> segs;
    std::vector<double> values;
    std::vector<char> ok;
    for (double relative : line_shifts) {
        const double shift = relative * scale;
        const double bound = r - shift;
        const double rho_far = ch.far_radius(bound);
        const double rho = rho_far;
        // The numerical-range box [bound, right] x [-top, top], kept away
        // from the roots that may lie on its bounds by box_margin.
        const double right = std::min(rho, alpha + box_margin * std::max({1.0, std::fabs(alpha), alpha - bound}));
        const double y_range = ch.imaginary_bound(bound);
        const double top = std::min(rho, y_range + box_margin * std::max(1.0, y_range));
        bool boxed = right < rho || top < rho;
        double left = 0.0;
        if (boxed) {
            // Only the upper half is walked: by det M(conj s) = conj det M(s)
            // the lower half of each vertical edge turns the phase as much as
            // the upper one, and the bottom edge as much as the top one.
            segs = {{cd(right, 0.0), cd(right, top)}, {cd(right, top), cd(bound, top)}, {cd(bound, top), cd(bound, 0.0)}};
            walk.record_next(2);
            walk.changes(segs, rho_far, budget, values, ok);
            if (ok[0] && ok[1] && !ok[2]) continue;  // the line meets a root: move it
            if (ok[0] && ok[1]) {
                left = 2.0 * values[2];
                out.region.edges = {values[1], 2.0 * values[0], values[1], left};
            } else {
                boxed = false;  // a root near the box's own edges: the disc's rectangle instead
            }
        }
        if (!boxed) {
            const cd c0(rho, -rho), c1(rho, rho), c2(bound, rho), c3(bound, -rho);
            segs = {{c3, c0}, {c0, c1}, {c1, c2}};
            // The matrices are real, so det M(conj s) = conj det M(s): along the
            // line Re s = bound the change of arg det M from y0 down to 0 equals
            // that from 0 down to -y0, and only the upper half is sampled.
            const bool sampled = bound * bound < rho_far * rho_far;
            if (sampled) {
                const double y0 = std::sqrt(rho_far * rho_far - bound * bound);
                segs.push_back({c2, cd(bound, y0)});
                segs.push_back({cd(bound, y0), cd(bound, 0.0)});
                segs.push_back({cd(bound, -y0), c3});
            } else {
                segs.push_back({c2, c3});
            }
            if (sampled) walk.record_next(4);
            walk.changes(segs, rho_far, budget, values, ok);
            bool all = true;
            for (char o : ok) all = all && o;
            if (!all) continue;
            left = sampled ? (values[3] + 2.0 * values[4]) + values[5] : values[3];
            out.region.edges = {values[0], values[1], values[2], left};
        }
        const auto& e = out.region.edges;
        const double total = ((e[0] + e[1]) + e[2]) + e[3];
        const auto count = whole_turns(total);
        out.bound = bound;
        out.shift = shift;
        if (!count) {
            out.status = CountStatus::not_whole;
            out.turns = total / (2.0 * 3.14159265358979323846);
            return out;
        }
        out.status = CountStatus::counted;
        out.count = *count;
        out.region.bound = bound;
        out.region.rho = rho;
        out.region.right = boxed ? right : rho;
        out.region.top = boxed ? top : rho;
        out.region.rho_far = rho_far;
        out.region.count = *count;
        return out;
    }
    out.status = CountStatus::on_line;
    out.bound = r;
    out.shift = line_shifts.back() * scale;
    return out;
}

}  // namespace quor::certify
