"""The characteristic matrix of a delay system: the compiled engine, and NumPy evaluation for other families.

For x'(t) = sum_k A_k x(t - h_k) the characteristic matrix is

    M(s) = s I - B(s),    B(s) = sum_k A_k exp(-s h_k),

and its derivative is M'(s) = I + sum_k h_k A_k exp(-s h_k).

The certified work (the argument principle, the search for roots) runs in
the compiled engine varnel._native (src/certify): characteristic_of reads a
quor into its Characteristic, with exactly the errors of pyvarnel.roots for
input it refuses.  The NumPy Characteristic below evaluates M(s), M'(s),
sigma_min(M(s)) and Newton's method on M(s) v = 0 for a batch of points, for
families of terms that are not quor objects (scaled delays, the dense part
of a large system), built by characteristic_from_terms; compiled() gives
the compiled twin of such an evaluator for the count.

Bound on the roots.  If Re s >= r, then |exp(-s h_k)| = exp(-Re s h_k) is at
most exp(max(0, -r) h_k), so ||B(s)||_2 <= R(r) = sum_k ||A_k||_2 exp(max(0, -r) h_k).
A root satisfies s v = B(s) v for a unit v, hence |s| <= R(r): every root with
Re s >= r lies in the disc |s| <= R(r).  Outside a larger disc |s| >= rho the
matrix X = B(s)/s has norm at most q = R/rho < 1, every eigenvalue mu of X
lies in |mu| <= q, and arg det(I - X) = sum arg(1 - mu) stays within
n asin(q) of 0; with n asin(q) < pi the principal value of arg det(M(s)/s^n)
is the continuous one, which the contour code uses to cross that region
without sampling it.

The relative backward error of an approximate root s,

    sigma_min(M(s)) / (|s| + sum_k ||A_k||_2 |exp(-s h_k)|),

is the smallest relative change of the terms of M(s) that makes s an exact
root (relative_residuals; written once for the package).
"""

from __future__ import annotations

import math
from typing import Callable, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

import pyvarnel

from . import _native
from ._bounds import root_radius
# LimitError is looked up here by the compiled engine (and margins) as well.
from ._errors import LimitError as LimitError
from ._errors import Reason
from ._native import Characteristic as NativeCharacteristic

# sigma_min(M(s)) is divided by at least this in relative_residuals (|s| and
# every term can vanish together only at s = 0 of M(s) = s I).
_TINY_SCALE = 1e-300


def _far_ratio(n: int) -> float:
    """q = R / rho for the far region.

    n asin(q) <= 0.9 pi keeps the principal arg of det(M(s)/s^n) unambiguous,
    and q <= 0.8 keeps I - B(s)/s well conditioned (condition number at most 9).
    """
    return min(0.8, math.sin(min(0.5 * math.pi, 0.9 * math.pi / n)))


def radius_overflow_message(r: float) -> str:
    return (
        "the bound sum_k ||A_k|| exp(-r h_k) on the roots with Re s >= %r overflows; "
        "no contour can enclose them (choose a larger r)" % r
    )


