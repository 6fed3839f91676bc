"""Stability along a delay: crossing delays, stability intervals and the delay margin.

The family.  For a system x'(t) = sum_k A_k x(t - h_k) and a set L of listed
terms, system(tau) keeps every term and replaces the delay of each listed
term k by tau h_k; the other (fixed) terms keep theirs.  Its characteristic
matrix is

    M(s, tau) = s I - sum_{k not in L} A_k e^{-s h_k} - sum_{k in L} A_k e^{-s tau h_k}.

A crossing is a pair (omega, tau), omega >= 0, tau > 0, with det M(i omega, tau) = 0.

1. Bounded frequencies.  M(i omega, tau) v = 0 with |v| = 1 gives
   |omega| = |sum_k A_k e^{...} v| <= W = sum_k ||A_k||_2, for every tau.
2. s = 0.  det M(0, tau) = det(sum_k A_k) does not depend on tau: either 0 is
   a root for every tau (no tau is stable: warning, no interval) or omega = 0
   is never a crossing.
3. The crossing frequencies, by the kind of ray (the listed delays h_k = d p_k
   with small integers p_k are a rational ray, with z = e^{-i omega tau d}):
   a. rational ray, fixed terms undelayed ("exact"): M(i omega, tau) =
      i omega I - B(z), B(z) = sum_j C_j z^j a matrix polynomial of degree P.
      On |z| = 1 the conjugate of B(z) is B(1/z), so i omega is an eigenvalue
      of B(z) and -i omega one of B(1/z): the Kronecker sum
      B(z) (x) I + I (x) B(1/z) is singular.  Times z^P it is a matrix
      polynomial K(z) of degree 2P with n^2 x n^2 coefficients; its
      eigenvalues z on the unit circle are the candidates, each eigenvalue
      i omega of B(z) on the imaginary axis gives omega, and then
      theta = -arg z and tau = (theta + 2 pi j) / (omega d), j = 0, 1, ...
      The companion pencil of K is solved after the shift-and-invert
      transformation mu = 1/(z - sigma) with a real sigma off the circle, so
      that singular leading or trailing coefficients (infinite or zero
      eigenvalues, never unimodular) need no generalised solver.  When every
      shift is singular, K(z) is singular for all z; an eigenvalue i omega of
      B(z) common to three points of the circle is then a root for every
      delay, and no tau is stable.
   b. rational ray with delayed fixed terms ("phase"): the same unknowns
      (omega, theta) in the bounded box [0, W] x [0, 2 pi], searched by the
      exclusion method of step 4; tau follows as in a.
   c. other rays ("ray"): the unknowns (omega, tau) in [0, W] x [0, tau_max],
      by the exclusion method.
4. Exclusion.  sigma_min is 1-Lipschitz in the matrix, and on a box of
   half-widths delta_i around x_c, ||M(x) - M(x_c)||_2 <= sum_i L_i delta_i
   with L_i a bound of ||dM/dx_i|| over the box.  A box with
   sigma_min(M(x_c)) > sum_i L_i delta_i (with a margin for rounding) holds no
   crossing and is dropped; the others are halved along the coordinate with
   the largest L_i delta_i.  Boxes below SMALL (relative to the domain)
   start Newton; a box within ACCEPT_RADIUS of a refined crossing is
   settled; a box that reaches FINEST unsettled raises LimitError.  No
   crossing can slip through except within ACCEPT_RADIUS of another one.
5. Refinement.  Newton on M(i omega, tau) v = 0, c^H v = 1 in the real
   unknowns (omega, tau) and complex v, with the exact matrix.  For rational
   rays tau repeats with period 2 pi / (omega d) at fixed omega, so one
   refinement per frequency serves every j.
6. Direction and multiplicity.  With u, v the left and right singular vectors
   of M for its smallest singular value, ds/dtau = -(u^H M_tau v)/(u^H M_s v)
   (implicit function theorem, M_tau = sum_{k in L} s h_k A_k e^{-s tau h_k}).
   The roots in a small square around i omega are counted by the argument
   principle; a conjugate pair counts twice.  When that count is not 1 or
   Re ds/dtau vanishes to working accuracy, the roots in the square right of
   the axis are counted just before and just after tau instead, and the
   direction is the sign of the change (0 when there is none).
7. Intervals.  The crossings cut (0, tau_max] into pieces without crossings,
   on which the number of roots with Re s >= 0 is constant; count_roots at
   the midpoint of each piece decides.  The number of unstable roots is
   continuous at tau = 0+: the equation is retarded, so as tau -> 0+ the
   roots converge to those of the undelayed limit or go to Re s -> -inf, and
   none arrives from infinity into Re s > 0.  The counts must change by the
   signed multiplicities of the crossings between pieces; otherwise
   LimitError, rather than a doubtful verdict.
8. Margin.  The first crossing when system(tau) is stable for small tau; inf
   when there is none at all: for rays a and b the eigenvalue problem or the
   exclusion box has no crossing for any tau; for ray c the exclusion
   method on the torus (omega, theta_1, ..., theta_q) of independent phases
   proves it, else the rays are searched in windows of growing tau.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from fractions import Fraction
from typing import Callable, List, Optional, Sequence, Tuple

import numpy as np

import pyvarnel

from ._errors import Reason, VarnelWarning
from ._characteristic import Characteristic, LimitError, characteristic_of
from ._contour import Budget, arg_changes, whole_turns

SINGULAR_SHIFT = 1e14  # estimated condition of every shift above this: K(z) is singular for all z
MAX_DEGREE = 8  # largest integer p_k of a rational ray treated as rational
RATIO_TOL = 1e-12  # h_k / h_max within this of a fraction: rational
UNIMODULAR = 1e-4  # | |z| - 1 | below this: a candidate from the eigenvalue problem
AXIS = 1e-3  # |Re lambda| below this times W: a candidate frequency
NEWTON_STEPS = 30
RESIDUAL = 1e-10  # sigma_min(M) / (omega + W): a crossing
SMALL = 1e-5  # exclusion boxes below this (relative half-width) start Newton
ACCEPT_RADIUS = 4e-5  # ... and are settled within this of a refined crossing
PROOF_SMALL = 1e-3  # a proof of absence gives up at a box this small that it cannot exclude
FINEST = 1e-10  # an exclusion box this small without a crossing: LimitError
MAX_EXCLUSION_BOXES = 2_000_000  # boxes one exclusion search may test
MAX_FOUND = 300  # crossings one exclusion search may refine: more fill a curve
INITIAL_BOXES = 1024  # start grid of an exclusion search
SQUARE = 1e-4  # half-width, relative to max(1, omega), of the multiplicity square
DIRECTION_TOL = 1e-8  # |Re ds/dtau| below this times |ds/dtau|: decided by counts
MAX_CROSSINGS = 100_000
MERGE = 1e-9  # crossings closer than this (relative) are one


@dataclass(frozen=True)
class CriticalDelay:
    """One delay at which system(tau) has a characteristic root on the imaginary axis.

    Attributes
    ----------
    tau : float
        The delay parameter, in (0, tau_max].
    omega : float
        The root is i omega (and -i omega); omega >= 0.
    direction : int
        +1 when the roots move into Re s > 0 as tau grows, -1 when they
        leave, 0 when they only touch the axis.
    multiplicity : int
        How many roots lie on the axis at i omega and -i omega together,
        with multiplicity (2 for one simple conjugate pair).

    Examples
    --------
    >>> import varnel
    >>> system = varnel.DelaySystem([[[-1.0]], [[-2.0]]], [0.0, 1.0])
    >>> first = varnel.critical_delays(system, 2.0)[0]
    >>> round(first.tau, 6), round(first.omega, 6), first.direction, first.multiplicity
    (1.2092, 1.732051, 1, 2)
    """

    tau: float
    omega: float
    direction: int
    multiplicity: int


# -- the family ----------------------------------------------------------------------


class _Family:
    """The system's terms split into listed (scaled by tau) and fixed ones, and what the methods need."""

    def __init__(self, system: "pyvarnel.quor", terms: Optional[Sequence[int]]) -> None:
        characteristic_of(system, 0.0)  # the errors of pyvarnel.roots
        m = system.mA
        self.n = n = system.n
        self.A = np.array([system.A(k) for k in range(m)], dtype=float).reshape(m, n, n)
        self.h = np.array(system.hA(), dtype=float)
        self.listed = _listed_terms(terms, self.h)
        mask = np.zeros(m, dtype=bool)
        mask[self.listed] = True
        norms = np.linalg.svd(self.A, compute_uv=False)[:, 0] if n else np.zeros(m)
        self.W = float(norms.sum())  # every crossing frequency is at most W
        # Listed terms grouped by stored delay, fixed ones split into undelayed and delayed.
        self.lh, self.LA = _grouped(self.A[mask], self.h[mask])
        fixed_h, fixed_A = _grouped(self.A[~mask], self.h[~mask])
        zero = fixed_h == 0.0
        self.A0 = fixed_A[zero].sum(axis=0) if zero.any() else np.zeros((n, n))
        self.fh, self.FA = fixed_h[~zero], fixed_A[~zero]
        self.lnorm = np.linalg.svd(self.LA, compute_uv=False)[:, 0] if self.lh.size and n else np.zeros(self.lh.size)
        self.fnorm = np.linalg.svd(self.FA, compute_uv=False)[:, 0] if self.fh.size and n else np.zeros(self.fh.size)
        self.ratio = _rational_ray(self.lh)  # (d, p) or None

    @property
    def kind(self) -> str:
        if self.ratio is None:
            return "ray"
        return "phase" if self.fh.size else "exact"

    def system_at(self, tau: float) -> "pyvarnel.quor":
        delays = self.h.copy()
        delays[self.listed] *= tau
        return pyvarnel.quor(list(self.A), list(delays))

    def characteristic_at(self, tau: float) -> Characteristic:
        delays = self.h.copy()
        delays[self.listed] *= tau
        return Characteristic(self.A, delays)

    def zero_root(self) -> bool:
        """Whether det(sum_k A_k) = 0 to working accuracy: s = 0 is a root for every tau."""
        total = self.A.sum(axis=0)
        if self.n == 0:
            return False
        sv = np.linalg.svd(total, compute_uv=False)
        return bool(sv[-1] <= 8.0 * self.n * np.finfo(float).eps * max(self.W, 1e-300))

    # -- the exact matrix and its derivatives at s = i omega -----------------------------

    def matrices(self, omega: np.ndarray, tau: np.ndarray) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """M(i omega, tau), dM/domega and dM/dtau, as (K, n, n) stacks."""
        omega = np.asarray(omega, dtype=float).reshape(-1)
        tau = np.asarray(tau, dtype=float).reshape(-1)
        n = self.n
        eye = np.eye(n)
        m = 1j * omega[:, None, None] * eye - self.A0
        dw = np.broadcast_to(1j * eye, m.shape).copy()
        dt = np.zeros_like(m)
        if self.fh.size:
            e = np.exp(-1j * np.multiply.outer(omega, self.fh))
            m -= np.einsum("kj,jab->kab", e, self.FA)
            dw += np.einsum("kj,jab->kab", 1j * e * self.fh, self.FA)
        if self.lh.size:
            ht = np.multiply.outer(tau, self.lh)
            e = np.exp(-1j * omega[:, None] * ht)
            m -= np.einsum("kj,jab->kab", e, self.LA)
            dw += np.einsum("kj,jab->kab", 1j * e * ht, self.LA)
            dt += np.einsum("kj,jab->kab", 1j * omega[:, None] * e * self.lh, self.LA)
        return m, dw, dt

    def derivative(self, omega: float, tau: float, u: np.ndarray, v: np.ndarray) -> complex:
        """ds/dtau of the simple root s = i omega at tau: -(u^H M_tau v) / (u^H M_s v)."""
        s = 1j * omega
        n = self.n
        ms = np.eye(n, dtype=complex)
        mt = np.zeros((n, n), dtype=complex)
        for h, a in zip(self.fh, self.FA):
            ms += h * a * np.exp(-s * h)
        for h, a in zip(self.lh, self.LA):
            e = np.exp(-s * tau * h)
            ms += tau * h * a * e
            mt += s * h * a * e
        den = u.conj() @ ms @ v
        return complex(-(u.conj() @ mt @ v) / den) if den != 0 else complex("nan")

    def refine(self, omega: float, tau: float) -> Optional[Tuple[float, float]]:
        """Newton on M(i omega, tau) v = 0, c^H v = 1 from (omega, tau); None when it fails."""
        n = self.n
        m, _, _ = self.matrices(np.array([omega]), np.array([tau]))
        _, _, vh = np.linalg.svd(m[0])
        v = vh[-1].conj()
        c = v.copy()
        eps = np.finfo(float).eps
        for _ in range(NEWTON_STEPS):
            m, dw, dt = self.matrices(np.array([omega]), np.array([tau]))
            mm = m[0]
            f = np.concatenate([mm @ v, [c.conj() @ v - 1.0]])
            cols = np.zeros((n + 1, n + 2), dtype=complex)
            cols[:n, 0] = dw[0] @ v
            cols[:n, 1] = dt[0] @ v
            # Real form: the v part is complex-linear.
            jr = np.zeros((2 * n + 2, 2 * n + 2))
            jv = np.zeros((n + 1, n), dtype=complex)
            jv[:n] = mm
            jv[n] = c.conj()
            jr[: n + 1, 0], jr[n + 1 :, 0] = np.real(cols[:, 0]), np.imag(cols[:, 0])
            jr[: n + 1, 1], jr[n + 1 :, 1] = np.real(cols[:, 1]), np.imag(cols[:, 1])
            jr[: n + 1, 2 : n + 2], jr[: n + 1, n + 2 :] = np.real(jv), -np.imag(jv)
            jr[n + 1 :, 2 : n + 2], jr[n + 1 :, n + 2 :] = np.imag(jv), np.real(jv)
            fr = np.concatenate([np.real(f), np.imag(f)])
            if not (np.isfinite(jr).all() and np.isfinite(fr).all()):
                return None
            dx = np.linalg.lstsq(jr, fr, rcond=None)[0]
            omega -= dx[0]
            tau -= dx[1]
            v = v - (dx[2 : n + 2] + 1j * dx[n + 2 :])
            if abs(dx[0]) <= 4 * eps * max(1.0, abs(omega)) and abs(dx[1]) <= 4 * eps * max(1.0, abs(tau)):
                break
        m, _, _ = self.matrices(np.array([omega]), np.array([tau]))
        sigma = np.linalg.svd(m[0], compute_uv=False)[-1]
        if not (math.isfinite(omega) and math.isfinite(tau) and sigma <= RESIDUAL * (abs(omega) + self.W)):
            return None
        return float(omega), float(tau)


