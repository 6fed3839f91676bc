"""All eigenvalues of a small discretisation at once: the dense pencil by the QZ algorithm.

Pencils P v = lambda Q v (see _chebyshev) of order (N+1) n up to
DENSE_ORDER cost less solved densely than searched shift by shift; without
delays (N = 0) the eigenvalues of A are those of the one matrix.  The
root's vector of an eigenvector v is u = phi(0) = sum_i v_i.
"""

from __future__ import annotations

from typing import Tuple

import numpy as np

from ._chebyshev import Chebyshev
from ._terms import Terms

DENSE_ORDER = 400  # pencils up to this order are solved densely


def vectors_at_zero(system: Terms, N: int, X: np.ndarray) -> np.ndarray:
    """u = phi(0) = sum_i v_i for eigenvectors in the columns of X."""
    if N == 0:
        return X.T
    return X.reshape(N + 1, system.n, -1).sum(axis=0).T


def dense_eigenvalues(system: Terms, N: int) -> Tuple[np.ndarray, np.ndarray]:
    """The finite eigenvalues of the discretisation of degree N and their vectors u, one a row."""
    import scipy.linalg as sl  # type: ignore[import-untyped]

    if N == 0:
        a = system.dense_terms()[0] if system.m else np.zeros((system.n, system.n))
        lam, X = sl.eig(a)
    else:
        P, Q = Chebyshev(system, N).dense_pencil()
        lam, X = sl.eig(P, Q)
    ok = np.isfinite(lam)
    return lam[ok], vectors_at_zero(system, N, X[:, ok])
