"""Completing the list by counts: where the covering by discs stops, counts say where the missing roots are.

A dense cluster of roots (thousands of roots a few thousandths apart) leaves
every shift a tiny disc, and the covering of _cover cannot reach the
rightmost roots in its shifts.  The argument principle (_sparse_count) does
not care how the roots cluster; it is used here to steer the shifts:

1. A line with enough roots right of it: r, or, walking left from the
   right end X of the numerical-range box, lines X - d with d doubled from
   FIRST_STEP max(1, |X|) until the count reaches k (at most MAX_STEPS
   lines), then halved between the last two lines while the count exceeds
   k + SLACK (at most BISECTIONS times).  Counts right of a line near the
   rightmost roots hold few roots and cost few samples.
2. Every root right of that line: the box [line, X] x [-Y, Y] is split
   (boxes on the real axis stay symmetric about it, so real roots are never
   on an edge; the others lie in the upper half-plane, their mirror images
   implied).  A box's missing roots are its count less the known roots in
   it.  A box with missing roots and a count of at most SHIFT_COUNT gets a
   shift at its centre asking for its count plus EXTRA eigenvalues, at a
   degree exact on the box; if roots are still missing, it is cut in two
   along its longer side (at SPLIT of it, moved by SPLIT_MOVES where the cut
   passes through a root), one half counted and the other given the rest.
   Before that, where the box holds at most SETTLE_ENTRIES known roots, a
   small square around each is counted: its count is the root's
   multiplicity, which a Krylov space does not see for a root repeated in
   uncoupled blocks.
3. Step 2 is repeated on the line that the list's certificate will use
   (a little left of the last wanted root, see _certify), until the count
   there equals the known roots right of it, or a limit is reached (MAX_BOXES
   boxes, the count's budget): then the list is not complete, and the
   certificate says so.
"""

from __future__ import annotations

import math
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from .._errors import LimitError, Reason
from ._arpack import shift_eigenvalues
from ._chebyshev import EXACT_DEGREE, approximation_error, exact_degree
from ._known import Known
from ._krylov import KrylovSearch
from ._newton import refine
from ._region import Bounds
from ._sparse_count import SparseCounter
from ._terms import Terms

FIRST_STEP = 1.0 / 64.0
MAX_STEPS = 60  # lines tried leftwards
SLACK = 8
BISECTIONS = 30
SHIFT_COUNT = 64  # roots in a box (with multiplicity) at most for a shift at its centre
EXTRA = 8
SPLIT = 0.4873
SPLIT_MOVES = (0.0, 0.0731, -0.0617, 0.1523)
MAX_BOXES = 400
SETTLE = 1e-4  # half-side, relative to max(1, |s|), of the square that counts a known root's multiplicity
SETTLE_ENTRIES = 4  # known roots in a box at most for settling their multiplicities

Box = Tuple[float, float, float, float, int]  # x0, x1, y0, y1 (y0 = 0: symmetric about the axis), count


