#include "roots/pencil.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <unistd.h>

namespace quor {

namespace {

void set_diagonal(Eigen::MatrixXd& m, Eigen::Index row, Eigen::Index col, Eigen::Index n, double value)
{
    for (Eigen::Index p = 0; p < n; ++p) m(row + p, col + p) = value;
}

}  // namespace

std::uint64_t physical_memory_bytes()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    const auto p = static_cast<std::uint64_t>(pages);
    const auto s = static_cast<std::uint64_t>(page_size);
    if (p > std::numeric_limits<std::uint64_t>::max() / s) return std::numeric_limits<std::uint64_t>::max();
    return p * s;
}

void require_dense_storage(std::int64_t dim, std::uint64_t count, std::uint64_t memory_bytes)
{
    if (dim < 0) throw std::bad_alloc();
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    if (dim > 0 && dim > big / dim) throw std::bad_alloc();
    const auto entries = static_cast<std::uint64_t>(dim * dim);
    constexpr std::uint64_t max_bytes = std::numeric_limits<std::size_t>::max();
    if (entries > max_bytes / sizeof(double)) throw std::bad_alloc();
    const std::uint64_t bytes = entries * sizeof(double);
    if (count != 0 && bytes > max_bytes / count) throw std::bad_alloc();
    if (memory_bytes != 0 && bytes * count > memory_bytes) throw std::bad_alloc();
}

Pencil build_pencil(const quor& system, std::int64_t N)
{
    if (N < 1) throw std::invalid_argument("the discretisation degree must be at least 1, got " + std::to_string(N));
    require_square_terms(system);
    const Eigen::Index n = system.n();
    const std::size_t mA = system.mA();
    if (mA > 0 && system.delays.size() < mA) throw_invalid_subscript();
    const double hmax = largest_delay(system);

    // dim = (N+1) n and dim^2 must both stay within the signed 64-bit range.
    // The test divides instead of multiplying, so nothing overflows on the
    // way (not even N + 1), and it comes before either matrix is allocated.
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    if (n > 0 && N > big / n - 1) throw std::bad_alloc();
    const std::int64_t dim = n > 0 ? (N + 1) * n : 0;
    if (dim > 0 && dim > big / dim) throw std::bad_alloc();
    require_dense_storage(dim, 2);
    // Without rows there is nothing to fill; the loops below would still run
    // N + 1 times over empty blocks.
    if (dim == 0) return Pencil{Eigen::MatrixXd(0, 0), Eigen::MatrixXd(0, 0)};

    Eigen::MatrixXd P = Eigen::MatrixXd::Identity(dim, dim);
    P.topLeftCorner(n, n).setZero();
    for (std::int64_t i = 0; i <= N; ++i) {
        for (std::size_t k = 0; k < mA; ++k) {
            const double h = system.delays[k];
            const double x = 1.0 - (h + h) / hmax;
            const double c = std::cos(std::acos(x) * static_cast<double>(i));
            const Eigen::MatrixXd& a = system.matrices[k];
            auto block = P.block(0, i * n, n, n);
            for (Eigen::Index col = 0; col < n; ++col)
                for (Eigen::Index row = 0; row < n; ++row)
                    block(row, col) = c * a(row, col) + block(row, col);
        }
    }

    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(dim, dim);
    for (std::int64_t i = 1; i <= N; ++i) {
        const double di = static_cast<double>(i);
        set_diagonal(Q, 0, (i - 1) * n, n, 4.0 / hmax);
        set_diagonal(Q, i * n, (i - 1) * n, n, 1.0 / di);
        if (i < N) set_diagonal(Q, i * n, (i + 1) * n, n, -1.0 / di);
    }
    set_diagonal(Q, 0, N * n, n, 4.0 / hmax);
    set_diagonal(Q, n, 0, n, 1.0 + 1.0);
    Q *= hmax * 0.25;

    return Pencil{std::move(P), std::move(Q)};
}

}  // namespace quor
