#include "certify/multiplicity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quor::certify {

void settle_multiplicities(KnownRoots& known, BoxCounter& counter, double bound,
                           const std::vector<std::size_t>& suspicious)
{
    using cd = std::complex<double>;
    std::vector<cd> targets;
    for (std::size_t i : suspicious)
        if (i < known.size()) targets.push_back(known.s[i]);
    double shrink = 1.0;
    std::vector<cd> chosen, retry;
    std::vector<Rect> boxes;
    std::vector<std::array<double, 4>> values;
    std::vector<char> ok;
    for (int attempt = 0; attempt < 3; ++attempt) {
        chosen.clear();
        boxes.clear();
        for (const cd& t : targets) {
            if (known.find(t) < 0) continue;
            const double w = cluster_width * shrink * std::max(1.0, std::abs(t));
            double nearest = std::numeric_limits<double>::infinity();
            bool others = false;
            for (const cd& z : known.s) {
                const double d = std::abs(z - t);
                if (d > w) {
                    others = true;
                    nearest = std::min(nearest, d);
                }
            }
            const double half = others ? std::min(w, 0.5 * nearest) : w;
            chosen.push_back(t);
            boxes.push_back({std::max(bound, t.real() - half), t.real() + half, t.imag() - half, t.imag() + half});
        }
        if (boxes.empty()) return;
        counter.edges(boxes, values, ok);
        retry.clear();
        for (std::size_t b = 0; b < boxes.size(); ++b) {
            const auto& v = values[b];
            const auto c = ok[b] ? whole_turns(((v[0] + v[1]) + v[2]) + v[3]) : std::nullopt;
            if (!c) {
                retry.push_back(chosen[b]);
                continue;
            }
            const std::ptrdiff_t i = known.find(chosen[b]);
            if (i < 0 || *c < 1) continue;
            std::vector<std::size_t> inside = known.inside(boxes[b]);
            const std::size_t keep = static_cast<std::size_t>(i);
            if (std::find(inside.begin(), inside.end(), keep) == inside.end()) inside.push_back(keep);
            known.merge(inside, keep, *c);
        }
        targets.swap(retry);
        shrink *= 0.61;
    }
}

}  // namespace quor::certify