class Completion:
    """The count-steered search of the module docstring, adding the roots it finds to known."""

    def __init__(self, system: Terms, bounds: Bounds, known: Known, counter: SparseCounter, N: int, tol: float) -> None:
        self.system, self.bounds, self.known, self.counter = system, bounds, known, counter
        self.N, self.tol = N, tol
        self.boxes = 0
        self._krylov: Dict[int, KrylovSearch] = {}

    def line_with(self, k: int) -> Tuple[float, int]:
        """Step 1: a line with at least k roots right of it, and its count (raises LimitError)."""
        X = self.bounds.alpha  # no root right of it
        hi, step = X, FIRST_STEP * max(1.0, abs(X))
        for _ in range(MAX_STEPS):
            count, line = self.counter.count_right_of(hi - step)
            if count >= k:
                break
            hi, step = line, 2.0 * step
        else:
            raise LimitError("fewer than %d roots lie right of Re s = %r" % (k, hi), Reason.NO_LINE)
        lo = line
        for _ in range(BISECTIONS):
            if count <= k + SLACK:
                break
            mid_count, mid = self.counter.count_right_of(0.5 * (lo + hi))
            if mid_count >= k:
                count, lo = mid_count, mid
            else:
                hi = mid
        return lo, count

    def all_right_of(self, line: float, count: int) -> bool:
        """Step 2: finds every root with Re s >= line (count of them); whether it succeeded."""
        X, Y = self.counter.walked_box(line)
        pending: List[Box] = [(line, X, 0.0, Y, count)]
        while pending:
            box = pending.pop()
            missing = box[4] - self.known_in(box)
            if missing <= 0:
                continue
            self.boxes += 1
            if self.boxes > MAX_BOXES:
                return False
            if box[4] <= SHIFT_COUNT:
                self._shift(box, line)
                if box[4] - self.known_in(box) <= 0 or self._settle(box):
                    continue
            halves = self._split(box)
            if halves is None:
                return False
            pending.extend(halves)
        return True

    def known_in(self, box: Box) -> int:
        x0, x1, y0, y1, _ = box
        s = self.known.array()
        if s.size == 0:
            return 0
        m = self.known.multiplicities()
        re, im = np.real(s), np.imag(s)
        inside = (re >= x0) & (re <= x1)
        inside &= (np.abs(im) <= y1) if y0 <= 0.0 else ((im >= y0) & (im <= y1))
        return int(np.sum(m[inside]))

    def _entries_in(self, box: Box) -> np.ndarray:
        x0, x1, y0, y1, _ = box
        s = self.known.array()
        if s.size == 0:
            return np.zeros(0, dtype=int)
        re, im = np.real(s), np.imag(s)
        inside = (re >= x0) & (re <= x1) & (im >= max(y0, 0.0)) & (im <= y1)
        return np.flatnonzero(inside)

    def _settle(self, box: Box) -> bool:
        """Counts a small square around each known root of the box, as its multiplicity; whether that explains the box.

        A Krylov space sees one copy of a root repeated in uncoupled blocks
        of the system, so a box can hold its count with fewer roots listed:
        the square (half-side SETTLE max(1, |s|), at most half the distance
        to the nearest other entry) says how many roots sit there.
        """
        entries = self._entries_in(box)
        if not 0 < entries.size <= SETTLE_ENTRIES:
            return False
        s = self.known.array()
        for i in entries:
            t = complex(s[i])
            d = np.abs(s - t)
            d[i] = np.inf
            half = SETTLE * max(1.0, abs(t))
            if np.isfinite(d).any():
                half = min(half, 0.5 * float(d.min()))
            if abs(t.imag) <= half:
                c = self.counter.count_in_box(t.real - half, t.real + half, 0.0, half)
            else:
                c = self.counter.count_in_box(t.real - half, t.real + half, t.imag - half, t.imag + half)
            if c is not None and c >= 1:
                self.known.mult[i] = c
                j = self.known.find(t.conjugate())
                if j >= 0:
                    self.known.mult[j] = c
        return box[4] - self.known_in(box) <= 0

    def _shift(self, box: Box, line: float) -> None:
        x0, x1, y0, y1, count = box
        rect = (x0, x1, max(0.0, y0), y1)
        sigma: complex = complex(0.5 * (x0 + x1), 0.0 if y0 <= 0.0 else 0.5 * (y0 + y1))
        N = self.N
        if N and approximation_error(self.system, N, rect) > EXACT_DEGREE:
            N = exact_degree(self.system, rect, N + 1) or N
        nev = min(count + EXTRA, max(1, ((N + 1) * self.system.n) // 2))
        if N:
            search = self._krylov.get(N)
            if search is None:
                search = self._krylov[N] = KrylovSearch(self.system, N)
            lam, U, _ = search.eigenvalues(sigma if sigma.imag else sigma.real, nev)
        else:
            lam, U, _ = shift_eigenvalues(self.system, sigma if sigma.imag else sigma.real, nev)
        self.known.begin_solve()
        refine(self.system, self.known, lam, U, self.tol, count, line)
        self.known.end_solve(lam)

    def _split(self, box: Box) -> Optional[List[Box]]:
        x0, x1, y0, y1, count = box
        axis = y0 <= 0.0
        height = 2.0 * y1 if axis else y1 - y0
        for move in SPLIT_MOVES:
            f = SPLIT + move
            if x1 - x0 >= height:
                cut = x0 + f * (x1 - x0)
                c = self.counter.count_in_box(x0, cut, y0, y1)
                if c is None or not 0 <= c <= count:
                    continue
                return [(x0, cut, y0, y1, c), (cut, x1, y0, y1, count - c)]
            if axis:
                # The upper strip [cut, y1] and its mirror image hold 2 c roots; the axis box the rest.
                cut = f * y1
                c = self.counter.count_in_box(x0, x1, cut, y1)
                if c is None or not 0 <= 2 * c <= count:
                    continue
                return [(x0, x1, 0.0, cut, count - 2 * c), (x0, x1, cut, y1, c)]
            cut = y0 + f * (y1 - y0)
            c = self.counter.count_in_box(x0, x1, y0, cut)
            if c is None or not 0 <= c <= count:
                continue
            return [(x0, x1, y0, cut, c), (x0, x1, cut, y1, count - c)]
        return None


def complete(system: Terms, bounds: Bounds, known: Known, counter: SparseCounter, N: int, tol: float,
             k: int, r: Optional[float], line_of: Callable[[], float], start: Optional[float] = None) -> bool:
    """Steps 1 to 3: whether every root right of the certificate's line is known afterwards.

    line_of gives the certificate's line for the roots known at the time;
    start, a line already counted to begin step 2 from (else step 1 finds
    one).  Raises LimitError where a count gives up (varnel._errors).
    """
    run = Completion(system, bounds, known, counter, N, tol)
    if start is not None:
        count, line = counter.count_right_of(start)
    elif r is None:
        line, count = run.line_with(k)
    else:
        count, line = counter.count_right_of(r)
    for _ in range(8):
        if not run.all_right_of(line, count):
            return False
        target = line_of()
        if not math.isfinite(target):
            return False
        count, line = counter.count_right_of(target)
        if count == run.known_in((line, math.inf, 0.0, math.inf, 0)):
            return True
    return False

