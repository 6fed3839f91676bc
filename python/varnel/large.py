"""rightmost_roots: the rightmost characteristic roots of large, sparse delay systems.

For x'(t) = sum_j A_j x(t - h_j) with n x n matrices A_j (dense or sparse),
the characteristic roots are the s with M(s) = s I - sum_j A_j e^{-s h_j}
singular.  A dense pencil of order (N+1) n is out of reach for n in the
thousands, so the roots are found with a rational Krylov method (shift and
invert at several shifts in one space) on the same Chebyshev spectral
discretisation, and every solve with the shifted pencil is reduced to one
sparse LU of an n x n matrix per shift.

The discretisation.  phi(theta) = sum_i v_i T_i(1 + 2 theta / tau) on
[-tau, 0], tau the largest delay; the pencil P v = lambda Q v of order
(N+1) n is the coefficient form of the infinitesimal generator:

  block row 0      sum_i S_i v_i = lambda sum_i v_i,   S_i = sum_j T_i(x_j) A_j,
                   x_j = 1 - 2 h_j / tau (the boundary condition phi'(0) = sum_j A_j phi(-h_j));
  block rows 1..N  v_i = lambda (tau / (4 i)) (c_{i-1} v_{i-1} - v_{i+1}),
                   c_0 = 2, c_i = 1 otherwise, v_{N+1} = 0 (phi' = lambda phi).

With V the (N+1) x n matrix whose row i is v_i, the rows 1..N read
E V = lambda D V, with E = [0 | I_N] and D the N x (N+1) band of the
recurrence: Kronecker products D (x) I_n act on the coefficients one column
of V at a time.

The shifted solve.  Shift-and-invert needs X = (P - sigma Q)^{-1} B.  The
rows 1..N of (P - sigma Q) X = B are L X = B_{1..N} with the scalar
N x (N+1) matrix L = E - sigma D.  Completed by the row of ones,
G = [1^T; L] is square, and

  z  = G^{-1} e_0           the coefficients of the degree-N approximation of
                            e^{sigma theta} with value 1 at theta = 0;
  Xp = G^{-1} [0; B_{1..N}]  a particular solution with sum_i Xp_i = 0.

Every solution of the rows 1..N is X = z u^T + Xp for some u in C^n, and
row 0, sum_i (S_i - sigma I) X_i = B_0, becomes the n x n system

  K(sigma) u = B_0 - sum_j A_j Xp^T t_j,   K(sigma) = sum_j (t_j . z) A_j - sigma I,

t_j = (T_i(x_j))_i.  Since t_j . z approximates e^{-sigma h_j}, K(sigma) is
the discretised -M(sigma), as sparse as the sum of the A_j.  One sparse LU
of K per shift, one of G (order N + 1), and each product with the shifted
inverse costs O(N^2 n) for Xp plus one sparse triangular solve.  The
eigenvalues mu of (P - sigma Q)^{-1} Q give the pencil's eigenvalues
lambda = sigma + 1/mu, those nearest sigma first; sum_i X_i = phi(0) is the
root's vector u.

The algorithm.
1. Validation: shapes, finiteness, delays >= 0, k >= 1 (messages as in
   pyvarnel.roots).  Equal delays are added together.
2. For a degree N, shifts sigma are placed one after another in the upper
   half of the region that can hold the wanted roots (the roots come in
   conjugate pairs): the rectangle [r_k, X] x [0, Y], r_k the real part of
   the k-th root found so far (or r), X and Y bounds on Re s and |Im s| of
   every root with Re s >= r_k (see _Bounds).  The rational Krylov space of
   the degree (_RationalKrylov: compact, shared by all its shifts, with
   thick restarts) gives the NEV eigenvalues nearest sigma; all eigenvalues
   of the discretisation in the disc up to the farthest of them are then
   known.  The second shift is the rectangle's right end on the real axis,
   whose disc covers most of the empty part right of the wanted roots; each
   later one is the uncovered point of a grid on the rectangle nearest a
   disc, until every grid point
   lies in a disc or MAX_SHIFTS is reached; a point near the real axis
   moves onto it (SNAP), where the shift runs in real arithmetic.  Orders up
   to DENSE_ORDER are solved densely instead (all eigenvalues at once).  The
   sparse LUs use the column ordering (LU_ORDERINGS) that filled less at
   the first LU of the system, and where that LU ends in a large dense
   block, later ones factor the block with LAPACK (_BlockLU); where that
   LU fills much (FILL_FOR_TIGHT),
   the Ritz pairs are computed to RITZ_TIGHT_TOL, so that Newton needs no
   LU.  Systems without delays use ARPACK on (A - sigma I)^{-1}.
3. Every eigenvalue is refined by Newton's method on M(s) u = 0, c^H u = 1
   (a sparse LU of M(s) per step, none when the Ritz pair is already a root
   to rounding) and kept when its relative residual
   ||M(s) u|| / (||u|| (|s| + sum_j ||A_j|| |e^{-s h_j}|)) is at most tol;
   conjugates are added, entries closer than MERGE max(1, |s|) merged.
4. The degree starts at START_DEGREE, or where the pencil is too large to
   be solved densely at the degree exact near the first shift (FIRST_REACH).
   After the first shift it moves to
   the smallest degree whose approximations t_j . G(s)^{-1} e_0 of
   e^{-s h_j} are exact to EXACT_DEGREE on the region (widened by WIDEN),
   and a degree exact on the region searched is accepted: K(s) is then
   -M(s) to rounding there.  A disc whose own degree was exact on it stays
   valid when the degree rises (the region may grow during a pass).  Where
   no degree is exact, it grows (by GROWTH, with the size of the roots
   found) until two successive degrees give the same wanted roots, at most
   MAX_DEGREE.
5. For dense n <= CERTIFY_N the argument principle (count_roots) counts the
   roots with Re s >= a line a little left of the last root returned (or r),
   and certified says whether the list accounts for all of them.
"""

from __future__ import annotations

import math
import numbers
import warnings
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

import pyvarnel

from ._errors import LimitError, Reason, VarnelWarning

START_DEGREE = 12  # first discretisation degree
FIRST_REACH = 2.0  # the Krylov search starts at a degree exact this far (times max(1, |sigma|)) around the first shift
FIRST_MAX_DEGREE = 60  # but at most this one (larger roots raise it later)
GROWTH = 1.5  # the next degree is at least GROWTH times the last
MAX_DEGREE = 400
# A degree whose rational approximations p_j(s) of e^{-s h_j} have a relative
# error below EXACT_DEGREE on the searched region discretises M(s) there to
# rounding: no higher degree can change a root found, so it is accepted
# without a second degree.
EXACT_DEGREE = 64 * 2.0**-52
EDGE_POINTS = 200  # points on each side of the region where that error is evaluated
INNER_POINTS = 40  # and an INNER_POINTS x INNER_POINTS grid inside (the error is analytic but for poles)
WIDEN = 0.25  # the degree chosen after the first shift is exact on the region widened by this much (its growth later)
ROOT_SIZE_DEGREE = 0.75  # the next degree is at least this times max |s| tau of the wanted roots, plus DEGREE_OFFSET
DEGREE_OFFSET = 16
EXTRA = 8  # eigenvalues at the first shift beyond k
LATER_NEV = 8  # eigenvalues at every later shift
MAX_SHIFTS = 60  # per degree
SNAP = 0.5  # a shift moves to the real axis when its distance from it is at most SNAP times that of the nearest eigenvalue seen
MAX_FAILURES = 2  # shifts at which Arnoldi does not converge before the search stops
DENSE_ORDER = 400  # pencils up to this order are solved densely
EXACT_N = 500  # up to this n, norms and numerical ranges are computed exactly (dense)
CERTIFY_N = 200  # largest n for which the argument principle confirms the list
MERGE = 1e-8  # roots closer than MERGE max(1, |s|) are one root
LEFT = 1e-3  # the count's line lies at most LEFT max(1, |re|) left of the last root
NEWTON_STEPS = 40
ROUNDING_RESIDUAL = 32.0  # a relative residual below this many eps ends Newton
LAGGING = 0.05  # eigenvalues this far (times max(1, |Re s|)) left of the wanted roots get no Newton
MARGIN = 0.5  # the shifts cover this much beyond the span of the wanted roots (relative to its size)
REACH = 1.0  # and at least this much times max(1, |Re s|) of the wanted roots
GRID = 24  # grid points along the shorter side of the search rectangle
MAX_GRID = 4000  # grid points in all
# A Ritz pair (theta, x) of the shift sigma has converged when
# ||S x - mu x|| <= tol |mu| ||x|| for S = (P - sigma Q)^{-1} Q and
# mu = 1 / (theta - sigma), ARPACK's test.
RITZ_TOL = 1e-8  # Ritz values this accurate are close enough for Newton
# Where the LU fills much (FILL_FOR_TIGHT times the nonzeros of the matrix or
# more), an LU costs hundreds of solves: there the Ritz pairs are computed to
# RITZ_TIGHT_TOL, some more Krylov steps, which makes those of an exact
# degree roots to rounding that need no Newton step (no LU of M(s)).
RITZ_TIGHT_TOL = 1e-11
FILL_FOR_TIGHT = 10.0
# Systems without delays (N = 0) use ARPACK on (A - sigma I)^{-1}:
ARNOLDI_VECTORS = 32  # Arnoldi basis size at least (ARPACK ncv), and 2 nev + 1
ARPACK_RESTARTS = 300  # per shift; clusters of many equal roots converge slowly or not at all
# The rational Krylov space of the delay systems (_RationalKrylov):
KRYLOV_MAX = 240  # steps in one space at most; a full space is compressed to
KRYLOV_KEEP = 100  # this many Ritz pairs,
KRYLOV_KEEP_NEAR = 40  # the nearest to the current shift among them (at least twice its nev)
KRYLOV_RANK = 1e-14  # singular values of the kept coefficients below this part of the largest are dropped
KRYLOV_BYTES = 2.0**28  # the coefficients take at most this much memory
KRYLOV_SHIFT_STEPS = 400  # steps at one shift before it counts as not converged
KRYLOV_CHECK = 8  # Ritz pairs are checked after KRYLOV_CHECK steps at least
KRYLOV_EIG_COST = 10.0  # operations of the Ritz problem of order m, in units of m^3
KRYLOV_BREAKDOWN = 1e-12  # a new direction below this part of its vector is none (invariant space)
SEED = 20240605  # the start vector of ARPACK and of the Krylov space, so that results repeat exactly
# The two column orderings tried on the first sparse LU of a system; the one
# with less fill serves every later LU (all share one pattern).  COLAMD with
# partial pivoting is SciPy's default; minimum degree on A^T + A suits
# patterns that are nearly symmetric, and its threshold pivoting keeps the
# diagonal pivot unless it is smaller than PIVOT_THRESHOLD times the largest
# entry of its column (then the largest is taken, as in partial pivoting).
PIVOT_THRESHOLD = 0.1
# Where the first LU ends in a dense block of order DENSE_BLOCK or more
# (columns at least DENSE_COLUMN full), later LUs eliminate the sparse part
# sparsely and factor the block densely (_BlockLU), checked to
# BLOCK_RESIDUAL times the size of the matrix and the solution.
DENSE_BLOCK = 300
DENSE_COLUMN = 0.5
BLOCK_RESIDUAL = 1e-12
LU_ORDERINGS: Tuple[Dict[str, Any], ...] = (
    {},
    {"permc_spec": "MMD_AT_PLUS_A", "diag_pivot_thresh": PIVOT_THRESHOLD, "options": {"SymmetricMode": True}},
)


