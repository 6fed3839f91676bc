"""The crossings (omega, tau) of the imaginary axis along the family, by the kind of ray.

A crossing is a pair (omega, tau), omega > 0, tau > 0, with
det M(i omega; tau) = 0; omega <= W (see _family).

1. Rational ray, fixed terms undelayed ("exact"): the candidates
   (omega, theta) of the eigenvalue problem of _rational, each refined by
   Newton's method.
2. Rational ray with delayed fixed terms ("phase"): the same unknowns
   (omega, theta), theta = omega tau d mod 2 pi, in the bounded box
   [0, W] x [0, 2 pi], by the exclusion search.  There the listed term j
   has the phase theta p_j, and
   ||dM/domega|| <= 1 + sum_F h_k ||A_k||, ||dM/dtheta|| <= sum_L p_k ||A_k||.
3. Along a rational ray the crossing delays of a frequency are
   tau_j = tau_0 + j 2 pi / (omega d), j = 0, 1, ...: one refinement serves all.
4. Other rays ("ray"): the unknowns (omega, tau) in [0, W] x [tau_lo, tau_hi]
   by the exclusion search, with ||dM/domega|| <= 1 + sum_F h_k ||A_k||
   + tau sum_L c_k ||A_k|| and ||dM/dtau|| <= omega sum_L c_k ||A_k||.
5. The margin along an irrational ray: no crossing for any tau is proven
   when det M(i omega) != 0 for every omega in [0, W] and every phase of the
   listed terms, by the exclusion search (without refinement) on the torus
   (omega, theta_1, ..., theta_q) of independent phases, q the number of
   distinct listed ratios, giving up at boxes of PROOF_SMALL.  If that
   fails, windows of tau of doubling length (the first one the time the
   slowest listed phase needs to turn once at the largest frequency) are
   searched for the first crossing, up to MAX_WINDOWS of them.
"""

from __future__ import annotations

import math
from typing import List, Optional, Tuple

import numpy as np

from .._errors import LimitError, Reason
from ._exclusion import exclusion
from ._family import Family, add_first_crossing, same_crossing, sigma_min
from ._rational import AXIS, exact_candidates
from ._refine import refine

PROOF_SMALL = 1e-3  # a proof of absence gives up at a box this small that it cannot exclude
MAX_CROSSINGS = 100_000  # crossings one call may list
MAX_WINDOWS = 12  # windows of doubling length searched for the first crossing of an irrational ray
ZERO_FREQUENCY = 1e-6 * AXIS  # refined frequencies below this times W are s = 0, never a crossing
THETA_WRAP = 1e-14  # a candidate phase below this is 2 pi: a crossing delay is > 0
TWO_PI = 2 * math.pi


def fixed_lipschitz(fam: Family) -> float:
    """A bound of ||d M_F(i omega) / d omega||: 1 + sum_F h_k ||A_k||."""
    return 1.0 + float(np.sum(fam.fh * fam.fnorm))


def phase_crossings(fam: Family) -> List[Tuple[float, float]]:
    """(omega, theta) zeros for a rational ray with delayed fixed terms, step 2."""
    assert fam.ratio is not None
    d, p = fam.ratio
    lw = fixed_lipschitz(fam)
    lt = float(np.sum(p * fam.lnorm))

    def evaluate(x: np.ndarray) -> np.ndarray:
        return sigma_min(fam.phase_matrices(x[:, 0], np.multiply.outer(x[:, 1], p)))

    def lipschitz(upper: np.ndarray) -> np.ndarray:
        return np.broadcast_to(np.array([lw, lt]), upper.shape)

    def refined(x: np.ndarray) -> Optional[np.ndarray]:
        if x[0] <= 0.0:
            return None
        theta = x[1] if x[1] > 0.0 else x[1] + TWO_PI
        r = refine(fam, float(x[0]), theta / (x[0] * d))
        if r is None:
            return None
        return np.array([r[0], (r[0] * r[1] * d) % TWO_PI])

    found = exclusion(fam.n, fam.W, np.array([0.0, 0.0]), np.array([fam.W, TWO_PI]), evaluate, lipschitz, refined)
    assert found is not None
    return [(float(x[0]), float(x[1])) for x in found]