def _listed_terms(terms: Optional[Sequence[int]], h: np.ndarray) -> List[int]:
    m = h.size
    if terms is None:
        return [k for k in range(m) if h[k] != 0.0]
    listed: List[int] = []
    for k in terms:
        if isinstance(k, bool) or not isinstance(k, (int, np.integer)):
            raise TypeError("terms must be integer term indices, got %r" % (k,))
        k = int(k)
        if not 0 <= k < m:
            raise ValueError("term index %d is out of range for a system with %d terms" % (k, m))
        if k in listed:
            raise ValueError("term %d is listed more than once" % k)
        if h[k] == 0.0:
            raise ValueError("term %d has stored delay 0, so scaling it changes nothing" % k)
        listed.append(k)
    return listed


def _grouped(a: np.ndarray, h: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Terms with equal delays added up, zero sums dropped."""
    if h.size == 0:
        return h.copy(), a.reshape(0, *a.shape[1:])
    uh, where = np.unique(h, return_inverse=True)
    out = np.zeros((uh.size,) + a.shape[1:])
    np.add.at(out, where.reshape(-1), a)
    keep = np.any(out.reshape(uh.size, -1) != 0.0, axis=1)
    return uh[keep], out[keep]


def _rational_ray(h: np.ndarray) -> Optional[Tuple[float, np.ndarray]]:
    """(d, p) with h = d p, p positive integers of at most MAX_DEGREE; None when there is none."""
    if h.size == 0:
        return None
    top = float(h.max())
    fractions = [Fraction(float(x) / top).limit_denominator(MAX_DEGREE) for x in h]
    if any(abs(float(f) - x / top) > RATIO_TOL for f, x in zip(fractions, h)):
        return None
    q = 1
    for f in fractions:
        q = q * f.denominator // math.gcd(q, f.denominator)
    if q > MAX_DEGREE:
        return None
    p = np.array([int(f * q) for f in fractions])
    return top / q, p


# -- crossing frequencies --------------------------------------------------------------


def _exact_candidates(fam: _Family) -> List[Tuple[float, float]]:
    """(omega, theta) candidates from the unimodular eigenvalues of K(z), see step 3a."""
    assert fam.ratio is not None
    d, p = fam.ratio
    n = fam.n
    P = int(p.max())
    C = np.zeros((P + 1, n, n))
    C[0] = fam.A0
    for pk, a in zip(p, fam.LA):
        C[pk] += a
    N = n * n
    eye = np.eye(n)
    D = np.zeros((2 * P + 1, N, N))
    for j in range(P + 1):
        D[P + j] += np.kron(C[j], eye)
        D[P - j] += np.kron(eye, C[j])
    # Companion pencil A x = z B x of sum_i D_i z^i, order 2 P N.
    size = 2 * P * N
    A = np.zeros((size, size))
    B = np.eye(size)
    for i in range(2 * P - 1):
        A[i * N : (i + 1) * N, (i + 1) * N : (i + 2) * N] = np.eye(N)
    for i in range(2 * P):
        A[(2 * P - 1) * N :, i * N : (i + 1) * N] = -D[i]
    B[(2 * P - 1) * N :, (2 * P - 1) * N :] = D[2 * P]
    # mu = 1/(z - sigma) solves (A - sigma B)^{-1} B x = mu x; sigma off the
    # circle, so candidates map to |mu| <= 1/(|sigma| - 1).
    # ||X|| ||A - sigma B|| / ||B|| is a lower estimate of the condition
    # number of the shift, computed without a second factorisation.
    best: Optional[Tuple[float, np.ndarray, float]] = None
    for sigma in (2.0, -2.0, 3.0, -3.0):
        shifted = A - sigma * B
        try:
            x = np.linalg.solve(shifted, B)
        except np.linalg.LinAlgError:
            continue
        growth = float(np.linalg.norm(x) * np.linalg.norm(shifted) / np.linalg.norm(B))
        if not math.isfinite(growth) or growth > SINGULAR_SHIFT:
            continue
        if best is None or growth < best[0]:
            best = (growth, x, sigma)
        if growth < 1e10:
            break
    if best is None or best[0] > SINGULAR_SHIFT:
        omega = _axis_root_for_every_delay(C)
        if omega is not None:
            raise _EveryDelay(omega)
        raise LimitError(
            "the eigenvalue problem of the crossing frequencies is singular: some eigenvalues of "
            "B(z) and of B(1/z) add up to 0 for every z",
            Reason.SEARCH_LIMIT,
        )
    sigma = best[2]
    mu = np.linalg.eigvals(best[1])
    with np.errstate(divide="ignore", invalid="ignore"):
        z = sigma + 1.0 / mu
    z = z[np.isfinite(z) & (np.abs(np.abs(z) - 1.0) <= UNIMODULAR)]
    out: List[Tuple[float, float]] = []
    for zz in z / np.abs(z) if z.size else z:
        b = C[0] + sum(C[j] * zz**j for j in range(1, P + 1))
        for lam in np.linalg.eigvals(b):
            if abs(lam.real) <= AXIS * max(fam.W, 1e-300) and abs(lam.imag) > 0.0:
                # (omega, z) and (-omega, conj z) describe the same crossing.
                omega, zeta = (lam.imag, zz) if lam.imag > 0 else (-lam.imag, zz.conjugate())
                out.append((float(omega), float(-np.angle(zeta))))
    return out


class _EveryDelay(Exception):
    """i omega is a characteristic root for every delay of the family."""

    def __init__(self, omega: float) -> None:
        super().__init__(omega)
        self.omega = omega


def _axis_root_for_every_delay(C: np.ndarray) -> Optional[float]:
    """omega >= 0 when i omega is an eigenvalue of B(z) for every |z| = 1, else None.

    Tested at three unimodular points: an eigenvalue on the imaginary axis
    common to all three is taken for a constant one (B is a polynomial, so
    an eigenvalue that is constant on three points of a curve of it is
    constant generically; the count at the midpoints confirms the verdict).
    """
    common: Optional[np.ndarray] = None
    scale = max(float(np.abs(C).sum()), 1e-300)
    for phi in (0.7, 2.1, 4.4):
        z = complex(math.cos(phi), math.sin(phi))
        lam = np.linalg.eigvals(sum(C[j] * z**j for j in range(C.shape[0])))
        axis = np.abs(np.imag(lam[np.abs(np.real(lam)) <= 1e-9 * scale]))
        if common is None:
            common = axis
        else:
            common = np.array([w for w in common if np.any(np.abs(axis - w) <= 1e-9 * max(1.0, w))])
    return float(common[0]) if common is not None and common.size else None


def _exclusion(
    fam: _Family,
    lo: np.ndarray,
    hi: np.ndarray,
    evaluate: Callable[[np.ndarray], np.ndarray],
    lipschitz: Callable[[np.ndarray], np.ndarray],
    refine: Optional[Callable[[np.ndarray], Optional[np.ndarray]]],
    small_size: float = SMALL,
) -> Optional[List[np.ndarray]]:
    """The zeros of sigma_min(M(x)) in the box [lo, hi] by exclusion, see step 4.

    evaluate(x) gives sigma_min(M) at each row of x, lipschitz(upper) bounds of
    ||dM/dx_i|| over boxes with upper corners upper.  refine(x) returns the
    refined zero near x or None.  Without refine, the search stops at the
    first box below small_size that cannot be excluded and returns None (no
    proof of absence);
    with it, the refined zeros are returned.
    """
    dim = lo.size
    span = np.where(hi > lo, hi - lo, 1.0)
    per = max(1, int(round(INITIAL_BOXES ** (1.0 / dim))))
    grids = np.meshgrid(*[(np.arange(per) + 0.5) / per for _ in range(dim)], indexing="ij")
    centre = lo + np.stack([g.reshape(-1) for g in grids], axis=1) * (hi - lo)
    half = np.broadcast_to(0.5 * (hi - lo) / per, centre.shape).copy()
    found: List[np.ndarray] = []
    tested = 0
    scale = fam.W + float(np.max(np.abs(hi[:1]))) + 1e-300
    eps = np.finfo(float).eps
    while centre.shape[0]:
        tested += centre.shape[0]
        if tested > MAX_EXCLUSION_BOXES:
            raise LimitError("the search for crossings needs more than %d boxes" % MAX_EXCLUSION_BOXES, Reason.SEARCH_LIMIT)
        sigma = evaluate(centre)
        lip = lipschitz(np.minimum(centre + half, hi))
        reach = np.sum(lip * half, axis=1)
        keep = ~(sigma > reach * (1.0 + 1e-9) + 64 * eps * fam.n * scale)
        centre, half, lip = centre[keep], half[keep], lip[keep]
        if not centre.shape[0]:
            break
        size = np.max(half / span, axis=1)
        small = size <= small_size
        if small.any():
            if refine is None:
                return None
            idx = np.flatnonzero(small)
            for i in idx:
                if len(found) > MAX_FOUND:
                    raise LimitError(
                        "more than %d crossings in one search: det M(i omega, tau) vanishes along a curve, "
                        "for example a root on the imaginary axis for a continuum of delays" % MAX_FOUND,
                        Reason.SEARCH_LIMIT,
                    )
                if _near(found, centre[i], span) is None:
                    x = refine(centre[i])
                    if x is not None and np.all(x >= lo - 1e-12 * span) and np.all(x <= hi + 1e-12 * span):
                        if _near(found, x, span, MERGE) is None:
                            found.append(x)
            settled = np.array([_near(found, centre[i], span) is not None for i in idx], dtype=bool)
            if (size[idx[~settled]] <= FINEST).any():
                raise LimitError(
                    "a region of frequency %.17g could neither be excluded nor holds a crossing that "
                    "Newton's method reaches" % centre[idx[~settled][0], 0],
                    Reason.NOT_CONVERGED,
                )
            drop = np.zeros(centre.shape[0], dtype=bool)
            drop[idx[settled]] = True
            centre, half, lip = centre[~drop], half[~drop], lip[~drop]
        if not centre.shape[0]:
            break
        axis = np.argmax(lip * half, axis=1)
        rows = np.arange(centre.shape[0])
        half[rows, axis] *= 0.5
        offset = np.zeros_like(centre)
        offset[rows, axis] = half[rows, axis]
        centre = np.concatenate([centre - offset, centre + offset])
        half = np.concatenate([half, half])
    return found


def _near(found: List[np.ndarray], x: np.ndarray, span: np.ndarray, radius: float = ACCEPT_RADIUS) -> Optional[int]:
    for i, y in enumerate(found):
        if np.all(np.abs((y - x) / span) <= radius):
            return i
    return None


def _sigma_min(m: np.ndarray) -> np.ndarray:
    return np.linalg.svd(m, compute_uv=False)[:, -1] if m.shape[1] else np.full(m.shape[0], np.inf)


def _phase_matrices(fam: _Family, omega: np.ndarray, phases: np.ndarray) -> np.ndarray:
    """i omega I - A0 - sum_F A_k e^{-i omega h_k} - sum_L A_k e^{-i phase_k}."""
    m = 1j * omega[:, None, None] * np.eye(fam.n) - fam.A0
    if fam.fh.size:
        m -= np.einsum("kj,jab->kab", np.exp(-1j * np.multiply.outer(omega, fam.fh)), fam.FA)
    if fam.lh.size:
        m -= np.einsum("kj,jab->kab", np.exp(-1j * phases), fam.LA)
    return m


def _fixed_lipschitz(fam: _Family) -> float:
    return 1.0 + float(np.sum(fam.fh * fam.fnorm))


def _phase_crossings(fam: _Family) -> List[Tuple[float, float]]:
    """(omega, theta) zeros for a rational ray with delayed fixed terms, step 3b."""
    assert fam.ratio is not None
    d, p = fam.ratio
    lw = _fixed_lipschitz(fam)
    lt = float(np.sum(p * fam.lnorm))

    def evaluate(x: np.ndarray) -> np.ndarray:
        return _sigma_min(_phase_matrices(fam, x[:, 0], np.multiply.outer(x[:, 1], p)))

    def lipschitz(upper: np.ndarray) -> np.ndarray:
        return np.broadcast_to(np.array([lw, lt]), upper.shape)

    def refine(x: np.ndarray) -> Optional[np.ndarray]:
        if x[0] <= 0.0:
            return None
        theta = x[1] if x[1] > 0.0 else x[1] + 2 * math.pi
        r = fam.refine(float(x[0]), theta / (x[0] * d))
        if r is None:
            return None
        return np.array([r[0], (r[0] * r[1] * d) % (2 * math.pi)])

    found = _exclusion(fam, np.array([0.0, 0.0]), np.array([fam.W, 2 * math.pi]), evaluate, lipschitz, refine)
    assert found is not None
    return [(float(x[0]), float(x[1])) for x in found]


def _ray_crossings(fam: _Family, tau_lo: float, tau_hi: float) -> List[Tuple[float, float]]:
    """(omega, tau) zeros with tau in [tau_lo, tau_hi] for a general ray, step 3c."""
    lw0 = _fixed_lipschitz(fam)
    hl = float(np.sum(fam.lh * fam.lnorm))

    def evaluate(x: np.ndarray) -> np.ndarray:
        return _sigma_min(_phase_matrices(fam, x[:, 0], np.multiply.outer(x[:, 0] * x[:, 1], fam.lh)))

    def lipschitz(upper: np.ndarray) -> np.ndarray:
        return np.stack([lw0 + upper[:, 1] * hl, upper[:, 0] * hl], axis=1)

    def refine(x: np.ndarray) -> Optional[np.ndarray]:
        r = fam.refine(float(x[0]), float(x[1]))
        return None if r is None else np.array(r)

    found = _exclusion(fam, np.array([0.0, tau_lo]), np.array([fam.W, tau_hi]), evaluate, lipschitz, refine)
    assert found is not None
    return [(float(x[0]), float(x[1])) for x in found if x[0] > 0.0 and tau_lo < x[1] <= tau_hi]


def _torus_free(fam: _Family) -> bool:
    """Whether det M(i omega) != 0 for all omega in [0, W] and all phases of the listed terms.

    A sufficient condition for no crossing along any ray: proven by exclusion
    over (omega, theta_1, ..., theta_q), q the number of distinct listed delays.
    """
    q = fam.lh.size
    lw = _fixed_lipschitz(fam)

    def evaluate(x: np.ndarray) -> np.ndarray:
        return _sigma_min(_phase_matrices(fam, x[:, 0], x[:, 1:]))

    def lipschitz(upper: np.ndarray) -> np.ndarray:
        return np.broadcast_to(np.concatenate([[lw], fam.lnorm]), upper.shape)

    lo = np.zeros(q + 1)
    hi = np.concatenate([[fam.W], np.full(q, 2 * math.pi)])
    return _exclusion(fam, lo, hi, evaluate, lipschitz, None, PROOF_SMALL) is not None


def _frequencies(fam: _Family) -> List[Tuple[float, float]]:
    """Refined (omega, tau_0) for rays a and b: tau_0 the first crossing delay of each frequency."""
    assert fam.ratio is not None
    d, _ = fam.ratio
    if fam.kind == "exact":
        candidates = _exact_candidates(fam)
    else:
        candidates = _phase_crossings(fam)
    out: List[Tuple[float, float]] = []
    seen: List[Tuple[float, float]] = []
    for omega, theta in candidates:
        if omega <= 0.0:
            continue
        theta = theta % (2 * math.pi)
        # K(z) has z and 1/conj(z) as eigenvalues, which coincide on the
        # circle: the same candidate usually comes twice.
        if any(abs(omega - w) <= 1e-7 * max(1.0, omega) and abs(theta - t) <= 1e-7 for w, t in seen):
            continue
        seen.append((omega, theta))
        if theta <= 1e-14:
            theta = 2 * math.pi
        r = fam.refine(omega, theta / (omega * d))
        if r is None or r[0] <= AXIS * 1e-6 * fam.W:
            continue
        w, t = r
        period = 2 * math.pi / (w * d)
        t = t % period
        if t <= 1e-12 * period:
            t += period
        if all(abs(w - w2) > MERGE * max(1.0, w) or abs(t - t2) > MERGE * max(1.0, t) for w2, t2 in out):
            out.append((w, t))
    return out


def _crossings(fam: _Family, tau_max: float) -> List[Tuple[float, float]]:
    """Every refined crossing (omega, tau) with tau in (0, tau_max], sorted by tau."""
    if fam.n == 0 or fam.lh.size == 0 or fam.W == 0.0:
        return []
    if fam.ratio is not None:
        d, _ = fam.ratio
        out: List[Tuple[float, float]] = []
        for w, t0 in _frequencies(fam):
            period = 2 * math.pi / (w * d)
            if (tau_max - t0) / period > MAX_CROSSINGS:
                raise LimitError("more than %d crossings up to tau = %r" % (MAX_CROSSINGS, tau_max), Reason.SEARCH_LIMIT)
            j = np.arange(int(math.floor((tau_max - t0) / period)) + 1) if t0 <= tau_max else np.zeros(0)
            out.extend((w, float(t0 + k * period)) for k in j if t0 + k * period <= tau_max)
    else:
        out = _ray_crossings(fam, 0.0, tau_max)
    return sorted(out, key=lambda x: (x[1], x[0]))


# -- direction and multiplicity -------------------------------------------------------


def _square_count(ch: Characteristic, x0: float, x1: float, y0: float, y1: float) -> Optional[int]:
    c = (complex(x0, y0), complex(x1, y0), complex(x1, y1), complex(x0, y1))
    a = np.array(c)
    b = np.array(c[1:] + c[:1])
    values, ok = arg_changes(ch, a, b, math.inf, Budget())
    return whole_turns(float(values.sum())) if ok.all() else None


def _describe(fam: _Family, omega: float, tau: float) -> CriticalDelay:
    ch = fam.characteristic_at(tau)
    w = SQUARE * max(1.0, omega)
    count = None
    for _ in range(4):
        count = _square_count(ch, -w, w, omega - w, omega + w)
        if count is not None:
            break
        w *= 0.61
    mult = 2 * count if count is not None else 2
    m, _, _ = fam.matrices(np.array([omega]), np.array([tau]))
    uu, _, vh = np.linalg.svd(m[0])
    rate = fam.derivative(omega, tau, uu[:, -1], vh[-1].conj())
    if count == 1 and abs(rate.real) > DIRECTION_TOL * abs(rate):
        return CriticalDelay(tau, omega, 1 if rate.real > 0 else -1, mult)
    # Degenerate: the roots right of the axis in the square, just before and
    # after.  The roots move by about |rate| step; they must leave the axis by
    # more than the distance at which det M is at rounding level near a
    # multiple root, and stay inside the square.
    direction = 0
    speed = abs(rate) if math.isfinite(abs(rate)) and abs(rate) > 0 else w / tau
    for fraction in (0.01, 0.1, 0.3):
        step = min(fraction * w / speed, 1e-3 * tau)
        before = _square_count(fam.characteristic_at(tau - step), 0.0, w, omega - w, omega + w)
        after = _square_count(fam.characteristic_at(tau + step), 0.0, w, omega - w, omega + w)
        if before is not None and after is not None:
            direction = 0 if after == before else (1 if after > before else -1)
            break
    return CriticalDelay(tau, omega, direction, mult)


# -- public functions -------------------------------------------------------------------


def _check_tau_max(tau_max: object) -> float:
    if isinstance(tau_max, bool) or not isinstance(tau_max, (int, float, np.floating, np.integer)):
        raise TypeError("tau_max must be a real number, got %r" % (tau_max,))
    value = float(tau_max)
    if not (math.isfinite(value) and value > 0.0):
        raise ValueError("tau_max must be finite and > 0, got %r" % (tau_max,))
    return value


def _warn_zero_root(stacklevel: int) -> None:
    warnings.warn(
        "det(sum_k A_k) = 0: s = 0 is a characteristic root for every delay, so system(tau) "
        "is asymptotically stable for no tau",
        VarnelWarning,
        stacklevel=stacklevel,
    )


def _warn_every_delay(omega: float, stacklevel: int) -> None:
    warnings.warn(
        "i omega with omega = %.17g is a characteristic root for every delay, so system(tau) "
        "is asymptotically stable for no tau" % omega,
        VarnelWarning,
        stacklevel=stacklevel,
    )


def critical_delays(
    system: "pyvarnel.quor", tau_max: float, terms: Optional[Sequence[int]] = None
) -> List[CriticalDelay]:
    """Every delay in (0, tau_max] at which system(tau) has a root on the imaginary axis.

    system(tau) is the system with the delay of every listed term k replaced
    by tau h_k, h_k its stored delay; the other terms keep theirs.

    Parameters
    ----------
    system : pyvarnel.quor
        The delay system.
    tau_max : float
        The largest delay parameter searched; finite and > 0.
    terms : sequence of int, optional
        Indices of the terms whose delays scale with tau; by default every
        term whose stored delay is not 0.

    Returns
    -------
    list of CriticalDelay
        Sorted by tau (then omega).  Each root i omega, omega > 0, with its
        direction (+1 into Re s > 0 as tau grows, -1 out, 0 touching) and
        multiplicity (a simple conjugate pair counts 2).  A root at s = 0 for
        every tau is not listed; a VarnelWarning says so.

    Raises
    ------
    ValueError
        tau_max not finite or <= 0; a listed term with stored delay 0, out of
        range or repeated; and what pyvarnel.roots raises for a bad system.
    TypeError
        tau_max or a term index of the wrong type, or a bad system type.
    LimitError
        A search limit was reached; no answer is guessed.

    Examples
    --------
    x'(t) = -x(t - tau): a root crosses at omega = 1 when tau = pi/2.

    >>> import numpy as np, pyvarnel, varnel
    >>> system = pyvarnel.quor([np.array([[-1.0]])], [1.0])
    >>> [(round(c.tau, 12), round(c.omega, 12), c.direction, c.multiplicity)
    ...  for c in varnel.critical_delays(system, 5.0)]
    [(1.570796326795, 1.0, 1, 2)]
    """
    tau_max = _check_tau_max(tau_max)
    fam = _Family(system, terms)
    if fam.zero_root():
        _warn_zero_root(3)
    try:
        crossings = _crossings(fam, tau_max)
    except _EveryDelay as every:
        raise LimitError(
            "i omega with omega = %.17g is a characteristic root for every delay, so every tau is "
            "critical; the crossings of other roots are not searched" % every.omega,
            Reason.EVERY_DELAY,
        ) from None
    return [_describe(fam, w, t) for w, t in crossings]


def _unstable(fam: _Family, tau: float) -> int:
    """count_roots(system(tau), 0): the roots with Re s >= 0, with multiplicity."""
    from . import count_roots  # the package's public count; imported late, the package imports this module

    return count_roots(fam.system_at(tau), 0.0)


def stability_intervals(
    system: "pyvarnel.quor", tau_max: float, terms: Optional[Sequence[int]] = None
) -> List[Tuple[float, float]]:
    """The open intervals of tau in [0, tau_max] on which system(tau) is asymptotically stable.

    Parameters
    ----------
    system : pyvarnel.quor
        The delay system.
    tau_max : float
        The end of the range; finite and > 0.
    terms : sequence of int, optional
        The terms whose delays scale with tau (see critical_delays).

    Returns
    -------
    list of (float, float)
        Disjoint open intervals (lo, hi), increasing; lo = 0.0 when the
        system is stable for small tau > 0, and the last hi = tau_max when it
        is still stable there.  Each is confirmed by count_roots at its
        midpoint.  [] with a VarnelWarning when s = 0 is a root for every tau.

    Raises
    ------
    ValueError, TypeError
        As critical_delays.
    LimitError
        A search limit was reached, or the counts between the crossings do
        not agree with the crossings' directions.

    Examples
    --------
    x'(t) = -x(t) - 2 x(t - tau) is stable up to tau = 2 pi / (3 sqrt 3).

    >>> import numpy as np, pyvarnel, varnel
    >>> system = pyvarnel.quor([np.array([[-1.0]]), np.array([[-2.0]])], [0.0, 1.0])
    >>> [(lo, round(hi, 12)) for lo, hi in varnel.stability_intervals(system, 3.0)]
    [(0.0, 1.209199576156)]
    """
    tau_max = _check_tau_max(tau_max)
    fam = _Family(system, terms)
    if fam.zero_root():
        _warn_zero_root(3)
        return []
    if fam.n == 0:
        return [(0.0, tau_max)]
    try:
        crossings = _crossings(fam, tau_max)
    except _EveryDelay as every:
        _warn_every_delay(every.omega, 3)
        return []
    records = [_describe(fam, w, t) for w, t in crossings]
    # Cut points: the distinct crossing delays.
    cuts: List[float] = []
    change: List[int] = []
    for rec in records:
        if cuts and abs(rec.tau - cuts[-1]) <= MERGE * max(1.0, rec.tau):
            change[-1] += rec.direction * rec.multiplicity
        else:
            cuts.append(rec.tau)
            change.append(rec.direction * rec.multiplicity)
    ends = [0.0] + cuts + ([tau_max] if not cuts or cuts[-1] < tau_max else [])
    intervals: List[Tuple[float, float]] = []
    previous: Optional[int] = None
    for i, (lo, hi) in enumerate(zip(ends[:-1], ends[1:])):
        count = _unstable(fam, 0.5 * (lo + hi))
        if previous is not None and count - previous != change[i - 1]:
            raise LimitError(
                "the number of roots with Re s >= 0 changes from %d to %d at tau = %r, but the crossings "
                "there account for %+d; the intervals cannot be trusted" % (previous, count, lo, change[i - 1]),
                Reason.INCOMPLETE,
            )
        previous = count
        if count == 0:
            intervals.append((lo, hi))
    return intervals


def delay_margin(system: "pyvarnel.quor", terms: Optional[Sequence[int]] = None) -> float:
    """The largest tau_bar such that system(tau) is asymptotically stable for every tau in (0, tau_bar).

    Parameters
    ----------
    system : pyvarnel.quor
        The delay system.
    terms : sequence of int, optional
        The terms whose delays scale with tau (see critical_delays).

    Returns
    -------
    float
        The first crossing delay; 0.0 when the system is not stable for small
        tau > 0 (also, with a VarnelWarning, when s = 0 is a root for every
        tau); math.inf when it is stable for every tau > 0, which is proven:
        no crossing frequency exists.

    Raises
    ------
    ValueError, TypeError
        As critical_delays.
    LimitError
        A search limit was reached; for rays with irrational delay ratios,
        also when no crossing is found up to a large tau and delay
        independence cannot be proven.

    Examples
    --------
    >>> import numpy as np, pyvarnel, varnel
    >>> round(varnel.delay_margin(pyvarnel.quor([np.array([[-1.0]])], [1.0])), 12)
    1.570796326795
    >>> varnel.delay_margin(pyvarnel.quor([np.array([[-2.0]]), np.array([[1.0]])], [0.0, 1.0]))
    inf
    """
    fam = _Family(system, terms)
    if fam.zero_root():
        _warn_zero_root(3)
        return 0.0
    if fam.n == 0:
        return math.inf
    if fam.lh.size == 0 or fam.W == 0.0:
        return math.inf if _unstable(fam, 1.0) == 0 else 0.0
    if fam.ratio is not None:
        try:
            first = min((t for _, t in _frequencies(fam)), default=math.inf)
        except _EveryDelay as every:
            _warn_every_delay(every.omega, 3)
            return 0.0
    else:
        first = _first_ray_crossing(fam)
    probe = 0.5 * first if math.isfinite(first) else 1.0
    return first if _unstable(fam, probe) == 0 else 0.0


def _first_ray_crossing(fam: _Family) -> float:
    """The first crossing delay along a general ray, or inf when none is proven to exist."""
    if _torus_free(fam):
        return math.inf
    # Windows of growing tau; the unit is the time the slowest listed phase
    # needs to turn once at the largest frequency.
    unit = 2 * math.pi / (fam.W * float(fam.lh.min()))
    lo, hi = 0.0, unit
    for _ in range(12):
        found = _ray_crossings(fam, lo, hi)
        if found:
            return min(t for _, t in found)
        lo, hi = hi, 2 * hi
    raise LimitError(
        "no crossing up to tau = %r along this ray, and delay independence could not be proven "
        "(the characteristic matrix is singular for some frequency and phases)" % lo,
        Reason.SEARCH_LIMIT,
    )
