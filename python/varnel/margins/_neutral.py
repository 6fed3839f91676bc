"""Delay margins and stability intervals of a neutral system along one loop delay.

The family.  For x'(t) - sum_j B_j x'(t - tau_j) = sum_k A_k x(t - h_k) every
delay moves: system(tau) has the delays c tau, where c are the stored
delays divided by the largest of them (A-delays and B-delays alike), so the
ratios stay and tau is the largest delay, in the system's unit of time;
undelayed A terms stay undelayed.  The ratios must form a rational ray,
c = d p with positive integers p <= MAX_DEGREE (as in _rational); with
z = e^{-i omega tau d},

    M(i omega; tau) = i omega E(z) - A(z),
    E(z) = I - sum_j B_j z^{p_j},   A(z) = sum_k A_k z^{p_k}  (p_k = 0 undelayed).

1. The neutral part never crosses.  The roots of det E(e^{-s tau d}) = 0 are
   those at tau = 1 divided by tau, so c_D(tau) = c_D(1) / tau keeps its
   sign (one B term: ln rho(B) / tau).  c_D >= 0: infinitely many roots at or
   right of the axis for every tau, so delay_margin is 0.0 and
   stability_intervals is [] (a VarnelWarning says why).  c_D < 0: the
   bound of the neutral count right of Re s = 0 (_neutral_roots) does not
   depend on tau (e^{-0 tau} = 1), so the roots with Re s >= 0 stay in one
   disc, and their number changes only where a root crosses the axis at a
   finite i omega.
2. Crossing frequencies.  At a crossing A(z) v = i omega E(z) v, and on
   |z| = 1 (real matrices) A(1/z) w = -i omega E(1/z) w with w = conj v, so
   K(z) = z^P (A(z) (x) E(1/z) + E(z) (x) A(1/z)) (P = max p) is singular:
   every crossing gives a unimodular eigenvalue z of the matrix polynomial K
   (degree 2P, n^2 x n^2 coefficients), found from its companion pencil by
   the QZ algorithm (scipy.linalg.eigvals; infinite eigenvalues of a
   singular leading coefficient are never unimodular).  For each candidate
   z (| |z| - 1 | <= UNIMODULAR) the generalised eigenvalues lambda of
   (A(z), E(z)) near the imaginary axis give omega = |Im lambda| and the
   phase theta = -arg z (conj z for Im lambda < 0).  No crossing is missed;
   the tolerances only admit extra candidates, which step 3 rejects.
3. Refinement: Newton's method on det M(i omega; tau) = 0 in the two real
   unknowns (omega, tau), with d/domega = i trace(M^{-1} M_s) and
   d/dtau = trace(M^{-1} M_tau), M_tau = (s / tau)(M_s - E), from
   tau = theta / (omega d); a candidate that does not converge to omega > 0
   is dropped.  A frequency crosses at tau_0 + 2 pi j / (omega d), j >= 0.
4. Intervals: the crossing delays cut (0, tau_max] into pieces on which the
   count of roots with Re s >= 0 is constant (step 1); the neutral count at
   each midpoint decides, and is the certificate.  The margin is the first
   crossing delay when the count at half of it is 0, else 0.0; inf when no
   frequency crosses and the count at tau = 1 is 0.
5. s = 0 a root for every tau (det sum_k A_k = 0): [] and 0.0 with a
   VarnelWarning.  K(z) singular for every z (no candidates can be had) or
   an irrational ray: LimitError (search_limit).
"""

from __future__ import annotations

import math
import warnings
from typing import List, Optional, Tuple

import numpy as np

from .._difference import abscissa
from .._errors import LimitError, Reason, VarnelWarning
from .._merge import merge_tolerance
from .._neutral import count_roots
from .._neutral_roots import NeutralCharacteristic
from .._neutral_system import NeutralSystem
from ._family import add_first_crossing, sigma_min
from ._rational import rational_ray

UNIMODULAR = 1e-4  # | |z| - 1 | below this: a candidate of K(z)
AXIS = 1e-3  # |Re lambda| below this times the size of the pencil: a candidate frequency
SINGULAR = 1e-10  # sigma_min of the companion pencil at random z below this times its norm: K singular
NEWTON_STEPS = 50
NEWTON_RTOL = 1e-14
ZERO_ROOT = 8.0  # sigma_min(sum_k A_k) below this times n eps sum ||A_k||: s = 0 a root for every tau
TWO_PI = 2.0 * math.pi
WRAP = 1e-12  # a first delay below this times the period is the end of the previous period
MAX_CROSSINGS = 100_000  # crossings one call may list


