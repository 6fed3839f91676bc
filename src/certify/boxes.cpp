#include "certify/boxes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quor::certify {

using cd = std::complex<double>;

bool Box::tiny() const noexcept
{
    const double size = std::max(rect.x1 - rect.x0, rect.y1 - rect.y0);
    return size <= tiny_box * std::max(1.0, std::abs(centre()));
}

void BoxCounter::edges(const std::vector<Rect>& rects, std::vector<std::array<double, 4>>& values,
                       std::vector<char>& ok)
{
    segs_.clear();
    for (const Rect& r : rects) {
        const cd c[4] = {cd(r.x0, r.y0), cd(r.x1, r.y0), cd(r.x1, r.y1), cd(r.x0, r.y1)};
        for (int i = 0; i < 4; ++i) segs_.push_back({c[i], c[(i + 1) % 4]});
    }
    walk_.changes(segs_, rho_far_, budget_, values_, ok_);
    values.resize(rects.size());
    ok.assign(rects.size(), 1);
    for (std::size_t b = 0; b < rects.size(); ++b)
        for (int i = 0; i < 4; ++i) {
            values[b][i] = values_[4 * b + i];
            ok[b] = ok[b] && ok_[4 * b + i];
        }
}

std::pair<bool, double> BoxCounter::split_line(const Box& box, const KnownRoots& known)
{
    const Rect& r = box.rect;
    const double width = r.x1 - r.x0, height = r.y1 - r.y0;
    const bool vertical = width >= height;
    const double lo = vertical ? r.x0 : r.y0, side = vertical ? width : height;
    const double o0 = vertical ? r.y0 : r.x0, o1 = vertical ? r.y1 : r.x1;
    double best = lo + split_fractions[0] * side, best_gap = -1.0;
    const std::size_t count = split_fractions.size();
    const std::size_t first = static_cast<std::size_t>(box.tries) % count;
    for (std::size_t q = 0; q < count; ++q) {
        const double pos = lo + split_fractions[(first + q) % count] * side;
        double gap = std::numeric_limits<double>::infinity();
        for (const cd& z : known.s) {
            const double coord = vertical ? z.real() : z.imag();
            const double other = vertical ? z.imag() : z.real();
            if (other > o0 - 0.05 * side && other < o1 + 0.05 * side) gap = std::min(gap, std::fabs(coord - pos));
        }
        if (gap >= 0.02 * side) return {vertical, pos};
        if (gap > best_gap) {
            best = pos;
            best_gap = gap;
        }
    }
    return {vertical, best};
}

void BoxCounter::split(std::vector<Box>& boxes, const KnownRoots& known, std::vector<Box>& children,
                       std::vector<Box>& again)
{
    children.clear();
    again.clear();
    segs_.clear();
    std::vector<std::pair<bool, double>> plans;
    // For each box, whether the other part of each cut edge was walked (the
    // one asked for follows by subtraction from the whole edge).
    std::vector<std::array<bool, 2>> other;
    plans.reserve(boxes.size());
    other.reserve(boxes.size());
    for (const Box& box : boxes) {
        const auto plan = split_line(box, known);
        const Rect& r = box.rect;
        const double pos = plan.second;
        Segment part1, rest1, part2, rest2;
        if (plan.first) {
            segs_.push_back({cd(pos, r.y0), cd(pos, r.y1)});   // split line, upwards
            part1 = {cd(r.x0, r.y0), cd(pos, r.y0)};           // left part of bottom
            rest1 = {cd(pos, r.y0), cd(r.x1, r.y0)};           // its right part
            part2 = {cd(pos, r.y1), cd(r.x0, r.y1)};           // left part of top
            rest2 = {cd(r.x1, r.y1), cd(pos, r.y1)};           // its right part
        } else {
            segs_.push_back({cd(r.x1, pos), cd(r.x0, pos)});   // split line, leftwards
            part1 = {cd(r.x1, r.y0), cd(r.x1, pos)};           // lower part of right
            rest1 = {cd(r.x1, pos), cd(r.x1, r.y1)};           // its upper part
            part2 = {cd(r.x0, pos), cd(r.x0, r.y0)};           // lower part of left
            rest2 = {cd(r.x0, r.y1), cd(r.x0, pos)};           // its upper part
        }
        // Walk the cheaper part of each cut edge; the box's edge values hold
        // the whole edges, so either part gives the other.
        const bool o1 = walk_.near_length(rest1.a, rest1.b) < walk_.near_length(part1.a, part1.b);
        const bool o2 = walk_.near_length(rest2.a, rest2.b) < walk_.near_length(part2.a, part2.b);
        segs_.push_back(o1 ? rest1 : part1);
        segs_.push_back(o2 ? rest2 : part2);
        plans.push_back(plan);
        other.push_back({o1, o2});
    }
    walk_.changes(segs_, rho_far_, budget_, values_, ok_);
    for (std::size_t b = 0; b < boxes.size(); ++b) {
        Box& box = boxes[b];
        const bool good = ok_[3 * b] && ok_[3 * b + 1] && ok_[3 * b + 2];
        if (good) {
            const auto [bottom, right, top, left] = box.edges;
            const Rect& r = box.rect;
            const double pos = plans[b].second;
            const bool vertical = plans[b].first;
            const double line = values_[3 * b];
            // The edges cut: bottom and top by a vertical line, right and
            // left by a horizontal one.
            const double whole1 = vertical ? bottom : right, whole2 = vertical ? top : left;
            const double part1 = other[b][0] ? whole1 - values_[3 * b + 1] : values_[3 * b + 1];
            const double part2 = other[b][1] ? whole2 - values_[3 * b + 2] : values_[3 * b + 2];
            std::array<double, 4> first, second;
            Rect r1, r2;
            if (vertical) {
                first = {part1, line, part2, left};
                second = {bottom - part1, right, top - part2, -line};
                r1 = {r.x0, pos, r.y0, r.y1};
                r2 = {pos, r.x1, r.y0, r.y1};
            } else {
                first = {bottom, part1, line, part2};
                second = {-line, right - part1, top, left - part2};
                r1 = {r.x0, r.x1, r.y0, pos};
                r2 = {r.x0, r.x1, pos, r.y1};
            }
            const auto c1 = whole_turns(((first[0] + first[1]) + first[2]) + first[3]);
            const auto c2 = whole_turns(((second[0] + second[1]) + second[2]) + second[3]);
            if (c1 && c2 && *c1 >= 0 && *c2 >= 0 && *c1 + *c2 == box.count) {
                children.push_back({r1, first, *c1, 0});
                children.push_back({r2, second, *c2, 0});
                continue;
            }
        }
        box.tries += 1;
        again.push_back(box);
    }
}

}  // namespace quor::certify
