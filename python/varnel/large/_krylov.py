"""The rational Krylov space of a discretised delay system: shift and invert at many shifts in one compact space.

For the pencil P v = lambda Q v of degree N (_chebyshev) and a sequence of
shifts sigma, one space is extended shift by shift with the shifted
inverse of _shifted: what earlier shifts found stays, so the eigenvalues
near a new shift converge in tens of steps where a fresh Arnoldi process
needs hundreds.  The basis is kept compact (an n x r matrix U shared by all
vectors and small coefficients), compressed by thick restarts, and begun
afresh when it breaks down.

1. Step: apply (P - sigma Q)^{-1} Q to the last basis vector through one
   solve with K(sigma) and orthogonalise it (twice) against the basis.
2. Every so often (paced so that neither the Ritz problem nor the steps
   dominate the cost): the Ritz pairs of the space and their residuals
   from the relation P V H = Q V K; the nev nearest sigma are accepted
   when they all converged (ARPACK's test) and KRYLOV_CHECK more steps
   leave them unchanged.
3. A full space (KRYLOV_MAX steps) is compressed to KRYLOV_KEEP Ritz
   pairs, and U with them.

See RationalKrylov for the representation, the relation and the restart.
"""

from __future__ import annotations

import math
from typing import Optional, Tuple

import numpy as np

from ._chebyshev import Chebyshev
from ._shifted import NUDGE, ShiftedInverse, ritz_tolerance
from ._terms import SEED, Terms

KRYLOV_MAX = 240  # steps in one space at most; a full space is compressed to
KRYLOV_KEEP = 100  # this many Ritz pairs,
KRYLOV_KEEP_NEAR = 40  # the nearest to the current shift among them (at least twice its nev)
KRYLOV_RANK = 1e-14  # singular values of the kept coefficients below this part of the largest are dropped
KRYLOV_BYTES = 2.0**28  # the coefficients take at most this much memory
KRYLOV_SHIFT_STEPS = 400  # steps at one shift before it counts as not converged
KRYLOV_CHECK = 8  # Ritz pairs are checked after KRYLOV_CHECK steps at least
KRYLOV_EIG_COST = 10.0  # operations of the Ritz problem of order m, in units of m^3
KRYLOV_BREAKDOWN = 1e-12  # a new direction below this part of its vector is none (invariant space)
KRYLOV_SAME_RITZ = 1e-6  # a Ritz value this close (times max(1, |theta|)) to one of the last check is unchanged


def triangular_eigenvectors(T: np.ndarray) -> np.ndarray:
    """The eigenvectors of the upper triangular T: column i, for T[i, i], has 1 in row i and 0 below.

    Back substitution, row by row for all columns at once; a difference of
    two eigenvalues below eps ||T|| is replaced by that size, as LAPACK
    does, and a vector that overflows is left non-finite for the caller.
    """
    m = T.shape[0]
    d = np.diag(T)
    small = 2.0**-52 * max(float(np.abs(T).max(initial=0.0)), 2.0**-1000)
    X = np.eye(m, dtype=complex)
    with np.errstate(all="ignore"):
        for j in range(m - 2, -1, -1):
            diff = d[j] - d[j + 1:]
            diff = np.where(np.abs(diff) < small, small, diff)
            X[j, j + 1:] = -(T[j, j + 1:] @ X[j + 1:, j + 1:]) / diff
    return X


