"""Companion tools for :mod:`pyvarnel`.

count_roots(system, r)
    The number of characteristic roots with Re s >= r, counted with
    multiplicity by the argument principle, independently of pyvarnel.roots.
verified_roots(system, r)
    The roots of pyvarnel.roots, merged, checked against that count and
    completed where the discretisation missed some; a VerifiedRoots result.
rightmost_roots(matrices, delays, k)
    The k rightmost roots of large, sparse systems (SciPy sparse or dense
    matrices) by shift-and-invert Arnoldi; a RightmostRoots result.
"""

from __future__ import annotations

import pyvarnel

from ._characteristic import LimitError, characteristic_of
from ._contour import Budget, count_right_of
from ._verify import VerifiedRoots, verified_roots
from .large import RightmostRoots, rightmost_roots

# LimitError (a RuntimeError) is what count_roots raises when it cannot
# reach a trustworthy count.
__all__ = ["count_roots", "verified_roots", "VerifiedRoots", "LimitError", "rightmost_roots", "RightmostRoots"]


def count_roots(system: "pyvarnel.quor", r: float) -> int:
    """The number of characteristic roots s with Re s >= r, counted with multiplicity.

    Every such root satisfies |s| <= R = sum_k ||A_k||_2 exp(max(0, -r) h_k),
    so the rectangle [r, rho] x [-rho, rho] with rho > R holds all of them,
    and the change of arg det M(s) around it, divided by 2 pi, is their
    number.  The boundary is sampled adaptively until neighbouring samples
    differ by well below pi in phase.

    When a root lies on the line Re s = r to working accuracy, the left edge
    is moved slightly left, a UserWarning says where to, and the count
    includes the roots between the two lines.  Raises RuntimeError when no
    trustworthy count can be reached (the contour stays on a root, or needs
    more evaluations than allowed), and for bad input exactly what
    pyvarnel.roots(system, r) raises.
    """
    ch, bound = characteristic_of(system, r)
    return count_right_of(ch, bound, Budget(), warn_stacklevel=3).count

