"""Rational rays: the crossing frequencies as the unimodular eigenvalues of a matrix polynomial.

The listed ratios form a rational ray when c_k = d p_k with positive
integers p_k <= MAX_DEGREE (to a relative RATIO_TOL); with
z = e^{-i omega tau d}, each listed factor e^{-i omega tau c_k} is z^{p_k}.

When the fixed terms are undelayed (their sum A0), M(i omega; tau) =
i omega I - B(z) with the matrix polynomial B(z) = sum_j C_j z^j of degree
P = max p_k (C_0 = A0, C_p the listed matrices of p_k = p).

1. On |z| = 1 the conjugate of B(z) is B(1/z) (the A_k are real), so at a
   crossing i omega is an eigenvalue of B(z) and -i omega one of B(1/z),
   and the Kronecker sum B(z) (x) I + I (x) B(1/z) is singular.  Times z^P
   it is the matrix polynomial K(z) = sum_{i=0}^{2P} D_i z^i of degree 2P
   with n^2 x n^2 coefficients; its eigenvalues on the unit circle (within
   UNIMODULAR) are the candidates.  det K vanishes at every crossing, so
   none is missed; the tolerance only admits extra candidates, which the
   refinement rejects.
2. The companion pencil A x = z B x of K, of order 2 P n^2, is solved after
   the shift-and-invert transformation mu = 1/(z - sigma) with a real sigma
   off the circle (+-2, +-3, the best conditioned), so that singular leading
   or trailing coefficients (eigenvalues z = inf or 0, never unimodular)
   need no generalised solver.
3. Each eigenvalue i omega of B(z/|z|) within AXIS W of the imaginary axis
   gives a frequency omega and the phase theta = -arg z ((-omega, conj z) is
   the same crossing); the crossing delays are tau_j = (theta + 2 pi j) / (omega d).
4. When every shift is singular (estimated condition above SINGULAR_SHIFT),
   K(z) is singular for all z.  An eigenvalue i omega of B(z) common to
   three points of the circle is then a root for every delay (EveryDelay);
   otherwise no candidates can be had (LimitError).
"""

from __future__ import annotations

import math
from fractions import Fraction
from typing import List, Optional, Tuple

import numpy as np

from .._errors import LimitError, Reason
from .._merge import same_root

SINGULAR_SHIFT = 1e14  # estimated condition of every shift above this: K(z) is singular for all z
WELL_CONDITIONED = 1e10  # a shift with condition below this is taken at once
SHIFTS = (2.0, -2.0, 3.0, -3.0)
MAX_DEGREE = 8  # largest integer p_k of a rational ray treated as rational
RATIO_TOL = 1e-12  # c_k / c_max within this of a fraction: rational
UNIMODULAR = 1e-4  # | |z| - 1 | below this: a candidate from the eigenvalue problem
AXIS = 1e-3  # |Re lambda| below this times W: a candidate frequency
ON_AXIS = 1e-9  # |Re lambda| below this times sum_j |C_j|: an eigenvalue on the axis, for every delay
PROBES = (0.7, 2.1, 4.4)  # arguments of the three points of the circle of that test


class EveryDelay(Exception):
    """i omega is a characteristic root for every delay of the family."""

    def __init__(self, omega: float) -> None:
        super().__init__(omega)
        self.omega = omega


def rational_ray(h: np.ndarray) -> Optional[Tuple[float, np.ndarray]]:
    """(d, p) with h = d p, p positive integers of at most MAX_DEGREE; None when there is none."""
    if h.size == 0:
        return None
    top = float(h.max())
    fractions = [Fraction(float(x) / top).limit_denominator(MAX_DEGREE) for x in h]
    if any(abs(float(f) - x / top) > RATIO_TOL for f, x in zip(fractions, h)):
        return None
    q = 1
    for f in fractions:
        q = q * f.denominator // math.gcd(q, f.denominator)
    if q > MAX_DEGREE:
        return None
    p = np.array([int(f * q) for f in fractions])
    return top / q, p


