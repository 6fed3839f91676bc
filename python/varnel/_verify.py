"""verified_roots: the roots of pyvarnel.roots, checked against an independent count and completed.

1. pyvarnel.roots(system, r) gives the roots its discretisation reaches (and
   raises for bad input; _candidates runs the same method with LAPACK's QZ
   for large pencils).  Each is polished by Newton's method on the same
   equations as roots' own refinement, M(s) v = 0, v^H v = 1, entries closer
   than 1e-6 max(1, |s|) are merged, and missing conjugates are added (the
   matrices are real, so the roots come in conjugate pairs).
2. A root at which the Newton matrix J is singular to working accuracy
   (smallest over largest singular value below 1e-6) is multiple or has a
   close neighbour: the roots in a small square around it (half-width
   1e-4 max(1, |s|), less when another known root is nearer) are counted by
   the argument principle, and the roots known inside become one root whose
   multiplicity is that count.
3. count_roots' rectangle gives the number C of roots with Re s >= r.  When
   the known roots, with multiplicity, fall short of C (or exceed it), the
   rectangle is bisected: a box whose count equals the known roots inside is
   dropped; the rest are split further, the split line kept away from known
   roots and moved when it passes through an unknown one.  In every round
   Newton starts from a 3 x 3 grid in each box that still misses roots and
   holds at most NEWTON_BOX_COUNT, and a new root it reaches (and its
   conjugate) joins the known ones.  The roots come in conjugate pairs, so
   the search first visits only the boxes that reach above the real axis.
   A box shrunk to 1e-9 max(1, |z|) whose count still exceeds its known
   roots holds one multiple root.
4. The search ends when every box agrees, or at a limit (rounds, boxes or
   evaluations), with a VarnelWarning and complete = False.
"""

from __future__ import annotations

import math
import operator
import warnings
from dataclasses import dataclass, field
from typing import Iterator, List, Optional, Tuple, Union

import numpy as np

import pyvarnel

from ._errors import VarnelWarning
from ._candidates import candidate_roots
from ._characteristic import AnyCharacteristic, Characteristic, LimitError, _native, characteristic_after_roots
from ._contour import DEFAULT_BUDGET, Budget, Count, Region, arg_changes, count_from_outcome, count_right_of, whole_turns

MERGE = 1e-6  # entries closer than MERGE max(1, |s|) are one root
SINGULAR_J = 1e-6  # sigma_min(J) / sigma_max(J) below this: a multiple root, or a close pair
CLUSTER = 1e-4  # half-width, relative to max(1, |s|), of the square that counts such a root
TINY = 1e-9  # a box this small (relative to max(1, |z|)) holds a single root
ACCEPT = 1e-10  # relative residual sigma_min(M(s)) / (|s| + sum ||A_k|| |e^{-s h_k}|) of a root
MAX_ROUNDS = 400
NEWTON_STEPS = 15  # per start; a start that needs more is usually far from every root
NEWTON_BOX_COUNT = 6  # boxes holding more roots are split before Newton starts in them
MAX_BOXES = 20000
SPLITS = (0.5123, 0.4621, 0.5711, 0.3958, 0.6385, 0.3269, 0.7017, 0.2793)