@dataclass(frozen=True)
class RightmostRoots:
    """The result of rightmost_roots.

    Attributes
    ----------
    roots : numpy.ndarray
        The roots found, by decreasing real part (then decreasing imaginary
        part): the k rightmost (one more when the k-th root's conjugate
        would be cut off, and any further root within the count's line), or
        every root with Re s >= r.
    residuals : numpy.ndarray
        ||M(s) u||_2 for a unit vector u at each root; for n <= CERTIFY_N
        the smallest singular value of M(s).
    certified : bool or None
        True when the argument principle counted exactly as many roots with
        Re s >= bound as are listed there, False when it counted more (a
        root is missing) or fewer, None when no count was made (n >
        CERTIFY_N, sparse-only input, or the count failed).
    count : int or None
        That count, or None.
    bound : float
        The line of the count: a little left of the last root, or r.
    degree : int
        The discretisation degree of the last pass (0 without delays).

    Examples
    --------
    >>> import numpy as np
    >>> from varnel import rightmost_roots
    >>> result = rightmost_roots([np.array([[-1.0]])], [1.0], k=2)
    >>> len(result), result.certified
    (2, True)
    >>> result == result
    True
    """

    roots: np.ndarray
    residuals: np.ndarray
    certified: Optional[bool]
    count: Optional[int]
    bound: float
    degree: int

    def __len__(self) -> int:
        return int(self.roots.size)

    def __eq__(self, other: object) -> bool:
        # The generated comparison would ask NumPy for the truth value of an
        # array of element-wise results, which raises.
        if not isinstance(other, RightmostRoots):
            return NotImplemented
        return (
            np.array_equal(self.roots, other.roots)
            and np.array_equal(self.residuals, other.residuals)
            and (self.certified, self.count, self.bound, self.degree)
            == (other.certified, other.count, other.bound, other.degree)
        )


# -- input ---------------------------------------------------------------------------


def _is_sparse(a: object) -> bool:
    import scipy.sparse as sp  # type: ignore[import-untyped]

    return bool(sp.issparse(a))


def _read_input(matrices: Any, delays: Any) -> Tuple[List[Any], np.ndarray]:
    """The matrices (as given) and delays (floats) after the checks of step 1."""
    if isinstance(matrices, pyvarnel.quor):
        if delays is not None:
            raise TypeError("delays must be omitted when the first argument is a pyvarnel.quor")
        system = matrices
        mats: List[Any] = [system.A(j) for j in range(system.mA)]
        try:
            h = list(system.hA())
        except IndexError:
            raise ValueError("the system holds fewer delays than its %d matrices; every matrix needs one delay"
                             % system.mA) from None
    else:
        if delays is None:
            raise TypeError("delays are required unless the first argument is a pyvarnel.quor")
        if _is_sparse(matrices) or isinstance(matrices, np.ndarray) and matrices.ndim == 2:
            raise TypeError("matrices must be a sequence of matrices, one per delay, not a single matrix")
        mats = list(matrices)
        h = list(np.atleast_1d(np.asarray(delays, dtype=object)))
        if len(h) != len(mats):
            raise ValueError("got %d matrices but %d delays; every matrix needs one delay" % (len(mats), len(h)))
    if not mats:
        raise ValueError("at least one matrix is needed")
    out: List[Any] = []
    a: Any
    for j, a in enumerate(mats):
        if not _is_sparse(a):
            try:
                a = np.asarray(a)
            except Exception as exc:
                raise TypeError("matrix %d cannot be read as an array: %s" % (j, exc)) from None
        if a.dtype.kind == "c":
            raise TypeError("matrix %d is complex; the matrices must be real" % j)
        if a.dtype.kind not in "biuf":
            raise TypeError("matrix %d has entries of type %s; the matrices must be real numbers" % (j, a.dtype))
        if a.ndim != 2 or a.shape[0] != a.shape[1]:
            raise ValueError("matrix %d has shape %s; the matrices must be square" % (j, tuple(a.shape)))
        if a.shape != out[0].shape if out else False:
            raise ValueError(
                "matrix %d has shape %s, but matrix 0 has shape %s; every matrix must be n x n with the n of matrix 0"
                % (j, tuple(a.shape), tuple(out[0].shape))
            )
        values = a.data if _is_sparse(a) else a
        bad = ~np.isfinite(np.asarray(values, dtype=float))
        if bad.any():
            if _is_sparse(a):
                coo = a.tocoo()
                i = int(np.flatnonzero(~np.isfinite(coo.data.astype(float)))[0])
                where: Tuple[int, ...] = (int(coo.row[i]), int(coo.col[i]))
                value = coo.data[i]
            else:
                where = tuple(int(w) for w in np.argwhere(bad)[0])
                value = a[where]
            raise ValueError("matrix %d has the non-finite entry %r at %s" % (j, float(value), where))
        out.append(a)
    hs = np.empty(len(h))
    for j, d in enumerate(h):
        if isinstance(d, bool) or not isinstance(d, numbers.Real):
            raise TypeError("delay %d is %r; delays must be real numbers" % (j, d))
        value = float(d)
        if not math.isfinite(value):
            raise ValueError("delay %d is not finite: %r" % (j, value))
        if value < 0.0:
            raise ValueError("delay %d is negative: %r; delays must be at least 0" % (j, value))
        hs[j] = value
    return out, hs


def _check_options(k: object, r: object, tol: object) -> Tuple[int, Optional[float], float]:
    if isinstance(k, bool) or not isinstance(k, numbers.Integral):
        raise TypeError("k must be an integer, got %r" % (k,))
    if int(k) < 1:
        raise ValueError("k must be at least 1, got %d" % int(k))
    rr: Optional[float] = None
    if r is not None:
        if isinstance(r, bool) or not isinstance(r, numbers.Real):
            raise TypeError("r must be a real number or None, got %r" % (r,))
        rr = float(r)
        if not math.isfinite(rr):
            raise ValueError("r must be finite, got %r" % rr)
    if isinstance(tol, bool) or not isinstance(tol, numbers.Real) or not 0.0 < float(tol) < 1.0:
        raise ValueError("tol must be a number between 0 and 1, got %r" % (tol,))
    return int(k), rr, float(tol)


# -- the system ----------------------------------------------------------------------


class _System:
    """The terms grouped by delay, in CSC form, with cheap norm bounds."""

    def __init__(self, mats: List[Any], h: np.ndarray) -> None:
        import scipy.sparse as sp

        self.n = n = int(mats[0].shape[0])
        self.dense = not any(_is_sparse(a) for a in mats)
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
        # ||A||_2, or for large n its bound sqrt(||A||_1 ||A||_inf): cheap
        # for sparse matrices and good enough to judge residuals and bound
        # the roots.
        if n <= EXACT_N:
            self.norms = np.array([np.linalg.norm(a.toarray(), 2) for a in self.A])
        else:
            self.norms = np.array([math.sqrt(_norm1(a) * _norm1(a.T)) for a in self.A])
        self.eye = sp.identity(n, dtype="complex128", format="csc")
        self.eye_real = sp.identity(n, format="csc")
        self.lu_options: Optional[Dict[str, Any]] = None
        self.fill = 1.0  # nonzeros of the first LU over those of its matrix
        self.block: Optional[Tuple[np.ndarray, int]] = None  # ordering and sparse part of a _BlockLU (see _dense_block)

    def factor(self, a: Any, dtype: np.dtype) -> Any:
        """The sparse LU of a (pattern within that of M(s)), with the ordering of LU_ORDERINGS chosen at the first call.

        Where the first LU ends in a large dense block, later ones are
        _BlockLU (the sparse LU where that is not accurate).  Raises
        RuntimeError when a is exactly singular.
        """
        import scipy.sparse.linalg as spl  # type: ignore[import-untyped]

        a = _csc(a, dtype)
        if self.lu_options is not None:
            if self.block is not None:
                try:
                    return _BlockLU(a, *self.block)
                except _Unstable:
                    pass
            return spl.splu(a, **self.lu_options)
        best: Any = None
        for options in LU_ORDERINGS:
            lu = spl.splu(a, **options)
            if best is None or lu.nnz < best.nnz:
                best, self.lu_options = lu, options
        self.fill = best.nnz / max(a.nnz, 1)
        self.block = _dense_block(best)
        return best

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
        with np.errstate(over="ignore"):
            return abs(s) + float(np.sum(self.norms * np.exp(-s.real * self.h)))

    def dense_terms(self) -> List[np.ndarray]:
        return [a.toarray() for a in self.A]


