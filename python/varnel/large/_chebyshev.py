"""The Chebyshev spectral discretisation of degree N, and the test of whether a degree is exact.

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
of V at a time.  G(sigma) = [1^T; E - sigma D] is the square scalar matrix
of the shifted solve (see _shifted).

The degree test.  The pencil's eigenvalues are the zeros of det K(s),
K(s) = sum_j p_j(s) A_j - s I with p_j(s) = t_j . G(s)^{-1} e_0 the
discretisation's rational approximation of e^{-s h_j}.  A degree whose
p_j have a relative error below EXACT_DEGREE on the searched region
discretises M(s) there to rounding: no higher degree can change a root
found, so it is accepted without a second degree.  The error is evaluated
on EDGE_POINTS points on each side of the region and an INNER_POINTS x
INNER_POINTS grid inside (the error is analytic but for poles).
"""

from __future__ import annotations

import math
from typing import Optional, Tuple

import numpy as np

from ._terms import Terms

MAX_DEGREE = 400
EXACT_DEGREE = 64 * 2.0**-52
EDGE_POINTS = 200
INNER_POINTS = 40

Rect = Tuple[float, float, float, float]  # (x0, x1, y0, y1)


class Chebyshev:
    """The discretisation of degree N: T_i(x_j) and the recurrence band D."""

    def __init__(self, system: Terms, N: int) -> None:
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


def approximation_error(system: Terms, N: int, rect: Rect) -> float:
    """max_j |p_j(s) e^{s h_j} - 1| over the rectangle rect = (x0, x1, y0, y1), p_j(s) = t_j . G(s)^{-1} e_0.

    The pencil's eigenvalues are the zeros of det K(s) (see _shifted),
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
    cheb = Chebyshev(system, N)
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


def exact_degree(system: Terms, rect: Rect, start: int) -> Optional[int]:
    """A degree in [start, MAX_DEGREE] with approximation error at most EXACT_DEGREE on rect, None if MAX_DEGREE fails.

    The error falls with the degree, so bisection finds the smallest such
    degree: about log2(MAX_DEGREE) evaluations.
    """
    if start > MAX_DEGREE or approximation_error(system, MAX_DEGREE, rect) > EXACT_DEGREE:
        return None
    lo, hi = start - 1, MAX_DEGREE  # the error fails at lo (or lo < start) and holds at hi
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if approximation_error(system, mid, rect) <= EXACT_DEGREE:
            hi = mid
        else:
            lo = mid
    return hi
