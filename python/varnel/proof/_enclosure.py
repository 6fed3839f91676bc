"""Enclosures of det M(s) in complex balls: at a point, and over a whole segment.

M(s) = s I - sum_k A_k exp(-s h_k),  M'(s) = I + sum_k h_k A_k exp(-s h_k).

The entries of A_k and the delays h_k are binary floats, hence exact Arb
balls; so are the end points of a segment.  For a segment [a, b] (on the
box's boundary it is horizontal or vertical) the rectangle S = hull(a, b) of
Arb (real part: the ball union of Re a and Re b; imaginary part likewise)
contains every point of it.  Two enclosures of {det M(s) : s in [a, b]}:

1. direct: det M(S), every operation on balls (Arb's determinant of a ball
   matrix contains the determinant of every matrix in it);
2. mean value: with c the float midpoint (a point of the segment),
   det M(s) = det M(c) + (s - c) int_0^1 (det M)'(c + t (s - c)) dt, and the
   integral lies in the convex ball (det M)'(S), so
   det M(s) in det M(c) + (S - c) (det M)'(S).  The derivative of the
   determinant is the sum over the columns j of det M with column j
   replaced by that of M' (the rule for differentiating a multilinear form).

The direct form costs one determinant and is tight for short segments
away from cancellation; the mean-value form costs n + 2 but its width is
only |S - c| |(det M)'(S)|, tight where det M is large and varies slowly.
``over`` tries the direct one first and the mean-value one where the direct
ball contains 0, and returns the first that excludes 0 (else the direct).
"""

from __future__ import annotations

from typing import Any, List, Sequence, Tuple

from ._arb import flint

Matrix = Tuple[Tuple[float, ...], ...]


class DeterminantOfM:
    """det M(s) of the given terms, in ball arithmetic at the precision set when it is called."""

    def __init__(self, matrices: Sequence[Matrix], delays: Sequence[float]) -> None:
        fl = flint()
        self._fl = fl
        self._zero = fl.acb(0)
        self.n = len(matrices[0]) if matrices else 0
        self._terms = [(fl.acb_mat([[fl.acb(x) for x in row] for row in a]), -fl.arb(h)) for a, h in zip(matrices, delays)]
        self._identity = fl.acb_mat(self.n, self.n, [1 if i == j else 0 for i in range(self.n) for j in range(self.n)])

    def _ball(self, a: complex, b: complex) -> Any:
        fl = self._fl
        re = fl.arb(a.real).union(fl.arb(b.real)) if a.real != b.real else fl.arb(a.real)
        im = fl.arb(a.imag).union(fl.arb(b.imag)) if a.imag != b.imag else fl.arb(a.imag)
        return fl.acb(re, im)

    def _matrices(self, s: Any, derivative: bool) -> Tuple[Any, Any]:
        """M(s) and, where asked, M'(s) (else None), for the ball s."""
        m = s * self._identity
        dm = self._identity if derivative else None
        for a, minus_h in self._terms:
            term = (s * minus_h).exp() * a
            m -= term
            if dm is not None:
                dm -= minus_h * term
        return m, dm

    def at(self, z: complex) -> Any:
        """The ball of det M(z) at the exact point z."""
        if self.n == 0:
            return self._fl.acb(1)
        return self._matrices(self._fl.acb(z.real, z.imag), False)[0].det()

    def _derivative(self, m: Any, dm: Any) -> Any:
        rows: List[List[Any]] = m.tolist()
        drows: List[List[Any]] = dm.tolist()
        total = self._fl.acb(0)
        for j in range(self.n):
            replaced = [[drows[i][k] if k == j else rows[i][k] for k in range(self.n)] for i in range(self.n)]
            total += self._fl.acb_mat(replaced).det()
        return total

    def over(self, a: complex, b: complex) -> Any:
        """A ball containing det M(s) for every s on the segment [a, b]."""
        fl = self._fl
        if self.n == 0:
            return fl.acb(1)
        s = self._ball(a, b)
        m, _ = self._matrices(s, False)
        direct = m.det()
        if not direct.contains(self._zero):
            return direct
        m, dm = self._matrices(s, True)
        c = complex(0.5 * (a.real + b.real), 0.5 * (a.imag + b.imag))
        if a.real == b.real:
            c = complex(a.real, c.imag)
        if a.imag == b.imag:
            c = complex(c.real, a.imag)
        centre = fl.acb(c.real, c.imag)
        mean_value = self.at(c) + (s - centre) * self._derivative(m, dm)
        return direct if mean_value.contains(self._zero) else mean_value


def excludes_zero(ball: Any) -> bool:
    """Whether the complex ball certainly does not contain 0 (False for a ball that is not finite)."""
    return bool(ball.is_finite()) and not ball.contains(0)