def _dense_block(lu: Any) -> Optional[Tuple[np.ndarray, int]]:
    """The ordering q and the order n1 of the sparse part for a _BlockLU, from a first LU; None if it does not pay.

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


class _Unstable(Exception):
    """A _BlockLU whose solve is not accurate: the sparse LU of the whole matrix is used instead."""


class _BlockLU:
    """The LU of a sparse matrix whose factors end in a dense block: sparse elimination, then LAPACK.

    With the ordering q, a[q][:, q] = [[A11, A12], [A21, A22]] and A11 of
    order n1 the sparse part: A11 = L11 U11 by a sparse LU (diagonal pivots
    where they are at least PIVOT_THRESHOLD of their column, as in the
    first LU), and the Schur complement S = A22 - A21 A11^{-1} A12 by a
    dense LU with partial pivoting.  A solve is two sparse solves with A11
    and one dense one with S.  Pivots do not cross the blocks, so the
    factorisation is checked once on a random right-hand side and refused
    (_Unstable) when its residual is not at the level of rounding.
    Raises RuntimeError, as splu does, when a is exactly singular.
    """

    def __init__(self, a: Any, q: np.ndarray, n1: int) -> None:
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
                    _csc(ap[:n1, :n1], a.dtype),
                    permc_spec="NATURAL", diag_pivot_thresh=PIVOT_THRESHOLD, options={"SymmetricMode": True},
                )
            except RuntimeError:
                raise _Unstable from None  # A11 singular; a itself need not be
            S -= self.a21 @ self.lu11.solve(self.a12.toarray())
        if not np.isfinite(S).all():
            raise _Unstable
        with warnings.catch_warnings():
            # an exactly singular S is reported below, as splu reports it
            warnings.simplefilter("ignore", sl.LinAlgWarning)
            self.lu, self.piv = sl.lu_factor(S, check_finite=False, overwrite_a=True)
        if not np.all(np.diag(self.lu)):
            raise RuntimeError("Factor is exactly singular")
        self.nnz = int((self.lu11.nnz if n1 else 0) + S.size)
        rng = np.random.default_rng(SEED)
        b = rng.standard_normal(a.shape[0]).astype(a.dtype)
        x = self.solve(b)
        size = _norm1(a) * float(np.abs(x).max()) + float(np.abs(b).max())
        if not float(np.abs(a @ x - b).max()) <= BLOCK_RESIDUAL * size:
            raise _Unstable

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


def _norm1(a: Any) -> float:
    return float(abs(a).sum(axis=0).max()) if a.nnz else 0.0


class _Bounds:
    """Where a root with Re s >= r can lie.

    With A_0 the term without delay (zero if there is none) and a unit u with
    M(s) u = 0, s = u^H A_0 u + sum_{h_j > 0} e^{-s h_j} u^H A_j u, and
    |e^{-s h_j}| = e^{-a h_j} for a = Re s.  The numerical range of A_0 has
    real parts at most x0 = lambda_max((A_0 + A_0^T)/2) and imaginary parts
    at most y0 = ||(A_0 - A_0^T)/2|| in size (for n > EXACT_N Gershgorin
    bounds of both), so with D(a) = sum_{h_j > 0} ||A_j|| e^{-a h_j}

        a <= x0 + D(a)   and   |Im s| <= y0 + D(a) <= y0 + D(r).

    a - x0 - D(a) increases with a, so a is at most its zero alpha; the
    same argument on |s| <= sum_j ||A_j|| e^{-a h_j} gives a second bound.
    """

    def __init__(self, system: _System) -> None:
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
            _zero(lambda a: a - self.x0 - self._sum(a, delayed), self.x0),
            _zero(lambda a: a - self._sum(a, np.ones_like(delayed)), 0.0),
        )

    def _sum(self, a: float, which: np.ndarray) -> float:
        sys_ = self.system
        with np.errstate(over="ignore"):
            return float(np.sum((sys_.norms * np.exp(-a * sys_.h))[which]))

    def box(self, r: float) -> Tuple[float, float]:
        """(X, Y): every root with Re s >= r has Re s <= X and |Im s| <= Y."""
        delayed = self.system.h > 0.0
        return self.alpha, min(self.y0 + self._sum(r, delayed), self._sum(r, np.ones_like(delayed)))


def _zero(f: Any, start: float) -> float:
    """The zero of an increasing function f, as an upper bound (f > 0 there), by bracketing and bisection."""
    lo, hi, step = start, start, 1.0
    while f(lo) > 0.0:
        lo, step = lo - step, 2.0 * step
    step = 1.0
    while f(hi) <= 0.0:
        hi, step = hi + step, 2.0 * step
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        if mid in (lo, hi):
            break
        if f(mid) <= 0.0:
            lo = mid
        else:
            hi = mid
    return hi


# -- the shifted operators -----------------------------------------------------------


class _Chebyshev:
    """The discretisation of degree N: T_i(x_j) and the recurrence band D."""

    def __init__(self, system: _System, N: int) -> None:
        self.system, self.N = system, N
        x = 1.0 - 2.0 * system.h / system.tau
        self.T = np.cos(np.outer(np.arccos(np.clip(x, -1.0, 1.0)), np.arange(N + 1)))  # (m, N+1)
        i = np.arange(1, N + 1, dtype=float)
        self.lower = system.tau / (4.0 * i) * np.where(i == 1, 2.0, 1.0)  # D[i-1, i-1]
        self.upper = -system.tau / (4.0 * i[:-1])  # D[i-1, i+1]

    @property
    def order(self) -> int:
        return (self.N + 1) * self.system.n

    def times_D(self, Y: np.ndarray) -> np.ndarray:
        """D Y for Y of N + 1 rows."""
        out: np.ndarray = self.lower[:, None] * Y[:-1]
        out[:-1] += self.upper[:, None] * Y[2:]
        return out

    def G(self, sigma: complex) -> np.ndarray:
        N = self.N
        dtype = complex if isinstance(sigma, complex) else float
        g = np.zeros((N + 1, N + 1), dtype=dtype)
        g[0] = 1.0
        rows = np.arange(1, N + 1)
        g[rows, rows] = 1.0
        g[rows, rows - 1] = -sigma * self.lower
        g[rows[:-1], rows[:-1] + 1] = -sigma * self.upper
        return g

    def dense_pencil(self) -> Tuple[np.ndarray, np.ndarray]:
        """P and Q as dense matrices (for small orders)."""
        n, N = self.system.n, self.N
        terms = self.system.dense_terms()
        P = np.eye(self.order)
        P[:n, :n] = 0.0
        for i in range(N + 1):
            P[:n, i * n:(i + 1) * n] = sum(t * a for t, a in zip(self.T[:, i], terms))
        Q = np.zeros((self.order, self.order))
        eye = np.eye(n)
        for i in range(N + 1):
            Q[:n, i * n:(i + 1) * n] = eye
        for i in range(1, N + 1):
            Q[i * n:(i + 1) * n, (i - 1) * n:i * n] = self.lower[i - 1] * eye
            if i < N:
                Q[i * n:(i + 1) * n, (i + 1) * n:(i + 2) * n] = self.upper[i - 1] * eye
        return P, Q


def _approximation_error(system: _System, N: int, rect: Tuple[float, float, float, float]) -> float:
    """max_j |p_j(s) e^{s h_j} - 1| over the rectangle rect = (x0, x1, y0, y1), p_j(s) = t_j . G(s)^{-1} e_0.

    The pencil's eigenvalues are the zeros of det K(s) (module docstring),
    and K(s) + M(s) = sum_j (p_j(s) - e^{-s h_j}) A_j has a norm at most this
    error times |s| + sum_j ||A_j|| |e^{-s h_j}|, the scale of the residuals:
    where it is at rounding level the discretisation is M(s) to rounding.
    The error is analytic in s away from the zeros of det G(s) (spurious
    eigenvalues of the scalar discretisation, far out), so its largest value
    lies on the boundary; an inner grid guards against a pole inside.

    z = G(s)^{-1} e_0 solves the rows 1..N, z_{i-1} = (z_i - s u_i z_{i+1}) /
    (s l_i) with l_i, u_i the entries of D, and sum_i z_i = 1: the backward
    recurrence from z_N = 1 computes the decaying solution stably (Miller's
    algorithm), rescaled at every step, and the sum normalises it.  The cost
    is O(N m) a point.
    """
    x0, x1, y0, y1 = rect
    if not all(math.isfinite(v) for v in rect):
        return math.inf
    edge = np.linspace(0.0, 1.0, EDGE_POINTS)
    inner = np.linspace(0.0, 1.0, INNER_POINTS)
    dx, dy = x1 - x0, y1 - y0
    pts = np.concatenate([
        x0 + dx * edge + 1j * y0, x0 + dx * edge + 1j * y1, x0 + 1j * (y0 + dy * edge), x1 + 1j * (y0 + dy * edge),
        (x0 + dx * inner[None, :] + 1j * (y0 + dy * inner[:, None])).ravel(),
    ])
    pts = pts[pts != 0.0]  # z = e_0 and p_j = 1 = e^0 exactly there
    if not pts.size:
        return 0.0
    cheb = _Chebyshev(system, N)
    T, lower, upper = cheb.T, cheb.lower, cheb.upper
    nxt = np.zeros(pts.size, dtype=complex)
    cur = np.ones(pts.size, dtype=complex)
    acc = T[:, N][:, None] * cur[None, :]
    total = cur.copy()
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        for i in range(N, 0, -1):
            up = upper[i - 1] if i < N else 0.0
            prev = (cur - pts * up * nxt) / (pts * lower[i - 1])
            acc += T[:, i - 1][:, None] * prev[None, :]
            total += prev
            size = np.maximum(np.abs(prev), np.abs(cur))
            nxt, cur = cur / size, prev / size
            acc /= size[None, :]
            total /= size
        p = acc / total[None, :]
        err = np.abs(p * np.exp(np.outer(system.h, pts)) - 1.0)
    worst = float(np.max(err)) if err.size else 0.0
    return worst if math.isfinite(worst) else math.inf


def _exact_degree(system: _System, rect: Tuple[float, float, float, float], start: int) -> Optional[int]:
    """A degree in [start, MAX_DEGREE] with approximation error at most EXACT_DEGREE on rect, None if MAX_DEGREE fails.

    The error falls with the degree, so bisection finds the smallest such
    degree: about log2(MAX_DEGREE) evaluations.
    """
    if start > MAX_DEGREE or _approximation_error(system, MAX_DEGREE, rect) > EXACT_DEGREE:
        return None
    lo, hi = start - 1, MAX_DEGREE  # the error fails at lo (or lo < start) and holds at hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if _approximation_error(system, mid, rect) <= EXACT_DEGREE:
            hi = mid
        else:
            lo = mid
    return hi


class _ShiftedInverse:
    """What (P - sigma Q)^{-1} needs at one shift: z, W = G^{-1} without its first column, and the LU of K(sigma).

    See the module docstring; _RationalKrylov._step applies it to the
    compact basis vectors.
    """

    def __init__(self, cheb: _Chebyshev, sigma: complex) -> None:
        import scipy.linalg as sl

        self.cheb, self.sigma = cheb, sigma
        sys_ = cheb.system
        self.dtype = np.dtype(complex if isinstance(sigma, complex) else float)
        g = cheb.G(sigma)
        ginv = sl.inv(g)
        self.z = ginv[:, 0]
        self.W = np.ascontiguousarray(ginv[:, 1:])
        p = cheb.T @ self.z  # t_j . z, close to e^{-sigma h_j}
        K = sum((pj * a for pj, a in zip(p, sys_.A)), -sigma * sys_.eye_real)
        self.lu = sys_.factor(K, self.dtype)

    def solve_n(self, rhs: np.ndarray) -> np.ndarray:
        """K(sigma)^{-1} rhs; a complex rhs with a real LU as two real solves."""
        if self.dtype.kind == "f" and np.iscomplexobj(rhs):
            both = self.lu.solve(np.ascontiguousarray(np.column_stack((np.real(rhs), np.imag(rhs)))))
            return np.asarray(both[:, 0] + 1j * both[:, 1])
        return np.asarray(self.lu.solve(np.ascontiguousarray(rhs, dtype=np.result_type(rhs, self.dtype))))


class _PlainShiftedInverse:
    """y -> (A - sigma I)^{-1} y for a system without delays, M(s) = s I - A."""

    def __init__(self, system: _System, sigma: complex) -> None:
        self.dtype = np.dtype(complex if isinstance(sigma, complex) else float)
        K = (system.A[0] if system.m else 0 * system.eye_real) - sigma * system.eye_real
        self.lu = system.factor(K, self.dtype)

    def matvec(self, y: np.ndarray) -> np.ndarray:
        return np.asarray(self.lu.solve(np.ascontiguousarray(y, dtype=np.result_type(y, self.dtype))))


def _csc(a: Any, dtype: np.dtype) -> Any:
    """a in CSC form with sorted indices and data of the given type, as splu wants it."""
    import scipy.sparse as sp

    out = sp.csc_matrix(a, dtype=dtype)
    if not (out.data.flags.c_contiguous and out.indices.flags.c_contiguous):
        out = out.copy()  # the real part of a complex matrix is a strided view
    out.sort_indices()
    return out


# -- eigenvalues of the discretisation ----------------------------------------------


def _vectors_at_zero(system: _System, N: int, X: np.ndarray) -> np.ndarray:
    """u = phi(0) = sum_i v_i for eigenvectors in the columns of X."""
    if N == 0:
        return X.T
    return X.reshape(N + 1, system.n, -1).sum(axis=0).T


def _dense_eigenvalues(system: _System, N: int) -> Tuple[np.ndarray, np.ndarray]:
    import scipy.linalg as sl

    if N == 0:
        a = system.dense_terms()[0] if system.m else np.zeros((system.n, system.n))
        lam, X = sl.eig(a)
    else:
        P, Q = _Chebyshev(system, N).dense_pencil()
        lam, X = sl.eig(P, Q)
    ok = np.isfinite(lam)
    return lam[ok], _vectors_at_zero(system, N, X[:, ok])


def _shift_eigenvalues(system: _System, sigma: complex, nev: int) -> Tuple[np.ndarray, np.ndarray, float]:
    """For a system without delays: the nev eigenvalues nearest sigma, their vectors, and the radius of their disc.

    ARPACK on (A - sigma I)^{-1}; systems with delays use _RationalKrylov.
    """
    import scipy.sparse.linalg as spl

    try:
        op = _PlainShiftedInverse(system, sigma)
    except RuntimeError:
        # A - sigma I exactly singular: sigma is an eigenvalue; a nearby shift serves as well.
        return _shift_eigenvalues(system, sigma + 1e-7 * max(1.0, abs(sigma)) * (1 + 1j), nev)
    dim = system.n
    nev = min(nev, dim - 2)
    ncv = min(dim, max(2 * nev + 1, ARNOLDI_VECTORS))
    rng = np.random.default_rng(SEED)
    v0 = rng.standard_normal(dim)
    if op.dtype.kind == "c":
        v0 = v0 + 1j * rng.standard_normal(dim)
    lin = spl.LinearOperator((dim, dim), matvec=op.matvec, dtype=op.dtype)  # pyright: ignore[reportCallIssue]
    converged = True
    try:
        mu, X = spl.eigs(
            lin, k=nev, which="LM", ncv=ncv, v0=v0,
            tol=RITZ_TIGHT_TOL if system.fill >= FILL_FOR_TIGHT else RITZ_TOL,  # pyright: ignore[reportArgumentType]
            maxiter=ARPACK_RESTARTS,
        )
    except spl.ArpackNoConvergence as exc:
        # The converged ones need not be the nearest: they are refined, but
        # the disc they span is not counted as searched.
        mu, X = exc.eigenvalues, exc.eigenvectors
        converged = False
    ok = np.isfinite(mu) & (mu != 0)
    lam = sigma + 1.0 / mu[ok]
    X = X[:, ok]
    radius = float(np.max(np.abs(lam - sigma))) if lam.size and converged else 0.0
    return lam, X.T, radius


def _triangular_eigenvectors(T: np.ndarray) -> np.ndarray:
    """The eigenvectors of the upper triangular T: column i, for T[i, i], has 1 in row i and 0 below.

    Back substitution, row by row for all columns at once; a difference of
    two eigenvalues below eps ||T|| is replaced by that size, as LAPACK
    does, and a vector that overflows is left non-finite for the caller.
    """
    m = T.shape[0]
    d = np.diag(T)
    small = 2.0**-52 * max(float(np.abs(T).max(initial=0.0)), 2.0**-1000)
    X = np.eye(m, dtype=complex)
    with np.errstate(all="ignore"):
        for j in range(m - 2, -1, -1):
            diff = d[j] - d[j + 1:]
            diff = np.where(np.abs(diff) < small, small, diff)
            X[j, j + 1:] = -(T[j, j + 1:] @ X[j + 1:, j + 1:]) / diff
    return X


class _RationalKrylov:
    """One rational Krylov space of the pencil at degree N, in compact form, extended shift by shift.

    Representation.  The basis vectors v_l of C^{(N+1) n} are kept as
    (N+1) x n matrices V_l = C_l U^T, with one n x r matrix U of orthonormal
    columns shared by all of them and small coefficients C_l ((N+1) x r).
    The shifted inverse keeps this form: for Y = C U^T the module
    docstring's solve gives Xp = (W D C) U^T and X = z u^T + Xp, with u one
    solve of K(sigma), so an image needs at most one new column of U (the
    part of u outside its span).  Inner products of basis vectors are those
    of their coefficients, so orthogonalising costs O((N+1) r) a product,
    and only U has the length n.

    The relation.  Step j with shift sigma_j and continuation vector v_j,
    v_{j+1} h_{j+1,j} = (P - sigma_j Q)^{-1} Q v_j - sum_{i<=j} v_i h_ij,
    adds the column h_j to H and e_j + sigma_j h_j to K, so that
    P V_{m+1} H_m = Q V_{m+1} K_m with (m+1) x m matrices H_m and K_m.  The
    Ritz pairs are the eigenpairs of the square parts, K y = theta H y, and
    x = V_{m+1} H_m y; then (P - theta Q) x = c Q v_m with
    c = (K_m - theta H_m)[m] . y, the last rows.  For the next step's shift
    sigma and S = (P - sigma Q)^{-1} Q this gives
    ||S x - mu x|| = |mu| |c| ||S v_m||, mu = 1 / (theta - sigma), and
    ARPACK's test ||S x - mu x|| <= tol |mu| ||x|| reads
    |c| ||S v_m|| <= tol ||x||; ||S v_m|| is the norm of the next step's
    vector before orthogonalisation.

    Every shift works in the one space: what earlier shifts found stays,
    and an eigenvalue near a new shift that they brought close, or the
    deflated cloud of those they found, converges in a few steps.

    Thick restart.  When the space holds KRYLOV_MAX steps it is compressed
    to the KRYLOV_KEEP Ritz pairs nearest the current shift and best
    converged.  With Z an orthonormal basis of their invariant subspace of
    H^{-1} K (from its reordered Schur form) and B one of [H Z, e_m], the
    new basis V B satisfies P (V B) (B^H H Z) = Q (V B) (B^H K Z) exactly,
    because K Z lies in the span of H Z and e_m; the next step
    continues from the last new vector, the part of v_m outside the kept
    Ritz vectors.  The block rows of a converged Ritz vector are those of
    c(theta) u^T, rank one, so U is compressed with them (an SVD of the
    coefficients, cut at KRYLOV_RANK relative to the largest value).
    """

    def __init__(self, system: _System, N: int) -> None:
        self.system, self.N = system, N
        self.cheb = _Chebyshev(system, N)
        # Storage for at most `cap` steps and 2 cap + 2 columns of U (after a
        # restart the kept vectors may need more columns than there are
        # vectors, and every step adds one), bounded so that the
        # coefficients, (cap + 1) (2 cap + 2) (N + 1) complex numbers, stay
        # within KRYLOV_BYTES.
        self.cap = int(max(2 * KRYLOV_KEEP, min(KRYLOV_MAX, math.sqrt(KRYLOV_BYTES / (32.0 * (N + 1))) - 1)))
        n = system.n
        width = min(n, 2 * self.cap + 2)
        self.U = np.zeros((n, width), dtype=complex)
        self.C = np.zeros((self.cap + 1, width, N + 1), dtype=complex)  # C[l, c, i]: basis vector l
        self.H = np.zeros((self.cap + 1, self.cap), dtype=complex)
        self.K = np.zeros((self.cap + 1, self.cap), dtype=complex)
        rng = np.random.default_rng(SEED)
        u0 = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        a0 = rng.standard_normal(N + 1) + 1j * rng.standard_normal(N + 1)
        self.U[:, 0] = u0 / np.linalg.norm(u0)
        self.C[0, 0] = a0 / np.linalg.norm(a0)
        self.r = 1  # columns of U in use
        self.m = 0  # columns of H and K: the basis has m + 1 vectors
        self.op: Optional[_ShiftedInverse] = None
        self.dead = False  # broken down: the space is invariant and cannot grow

    def _step(self) -> bool:
        """One step with the current shift; False on breakdown (the space is invariant)."""
        op, cheb, sys_ = self.op, self.cheb, self.system
        assert op is not None
        j, r = self.m, self.r
        Ct = self.C[j, :r].T  # (N+1) x r coefficients of v_j
        U = self.U[:, :r]
        b0 = U @ Ct.sum(axis=0)
        Cp = op.W @ cheb.times_D(Ct)  # Xp = Cp U^T
        through = U @ (Cp.T @ cheb.T.T)  # column q: Xp^T t_q
        rhs = b0 - sum(a @ through[:, q] for q, a in enumerate(sys_.A))
        u = op.solve_n(rhs)
        size = float(np.linalg.norm(u))
        g = np.zeros(r, dtype=complex)
        for _ in range(2):
            dg = np.conj(u.conj() @ U)
            u = u - U @ dg
            g += dg
        beta = float(np.linalg.norm(u))
        new = np.zeros((r + 1, cheb.N + 1), dtype=complex)
        new[:r] = (Cp + np.outer(op.z, g)).T
        if beta > KRYLOV_BREAKDOWN * size and r < self.U.shape[1]:
            # (r reaches the width of U only when U spans C^n, where beta is rounding)
            self.U[:, r] = u / beta
            new[r] = beta * op.z
            r += 1
            self.r = r
        else:
            new = new[:r]
        flat = new.reshape(-1)
        basis = self.C[:j + 1, :r, :].reshape(j + 1, -1)
        h = np.zeros(j + 1, dtype=complex)
        for _ in range(2):
            dh = np.conj(basis @ flat.conj())
            flat = flat - dh @ basis
            h += dh
        norm = float(np.linalg.norm(flat))
        self.H[:j + 1, j] = h
        self.H[j + 1, j] = norm
        self.K[:j + 2, j] = op.sigma * self.H[:j + 2, j]
        self.K[j, j] += 1.0
        self.m = j + 1
        if not norm > KRYLOV_BREAKDOWN * math.hypot(norm, float(np.linalg.norm(h))):
            return False
        self.C[j + 1, :r] = (flat / norm).reshape(r, cheb.N + 1)
        return True

    def _pairs(self, exact: bool) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """All finite Ritz values, their y, and their residual factors |c| / ||H y|| (0 when exact).

        The pairs of the first m - 1 columns, so that the last step's vector
        before orthogonalisation gives ||S v_m||; with exact (the space is
        invariant) those of all m columns.  K y = theta H y on the square
        parts is (H^{-1} K) y = theta y: a standard eigenproblem, several
        times cheaper than the QZ.  Where H is singular the Ritz values are
        infinite, far from every shift, and dropped.
        """
        import scipy.linalg as sl

        m = self.m if exact else self.m - 1
        empty = np.zeros(0, complex)
        if m < 1:
            return empty, np.zeros((0, 0), complex), np.zeros(0)
        H, K = self.H[:m + 1, :m], self.K[:m + 1, :m]
        try:
            with np.errstate(all="ignore"):
                F = sl.solve(H[:m], K[:m], check_finite=False)
                theta, Y = sl.eig(F, check_finite=False)
        except (np.linalg.LinAlgError, ValueError):
            return empty, np.zeros((m, 0), complex), np.zeros(0)
        ok = np.isfinite(theta) & np.isfinite(Y).all(axis=0)
        theta, Y = theta[ok], Y[:, ok]
        if exact:
            return theta, Y, np.zeros(theta.size)
        c = (K[m] @ Y) - theta * (H[m] @ Y)
        with np.errstate(all="ignore"):
            factor = np.abs(c) / np.linalg.norm(H @ Y, axis=0)
        return theta, Y, np.where(np.isfinite(factor), factor, np.inf)

    def _vectors(self, Y: np.ndarray, exact: bool) -> np.ndarray:
        """u = phi(0) of the Ritz vectors x = V H y, one a row."""
        m = self.m if exact else self.m - 1
        Z = self.H[:m + 1, :m] @ Y
        sums = self.C[:m + 1, :self.r, :].sum(axis=2)  # (m+1) x r: phi(0) of each basis vector
        return np.asarray((self.U[:, :self.r] @ (sums.T @ Z)).T)

    def _ritz(self, sigma: complex, nev: int, tol: float, exact: bool = False) -> Tuple[np.ndarray, np.ndarray, float, bool]:
        """The converged Ritz pairs among the nev nearest sigma, the radius of the disc and whether all nev converged."""
        theta, Y, factor = self._pairs(exact)
        next_norm = 0.0 if exact else float(np.linalg.norm(self.H[:self.m + 1, self.m - 1]))
        dist = np.abs(theta - sigma)
        near = np.argsort(dist)[:nev]
        theta, Y, dist = theta[near], Y[:, near], dist[near]
        converged = factor[near] * next_norm <= tol
        done = bool(theta.size >= nev and converged.all())
        radius = float(dist.max()) if done else 0.0
        if exact and theta.size < nev:
            # An invariant space from a generic start holds every distinct
            # eigenvalue: there are no others.
            done, radius = True, math.inf
        return theta[converged], self._vectors(Y[:, converged], exact), radius, done

    def _restart(self, sigma: complex, nev: int) -> None:
        """Compresses the space to KRYLOV_KEEP Ritz pairs (see the class docstring)."""
        import scipy.linalg as sl

        m = self.m - 1  # the pairs of m columns; the last column is dropped with them
        H, K = self.H[:m + 1, :m], self.K[:m + 1, :m]
        # One Schur form F = W T W^H of F = H^{-1} K gives the Ritz values,
        # their vectors y (from those of T) and, reordered, an orthonormal
        # basis of the kept pairs' invariant subspace: F Z = Z T11 exactly to
        # rounding, so K Z = H Z T11 + e_m (...), in the span of H Z and e_m.
        # (A basis from the eigenvectors would lose that where two of them
        # nearly coincide.)
        try:
            with np.errstate(all="ignore"):
                F = sl.solve(H[:m], K[:m], check_finite=False)
                schur: Tuple[np.ndarray, np.ndarray] = sl.schur(  # pyright: ignore[reportAssignmentType]
                    F, output="complex", check_finite=False
                )
                T, W = schur
        except (np.linalg.LinAlgError, ValueError):
            self.dead = True
            return
        theta = np.diag(T)
        with np.errstate(all="ignore"):
            Y = W @ _triangular_eigenvectors(T)
            c = (K[m] @ Y) - theta * (H[m] @ Y)
            factor = np.abs(c) / np.linalg.norm(H @ Y, axis=0)
        factor = np.where(np.isfinite(factor), factor, np.inf)
        usable = np.flatnonzero(np.isfinite(theta))
        if usable.size == 0:
            self.dead = True
            return
        # The nearest pairs to the shift being worked on, then the best converged.
        near = list(usable[np.argsort(np.abs(theta[usable] - sigma))][:max(KRYLOV_KEEP_NEAR, 2 * nev)])
        taken = set(near)
        rest = [i for i in usable[np.argsort(factor[usable])] if i not in taken]
        select = np.zeros(m, dtype=np.int32)
        select[np.array((near + rest)[:KRYLOV_KEEP])] = 1
        (trsen,) = sl.get_lapack_funcs(("trsen",), (T,))
        _, W, _, p, _, _, info = trsen(select, T, W, job="N")
        if info != 0 or p == 0:
            self.dead = True
            return
        Z = W[:, :p]
        last = np.zeros((m + 1, 1), dtype=complex)
        last[m] = 1.0
        B, _ = np.linalg.qr(np.hstack((H @ Z, last)))
        Hn, Kn = B.conj().T @ (H @ Z), B.conj().T @ (K @ Z)
        r = self.r
        Cn = np.tensordot(B.T, self.C[:m + 1, :r, :], axes=1)  # (p+1, r, N+1)
        # The block rows of all kept vectors span few directions of U.
        G = Cn.transpose(1, 0, 2).reshape(r, -1)
        try:
            if not np.isfinite(G).all():
                raise np.linalg.LinAlgError("non-finite coefficients")
            # G is r x (p+1)(N+1), far wider than tall: its left singular
            # vectors are those of R^H for G^H = Q R.
            R = np.asarray(sl.qr(G.conj().T, mode="r", check_finite=False)[0])[:r]
            try:
                W, sv, _ = sl.svd(R.conj().T, full_matrices=False, check_finite=False)
            except np.linalg.LinAlgError:
                # divide and conquer can fail where the QR iteration does not
                W, sv, _ = sl.svd(R.conj().T, full_matrices=False, check_finite=False, lapack_driver="gesvd")
        except np.linalg.LinAlgError:
            self.dead = True  # begun afresh by the caller
            return
        rank = max(1, int(np.sum(sv > KRYLOV_RANK * sv[0])))
        Wr = W[:, :rank]
        self.U[:, :rank] = self.U[:, :r] @ Wr
        self.U[:, rank:r] = 0.0
        # Only the parts in use are cleared: C holds up to KRYLOV_BYTES.
        self.C[:m + 2, :r, :] = 0.0
        self.C[:p + 1, :rank, :] = np.tensordot(Wr.conj().T, Cn, axes=([1], [1])).transpose(1, 0, 2)
        self.H[:m + 2, :m + 1] = 0.0
        self.K[:m + 2, :m + 1] = 0.0
        self.H[:p + 1, :p] = Hn
        self.K[:p + 1, :p] = Kn
        self.r, self.m = rank, p

    def extend(self, sigma: complex, nev: int) -> Tuple[np.ndarray, np.ndarray, float]:
        """Steps with the shift sigma until its nev nearest Ritz values converge: (theta, u, radius).

        radius is the distance to the farthest of them, or 0 when they did
        not converge within KRYLOV_SHIFT_STEPS steps.
        """
        self.op = _ShiftedInverse(self.cheb, sigma)
        # The fill is known after the first LU of the system.
        tol = RITZ_TIGHT_TOL if self.system.fill >= FILL_FOR_TIGHT else RITZ_TOL
        n, N = self.system.n, self.N
        lu_nnz = float(getattr(self.op.lu, "nnz", n))
        matrix_nnz = float(sum(a.nnz for a in self.system.A))
        steps = since = 0
        previous: Optional[np.ndarray] = None
        while steps < KRYLOV_SHIFT_STEPS:
            if self.m >= self.cap or self.r >= self.U.shape[1] < self.system.n:
                self._restart(sigma, nev)
                if self.dead or self.r >= self.U.shape[1] < self.system.n:
                    self.dead = True
                    break
            since += 1
            if not self._step():
                # Breakdown: the space is invariant and its Ritz values exact.
                self.dead = True
                theta, u, radius, _ = self._ritz(sigma, nev, tol, exact=True)
                return theta, u, radius
            steps += 1
            # The Ritz problem costs about KRYLOV_EIG_COST m^3 operations and
            # a step about the LU's nonzeros plus the orthogonalisation,
            # 4 r (m (N + 1) + n): checked when the steps since the last
            # check cost as much, so that neither dominates.
            m, r = self.m, self.r
            step_cost = lu_nnz + 4.0 * r * (m * (N + 1) + n) + matrix_nnz
            every = KRYLOV_CHECK if previous is not None else max(KRYLOV_CHECK, int(KRYLOV_EIG_COST * m**3 / step_cost))
            if steps >= 2 * nev + 1 and (since >= every or steps == KRYLOV_SHIFT_STEPS):
                since = 0
                theta, u, radius, done = self._ritz(sigma, nev, tol)
                if not done:
                    previous = None
                    continue
                # Converged pairs found by earlier shifts count among the
                # nearest at once, before this shift has drawn out an
                # eigenvalue that lies nearer but has no Ritz value yet:
                # the set is accepted when KRYLOV_CHECK more steps leave it
                # as it was.
                if previous is not None and previous.size == theta.size and all(
                    np.min(np.abs(previous - z)) <= 1e-6 * max(1.0, abs(z)) for z in theta
                ):
                    return theta, u, radius
                previous = theta
        theta, u, _, _ = self._ritz(sigma, nev, tol)
        return theta, u, 0.0


class _KrylovSearch:
    """The rational Krylov space of one degree, begun afresh when it breaks down."""

    def __init__(self, system: _System, N: int) -> None:
        self.system, self.N = system, N
        self.space: Optional[_RationalKrylov] = None

    def eigenvalues(self, sigma: complex, nev: int) -> Tuple[np.ndarray, np.ndarray, float]:
        """The eigenvalues nearest sigma, their vectors u, and the radius of the disc they fill (0: not converged)."""
        for fresh in (False, True):
            if fresh or self.space is None or self.space.dead:
                self.space = _RationalKrylov(self.system, self.N)
            try:
                lam, U, radius = self.space.extend(sigma, nev)
            except RuntimeError:
                # K(sigma) exactly singular: sigma is an eigenvalue; a nearby shift serves as well.
                lam, U, radius = self.space.extend(sigma + 1e-7 * max(1.0, abs(sigma)) * (1 + 1j), nev)
            # A space that broke down during a restart is begun afresh once.
            if radius > 0.0 or not self.space.dead or fresh:
                return lam, U, radius
        return lam, U, radius


# -- Newton on the exact equation ----------------------------------------------------


def _newton(
    system: _System, s: complex, u: np.ndarray, tol: float, steps: int = NEWTON_STEPS
) -> Tuple[Optional[complex], np.ndarray, float]:
    """Refines (s, u) on M(s) u = 0, c^H u = 1 with c the starting u; None when it is no root.

    A step solves M(s) x = M'(s) u with a sparse LU of M(s); then
    s <- s - 1/(c^H x) and u <- x/(c^H x), Newton's method for the bordered
    system (quadratic at a simple root).  With steps = 0 the pair is only
    judged.
    """
    u = np.asarray(u, dtype=complex)
    nu = np.linalg.norm(u)
    if not (np.isfinite(s) and np.isfinite(nu)) or nu == 0.0:
        return None, u, math.inf
    u = u / nu
    c = u.copy()
    eps = np.finfo(float).eps
    for _ in range(steps):
        m = system.matrix(s)
        if not np.isfinite(m.data).all():
            return None, u, math.inf
        # A residual at the level of rounding in M(s) u cannot be improved:
        # stop before the solve (on large systems, the cost of a step).
        if np.linalg.norm(m @ u) <= ROUNDING_RESIDUAL * eps * system.scale(s) * np.linalg.norm(u):
            break
        try:
            x = system.factor(m, np.dtype(complex)).solve(system.derivative(s) @ u)
        except RuntimeError:
            break  # M(s) singular to working accuracy: s is a root
        d = np.vdot(c, x)
        if not np.isfinite(d) or d == 0.0:
            return None, u, math.inf
        step = 1.0 / d
        s, u = s - step, x / d
        if abs(step) <= 4 * eps * max(1.0, abs(s)):
            break
    u = u / np.linalg.norm(u)
    res = float(np.linalg.norm(system.matrix(s) @ u))
    if not res <= tol * system.scale(s):
        return None, u, res
    return complex(s), u, res


class _Known:
    """Distinct roots found so far (closed under conjugation)."""

    def __init__(self) -> None:
        self.s: List[complex] = []
        self.res: List[float] = []

    def array(self) -> np.ndarray:
        return np.array(self.s, dtype=complex)

    def has(self, z: complex) -> bool:
        return bool(self.s) and bool(np.min(np.abs(self.array() - z)) <= MERGE * max(1.0, abs(z)))

    def add(self, z: complex, res: float) -> None:
        pair = (z, z.conjugate()) if abs(z.imag) > MERGE * max(1.0, abs(z)) else (complex(z.real, 0.0),)
        for w in pair:
            if not self.has(w):
                self.s.append(w)
                self.res.append(res)

    def order(self) -> np.ndarray:
        z = self.array()
        return np.lexsort((-np.imag(z), -np.real(z))) if z.size else np.zeros(0, dtype=np.int64)

    def wanted(self, k: int, r: Optional[float]) -> np.ndarray:
        """Indices of the wanted roots: Re s >= r, or the k rightmost without splitting a pair."""
        idx = self.order()
        z = self.array()
        if r is not None:
            right: np.ndarray = idx[np.real(z[idx]) >= r]
            return right
        if idx.size <= k:
            return idx
        last = z[idx[k - 1]]
        take = k
        while take < idx.size and abs(z[idx[take]] - last.conjugate()) <= MERGE * max(1.0, abs(last)) * 10:
            take += 1
        return idx[:take]


def _refine(
    system: _System, known: _Known, lam: np.ndarray, U: np.ndarray, tol: float, k: int, r: Optional[float]
) -> None:
    """Newton from the eigenvalues in the upper half-plane that are not known and could be wanted.

    Once k roots are known (or with r), an eigenvalue more than LAGGING
    max(1, |edge|) left of the edge of the wanted roots is skipped: on large
    systems each Newton step is a sparse LU, and most eigenvalues near a
    shift lie far left of the rightmost roots.
    """
    for i in np.argsort(-np.real(lam)):
        s, u = complex(lam[i]), U[i]
        if s.imag < -MERGE * max(1.0, abs(s)) or known.has(s):
            continue
        want = known.wanted(k, r)
        edge = r if r is not None else (known.s[want[-1]].real if want.size >= k else -math.inf)
        if s.real < edge - LAGGING * max(1.0, abs(edge)):
            break
        # Where an LU costs hundreds of solves, an eigenvalue left of the
        # wanted roots is taken as the Ritz pair gives it: it is a root when
        # its residual passes, and it cannot be wanted.
        lagging = s.real < edge and system.fill >= FILL_FOR_TIGHT
        z, _, res = _newton(system, s, u, tol, 0 if lagging else NEWTON_STEPS)
        if z is not None:
            known.add(z, res)


# -- the search ----------------------------------------------------------------------


def _uncovered(rect: Tuple[float, float, float, float], discs: List["_Disc"]) -> Optional[complex]:
    """The grid point of rect in no disc that lies closest to one (the rightmost of equals), or None.

    Growing the covered set from its edge keeps each new shift near known
    eigenvalues, where Arnoldi converges in few steps; a shift far from all
    eigenvalues would see them at nearly equal distances and converge slowly.
    """
    x0, x1, y0, y1 = rect
    w, h = max(x1 - x0, 0.0), max(y1 - y0, 0.0)
    side = max(min(w, h), 1e-3 * max(w, h, 1.0))
    step = side / GRID
    nx = min(int(w / step) + 1, MAX_GRID)
    ny = min(int(h / step) + 1, max(1, MAX_GRID // nx))
    xs = np.linspace(x0, x1, nx + 1)
    ys = np.linspace(y0, y1, ny + 1)
    pts = (xs[None, :] + 1j * ys[:, None]).ravel()
    gap = np.full(pts.size, np.inf)
    for c, rad, _, _ in discs:
        gap = np.minimum(gap, np.abs(pts - c) - rad)
    free = gap >= 0.0
    if not free.any():
        return None
    cand, g = pts[free], gap[free]
    near = g <= g.min() + 1e-9 * max(1.0, float(np.abs(cand).max()))
    best = cand[near]
    return complex(best[np.argmax(best.real)])


def _covered(z: complex, discs: List["_Disc"]) -> bool:
    """Whether z lies in one of the discs."""
    return any(abs(z - c) <= rad for c, rad, _, _ in discs)


def _region(want: np.ndarray, bounds: _Bounds, r: Optional[float]) -> Tuple[float, float, float, float]:
    """The rectangle (upper half) the shifts must cover: the span of the wanted roots, widened.

    It reaches MARGIN times its size beyond the wanted roots to the right and
    upwards, at least REACH max(1, |Re s|) of theirs, and never past the bounds X and Y on where a root with Re s >= left can lie.
    Covering all of [left, X] x [0, Y] would be a proof for the
    discretisation, but most of it is empty far from the roots, where
    Arnoldi converges slowly.
    """
    left = r if r is not None else float(np.real(want).min())
    X, Y = bounds.box(left)
    if want.size == 0:
        return left, max(left, X), 0.0, Y
    right, top = float(np.real(want).max()), float(np.abs(np.imag(want)).max())
    reach = max(MARGIN * max(right - left, top), REACH * max(1.0, abs(left), abs(right)))
    return left, min(max(X, left), right + reach), 0.0, min(Y, top + reach)


_Disc = Tuple[complex, float, int, int]  # shift, radius of the disc it filled, eigenvalues asked for, degree


def _search(
    system: _System, bounds: _Bounds, N: int, k: int, r: Optional[float], tol: float, known: _Known,
    adapt: bool = False, inherited: Sequence[_Disc] = (),
) -> Tuple[bool, List[_Disc], Optional[int]]:
    """Adds the roots from the discretisation of degree N to known.

    Returns False when MAX_SHIFTS stopped the covering, the discs of the
    shifts (none for a dense solve), and None or a better degree.  With
    adapt, the search stops after the first shift that gives the wanted
    roots if N does not discretise M(s) to rounding on their region (see
    _approximation_error), and returns the degree that does on that region
    widened by WIDEN: the search is then begun again at that degree, which
    costs one shift, where accepting the degree would have cost a second
    pass over the shifts.  The discs returned with it are those on which N
    was exact already: their eigenvalues are the roots there to rounding at
    N and at every exact degree, so they are passed on as inherited and
    need no new shift.
    """
    order = (N + 1) * system.n if N else system.n
    if order <= DENSE_ORDER:
        lam, U = _dense_eigenvalues(system, N)
        # Newton from the rightmost candidates first; the others only as far
        # as they could still change the wanted roots.
        idx = np.argsort(-np.real(lam))
        done = 0
        while done < idx.size:
            batch = idx[done:done + 2 * k + EXTRA]
            _refine(system, known, lam[batch], U[batch], tol, k, r)
            done += batch.size
            want = known.wanted(k, r)
            edge = r if r is not None else (known.s[want[-1]].real if want.size >= k else -math.inf)
            if done < idx.size and np.real(lam[idx[done]]) < edge - 0.1 * max(1.0, abs(edge)):
                break
        return True, [], None
    discs: List[_Disc] = []
    nev = k + EXTRA
    sigma: complex = _first_shift(bounds, r)
    failures = 0
    seen: List[np.ndarray] = [known.array()]
    snap, target = True, None
    right_end = True  # the next shift is the rectangle's right end on the real axis
    krylov = _KrylovSearch(system, N) if N else None
    if inherited:
        discs, nev = list(inherited), LATER_NEV
        nxt = _uncovered(_region(known.array()[known.wanted(k, r)], bounds, r), discs)
        if nxt is None:
            return True, discs, None
        sigma = nxt if nxt.imag != 0.0 else nxt.real
    for _shift in range(MAX_SHIFTS):
        lam, U, radius = krylov.eigenvalues(sigma, nev) if krylov else _shift_eigenvalues(system, sigma, nev)
        if radius == 0.0:
            # Arnoldi did not converge (many equal or clustered roots); the
            # search stops rather than retry near the same point.
            _refine(system, known, lam, U, tol, k, r)
            failures += 1
            if failures >= MAX_FAILURES:
                return False, discs, None
            sigma = sigma + 0.1 * max(1.0, abs(sigma)) * 1j
            continue
        discs.append((sigma, 0.999 * radius, nev, N))
        seen.append(lam)
        if target is not None and abs(target - sigma) > 0.999 * radius:
            snap = False  # the real shift missed the point it was moved from: no more moves
        _refine(system, known, lam, U, tol, k, r)
        # Later shifts fill the gaps between the discs; fewer eigenvalues
        # each converge faster where all of them lie far from the shift.
        nev_next = LATER_NEV
        want = known.wanted(k, r)
        if r is None and want.size < k:
            nev *= 2  # the first shift did not reach k roots: ask for more
            if nev > order // 2:
                return False, discs, None
            discs.pop()
            continue
        nev = nev_next
        rect = _region(known.array()[want], bounds, r)
        if adapt:
            adapt = False
            if _approximation_error(system, N, rect) > EXACT_DEGREE:
                better = _exact_degree(system, _widened(rect), N + 1)
                if better is not None:
                    return False, _exact_discs(system, discs), better
        nxt = _uncovered(rect, discs)
        if nxt is None:
            return True, discs, None
        if right_end and not _covered(complex(rect[1]), discs):
            # The second shift goes to the right end of the rectangle, on the
            # real axis: eigenvalues lie mostly left of the wanted roots, so
            # its disc reaches back to them over the whole empty part of the
            # rectangle on their right, in real arithmetic.  Grown from the
            # first disc instead, that part took two or three complex shifts.
            nxt = complex(rect[1])
        right_end = False
        sigma, target = (nxt, None) if nxt.imag != 0.0 else (nxt.real, None)
        if snap and nxt.imag != 0.0:
            # A real shift works in real arithmetic (about half the cost of
            # its LU, solves and Arnoldi) and its disc is symmetric: move
            # the shift to the real axis when the point stays well inside
            # the disc that the eigenvalues seen so far leave there.
            ev = np.concatenate(seen)
            if nxt.imag <= SNAP * float(np.min(np.abs(np.concatenate((ev, ev.conjugate())) - nxt.real))):
                sigma, target = nxt.real, nxt
    return False, discs, None


def _first_shift(bounds: _Bounds, r: Optional[float]) -> float:
    """The first shift: 0, or r moved into the region that can hold roots."""
    x_first, _ = bounds.box(r if r is not None else 0.0)
    return 0.0 if r is None else float(min(max(r, 0.0), x_first))


def _start_degree(system: _System, bounds: _Bounds, r: Optional[float]) -> int:
    """START_DEGREE, or for the Krylov search a degree exact near the first shift.

    A degree that is not exact on the region of the first shift's roots
    costs a shift at the degree that is (see _search).  In the compact
    Krylov space a higher degree costs little, so the search starts at the
    degree exact on the square of half-side FIRST_REACH max(1, |sigma|)
    around the first shift sigma, when the pencil of START_DEGREE is too
    large to be solved densely.
    """
    if (START_DEGREE + 1) * system.n <= DENSE_ORDER:
        return START_DEGREE
    sigma = _first_shift(bounds, r)
    reach = FIRST_REACH * max(1.0, abs(sigma))
    exact = _exact_degree(system, (sigma - reach, sigma + reach, 0.0, reach), START_DEGREE)
    return START_DEGREE if exact is None else min(exact, FIRST_MAX_DEGREE)


def _exact_discs(system: _System, discs: List[_Disc]) -> List[_Disc]:
    """The discs on which their own degree was exact (see _approximation_error)."""
    return [d for d in discs if _approximation_error(system, d[3], _disc_box(d)) <= EXACT_DEGREE]


def _disc_box(disc: _Disc) -> Tuple[float, float, float, float]:
    """The part in the upper half-plane of the square around a disc."""
    c, radius, _, _ = disc
    return c.real - radius, c.real + radius, max(0.0, c.imag - radius), c.imag + radius


def _widened(rect: Tuple[float, float, float, float]) -> Tuple[float, float, float, float]:
    """rect with each side moved out by WIDEN times the rectangle's size (the lower side stays on the real axis)."""
    x0, x1, y0, y1 = rect
    grow = WIDEN * max(x1 - x0, y1 - y0)
    return x0 - grow, x1 + grow, y0, y1 + grow


