"""The eigenvalues nearest a shift for systems without delays: ARPACK on (A - sigma I)^{-1}.

Without delays M(s) = s I - A, and the roots are the eigenvalues of A.  At
a shift sigma, ARPACK (implicitly restarted Arnoldi) on (A - sigma I)^{-1}
gives the eigenvalues mu of largest modulus, hence lambda = sigma + 1/mu
the nearest sigma, with at least ARNOLDI_VECTORS basis vectors (and
2 nev + 1) and at most ARPACK_RESTARTS restarts per shift: clusters of many equal
roots converge slowly or not at all.  Only when all nev converged does
their disc count as searched.  Systems with delays use the rational Krylov
space of _krylov instead.
"""

from __future__ import annotations

from typing import Tuple

import numpy as np

from ._shifted import NUDGE, PlainShiftedInverse, ritz_tolerance
from ._terms import SEED, Terms

ARNOLDI_VECTORS = 32  # Arnoldi basis size at least (ARPACK ncv), and 2 nev + 1
ARPACK_RESTARTS = 300  # per shift


def shift_eigenvalues(system: Terms, sigma: complex, nev: int) -> Tuple[np.ndarray, np.ndarray, float]:
    """For a system without delays: the nev eigenvalues nearest sigma, their vectors, and the radius of their disc.

    ARPACK on (A - sigma I)^{-1}; systems with delays use RationalKrylov.
    """
    import scipy.sparse.linalg as spl  # type: ignore[import-untyped]

    try:
        op = PlainShiftedInverse(system, sigma)
    except RuntimeError:
        # A - sigma I exactly singular: sigma is an eigenvalue; a nearby shift serves as well.
        return shift_eigenvalues(system, sigma + NUDGE * max(1.0, abs(sigma)) * (1 + 1j), nev)
    dim = system.n
    nev = min(nev, dim - 2)
    ncv = min(dim, max(2 * nev + 1, ARNOLDI_VECTORS))
    rng = np.random.default_rng(SEED)
    v0 = rng.standard_normal(dim)
    if op.dtype.kind == "c":
        v0 = v0 + 1j * rng.standard_normal(dim)
    lin = spl.LinearOperator((dim, dim), matvec=op.matvec, dtype=op.dtype)  # pyright: ignore[reportCallIssue]
    converged = True
    try:
        mu, X = spl.eigs(
            lin, k=nev, which="LM", ncv=ncv, v0=v0,
            tol=ritz_tolerance(system),  # pyright: ignore[reportArgumentType]
            maxiter=ARPACK_RESTARTS,
        )
    except spl.ArpackNoConvergence as exc:
        # The converged ones need not be the nearest: they are refined, but
        # the disc they span is not counted as searched.
        mu, X = exc.eigenvalues, exc.eigenvectors
        converged = False
    ok = np.isfinite(mu) & (mu != 0)
    lam = sigma + 1.0 / mu[ok]
    X = X[:, ok]
    radius = float(np.max(np.abs(lam - sigma))) if lam.size and converged else 0.0
    return lam, X.T, radius
