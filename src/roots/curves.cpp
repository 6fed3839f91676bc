#include "roots/curves.hpp"

#include <cmath>
#include <stdexcept>

namespace quor {

const std::array<double, 33> offset_table = {
    -0.2462, -0.2266, -0.2053, -0.2302, -0.2326, -0.2335, -0.2362, -0.2421, -0.2463,
    -0.2604, -0.2656, -0.2749, -0.2919, -0.303,  -0.314,  -0.3265, -0.3491, -0.3664,
    -0.3892, -0.4204, -0.4548, -0.4855, -0.5339, -0.5872, -0.6491, -0.7354, -0.8478,
    -0.993,  -1.18,   -1.4448, -1.9414, -2.7149, -3.0292};

const std::array<double, 33> slope_table = {
    0.9124, 0.9123, 0.9136, 0.9165, 0.9195, 0.9234, 0.9285, 0.9345, 0.9416,
    0.9501, 0.9592, 0.9698, 0.9818, 0.9947, 1.009,  1.0249, 1.0427, 1.062,
    1.0833, 1.1069, 1.1331, 1.1614, 1.1936, 1.2289, 1.2685, 1.3132, 1.3642,
    1.4231, 1.4913, 1.5731, 1.6783, 1.7867, 1.8183};

namespace {
// pi/64, the knot spacing of both tables.
constexpr double knot_spacing = 3.141592653589793 / 64.0;
}  // namespace

CubicSpline::CubicSpline(double x0_, double h_, const double* y, std::size_t m)
    : x0(x0_), h(h_)
{
    if (m < 3) throw std::invalid_argument("a cubic spline needs at least 3 knot values");
    a.assign(m - 1, 0.0);
    b.assign(m - 1, 0.0);
    c.assign(m - 1, 0.0);
    d.assign(m - 1, 0.0);
    for (std::size_t i = 0; i + 1 < m; ++i) a[i] = y[i];

    // Interior second-order coefficients c_1 ... c_{m-2}: row i reads
    // h c_i + 4h c_{i+1} + h c_{i+2} = 3 (y_i - 2 y_{i+1} + y_{i+2}) / h, with
    // c_0 = c_{m-1} = 0.  The system is strictly diagonally dominant, so the
    // Thomas elimination needs no pivoting.
    const std::size_t k = m - 2;
    std::vector<double> sub(k - 1, h), diag(k, 4.0 * h), sup(k - 1, h), rhs(k);
    for (std::size_t i = 0; i < k; ++i) rhs[i] = ((y[i] - 2.0 * y[i + 1]) + y[i + 2]) * 3.0 / h;
    for (std::size_t i = 1; i < k; ++i) {
        const double f = sub[i - 1] / diag[i - 1];
        diag[i] = diag[i] - f * sup[i - 1];
        rhs[i] = rhs[i] - f * rhs[i - 1];
    }
    rhs[k - 1] = rhs[k - 1] / diag[k - 1];
    for (std::size_t i = k - 1; i-- > 0;) rhs[i] = (rhs[i] - sup[i] * rhs[i + 1]) / diag[i];

    c[0] = 0.0;
    for (std::size_t i = 0; i < k; ++i) c[i + 1] = rhs[i];
    for (std::size_t i = 0; i + 2 < m; ++i) {
        d[i] = (c[i + 1] - c[i]) / (3.0 * h);
        b[i] = (y[i + 1] - y[i]) / h - ((2.0 * c[i] + c[i + 1]) / 3.0) * h;
    }
    const std::size_t last = m - 2;
    d[last] = -c[last] / (3.0 * h);
    b[last] = (y[m - 1] - y[m - 2]) / h - ((2.0 * c[last]) / 3.0) * h;
}

double CubicSpline::operator()(double x) const
{
    const std::size_t last = a.size() - 1;
    const double k = std::floor((x - x0) / h);
    // The index stays a double until it is known to be in range: a NaN
    // argument falls through to the last piece and gives a NaN value, and a
    // point left of x0 (never passed by the callers) uses the first piece.
    std::size_t i = last;
    if (k < static_cast<double>(last)) i = k >= 0.0 ? static_cast<std::size_t>(k) : 0;
    const double t = (x - x0) - static_cast<double>(i) * h;
    const double t2 = t * t;
    return c[i] * t2 + (b[i] * t + a[i]) + d[i] * (t2 * t);
}

CubicSpline slope_curve()
{
    return CubicSpline(0.0, knot_spacing, slope_table.data(), slope_table.size());
}

CubicSpline offset_curve()
{
    return CubicSpline(0.0, knot_spacing, offset_table.data(), offset_table.size());
}

}  // namespace quor
