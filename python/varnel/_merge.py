"""Merging, pairing and ordering approximations of characteristic roots: one rule for the package.

The merge rule.  Two approximations a and b stand for the same root when

    |a - b| <= MERGE_RTOL * max(1, |a|, |b|),    MERGE_RTOL = 1e-6.

Why 1e-6: a simple root refined by Newton's method on M(s) v = 0 is
accurate to a few units of rounding (relative 1e-15 or so), but a root of
multiplicity m only to about eps^(1/m) of its size (1.5e-8 for a double
root, 6e-6 for a triple one), and Newton runs started from different points
stop at different places of that cloud.  1e-6 joins the copies of a double
root with a margin of almost two orders of magnitude and is still far below
the distance of distinct roots that a count in a small square can separate
(the certified paths settle multiplicities by counting, never by this rule
alone).  The same rule decides when an approximation is real (its distance
of the real axis, |Im z|, within the tolerance) and which entries
form a conjugate pair: the systems are real, so their roots come in exact
conjugate pairs, and the lists made here are made exactly symmetric.

The order.  Roots are listed by decreasing real part, then by decreasing
imaginary part (the upper root of a pair first).  Real parts that differ by
at most TIE_RTOL * max(1, |Re s|) rank as equal when a list is cut after k
roots: a conjugate pair or a group of roots on one vertical line is never
split.
"""

from __future__ import annotations

from typing import Iterable, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

MERGE_RTOL = 1e-6
TIE_RTOL = 1e-12

ComplexArray = npt.NDArray[np.complex128]
IntArray = npt.NDArray[np.int64]


def merge_tolerance(a: complex, b: complex = 0j) -> float:
    """The distance below which a and b are one root: MERGE_RTOL max(1, |a|, |b|)."""
    return MERGE_RTOL * max(1.0, abs(a), abs(b))


def same_root(a: complex, b: complex) -> bool:
    """Whether a and b stand for the same root under the merge rule (NaN never does)."""
    return bool(abs(a - b) <= merge_tolerance(a, b))


def is_self_conjugate(z: complex) -> bool:
    """Whether z and its conjugate are the same root: a real root, to the merge rule."""
    return not abs(z.imag) > merge_tolerance(z)


def find(roots: Sequence[complex], z: complex) -> int:
    """The index of the entry of roots that is the same root as z (the nearest), or -1."""
    if len(roots) == 0:
        return -1
    d = np.abs(np.asarray(roots, dtype=complex) - z)
    i = int(np.argmin(d))
    return i if same_root(complex(roots[i]), z) else -1


def order(roots: npt.ArrayLike) -> IntArray:
    """Indices that list roots by decreasing real part, then decreasing imaginary part."""
    s = np.asarray(roots, dtype=complex).reshape(-1)
    if s.size <= _SMALL:
        values = s.tolist()
        return np.array(sorted(range(s.size), key=lambda i: (-values[i].real, -values[i].imag)), dtype=np.int64)
    return np.lexsort((-np.imag(s), -np.real(s))).astype(np.int64)


