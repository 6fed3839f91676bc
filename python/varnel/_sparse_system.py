"""SparseDelaySystem: a delay system whose matrices stay sparse, checked when it is built.

x'(t) = sum_k A_k x(t - h_k) with A_k given as SciPy sparse matrices (any
format) or as dense array-likes, paired with the delays h_k by index.  The
sibling of DelaySystem for systems too large for a dense pyvarnel.quor: the
same constructor conventions and the same checks, in the same order, with
the same messages where they apply:

1. the matrices: a sequence of sparse matrices, numbers and 2-D matrices,
   or one matrix; real and numeric, square and of one size, every entry
   finite (for a sparse matrix, every stored entry);
2. the delays: real numbers (or one number), finite and >= 0;
3. one delay per matrix.

A sparse matrix is kept sparse (a CSR copy in float64 of its own class), a
dense one as a float64 copy; nothing is densified.  A failed check raises
TypeError (a value of the wrong kind) or ValueError (a value out of range, a
shape or a count that does not fit).
"""

from __future__ import annotations

from typing import Any, List, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._system import _HINT, _as_real_array, _delays, _plural, _terms

Matrix = Any  # a SciPy sparse matrix or array, or an array-like of real numbers


def _is_sparse(a: object) -> bool:
    import scipy.sparse as sp  # type: ignore[import-untyped]

    return bool(sp.issparse(a))


def _sparse_term(a: Any, what: str) -> Any:
    """A sparse matrix as a CSR float64 copy of its own class, or TypeError when it is not real and numeric."""
    if a.dtype.kind == "c":
        raise TypeError("%s is complex: the model has real matrices and delays only" % what)
    if a.dtype.kind not in "biuf":
        raise TypeError("%s is not numeric (dtype %s): give real numbers" % (what, a.dtype))
    if a.ndim != 2:
        raise ValueError("%s has shape %s: give a 2-D matrix, e.g. [[-1.0]], or a number for a 1 x 1 term"
                         % (what, tuple(a.shape)))
    out = a.tocsr().astype(np.float64, copy=True)
    out.sum_duplicates()
    return out


def _read_terms(matrices: Any) -> List[Any]:
    """The matrices as a list of CSR sparse matrices and 2-D float64 arrays, from any of the accepted forms."""
    if _is_sparse(matrices):
        return [_sparse_term(matrices, "the matrix")]
    if matrices is None or isinstance(matrices, (str, bytes, np.ndarray)) or np.isscalar(matrices):
        return list(_terms(matrices))
    try:
        entries = list(matrices)
    except TypeError:
        raise TypeError(
            "matrices must be a list of square matrices (or one matrix); got %s" % type(matrices).__name__
        ) from None
    if not any(_is_sparse(a) for a in entries):
        return list(_terms(entries))
    out: List[Any] = []
    for k, a in enumerate(entries):
        what = "matrix %d" % k
        if _is_sparse(a):
            out.append(_sparse_term(a, what))
            continue
        dense = _as_real_array(a, what)
        if dense.ndim == 0:
            dense = dense.reshape(1, 1)
        elif dense.ndim != 2:
            raise ValueError(
                "matrix %d has shape %s: give a 2-D matrix, e.g. [[-1.0]], or a number for a 1 x 1 term"
                % (k, dense.shape)
            )
        out.append(dense)
    return out


def _check_terms(terms: List[Any]) -> None:
    if not terms:
        raise ValueError(
            "no matrices: give at least one term, e.g. SparseDelaySystem([[-1.0]], [1.0]) for x'(t) = -x(t - 1)"
        )
    n = terms[0].shape[0]
    for k, a in enumerate(terms):
        if a.shape[0] != a.shape[1]:
            raise ValueError("matrix %d has shape %s: the matrices must be square" % (k, tuple(a.shape)))
        if a.shape[0] != n:
            raise ValueError(
                "matrix %d is %d x %d but matrix 0 is %d x %d: all matrices must have one size"
                % (k, a.shape[0], a.shape[0], n, n)
            )
        if _is_sparse(a):
            bad = np.flatnonzero(~np.isfinite(a.data))
            if bad.size:
                coo = a.tocoo()
                i = int(np.flatnonzero(~np.isfinite(coo.data))[0])
                raise ValueError(
                    "matrix %d has the entry %r at [%d, %d]: entries must be finite"
                    % (k, float(coo.data[i]), int(coo.row[i]), int(coo.col[i]))
                )
        else:
            where = np.argwhere(~np.isfinite(a))
            if where.size:
                i, j = (int(x) for x in where[0])
                raise ValueError(
                    "matrix %d has the entry %r at [%d, %d]: entries must be finite" % (k, float(a[i, j]), i, j)
                )


