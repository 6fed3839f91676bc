"""The result of rightmost_roots: the list cut after the wanted roots, their multiplicities, and the count.

1. The wanted roots (_known): Re s >= r, or the leading entries that hold
   k roots with multiplicity.  Where a count can be made (dense input with
   n <= CERTIFY_N, certify=True), the multiplicity of every wanted entry
   that may be multiple is settled first by the argument principle on a
   small square around it (step 2), and the wanted set is taken again with
   the settled multiplicities until it no longer changes.
2. An entry may be multiple when the pencil showed more than one
   eigenvalue there, when more than one Newton run of one solve ended on
   it, or when the bordered Jacobian of Newton's method on M(s) v = 0 is
   singular to SINGULAR_J relative to its size (a multiple root, or a close
   pair).  The square has half-side CLUSTER max(1, |s|), at most half the
   distance to the nearest other entry; one whose edges pass too close to
   a root is shrunk (SHRINK) and counted again, up to SETTLE_TRIES times.
   The count in the square is the multiplicity: the count is trusted over
   the pencil.  Where no count is possible, the pencil's multiplicity
   stands (see _known for why Newton copies alone prove nothing).
3. The count's line: halfway to the next known root on the left, and at
   most LEFT max(1, |re|) left of the last wanted root (a line close to a
   root would make the count ambiguous), or r.  Every known root right of
   it belongs to the list.
4. The argument principle counts the roots with Re s >= the line, with
   multiplicity: the compiled count for dense n <= CERTIFY_N, and for
   sparse input or larger n the count by sparse LUs along the
   numerical-range box (_sparse_count); certified says whether that count
   equals the sum of the multiplicities listed.  Without a count
   (certify=False, a count that gave up, or a sparse LU that fills
   FILL_FOR_TIGHT times its matrix or more, see _lu, where the count's two
   LUs per sample would cost minutes) certified is None, except that a
   search whose covering stopped early is not certified (False).
5. Where the sparse count finds more roots than listed, or the covering
   stopped, the count-steered search of _complete looks for the missing
   roots (and counts the multiplicities of known ones), and the list is
   taken and counted again.
6. Residuals are relative backward errors: sigma_min(M(s)) over
   |s| + sum_j ||A_j|| |e^{-s h_j}| for n <= CERTIFY_N
   (varnel._characteristic.relative_residuals), and otherwise Newton's
   ||M(s) u|| / ||u|| over the same scale with the norm estimates of _terms.
"""

from __future__ import annotations

import math
import warnings
from typing import Dict, List, Optional, Set, Tuple

import numpy as np

import pyvarnel

from .._characteristic import Characteristic, characteristic_from_terms, characteristic_of, relative_residuals
from .._contour import Budget, arg_changes, count_right_of, whole_turns
from .._errors import LimitError, VarnelWarning
from .._result import Roots
from ._chebyshev import Rect
from ._complete import complete
from ._known import Known
from ._phase import SparsePhase
from ._region import Bounds
from ._search import MAX_SHIFTS
from ._sparse_count import SparseCounter
from ._terms import Terms

CERTIFY_N = 200  # largest n for which the compiled dense count confirms the list
LEFT = 1e-3  # the count's line lies at most LEFT max(1, |re|) left of the last root
SINGULAR_J = 1e-6  # sigma_min(J) / sigma_max(J) below this: a multiple root, or a close pair
CLUSTER = 1e-4  # half-side, relative to max(1, |s|), of the square that counts such a root
SHRINK = 0.61  # a square whose count failed is shrunk by this factor
SETTLE_TRIES = 3  # squares per entry at most