def merge(
    roots: npt.ArrayLike, multiplicities: Optional[npt.ArrayLike] = None
) -> Tuple[ComplexArray, IntArray]:
    """The distinct roots of a list with repetitions, each with the sum of its multiplicities.

    Entries are joined by the merge rule, transitively (a chain of close
    entries is one root); the representative of a group is its entry of
    largest multiplicity, the first one on a tie, so a root given once
    precisely and once as a cloud keeps its precise value.  Without
    multiplicities every entry counts once.  The result is in the order of
    the representatives' first appearance; NaN and infinite entries go.
    """
    s = np.asarray(roots, dtype=complex).reshape(-1)
    mult = (
        np.ones(s.size, dtype=np.int64)
        if multiplicities is None
        else np.asarray(multiplicities, dtype=np.int64).reshape(-1)
    )
    if mult.size != s.size:
        raise ValueError("%d roots but %d multiplicities" % (s.size, mult.size))
    keep = np.isfinite(s)
    s, mult = s[keep], mult[keep]
    group = np.full(s.size, -1, dtype=np.int64)
    groups: List[List[int]] = []
    scale = np.maximum(1.0, np.abs(s))
    for i in range(s.size):
        if group[i] >= 0:
            continue
        members, frontier = [i], [i]
        group[i] = len(groups)
        while frontier:
            j = frontier.pop()
            near = np.abs(s - s[j]) <= MERGE_RTOL * np.maximum(scale, scale[j])
            new = np.flatnonzero(near & (group < 0))
            group[new] = len(groups)
            members.extend(new.tolist())
            frontier.extend(new.tolist())
        groups.append(sorted(members))
    out = np.empty(len(groups), dtype=complex)
    out_mult = np.empty(len(groups), dtype=np.int64)
    for g, members in enumerate(groups):
        best = max(members, key=lambda j: (mult[j], -j))
        out[g] = s[best]
        out_mult[g] = int(mult[members].sum())
    return out, out_mult


def distinct(roots: Iterable[complex]) -> List[complex]:
    """The distinct values of a list of roots under the merge rule, in order of first appearance."""
    s, _ = merge(np.fromiter((complex(z) for z in roots), dtype=complex))
    return [complex(z) for z in s]


def conjugate_symmetric(roots: npt.ArrayLike) -> ComplexArray:
    """The roots with the symmetry of a real system made exact.

    An entry that is its own conjugate under the merge rule and has no
    separate conjugate entry is a real root: its imaginary part becomes 0.
    Of a pair (z, w) with w the same root as conj(z), w becomes exactly
    conj(z), so both have the same real part.
    """
    s = np.array(roots, dtype=complex).reshape(-1)
    if s.size == 0 or _exactly_symmetric(s):
        return s
    tol = MERGE_RTOL * np.maximum(1.0, np.abs(s))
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


# Up to this many roots, the symmetry test runs in plain Python: for the few
# roots of a small system NumPy's cost per call would dominate.
_SMALL = 64


def _exactly_symmetric(s: ComplexArray) -> bool:
    """The entries are closed under exact conjugation and none lies within the tolerance of the axis but off it."""
    if s.size > _SMALL:
        tol = MERGE_RTOL * np.maximum(1.0, np.abs(s))
        if np.any((np.imag(s) != 0.0) & (np.abs(np.imag(s)) <= tol)):
            return False
        return bool(np.array_equal(np.sort_complex(s), np.sort_complex(s.conj())))
    values = s.tolist()
    if any(z.imag != 0.0 and abs(z.imag) <= MERGE_RTOL * max(1.0, abs(z)) for z in values):
        return False
    return sorted(values, key=_real_imag) == sorted((z.conjugate() for z in values), key=_real_imag)


def _real_imag(z: complex) -> Tuple[float, float]:
    return (z.real, z.imag)


def leading(roots: npt.ArrayLike, multiplicities: npt.ArrayLike, k: int) -> int:
    """How many entries of an ordered list make up its k leading roots with multiplicity.

    roots must be in the order of ``order``.  The entries are taken until
    their multiplicities add up to at least k, and then every further entry
    whose real part ties with the last one taken (TIE_RTOL): a conjugate
    pair or a vertical group is never split.  Returns the number of entries
    (all of them when the list holds fewer than k roots).
    """
    s = np.asarray(roots, dtype=complex).reshape(-1)
    total = np.cumsum(np.asarray(multiplicities, dtype=np.int64).reshape(-1))
    if s.size == 0 or total[-1] < k:
        return int(s.size)
    last = int(np.searchsorted(total, k))
    edge = float(s[last].real)
    keep = np.real(s) >= edge - TIE_RTOL * max(1.0, abs(edge))
    return int(np.count_nonzero(keep))
