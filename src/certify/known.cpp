#include "certify/known.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

namespace quor::certify {

bool KnownRoots::self_conjugate(std::complex<double> z) noexcept
{
    return !(std::fabs(z.imag()) > merge_tolerance * std::max(1.0, std::abs(z)));
}

std::ptrdiff_t KnownRoots::find(std::complex<double> z) const noexcept
{
    if (s.empty()) return -1;
    std::size_t best = 0;
    double best_d = std::abs(s[0] - z);
    for (std::size_t i = 1; i < s.size(); ++i) {
        const double d = std::abs(s[i] - z);
        // NaN distances never win, like a first minimum of finite values.
        if (d < best_d || (std::isnan(best_d) && !std::isnan(d))) {
            best = i;
            best_d = d;
        }
    }
    return best_d <= merge_tolerance * std::max(1.0, std::abs(z)) ? static_cast<std::ptrdiff_t>(best) : -1;
}

bool KnownRoots::add(std::complex<double> z, bool found_by_roots)
{
    const std::ptrdiff_t i = find(z);
    if (i >= 0) {
        from_roots[static_cast<std::size_t>(i)] = from_roots[static_cast<std::size_t>(i)] || found_by_roots;
        return false;
    }
    s.push_back(self_conjugate(z) ? std::complex<double>(z.real(), 0.0) : z);
    mult.push_back(1);
    from_roots.push_back(found_by_roots);
    return true;
}

std::vector<std::size_t> KnownRoots::inside(const Rect& box) const
{
    std::vector<std::size_t> idx;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i].real() > box.x0 && s[i].real() < box.x1 && s[i].imag() > box.y0 && s[i].imag() < box.y1)
            idx.push_back(i);
    return idx;
}

std::int64_t KnownRoots::count_in(const Rect& box) const noexcept
{
    std::int64_t c = 0;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i].real() > box.x0 && s[i].real() < box.x1 && s[i].imag() > box.y0 && s[i].imag() < box.y1)
            c += mult[i];
    return c;
}

void KnownRoots::merge(std::vector<std::size_t> members, std::size_t keep, std::int64_t m)
{
    mult[keep] = m;
    bool any = false, pair = false;
    for (std::size_t i : members) {
        any = any || from_roots[i];
        for (std::size_t j : members)
            if (j != i && std::abs(s[j] - std::conj(s[i])) <= merge_tolerance * std::max(1.0, std::abs(s[i])))
                pair = true;
    }
    from_roots[keep] = any;
    if (pair) s[keep] = std::complex<double>(s[keep].real(), 0.0);
    std::sort(members.begin(), members.end(), std::greater<std::size_t>());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    for (std::size_t i : members) {
        if (i == keep) continue;
        s.erase(s.begin() + static_cast<std::ptrdiff_t>(i));
        mult.erase(mult.begin() + static_cast<std::ptrdiff_t>(i));
        from_roots.erase(from_roots.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

std::int64_t KnownRoots::total() const noexcept
{
    std::int64_t t = 0;
    for (std::int64_t m : mult) t += m;
    return t;
}

}  // namespace quor::certify
