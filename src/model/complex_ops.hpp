// Complex arithmetic of the root computation and of the certification, in
// one place so that both see the same numbers:
//
//   mul      (a+ib)(c+id) = (ac - bd) + i(ad + bc), the plain formula,
//            without the C library's recovery of infinities (C99 Annex G):
//            a non-finite operand gives NaN where the formula does;
//   div      a / b by Smith's method (the quotient of NumPy's array loops);
//   pow      a^n for n >= 0 by repeated squaring (std::pow from n = 100);
//   modulus  |a| by the square root of the sum of squares where that can
//            neither over- nor underflow, hypot elsewhere.
#pragma once

#include <cmath>
#include <complex>

namespace quor::arith {

using cd = std::complex<double>;

inline cd mul(cd a, cd b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

// a / b by Smith's method; b = 0 gives the quotients by |b| = 0 part by part.
inline cd div(cd a, cd b)
{
    const double br = b.real(), bi = b.imag();
    const double abr = std::fabs(br), abi = std::fabs(bi);
    if (abr >= abi) {
        if (abr == 0.0 && abi == 0.0) return {a.real() / abr, a.imag() / abr};
        const double rat = bi / br;
        const double scl = 1.0 / (br + bi * rat);
        return {(a.real() + a.imag() * rat) * scl, (a.imag() - a.real() * rat) * scl};
    }
    const double rat = br / bi;
    const double scl = 1.0 / (bi + br * rat);
    return {(a.real() * rat + a.imag()) * scl, (a.imag() * rat - a.real()) * scl};
}

// a^n for n >= 0.
inline cd pow(cd a, long n)
{
    if (n == 0) return {1.0, 0.0};
    if (n >= 100) return std::pow(a, static_cast<double>(n));
    cd acc(1.0, 0.0), p = a;
    for (long mask = 1;; mask <<= 1) {
        if (n & mask) acc = mul(acc, p);
        if (n < (mask << 1)) break;
        p = mul(p, p);
    }
    return acc;
}

inline double angle(cd a) { return std::atan2(a.imag(), a.real()); }

// |a|: the square root of the sum of squares where neither can over- or
// underflow, hypot elsewhere (within an ulp of each other; hypot is several
// times slower).
inline double modulus(cd a)
{
    const double x = std::fabs(a.real()), y = std::fabs(a.imag());
    const double big = x > y ? x : y;
    if (big < 1e150 && big > 1e-150) return std::sqrt(x * x + y * y);
    return std::hypot(x, y);
}

inline bool finite(cd a) { return std::isfinite(a.real()) && std::isfinite(a.imag()); }

}  // namespace quor::arith
