// Choice of the discretisation degree by sampling.
//
// For a characteristic root s, the number s - r is an eigenvalue of
// sum_k A_k exp(-s h_k) - r I.  The selection replaces the delay factors by
// factors of prescribed modulus and sampled phase, computes the eigenvalues z
// of these sample matrices, and asks how large a degree N the pencil needs to
// resolve each z: the smallest N with slope(phi) N + offset(phi) >= |z|,
// phi = |arg z| (point_degree, with the curves of curves.hpp).
//
// Two passes estimate the needed degree:
//   first pass   s on the line Re s = r (delay factors of modulus
//                exp(-r h_k)), so the samples show the largest |z| the roots
//                on that line can have.  D is the largest real part seen,
//                C = sin(2 pi / b) 1.05 D, and the points in the strip
//                0 <= Re z <= C give H;
//   second pass  s on the line Re s = r + C, so the samples follow roots
//                further right; points with Re z >= C give I.
// The degree is max(H, I, 5).
//
// Few delay terms (mA <= 4): the phases of the terms k >= 1 are sampled
// independently on a grid (PhaseGrid), angles 2 pi g / (b + 1); the first
// term carries no phase.  A system with a single term is sampled as the
// two-term system whose first term is zero at delay 0, so the lone term's
// phase is swept (one digit, floor(b/2) + 1 combinations).
//
// Many delay terms (mA >= 5): one frequency omega_j = 2 pi j / b sweeps all
// terms at once, with the delays rounded to whole multiples u_k of
// delta = h_max / 20, so that b points cover a full period.
//
// Unit of time: the curves hold for a largest delay of 1.  The degree of a
// system with h_max > 1 is the degree of the same system in the time unit
// h_max (every A_k and r times h_max, every h_k divided by it).  Its sample
// matrices are h_max times the original ones and its strip bounds scale
// alike, so this amounts to judging h_max z instead of z in point_degree.
// Systems with h_max <= 1 are judged as they stand.
#pragma once

#include "model/quor.hpp"
#include "roots/curves.hpp"

#include <Eigen/Core>

#include <complex>
#include <cstdint>
#include <vector>

namespace quor {

// Degree a sample value z needs: ceil((|z| - offset(phi)) / slope(phi)),
// phi = |arg z|, offset evaluated first.  Returns 0, which never raises a
// maximum of degrees (every usable degree is at least 1), when the quotient
// is NaN, and the largest 32-bit value when the ceiling exceeds it.
std::int32_t point_degree(std::complex<double> z, const CubicSpline& slope, const CubicSpline& offset);

// Odometer over phase indices: digit 0 runs fastest through 0 ... floor(b/2),
// every other digit through 0 ... b - 1.  A walk visits all digits 0 first,
// then tests done before each further visit.
class PhaseGrid {
public:
    // Throws std::length_error "vector too long" when ndigits cannot be stored
    // (for instance the wrapped count mA - 1 of a system without matrices).
    PhaseGrid(std::uint64_t ndigits, std::uint64_t b);
    void advance();

    std::vector<std::uint64_t> digits;
    std::uint64_t base;
    bool done;
};

// M = exp(-(r+sigma) h_0) A_0 - r I + sum_{k>=1} exp(-(r+sigma) h_k) e^{i theta_k} A_k,
// theta_k = 2 pi g_{k-1} / (b+1); for a single term M = -r I +
// exp(-(r+sigma) h_0) e^{i theta} A_0 with theta from digit 0.
void grid_point_matrix(const quor& system, Eigen::MatrixXcd& M, double r, double sigma,
                       const std::vector<std::uint64_t>& digits, std::uint64_t b);

// M = exp(-(r+sigma) u_0 delta) A_0 - r I
//     + sum_{k>=1} exp(-(r+sigma) u_k delta) e^{i omega_j u_k} A_k,
// omega_j = 2 pi j / b, u_k = round(h_k / delta) (halves away from zero).
void frequency_point_matrix(const quor& system, Eigen::MatrixXcd& M, double r, double sigma,
                            std::uint64_t j, std::uint64_t b);

std::uint64_t degree_few_delays(const quor& system, double r, std::uint64_t b);
std::uint64_t degree_many_delays(const quor& system, double r, std::uint64_t b);

// degree_few_delays for mA <= 4, degree_many_delays for mA >= 5.
std::uint64_t discretisation_degree(const quor& system, double r, std::uint64_t b);

}  // namespace quor
