#include "certify/characteristic.hpp"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace quor::certify {

namespace {

using cd = std::complex<double>;

bool all_finite(const Eigen::MatrixXd& a)
{
    for (Eigen::Index j = 0; j < a.cols(); ++j)
        for (Eigen::Index i = 0; i < a.rows(); ++i)
            if (!std::isfinite(a(i, j))) return false;
    return true;
}

}  // namespace

Characteristic::Characteristic(const std::vector<Eigen::MatrixXd>& matrices, const std::vector<double>& delays)
{
    if (matrices.size() != delays.size())
        throw std::invalid_argument("Characteristic: one delay per matrix is needed");
    n_ = matrices.empty() ? 0 : matrices.front().rows();
    for (std::size_t k = 0; k < matrices.size(); ++k) {
        if (matrices[k].rows() != n_ || matrices[k].cols() != n_)
            throw std::invalid_argument("Characteristic: every matrix must be n x n");
        if (!(std::isfinite(delays[k]) && delays[k] >= 0.0))
            throw std::invalid_argument("Characteristic: every delay must be finite and >= 0");
    }
    // Distinct delays in ascending order; the matrices of each are summed in
    // the order given.
    std::vector<std::size_t> order(delays.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return delays[a] < delays[b]; });
    for (std::size_t i = 0; i < order.size();) {
        const double h = delays[order[i]];
        Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(n_, n_);
        std::vector<std::size_t> group;
        std::size_t j = i;
        for (; j < order.size() && delays[order[j]] == h; ++j) group.push_back(order[j]);
        std::sort(group.begin(), group.end());
        for (std::size_t k : group) sum += matrices[k];
        i = j;
        if (n_ == 0 || (sum.array() == 0.0).all()) continue;
        h_.push_back(h);
        norms_.push_back(Eigen::JacobiSVD<Eigen::MatrixXd>(sum).singularValues()(0));
        A_.push_back(std::move(sum));
    }
    h_max_ = h_.empty() ? 0.0 : h_.back();
}

std::optional<Characteristic> Characteristic::readable(const quor& system, double r)
{
    const std::size_t m = system.mA();
    if (m == 0 || system.delays.size() < m || !std::isfinite(r)) return std::nullopt;
    const Eigen::Index n = system.matrices.front().rows();
    std::vector<double> delays(system.delays.begin(), system.delays.begin() + static_cast<std::ptrdiff_t>(m));
    for (std::size_t k = 0; k < m; ++k) {
        const Eigen::MatrixXd& a = system.matrices[k];
        if (a.rows() != n || a.cols() != n || !all_finite(a)) return std::nullopt;
        if (!(std::isfinite(delays[k]) && delays[k] >= 0.0)) return std::nullopt;
    }
    return Characteristic(system.matrices, delays);
}

double Characteristic::far_ratio(Eigen::Index n) noexcept
{
    const double pi = 3.14159265358979323846;
    return std::min(0.8, std::sin(std::min(0.5 * pi, 0.9 * pi / static_cast<double>(n))));
}

double Characteristic::radius(double r) const noexcept
{
    double sum = 0.0;
    const double grow = std::max(0.0, -r);
    for (std::size_t k = 0; k < h_.size(); ++k) sum += norms_[k] * std::exp(grow * h_[k]);
    return std::isfinite(sum) ? sum : HUGE_VAL;
}

double Characteristic::far_radius(double r) const noexcept { return radius(r) / far_ratio(n_); }

double Characteristic::term_bound(double x) const noexcept
{
    double sum = 0.0;
    for (std::size_t k = 0; k < h_.size(); ++k) sum += std::exp(-(x * h_[k])) * norms_[k];
    return sum;
}

double Characteristic::matrix_scale(cd s) const noexcept { return std::abs(s) + term_bound(s.real()); }

void Characteristic::delay_factors(cd s, std::vector<cd>& e, std::vector<double>& size) const
{
    e.resize(h_.size());
    size.resize(h_.size());
    for (std::size_t k = 0; k < h_.size(); ++k) {
        const double mag = std::exp(-(s.real() * h_[k]));
        const double phi = s.imag() * h_[k];
        e[k] = cd(mag * std::cos(phi), -(mag * std::sin(phi)));
        size[k] = mag;
    }
}

void Characteristic::delay_factors(cd s, std::vector<cd>& e) const
{
    e.resize(h_.size());
    for (std::size_t k = 0; k < h_.size(); ++k) {
        const double mag = std::exp(-(s.real() * h_[k]));
        const double phi = s.imag() * h_[k];
        e[k] = cd(mag * std::cos(phi), -(mag * std::sin(phi)));
    }
}

void Characteristic::matrix_at(cd s, const std::vector<cd>& e, Eigen::MatrixXcd& M) const
{
    if (M.rows() != n_ || M.cols() != n_) M.resize(n_, n_);
    for (Eigen::Index j = 0; j < n_; ++j)
        for (Eigen::Index i = 0; i < n_; ++i) {
            double re = 0.0, im = 0.0;
            for (std::size_t k = 0; k < h_.size(); ++k) {
                const double a = A_[k](i, j);
                re += a * e[k].real();
                im += a * e[k].imag();
            }
            M(i, j) = i == j ? cd(s.real() - re, s.imag() - im) : cd(-re, -im);
        }
}

void Characteristic::matrices_at(cd s, const std::vector<cd>& e, Eigen::MatrixXcd& M, Eigen::MatrixXcd& Mp) const
{
    if (M.rows() != n_ || M.cols() != n_) M.resize(n_, n_);
    if (Mp.rows() != n_ || Mp.cols() != n_) Mp.resize(n_, n_);
    for (Eigen::Index j = 0; j < n_; ++j)
        for (Eigen::Index i = 0; i < n_; ++i) {
            double re = 0.0, im = 0.0, pre = 0.0, pim = 0.0;
            for (std::size_t k = 0; k < h_.size(); ++k) {
                const double a = A_[k](i, j);
                re += a * e[k].real();
                im += a * e[k].imag();
                pre += (h_[k] * a) * e[k].real();
                pim += (h_[k] * a) * e[k].imag();
            }
            if (i == j) {
                M(i, j) = cd(s.real() - re, s.imag() - im);
                Mp(i, j) = cd(1.0 + pre, pim);
            } else {
                M(i, j) = cd(-re, -im);
                Mp(i, j) = cd(pre, pim);
            }
        }
}

}  // namespace quor::certify
