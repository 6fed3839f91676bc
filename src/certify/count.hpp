// The number of characteristic roots with Re s >= r, by the argument principle.
//
// Every root with Re s >= r lies in |s| <= R(r) (characteristic.hpp), so the
// rectangle [r, rho] x [-rho, rho] with rho = rho_far(r) > R holds all of
// them, and the change of arg det M around it, over 2 pi, is their number
// with multiplicity.  The bottom, right and top edges and the parts of the
// left edge outside |s| < rho_far lie in the far region and need no samples
// (walk.hpp); only the piece of the line Re s = r inside the disc is
// sampled, and of that only the upper half: the matrices are real, so
// det M(conj s) = conj det M(s) and the lower half turns the phase by as
// much as the upper one.
//
// Where the numerical range of the undelayed term gives a smaller region
// (range.hpp: Re s <= alpha, |Im s| <= Y(r)), the contour is the rectangle
// [r, right] x [-top, top] with right = min(rho, alpha + margin) and
// top = min(rho, Y(r) + margin), margin = box_margin max(1, |alpha|, alpha - r)
// (resp. max(1, Y)) keeping it off roots on the bounds; by the same symmetry
// only its upper half is walked.  For a stiff system (a discretised
// diffusion) that box stays of the size of the roots that matter while R(r)
// grows like ||A_0||.
//
// Before any contour: n = 0 has no root; without terms M(s) = s I has the
// root 0 with multiplicity n; r > R(r) (1 + 1e-12) leaves no root (the
// factor absorbs the rounding of the norms in R), and so does r > alpha.
//
// When the line Re s = r passes through a root to working accuracy (a
// failed segment), it is moved left by 1e-10, 1e-8 or 1e-6 times
// max(1, |r|) in turn and the count includes the roots between the lines;
// the result says by how much.  Failures are reported, never guessed: R(r)
// overflows, the total is not within 0.05 of a whole number of turns, every
// move fails, or the budget runs out (budget_exceeded propagates).
#pragma once

#include "certify/characteristic.hpp"
#include "certify/walk.hpp"

#include <array>
#include <cstdint>

namespace quor::certify {

// The rectangle [bound, right] x [-top, top] (right, top <= rho) and the
// change of arg det M along its bottom, right, top and left edges, each
// counter-clockwise.
struct Region {
    double bound = 0.0;
    double rho = 0.0;
    double right = 0.0;
    double top = 0.0;
    double rho_far = 0.0;
    std::array<double, 4> edges{};
    std::int64_t count = 0;
};

enum class CountStatus {
    counted,         // count and region
    no_contour,      // count without region (no root possible, or M(s) = s I)
    radius_overflow, // R(r) overflows
    not_whole,       // turns is not within 0.05 of a whole number
    on_line,         // every move of the left edge passes through a root
};

struct CountResult {
    CountStatus status = CountStatus::no_contour;
    std::int64_t count = 0;
    double bound = 0.0;  // r, or the moved line
    double shift = 0.0;  // r - bound
    double turns = 0.0;  // the total over 2 pi (not_whole)
    Region region;       // valid for counted
};

// The moves of the left edge, relative to max(1, |r|).
constexpr std::array<double, 4> line_shifts = {0.0, 1e-10, 1e-8, 1e-6};
// The clearance of the numerical-range box beyond its bounds, relative.
constexpr double box_margin = 0.0625;

CountResult count_right_of(const Characteristic& ch, double r, Budget& budget, ArgWalk& walk);

}  // namespace quor::certify
