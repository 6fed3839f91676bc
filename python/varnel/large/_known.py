"""The roots found so far: one entry per root under the package's merge rule, with the multiplicity the pencil shows.

Entries.  A root refined by Newton's method is added with its conjugate
(the matrices are real), unless it is its own conjugate, when it is made
exactly real; an approximation that is the same root as a known entry
(varnel._merge.same_root) adds nothing.  The first entry of a root stays
its value.

Multiplicity.  At a root of multiplicity m > 1 Newton converges only
linearly, and runs from different starting points stop at different places
of a cloud of size about eps^(1/m): the merge rule joins them, but how many
runs joined says nothing by itself (two runs from far apart can reach the
same simple root).  The pencil says more: at a degree that discretises
M(s) near the root, a root of multiplicity m is m eigenvalues of the
discretisation, within about eps^(1/m) of it, and a simple root is one.  So
for every solve (one dense solve, one shift of the Krylov search), the
number of its eigenvalues that are the same root as a known entry is the
multiplicity the pencil confirms there, and an entry's multiplicity is the
largest such number over the solves (at least 1): the same eigenvalue seen
from several shifts is still one.  The number of Newton runs of one solve
that ended on an entry (``landed``) is kept too: more than one marks the
entry as one whose multiplicity a count should settle (see _certify).

The wanted roots.  The entries with Re s >= r, or, by decreasing real part,
the leading entries that hold k roots counted with multiplicity, never
splitting a conjugate pair or a tie (varnel._merge.leading).
"""

from __future__ import annotations

from typing import Dict, List, Optional

import numpy as np

from .._merge import find, is_self_conjugate, leading, order


class Known:
    """Distinct roots found so far (closed under conjugation), their relative residuals and multiplicities."""

    def __init__(self) -> None:
        self.s: List[complex] = []
        self.res: List[float] = []  # ||M(s) u|| / (||u|| scale(s)) of the Newton result
        self.mult: List[int] = []  # the multiplicity the pencil confirms (see the module docstring)
        self.landed: List[int] = []  # the most Newton runs of one solve that ended on the entry
        self._runs: Dict[int, int] = {}  # Newton runs of the current solve, by entry

    def array(self) -> np.ndarray:
        return np.array(self.s, dtype=complex)

    def find(self, z: complex) -> int:
        """The index of the entry that is the same root as z, or -1."""
        return find(self.s, z)

    def has(self, z: complex) -> bool:
        return self.find(z) >= 0

    def add(self, z: complex, res: float) -> None:
        """Adds the Newton result z (relative residual res) and its conjugate, where they are new roots."""
        pair = (complex(z.real, 0.0),) if is_self_conjugate(z) else (z, z.conjugate())
        for w in pair:
            i = self.find(w)
            if i < 0:
                self.s.append(w)
                self.res.append(res)
                self.mult.append(1)
                self.landed.append(0)
                i = len(self.s) - 1
            self._runs[i] = self._runs.get(i, 0) + 1

    def begin_solve(self) -> None:
        """Starts the tally of one solve's Newton runs."""
        self._runs = {}

    def end_solve(self, lam: np.ndarray) -> None:
        """Takes the multiplicities the solve's eigenvalues lam confirm, and its Newton runs, into the entries."""
        for i, runs in self._runs.items():
            self.landed[i] = max(self.landed[i], runs)
        self._runs = {}
        if not self.s:
            return
        near: Dict[int, int] = {}
        for value in np.asarray(lam, dtype=complex).reshape(-1):
            i = self.find(complex(value))
            if i >= 0:
                near[i] = near.get(i, 0) + 1
        for i, c in near.items():
            self.mult[i] = max(self.mult[i], c)
        # A root and its conjugate have one multiplicity (a solve may see only one of them).
        for i, z in enumerate(self.s):
            j = self.find(z.conjugate())
            if j >= 0 and j != i:
                m = max(self.mult[i], self.mult[j])
                self.mult[i] = self.mult[j] = m

    def multiplicities(self) -> np.ndarray:
        return np.array(self.mult, dtype=np.int64)

    def order(self) -> np.ndarray:
        return order(self.array())

    def total(self, idx: np.ndarray) -> int:
        """The number of roots, with multiplicity, of the entries idx."""
        return int(np.sum(self.multiplicities()[idx])) if len(idx) else 0

    def wanted(self, k: int, r: Optional[float]) -> np.ndarray:
        """Indices of the wanted roots: Re s >= r, or the k rightmost with multiplicity without splitting a pair or a tie."""
        idx = self.order()
        z = self.array()
        if r is not None:
            right: np.ndarray = idx[np.real(z[idx]) >= r]
            return right
        return idx[:leading(z[idx], self.multiplicities()[idx], k)]
