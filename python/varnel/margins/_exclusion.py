"""The exclusion search: every zero of sigma_min(M(x)) in a box, none slipping through.

sigma_min is 1-Lipschitz in the matrix (Weyl), and on a box of half-widths
delta_i around x_c, ||M(x) - M(x_c)||_2 <= sum_i L_i delta_i with L_i a
bound of ||dM/dx_i||_2 over the box.  Hence:

1. Start from a grid of about INITIAL_BOXES boxes covering [lo, hi].
2. A box with sigma_min(M(x_c)) > sum_i L_i delta_i (with a margin for
   rounding) holds no zero and is dropped.
3. A box whose largest relative half-width is below SMALL is near a zero:
   unless it lies within ACCEPT_RADIUS (relative to the domain) of a zero
   already refined, Newton's method starts from its centre, and a new zero
   is kept unless it is one already found (by the merge rule).  A box
   within ACCEPT_RADIUS of a refined zero is settled: ACCEPT_RADIUS is the
   resolution of the search (larger than the SMALL boxes, so that the boxes
   around a zero settle), not a rule for when two zeros are one.  A box
   that reaches FINEST unsettled raises LimitError.
4. The other boxes are halved along the coordinate with the largest
   L_i delta_i, and the search goes on from 2.

The search covers the whole box and each test is a bound, not a sample: a
zero can be missed only within ACCEPT_RADIUS of another one.  Without a
refinement (a proof of absence), the search gives up at the first box below
its small size that it cannot exclude.
"""

from __future__ import annotations

from typing import Callable, List, Optional

import numpy as np

from .._errors import LimitError, Reason
from ._family import same_crossing

SMALL = 1e-5  # exclusion boxes below this (relative half-width) start Newton
ACCEPT_RADIUS = 4e-5  # ... and are settled within this (relative to the domain) of a refined zero
FINEST = 1e-10  # an exclusion box this small without a zero: LimitError
MAX_EXCLUSION_BOXES = 2_000_000  # boxes one exclusion search may test
MAX_FOUND = 300  # zeros one exclusion search may refine: more fill a curve
INITIAL_BOXES = 1024  # start grid of an exclusion search
LIPSCHITZ_MARGIN = 1e-9  # relative margin on the bound of step 2
ROUNDING = 64  # ... and its absolute margin, this many n eps times the size of M
DOMAIN_SLACK = 1e-12  # a refined zero this far (relative) outside the box still counts as inside


def exclusion(
    n: int,
    W: float,
    lo: np.ndarray,
    hi: np.ndarray,
    evaluate: Callable[[np.ndarray], np.ndarray],
    lipschitz: Callable[[np.ndarray], np.ndarray],
    refine: Optional[Callable[[np.ndarray], Optional[np.ndarray]]],
    small_size: float = SMALL,
) -> Optional[List[np.ndarray]]:
    """The zeros of sigma_min(M(x)) in the box [lo, hi], steps 1 to 4.

    n is the order of M and W the bound of the crossing frequencies (the
    first coordinate is a frequency): they size the rounding margin.
    evaluate(x) gives sigma_min(M) at each row of x, lipschitz(upper) bounds
    of ||dM/dx_i|| over boxes with upper corners upper.  refine(x) returns
    the refined zero near x or None.  Without refine, the search stops at
    the first box below small_size that cannot be excluded and returns None
    (no proof of absence); with it, the refined zeros are returned.
    """
    dim = lo.size
    span = np.where(hi > lo, hi - lo, 1.0)
    per = max(1, int(round(INITIAL_BOXES ** (1.0 / dim))))
    grids = np.meshgrid(*[(np.arange(per) + 0.5) / per for _ in range(dim)], indexing="ij")
    centre = lo + np.stack([g.reshape(-1) for g in grids], axis=1) * (hi - lo)
    half = np.broadcast_to(0.5 * (hi - lo) / per, centre.shape).copy()
    found: List[np.ndarray] = []
    tested = 0
    scale = W + float(np.max(np.abs(hi[:1]))) + 1e-300
    eps = np.finfo(float).eps
    while centre.shape[0]:
        tested += centre.shape[0]
        if tested > MAX_EXCLUSION_BOXES:
            raise LimitError(
                "the search for crossings needs more than %d boxes" % MAX_EXCLUSION_BOXES, Reason.SEARCH_LIMIT
            )
        sigma = evaluate(centre)
        lip = lipschitz(np.minimum(centre + half, hi))
        reach = np.sum(lip * half, axis=1)
        keep = ~(sigma > reach * (1.0 + LIPSCHITZ_MARGIN) + ROUNDING * eps * n * scale)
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
                if near(found, centre[i], span) is None:
                    x = refine(centre[i])
                    inside = x is not None and bool(
                        np.all(x >= lo - DOMAIN_SLACK * span) and np.all(x <= hi + DOMAIN_SLACK * span)
                    )
                    if x is not None and inside and not any(same_crossing(x, y) for y in found):
                        found.append(x)
            settled = np.array([near(found, centre[i], span) is not None for i in idx], dtype=bool)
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


def near(found: List[np.ndarray], x: np.ndarray, span: np.ndarray, radius: float = ACCEPT_RADIUS) -> Optional[int]:
    """The index of a refined zero within radius (relative to span, per coordinate) of x, or None."""
    for i, y in enumerate(found):
        if np.all(np.abs((y - x) / span) <= radius):
            return i
    return None
