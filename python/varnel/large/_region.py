"""Where a root with Re s >= r can lie: bounds on Re s and |Im s| from the numerical range and the norms.

With A_0 the term without delay (zero if there is none) and a unit u with
M(s) u = 0, s = u^H A_0 u + sum_{h_j > 0} e^{-s h_j} u^H A_j u, and
|e^{-s h_j}| = e^{-a h_j} for a = Re s.  The numerical range of A_0 has
real parts at most x0 = lambda_max((A_0 + A_0^T)/2) and imaginary parts
at most y0 = ||(A_0 - A_0^T)/2|| in size (for n > EXACT_N Gershgorin
bounds of both), so with D(a) = sum_{h_j > 0} ||A_j|| e^{-a h_j}
(varnel._bounds.delay_sum over the delayed terms)

    a <= x0 + D(a)   and   |Im s| <= y0 + D(a) <= y0 + D(r).

a - x0 - D(a) increases with a, so a is at most its zero alpha; the
same argument on |s| <= sum_j ||A_j|| e^{-a h_j} (the root bound of
varnel._bounds over all terms) gives a second bound.
"""

from __future__ import annotations

from typing import Any, Tuple

import numpy as np

from .._bounds import delay_sum
from ._terms import EXACT_N, Terms

BISECTIONS = 80  # halvings of the bracket of the zero at most


class Bounds:
    """Where a root with Re s >= r can lie (see the module docstring)."""

    def __init__(self, system: Terms) -> None:
        self.system = system
        self.x0, self.y0 = 0.0, 0.0
        for a, h in zip(system.A, system.h):
            if h == 0.0:
                sym, skew = 0.5 * (a + a.T), 0.5 * (a - a.T)
                if system.n <= EXACT_N:
                    self.x0 = float(np.linalg.eigvalsh(sym.toarray())[-1])
                    self.y0 = float(np.linalg.norm(skew.toarray(), 2))
                else:
                    diag = sym.diagonal()
                    off = np.asarray(abs(sym).sum(axis=1)).ravel() - np.abs(diag)
                    self.x0 = float(np.max(diag + off))
                    self.y0 = float(np.asarray(abs(skew).sum(axis=1)).max()) if skew.nnz else 0.0
        delayed = system.h > 0.0
        self.alpha = min(
            zero(lambda a: a - self.x0 - self._sum(a, delayed), self.x0),
            zero(lambda a: a - self._sum(a, np.ones_like(delayed)), 0.0),
        )

    def _sum(self, a: float, which: np.ndarray) -> float:
        sys_ = self.system
        return delay_sum(sys_.norms[which], sys_.h[which], a)

    def box(self, r: float) -> Tuple[float, float]:
        """(X, Y): every root with Re s >= r has Re s <= X and |Im s| <= Y."""
        delayed = self.system.h > 0.0
        return self.alpha, min(self.y0 + self._sum(r, delayed), self._sum(r, np.ones_like(delayed)))


def zero(f: Any, start: float) -> float:
    """The zero of an increasing function f, as an upper bound (f > 0 there), by bracketing and bisection."""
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