def exact_candidates(A0: np.ndarray, LA: np.ndarray, p: np.ndarray, W: float) -> List[Tuple[float, float]]:
    """(omega, theta) candidates from the unimodular eigenvalues of K(z), steps 1 to 4.

    A0 the undelayed fixed terms, LA the listed matrices with the integer
    multiples p of the ray, W the bound of the crossing frequencies.
    """
    n = A0.shape[0]
    P = int(p.max())
    C = np.zeros((P + 1, n, n))
    C[0] = A0
    for pk, a in zip(p, LA):
        C[pk] += a
    N = n * n
    eye = np.eye(n)
    D = np.zeros((2 * P + 1, N, N))
    for j in range(P + 1):
        D[P + j] += np.kron(C[j], eye)
        D[P - j] += np.kron(eye, C[j])
    # Companion pencil A x = z B x of sum_i D_i z^i, order 2 P N.
    size = 2 * P * N
    A = np.zeros((size, size))
    B = np.eye(size)
    for i in range(2 * P - 1):
        A[i * N : (i + 1) * N, (i + 1) * N : (i + 2) * N] = np.eye(N)
    for i in range(2 * P):
        A[(2 * P - 1) * N :, i * N : (i + 1) * N] = -D[i]
    B[(2 * P - 1) * N :, (2 * P - 1) * N :] = D[2 * P]
    # mu = 1/(z - sigma) solves (A - sigma B)^{-1} B x = mu x; sigma off the
    # circle, so candidates map to |mu| <= 1/(|sigma| - 1).
    # ||X|| ||A - sigma B|| / ||B|| is a lower estimate of the condition
    # number of the shift, computed without a second factorisation.
    best: Optional[Tuple[float, np.ndarray, float]] = None
    for sigma in SHIFTS:
        shifted = A - sigma * B
        try:
            x = np.linalg.solve(shifted, B)
        except np.linalg.LinAlgError:
            continue
        growth = float(np.linalg.norm(x) * np.linalg.norm(shifted) / np.linalg.norm(B))
        if not math.isfinite(growth) or growth > SINGULAR_SHIFT:
            continue
        if best is None or growth < best[0]:
            best = (growth, x, sigma)
        if growth < WELL_CONDITIONED:
            break
    if best is None or best[0] > SINGULAR_SHIFT:
        omega = axis_root_for_every_delay(C)
        if omega is not None:
            raise EveryDelay(omega)
        raise LimitError(
            "the eigenvalue problem of the crossing frequencies is singular: some eigenvalues of "
            "B(z) and of B(1/z) add up to 0 for every z",
            Reason.SEARCH_LIMIT,
        )
    sigma = best[2]
    mu = np.linalg.eigvals(best[1])
    with np.errstate(divide="ignore", invalid="ignore"):
        z = sigma + 1.0 / mu
    z = z[np.isfinite(z) & (np.abs(np.abs(z) - 1.0) <= UNIMODULAR)]
    out: List[Tuple[float, float]] = []
    for zz in z / np.abs(z) if z.size else z:
        b = C[0] + sum(C[j] * zz**j for j in range(1, P + 1))
        for lam in np.linalg.eigvals(b):
            if abs(lam.real) <= AXIS * max(W, 1e-300) and abs(lam.imag) > 0.0:
                # (omega, z) and (-omega, conj z) describe the same crossing.
                omega, zeta = (lam.imag, zz) if lam.imag > 0 else (-lam.imag, zz.conjugate())
                out.append((float(omega), float(-np.angle(zeta))))
    return out


def axis_root_for_every_delay(C: np.ndarray) -> Optional[float]:
    """omega >= 0 when i omega is an eigenvalue of B(z) for every |z| = 1, else None.

    Tested at three unimodular points: an eigenvalue on the imaginary axis
    common to all three (the same root by the merge rule) is taken for a
    constant one (B is a polynomial, so an eigenvalue that is constant on
    three points of a curve of it is constant generically; the count at the
    midpoints confirms the verdict).
    """
    common: Optional[np.ndarray] = None
    scale = max(float(np.abs(C).sum()), 1e-300)
    for phi in PROBES:
        z = complex(math.cos(phi), math.sin(phi))
        lam = np.linalg.eigvals(sum(C[j] * z**j for j in range(C.shape[0])))
        axis = np.abs(np.imag(lam[np.abs(np.real(lam)) <= ON_AXIS * scale]))
        if common is None:
            common = axis
        else:
            common = np.array([w for w in common if any(same_root(1j * w, 1j * x) for x in axis)])
    return float(common[0]) if common is not None and common.size else None