def _recheck(
    system: _System, N: int, discs: List[_Disc], want: np.ndarray, known: _Known, tol: float, k: int, r: Optional[float]
) -> None:
    """Repeats, at degree N, the shifts whose discs hold a wanted root, adding what they find to known."""
    krylov = _KrylovSearch(system, N) if N else None
    for sigma, radius, nev, _ in discs:
        if want.size and np.min(np.abs(want - sigma)) <= radius:
            lam, U, _ = krylov.eigenvalues(sigma, nev) if krylov else _shift_eigenvalues(system, sigma, nev)
            _refine(system, known, lam, U, tol, k, r)


def rightmost_roots(
    matrices: Any,
    delays: Optional[Sequence[float]] = None,
    k: int = 6,
    *,
    r: Optional[float] = None,
    tol: float = 1e-10,
    certify: bool = True,
) -> RightmostRoots:
    """The characteristic roots of largest real part of x'(t) = sum_j A_j x(t - h_j).

    Rational Krylov (shift and invert at several shifts in one compact
    space) on the Chebyshev spectral discretisation, with each shifted solve
    reduced to a sparse LU of an n x n matrix, gives approximations near the
    shifts; each is refined by Newton's method on
    M(s) u = 0, M(s) = s I - sum_j A_j exp(-s h_j).  The degree grows until
    one is exact to rounding on the region searched, or two degrees agree.
    The cost grows with the number of nonzeros of the A_j, not with the
    square of the discretisation's order.

    Parameters
    ----------
    matrices : sequence of (n, n) arrays or SciPy sparse matrices, or pyvarnel.quor
        The real matrices A_j.  A pyvarnel.quor supplies its matrices and
        delays, and delays is then omitted.
    delays : sequence of float, optional
        The delays h_j >= 0, one per matrix.
    k : int, default 6
        How many roots: the k of largest real part (one more when the k-th
        root's conjugate would be cut off).
    r : float, optional
        Instead of k roots, every root with Re s >= r.
    tol : float, default 1e-10
        A root must satisfy ||M(s) u|| <= tol (|s| + sum_j ||A_j|| |e^{-s h_j}|)
        for a unit u.
    certify : bool, default True
        For dense input with n <= 200, count the roots right of the last one
        returned (or of r) by the argument principle and compare.

    Returns
    -------
    RightmostRoots
        roots (by decreasing real part), residuals, certified (True, False
        or None), count, bound and degree.

    Raises
    ------
    TypeError
        For matrices or delays of the wrong type, complex matrices, a
        non-integer k, or delays given with a pyvarnel.quor.
    ValueError
        For matrices that are not square or not of one size, non-finite
        entries, negative or non-finite delays, a count of delays that
        differs from that of the matrices, k < 1, a non-finite r, or tol
        outside (0, 1).

    Warns
    -----
    VarnelWarning
        When fewer roots than asked were found, when the search region could
        not be covered, when the degree reached its maximum, or when the
        count disagrees with the list.

    Examples
    --------
    x'(t) = -x(t - 1): the roots are the values W_j(-1) of the Lambert W
    function, the rightmost pair -0.3181 +- 1.3372i.

    >>> import numpy as np, varnel
    >>> res = varnel.rightmost_roots([np.array([[-1.0]])], [1.0], k=2)
    >>> np.round(res.roots, 4)
    array([-0.3181+1.3372j, -0.3181-1.3372j])
    >>> res.certified
    True

    A thousand such equations with different damping, x_i'(t) = a_i x_i(t)
    - x_i(t - 1), as sparse diagonal matrices; no count is made for them:

    >>> import scipy.sparse as sp
    >>> a = -0.5 - 0.01 * np.arange(1000)
    >>> res = varnel.rightmost_roots([sp.diags(a), -sp.identity(1000)], [0.0, 1.0], k=4)
    >>> np.round(res.roots, 4)
    array([-0.4655+1.5925j, -0.4655-1.5925j, -0.4684+1.5969j, -0.4684-1.5969j])
    >>> res.certified is None
    True
    """
    mats, h = _read_input(matrices, delays)
    k, r, tol = _check_options(k, r, tol)
    system = _System(mats, h)
    if system.n == 0:
        warnings.warn("the system has dimension 0 and no characteristic roots", VarnelWarning, stacklevel=2)
        return RightmostRoots(np.zeros(0, complex), np.zeros(0), True, 0, -math.inf if r is None else r, 0)
    bounds = _Bounds(system)

    known = _Known()
    if system.tau == 0.0:
        N = 0
        covered, _, _ = _search(system, bounds, N, k, r, tol, known)
    else:
        N = _start_degree(system, bounds, r)
        discs: List[_Disc] = []
        while True:
            covered, discs, better = _search(system, bounds, N, k, r, tol, known, adapt=True, inherited=discs)
            if better is None:
                break
            N = better
        while True:
            # The roots found are roots of the exact equation whatever the
            # degree; a higher degree can only add roots.  The degree is
            # accepted when it discretises M(s) to rounding on the region
            # searched (for a dense solve, on the bounds of all roots right
            # of the wanted ones), or else when the next one adds no wanted
            # root: first near the wanted roots only, then, if that adds
            # one, everywhere.  The next degree is one that is exact on the
            # region, where there is one.
            want = known.array()[known.wanted(k, r)]
            if discs:
                rect = _region(want, bounds, r)
            else:
                left = r if r is not None else (float(np.real(want).min()) if want.size else -math.inf)
                X, Y = bounds.box(left)
                rect = (left, max(left, X), 0.0, Y)
            if _approximation_error(system, N, rect) <= EXACT_DEGREE:
                break
            size = float(np.max(np.abs(want))) if want.size else 0.0
            N_next = max(int(math.ceil(GROWTH * N)), int(math.ceil(ROOT_SIZE_DEGREE * size * system.tau)) + DEGREE_OFFSET)
            N_exact = _exact_degree(system, rect, N + 1)
            if N_exact is not None and discs:
                # A search at a degree exact on the region, which keeps the
                # discs on which their own degree was exact already: the
                # loop then accepts it, unless the region grew again.
                N = N_exact
                covered, discs, _ = _search(system, bounds, N, k, r, tol, known, inherited=_exact_discs(system, discs))
                continue
            N_next = N_exact or N_next
            if N_next > MAX_DEGREE:
                warnings.warn(
                    "the discretisation degree reached its maximum %d before two degrees agreed; "
                    "the rightmost roots may be incomplete" % MAX_DEGREE,
                    VarnelWarning,
                    stacklevel=2,
                )
                break
            N = N_next
            if discs:
                _recheck(system, N, discs, want, known, tol, k, r)
                if _same(want, known.array()[known.wanted(k, r)]):
                    break
            covered, discs, _ = _search(system, bounds, N, k, r, tol, known)
            if _same(want, known.array()[known.wanted(k, r)]):
                break
    if not covered:
        warnings.warn(
            "rightmost_roots stopped (after %d shifts, or where Arnoldi did not converge) before the region "
            "near the wanted roots was searched; roots may be missing" % MAX_SHIFTS,
            VarnelWarning,
            stacklevel=2,
        )
    return _finish(system, known, k, r, N, certify)


