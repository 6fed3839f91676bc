"""Where a root can lie, from the numerical range of the undelayed term: Re s <= alpha and |Im s| <= Y(r).

Let A_0 be the term with delay 0 (zero if there is none), H = (A_0 + A_0^T)/2
and K = (A_0 - A_0^T)/2 its symmetric and skew parts, and

    D(a) = sum_{h_k > 0} ||A_k|| exp(-a h_k)

the sizes of the delayed terms at Re s = a (varnel._bounds.delay_sum).  A
root s with unit vector v (M(s) v = 0) satisfies

    s = v^H A_0 v + sum_{h_k > 0} exp(-s h_k) v^H A_k v,

with v^H H v real and at most lambda_max(H), v^H K v imaginary and at most
||K||_2 in modulus, and |exp(-s h_k)| = exp(-a h_k) for a = Re s.  So with
x0 >= lambda_max(H) and y0 >= ||K||_2

    a <= x0 + D(a),        |Im s| <= y0 + D(a) <= y0 + D(r)  when a >= r.

a - x0 - D(a) increases with a, so a is at most its zero alpha_1.  The norm
bound |s| <= sum_k ||A_k|| exp(-a h_k) over all terms (varnel._bounds) gives
a <= alpha_2, its zero, and |Im s| <= |s| <= that sum at r; alpha is the
smaller of alpha_1 and alpha_2 and Y(r) the smaller of the two bounds on
|Im s|.  For a stiff A_0 (a discretised diffusion: ||A_0|| ~ n^2 but
lambda_max(H) of order 1) the box [r, alpha] x [-Y(r), Y(r)] stays of the
size of the roots that matter while the norm bound grows like ||A_0||.

x0 and y0 are upper bounds.  Up to EIGEN_N rows the eigenvalues of H and the
singular values of K come from LAPACK's symmetric solver and SVD, which are
exact for matrices within a small multiple of n u ||.||_F of the given ones;
by Weyl's inequality the computed extremes are then within that of the true
ones, and EIGEN_ROUNDING n u ||.||_F is added.  The Gershgorin bounds
max_i (h_ii + sum_{j != i} |h_ij|) and ||K||_inf (= ||K||_1) hold without
rounding allowance beyond that of the sums, and are used as caps and, for
larger (sparse) terms, alone.  The zeros are found by bracketing and
bisection, each reported as a point where a - c - D(a) > 0, an upper bound.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._bounds import delay_sum

EIGEN_N = 500  # up to this order the extremes come from LAPACK; beyond, from Gershgorin
EIGEN_ROUNDING = 8.0  # the allowance of the eigensolver, in n u ||.||_F
BISECTIONS = 80  # halvings of the bracket of a zero at most
_UNIT_ROUNDOFF = float(np.finfo(float).eps) / 2.0


def undelayed_extremes(a0: Any) -> Tuple[float, float]:
    """(x0, y0) with x0 >= lambda_max((A_0 + A_0^T)/2) and y0 >= ||(A_0 - A_0^T)/2||_2.

    a0 is a square NumPy array or SciPy sparse matrix (float), or None for
    no undelayed term (0, 0).
    """
    if a0 is None or a0.shape[0] == 0:
        return 0.0, 0.0
    n = int(a0.shape[0])
    with np.errstate(over="ignore", invalid="ignore"):
        sym, skew = 0.5 * (a0 + a0.T), 0.5 * (a0 - a0.T)
        dense = isinstance(a0, np.ndarray)
        diag = np.asarray(sym.diagonal(), dtype=float)
        rows_sym = np.asarray(abs(sym).sum(axis=1), dtype=float).ravel()
        x0 = float(np.max(diag + (rows_sym - np.abs(diag))))
        y0 = float(np.max(np.asarray(abs(skew).sum(axis=1), dtype=float)))
    if not (np.isfinite(x0) and np.isfinite(y0)):
        return math.inf, math.inf  # entries near the overflow threshold: no finite bound
    if n <= EIGEN_N:
        sym_d = sym if dense else sym.toarray()
        skew_d = skew if dense else skew.toarray()
        pad = EIGEN_ROUNDING * n * _UNIT_ROUNDOFF
        x0 = min(x0, float(np.linalg.eigvalsh(sym_d)[-1]) + pad * float(np.linalg.norm(sym_d)))
        if y0 > 0.0:
            y0 = min(y0, float(np.linalg.norm(skew_d, 2)) + pad * float(np.linalg.norm(skew_d)))
    return x0, y0


class NumericalRange:
    """The bounds of the module docstring for one system.

    x0, y0: those of the undelayed term (undelayed_extremes); norms, delays:
    ||A_k|| (any bound of the spectral norm) and h_k of every term, the
    undelayed one included.
    """

    def __init__(self, x0: float, y0: float, norms: npt.ArrayLike, delays: npt.ArrayLike) -> None:
        self.x0, self.y0 = float(x0), float(y0)
        self.norms = np.asarray(norms, dtype=float).reshape(-1)
        self.delays = np.asarray(delays, dtype=float).reshape(-1)
        self._delayed = self.delays > 0.0
        self.alpha = min(
            _zero(lambda a: a - self.x0 - self.delayed_sum(a), self.x0),
            _zero(lambda a: a - delay_sum(self.norms, self.delays, a), 0.0),
        )

    def delayed_sum(self, a: float) -> float:
        """D(a) = sum_{h_k > 0} ||A_k|| exp(-a h_k)."""
        return delay_sum(self.norms[self._delayed], self.delays[self._delayed], a)

    def imaginary_bound(self, r: float) -> float:
        """Y(r): every root with Re s >= r has |Im s| <= Y(r) (+inf on overflow)."""
        return min(self.y0 + self.delayed_sum(r), delay_sum(self.norms, self.delays, r))

    def box(self, r: float) -> Tuple[float, float]:
        """(alpha, Y(r)): every root with Re s >= r has Re s <= alpha and |Im s| <= Y(r)."""
        return self.alpha, self.imaginary_bound(r)


def of_terms(undelayed: Optional[Any], norms: npt.ArrayLike, delays: npt.ArrayLike) -> NumericalRange:
    """The NumericalRange of a system given its undelayed term (or None) and the norms and delays of all terms."""
    x0, y0 = undelayed_extremes(undelayed)
    return NumericalRange(x0, y0, norms, delays)


def of_system(system: Any, norms: npt.ArrayLike, delays: npt.ArrayLike) -> NumericalRange:
    """The NumericalRange of a pyvarnel.quor, with the norms and delays of its terms grouped by delay.

    The undelayed term is the sum of the system's matrices of delay 0;
    norms and delays are those of the compiled Characteristic (one entry
    per distinct delay).
    """
    delays_of = np.asarray(system.hA(), dtype=float)
    zero_terms = [np.asarray(system.A(k), dtype=float) for k in range(system.mA) if delays_of[k] == 0.0]
    undelayed = None
    if zero_terms:
        undelayed = zero_terms[0].copy()
        for a in zero_terms[1:]:
            undelayed += a
    return of_terms(undelayed, norms, delays)


def _zero(f: Callable[[float], float], start: float) -> float:
    """The zero of an increasing f as an upper bound (a point where f > 0), by bracketing and bisection."""
    lo, hi, step = start, start, 1.0
    while f(lo) > 0.0:
        lo, step = lo - step, 2.0 * step
    step = 1.0
    while f(hi) <= 0.0:
        hi, step = hi + step, 2.0 * step
    for _ in range(BISECTIONS):
        mid = 0.5 * (lo + hi)
        if mid in (lo, hi):
            break
        if f(mid) <= 0.0:
            lo = mid
        else:
            hi = mid
    return hi
