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
phase rule alone would allow.  An interval that breaks a rule by a factor f
is cut into about 2 f equal pieces (samples are cheap, passes over the
batch are not).  When an interval shorter than 2^-44 max(1, |z|) still breaks
one, or a sample is not trusted (an exactly singular M, or a determinant
below the rounding of its terms, see Characteristic.phase_and_log_derivative),
the segment passes through a root to working accuracy and is reported as
failed; the caller moves the segment.

Segments that keep |s| >= rho_far everywhere (see _characteristic) need no
samples: there arg det M = n arg s + arg det(M(s)/s^n), and the second term
is its own principal value, so two end points give the change exactly.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from ._errors import Reason, VarnelWarning
from ._characteristic import AnyCharacteristic, Characteristic, LimitError, _native, radius_overflow_message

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
        self.total = evaluations
        self.left = evaluations

    def spend(self, k: int) -> None:
        self.left -= k
        if self.left < 0:
            raise self.exceeded()

    def exceeded(self) -> LimitError:
        return LimitError("sampling det M(s) along the contours needs more than %d evaluations" % self.total, Reason.BUDGET)


@np.errstate(all="ignore")
def arg_changes(
    ch: AnyCharacteristic, a: np.ndarray, b: np.ndarray, rho_far: float, budget: Budget
) -> Tuple[np.ndarray, np.ndarray]:
    """Change of arg det M along each segment a[i] -> b[i], and whether it could be determined.

    Every segment must lie where Re s is at least the bound that rho_far was
    computed for.  The value of a segment that could not be determined is NaN.
    """
    a = np.asarray(a, dtype=complex).ravel()
    b = np.asarray(b, dtype=complex).ravel()
    if not isinstance(ch, Characteristic):
        # The same walk, depth first in compiled code (src/certify/walk.hpp).
        values, ok, spent = _native.arg_changes(ch, a, b, float(rho_far), max(budget.left, 0))
        budget.spend(spent)
        return values, ok
    count = a.size
    values = np.zeros(count)
    ok = np.ones(count, dtype=bool)
    d = b - a
    length = np.abs(d)
    # Distance from 0 to the segment (NaN for a segment of length 0).
    t = np.minimum(np.maximum(-np.real(a.conj() * d) / (length * length), 0.0), 1.0)
    far = (np.abs(a + t * d) >= rho_far * (1.0 - 1e-9)) & (rho_far > 0.0)
    near_idx = ((length > 0.0) & ~far).nonzero()[0]
    far_idx = far.nonzero()[0]

    # Start grids: about one point per two units of n h_max along the
    # segment, the rate at which the delay terms make the phase turn.
    wanted = np.ceil(length[near_idx] * (0.5 * ch.n * ch.h_max)) + 2.0
    budget.spend(int(min(float(wanted.sum()), 2.0**62)) + near_idx.size + 2 * far_idx.size)
    pieces = wanted.astype(np.int64)
    nodes = pieces + 1
    total = int(nodes.sum())
    owner = np.repeat(np.arange(near_idx.size), nodes)
    first = np.cumsum(nodes) - nodes
    local = np.arange(total) - first[owner]
    seg_of_node = near_idx[owner]
    points = a[seg_of_node] + d[seg_of_node] * (local / pieces[owner])
    # The end points are taken as given, so that segments sharing an end see
    # exactly the same value there.
    last = first + pieces
    points[first] = a[near_idx]
    points[last] = b[near_idx]

    phase, g = ch.phase_and_log_derivative(np.concatenate([points, a[far_idx], b[far_idx]]))
    speed = np.abs(g)

    # Far segments: n arg s + principal arg of det(M)/s^n at both ends.
    if far_idx.size:
        pa_far, pb_far = phase[total : total + far_idx.size], phase[total + far_idx.size :]
        sa, sb = a[far_idx], b[far_idx]
        n = ch.n
        values[far_idx] = n * np.angle(sb / sa) + np.angle(pb_far * (np.abs(sb) / sb) ** n) - np.angle(
            pa_far * (np.abs(sa) / sa) ** n
        )
        ok[far_idx[(pa_far == 0) | (pb_far == 0)]] = False

    if total:
        ok[seg_of_node[phase[:total] == 0]] = False
        left = np.ones(total, dtype=bool)
        left[last] = False
        li = left.nonzero()[0]
        seg = seg_of_node[li]
        za, zb = points[li], points[li + 1]
        pa, pb = phase[li], phase[li + 1]
        ga, gb = speed[li], speed[li + 1]
        while True:
            ratio = pb * pa.conj()
            step = np.arctan2(ratio.imag, ratio.real)
            span = np.abs(zb - za)
            need = np.maximum(np.abs(step) * (1.0 / PHASE_STEP), span * (0.5 / SPEED_STEP) * (ga + gb))
            alive = ok[seg]
            refine = ~(need <= 1.0)
            accept = alive & ~refine
            values += np.bincount(seg[accept], weights=step[accept], minlength=count)
            refine &= alive
            short = refine & (span <= SHORTEST * np.maximum(1.0, np.abs(za)))
            if short.any():
                ok[seg[short]] = False
                refine &= ok[seg]
            k = refine.nonzero()[0]
            if k.size == 0:
                break
            # An interval that breaks a rule by a factor f is cut into about
            # SPLIT_GAIN f pieces at once: samples are cheap next to passes.
            cut = np.minimum(np.ceil(SPLIT_GAIN * need[k]), MAX_PIECES)
            cut = np.where(cut >= 2.0, cut, 2.0).astype(np.int64)  # also where need is NaN
            inner = cut - 1
            added = int(inner.sum())
            budget.spend(added)
            own = np.repeat(np.arange(k.size), inner)
            start = np.cumsum(cut + 1) - (cut + 1)
            j_in = np.arange(added) - (np.cumsum(inner) - inner)[own] + 1
            zk_a, zk_b, seg_k = za[k], zb[k], seg[k]
            zq = zk_a[own] + (zk_b - zk_a)[own] * (j_in / cut[own])
            pq, gq = ch.phase_and_log_derivative(zq)
            ok[seg_k[own[pq == 0]]] = False
            # Nodes of each cut interval: its two ends and the new points.
            size = int((cut + 1).sum())
            nz = np.empty(size, dtype=complex)
            npp = np.empty(size, dtype=complex)
            ng = np.empty(size)
            end = start + cut
            inner_pos = start[own] + j_in
            nz[start], npp[start], ng[start] = zk_a, pa[k], ga[k]
            nz[end], npp[end], ng[end] = zk_b, pb[k], gb[k]
            nz[inner_pos], npp[inner_pos], ng[inner_pos] = zq, pq, np.abs(gq)
            left = np.ones(size, dtype=bool)
            left[end] = False
            li = left.nonzero()[0]
            seg = np.repeat(seg_k, cut)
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