@dataclass(frozen=True, eq=False)
class VerifiedRoots:
    """The characteristic roots right of a line, each once, checked against the count.

    A read-only sequence of the roots: ``len``, iteration and indexing give
    the distinct roots (as Python complex numbers) in the order of
    ``roots``.  The arrays are read-only.  Two results are equal when every
    field is; comparing never raises.

    Attributes
    ----------
    roots : numpy.ndarray of complex
        Each root once, by decreasing real part (then decreasing imaginary
        part).  A real root has imaginary part exactly 0 and the two roots of
        a complex pair are exact conjugates (the matrices are real).
    multiplicities : numpy.ndarray of int
        The algebraic multiplicity of each root.
    residuals : numpy.ndarray of float
        The smallest singular value of M(s) at each root, that is
        min ||M(s) v||_2 over unit vectors v.
    missed : numpy.ndarray of bool
        True for the roots that pyvarnel.roots did not return.
    count : int or None
        The number of roots with Re s >= bound, with multiplicity, from the
        argument principle (None when it could not be determined).
    complete : bool
        Whether the roots, with multiplicity, account for count.
    bound : float
        The real-part bound of the count: r, or slightly left of r when a
        root lies on Re s = r to working accuracy.

    Examples
    --------
    >>> import varnel
    >>> result = varnel.verified_roots(varnel.DelaySystem(-1, 1), -2.0)
    >>> len(result), result.complete, result.count
    (2, True, 2)
    >>> for s in result:
    ...     print(f"{s:.6f}")
    -0.318132+1.337236j
    -0.318132-1.337236j
    >>> result == varnel.verified_roots(varnel.DelaySystem(-1, 1), -2.0)
    True
    """

    roots: np.ndarray
    multiplicities: np.ndarray
    residuals: np.ndarray
    missed: np.ndarray
    count: Optional[int]
    complete: bool
    bound: float

    __hash__ = None  # type: ignore[assignment]

    def __len__(self) -> int:
        return int(self.roots.size)

    def __iter__(self) -> Iterator[complex]:
        return (complex(s) for s in self.roots)

    # A root for an index, a read-only array for a slice.  (No typing.overload:
    # its registry would keep this module alive past the extension's
    # shutdown, and nanobind would report the objects it holds as leaked.)
    def __getitem__(self, index: Union[int, slice]) -> Union[complex, np.ndarray]:
        if isinstance(index, slice):
            return self.roots[index]
        return complex(self.roots[operator.index(index)])

    def __contains__(self, value: object) -> bool:
        return any(value == s for s in self)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, VerifiedRoots):
            return NotImplemented
        arrays = ("roots", "multiplicities", "residuals", "missed")
        return all(np.array_equal(getattr(self, f), getattr(other, f)) for f in arrays) and (
            self.count,
            self.complete,
            self.bound,
        ) == (other.count, other.complete, other.bound)


@dataclass
class _Box:
    x0: float
    x1: float
    y0: float
    y1: float
    edges: Tuple[float, float, float, float]  # bottom, right, top, left, counter-clockwise
    count: int
    tries: int = 0

    @property
    def centre(self) -> complex:
        return complex(0.5 * (self.x0 + self.x1), 0.5 * (self.y0 + self.y1))

    def tiny(self) -> bool:
        size = max(self.x1 - self.x0, self.y1 - self.y0)
        return size <= TINY * max(1.0, abs(self.centre))


def _self_conjugate(z: complex) -> bool:
    """z is its own conjugate to the merge tolerance."""
    return not abs(z.imag) > MERGE * max(1.0, abs(z))


@dataclass
class _Known:
    """The roots found so far, with multiplicity and origin.

    The system is real, so an entry that is its own conjugate to the merge
    tolerance is kept on the real axis (imaginary part exactly 0), and so is
    a multiple root merged from entries that include a conjugate pair.
    """

    s: List[complex] = field(default_factory=list)
    mult: List[int] = field(default_factory=list)
    from_roots: List[bool] = field(default_factory=list)

    def array(self) -> np.ndarray:
        return np.array(self.s, dtype=complex)

    def find(self, z: complex) -> int:
        if not self.s:
            return -1
        d = np.abs(self.array() - z)
        i = int(np.argmin(d))
        return i if d[i] <= MERGE * max(1.0, abs(z)) else -1

    def add(self, z: complex, from_roots: bool) -> bool:
        i = self.find(z)
        if i >= 0:
            self.from_roots[i] = self.from_roots[i] or from_roots
            return False
        self.s.append(complex(z.real, 0.0) if _self_conjugate(z) else complex(z))
        self.mult.append(1)
        self.from_roots.append(from_roots)
        return True

    def inside(self, box: _Box) -> np.ndarray:
        z = self.array()
        if z.size == 0:
            return np.zeros(0, dtype=np.int64)
        x, y = np.real(z), np.imag(z)
        sel = (x > box.x0) & (x < box.x1) & (y > box.y0) & (y < box.y1)
        return np.flatnonzero(sel)

    def count_in(self, box: _Box) -> int:
        idx = self.inside(box)
        return int(sum(self.mult[i] for i in idx))

    def merge(self, members: List[int], keep: int, mult: int) -> None:
        self.mult[keep] = mult
        self.from_roots[keep] = any(self.from_roots[i] for i in members)
        z = self.s
        if any(
            abs(z[j] - z[i].conjugate()) <= MERGE * max(1.0, abs(z[i])) for i in members for j in members if j != i
        ):
            self.s[keep] = complex(z[keep].real, 0.0)
        for i in sorted((i for i in members if i != keep), reverse=True):
            del self.s[i], self.mult[i], self.from_roots[i]


