// Small complex helpers shared by the sample matrices and the refinement.
#pragma once

#include <complex>

namespace quor {

// (a+ib)(c+id) = (ac - bd) + i(ad + bc), without the C library's recovery of
// infinities (Annex G): non-finite inputs give NaN where the formula does.
inline std::complex<double> plain_mul(std::complex<double> a, std::complex<double> b)
{
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

}  // namespace quor