def _same(a: np.ndarray, b: np.ndarray) -> bool:
    if a.size != b.size:
        return False
    return all(np.min(np.abs(b - z)) <= 10 * MERGE * max(1.0, abs(z)) for z in a)


def _finish(system: _System, known: _Known, k: int, r: Optional[float], N: int, certify: bool) -> RightmostRoots:
    idx = known.wanted(k, r)
    z = known.array()
    if r is None and idx.size < k:
        warnings.warn(
            "rightmost_roots found only %d of the %d roots asked for" % (idx.size, k), VarnelWarning, stacklevel=3
        )
    if r is not None:
        bound = r
    elif idx.size:
        # Halfway to the next known root on the left, and at most LEFT
        # max(1, |re|) away: a line close to a root would make the count
        # ambiguous.
        last = float(np.real(z[idx[-1]]))
        rest = np.real(z[known.order()[idx.size:]])
        rest = rest[rest < last]
        gap = 0.5 * (last - float(rest.max())) if rest.size else math.inf
        bound = last - min(LEFT * max(1.0, abs(last)), gap)
    else:
        bound = -math.inf
    # Every known root right of the count's line belongs to the list.
    order = known.order()
    idx = order[np.real(z[order]) >= bound] if idx.size else idx
    roots = z[idx]
    residuals = np.array([known.res[i] for i in idx], dtype=float)
    count: Optional[int] = None
    certified: Optional[bool] = None
    if certify and system.dense and system.n <= CERTIFY_N and math.isfinite(bound):
        terms = system.dense_terms()
        if roots.size:
            residuals = np.array([np.linalg.svd(system.matrix(s).toarray(), compute_uv=False)[-1] for s in roots])
        if terms:
            from . import LimitError, count_roots

            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", VarnelWarning)
                    count = count_roots(pyvarnel.quor(terms, list(system.h)), bound)
            except LimitError as exc:
                warnings.warn("the roots could not be counted, so the list is not certified: %s" % exc,
                              VarnelWarning, stacklevel=3)
        else:
            count = system.n if bound <= 0.0 else 0
        if count is not None:
            certified = count == roots.size
            if not certified:
                warnings.warn(
                    "the argument principle counts %d roots with Re s >= %r, rightmost_roots lists %d; "
                    "the list is not certified" % (count, bound, roots.size),
                    VarnelWarning,
                    stacklevel=3,
                )
    return RightmostRoots(roots, residuals, certified, count, bound, N)
