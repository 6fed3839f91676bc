"""Bounds on where characteristic roots can lie, from the norms of the terms.

A root s with unit vector v satisfies s v = sum_k A_k exp(-s h_k) v, and
|exp(-s h_k)| = exp(-Re s h_k).  Hence, with a = Re s,

    |s| <= D(a) = sum_k ||A_k|| exp(-a h_k),

and for every root with Re s >= r (D decreases in a for h_k >= 0, but the
bound must hold for roots of either sign of Re s, so exp(-a h_k) <=
exp(max(0, -r) h_k)):

    |s| <= R(r) = sum_k ||A_k|| exp(max(0, -r) h_k).

Any norm that bounds the spectral norm serves (the 2-norm for dense
systems, ||A||_1 ||A||_inf estimates for large sparse ones).  R(r) is +inf
when it overflows; callers decide what that means for them.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt


def delay_sum(norms: npt.ArrayLike, delays: npt.ArrayLike, a: float) -> float:
    """D(a) = sum_k norms_k exp(-a h_k) (+inf on overflow)."""
    norms = np.asarray(norms, dtype=float)
    if norms.size == 0:
        return 0.0
    with np.errstate(over="ignore", invalid="ignore"):  # inf times 0: NaN, which fails every comparison
        return float(np.sum(norms * np.exp(-a * np.asarray(delays, dtype=float))))


def root_radius(norms: npt.ArrayLike, delays: npt.ArrayLike, r: float) -> float:
    """R(r) = sum_k norms_k exp(max(0, -r) h_k): every root with Re s >= r has |s| <= R(r)."""
    return delay_sum(norms, delays, min(0.0, r))
