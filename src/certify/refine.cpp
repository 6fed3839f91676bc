#include "certify/refine.hpp"

#include "model/characteristic_matrix.hpp"
#include "model/complex_ops.hpp"

#include <cmath>
#include <limits>

namespace quor::certify {

namespace {

using cd = std::complex<double>;
constexpr double eps = std::numeric_limits<double>::epsilon();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

bool finite(const Eigen::VectorXcd& x)
{
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (!arith::finite(x[i])) return false;
    return true;
}

}  // namespace

RootRefiner::RootRefiner(const Characteristic& ch)
    : ch_(ch), n_(ch.n()), M_(n_, n_), J_(n_ + 1, n_ + 1), F_(n_ + 1), x_(n_ + 1),
      x_new_(n_ + 1), dx_(n_ + 1), lu_(n_ + 1), svd_m_(n_, n_, Eigen::ComputeFullV), svd_j_(n_ + 1, n_ + 1)
{
}

double RootRefiner::smallest_singular(cd s, Eigen::VectorXcd& v)
{
    v.resize(n_);
    if (n_ == 0) return nan;
    ch_.matrix_at(s, M_);
    if (!M_.allFinite()) {
        v.setConstant(cd(nan, nan));
        return nan;
    }
    svd_m_.compute(M_, Eigen::ComputeFullV);
    v = svd_m_.matrixV().col(n_ - 1);
    return svd_m_.singularValues()(n_ - 1);
}

bool RootRefiner::jacobian(const Eigen::VectorXcd& x)
{
    const auto v = x.tail(n_);
    // M(s) goes straight into its block of J, M'(s) v into column 0.
    characteristic_matrix_and_slope(ch_.matrices(), ch_.delays(), x[0], v, J_.block(0, 1, n_, n_),
                                    J_.col(0).head(n_));
    for (Eigen::Index i = 0; i < n_; ++i) {
        cd mv(0.0, 0.0);
        for (Eigen::Index j = 0; j < n_; ++j) mv += arith::mul(J_(i, 1 + j), v[j]);
        F_[i] = mv;
    }
    double vv = 0.0;
    for (Eigen::Index j = 0; j < n_; ++j) vv += std::norm(v[j]);
    F_[n_] = cd(vv - 1.0, 0.0);
    J_(n_, 0) = cd(0.0, 0.0);
    for (Eigen::Index j = 0; j < n_; ++j) J_(n_, 1 + j) = 2.0 * std::conj(v[j]);
    return J_.allFinite() && finite(F_);
}

double RootRefiner::singularity(const Eigen::VectorXcd& x)
{
    if (!jacobian(x)) return nan;
    svd_j_.compute(J_);
    const auto& sv = svd_j_.singularValues();
    return sv(sv.size() - 1) / sv(0);
}

double RootRefiner::newton(cd& s, Eigen::VectorXcd& v, int steps, const NewtonRegion* region)
{
    x_[0] = s;
    x_.tail(n_) = v;
    if (finite(x_)) {
        for (int step = 0; step < steps; ++step) {
            if (!jacobian(x_)) break;
            lu_.compute(J_);
            bool singular = false;
            for (Eigen::Index i = 0; i <= n_; ++i) singular = singular || lu_.matrixLU()(i, i) == cd(0.0, 0.0);
            if (singular) {
                svd_j_.compute(J_, Eigen::ComputeFullU | Eigen::ComputeFullV);
                svd_j_.setThreshold(1e-15);
                dx_ = svd_j_.solve(F_);
                svd_j_.setThreshold(Eigen::Default);
            } else {
                dx_ = lu_.solve(F_);
            }
            x_new_ = x_ - dx_;
            const bool ok = finite(x_new_);
            if (ok) x_ = x_new_;
            const bool small = dx_.norm() <= 4.0 * eps * x_new_.norm();
            bool stop = !ok || small;
            if (region) {
                const cd z = x_new_[0];
                stop = stop || !(z.real() >= region->lower && std::abs(z) <= region->reach);
            }
            if (stop) break;
        }
    }
    s = x_[0];
    v = x_.tail(n_);
    return singularity(x_);
}

}  // namespace quor::certify
