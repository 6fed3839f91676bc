#include "model/characteristic_matrix.hpp"

#include "model/complex_ops.hpp"

#include <cmath>
#include <cstddef>

namespace quor {

namespace {

using cd = std::complex<double>;

// s * (delta_ij + 0i) as a plain complex product.
void fill_scaled_identity(Eigen::Ref<Eigen::MatrixXcd>& M, cd s)
{
    const Eigen::Index n = M.rows();
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) {
            const double d = i == j ? 1.0 : 0.0;
            M(i, j) = cd(s.real() * d - s.imag() * 0.0, s.real() * 0.0 + s.imag() * d);
        }
}

// M -= A e entry by entry, real and imaginary parts separately.
void subtract_term(Eigen::Ref<Eigen::MatrixXcd>& M, const Eigen::MatrixXd& A, cd e)
{
    const Eigen::Index n = M.rows();
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) {
            const double a = A(i, j);
            M(i, j) = cd(M(i, j).real() - a * e.real(), M(i, j).imag() - a * e.imag());
        }
}

// Mp += (h A) e entry by entry.
void add_slope_term(Eigen::Ref<Eigen::MatrixXcd>& Mp, const Eigen::MatrixXd& A, double h, cd e)
{
    const Eigen::Index n = Mp.rows();
    for (Eigen::Index j = 0; j < n; ++j)
        for (Eigen::Index i = 0; i < n; ++i) {
            const double a = h * A(i, j);
            Mp(i, j) = cd(Mp(i, j).real() + a * e.real(), Mp(i, j).imag() + a * e.imag());
        }
}

}  // namespace

void characteristic_matrix(const std::vector<Eigen::MatrixXd>& A, const std::vector<double>& h, cd s,
                           Eigen::Ref<Eigen::MatrixXcd> M)
{
    fill_scaled_identity(M, s);
    for (std::size_t k = 0; k < A.size(); ++k) subtract_term(M, A[k], delay_factor(s, h[k]));
}

void characteristic_matrices(const std::vector<Eigen::MatrixXd>& A, const std::vector<double>& h, cd s,
                             Eigen::Ref<Eigen::MatrixXcd> M, Eigen::Ref<Eigen::MatrixXcd> Mp)
{
    fill_scaled_identity(M, s);
    Mp.setIdentity();
    for (std::size_t k = 0; k < A.size(); ++k) {
        const cd e = delay_factor(s, h[k]);
        subtract_term(M, A[k], e);
        add_slope_term(Mp, A[k], h[k], e);
    }
}

void characteristic_matrix_and_slope(const std::vector<Eigen::MatrixXd>& A, const std::vector<double>& h, cd s,
                                     const Eigen::Ref<const Eigen::VectorXcd>& v, Eigen::Ref<Eigen::MatrixXcd> M,
                                     Eigen::Ref<Eigen::VectorXcd> Mpv)
{
    const Eigen::Index n = M.rows();
    Mpv = v;
    fill_scaled_identity(M, s);
    for (std::size_t k = 0; k < A.size(); ++k) {
        const cd e = delay_factor(s, h[k]);
        const Eigen::MatrixXd& a = A[k];
        subtract_term(M, a, e);
        // Row by row, so that A_k v needs no temporary vector.
        for (Eigen::Index i = 0; i < n; ++i) {
            cd w(0.0, 0.0);
            for (Eigen::Index j = 0; j < n; ++j) w += a(i, j) * v[j];
            Mpv[i] += arith::mul(cd(h[k] * w.real(), h[k] * w.imag()), e);
        }
    }
}

double term_bound(const std::vector<double>& norms, const std::vector<double>& h, double x) noexcept
{
    double sum = 0.0;
    for (std::size_t k = 0; k < norms.size(); ++k) sum += std::exp(-(x * h[k])) * norms[k];
    return sum;
}

double residual_scale(const std::vector<double>& norms, const std::vector<double>& h, cd s) noexcept
{
    return std::abs(s) + term_bound(norms, h, s.real());
}

}  // namespace quor