def finish(
    system: Terms, bounds: Bounds, known: Known, k: int, r: Optional[float], N: int, certify: bool,
    tol: float, uncovered: Optional[Rect] = None,
) -> Roots:
    """The Roots of the search (steps 1 to 5), with the warnings of a short or unconfirmed list.

    uncovered is the region the covering by discs left unsearched (None: covered).
    """
    countable = certify and system.dense and system.n <= CERTIFY_N
    ch: Optional[Characteristic] = None
    if system.n <= CERTIFY_N:
        ch = _dense_characteristic(system, countable)
    if countable and ch is not None:
        settled: Set[int] = set()
        while True:
            new = [int(i) for i in known.wanted(k, r) if int(i) not in settled]
            if not new:
                break
            _settle(ch, known, new)
            settled.update(new)
    count: Optional[int] = None
    certified: Optional[bool] = None
    if countable:
        idx, bound = _selection(known, k, r)
        if math.isfinite(bound):
            count = _count(system, ch, bound)
    elif certify and system.lu.dear:
        idx, bound = _selection(known, k, r)
        warnings.warn(
            "the list is not certified: the sparse LU of M(s) fills %.0f times its matrix, and a count by the "
            "argument principle takes two such LUs per sample; pass certify=False to skip the count"
            % system.fill, VarnelWarning, stacklevel=3,
        )
        if uncovered is not None:
            certified = False
    elif certify:
        counter = SparseCounter(SparsePhase(system), bounds)
        completed = False
        if uncovered is not None:
            completed = True
            _complete(system, bounds, known, counter, N, tol, k, r)
        idx, bound = _selection(known, k, r)
        if math.isfinite(bound):
            count = _sparse_count(counter, bound)
            listed = int(np.sum(known.multiplicities()[idx]))
            if count is not None and count != listed and not completed:
                _complete(system, bounds, known, counter, N, tol, k, r, start=bound)
                idx, bound = _selection(known, k, r)
                count = _sparse_count(counter, bound)
        if count is None and uncovered is not None:
            certified = False
    else:
        idx, bound = _selection(known, k, r)
    z = known.array()
    mult = known.multiplicities()
    roots, mults = z[idx], mult[idx]
    if r is None and known.total(known.wanted(k, r)) < k:
        warnings.warn(
            "rightmost_roots found only %d of the %d roots asked for" % (known.total(known.wanted(k, r)), k),
            VarnelWarning, stacklevel=3,
        )
    if ch is not None:
        residuals = relative_residuals(ch, roots)
    else:
        residuals = np.array([known.res[i] for i in idx], dtype=float)
    if count is not None:
        listed = int(np.sum(mults))
        certified = count == listed
        if not certified:
            warnings.warn(
                "the argument principle counts %d roots with Re s >= %r, rightmost_roots lists %d "
                "(with multiplicity); the list is not certified" % (count, bound, listed),
                VarnelWarning, stacklevel=3,
            )
    if uncovered is not None and certified is not True:
        x0, x1, _, y1 = uncovered
        warnings.warn(
            "rightmost_roots stopped (after %d shifts, or where Arnoldi did not converge) before the region "
            "[%.6g, %.6g] x [-%.6g, %.6g] near the wanted roots was covered by its shifts, and no count "
            "completed the list; roots in the part of it outside the shifts' discs may be missing"
            % (MAX_SHIFTS, x0, x1, y1, y1),
            VarnelWarning, stacklevel=3,
        )
    return Roots.ordered(roots, mults, residuals, count, certified, bound, degree=N)


def _selection(known: Known, k: int, r: Optional[float]) -> Tuple[np.ndarray, float]:
    """The entries listed and the count's line (steps 1 and 3)."""
    idx = known.wanted(k, r)
    z = known.array()
    if r is not None:
        bound = r
    elif idx.size:
        last = float(np.real(z[idx[-1]]))
        rest = np.real(z[known.order()[idx.size:]])
        rest = rest[rest < last]
        gap = 0.5 * (last - float(rest.max())) if rest.size else math.inf
        bound = last - min(LEFT * max(1.0, abs(last)), gap)
    else:
        return idx, -math.inf
    order = known.order()
    return order[np.real(z[order]) >= bound], bound


