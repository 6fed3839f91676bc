"""The terms of a large delay system, grouped by delay, and the evaluation of M(s) on them.

x'(t) = sum_j A_j x(t - h_j) with n x n matrices A_j, dense or sparse.
Terms with equal delays are added and zero terms dropped, so that every
delay occurs once; all are kept in CSC form.  Then

  M(s)  = s I - sum_j A_j e^{-s h_j},     M'(s) = I + sum_j h_j A_j e^{-s h_j},

both with the pattern of I + sum_j A_j, and residuals are judged by

  scale(s) = |s| + sum_j ||A_j|| |e^{-s h_j}|,

a bound on ||M(s)||_2 (varnel._bounds.delay_sum at a = Re s).  ||A_j||_2 is
exact for n <= EXACT_N; above, its bound sqrt(||A_j||_1 ||A_j||_inf), cheap
for sparse matrices and good enough to judge residuals and bound the roots.
"""

from __future__ import annotations

import math
from typing import Any, List

import numpy as np

from .._bounds import delay_sum
from ._lu import LUPolicy, is_sparse, norm1

EXACT_N = 500  # up to this n, norms and numerical ranges are computed exactly (dense)
SEED = 20240605  # the start vectors of ARPACK, of the Krylov space and of the block LU's check: results repeat exactly


class Terms:
    """The terms grouped by delay, in CSC form, with cheap norm bounds and the LU policy of the system."""

    def __init__(self, mats: List[Any], h: np.ndarray) -> None:
        import scipy.sparse as sp  # type: ignore[import-untyped]

        self.n = n = int(mats[0].shape[0])
        self.dense = not any(is_sparse(a) for a in mats)
        hs, where = np.unique(h, return_inverse=True)
        terms = [sp.csc_matrix((n, n)) for _ in hs]
        for j, a in enumerate(mats):
            terms[int(where.reshape(-1)[j])] = terms[int(where.reshape(-1)[j])] + sp.csc_matrix(a, dtype=float)
        keep = [i for i, t in enumerate(terms) if t.count_nonzero()]
        self.h = hs[keep]
        self.A = [terms[i].tocsc() for i in keep]
        for a in self.A:
            a.eliminate_zeros()
        self.m = len(self.A)
        self.tau = float(self.h.max()) if self.m else 0.0
        if n <= EXACT_N:
            self.norms = np.array([np.linalg.norm(a.toarray(), 2) for a in self.A])
        else:
            self.norms = np.array([math.sqrt(norm1(a) * norm1(a.T)) for a in self.A])
        self.eye = sp.identity(n, dtype="complex128", format="csc")
        self.eye_real = sp.identity(n, format="csc")
        self.lu = LUPolicy(SEED)

    def factor(self, a: Any, dtype: np.dtype) -> Any:
        """The LU of a (pattern within that of M(s)) by the system's policy (see _lu.LUPolicy).

        Raises RuntimeError when a is exactly singular.
        """
        return self.lu.factor(a, dtype)

    @property
    def fill(self) -> float:
        """Nonzeros of the first LU over those of its matrix (1 before the first LU)."""
        return self.lu.fill

    @property
    def block(self) -> Any:
        """The ordering and sparse part of a block LU (see _block_lu.dense_block), or None."""
        return self.lu.block

    def matrix(self, s: complex) -> Any:
        m = s * self.eye
        for a, h in zip(self.A, self.h):
            m = m - np.exp(-s * h) * a
        return m.tocsc()

    def derivative(self, s: complex) -> Any:
        m = self.eye.copy()
        for a, h in zip(self.A, self.h):
            if h:
                m = m + (h * np.exp(-s * h)) * a
        return m.tocsc()

    def scale(self, s: complex) -> float:
        """|s| + sum_j ||A_j|| |e^{-s h_j}|, a bound on ||M(s)||_2 to judge residuals by."""
        return abs(s) + delay_sum(self.norms, self.h, s.real)

    def dense_terms(self) -> List[np.ndarray]:
        return [a.toarray() for a in self.A]
