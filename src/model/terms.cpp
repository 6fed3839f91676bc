#include "model/terms.hpp"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace quor {

GroupedTerms grouped_terms(Eigen::Index n, const std::vector<Eigen::MatrixXd>& matrices,
                           const std::vector<double>& delays)
{
    GroupedTerms out;
    std::vector<std::size_t> order(delays.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable: the terms of one delay keep the order given, and so does their
    // sum.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return delays[a] < delays[b]; });
    for (std::size_t i = 0; i < order.size();) {
        const double h = delays[order[i]];
        Eigen::MatrixXd sum = Eigen::MatrixXd::Zero(n, n);
        std::size_t j = i;
        for (; j < order.size() && delays[order[j]] == h; ++j) sum += matrices[order[j]];
        i = j;
        if (n == 0 || (sum.array() == 0.0).all()) continue;
        out.delays.push_back(h);
        out.matrices.push_back(std::move(sum));
    }
    return out;
}

}  // namespace quor
