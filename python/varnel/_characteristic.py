"""The characteristic matrix of a delay system, evaluated for many points at once.

For x'(t) = sum_k A_k x(t - h_k) the characteristic matrix is

    M(s) = s I - B(s),    B(s) = sum_k A_k exp(-s h_k),

and its derivative is M'(s) = I + sum_k h_k A_k exp(-s h_k).  Everything here
works on a one-dimensional array of points s and returns stacks of n x n
matrices, so that NumPy's batched linear algebra does the work.

What the argument principle needs from a point is the phase det M / |det M|
(never |det M| itself, whose size over- or underflows easily) and the
logarithmic derivative g = (log det M)' = trace(M^{-1} M'), which tells how
fast that phase can turn near the point.

Bound on the roots.  If Re s >= r, then |exp(-s h_k)| = exp(-Re s h_k) is at
most exp(max(0, -r) h_k), so ||B(s)||_2 <= R(r) = sum_k ||A_k||_2 exp(max(0, -r) h_k).
A root satisfies s v = B(s) v for a unit v, hence |s| <= R(r): every root with
Re s >= r lies in the disc |s| <= R(r).  Outside a larger disc |s| >= rho the
matrix X = B(s)/s has norm at most q = R/rho < 1, every eigenvalue mu of X
lies in |mu| <= q, and arg det(I - X) = sum arg(1 - mu) stays within
n asin(q) of 0; with n asin(q) < pi the principal value of arg det(M(s)/s^n)
is the continuous one, which the contour code uses to cross that region
without sampling it.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable, List, Optional, Tuple, Union

import numpy as np

import pyvarnel

from ._bounds import root_radius
from ._errors import LimitError, Reason

try:
    from . import _native as _native
except ImportError:  # pragma: no cover  (a build without the compiled part)
    _native = None  # type: ignore[assignment]

if TYPE_CHECKING:
    from ._native import Characteristic as NativeCharacteristic

# The compiled engine varnel._native (src/certify) does the numerical work
# whenever it is present.  The NumPy code of this package is the reference it
# is tested against, step for step (tests/python/test_varnel_native.py), and
# the fallback without it; set USE_NATIVE to False to run it instead.
USE_NATIVE = _native is not None

# A determinant smaller than this, relative to the sizes of the terms that
# make up M(s), is not trusted for its phase (see phase_and_log_derivative).
RELIABLE = 2.0**-43
_LOG_RELIABLE = math.log(RELIABLE)
# Matrix entries per batch of phase_and_log_derivative: every point holds a
# few n x n complex matrices at once, so a contour of 10^5 points with n = 20
# would need gigabytes; batches of this many entries (4 MB per matrix stack)
# keep the arrays large enough for NumPy and the memory bounded.
_BATCH_ENTRIES = 1 << 18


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
    """The matrices and delays of one system, grouped by delay, ready for batched evaluation."""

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
        self.abs_flat = np.abs(self.A_flat)
        self.norms = np.linalg.svd(self.A, compute_uv=False)[:, 0] if m and n else np.zeros(m)
        self.h_max = float(self.h.max()) if m else 0.0
        self._eye = np.eye(n).reshape(1, n, n)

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

    def _terms(self, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """B(s) and B'(s)-like sums as (K, n*n) rows: sum_k A_k e_k, sum_k h_k A_k e_k, sum_k |A_k| |e_k|."""
        e = np.exp(-np.multiply.outer(s, self.h))
        return e @ self.A_flat, (e * self.h) @ self.A_flat, np.abs(e) @ self.abs_flat

    def phase_and_log_derivative(self, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """det M(s)/|det M(s)| and trace(M(s)^{-1} M'(s)) for every point of s.

        A point where the phase cannot be trusted gets phase 0 and an infinite
        derivative; callers treat it as lying on a root.  That is the case
        where M(s) is not finite or exactly singular, and where |det M(s)| is
        below RELIABLE times prod_i ||row i of |s| I + sum_k |A_k| |e_k| ||_2.
        The entries of that matrix bound the terms that make up M(s), so
        eps times it bounds the rounding in the computed M(s); by Hadamard's
        inequality |det M| never exceeds the product, and a determinant much
        smaller than it is one the rounding could turn by a noticeable angle
        (near a double root this happens within about sqrt(eps) of it, not
        only at rounding distance).
        """
        s = np.asarray(s, dtype=complex).reshape(-1)
        batch = max(64, _BATCH_ENTRIES // max(1, self.n * self.n))
        if s.size > batch:
            parts = [self.phase_and_log_derivative(s[i:i + batch]) for i in range(0, s.size, batch)]
            return np.concatenate([p for p, _ in parts]), np.concatenate([g for _, g in parts])
        n = self.n
        with np.errstate(all="ignore"):
            if self.m:
                b, bp, sizes = self._terms(s)
            else:
                b = bp = np.zeros((s.size, n * n), dtype=complex)
                sizes = np.zeros((s.size, n * n))
            abs_s = np.abs(s)
            if n == 1:
                det = s - b[:, 0]
                g = (1.0 + bp[:, 0]) / det
                absdet = np.abs(det)
                phase = det / absdet
                reliable = absdet >= RELIABLE * (abs_s + sizes[:, 0])
            elif n == 2:
                m00, m01, m10, m11 = s - b[:, 0], -b[:, 1], -b[:, 2], s - b[:, 3]
                # Scaling by a positive number leaves the phase of the
                # determinant alone and keeps m00 m11 - m01 m10 from over- or
                # underflowing; the factor cancels in trace(adj(M) M')/det.
                scale = 1.0 / np.maximum(np.maximum(np.abs(m00), np.abs(m01)), np.maximum(np.abs(m10), np.abs(m11)))
                m00, m01, m10, m11 = m00 * scale, m01 * scale, m10 * scale, m11 * scale
                det = m00 * m11 - m01 * m10
                adj_trace = (m11 * (1.0 + bp[:, 0]) - m01 * bp[:, 2] - m10 * bp[:, 1] + m00 * (1.0 + bp[:, 3])) * scale
                g = adj_trace / det
                absdet = np.abs(det)
                phase = det / absdet
                r0 = np.hypot(abs_s + sizes[:, 0], sizes[:, 1]) * scale
                r1 = np.hypot(sizes[:, 2], abs_s + sizes[:, 3]) * scale
                reliable = absdet >= RELIABLE * (r0 * r1)
            else:
                eye = self._eye
                m = s[:, None, None] * eye - b.reshape(-1, n, n)
                mp = eye + bp.reshape(-1, n, n)
                finite = np.isfinite(m).all(axis=(1, 2))
                phase = np.zeros(s.size, dtype=complex)
                g = np.full(s.size, np.inf, dtype=complex)
                logdet = np.full(s.size, -np.inf)
                if finite.any():
                    sign, logabs = np.linalg.slogdet(m[finite])
                    # slogdet reports sign 0 exactly when LU meets a zero
                    # pivot, which is also when solve would refuse.
                    regular = sign != 0
                    idx = np.flatnonzero(finite)[regular]
                    phase[idx] = sign[regular]
                    logdet[idx] = logabs[regular]
                    if idx.size:
                        x = np.linalg.solve(m[idx], mp[idx])
                        g[idx] = np.trace(x, axis1=1, axis2=2)
                rows = abs_s[:, None, None] * eye + sizes.reshape(-1, n, n)
                log_rows = np.sum(np.log(np.sqrt(np.sum(rows * rows, axis=2))), axis=1)
                reliable = logdet - log_rows >= _LOG_RELIABLE
            bad = ~(np.isfinite(phase) & np.isfinite(g) & reliable)
        if bad.any():
            phase = np.where(bad, 0.0, phase)
            g = np.where(bad, np.inf, g)
        return phase, g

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


def _probe_bound_type(r: object) -> None:
    """Raises the TypeError that pyvarnel.roots raises for an r it cannot convert."""
    try:
        pyvarnel.roots(_TYPE_PROBE, r)  # type: ignore[arg-type]
    except TypeError:
        raise
    except Exception:  # a valid type with a bad value: judged later, in roots' order
        pass


_TYPE_PROBE = pyvarnel.quor([np.zeros((0, 0))], [0.0])


# The system's data for the numerical code: the compiled engine's or the
# NumPy reference's (both have the same evaluation methods).
AnyCharacteristic = Union[Characteristic, "NativeCharacteristic"]


def characteristic_of(system: object, r: object) -> Tuple[AnyCharacteristic, float]:
    """The system's data and r as a float, or the error pyvarnel.roots(system, r) raises.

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


def _readable(system: "pyvarnel.quor", r: object) -> Optional[Tuple[AnyCharacteristic, float]]:
    if USE_NATIVE:
        try:
            bound = float(r)  # type: ignore[arg-type]
        except (TypeError, ValueError):
            return None
        assert _native is not None
        ch = _native.Characteristic.readable(system, bound)
        return None if ch is None else (ch, bound)
    m = system.mA
    if m == 0:
        return None
    try:
        delays = np.array(system.hA(), dtype=float)
    except IndexError:
        return None
    matrices = [system.A(k) for k in range(m)]
    n = matrices[0].shape[0]
    if any(a.shape != (n, n) for a in matrices):
        return None
    stack = np.array(matrices, dtype=float).reshape(m, n, n)
    try:
        bound = float(r)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    if not (np.isfinite(stack).all() and np.isfinite(delays).all() and math.isfinite(bound)) or (delays < 0).any():
        return None
    return Characteristic(stack, delays), bound


def characteristic_after_roots(system: "pyvarnel.quor") -> AnyCharacteristic:
    """The system's data, read once pyvarnel.roots has accepted the system."""
    if USE_NATIVE:
        assert _native is not None
        ch = _native.Characteristic.readable(system, 0.0)
        if ch is not None:
            return ch
    m = system.mA
    n = system.n
    stack = np.array([system.A(k) for k in range(m)], dtype=float).reshape(m, n, n)
    return Characteristic(stack, np.array(system.hA(), dtype=float))


def characteristic_from_terms(matrices: np.ndarray, delays: np.ndarray) -> AnyCharacteristic:
    """The evaluation of M(s) = s I - sum_k A_k exp(-s h_k) for given terms (matrices (m, n, n), delays (m,)).

    For families of systems that are not quor objects (a system with scaled
    delays, the dense part of a large system).
    """
    return Characteristic(np.asarray(matrices, dtype=float), np.asarray(delays, dtype=float))


def relative_residuals(ch: AnyCharacteristic, s: np.ndarray) -> np.ndarray:
    """sigma_min(M(s)) / (|s| + sum_k ||A_k|| |exp(-s h_k)|) per point: the relative backward error of a root."""
    s = np.asarray(s, dtype=complex).reshape(-1)
    if s.size == 0:
        return np.zeros(0)
    sigma, _ = ch.smallest_singular(s)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.asarray(sigma / np.maximum(ch.matrix_scale(s), 1e-300), dtype=float)