def ray_crossings(fam: Family, tau_lo: float, tau_hi: float) -> List[Tuple[float, float]]:
    """(omega, tau) zeros with tau in [tau_lo, tau_hi] for a general ray, step 4."""
    lw0 = fixed_lipschitz(fam)
    hl = float(np.sum(fam.lh * fam.lnorm))

    def evaluate(x: np.ndarray) -> np.ndarray:
        return sigma_min(fam.phase_matrices(x[:, 0], np.multiply.outer(x[:, 0] * x[:, 1], fam.lh)))

    def lipschitz(upper: np.ndarray) -> np.ndarray:
        return np.stack([lw0 + upper[:, 1] * hl, upper[:, 0] * hl], axis=1)

    def refined(x: np.ndarray) -> Optional[np.ndarray]:
        r = refine(fam, float(x[0]), float(x[1]))
        return None if r is None else np.array(r)

    found = exclusion(fam.n, fam.W, np.array([0.0, tau_lo]), np.array([fam.W, tau_hi]), evaluate, lipschitz, refined)
    assert found is not None
    return [(float(x[0]), float(x[1])) for x in found if x[0] > 0.0 and tau_lo < x[1] <= tau_hi]


def torus_free(fam: Family) -> bool:
    """Whether det M(i omega) != 0 for all omega in [0, W] and all phases of the listed terms, step 5.

    A sufficient condition for no crossing along any ray.
    """
    q = fam.lh.size
    lw = fixed_lipschitz(fam)

    def evaluate(x: np.ndarray) -> np.ndarray:
        return sigma_min(fam.phase_matrices(x[:, 0], x[:, 1:]))

    def lipschitz(upper: np.ndarray) -> np.ndarray:
        return np.broadcast_to(np.concatenate([[lw], fam.lnorm]), upper.shape)

    lo = np.zeros(q + 1)
    hi = np.concatenate([[fam.W], np.full(q, TWO_PI)])
    return exclusion(fam.n, fam.W, lo, hi, evaluate, lipschitz, None, PROOF_SMALL) is not None


def frequencies(fam: Family) -> List[Tuple[float, float]]:
    """Refined (omega, tau_0) for rays 1 and 2: tau_0 the first crossing delay of each frequency."""
    assert fam.ratio is not None
    d, p = fam.ratio
    if fam.kind == "exact":
        candidates = exact_candidates(fam.A0, fam.LA, p, fam.W)
    else:
        candidates = phase_crossings(fam)
    out: List[Tuple[float, float]] = []
    seen: List[Tuple[float, float]] = []
    for omega, theta in candidates:
        if omega <= 0.0:
            continue
        theta = theta % TWO_PI
        # K(z) has z and 1/conj(z) as eigenvalues, which coincide on the
        # circle: the same candidate usually comes twice.
        if any(same_crossing((omega, theta), x) for x in seen):
            continue
        seen.append((omega, theta))
        if theta <= THETA_WRAP:
            theta = TWO_PI
        r = refine(fam, omega, theta / (omega * d))
        if r is None or r[0] <= ZERO_FREQUENCY * fam.W:
            continue
        add_first_crossing(out, r[0], r[1], d)
    return out


def crossings(fam: Family, tau_max: float) -> List[Tuple[float, float]]:
    """Every refined crossing (omega, tau) with tau in (0, tau_max], sorted by tau."""
    if fam.n == 0 or fam.lh.size == 0 or fam.W == 0.0:
        return []
    if fam.ratio is not None:
        d, _ = fam.ratio
        out: List[Tuple[float, float]] = []
        for w, t0 in frequencies(fam):
            period = TWO_PI / (w * d)
            if (tau_max - t0) / period > MAX_CROSSINGS:
                raise LimitError(
                    "more than %d crossings up to tau = %r" % (MAX_CROSSINGS, tau_max), Reason.SEARCH_LIMIT
                )
            j = np.arange(int(math.floor((tau_max - t0) / period)) + 1) if t0 <= tau_max else np.zeros(0)
            out.extend((w, float(t0 + k * period)) for k in j if t0 + k * period <= tau_max)
    else:
        out = ray_crossings(fam, 0.0, tau_max)
    return sorted(out, key=lambda x: (x[1], x[0]))


def first_ray_crossing(fam: Family) -> float:
    """The first crossing delay along a general ray, or inf when none is proven to exist, step 5."""
    if torus_free(fam):
        return math.inf
    unit = TWO_PI / (fam.W * float(fam.lh.min()))
    lo, hi = 0.0, unit
    for _ in range(MAX_WINDOWS):
        found = ray_crossings(fam, lo, hi)
        if found:
            return min(t for _, t in found)
        lo, hi = hi, 2 * hi
    raise LimitError(
        "no crossing up to tau = %r along this ray, and delay independence could not be proven "
        "(the characteristic matrix is singular for some frequency and phases)" % lo,
        Reason.SEARCH_LIMIT,
    )