class NeutralFamily:
    """The ray of a neutral system: ratios of every delay, their integers p and the coefficients of E and A."""

    def __init__(self, system: NeutralSystem) -> None:
        self.system = system
        self.n = system.n
        a, h = np.asarray(system.matrices, dtype=float), system.delays
        b, tb = np.asarray(system.neutral_matrices, dtype=float).reshape(-1, self.n, self.n), system.neutral_delays
        self.a, self.h, self.b, self.tb = a, h, b, tb
        every = np.concatenate([h[h > 0.0], tb])
        self.unit = float(every.max()) if every.size else 1.0
        self.ratio = rational_ray(every / self.unit) if every.size else None
        self.delayless = every.size == 0

    def system_at(self, tau: float) -> NeutralSystem:
        k = tau / self.unit
        return NeutralSystem(list(self.a), list(self.h * k), list(self.b), list(self.tb * k))

    def c_d(self) -> float:
        """c_D of system(1): its sign is that of c_D(tau) for every tau."""
        return abscissa(list(self.b), self.tb / self.unit, self.n)

    def zero_root(self) -> bool:
        total = self.a.sum(axis=0)
        scale = float(sum(np.linalg.norm(x, 2) for x in self.a))
        sigma = np.linalg.svd(total, compute_uv=False)[-1] if self.n else 1.0
        return bool(sigma <= ZERO_ROOT * self.n * np.finfo(float).eps * max(scale, 1e-300))

    def unstable(self, tau: float) -> int:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", VarnelWarning)
            return count_roots(self.system_at(tau), 0.0)

    def coefficients(self) -> Tuple[np.ndarray, np.ndarray, float]:
        """(Ec, Ac, d): E(z) = sum_i Ec[i] z^i, A(z) = sum_i Ac[i] z^i, the ray's step d."""
        assert self.ratio is not None
        d, p = self.ratio
        n = self.n
        P = int(p.max())
        ec, ac = np.zeros((P + 1, n, n)), np.zeros((P + 1, n, n))
        ec[0] = np.eye(n)
        pa = iter(p[: int(np.count_nonzero(self.h > 0.0))])
        for x, hk in zip(self.a, self.h):
            ac[next(pa) if hk > 0.0 else 0] += x
        for x, pj in zip(self.b, p[int(np.count_nonzero(self.h > 0.0)):]):
            ec[pj] -= x
        return ec, ac, d


def _candidates(ec: np.ndarray, ac: np.ndarray) -> List[Tuple[float, float]]:
    """(omega, theta) candidates from the unimodular eigenvalues of K(z), step 2."""
    import scipy.linalg  # type: ignore[import-untyped]

    P = ec.shape[0] - 1
    n = ec.shape[1]
    N = n * n
    D = np.zeros((2 * P + 1, N, N))
    for i in range(P + 1):
        for j in range(P + 1):
            D[P + i - j] += np.kron(ac[i], ec[j]) + np.kron(ec[i], ac[j])
    size = 2 * P * N
    lhs, rhs = np.zeros((size, size)), np.eye(size)
    for i in range(2 * P - 1):
        lhs[i * N:(i + 1) * N, (i + 1) * N:(i + 2) * N] = np.eye(N)
    for i in range(2 * P):
        lhs[(2 * P - 1) * N:, i * N:(i + 1) * N] = -D[i]
    rhs[(2 * P - 1) * N:, (2 * P - 1) * N:] = D[2 * P]
    probe = complex(math.cos(0.7), math.sin(0.7)) * 1.3
    pencil = lhs - probe * rhs
    if np.linalg.svd(pencil, compute_uv=False)[-1] <= SINGULAR * max(np.linalg.norm(pencil, 2), 1e-300):
        raise LimitError(
            "the eigenvalue problem of the crossing frequencies is singular: det M(i omega; tau) cannot be "
            "reduced to finitely many frequencies", Reason.SEARCH_LIMIT)
    alpha, beta = scipy.linalg.eigvals(lhs, rhs, homogeneous_eigvals=True)
    keep = np.abs(beta) > 0.0
    z = alpha[keep] / beta[keep]
    z = z[np.abs(np.abs(z) - 1.0) <= UNIMODULAR]
    out: List[Tuple[float, float]] = []
    for zz in z / np.abs(z) if z.size else z:
        az = sum(ac[i] * zz**i for i in range(P + 1))
        ez = sum(ec[i] * zz**i for i in range(P + 1))
        size_az = max(float(np.linalg.norm(az, 2)), 1e-300)
        a_l, b_l = scipy.linalg.eigvals(az, ez, homogeneous_eigvals=True)
        for x, y in zip(a_l, b_l):
            if abs(y) == 0.0:
                continue
            lam = x / y
            if abs(lam.real) <= AXIS * max(size_az, abs(lam)) and lam.imag != 0.0:
                omega, zeta = (lam.imag, zz) if lam.imag > 0 else (-lam.imag, zz.conjugate())
                out.append((float(omega), float(-np.angle(zeta)) % TWO_PI))
    return out


