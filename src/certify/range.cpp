#include "certify/range.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace quor::certify {

namespace {

constexpr double unit_roundoff = std::numeric_limits<double>::epsilon() / 2.0;

// sum over the terms with h_k > 0 (delayed) or all of ||A_k|| exp(-a h_k).
double sizes(const std::vector<double>& norms, const std::vector<double>& h, double a, bool delayed_only)
{
    double sum = 0.0;
    for (std::size_t k = 0; k < h.size(); ++k)
        if (!delayed_only || h[k] > 0.0) sum += norms[k] * std::exp(-a * h[k]);
    return sum;
}

// The zero of the increasing f(a) = a - c - sizes(a), as a point where f > 0.
double zero_above(const std::vector<double>& norms, const std::vector<double>& h, double c, bool delayed_only)
{
    const auto f = [&](double a) { return a - c - sizes(norms, h, a, delayed_only); };
    double lo = c, hi = c, step = 1.0;
    while (!(f(lo) <= 0.0)) {
        lo -= step;
        step *= 2.0;
        if (!std::isfinite(lo)) return HUGE_VAL;  // no bracket: no bound
    }
    step = 1.0;
    while (f(hi) <= 0.0) {
        hi += step;
        step *= 2.0;
        if (!std::isfinite(hi)) return HUGE_VAL;
    }
    for (int i = 0; i < range_bisections; ++i) {
        const double mid = 0.5 * (lo + hi);
        if (mid == lo || mid == hi) break;
        (f(mid) <= 0.0 ? lo : hi) = mid;
    }
    return hi;
}

}  // namespace

NumericalRange numerical_range(Eigen::Index n, const std::vector<Eigen::MatrixXd>& matrices,
                               const std::vector<double>& h)
{
    NumericalRange out;
    for (std::size_t k = 0; k < h.size(); ++k) {
        if (h[k] != 0.0 || n == 0) continue;
        const Eigen::MatrixXd& a = matrices[k];
        const Eigen::MatrixXd sym = 0.5 * (a + a.transpose());
        const Eigen::MatrixXd skew = 0.5 * (a - a.transpose());
        // Gershgorin.
        double gersh = -HUGE_VAL, skew1 = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            gersh = std::max(gersh, sym(i, i) + (sym.col(i).cwiseAbs().sum() - std::fabs(sym(i, i))));
            skew1 = std::max(skew1, skew.col(i).cwiseAbs().sum());
        }
        const double dn = static_cast<double>(n);
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(sym, Eigen::EigenvaluesOnly);
        double x0 = gersh;
        if (es.info() == Eigen::Success)
            x0 = std::min(x0, es.eigenvalues()(n - 1) + eigen_rounding * dn * unit_roundoff * sym.norm());
        double y0 = skew1;
        if (skew1 > 0.0) {
            const Eigen::MatrixXcd iskew = std::complex<double>(0.0, 1.0) * skew.cast<std::complex<double>>();
            Eigen::SelfAdjointEigenSolver<Eigen::MatrixXcd> ek(iskew, Eigen::EigenvaluesOnly);
            if (ek.info() == Eigen::Success)
                y0 = std::min(y0, ek.eigenvalues().cwiseAbs().maxCoeff() +
                                      eigen_rounding * dn * unit_roundoff * skew.norm());
        }
        out.x0 = x0;
        out.y0 = y0;
        out.modes.clear();
        if (skew1 == 0.0 && es.info() == Eigen::Success) {
            out.modes.assign(es.eigenvalues().data(), es.eigenvalues().data() + n);
            out.mode_error = eigen_rounding * dn * unit_roundoff * sym.norm();
        }
    }
    return out;
}

double abscissa_bound(const NumericalRange& range, const std::vector<double>& norms, const std::vector<double>& h)
{
    return std::min(zero_above(norms, h, range.x0, true), zero_above(norms, h, 0.0, false));
}

double imaginary_bound(const NumericalRange& range, const std::vector<double>& norms, const std::vector<double>& h,
                       double r)
{
    const double y = range.y0 + sizes(norms, h, r, true);
    return std::isfinite(y) ? y : HUGE_VAL;
}

double phase_rate(const NumericalRange& range, const std::vector<double>& norms, const std::vector<double>& h,
                  Eigen::Index n, double h_max, double x)
{
    const double full = 0.5 * static_cast<double>(n) * h_max;
    if (range.modes.empty() || !(full > 0.0)) return full;
    const double D = sizes(norms, h, x, true);
    if (!std::isfinite(D)) return full;
    double near = 0.0, far = 0.0;
    for (double lambda : range.modes) {
        const double d = x - lambda - range.mode_error;
        if (d > 2.0 * D)
            far += (1.0 + 2.0 * h_max * D + 2.0 * D / d) / d;
        else
            near += 1.0;
    }
    const double rate = 0.5 * h_max * near + far;
    return rate < full ? rate : full;  // a NaN keeps the full rate
}

}  // namespace quor::certify