class _Search:
    def __init__(self, ch: Characteristic, bound: float, rho_far: float, budget: Budget) -> None:
        self.ch = ch
        self.bound = bound
        self.rho_far = rho_far
        self.budget = budget
        self.known = _Known()

    # -- roots from Newton ----------------------------------------------------------

    def accept(self, s: np.ndarray) -> np.ndarray:
        """Which of the points s are roots in the region, to working accuracy."""
        ok = np.isfinite(s) & (np.real(s) >= self.bound) & (np.abs(s) <= self.rho_far)
        if ok.any():
            sigma, _ = self.ch.smallest_singular(s[ok])
            rel = sigma / self.ch.matrix_scale(s[ok])
            ok[np.flatnonzero(ok)[~(rel <= ACCEPT)]] = False
        return ok

    def add_roots(self, s: np.ndarray, singularity: np.ndarray, from_roots: bool) -> List[int]:
        """Adds the accepted points and their conjugates; returns the suspicious new entries."""
        suspicious = []
        for z, sing in zip(s, singularity):
            for w in (z,) if _self_conjugate(z) else (z, z.conjugate()):
                if self.known.add(w, from_roots and w == z) and not (sing >= SINGULAR_J):
                    suspicious.append(len(self.known.s) - 1)
        return suspicious

    def newton_from(self, boxes: List["_Box"]) -> List[int]:
        """Newton from a 3 x 3 grid in each box; the new roots it reaches join the known ones.

        The starts of all boxes run as one batch, so nine starts cost about
        what one does, and one of them usually lies near a root of the box.
        """
        if not boxes:
            return []
        frac = np.array([1.0, 3.0, 5.0]) / 6.0
        starts = np.concatenate(
            [
                (box.x0 + frac[:, None] * (box.x1 - box.x0) + 1j * (box.y0 + frac[None, :] * (box.y1 - box.y0))).ravel()
                for box in boxes
            ]
        )
        bound, reach = self.bound, 2.0 * self.rho_far

        def within(z: np.ndarray) -> np.ndarray:
            return (np.real(z) >= bound - reach) & (np.abs(z) <= reach)

        s, v, sing = self.ch.newton(starts, steps=NEWTON_STEPS, within=within)
        ok = self.accept(s)
        if not ok.any():
            return []
        # The few that arrived get the full number of steps, which matters at
        # a multiple root, where Newton gains only a bit per step.
        s, _, sing = self.ch.newton(s[ok], v[ok])
        ok = self.accept(s)
        return self.add_roots(s[ok], sing[ok], from_roots=False)

    # -- counting boxes --------------------------------------------------------------

    def box_edges(self, boxes: List[Tuple[float, float, float, float]]) -> Tuple[np.ndarray, np.ndarray]:
        """Edge values (bottom, right, top, left) of whole boxes, and which boxes could be counted."""
        a, b = [], []
        for x0, x1, y0, y1 in boxes:
            c = (complex(x0, y0), complex(x1, y0), complex(x1, y1), complex(x0, y1))
            for i in range(4):
                a.append(c[i])
                b.append(c[(i + 1) % 4])
        values, ok = arg_changes(self.ch, np.array(a), np.array(b), self.rho_far, self.budget)
        return values.reshape(-1, 4), np.asarray(ok.reshape(-1, 4).all(axis=1))

    def square(self, t: complex, half: float) -> Tuple[float, float, float, float]:
        return (max(self.bound, t.real - half), t.real + half, t.imag - half, t.imag + half)

    def settle_multiplicities(self, suspicious: List[int]) -> None:
        """Counts the roots around each suspicious entry and merges the entries inside into one root.

        A square whose edge passes through an unknown root cannot be counted
        and is shrunk; an entry that still cannot be settled keeps
        multiplicity 1, and the search corrects it if the counts disagree.
        """
        known = self.known
        targets = [known.s[i] for i in suspicious if i < len(known.s)]
        shrink = 1.0
        for _attempt in range(3):
            chosen, boxes = [], []
            z = known.array()
            for t in targets:
                if known.find(t) < 0:
                    continue
                w = CLUSTER * shrink * max(1.0, abs(t))
                d = np.abs(z - t)
                others = d[d > w]
                half = min(w, 0.5 * float(others.min())) if others.size else w
                chosen.append(t)
                boxes.append(self.square(t, half))
            if not boxes:
                return
            values, ok = self.box_edges(boxes)
            retry = []
            for t, box, vals, good in zip(chosen, boxes, values, ok):
                c = whole_turns(float(vals.sum())) if good else None
                if c is None:
                    retry.append(t)
                    continue
                i = known.find(t)
                if i < 0 or c < 1:
                    continue
                z = known.array()
                inside = [
                    j for j in range(z.size) if box[0] < z[j].real < box[1] and box[2] < z[j].imag < box[3]
                ]
                if i not in inside:
                    inside.append(i)
                known.merge(inside, i, c)
            targets = retry
            shrink *= 0.61

    # -- the search ------------------------------------------------------------------

    def split_line(self, box: _Box) -> Tuple[bool, float]:
        """(vertical, position) of the next split of box, away from the known roots."""
        width, height = box.x1 - box.x0, box.y1 - box.y0
        vertical = width >= height
        lo, side = (box.x0, width) if vertical else (box.y0, height)
        z = self.known.array()
        coord = np.real(z) if vertical else np.imag(z)
        other = np.imag(z) if vertical else np.real(z)
        o0, o1 = (box.y0, box.y1) if vertical else (box.x0, box.x1)
        near = (other > o0 - 0.05 * side) & (other < o1 + 0.05 * side)
        coord = coord[near]
        best, best_gap = lo + SPLITS[0] * side, -1.0
        for f in SPLITS[box.tries % len(SPLITS):] + SPLITS[: box.tries % len(SPLITS)]:
            pos = lo + f * side
            gap = float(np.min(np.abs(coord - pos))) if coord.size else math.inf
            if gap >= 0.02 * side:
                return vertical, pos
            if gap > best_gap:
                best, best_gap = pos, gap
        return vertical, best

    def split(self, boxes: List[_Box]) -> Tuple[List[_Box], List[_Box]]:
        """Children of the boxes that could be split, and the boxes to try again."""
        a, b, plans = [], [], []
        for box in boxes:
            vertical, pos = self.split_line(box)
            if vertical:
                segs = [
                    (complex(pos, box.y0), complex(pos, box.y1)),  # split line, upwards
                    (complex(box.x0, box.y0), complex(pos, box.y0)),  # left part of bottom
                    (complex(pos, box.y1), complex(box.x0, box.y1)),  # left part of top
                ]
            else:
                segs = [
                    (complex(box.x1, pos), complex(box.x0, pos)),  # split line, leftwards
                    (complex(box.x1, box.y0), complex(box.x1, pos)),  # lower part of right
                    (complex(box.x0, pos), complex(box.x0, box.y0)),  # lower part of left
                ]
            for p, q in segs:
                a.append(p)
                b.append(q)
            plans.append((box, vertical, pos))
        values, ok = arg_changes(self.ch, np.array(a), np.array(b), self.rho_far, self.budget)
        values, ok = values.reshape(-1, 3), ok.reshape(-1, 3).all(axis=1)
        children, again = [], []
        for (box, vertical, pos), (line, part1, part2), good in zip(plans, values, ok):
            if good:
                bottom, right, top, left = box.edges
                if vertical:
                    first = (part1, line, part2, left)
                    second = (bottom - part1, right, top - part2, -line)
                    boxes2 = ((box.x0, pos, box.y0, box.y1), (pos, box.x1, box.y0, box.y1))
                else:
                    first = (bottom, part1, line, part2)
                    second = (-line, right - part1, top, left - part2)
                    boxes2 = ((box.x0, box.x1, box.y0, pos), (box.x0, box.x1, pos, box.y1))
                c1, c2 = whole_turns(sum(first)), whole_turns(sum(second))
                if c1 is not None and c2 is not None and c1 >= 0 and c2 >= 0 and c1 + c2 == box.count:
                    children.append(_Box(*boxes2[0], edges=first, count=c1))
                    children.append(_Box(*boxes2[1], edges=second, count=c2))
                    continue
            box.tries += 1
            again.append(box)
        return children, again

    def run(self, region: Region, mirrored: bool) -> bool:
        """Searches the region until every box agrees; False when a limit stops it.

        mirrored: boxes in the closed lower half-plane are skipped.  The
        known roots are closed under conjugation, so once every box that
        reaches above the real axis agrees, all roots with Im s > 0 are known,
        and with them their conjugates.
        """
        pending = [_Box(region.bound, region.rho, -region.rho, region.rho, region.edges, region.count)]
        made = 1
        for _round in range(MAX_ROUNDS):
            work = [
                box for box in pending
                if (box.y1 > 0.0 or not mirrored) and box.count != self.known.count_in(box)
            ]
            if not work:
                return True
            suspicious = self.newton_from(
                [box for box in work if self.known.count_in(box) < box.count <= NEWTON_BOX_COUNT]
            )
            if suspicious:
                self.settle_multiplicities(suspicious)
            work = [box for box in work if box.count != self.known.count_in(box)]
            to_split = []
            for box in work:
                if box.tiny() or box.tries >= 3 * len(SPLITS):
                    if not self.resolve_tiny(box):
                        return False
                else:
                    to_split.append(box)
            made += 2 * len(to_split)
            if made > MAX_BOXES:
                return False
            children, again = self.split(to_split) if to_split else ([], [])
            pending = children + again
        return False

    def resolve_tiny(self, box: _Box) -> bool:
        """A box too small to split: its count belongs to the one root it holds."""
        inside = list(self.known.inside(box))
        if not inside or box.count < 1:
            return False
        self.known.merge(inside, inside[0], box.count)
        return True


