"""rightmost_roots: the rightmost characteristic roots of large, sparse delay systems.

The public names of the subpackage; the method is described in its private
modules, in the order the computation uses them:

_input       what is read: the system (dense or sparse) and the options
_terms       the terms grouped by delay; M(s), M'(s) and the residual scale
_lu          the sparse LU: the ordering chosen at the first LU, the block LU
_region      bounds on where a root right of a line can lie
_chebyshev   the spectral discretisation and the test of an exact degree
_shifted     the shifted inverse reduced to one sparse LU of order n
_dense       small pencils solved densely
_arpack      systems without delays: ARPACK on (A - sigma I)^{-1}
_krylov      the rational Krylov space shared by the shifts of a degree
_newton      Newton's method on M(s) u = 0
_known       the roots found, merged, with the multiplicity the pencil shows
_cover       covering the region of the wanted roots by discs
_search      the search of one degree
_driver      rightmost_roots: the degrees
_certify     the list, its multiplicities and the count
"""

from .._result import Roots as RightmostRoots
from ._driver import rightmost_roots

__all__ = ["rightmost_roots", "RightmostRoots"]
