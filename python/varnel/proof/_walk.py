"""The winding number of det M along a closed polyline, in ball arithmetic.

Input: a closed polyline z_0, z_1, ..., z_{N-1} (z_N = z_0) of exact float
points and det M as a DeterminantOfM at the working precision.

1. Each segment [z_i, z_{i+1}] is enclosed: a complex ball E_i containing
   det M(s) for every s on it (see _enclosure).
2. If E_i contains 0, the segment is cut at its float midpoint and both
   halves go back to step 1.  A segment shorter than MIN_LENGTH max(1, |z|)
   whose enclosure still contains 0 means a root on the contour, or within
   that distance of it: the walk stops (on_root).  If the point value at the
   midpoint does not even exclude 0, the precision is too low: the walk
   stops (precision) and the caller raises it.
3. Otherwise E_i lies in an open half-plane through 0 (a rectangle that
   misses 0 is convex), so arg det M changes by less than pi in modulus
   along the segment and the change is the principal value
   Arg(det M(z_{i+1}) / det M(z_i)), an arb ball computed from the point
   values.  Where that ball is not narrow (the quotient's ball touches the
   negative real axis), the segment is cut as in step 2.
4. The sum of the changes over 2 pi is a ball that must contain exactly one
   integer, the winding number: the number of zeros of det M inside the
   polyline, with multiplicity (the argument principle; det M is entire).

The midpoints added are kept: the refined polyline is what a certificate
stores, so that a second walk over it needs no cut at all.
"""

from __future__ import annotations

from typing import Any, Dict, List, Tuple

from .._errors import Reason
from ._arb import flint
from ._enclosure import DeterminantOfM, excludes_zero

MIN_LENGTH = 2.0**-40  # relative length below which a segment that cannot be decided means a root on it
ARG_RADIUS_LIMIT = 0.25  # the radius of an accepted change of arg
MAX_SEGMENTS = 200_000


class Stall(Exception):
    """The walk cannot decide: reason (on_root, precision or budget), where, and the polyline so far."""

    def __init__(self, reason: Reason, where: complex, points: List[complex]) -> None:
        super().__init__(reason.value)
        self.reason = reason
        self.where = where
        self.points = points


def _midpoint(a: complex, b: complex) -> complex:
    re = a.real if a.real == b.real else 0.5 * (a.real + b.real)
    im = a.imag if a.imag == b.imag else 0.5 * (a.imag + b.imag)
    return complex(re, im)


def wind(det: DeterminantOfM, points: List[complex], max_segments: int = MAX_SEGMENTS) -> Tuple[List[complex], int]:
    """(refined polyline, winding number of det M along it), or Stall."""
    fl = flint()
    values: Dict[complex, Any] = {}

    def value(z: complex) -> Any:
        v = values.get(z)
        if v is None:
            v = values[z] = det.at(z)
        return v

    done: List[complex] = []
    total = fl.arb(0)
    pending = list(reversed(points))  # a stack: the next start point is at the end
    closing = points[0]
    cut = 0
    while pending:
        a = pending.pop()
        b = pending[-1] if pending else closing
        accepted = False
        if excludes_zero(det.over(a, b)):
            fa, fb = value(a), value(b)
            change = (fb / fa).arg() if excludes_zero(fa) and excludes_zero(fb) else None
            if change is not None and change.is_finite() and change.rad() < ARG_RADIUS_LIMIT:
                total += change
                done.append(a)
                accepted = True
        if accepted:
            continue
        if len(done) + len(pending) + cut > max_segments:
            raise Stall(Reason.BUDGET, a, done + [a] + list(reversed(pending)))
        c = _midpoint(a, b)
        scale = max(1.0, abs(a), abs(b))
        if abs(b - a) < MIN_LENGTH * scale or c == a or c == b:
            raise Stall(Reason.ON_ROOT, c, done + [a] + list(reversed(pending)))
        if not excludes_zero(value(c)):
            raise Stall(Reason.PRECISION, c, done + [a] + list(reversed(pending)))
        pending.append(c)
        pending.append(a)
        cut += 1
    turns = total / (2 * fl.arb.pi())
    count = turns.unique_fmpz()
    if count is None:
        raise Stall(Reason.PRECISION, closing, done)
    return done, int(count)
