// The two curves that turn a sample eigenvalue into a discretisation degree.
//
// For a degree N the pencil resolves the points z of the complex plane with
// |z| <= R_N(phi), phi = |arg z|, where the model radius is
//
//     R_N(phi) = slope(phi) * N + offset(phi).
//
// Both curves are tabulated at the 33 angles j*pi/64 (j = 0 ... 32, that is
// 0 ... pi/2) and interpolated by a natural cubic spline.  Beyond pi/2 the last
// cubic piece is continued without limit; there the slope curve rises to
// several hundred and the offset curve falls to several thousand below zero
// near pi.  Over the whole range [0, pi] the slope stays positive and the
// offset negative, so (|z| - offset)/slope is positive for every z.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace quor {

extern const std::array<double, 33> slope_table;
extern const std::array<double, 33> offset_table;

// Natural cubic spline over the equally spaced knots x0 + i*h.  Piece i covers
// [x0 + i*h, x0 + (i+1)*h] and has the value a_i + b_i t + c_i t^2 + d_i t^3,
// t = x - x0 - i*h.  The end second derivatives are zero.  Points at or past
// the last knot are evaluated on the last piece (extrapolation without limit).
class CubicSpline {
public:
    // y holds m >= 3 knot values (std::invalid_argument otherwise).
    CubicSpline(double x0, double h, const double* y, std::size_t m);

    double operator()(double x) const;

    double x0;
    double h;
    std::vector<double> a, b, c, d;  // one entry per piece, m - 1 pieces
};

CubicSpline slope_curve();
CubicSpline offset_curve();

}  // namespace quor