class Characteristic:
    """The matrices and delays of one system, grouped by delay, ready for batched evaluation.

    The NumPy evaluation of M(s) for terms that are not a quor (see
    characteristic_from_terms); the certified count takes its compiled twin
    (compiled()).
    """

    def __init__(self, matrices: np.ndarray, delays: np.ndarray) -> None:
        """matrices: (m, n, n) real, delays: (m,) finite and >= 0."""
        matrices = np.asarray(matrices, dtype=float)
        self.n = n = int(matrices.shape[1])
        # Terms with equal delays add up; the sum has a smaller norm than the
        # sum of the norms, so the bound gets tighter.  Zero terms go.
        h, where = np.unique(np.asarray(delays, dtype=float), return_inverse=True)
        a = np.zeros((h.size, n, n))
        np.add.at(a, where.reshape(-1), matrices)
        keep = np.any(a.reshape(h.size, -1) != 0.0, axis=1)
        self.h, self.A = h[keep], a[keep]
        self.m = m = int(self.h.size)
        self.A_flat = self.A.reshape(m, n * n)
        self.norms = np.linalg.svd(self.A, compute_uv=False)[:, 0] if m and n else np.zeros(m)
        self.h_max = float(self.h.max()) if m else 0.0
        self._eye = np.eye(n).reshape(1, n, n)
        self._compiled: Optional[NativeCharacteristic] = None  # see compiled()

    # -- the bound -----------------------------------------------------------------

    def radius(self, r: float) -> float:
        """R(r) = sum_k ||A_k||_2 exp(max(0, -r) h_k): every root with Re s >= r has |s| <= R(r)."""
        radius = root_radius(self.norms, self.h, r)
        if not math.isfinite(radius):
            raise LimitError(radius_overflow_message(r), Reason.BOUND_OVERFLOW)
        return radius

    def far_radius(self, r: float) -> float:
        """rho with R(r)/rho small enough that arg det(M(s)/s^n) needs no sampling where |s| >= rho."""
        return self.radius(r) / _far_ratio(self.n)

    # -- evaluation ----------------------------------------------------------------

    def matrices(self, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """M(s) and M'(s) for every point of s, as two (K, n, n) complex stacks."""
        s = np.asarray(s, dtype=complex)
        n = self.n
        with np.errstate(all="ignore"):
            if self.m:
                e = np.exp(-np.multiply.outer(s, self.h))
                b = (e @ self.A_flat).reshape(-1, n, n)
                bp = ((e * self.h) @ self.A_flat).reshape(-1, n, n)
            else:
                b = np.zeros((s.size, n, n), dtype=complex)
                bp = b
            m = s[:, None, None] * self._eye - b
            mp = self._eye + bp
        return m, mp

    def matrix_scale(self, s: np.ndarray) -> np.ndarray:
        """|s| + sum_k ||A_k|| |exp(-s h_k)|, a bound on ||M(s)||_2 to judge residuals by."""
        s = np.asarray(s, dtype=complex)
        if self.m == 0:
            return np.abs(s)
        with np.errstate(over="ignore"):
            return np.asarray(np.abs(s) + np.exp(-np.multiply.outer(np.real(s), self.h)) @ self.norms)

    def smallest_singular(self, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """Smallest singular value of M(s) and its right singular vector (unit), per point."""
        m, _ = self.matrices(s)
        _, sv, vh = np.linalg.svd(m)
        return sv[:, -1], vh[:, -1, :].conj()

    # -- Newton's method on M(s) v = 0, v^H v = 1 ------------------------------------

    def newton(
        self,
        s: np.ndarray,
        v: Optional[np.ndarray] = None,
        steps: int = 40,
        within: Optional[Callable[[np.ndarray], np.ndarray]] = None,
    ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Refines the roots s (with vectors v) on F(s, v) = (M(s) v, v^H v - 1) = 0.

        The unknown, residual and Jacobian are those of the refinement inside
        pyvarnel.roots,

            J = [ M'(s) v   M(s)  ]
                [    0     2 v^H  ],

        and each step is x <- x - J^{-1} F, for all points at once.  Where J is
        singular (at a multiple root, where Newton converges only linearly)
        the step is the minimum-norm solution instead, which stays finite.  A
        point stops once its step is below rounding relative to x, or when
        within(s) says it has left the region of interest.  v defaults to the
        right singular vector of M(s) for its smallest singular value.
        Returns the refined s and v and, per point, the smallest singular
        value of J relative to its largest (near 0 at a multiple root).
        """
        s = np.array(s, dtype=complex).reshape(-1)
        n = self.n
        if v is None:
            _, v = self.smallest_singular(s)
        x = np.concatenate([s[:, None], np.array(v, dtype=complex).reshape(-1, n)], axis=1)
        active = np.asarray(np.isfinite(x).all(axis=1))
        eps = np.finfo(float).eps
        for _ in range(steps):
            idx = np.flatnonzero(active)
            if idx.size == 0:
                break
            jac, f = self._jacobian(x[idx])
            finite = np.isfinite(jac).all(axis=(1, 2)) & np.isfinite(f).all(axis=1)
            active[idx[~finite]] = False
            idx, jac, f = idx[finite], jac[finite], f[finite]
            if idx.size == 0:
                break
            with np.errstate(all="ignore"):
                try:
                    dx = np.linalg.solve(jac, f[:, :, None])[:, :, 0]
                except np.linalg.LinAlgError:
                    dx = np.einsum("kij,kj->ki", np.linalg.pinv(jac), f)
                xa_new = x[idx] - dx
                # A step from far out can be finite yet too large to square
                # in the norm; its norm is then inf, and the step is not small.
                small = np.linalg.norm(dx, axis=1) <= 4 * eps * np.linalg.norm(xa_new, axis=1)
            ok = np.isfinite(xa_new).all(axis=1)
            x[idx[ok]] = xa_new[ok]
            stop = ~ok | small
            if within is not None:
                stop |= ~within(xa_new[:, 0])
            active[idx[stop]] = False
        singularity = np.full(x.shape[0], np.nan)
        jac, _ = self._jacobian(x)
        finite = np.isfinite(jac).all(axis=(1, 2))
        if finite.any():
            sv = np.linalg.svd(jac[finite], compute_uv=False)
            with np.errstate(all="ignore"):
                singularity[finite] = sv[:, -1] / sv[:, 0]
        return x[:, 0], x[:, 1:], singularity

    def _jacobian(self, x: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        n = self.n
        s, v = x[:, 0], x[:, 1:]
        m, mp = self.matrices(s)
        jac = np.zeros((x.shape[0], n + 1, n + 1), dtype=complex)
        jac[:, :n, 0] = np.einsum("kij,kj->ki", mp, v)
        jac[:, :n, 1:] = m
        jac[:, n, 1:] = 2.0 * v.conj()
        f = np.empty((x.shape[0], n + 1), dtype=complex)
        f[:, :n] = np.einsum("kij,kj->ki", m, v)
        f[:, n] = np.sum(np.abs(v) ** 2, axis=1) - 1.0
        return jac, f


# The evaluators of M(s): the compiled engine's, and the NumPy one of
# characteristic_from_terms (both have radius, far_radius, matrix_scale,
# smallest_singular and newton; the compiled one also counts).
AnyCharacteristic = Union[Characteristic, NativeCharacteristic]


def characteristic_of(system: object, r: object) -> Tuple[NativeCharacteristic, float]:
    """The system's compiled Characteristic and r as a float, or the error pyvarnel.roots(system, r) raises.

    The checks mirror those of roots; whenever one fails, roots itself is
    called, so the exception (type and message) is exactly its own and it is
    raised before any numerical work.
    """
    if not isinstance(system, pyvarnel.quor):
        pyvarnel.roots(system, r)  # type: ignore[arg-type]  # raises TypeError
        raise TypeError("system must be a pyvarnel.quor")  # not reached
    if type(r) not in (float, int):
        _probe_bound_type(r)
    data = _readable(system, r)
    if data is None:
        pyvarnel.roots(system, r)  # type: ignore[arg-type]  # raises roots' own error
        raise ValueError("the system or r is not valid for roots")  # not reached
    return data


def _readable(system: "pyvarnel.quor", r: object) -> Optional[Tuple[NativeCharacteristic, float]]:
    try:
        bound = float(r)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    ch = _native.Characteristic.readable(system, bound)
    return None if ch is None else (ch, bound)


def characteristic_from_terms(matrices: np.ndarray, delays: np.ndarray) -> AnyCharacteristic:
    """The evaluation of M(s) = s I - sum_k A_k exp(-s h_k) for given terms (matrices (m, n, n), delays (m,)).

    For families of systems that are not quor objects (a system with scaled
    delays, the dense part of a large system).
    """
    return Characteristic(np.asarray(matrices, dtype=float), np.asarray(delays, dtype=float))


def compiled(ch: AnyCharacteristic) -> NativeCharacteristic:
    """The compiled Characteristic of the same M(s): ch itself, or the twin of a NumPy one.

    The twin is read from a quor holding the terms of ch (equal delays
    already summed, zero terms gone; M(s) = s I keeps one zero term) and is
    kept on ch, so a family evaluated many times converts once.
    """
    if isinstance(ch, NativeCharacteristic):
        return ch
    twin = ch._compiled
    if twin is None:
        if ch.m:
            terms, delays = [np.asfortranarray(a) for a in ch.A], [float(h) for h in ch.h]
        else:
            terms, delays = [np.zeros((ch.n, ch.n), order="F")], [0.0]
        twin = _native.Characteristic.readable(pyvarnel.quor(terms, delays), 0.0)
        if twin is None:
            raise ValueError("the terms of this characteristic matrix are not finite")
        ch._compiled = twin
    return twin


def relative_residuals(ch: AnyCharacteristic, s: npt.ArrayLike) -> np.ndarray:
    """sigma_min(M(s)) / (|s| + sum_k ||A_k|| |exp(-s h_k)|) per point: the relative backward error of a root."""
    s = np.asarray(s, dtype=complex).reshape(-1)
    if s.size == 0:
        return np.zeros(0)
    sigma, _ = ch.smallest_singular(s)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.asarray(sigma / np.maximum(ch.matrix_scale(s), _TINY_SCALE), dtype=float)


def _probe_bound_type(r: object) -> None:
    """Raises the TypeError that pyvarnel.roots raises for an r it cannot convert."""
    try:
        pyvarnel.roots(_TYPE_PROBE, r)  # type: ignore[arg-type]
    except TypeError:
        raise
    except Exception:  # a valid type with a bad value: judged later, in roots' order
        pass


_TYPE_PROBE = pyvarnel.quor([np.zeros((0, 0))], [0.0])
