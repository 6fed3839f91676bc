"""The phase of det M(s) of a large sparse system, from a sparse LU, and the logarithmic derivative of det M.

With the sparse LU P_r M(s) P_c = L U (L with unit diagonal),

    det M(s) = sign(P_r) sign(P_c) prod_i U_ii,

so the phase is the product of the pivots' phases and the two permutations'
signs, and log |det M(s)| = sum_i log |U_ii| (never |det M| itself, which
over- or underflows for n in the thousands).

g = (log det M)'(s) = trace(M^{-1} M') would take n solves; the walk needs g
only to space its samples (the speed rule of varnel._walk), so it is taken
from a second LU at s + eps, eps = EPS_STEP max(1, |s|):

    g ~ (log det M(s + eps) - log det M(s)) / eps,

the difference of the logarithms taken with the principal value of the
phase difference.  Near a root at distance d, g ~ m / (s - s_j) and the
quotient's error is about eps / (2 d) relative, far below what the speed
rule tolerates wherever the walk is not already stepping below eps.

Trust (as in the compiled walk): the computed factors are exact for
M + D with |D| <= c u (S + P^T |L| |U| P^T) entrywise, S = |s| I +
sum_k |A_k| |e^{-s h_k}| bounding the terms that make up M(s), and the phase
of det(M + D) = det M det(I + M^{-1} D) turns by at most about
||M^{-1}||_1 sum_ij |D_ij|.  A sample is trusted when

    est ||M^{-1}||_1 u (sum_ij S_ij + sum_ij (|L| |U|)_ij) <= TURN = 2^-10,

with Hager's estimate of ||M^{-1}||_1 (HAGER_STEPS steps and Higham's
alternative vector: five solves with the factors).  An exactly singular or
non-finite M(s) is not trusted either.

Cost per sample: two sparse LUs, five solves and O(nnz) sums.
"""

from __future__ import annotations

import math
from typing import Any, Dict, Tuple

import numpy as np

from ._lu import csc
from ._terms import Terms

EPS_STEP = 2.0 ** -17
TURN = 2.0 ** -10
PHASE_RELIABLE = 2.0 ** -43  # the trust rule of a decoupled equation
HAGER_STEPS = 2
UNIT_ROUNDOFF = 2.0 ** -53


def permutation_sign(p: np.ndarray) -> int:
    """The sign of the permutation i -> p[i]: (-1)^(n - number of cycles).

    Each index is labelled with the smallest index of its cycle by pointer
    doubling (after k rounds a label is the least of 2^k steps along the
    cycle), so the cycles are the indices that keep their own label.
    """
    p = np.asarray(p, dtype=np.int64)
    n = p.size
    label = np.arange(n)
    step = p.copy()
    span = 1
    while span < n:
        label = np.minimum(label, label[step])
        step = step[step]
        span *= 2
    cycles = int(np.count_nonzero(label == np.arange(n)))
    return -1 if (n - cycles) % 2 else 1


