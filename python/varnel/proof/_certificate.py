"""The certificate of a proved count, and its check from the stored data alone.

A certificate holds the system exactly (the float matrices A_k and delays
h_k), the line r, a float bound B, the box [r, X] x [Y0, Y1], the closed
counter-clockwise polyline z_0, ..., z_{N-1} of exact float points on the
box's boundary (z_0 the corner (r, Y0), the closing segment z_{N-1} -> z_0
implied), the count and the precision in bits at which it was proved.

check() re-derives the count, trusting nothing but Arb:

1. the bound: R(r) = sum_k N_k exp(max(0, -r) h_k), with N_k an upper bound
   of ||A_k||_2 (see _bound), is certainly <= B;
2. no polyline (N = 0): B < r, so no root has Re s >= r, and the count is 0;
3. the box: its left edge is r and X > B, Y1 > B, Y0 < -B, so every root with
   Re s >= r (|s| <= B) lies inside;
4. the polyline: z_0 = (r, Y0), and its segments run along the bottom,
   right, top and left edges in turn, strictly forward on each, through all
   four corners (exact comparisons of floats);
5. the winding number of det M along the polyline, by the walk of _walk
   (which cuts segments where its enclosures need it), equals the count.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Tuple

from .._errors import LimitError
from ._arb import precision
from ._bound import root_bound
from ._enclosure import DeterminantOfM
from ._walk import Stall, wind

Matrix = Tuple[Tuple[float, ...], ...]

_DIRECTIONS = ((1, 0), (0, 1), (-1, 0), (0, -1))  # bottom, right, top, left, counter-clockwise


@dataclass(frozen=True)
class Certificate:
    """A proof that exactly ``count`` characteristic roots (with multiplicity) have Re s >= ``r``.

    The statement is about the system as the floats given: x'(t) = sum_k
    A_k x(t - h_k) with the binary floating-point entries of ``matrices``
    and ``delays``, taken exactly.  Re-check it with ``check()``, or with
    your own ball arithmetic from the fields (see docs/proofs.md).

    Attributes
    ----------
    matrices : tuple of tuple of tuple of float
        A_0, ..., A_{m-1}, row by row.
    delays : tuple of float
        h_0, ..., h_{m-1}.
    r : float
        The line: the roots counted have Re s >= r.
    bound : float
        B >= sum_k ||A_k||_2 exp(max(0, -r) h_k): every root with Re s >= r has |s| <= B.
    box : (float, float, float, float)
        (left, right, bottom, top) = (r, X, Y0, Y1), with X, Y1 > B and Y0 < -B.
        When B < r no contour is needed and the box is empty (points is ()).
    points : tuple of complex
        The closed polyline along the box's boundary, counter-clockwise from
        the corner (r, Y0); the segment from the last point back to the first
        closes it.  det M(s) is enclosed away from 0 on every segment.
    count : int
        The winding number of det M(s) along the polyline: the number of
        roots with Re s >= r.
    precision : int
        Bits of Arb's midpoints at which the enclosures were decided.

    Examples
    --------
    >>> import varnel
    >>> from varnel.proof import prove_count
    >>> cert = prove_count(varnel.DelaySystem(-1, 1), 0.0)   # x'(t) = -x(t - 1)
    >>> cert.count, cert.check()
    (0, True)
    """

    matrices: Tuple[Matrix, ...]
    delays: Tuple[float, ...]
    r: float
    bound: float
    box: Tuple[float, float, float, float]
    points: Tuple[complex, ...]
    count: int
    precision: int

    @property
    def segments(self) -> int:
        """The number of segments of the polyline."""
        return len(self.points)

    def __str__(self) -> str:
        left, right, bottom, top = self.box
        roots = "1 root" if self.count == 1 else "%d roots" % self.count
        if not self.points:
            return "Certificate: %s with Re s >= %r (bound %r < r: no contour)" % (roots, self.r, self.bound)
        return "Certificate: %s with Re s >= %r; box [%r, %r] x [%r, %r] (bound %r), %d segments, %d bits" % (
            roots, self.r, left, right, bottom, top, self.bound, self.segments, self.precision,
        )

    def check(self) -> bool:
        """Whether the stored data prove the count, re-derived in ball arithmetic (True) or not (False)."""
        with precision(self.precision) as fl:
            if not (root_bound(self.matrices, self.delays, self.r) <= fl.arb(self.bound)):
                return False
            if not self.points:
                return self.bound < self.r and self.count == 0
            if not _box_holds(self.box, self.r, self.bound) or not _on_boundary(self.points, self.box):
                return False
            try:
                _, count = wind(DeterminantOfM(self.matrices, self.delays), list(self.points))
            except (Stall, LimitError):
                return False
        return count == self.count


def _box_holds(box: Tuple[float, float, float, float], r: float, bound: float) -> bool:
    left, right, bottom, top = box
    return left == r and right > bound and top > bound and bottom < -bound and left < right


def _on_boundary(points: Tuple[complex, ...], box: Tuple[float, float, float, float]) -> bool:
    """Whether the closed polyline runs counter-clockwise once along the box's edges, through its corners."""
    left, right, bottom, top = box
    corners = (complex(right, bottom), complex(right, top), complex(left, top), complex(left, bottom))
    if points[0] != corners[3]:
        return False
    edge = 0
    closed = tuple(points) + (points[0],)
    for a, b in zip(closed, closed[1:]):
        if edge > 3:
            return False
        dx, dy = _DIRECTIONS[edge]
        on_edge = (a.imag == b.imag == (bottom, right, top, left)[edge]) if dy == 0 else (a.real == b.real == (bottom, right, top, left)[edge])
        forward = (b.real - a.real) * dx > 0 if dy == 0 else (b.imag - a.imag) * dy > 0
        if not (on_edge and forward):
            return False
        if b == corners[edge]:
            edge += 1
    return edge == 4
