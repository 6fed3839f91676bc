"""Changes of arg det M(s) along straight segments, and the count of the roots right of r.

The argument principle: the number of roots of det M inside a closed contour,
with multiplicity, is the change of arg det M(s) along it divided by 2 pi.
The change along a segment is accumulated from samples: between neighbours
the principal value of the phase difference is added, which is the true
change when the true change is below pi in modulus.  Two rules decide when
neighbours z_a, z_b are close enough:

  phase     |arg(p_b / p_a)| <= pi/4, with p the phase of det M;
  speed     |z_b - z_a| (|g_a| + |g_b|)/2 <= 1, with g = (log det M)' the
            logarithmic derivative, trace(M^{-1} M').

Near a root s_j, g behaves like m_j/(s - s_j), so the speed rule keeps the
spacing below the distance to the nearest root (times its multiplicity):
a root, or a pair of roots, cannot slip between two samples unseen, which the
phase rule alone would allow.  An interval that breaks a rule is halved.
When an interval shorter than 2^-44 max(1, |z|) still breaks one, or a
sample lands where M is exactly singular, the segment passes through a root
to working accuracy and is reported as failed; the caller moves the segment.

Segments that keep |s| >= rho_far everywhere (see _characteristic) need no
samples: there arg det M = n arg s + arg det(M(s)/s^n), and the second term
is its own principal value, so two end points give the change exactly.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Optional, Sequence, Tuple

import numpy as np

from ._characteristic import Characteristic, LimitError

PHASE_STEP = math.pi / 4
SPEED_STEP = 1.0
SHORTEST = 2.0**-44
SPLIT_GAIN = 2.0
MAX_PIECES = 64

# Evaluations of M one count or search may spend before it gives up.
DEFAULT_BUDGET = 4_000_000


class Budget:
    """Evaluations of M left to one computation."""

    def __init__(self, evaluations: int = DEFAULT_BUDGET) -> None:
        self.left = evaluations

    def spend(self, k: int) -> None:
        self.left -= k
        if self.left < 0:
            raise LimitError(
                "sampling det M(s) along the contours needs more than %d evaluations" % DEFAULT_BUDGET
            )


def _distance_to_origin(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    d = b - a
    dd = np.abs(d) ** 2
    with np.errstate(all="ignore"):
        t = np.where(dd > 0, -(a.conj() * d).real / dd, 0.0)
    t = np.clip(t, 0.0, 1.0)
    return np.abs(a + t * d)


def arg_changes(
    ch: Characteristic, a: np.ndarray, b: np.ndarray, rho_far: float, budget: Budget
) -> Tuple[np.ndarray, np.ndarray]:
    """Change of arg det M along each segment a[i] -> b[i], and whether it could be determined.

    Every segment must lie where Re s is at least the bound that rho_far was
    computed for.
    """
    a = np.asarray(a, dtype=complex).reshape(-1)
    b = np.asarray(b, dtype=complex).reshape(-1)
    count = a.size
    values = np.zeros(count)
    ok = np.ones(count, dtype=bool)
    length = np.abs(b - a)
    far = (length > 0) & (_distance_to_origin(a, b) >= rho_far * (1.0 - 1e-9)) & (rho_far > 0)
    near = (length > 0) & ~far

    # Start grids: about one point per unit of n h_max along the segment, the
    # rate at which the delay terms make the phase turn.
    near_idx = np.flatnonzero(near)
    wanted = np.ceil(length[near_idx] * (ch.n * ch.h_max) * 0.5) + 2.0
    budget.spend(int(min(float(wanted.sum()), 2.0**62)) + near_idx.size + 2 * int(far.sum()))
    pieces = np.zeros(count, dtype=np.int64)
    pieces[near_idx] = wanted.astype(np.int64)
    total_points = int(pieces.sum() + near_idx.size)

    seg_of_point = np.repeat(near_idx, pieces[near_idx] + 1)
    starts = np.concatenate([[0], np.cumsum(pieces[near_idx] + 1)])[:-1]
    local = np.arange(total_points) - np.repeat(starts, pieces[near_idx] + 1)
    t = local / np.repeat(pieces[near_idx], pieces[near_idx] + 1)
    points = a[seg_of_point] + t * (b - a)[seg_of_point]
    # The end points are taken as given, so that segments sharing an end see
    # exactly the same value there.
    last = local == np.repeat(pieces[near_idx], pieces[near_idx] + 1)
    points[last] = b[seg_of_point[last]]
    points[local == 0] = a[seg_of_point[local == 0]]

    far_idx = np.flatnonzero(far)
    all_points = np.concatenate([points, a[far_idx], b[far_idx]])
    phase, g = ch.phase_and_log_derivative(all_points)
    p_near, g_near = phase[:total_points], g[:total_points]
    pa_far = phase[total_points : total_points + far_idx.size]
    pb_far = phase[total_points + far_idx.size :]

    # Far segments: n arg s + principal arg of det(M)/s^n at both ends.
    if far_idx.size:
        sa, sb = a[far_idx], b[far_idx]
        n = ch.n
        da = pa_far * (np.abs(sa) / sa) ** n
        db = pb_far * (np.abs(sb) / sb) ** n
        values[far_idx] = n * np.angle(sb / sa) + np.angle(db) - np.angle(da)
        bad = (pa_far == 0) | (pb_far == 0)
        ok[far_idx[bad]] = False

    if total_points:
        # Intervals between consecutive points of the same segment.
        inner = ~last
        i0 = np.flatnonzero(inner)
        seg = seg_of_point[i0]
        za, zb = points[i0], points[i0 + 1]
        pa, pb = p_near[i0], p_near[i0 + 1]
        ga, gb = g_near[i0], g_near[i0 + 1]
        singular = (p_near == 0)
        ok[np.unique(seg_of_point[singular])] = False
        while seg.size:
            with np.errstate(all="ignore"):
                step = np.angle(pb * pa.conj())
                span = np.abs(zb - za)
                need = np.maximum(np.abs(step) / PHASE_STEP, span * 0.5 * (np.abs(ga) + np.abs(gb)) / SPEED_STEP)
            refine = ~(need <= 1.0)
            alive = ok[seg]
            accept = ~refine & alive
            np.add.at(values, seg[accept], step[accept])
            refine &= alive
            if not refine.any():
                break
            short = refine & (span <= SHORTEST * np.maximum(1.0, np.abs(za)))
            if short.any():
                ok[np.unique(seg[short])] = False
                refine &= ok[seg]
            k = np.flatnonzero(refine)
            if k.size == 0:
                break
            # An interval that breaks a rule by a factor f is cut into about
            # SPLIT_GAIN f pieces at once: samples are cheap next to passes.
            with np.errstate(invalid="ignore"):
                pieces = np.clip(np.ceil(SPLIT_GAIN * need[k]), 2, MAX_PIECES)
            pieces = np.where(np.isfinite(pieces), pieces, 2).astype(np.int64)
            inner = pieces - 1
            total = int(inner.sum())
            budget.spend(total)
            owner = np.repeat(np.arange(k.size), inner)
            first = np.cumsum(inner) - inner
            j_in = np.arange(total) - np.repeat(first, inner) + 1
            zk_a, zk_b = za[k], zb[k]
            zq = zk_a[owner] + (zk_b - zk_a)[owner] * (j_in / pieces[owner])
            pq, gq = ch.phase_and_log_derivative(zq)
            failed = pq == 0
            if failed.any():
                ok[np.unique(seg[k][owner[failed]])] = False
            # Nodes of each cut interval: its two ends and the new points.
            nodes = pieces + 1
            start = np.cumsum(nodes) - nodes
            size = int(nodes.sum())
            nz = np.empty(size, dtype=complex)
            npp = np.empty(size, dtype=complex)
            ng = np.empty(size, dtype=complex)
            inner_pos = np.repeat(start, inner) + j_in
            nz[start], npp[start], ng[start] = zk_a, pa[k], ga[k]
            last_pos = start + pieces
            nz[last_pos], npp[last_pos], ng[last_pos] = zk_b, pb[k], gb[k]
            nz[inner_pos], npp[inner_pos], ng[inner_pos] = zq, pq, gq
            left = np.ones(size, dtype=bool)
            left[last_pos] = False
            li = np.flatnonzero(left)
            seg = np.repeat(seg[k], pieces)
            za, zb = nz[li], nz[li + 1]
            pa, pb = npp[li], npp[li + 1]
            ga, gb = ng[li], ng[li + 1]
    values[~ok] = np.nan
    return values, ok


def whole_turns(total: float) -> Optional[int]:
    """total / 2 pi when it is within 0.05 of a whole number, otherwise None."""
    turns = total / (2.0 * math.pi)
    nearest = round(turns)
    if not math.isfinite(turns) or abs(turns - nearest) > 0.05:
        return None
    return int(nearest)


@dataclass
class Region:
    """The rectangle [bound, rho] x [-rho, rho] that holds every root with Re s >= bound.

    edges holds the change of arg det M along its bottom, right, top and left
    edges, each traversed counter-clockwise.
    """

    bound: float
    rho: float
    rho_far: float
    edges: Tuple[float, float, float, float]
    count: int


@dataclass
class Count:
    count: int
    bound: float  # the bound the count refers to: r, or r moved left
    region: Optional[Region]  # None when no contour was needed


def _moved_bound_message(r: float, bound: float) -> str:
    return (
        "a characteristic root lies on the line Re s = %r to working accuracy, so the contour "
        "was moved left to Re s = %r: the count includes the roots with %r <= Re s < %r"
        % (r, bound, bound, r)
    )


def count_right_of(ch: Characteristic, r: float, budget: Budget, warn_stacklevel: int = 3) -> Count:
    """The number of roots with Re s >= r, with multiplicity, and the region it was counted in."""
    n = ch.n
    if n == 0:
        return Count(0, r, None)
    radius = ch.radius(r)
    if radius == 0.0:
        # M(s) = s I: the root 0 with multiplicity n.
        return Count(n if r <= 0.0 else 0, r, None)
    # Every root with Re s >= r has Re s <= |s| <= R(r); the factor absorbs
    # the rounding of the norms in R.
    if r > radius * (1.0 + 1e-12):
        return Count(0, r, None)
    scale = max(1.0, abs(r))
    for shift in (0.0, 1e-10 * scale, 1e-8 * scale, 1e-6 * scale):
        bound = r - shift
        rho_far = ch.far_radius(bound)
        rho = rho_far
        corners = [complex(rho, -rho), complex(rho, rho), complex(bound, rho), complex(bound, -rho)]
        segs = [(corners[3], corners[0]), (corners[0], corners[1]), (corners[1], corners[2])]
        if bound * bound < rho_far * rho_far:
            y0 = math.sqrt(rho_far * rho_far - bound * bound)
            left = [
                (corners[2], complex(bound, y0)),
                (complex(bound, y0), complex(bound, -y0)),
                (complex(bound, -y0), corners[3]),
            ]
        else:
            left = [(corners[2], corners[3])]
        segs += left
        a = np.array([p for p, _ in segs])
        b = np.array([q for _, q in segs])
        values, ok = arg_changes(ch, a, b, rho_far, budget)
        if not ok.all():
            continue
        edges = (float(values[0]), float(values[1]), float(values[2]), float(values[3:].sum()))
        count = whole_turns(sum(edges))
        if count is None:
            raise LimitError(
                "the change of arg det M(s) around the contour is %.6g turns, not a whole number; "
                "the count of the roots with Re s >= %r cannot be trusted" % (sum(edges) / (2 * math.pi), r)
            )
        if shift:
            warnings.warn(_moved_bound_message(r, bound), UserWarning, stacklevel=warn_stacklevel)
        return Count(count, bound, Region(bound, rho, rho_far, edges, count))
    raise LimitError(
        "the line Re s = %r passes through a characteristic root to working accuracy, also when "
        "moved left by up to %g; the count of the roots with Re s >= %r is ambiguous" % (r, 1e-6 * scale, r)
    )
