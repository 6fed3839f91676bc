"""The shifted inverse (P - sigma Q)^{-1} of the discretised pencil, reduced to one sparse LU of order n.

Shift-and-invert needs X = (P - sigma Q)^{-1} B (the pencil of _chebyshev).
The rows 1..N of (P - sigma Q) X = B are L X = B_{1..N} with the scalar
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
root's vector u.  A real shift has a real LU; a complex right-hand side
takes two real solves with it.
A shift on an eigenvalue makes K(sigma) exactly singular; a shift NUDGE
away serves as well.

Systems without delays (N = 0) have M(s) = s I - A and use
(A - sigma I)^{-1} directly.

A Ritz pair (theta, x) of the shift sigma has converged when
||S x - mu x|| <= tol |mu| ||x|| for S = (P - sigma Q)^{-1} Q and
mu = 1 / (theta - sigma), ARPACK's test, with tol = RITZ_TOL: Ritz values
this accurate are close enough for Newton.  Where the LU fills much (see
_lu), an LU costs hundreds of solves: there the Ritz pairs are computed to
RITZ_TIGHT_TOL, some more Krylov steps, which makes those of an exact
degree roots to rounding that need no Newton step (no LU of M(s)).
"""

from __future__ import annotations

import numpy as np

from ._chebyshev import Chebyshev
from ._terms import Terms

RITZ_TOL = 1e-8
RITZ_TIGHT_TOL = 1e-11
NUDGE = 1e-7  # a shift on an eigenvalue (singular K) moves by this much times max(1, |sigma|) (1 + 1j)


def ritz_tolerance(system: Terms) -> float:
    """RITZ_TIGHT_TOL where the system's LU is dear, RITZ_TOL elsewhere (known after its first LU)."""
    return RITZ_TIGHT_TOL if system.lu.dear else RITZ_TOL


class ShiftedInverse:
    """What (P - sigma Q)^{-1} needs at one shift: z, W = G^{-1} without its first column, and the LU of K(sigma).

    See the module docstring; RationalKrylov._step (_krylov) applies it to
    the compact basis vectors.
    """

    def __init__(self, cheb: Chebyshev, sigma: complex) -> None:
        import scipy.linalg as sl  # type: ignore[import-untyped]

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


class PlainShiftedInverse:
    """y -> (A - sigma I)^{-1} y for a system without delays, M(s) = s I - A."""

    def __init__(self, system: Terms, sigma: complex) -> None:
        self.dtype = np.dtype(complex if isinstance(sigma, complex) else float)
        K = (system.A[0] if system.m else 0 * system.eye_real) - sigma * system.eye_real
        self.lu = system.factor(K, self.dtype)

    def matvec(self, y: np.ndarray) -> np.ndarray:
        return np.asarray(self.lu.solve(np.ascontiguousarray(y, dtype=np.result_type(y, self.dtype))))
