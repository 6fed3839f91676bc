"""Proofs of root counts and stability in ball arithmetic (python-flint, the extra ``pyvarnel[proof]``).

``prove_count(system, r)`` returns a Certificate: the number of
characteristic roots with Re s >= r, proved by the argument principle with
every evaluation of det M(s) enclosed in Arb's complex balls (outward
rounding), for the system exactly as its binary floats.  The proof is the
winding number of det M along the boundary of a box [r, X] x [-Y, Y] that
holds every root with Re s >= r by a bound computed in ball arithmetic; the
boundary is cut into segments on each of which det M is enclosed away from
0, so that the change of arg along each is the principal value between its
ends.  ``count_roots(system, r, proof=True)`` and
``is_stable(system, proof=True)`` answer with it.

python-flint is imported on first use: without it, proving raises an
ImportError that names the extra.
"""

from ._certificate import Certificate
from ._prove import MAX_PRECISION, PRECISIONS, prove_count

__all__ = ["Certificate", "prove_count", "MAX_PRECISION", "PRECISIONS"]
