"""A rigorous bound on the roots with Re s >= r, and the box that holds them.

A root s with unit eigenvector v satisfies s v = sum_k A_k exp(-s h_k) v, so

    |s| <= sum_k ||A_k||_2 exp(-Re s h_k) <= R(r) = sum_k N_k exp(max(0, -r) h_k)

for Re s >= r, with any N_k >= ||A_k||_2.  Two upper bounds of the spectral
norm are computed, both in ball arithmetic from the exact entries, and the
smaller is taken:

    ||A||_2 <= ||A||_F = sqrt(sum_ij a_ij^2),
    ||A||_2 <= sqrt(||A||_1 ||A||_inf).

The bound stored is a float B certainly >= R(r) (float_above of the ball).
Every root with Re s >= r then lies in |s| <= B, so

1. when B < r there is none (no contour needed), else
2. the box [r, X] x [-Y, Y] with X = Y = rho = BOX_MARGIN B (or 1 when
   B = 0) holds all of them strictly inside its right, top and bottom edges
   (|Re s|, |Im s| <= |s| <= B < rho), and the winding number of det M along
   its boundary is their number.

The margin keeps the far edges well away from the roots, where det M(s)
behaves like s^n and few segments suffice.
"""

from __future__ import annotations

import math
from typing import Any, Iterable, Sequence, Tuple

from .._errors import LimitError, Reason
from ._arb import float_above, flint

BOX_MARGIN = 1.25  # rho = BOX_MARGIN * B: the far edges keep |s| >= 1.25 |root|
EMPTY_BOX_RHO = 1.0  # the half-width of the box when B = 0 (M(s) = s I)

Matrix = Tuple[Tuple[float, ...], ...]


def _sum(terms: Iterable[Any]) -> Any:
    """The ball sum of arb terms (0 for none)."""
    total = flint().arb(0)
    for term in terms:
        total += term
    return total


def norm_bound(matrix: Matrix) -> float:
    """A float certainly >= ||A||_2: the smaller of the float upper bounds of ||A||_F and sqrt(||A||_1 ||A||_inf)."""
    fl = flint()
    entries = [[fl.arb(x) for x in row] for row in matrix]
    if not entries or not entries[0]:
        return 0.0
    frobenius = float_above(_sum(x * x for row in entries for x in row).sqrt())
    largest_row = max(float_above(_sum(abs(x) for x in row)) for row in entries)
    largest_col = max(float_above(_sum(abs(row[j]) for row in entries)) for j in range(len(entries[0])))
    product = float_above((fl.arb(largest_row) * fl.arb(largest_col)).sqrt())
    return min(frobenius, product)


def root_bound(matrices: Sequence[Matrix], delays: Sequence[float], r: float) -> Any:
    """The arb ball of R(r) = sum_k N_k exp(max(0, -r) h_k)."""
    fl = flint()
    shift = fl.arb(max(0.0, -r))
    total = fl.arb(0)
    for matrix, h in zip(matrices, delays):
        total += fl.arb(norm_bound(matrix)) * (shift * fl.arb(h)).exp()
    return total


def overflow_message(r: float) -> str:
    return (
        "the bound sum_k ||A_k|| exp(-r h_k) on the roots with Re s >= %r overflows; "
        "no box can enclose them (choose a larger r)" % r
    )


def float_bound(matrices: Sequence[Matrix], delays: Sequence[float], r: float) -> float:
    """A float B certainly >= R(r), or LimitError (bound_overflow) when none is finite."""
    bound = float_above(root_bound(matrices, delays, r))
    if not math.isfinite(bound * BOX_MARGIN):
        raise LimitError(overflow_message(r), Reason.BOUND_OVERFLOW)
    return bound


def box_half_width(bound: float) -> float:
    """rho of the box [r, rho] x [-rho, rho] for the float bound B: a float > B."""
    if bound == 0.0:
        return EMPTY_BOX_RHO
    return bound * BOX_MARGIN