def _polish(ch: Characteristic, s: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Newton from the roots of pyvarnel.roots; keeps the better of each pair (old, new)."""
    s_new, _, sing = ch.newton(s)
    old, _ = ch.smallest_singular(s)
    new = np.full(s.size, np.inf)
    finite = np.isfinite(s_new)
    if finite.any():
        new[finite], _ = ch.smallest_singular(s_new[finite])
    better = new <= old
    return np.where(better, s_new, s), np.where(better, sing, np.nan)


def verified_roots(system: "pyvarnel.quor", r: float) -> VerifiedRoots:
    """The characteristic roots with Re s >= r, each once with its multiplicity, checked for completeness.

    The roots of pyvarnel.roots(system, r) are merged, polished and compared
    with count_roots(system, r); missing roots are searched for by bisecting
    the counted region and running Newton's method on M(s) v = 0, v^H v = 1.

    Parameters
    ----------
    system : pyvarnel.quor or DelaySystem
        The delay system x'(t) = sum_k A_k x(t - h_k).
    r : float
        The real-part bound; rightmost needs none.

    Returns
    -------
    VerifiedRoots
        The roots by decreasing real part; ``complete`` says whether they
        add up, with multiplicity, to the count.

    Raises
    ------
    TypeError, ValueError, IndexError
        For bad input, exactly what ``pyvarnel.roots(system, r)`` raises.

    Warns
    -----
    VarnelWarning
        When a limit stopped the search or the count failed (the result then
        has ``complete = False``), and when a root lies on Re s = r.

    Examples
    --------
    >>> import varnel
    >>> system = varnel.DelaySystem([[0, 1], [-1, -0.1]], [0.0])   # an oscillator, no delay
    >>> result = varnel.verified_roots(system, -1.0)
    >>> [f"{s:.4f}" for s in result], result.complete
    (['-0.0500+0.9987j', '-0.0500-0.9987j'], True)
    """
    with warnings.catch_warnings():
        # roots warns when its degree was capped; that is what is checked here.
        warnings.simplefilter("ignore", RuntimeWarning)
        found = candidate_roots(system, r)
    ch = characteristic_after_roots(system)
    r = float(r)
    if ch.n == 0:
        return _result(ch, _Known(), 0, True, r)
    if not isinstance(ch, Characteristic):
        return _verified_compiled(ch, found, r)
    budget = Budget()
    try:
        count = count_right_of(ch, r, budget, warn_stacklevel=3)
    except LimitError as exc:
        count = None
        _warn_not_verified(r, exc, stacklevel=3)
    bound = count.bound if count is not None else r
    rho_far = count.region.rho_far if count is not None and count.region is not None else math.inf
    search = _Search(ch, bound, rho_far, budget)
    known = search.known
    if ch.m == 0:
        # Every matrix is zero: M(s) = s I.
        if r <= 0.0:
            known.s, known.mult, known.from_roots = [0j], [ch.n], [bool(found.size)]
        return _result(ch, known, count.count if count is not None else None, count is not None, bound)

    complete = False
    try:
        if found.size:
            polished, sing = _polish(ch, found)
            # An entry that is no root to working accuracy even after Newton
            # (roots accepts residuals up to 1e-5) is left to the search.
            keep = search.accept(polished)
            suspicious = search.add_roots(polished[keep], sing[keep], from_roots=True)
            if count is not None and count.region is not None:
                search.settle_multiplicities(suspicious)
        if count is None:
            return _result(ch, known, None, False, bound)
        if count.region is None:
            complete = sum(known.mult) == count.count
        else:
            complete = search.run(count.region, mirrored=True) and sum(known.mult) == count.count
            if not complete:
                complete = search.run(count.region, mirrored=False) and sum(known.mult) == count.count
    except LimitError as exc:
        _warn_limit(exc, stacklevel=3)
        return _result(ch, known, count.count if count is not None else None, False, bound)
    if not complete:
        _warn_incomplete(known, count.count, bound, stacklevel=3)
    return _result(ch, known, count.count, complete, bound)


def _warn_not_verified(r: float, exc: LimitError, stacklevel: int) -> None:
    warnings.warn(
        "verified_roots could not count the roots with Re s >= %r, so the list is not verified: %s" % (r, exc),
        VarnelWarning,
        stacklevel=stacklevel,
    )


def _warn_limit(exc: LimitError, stacklevel: int) -> None:
    warnings.warn("verified_roots stopped at a limit: %s" % exc, VarnelWarning, stacklevel=stacklevel)


def _warn_incomplete(known: _Known, count: int, bound: float, stacklevel: int) -> None:
    warnings.warn(
        "verified_roots reached %d of the %d roots with Re s >= %r within its limits; "
        "the list is incomplete" % (sum(known.mult), count, bound),
        VarnelWarning,
        stacklevel=stacklevel,
    )


# Outcomes of the compiled search (src/certify/search.hpp, SearchStatus).
_COMPLETE, _INCOMPLETE, _BUDGET, _UNVERIFIED = range(4)


def _verified_compiled(ch: "_native.Characteristic", found: np.ndarray, r: float) -> VerifiedRoots:
    """verified_roots with the count, polish and search in compiled code: the same steps, the same warnings."""
    outcome, status, s, mult, from_roots = _native.verify(ch, found, r, MAX_ROUNDS, DEFAULT_BUDGET)
    known = _Known(s.tolist(), mult.tolist(), from_roots.tolist())
    count: Optional[Count] = None
    try:
        if outcome is None:
            raise Budget(DEFAULT_BUDGET).exceeded()
        count = count_from_outcome(outcome, r, warn_stacklevel=4)
    except LimitError as exc:
        _warn_not_verified(r, exc, stacklevel=4)
    bound = count.bound if count is not None else r
    if count is None:
        return _result(ch, known, None, False, bound)
    if status == _BUDGET:
        _warn_limit(Budget(DEFAULT_BUDGET).exceeded(), stacklevel=4)
        return _result(ch, known, count.count, False, bound)
    complete = status == _COMPLETE
    if not complete:
        _warn_incomplete(known, count.count, bound, stacklevel=4)
    return _result(ch, known, count.count, complete, bound)


def _result(ch: AnyCharacteristic, known: _Known, count: Optional[int], complete: bool, bound: float) -> VerifiedRoots:
    s = _conjugate_symmetric(known.array())
    mult = np.array(known.mult, dtype=np.int64)
    missed = ~np.array(known.from_roots, dtype=bool)
    order = np.lexsort((-np.imag(s), -np.real(s))) if s.size else np.zeros(0, dtype=np.int64)
    residuals = ch.smallest_singular(s[order])[0] if s.size else np.zeros(0)
    result = VerifiedRoots(
        roots=s[order],
        multiplicities=mult[order],
        residuals=np.asarray(residuals, dtype=float),
        missed=missed[order],
        count=count,
        complete=bool(complete),
        bound=bound,
    )
    for a in (result.roots, result.multiplicities, result.residuals, result.missed):
        a.setflags(write=False)
    return result


def _exactly_symmetric(s: np.ndarray) -> bool:
    """The entries are closed under exact conjugation and none lies within MERGE of the axis but off it.

    Then _conjugate_symmetric has nothing to change.  This is the usual
    case (the search adds conjugates exactly and keeps its real roots on the
    axis), tested in plain Python for the few roots of a small system, where
    NumPy's per-call cost would dominate.
    """
    if s.size > 64:
        tol = MERGE * np.maximum(1.0, np.abs(s))
        if np.any((np.imag(s) != 0.0) & (np.abs(np.imag(s)) <= tol)):
            return False
        return bool(np.array_equal(np.sort_complex(s), np.sort_complex(s.conj())))
    values = s.tolist()
    if any(z.imag != 0.0 and abs(z.imag) <= MERGE * max(1.0, abs(z)) for z in values):
        return False
    return sorted(values, key=_real_imag) == sorted((z.conjugate() for z in values), key=_real_imag)


def _real_imag(z: complex) -> Tuple[float, float]:
    return (z.real, z.imag)


def _conjugate_symmetric(s: np.ndarray) -> np.ndarray:
    """The roots with the symmetry of a real system made exact.

    An entry that is its own conjugate to within MERGE and has no separate
    conjugate entry is a real root: its imaginary part becomes 0.  Of a pair
    (z, w) with w within MERGE of conj(z), w becomes exactly conj(z), so
    both have the same real part.
    """
    s = np.array(s, dtype=complex)
    if _exactly_symmetric(s):
        return s
    tol = MERGE * np.maximum(1.0, np.abs(s))
    for i in range(s.size):
        d = np.abs(s - s[i].conjugate())
        d[i] = np.inf
        partner = int(np.argmin(d)) if s.size > 1 else -1
        has_partner = partner >= 0 and d[partner] <= tol[i]
        if not has_partner and abs(s[i].imag) <= tol[i]:
            s[i] = s[i].real
        elif has_partner and s[i].imag > 0.0 and s[partner].imag < 0.0:
            s[partner] = s[i].conjugate()
    return s