class SparsePhase:
    """phase_and_log_derivative(s) for a batch of points, by sparse LUs of M(s) (see the module docstring)."""

    def __init__(self, system: Terms) -> None:
        import scipy.sparse as sp  # type: ignore[import-untyped]

        self.h = system.h
        # |A_0| + |A_1| + ...: entries of different terms that cancel still couple.
        pattern: Any = sum((abs(a) for a in system.A), sp.csc_matrix((system.n, system.n)))
        pattern = pattern.tocsr()
        off: Any = pattern - sp.diags(pattern.diagonal())
        off.eliminate_zeros()
        alone = (np.diff(off.indptr) == 0) & (np.diff(off.tocsc().indptr) == 0)
        self.alone = np.flatnonzero(alone)
        rest = np.flatnonzero(~alone)
        # The decoupled equations: m_i(s) = s - sum_k d_ki e^{-s h_k}.
        self.d = np.array([a.diagonal()[self.alone] for a in system.A]).reshape(len(system.A), -1)
        self.n = int(rest.size)
        parts = [a[rest][:, rest].tocsc() for a in system.A]
        self.abs_sums = np.array([float(abs(a).sum()) for a in parts])  # sum_ij |A_k|_ij
        # M(s) on the pattern of I + sum_k |A_k|: its values are s e - sum_k e^{-s h_k} a_k,
        # with e and a_k the identity's and the terms' entries there.
        pattern = sp.identity(self.n, format="csc") + sum((abs(a) for a in parts), sp.csc_matrix((self.n, self.n)))
        pattern = csc(pattern, np.dtype(float))
        pattern.data[:] = 1.0
        rows = pattern.indices
        cols = np.repeat(np.arange(self.n), np.diff(pattern.indptr))
        self.indices, self.indptr = pattern.indices.copy(), pattern.indptr.copy()
        self.e = (rows == cols).astype(float)
        self.a = np.array([np.asarray(a[rows, cols]).ravel() for a in parts]).reshape(len(parts), -1)
        self.lu_options = _lu_options(system) if self.n else {}
        self.evaluations = 0  # LUs made (two per sample)

    def __call__(self, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        return self.phase_and_log_derivative(s)

    def phase_and_log_derivative(self, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Phase and g per point and factor (the decoupled equations, then the coupled part), and trust."""
        # Near a root the solves overflow: such a sample is not trusted, and
        # NumPy need not say so.
        with np.errstate(all="ignore"):
            return self._evaluate(s)

    def _evaluate(self, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        s = np.asarray(s, dtype=complex).reshape(-1)
        factors = self.alone.size + (1 if self.n else 0)
        phase = np.ones((s.size, factors), dtype=complex)
        g = np.zeros((s.size, factors), dtype=complex)
        ok = np.ones(s.size, dtype=bool)
        if self.alone.size:
            for part in np.array_split(np.arange(s.size), max(1, (s.size * self.alone.size) // 2**18)):
                phase[part, :-1 if self.n else None], g[part, :-1 if self.n else None], ok[part] = self._decoupled(s[part])
        if self.n:
            for i, z in enumerate(s):
                if ok[i]:
                    phase[i, -1], g[i, -1], ok[i] = self._one(complex(z))
        phase[~ok], g[~ok] = 0.0, np.inf
        return phase, g, ok

    def _decoupled(self, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The decoupled equations' phases and g = m_i' / m_i (exact), and the n = 1 trust rule."""
        with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
            e = np.exp(-np.outer(s, self.h))  # points x terms
            m = s[:, None] - e @ self.d  # points x equations
            dm = 1.0 + (e * self.h) @ self.d
            size = np.abs(s)[:, None] + np.abs(e) @ np.abs(self.d)
            mod = np.abs(m)
            ok = np.all(mod >= PHASE_RELIABLE * size, axis=1) & np.all(np.isfinite(m), axis=1)
            unit = m / np.where(mod > 0.0, mod, 1.0)
            g = dm / np.where(mod > 0.0, m, 1.0)
        return unit, g, ok

    def _matrix(self, z: complex) -> Any:
        import scipy.sparse as sp

        values = z * self.e - np.exp(-z * self.h) @ self.a
        return sp.csc_matrix((values, self.indices, self.indptr), shape=(self.n, self.n))

    def _factor(self, z: complex) -> Any:
        import scipy.sparse.linalg as spl  # type: ignore[import-untyped]

        self.evaluations += 1
        m = self._matrix(z)
        if not np.isfinite(m.data).all():
            return None
        try:
            return spl.splu(m, **self.lu_options)
        except RuntimeError:  # exactly singular
            return None

    def _one(self, z: complex) -> Tuple[complex, complex, bool]:
        """The coupled part at one point: phase, g from the second LU, trust."""
        lu = self._factor(z)
        if lu is None:
            return 0j, complex(math.inf), False
        U = lu.U
        phase, logdet = _phase_and_log(lu, U)
        if not (math.isfinite(logdet) and self._reliable(z, lu, U)):
            return 0j, complex(math.inf), False
        eps = EPS_STEP * max(1.0, abs(z))
        lu2 = self._factor(z + eps)
        if lu2 is None:
            return phase, complex(math.inf), True  # a root within eps: the walk must step below eps here
        phase2, logdet2 = _phase_and_log(lu2, lu2.U)
        g = complex(logdet2 - logdet, float(np.angle(phase2 / phase))) / eps
        return phase, g if math.isfinite(abs(g)) else complex(math.inf), True

    def _reliable(self, z: complex, lu: Any, U: Any) -> bool:
        """The trust test of the module docstring."""
        mods = np.abs(np.exp(-z * self.h))
        sum_s = abs(z) * self.n + float(mods @ self.abs_sums)
        L = lu.L  # CSC with the unit diagonal stored: no column is empty
        col_l = np.add.reduceat(np.abs(L.data), L.indptr[:-1])
        row_u = np.bincount(U.indices, weights=np.abs(U.data), minlength=self.n)
        rounding = UNIT_ROUNDOFF * (sum_s + float(col_l @ row_u))
        return bool(_inverse_norm_estimate(lu) * rounding <= TURN)


def _phase_and_log(lu: Any, U: Any) -> Tuple[complex, float]:
    """det / |det| and log |det| of the matrix factored by a SuperLU object (U its upper factor)."""
    d = U.diagonal()
    mod = np.abs(d)
    with np.errstate(divide="ignore"):
        logdet = float(np.sum(np.log(mod)))
    unit = d / np.where(mod > 0.0, mod, 1.0)
    # The product of unit numbers, renormalised as it goes (its modulus drifts by rounding only).
    phase = complex(permutation_sign(lu.perm_r) * permutation_sign(lu.perm_c))
    for chunk in np.array_split(unit, max(1, unit.size // 256)):
        phase *= complex(np.prod(chunk))
        phase /= abs(phase)
    return phase, logdet


def _inverse_norm_estimate(lu: Any) -> float:
    """Hager's estimate of ||M^{-1}||_1 from the factors (HAGER_STEPS steps and Higham's alternative vector)."""
    n = lu.shape[0]
    x = np.full(n, 1.0 / n, dtype=complex)
    est = 0.0
    for _ in range(HAGER_STEPS):
        y = lu.solve(x)
        est = max(est, float(np.abs(y).sum()))
        mod = np.abs(y)
        xi = np.where(mod > 0.0, y / np.where(mod > 0.0, mod, 1.0), 1.0)
        z = lu.solve(xi, trans="H")
        j = int(np.argmax(np.abs(z)))
        if np.abs(z[j]) <= float(np.real(np.vdot(x, z))):
            break
        x = np.zeros(n, dtype=complex)
        x[j] = 1.0
    alt = (-1.0) ** np.arange(n) * (1.0 + np.arange(n) / max(n - 1, 1))
    est = max(est, 2.0 * float(np.abs(lu.solve(alt.astype(complex))).sum()) / (3.0 * n))
    return est if math.isfinite(est) else math.inf


def _lu_options(system: Terms) -> Dict[str, Any]:
    """The ordering the system's LU policy chose (choosing it on M(1 + i) when no LU was made yet)."""
    if system.lu.options is None:
        try:
            system.factor(system.matrix(1.0 + 1j), np.dtype(complex))
        except RuntimeError:
            pass
    return dict(system.lu.options) if system.lu.options is not None else {}

