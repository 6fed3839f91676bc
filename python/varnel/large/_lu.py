"""The sparse LU factorisations of a large system: the choice of ordering, and the block LU.

Every K(sigma) and every M(s) of a system has the pattern of I + sum_j A_j,
so one column ordering serves them all.

The policy.
1. The first LU of a system is made with each ordering of LU_ORDERINGS:
   COLAMD with partial pivoting (SciPy's default), and minimum degree on
   A^T + A, which suits patterns that are nearly symmetric, with threshold
   pivoting: the diagonal pivot is kept unless it is smaller than
   PIVOT_THRESHOLD times the largest entry of its column (then the largest
   is taken, as in partial pivoting).  The one with less fill serves every
   later LU of the system; its fill (nonzeros of the factors over those of
   the matrix) is kept.
2. Where that LU ends in a large dense block (dense_block), later LUs
   eliminate the sparse part sparsely and factor the block densely
   (BlockLU), checked to BLOCK_RESIDUAL times the size of the matrix and
   the solution; a block LU that fails the check gives way to the sparse LU
   of the whole matrix.
3. Where the first LU fills much (FILL_FOR_TIGHT times the nonzeros of the
   matrix or more), an LU costs hundreds of solves: the callers then avoid
   LUs of M(s) (tighter Ritz pairs, no Newton step left of the wanted
   roots).
"""

from __future__ import annotations

import warnings
from typing import Any, Dict, Optional, Tuple

import numpy as np

PIVOT_THRESHOLD = 0.1
LU_ORDERINGS: Tuple[Dict[str, Any], ...] = (
    {},
    {"permc_spec": "MMD_AT_PLUS_A", "diag_pivot_thresh": PIVOT_THRESHOLD, "options": {"SymmetricMode": True}},
)
# Where the first LU ends in a dense block of order DENSE_BLOCK or more
# (columns at least DENSE_COLUMN full), later LUs are block LUs.
DENSE_BLOCK = 300
DENSE_COLUMN = 0.5
BLOCK_RESIDUAL = 1e-12
FILL_FOR_TIGHT = 10.0


def is_sparse(a: object) -> bool:
    import scipy.sparse as sp  # type: ignore[import-untyped]

    return bool(sp.issparse(a))


def norm1(a: Any) -> float:
    return float(abs(a).sum(axis=0).max()) if a.nnz else 0.0


def csc(a: Any, dtype: np.dtype) -> Any:
    """a in CSC form with sorted indices and data of the given type, as splu wants it."""
    import scipy.sparse as sp

    out = sp.csc_matrix(a, dtype=dtype)
    if not (out.data.flags.c_contiguous and out.indices.flags.c_contiguous):
        out = out.copy()  # the real part of a complex matrix is a strided view
    out.sort_indices()
    return out


class LUPolicy:
    """The ordering chosen at the first LU of a system, its fill, and the block LU where it pays."""

    def __init__(self, seed: int) -> None:
        self.seed = seed
        self.options: Optional[Dict[str, Any]] = None
        self.fill = 1.0  # nonzeros of the first LU over those of its matrix
        self.block: Optional[Tuple[np.ndarray, int]] = None  # ordering and sparse part of a BlockLU (see dense_block)

    @property
    def dear(self) -> bool:
        """Whether the first LU filled FILL_FOR_TIGHT times its matrix or more: an LU costs hundreds of solves."""
        return self.fill >= FILL_FOR_TIGHT

    def factor(self, a: Any, dtype: np.dtype) -> Any:
        """The sparse LU of a, with the ordering of LU_ORDERINGS chosen at the first call.

        Where the first LU ends in a large dense block, later ones are
        BlockLU (the sparse LU where that is not accurate).  Raises
        RuntimeError when a is exactly singular.
        """
        import scipy.sparse.linalg as spl  # type: ignore[import-untyped]

        a = csc(a, dtype)
        if self.options is not None:
            if self.block is not None:
                try:
                    return BlockLU(a, *self.block, seed=self.seed)
                except Unstable:
                    pass
            return spl.splu(a, **self.options)
        best: Any = None
        for options in LU_ORDERINGS:
            lu = spl.splu(a, **options)
            if best is None or lu.nnz < best.nnz:
                best, self.options = lu, options
        self.fill = best.nnz / max(a.nnz, 1)
        self.block = dense_block(best)
        return best