def _refine(fam: NeutralFamily, omega: float, tau: float) -> Optional[Tuple[float, float]]:
    """Newton's method on det M(i omega; tau) = 0 in (omega, tau), step 3."""
    for _ in range(NEWTON_STEPS):
        if not (omega > 0.0 and tau > 0.0):
            return None
        k = tau / fam.unit
        ch = NeutralCharacteristic(list(fam.a), fam.h * k, list(fam.b), fam.tb * k)
        s = 1j * omega
        m, dm = ch.matrices(np.array([s]))
        m, dm = m[0], dm[0]
        e = np.eye(fam.n) - np.einsum("j,jik->ik", np.exp(-s * fam.tb * k), fam.b) if fam.b.size else np.eye(fam.n)
        try:
            g_s = np.trace(np.linalg.solve(m, dm))
            g_t = np.trace(np.linalg.solve(m, (s / tau) * (dm - e)))
        except np.linalg.LinAlgError:
            return omega, tau
        if not (np.isfinite(g_s) and np.isfinite(g_t)):
            return omega, tau
        # 1 + (i g_s) d_omega + g_t d_tau = 0, real and imaginary parts.
        jac = np.array([[(1j * g_s).real, g_t.real], [(1j * g_s).imag, g_t.imag]])
        try:
            step = np.linalg.solve(jac, np.array([-1.0, 0.0]))
        except np.linalg.LinAlgError:
            return None
        omega, tau = omega + float(step[0]), tau + float(step[1])
        if abs(step[0]) <= NEWTON_RTOL * omega and abs(step[1]) <= NEWTON_RTOL * tau:
            break
    else:
        return None
    if not (omega > 0.0 and tau > 0.0):
        return None
    k = tau / fam.unit
    ch = NeutralCharacteristic(list(fam.a), fam.h * k, list(fam.b), fam.tb * k)
    m, _ = ch.matrices(np.array([1j * omega]))
    scale = float(ch.scale(np.array([1j * omega]))[0])
    if sigma_min(m)[0] > 1e-8 * max(scale, 1e-300):
        return None
    return omega, tau


def frequencies(fam: NeutralFamily) -> List[Tuple[float, float]]:
    """Refined (omega, tau_0): each crossing frequency with its first crossing delay."""
    if fam.ratio is None:
        raise LimitError(
            "the delays of this neutral system are not in ratios of small integers (at most 8): its crossings "
            "along the ray are not searched", Reason.SEARCH_LIMIT)
    ec, ac, d = fam.coefficients()
    out: List[Tuple[float, float]] = []
    for omega, theta in _candidates(ec, ac):
        if omega <= 0.0:
            continue
        if theta <= WRAP:
            theta = TWO_PI
        r = _refine(fam, omega, theta / (omega * d))
        if r is None:
            continue
        add_first_crossing(out, r[0], r[1], d)
    return out


def _no_tau_is_stable(message: str, stacklevel: int) -> None:
    warnings.warn(message + ", so system(tau) is asymptotically stable for no tau", VarnelWarning,
                  stacklevel=stacklevel)


def _hopeless(fam: NeutralFamily, stacklevel: int) -> bool:
    c_d = fam.c_d()
    if c_d >= 0.0:
        _no_tau_is_stable("the difference abscissa is c_D(tau) = %r / tau >= 0 for every tau: infinitely many "
                          "roots approach Re s = c_D" % c_d, stacklevel + 1)
        return True
    if fam.zero_root():
        _no_tau_is_stable("det(sum_k A_k) = 0: s = 0 is a characteristic root for every delay", stacklevel + 1)
        return True
    return False


def _check_terms(terms: object) -> None:
    if terms is not None:
        raise ValueError(
            "terms is %r: along the delays of a NeutralSystem every delay follows tau (give terms=None)" % (terms,))


def stability_intervals(system: NeutralSystem, tau_max: float, terms: object) -> List[Tuple[float, float]]:
    _check_terms(terms)
    fam = NeutralFamily(system)
    if _hopeless(fam, 4):
        return []
    if fam.delayless:
        return [(0.0, tau_max)] if fam.unstable(1.0) == 0 else []
    found = frequencies(fam)
    d = fam.ratio[0] if fam.ratio is not None else 1.0
    cuts: List[float] = []
    for w, t0 in found:
        period = TWO_PI / (w * d)
        if (tau_max - t0) / period > MAX_CROSSINGS:
            raise LimitError("more than %d crossings up to tau = %r" % (MAX_CROSSINGS, tau_max), Reason.SEARCH_LIMIT)
        cuts.extend(t0 + j * period for j in range(int(max(0.0, (tau_max - t0) / period)) + 2)
                    if t0 + j * period <= tau_max)
    cuts.sort()
    merged: List[float] = []
    for t in cuts:
        if not merged or abs(t - merged[-1]) > merge_tolerance(t, merged[-1]):
            merged.append(t)
    ends = [0.0] + merged + ([tau_max] if not merged or merged[-1] < tau_max else [])
    return [(lo, hi) for lo, hi in zip(ends[:-1], ends[1:]) if fam.unstable(0.5 * (lo + hi)) == 0]


def delay_margin(system: NeutralSystem, terms: object) -> float:
    _check_terms(terms)
    fam = NeutralFamily(system)
    if _hopeless(fam, 4):
        return 0.0
    if fam.delayless:
        return math.inf if fam.unstable(1.0) == 0 else 0.0
    first = min((t for _, t in frequencies(fam)), default=math.inf)
    probe = 0.5 * first if math.isfinite(first) else 1.0
    return first if fam.unstable(probe) == 0 else 0.0