class RationalKrylov:
    """One rational Krylov space of the pencil at degree N, in compact form, extended shift by shift.

    Representation.  The basis vectors v_l of C^{(N+1) n} are kept as
    (N+1) x n matrices V_l = C_l U^T, with one n x r matrix U of orthonormal
    columns shared by all of them and small coefficients C_l ((N+1) x r).
    The shifted inverse keeps this form: for Y = C U^T the solve of
    _shifted gives Xp = (W D C) U^T and X = z u^T + Xp, with u one
    solve of K(sigma), so an image needs at most one new column of U (the
    part of u outside its span).  Inner products of basis vectors are those
    of their coefficients, so orthogonalising costs O((N+1) r) a product,
    and only U has the length n.

    The relation.  Step j with shift sigma_j and continuation vector v_j,
    v_{j+1} h_{j+1,j} = (P - sigma_j Q)^{-1} Q v_j - sum_{i<=j} v_i h_ij,
    adds the column h_j to H and e_j + sigma_j h_j to K, so that
    P V_{m+1} H_m = Q V_{m+1} K_m with (m+1) x m matrices H_m and K_m.  The
    Ritz pairs are the eigenpairs of the square parts, K y = theta H y, and
    x = V_{m+1} H_m y; then (P - theta Q) x = c Q v_m with
    c = (K_m - theta H_m)[m] . y, the last rows.  For the next step's shift
    sigma and S = (P - sigma Q)^{-1} Q this gives
    ||S x - mu x|| = |mu| |c| ||S v_m||, mu = 1 / (theta - sigma), and
    ARPACK's test ||S x - mu x|| <= tol |mu| ||x|| reads
    |c| ||S v_m|| <= tol ||x||; ||S v_m|| is the norm of the next step's
    vector before orthogonalisation.

    Every shift works in the one space: what earlier shifts found stays,
    and an eigenvalue near a new shift that they brought close, or the
    deflated cloud of those they found, converges in a few steps.

    Thick restart.  When the space holds KRYLOV_MAX steps it is compressed
    to the KRYLOV_KEEP Ritz pairs nearest the current shift and best
    converged.  With Z an orthonormal basis of their invariant subspace of
    H^{-1} K (from its reordered Schur form) and B one of [H Z, e_m], the
    new basis V B satisfies P (V B) (B^H H Z) = Q (V B) (B^H K Z) exactly,
    because K Z lies in the span of H Z and e_m; the next step
    continues from the last new vector, the part of v_m outside the kept
    Ritz vectors.  The block rows of a converged Ritz vector are those of
    c(theta) u^T, rank one, so U is compressed with them (an SVD of the
    coefficients, cut at KRYLOV_RANK relative to the largest value).
    """

    def __init__(self, system: Terms, N: int) -> None:
        self.system, self.N = system, N
        self.cheb = Chebyshev(system, N)
        # Storage for at most `cap` steps and 2 cap + 2 columns of U (after a
        # restart the kept vectors may need more columns than there are
        # vectors, and every step adds one), bounded so that the
        # coefficients, (cap + 1) (2 cap + 2) (N + 1) complex numbers, stay
        # within KRYLOV_BYTES.
        self.cap = int(max(2 * KRYLOV_KEEP, min(KRYLOV_MAX, math.sqrt(KRYLOV_BYTES / (32.0 * (N + 1))) - 1)))
        n = system.n
        width = min(n, 2 * self.cap + 2)
        self.U = np.zeros((n, width), dtype=complex)
        self.C = np.zeros((self.cap + 1, width, N + 1), dtype=complex)  # C[l, c, i]: basis vector l
        self.H = np.zeros((self.cap + 1, self.cap), dtype=complex)
        self.K = np.zeros((self.cap + 1, self.cap), dtype=complex)
        rng = np.random.default_rng(SEED)
        u0 = rng.standard_normal(n) + 1j * rng.standard_normal(n)
        a0 = rng.standard_normal(N + 1) + 1j * rng.standard_normal(N + 1)
        self.U[:, 0] = u0 / np.linalg.norm(u0)
        self.C[0, 0] = a0 / np.linalg.norm(a0)
        self.r = 1  # columns of U in use
        self.m = 0  # columns of H and K: the basis has m + 1 vectors
        self.op: Optional[ShiftedInverse] = None
        self.dead = False  # broken down: the space is invariant and cannot grow

    def _step(self) -> bool:
        """One step with the current shift; False on breakdown (the space is invariant)."""
        op, cheb, sys_ = self.op, self.cheb, self.system
        assert op is not None
        j, r = self.m, self.r
        Ct = self.C[j, :r].T  # (N+1) x r coefficients of v_j
        U = self.U[:, :r]
        b0 = U @ Ct.sum(axis=0)
        Cp = op.W @ cheb.times_D(Ct)  # Xp = Cp U^T
        through = U @ (Cp.T @ cheb.T.T)  # column q: Xp^T t_q
        rhs = b0 - sum(a @ through[:, q] for q, a in enumerate(sys_.A))
        u = op.solve_n(rhs)
        size = float(np.linalg.norm(u))
        g = np.zeros(r, dtype=complex)
        for _ in range(2):
            dg = np.conj(u.conj() @ U)
            u = u - U @ dg
            g += dg
        beta = float(np.linalg.norm(u))
        new = np.zeros((r + 1, cheb.N + 1), dtype=complex)
        new[:r] = (Cp + np.outer(op.z, g)).T
        if beta > KRYLOV_BREAKDOWN * size and r < self.U.shape[1]:
            # (r reaches the width of U only when U spans C^n, where beta is rounding)
            self.U[:, r] = u / beta
            new[r] = beta * op.z
            r += 1
            self.r = r
        else:
            new = new[:r]
        flat = new.reshape(-1)
        basis = self.C[:j + 1, :r, :].reshape(j + 1, -1)
        h = np.zeros(j + 1, dtype=complex)
        for _ in range(2):
            dh = np.conj(basis @ flat.conj())
            flat = flat - dh @ basis
            h += dh
        norm = float(np.linalg.norm(flat))
        self.H[:j + 1, j] = h
        self.H[j + 1, j] = norm
        self.K[:j + 2, j] = op.sigma * self.H[:j + 2, j]
        self.K[j, j] += 1.0
        self.m = j + 1
        if not norm > KRYLOV_BREAKDOWN * math.hypot(norm, float(np.linalg.norm(h))):
            return False
        self.C[j + 1, :r] = (flat / norm).reshape(r, cheb.N + 1)
        return True

    def _pairs(self, exact: bool) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
        """All finite Ritz values, their y, and their residual factors |c| / ||H y|| (0 when exact).

        The pairs of the first m - 1 columns, so that the last step's vector
        before orthogonalisation gives ||S v_m||; with exact (the space is
        invariant) those of all m columns.  K y = theta H y on the square
        parts is (H^{-1} K) y = theta y: a standard eigenproblem, several
        times cheaper than the QZ.  Where H is singular the Ritz values are
        infinite, far from every shift, and dropped.
        """
        import scipy.linalg as sl  # type: ignore[import-untyped]

        m = self.m if exact else self.m - 1
        empty = np.zeros(0, complex)
        if m < 1:
            return empty, np.zeros((0, 0), complex), np.zeros(0)
        H, K = self.H[:m + 1, :m], self.K[:m + 1, :m]
        try:
            with np.errstate(all="ignore"):
                F = sl.solve(H[:m], K[:m], check_finite=False)
                theta, Y = sl.eig(F, check_finite=False)
        except (np.linalg.LinAlgError, ValueError):
            return empty, np.zeros((m, 0), complex), np.zeros(0)
        ok = np.isfinite(theta) & np.isfinite(Y).all(axis=0)
        theta, Y = theta[ok], Y[:, ok]
        if exact:
            return theta, Y, np.zeros(theta.size)
        c = (K[m] @ Y) - theta * (H[m] @ Y)
        with np.errstate(all="ignore"):
            factor = np.abs(c) / np.linalg.norm(H @ Y, axis=0)
        return theta, Y, np.where(np.isfinite(factor), factor, np.inf)

    def _vectors(self, Y: np.ndarray, exact: bool) -> np.ndarray:
        """u = phi(0) of the Ritz vectors x = V H y, one a row."""
        m = self.m if exact else self.m - 1
        Z = self.H[:m + 1, :m] @ Y
        sums = self.C[:m + 1, :self.r, :].sum(axis=2)  # (m+1) x r: phi(0) of each basis vector
        return np.asarray((self.U[:, :self.r] @ (sums.T @ Z)).T)

    def _ritz(self, sigma: complex, nev: int, tol: float, exact: bool = False) -> Tuple[np.ndarray, np.ndarray, float, bool]:
        """The converged Ritz pairs among the nev nearest sigma, the radius of the disc and whether all nev converged."""
        theta, Y, factor = self._pairs(exact)
        next_norm = 0.0 if exact else float(np.linalg.norm(self.H[:self.m + 1, self.m - 1]))
        dist = np.abs(theta - sigma)
        near = np.argsort(dist)[:nev]
        theta, Y, dist = theta[near], Y[:, near], dist[near]
        converged = factor[near] * next_norm <= tol
        done = bool(theta.size >= nev and converged.all())
        radius = float(dist.max()) if done else 0.0
        if exact and theta.size < nev:
            # An invariant space from a generic start holds every distinct
            # eigenvalue: there are no others.
            done, radius = True, math.inf
        return theta[converged], self._vectors(Y[:, converged], exact), radius, done

    def _restart(self, sigma: complex, nev: int) -> None:
        """Compresses the space to KRYLOV_KEEP Ritz pairs (see the class docstring)."""
        import scipy.linalg as sl

        m = self.m - 1  # the pairs of m columns; the last column is dropped with them
        H, K = self.H[:m + 1, :m], self.K[:m + 1, :m]
        # One Schur form F = W T W^H of F = H^{-1} K gives the Ritz values,
        # their vectors y (from those of T) and, reordered, an orthonormal
        # basis of the kept pairs' invariant subspace: F Z = Z T11 exactly to
        # rounding, so K Z = H Z T11 + e_m (...), in the span of H Z and e_m.
        # (A basis from the eigenvectors would lose that where two of them
        # nearly coincide.)
        try:
            with np.errstate(all="ignore"):
                F = sl.solve(H[:m], K[:m], check_finite=False)
                schur: Tuple[np.ndarray, np.ndarray] = sl.schur(  # pyright: ignore[reportAssignmentType]
                    F, output="complex", check_finite=False
                )
                T, W = schur
        except (np.linalg.LinAlgError, ValueError):
            self.dead = True
            return
        theta = np.diag(T)
        with np.errstate(all="ignore"):
            Y = W @ triangular_eigenvectors(T)
            c = (K[m] @ Y) - theta * (H[m] @ Y)
            factor = np.abs(c) / np.linalg.norm(H @ Y, axis=0)
        factor = np.where(np.isfinite(factor), factor, np.inf)
        usable = np.flatnonzero(np.isfinite(theta))
        if usable.size == 0:
            self.dead = True
            return
        # The nearest pairs to the shift being worked on, then the best converged.
        near = list(usable[np.argsort(np.abs(theta[usable] - sigma))][:max(KRYLOV_KEEP_NEAR, 2 * nev)])
        taken = set(near)
        rest = [i for i in usable[np.argsort(factor[usable])] if i not in taken]
        select = np.zeros(m, dtype=np.int32)
        select[np.array((near + rest)[:KRYLOV_KEEP])] = 1
        (trsen,) = sl.get_lapack_funcs(("trsen",), (T,))
        _, W, _, p, _, _, info = trsen(select, T, W, job="N")
        if info != 0 or p == 0:
            self.dead = True
            return
        Z = W[:, :p]
        last = np.zeros((m + 1, 1), dtype=complex)
        last[m] = 1.0
        B, _ = np.linalg.qr(np.hstack((H @ Z, last)))
        Hn, Kn = B.conj().T @ (H @ Z), B.conj().T @ (K @ Z)
        r = self.r
        Cn = np.tensordot(B.T, self.C[:m + 1, :r, :], axes=1)  # (p+1, r, N+1)
        # The block rows of all kept vectors span few directions of U.
        G = Cn.transpose(1, 0, 2).reshape(r, -1)
        try:
            if not np.isfinite(G).all():
                raise np.linalg.LinAlgError("non-finite coefficients")
            # G is r x (p+1)(N+1), far wider than tall: its left singular
            # vectors are those of R^H for G^H = Q R.
            R = np.asarray(sl.qr(G.conj().T, mode="r", check_finite=False)[0])[:r]
            try:
                W, sv, _ = sl.svd(R.conj().T, full_matrices=False, check_finite=False)
            except np.linalg.LinAlgError:
                # divide and conquer can fail where the QR iteration does not
                W, sv, _ = sl.svd(R.conj().T, full_matrices=False, check_finite=False, lapack_driver="gesvd")
        except np.linalg.LinAlgError:
            self.dead = True  # begun afresh by the caller
            return
        rank = max(1, int(np.sum(sv > KRYLOV_RANK * sv[0])))
        Wr = W[:, :rank]
        self.U[:, :rank] = self.U[:, :r] @ Wr
        self.U[:, rank:r] = 0.0
        # Only the parts in use are cleared: C holds up to KRYLOV_BYTES.
        self.C[:m + 2, :r, :] = 0.0
        self.C[:p + 1, :rank, :] = np.tensordot(Wr.conj().T, Cn, axes=([1], [1])).transpose(1, 0, 2)
        self.H[:m + 2, :m + 1] = 0.0
        self.K[:m + 2, :m + 1] = 0.0
        self.H[:p + 1, :p] = Hn
        self.K[:p + 1, :p] = Kn
        self.r, self.m = rank, p

    def extend(self, sigma: complex, nev: int) -> Tuple[np.ndarray, np.ndarray, float]:
        """Steps with the shift sigma until its nev nearest Ritz values converge: (theta, u, radius).

        radius is the distance to the farthest of them, or 0 when they did
        not converge within KRYLOV_SHIFT_STEPS steps.
        """
        self.op = ShiftedInverse(self.cheb, sigma)
        # The fill is known after the first LU of the system.
        tol = ritz_tolerance(self.system)
        n, N = self.system.n, self.N
        lu_nnz = float(getattr(self.op.lu, "nnz", n))
        matrix_nnz = float(sum(a.nnz for a in self.system.A))
        steps = since = 0
        previous: Optional[np.ndarray] = None
        while steps < KRYLOV_SHIFT_STEPS:
            if self.m >= self.cap or self.r >= self.U.shape[1] < self.system.n:
                self._restart(sigma, nev)
                if self.dead or self.r >= self.U.shape[1] < self.system.n:
                    self.dead = True
                    break
            since += 1
            if not self._step():
                # Breakdown: the space is invariant and its Ritz values exact.
                self.dead = True
                theta, u, radius, _ = self._ritz(sigma, nev, tol, exact=True)
                return theta, u, radius
            steps += 1
            # The Ritz problem costs about KRYLOV_EIG_COST m^3 operations and
            # a step about the LU's nonzeros plus the orthogonalisation,
            # 4 r (m (N + 1) + n): checked when the steps since the last
            # check cost as much, so that neither dominates.
            m, r = self.m, self.r
            step_cost = lu_nnz + 4.0 * r * (m * (N + 1) + n) + matrix_nnz
            every = KRYLOV_CHECK if previous is not None else max(KRYLOV_CHECK, int(KRYLOV_EIG_COST * m**3 / step_cost))
            if steps >= 2 * nev + 1 and (since >= every or steps == KRYLOV_SHIFT_STEPS):
                since = 0
                theta, u, radius, done = self._ritz(sigma, nev, tol)
                if not done:
                    previous = None
                    continue
                # Converged pairs found by earlier shifts count among the
                # nearest at once, before this shift has drawn out an
                # eigenvalue that lies nearer but has no Ritz value yet:
                # the set is accepted when KRYLOV_CHECK more steps leave it
                # as it was.
                if previous is not None and previous.size == theta.size and all(
                    np.min(np.abs(previous - z)) <= KRYLOV_SAME_RITZ * max(1.0, abs(z)) for z in theta
                ):
                    return theta, u, radius
                previous = theta
        theta, u, _, _ = self._ritz(sigma, nev, tol)
        return theta, u, 0.0


class KrylovSearch:
    """The rational Krylov space of one degree, begun afresh when it breaks down."""

    def __init__(self, system: Terms, N: int) -> None:
        self.system, self.N = system, N
        self.space: Optional[RationalKrylov] = None

    def eigenvalues(self, sigma: complex, nev: int) -> Tuple[np.ndarray, np.ndarray, float]:
        """The eigenvalues nearest sigma, their vectors u, and the radius of the disc they fill (0: not converged)."""
        for fresh in (False, True):
            if fresh or self.space is None or self.space.dead:
                self.space = RationalKrylov(self.system, self.N)
            try:
                lam, U, radius = self.space.extend(sigma, nev)
            except RuntimeError:
                # K(sigma) exactly singular: sigma is an eigenvalue; a nearby shift serves as well.
                lam, U, radius = self.space.extend(sigma + NUDGE * max(1.0, abs(sigma)) * (1 + 1j), nev)
            # A space that broke down during a restart is begun afresh once.
            if radius > 0.0 or not self.space.dead or fresh:
                return lam, U, radius
        return lam, U, radius