def _complete(system: Terms, bounds: Bounds, known: Known, counter: SparseCounter, N: int, tol: float,
              k: int, r: Optional[float], start: Optional[float] = None) -> None:
    """Step 5: the count-steered search of _complete (its limits end it silently: the count then tells)."""
    try:
        complete(system, bounds, known, counter, N, tol, k, r, lambda: _selection(known, k, r)[1], start)
    except LimitError:
        pass


def _dense_characteristic(system: Terms, quor: bool) -> Optional[Characteristic]:
    """The evaluation of M(s) on the dense terms: that of the quor where a count is made, else from the terms."""
    terms = system.dense_terms()
    if not terms:
        return None  # M(s) = s I: the roots are 0, nothing to evaluate
    if quor:
        ch, _ = characteristic_of(pyvarnel.quor(terms, list(system.h)), 0.0)
        return ch
    return characteristic_from_terms(np.array(terms), np.asarray(system.h))


def _count(system: Terms, ch: Optional[Characteristic], bound: float) -> Optional[int]:
    """The number of roots with Re s >= bound, with multiplicity, or None (with a warning) where it gave up."""
    if ch is None:
        return system.n if bound <= 0.0 else 0
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", VarnelWarning)
            return count_right_of(ch, bound, Budget(), warn_stacklevel=4).count
    except LimitError as exc:
        warnings.warn("the roots could not be counted, so the list is not certified: %s" % exc,
                      VarnelWarning, stacklevel=4)
        return None


def _sparse_count(counter: SparseCounter, bound: float) -> Optional[int]:
    """The number of roots with Re s >= bound by sparse LUs along the numerical-range box, or None (with a warning)."""
    try:
        count, _ = counter.count_right_of(bound)
    except LimitError as exc:
        warnings.warn("the roots could not be counted, so the list is not certified: %s" % exc,
                      VarnelWarning, stacklevel=4)
        return None
    return count


def _settle(ch: Characteristic, known: Known, entries: List[int]) -> None:
    """Step 2: the multiplicity of each entry that may be multiple, from a count on a square around it."""
    s = known.array()
    _, _, singularity = ch.newton(s[entries], None, 0)
    targets = [
        i for i, sing in zip(entries, singularity)
        if known.mult[i] > 1 or known.landed[i] > 1 or not sing >= SINGULAR_J
    ]
    # A root and its conjugate are settled together: the upper one (or the real one) is counted.
    targets = [i for i in targets if s[i].imag >= 0.0 or known.find(s[i].conjugate()) < 0]
    budget = Budget()
    shrink = 1.0
    for _try in range(SETTLE_TRIES):
        if not targets:
            return
        boxes: Dict[int, Tuple[float, float, float, float]] = {}
        for i in targets:
            t = complex(s[i])
            d = np.abs(s - t)
            d[i] = np.inf
            half = CLUSTER * shrink * max(1.0, abs(t))
            if np.isfinite(d).any():
                half = min(half, 0.5 * float(d.min()))
            boxes[i] = (t.real - half, t.real + half, t.imag - half, t.imag + half)
        a, b = [], []
        for x0, x1, y0, y1 in boxes.values():
            corners = (complex(x0, y0), complex(x1, y0), complex(x1, y1), complex(x0, y1))
            for e in range(4):
                a.append(corners[e])
                b.append(corners[(e + 1) % 4])
        try:
            values, ok = arg_changes(ch, np.array(a), np.array(b), math.inf, budget)
        except LimitError:
            return  # out of evaluations: the pencil's multiplicities stand
        values, ok = values.reshape(-1, 4), np.asarray(ok).reshape(-1, 4).all(axis=1)
        retry: List[int] = []
        for (i, _box), vals, good in zip(boxes.items(), values, ok):
            c = whole_turns(float(vals.sum())) if good else None
            if c is None:
                retry.append(i)
                continue
            if c >= 1:
                known.mult[i] = c
                j = known.find(complex(s[i]).conjugate())
                if j >= 0:
                    known.mult[j] = c
        targets = retry
        shrink *= SHRINK
