#include "model/quor.hpp"

#include <sstream>
#include <stdexcept>
#include <utility>

namespace quor {

quor::quor(std::vector<Eigen::MatrixXd> matrices_, std::vector<double> delays_)
    : matrices(std::move(matrices_)), delays(std::move(delays_))
{
}

const Eigen::MatrixXd& quor::A(std::size_t k) const
{
    if (k >= matrices.size()) throw_invalid_subscript();
    return matrices[k];
}

void throw_invalid_subscript()
{
    throw std::out_of_range("invalid vector subscript");
}

double largest_delay(const quor& system)
{
    if (system.delays.empty()) throw_invalid_subscript();
    double hmax = system.delays.front();
    for (double h : system.delays)
        if (h > hmax) hmax = h;
    return hmax;
}

void require_square_terms(const quor& system)
{
    if (system.matrices.empty()) return;
    const Eigen::MatrixXd& first = system.matrices.front();
    const Eigen::Index n = first.rows();
    for (std::size_t k = 0; k < system.matrices.size(); ++k) {
        const Eigen::MatrixXd& a = system.matrices[k];
        if (a.rows() == n && a.cols() == n) continue;
        std::ostringstream msg;
        msg << "matrix " << k << " has shape (" << a.rows() << ", " << a.cols() << ")";
        if (k == 0)
            msg << "; the matrices must be square";
        else
            msg << ", but matrix 0 has shape (" << first.rows() << ", " << first.cols()
                << "); every matrix must be n x n with the n of matrix 0";
        throw std::invalid_argument(msg.str());
    }
}

}  // namespace quor