def _not_whole_message(turns: float, r: float) -> str:
    return (
        "the change of arg det M(s) around the contour is %.6g turns, not a whole number; "
        "the count of the roots with Re s >= %r cannot be trusted" % (turns, r)
    )


def _on_line_message(r: float, largest: float) -> str:
    return (
        "the line Re s = %r passes through a characteristic root to working accuracy, also when "
        "moved left by up to %g; the count of the roots with Re s >= %r is ambiguous" % (r, largest, r)
    )


# Status codes of the compiled count (src/certify/count.hpp, CountStatus).
_COUNTED, _NO_CONTOUR, _RADIUS_OVERFLOW, _NOT_WHOLE, _ON_LINE = range(5)


def count_from_outcome(outcome: _native.CountOutcome, r: float, warn_stacklevel: int) -> Count:
    """The Count of the compiled count's outcome tuple, or the LimitError it stands for."""
    status, count, bound, shift, turns, rho, rho_far, edges = outcome
    if status == _COUNTED:
        if shift:
            warnings.warn(_moved_bound_message(r, bound), VarnelWarning, stacklevel=warn_stacklevel)
        return Count(count, bound, Region(bound, rho, rho_far, edges, count))
    if status == _NO_CONTOUR:
        return Count(count, r, None)
    if status == _RADIUS_OVERFLOW:
        raise LimitError(radius_overflow_message(r), Reason.BOUND_OVERFLOW)
    if status == _NOT_WHOLE:
        raise LimitError(_not_whole_message(turns, r), Reason.NOT_WHOLE)
    raise LimitError(_on_line_message(r, shift), Reason.ON_ROOT)


def count_right_of(ch: AnyCharacteristic, r: float, budget: Budget, warn_stacklevel: int = 3) -> Count:
    """The number of roots with Re s >= r, with multiplicity, and the region it was counted in."""
    if not isinstance(ch, Characteristic):
        outcome, spent = _native.count_right_of(ch, float(r), max(budget.left, 0))
        budget.spend(spent)  # raises when the budget ran out (outcome None)
        assert outcome is not None
        return count_from_outcome(outcome, r, warn_stacklevel + 1)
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
            raise LimitError(_not_whole_message(sum(edges) / (2 * math.pi), r), Reason.NOT_WHOLE)
        if shift:
            warnings.warn(_moved_bound_message(r, bound), VarnelWarning, stacklevel=warn_stacklevel)
        return Count(count, bound, Region(bound, rho, rho_far, edges, count))
    raise LimitError(_on_line_message(r, 1e-6 * scale), Reason.ON_ROOT)
