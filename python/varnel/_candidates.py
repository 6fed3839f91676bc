"""Candidate roots for verified_roots: the method of pyvarnel.roots, with LAPACK's QZ for large pencils.

pyvarnel.roots approximates the roots by the generalised eigenvalues of a
Chebyshev pencil of order (N + 1) n and refines each eigenvalue by Newton's
method on the exact equations.  Its dense QZ (Eigen's) costs about twice
LAPACK's on the same pencil; the roots it leads to are the same, since the
refinement and not the eigensolver decides them to working accuracy, and
verified_roots checks the list against the argument principle anyway.

1. The compiled extension validates the system and r exactly as roots does
   and gives the degree N of roots' pencil (its degree rule and its cap).
2. Below CROSSOVER_ORDER (and without delays, N = 0) the rest of roots runs
   as it stands: Eigen's QZ and the refinement, in C++, the same result as
   pyvarnel.roots(system, r).
3. From CROSSOVER_ORDER on: the core builds the same pencil and hands it to
   NumPy without a copy (Fortran-ordered arrays that own their storage);
   LAPACK's QZ (scipy.linalg.eig without vectors) works in place in
   both matrices, which are released as soon as it returns; the refinement of
   roots (start vector from the SVD of M(lambda), Newton, the same tolerance,
   steps, acceptance and bound r) runs in C++ on the eigenvalues.  When
   LAPACK's iteration fails, Eigen's solver is tried as in step 2.

Without the compiled extension (the package imported from its source folder)
the candidates are pyvarnel.roots(system, r) itself.

Peak memory of step 3: the two matrices of the pencil, 2 ((N + 1) n)^2
doubles, and O((N + 1) n) besides; Eigen's QZ in step 2 holds about seven
such matrices at once.

CROSSOVER_ORDER is measured: processor time of pyvarnel.roots against
steps 1 and 3 on single-threaded BLAS, on the systems of bench/cases.py
(break-even near order 31, LAPACK ahead by a fifth at order 41 and by
about 2x from order 160 on).
"""

from __future__ import annotations

import numpy as np

import pyvarnel

try:
    from . import _native
except ImportError:  # the package run from its source folder, without the compiled part
    _native = None  # type: ignore[assignment]

CROSSOVER_ORDER = 40  # pencils of this order and larger go to LAPACK


def candidate_roots(system: "pyvarnel.quor", r: float) -> np.ndarray:
    """The roots pyvarnel.roots(system, r) would return, from the faster QZ for the pencil's order.

    Raises what pyvarnel.roots raises for bad input, but no warning when the
    degree was capped (the count decides completeness).
    """
    if _native is None:
        return np.array(pyvarnel.roots(system, r), dtype=complex)
    # Arguments of the wrong type get roots' own TypeError, whose message
    # names roots.  The float conversion of some complex scalars (complex64)
    # would keep the real part with only a warning; roots refuses them.
    if not isinstance(r, (float, int)) and np.iscomplexobj(r):
        return _refused(system, r)
    try:
        degree = _native.candidate_degree(system, r)
    except TypeError:
        return _refused(system, r)
    if degree == 0 or (degree + 1) * system.n < CROSSOVER_ORDER:
        return np.array(_native.eigen_roots(system, r, degree), dtype=complex)
    # scipy.linalg is only needed for large pencils; importing it takes far
    # longer than a small root computation.
    import scipy.linalg  # type: ignore[import-untyped]

    P, Q = _native.candidate_pencil(system, degree)
    try:
        # eig without vectors is eigvals; eigvals itself takes no overwrite_b
        # before SciPy 1.16, and without it LAPACK would get a copy of Q.
        lambdas = scipy.linalg.eig(P, Q, left=False, right=False, overwrite_a=True, overwrite_b=True, check_finite=False)
    except np.linalg.LinAlgError:
        lambdas = None
    del P, Q  # overwritten by the QZ iteration; their storage goes now
    if lambdas is None:
        return np.array(_native.eigen_roots(system, r, degree), dtype=complex)
    return np.array(_native.refine_candidates(system, r, lambdas), dtype=complex)


def _refused(system: "pyvarnel.quor", r: float) -> np.ndarray:
    pyvarnel.roots(system, r)
    raise TypeError("pyvarnel.roots accepted arguments that its candidates refuse: %r, %r" % (system, r))