def _same_values(a: Any, b: Any) -> bool:
    if a.shape != b.shape:
        return False
    if not (_is_sparse(a) or _is_sparse(b)):
        return bool(np.array_equal(a, b))
    import scipy.sparse as sp

    return int((sp.csr_matrix(a) - sp.csr_matrix(b)).count_nonzero()) == 0


class SparseDelaySystem:
    """The delay system x'(t) = sum_k A_k x(t - h_k) with sparse (or dense) matrices, checked when it is built.

    For systems with n in the thousands, whose dense pencil is out of reach:
    the input of :func:`varnel.rightmost_roots`.  SciPy sparse matrices stay
    sparse (as CSR copies); dense ones are kept as float64 copies.

    Parameters
    ----------
    matrices : sequence of sparse matrices or array_like, or one matrix
        The matrices A_k: SciPy sparse matrices (any format) or dense
        matrices as for DelaySystem (nested lists, NumPy arrays, a number
        for a 1 x 1 term), square and of one size.
    delays : sequence of float, or float
        The delays h_k >= 0, one per matrix, in the same order; 0 for the
        undelayed term x(t).

    Attributes
    ----------
    matrices : list
        Copies of the matrices (sparse ones sparse).
    delays : numpy.ndarray
        A copy of the delays.
    n : int
        The dimension of the system.

    Raises
    ------
    TypeError
        When an entry or a delay is not a real number (a string, a complex
        matrix or number, an object).
    ValueError
        When the shapes, the values or the number of delays do not fit: a
        matrix that is not 2-D or not square, matrices of different sizes, a
        non-finite entry, a negative or non-finite delay, no matrix, or a
        number of delays other than the number of matrices.

    Notes
    -----
    Two systems are equal when they hold the same terms in the same order
    (equal values, sparse or dense).  A SparseDelaySystem is not hashable;
    it pickles by its matrices and delays.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp, varnel
    >>> a = -0.5 - 0.01 * np.arange(1000)
    >>> system = varnel.SparseDelaySystem([sp.diags(a), -sp.identity(1000)], [0.0, 1.0])
    >>> system
    <SparseDelaySystem: n=1000, 2 terms, 2000 stored entries, delays=[0.0, 1.0]>
    >>> system.n, sp.issparse(system.matrices[0])
    (1000, True)
    >>> varnel.SparseDelaySystem([sp.identity(2)], [-1.0])
    Traceback (most recent call last):
    ...
    ValueError: delay 0 is -1.0: delays must be >= 0 (the term is x(t - h))
    """

    __hash__ = None  # type: ignore[assignment]

    def __init__(
        self, matrices: Union[Matrix, Sequence[Matrix]], delays: Union[float, Sequence[float], npt.ArrayLike]
    ) -> None:
        terms = _read_terms(matrices)
        _check_terms(terms)
        hs = _delays(delays)
        if len(hs) != len(terms):
            raise ValueError(
                "%s but %s: %s"
                % (_plural(len(terms), "matrix", "matrices"), _plural(len(hs), "delay", "delays"), _HINT)
            )
        self._terms = terms
        self._delays = np.array(hs, dtype=float)

    def _data(self) -> Tuple[List[Any], np.ndarray]:
        """The matrices and delays themselves (not copies), for the package's own reading."""
        return self._terms, self._delays

    @property
    def matrices(self) -> List[Any]:
        """Copies of the matrices A_0 ... A_{m-1}: CSR sparse matrices and float64 arrays, as given."""
        return [a.copy() for a in self._terms]

    @property
    def delays(self) -> np.ndarray:
        """A copy of the delays h_0 ... h_{m-1}, as a float64 array."""
        return np.array(self._delays)

    @property
    def n(self) -> int:
        """The dimension n of the system (the matrices are n x n)."""
        return int(self._terms[0].shape[0])

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, SparseDelaySystem):
            return NotImplemented
        if len(self._terms) != len(other._terms) or not np.array_equal(self._delays, other._delays):
            return False
        return all(_same_values(a, b) for a, b in zip(self._terms, other._terms))

    def __reduce__(self) -> Tuple[Any, Tuple[List[Any], List[float]]]:
        return (type(self), (self._terms, self._delays.tolist()))

    def __repr__(self) -> str:
        stored = sum(int(a.nnz) if _is_sparse(a) else int(a.size) for a in self._terms)
        return "<%s: n=%d, %s, %s, delays=%r>" % (
            type(self).__name__, self.n, _plural(len(self._terms), "term", "terms"),
            _plural(stored, "stored entry", "stored entries"), self._delays.tolist(),
        )
