// Counting the roots in boxes and splitting boxes, for the search.
//
// A box is a rectangle [x0, x1] x [y0, y1] with the change of arg det M
// along its four edges (bottom, right, top, left, counter-clockwise) and the
// number of roots inside, their sum over 2 pi.  A split costs three new
// segments only: the split line and one part each of the two edges it cuts;
// the other parts follow by subtraction, and the split is accepted when both
// halves come out as whole numbers >= 0 that add up to the box's count
// (otherwise the line passed through a root, and the box is tried again with
// another line).  Split lines cut across the longer side at one of eight
// fixed fractions, rotated by the box's failed tries, and keep at least 2 %
// of the side away from the known roots near the box when one of them does.
#pragma once

#include "certify/known.hpp"
#include "certify/walk.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace quor::certify {

constexpr double tiny_box = 1e-9;  // a box this small (relative to max(1, |z|)) holds a single root
constexpr std::array<double, 8> split_fractions = {0.5123, 0.4621, 0.5711, 0.3958, 0.6385, 0.3269, 0.7017, 0.2793};

struct Box {
    Rect rect;
    std::array<double, 4> edges{};  // bottom, right, top, left
    std::int64_t count = 0;
    int tries = 0;

    std::complex<double> centre() const noexcept
    {
        return {0.5 * (rect.x0 + rect.x1), 0.5 * (rect.y0 + rect.y1)};
    }
    bool tiny() const noexcept;
};

class BoxCounter {
public:
    // The walk must outlive the counter; rho_far is that of the region.
    BoxCounter(ArgWalk& walk, double rho_far, Budget& budget) : walk_(walk), rho_far_(rho_far), budget_(budget) {}

    // Edge values of whole rectangles (4 per rectangle), and which could be
    // counted.
    void edges(const std::vector<Rect>& rects, std::vector<std::array<double, 4>>& values, std::vector<char>& ok);

    // (vertical, position) of the next split of box, away from the known roots.
    static std::pair<bool, double> split_line(const Box& box, const KnownRoots& known);

    // Splits every box: the children of those that could be split, in
    // order, and the others (with one more try) to try again.
    void split(std::vector<Box>& boxes, const KnownRoots& known, std::vector<Box>& children, std::vector<Box>& again);

private:
    ArgWalk& walk_;
    double rho_far_;
    Budget& budget_;
    std::vector<Segment> segs_;
    std::vector<double> values_;
    std::vector<char> ok_;
};

}  // namespace quor::certify
