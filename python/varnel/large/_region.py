"""Where a root with Re s >= r can lie: the numerical-range box of varnel._numerical_range for a large system.

Every root has Re s <= alpha, and one with Re s >= r has |Im s| <= Y(r),
from x0 >= lambda_max((A_0 + A_0^T)/2) and y0 >= ||(A_0 - A_0^T)/2|| of
the undelayed term A_0 and the norms of the terms (_terms: exact for
n <= EXACT_N, bounds above); see varnel._numerical_range for the
argument, the rounding allowance and the Gershgorin bounds used for large
sparse terms.
"""

from __future__ import annotations

from typing import Tuple

from .._numerical_range import of_terms
from ._terms import Terms


class Bounds:
    """Where a root with Re s >= r can lie (see the module docstring)."""

    def __init__(self, system: Terms) -> None:
        self.system = system
        undelayed = next((a for a, h in zip(system.A, system.h) if h == 0.0), None)
        self._range = of_terms(undelayed, system.norms, system.h)
        self.x0, self.y0, self.alpha = self._range.x0, self._range.y0, self._range.alpha

    def box(self, r: float) -> Tuple[float, float]:
        """(X, Y): every root with Re s >= r has Re s <= X and |Im s| <= Y."""
        return self._range.box(r)