def dense_block(lu: Any) -> Optional[Tuple[np.ndarray, int]]:
    """The ordering q and the order n1 of the sparse part for a BlockLU, from a first LU; None if it does not pay.

    A minimum degree ordering eliminates the sparse part of a matrix first;
    on a pattern like a random graph, the factors then end in a block that
    is dense: the trailing columns from the first one whose part of L is
    at least DENSE_COLUMN full.  Where that block has order DENSE_BLOCK or
    more and its n2^2 entries are between half and twice the factors'
    nonzeros, a dense LU of it (LAPACK, blocked) is several times faster
    than the sparse LU and takes at most twice its memory.  Only
    for the symmetric ordering with diagonal pivots, whose factors keep the
    pattern of q applied to rows and columns alike.
    """
    n = int(lu.shape[0])
    if n < DENSE_BLOCK or not np.array_equal(lu.perm_r, lu.perm_c):
        return None
    counts = np.diff(lu.L.tocsc().indptr)  # column j of L, diagonal included, in the factor's order
    dense = counts >= DENSE_COLUMN * (n - np.arange(n))
    if not dense.any():
        return None
    n1 = int(np.argmax(dense))
    n2 = n - n1
    if n2 < DENSE_BLOCK or not lu.nnz <= 2 * n2 * n2 <= 4 * lu.nnz:
        return None  # too small to pay, or the block is far from full (its dense LU would take more memory)
    q = np.argsort(lu.perm_c)  # the factor's column j is column q[j] of the matrix
    return q, n1


class Unstable(Exception):
    """A BlockLU whose solve is not accurate: the sparse LU of the whole matrix is used instead."""


class BlockLU:
    """The LU of a sparse matrix whose factors end in a dense block: sparse elimination, then LAPACK.

    With the ordering q, a[q][:, q] = [[A11, A12], [A21, A22]] and A11 of
    order n1 the sparse part: A11 = L11 U11 by a sparse LU (diagonal pivots
    where they are at least PIVOT_THRESHOLD of their column, as in the
    first LU), and the Schur complement S = A22 - A21 A11^{-1} A12 by a
    dense LU with partial pivoting.  A solve is two sparse solves with A11
    and one dense one with S.  Pivots do not cross the blocks, so the
    factorisation is checked once on a random right-hand side (from seed)
    and refused (Unstable) when its residual is not at the level of
    rounding.  Raises RuntimeError, as splu does, when a is exactly singular.
    """

    def __init__(self, a: Any, q: np.ndarray, n1: int, seed: int) -> None:
        import scipy.linalg as sl  # type: ignore[import-untyped]
        import scipy.sparse.linalg as spl

        ap = a[q][:, q]
        self.q, self.n1 = q, n1
        self.a12 = ap[:n1, n1:].tocsr()
        self.a21 = ap[n1:, :n1].tocsr()
        S = ap[n1:, n1:].toarray()
        self.lu11: Any = None  # none where the whole matrix is the dense block (a dense pattern)
        if n1:
            try:
                self.lu11 = spl.splu(
                    csc(ap[:n1, :n1], a.dtype),
                    permc_spec="NATURAL", diag_pivot_thresh=PIVOT_THRESHOLD, options={"SymmetricMode": True},
                )
            except RuntimeError:
                raise Unstable from None  # A11 singular; a itself need not be
            S -= self.a21 @ self.lu11.solve(self.a12.toarray())
        if not np.isfinite(S).all():
            raise Unstable
        with warnings.catch_warnings():
            # an exactly singular S is reported below, as splu reports it
            warnings.simplefilter("ignore", sl.LinAlgWarning)
            self.lu, self.piv = sl.lu_factor(S, check_finite=False, overwrite_a=True)
        if not np.all(np.diag(self.lu)):
            raise RuntimeError("Factor is exactly singular")
        self.nnz = int((self.lu11.nnz if n1 else 0) + S.size)
        rng = np.random.default_rng(seed)
        b = rng.standard_normal(a.shape[0]).astype(a.dtype)
        x = self.solve(b)
        size = norm1(a) * float(np.abs(x).max()) + float(np.abs(b).max())
        if not float(np.abs(a @ x - b).max()) <= BLOCK_RESIDUAL * size:
            raise Unstable

    def solve(self, b: np.ndarray) -> np.ndarray:
        import scipy.linalg as sl

        n1, q = self.n1, self.q
        bq = b[q]
        if not n1:
            x0: np.ndarray = np.empty(np.shape(b), dtype=np.result_type(self.lu, b))
            x0[q] = sl.lu_solve((self.lu, self.piv), bq, check_finite=False)
            return x0
        y1 = self.lu11.solve(np.ascontiguousarray(bq[:n1]))
        x2 = sl.lu_solve((self.lu, self.piv), bq[n1:] - self.a21 @ y1, check_finite=False)
        x1 = self.lu11.solve(np.ascontiguousarray(bq[:n1] - self.a12 @ x2))
        x = np.empty(np.shape(b), dtype=np.result_type(x1, x2))
        x[q] = np.concatenate((x1, x2))
        return x
