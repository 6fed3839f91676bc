"""varnel.rightmost_roots and varnel.SparseDelaySystem against references that do not come from this function.

References: exact roots of scalar equations from the Lambert W function
(scipy.special.lambertw), a double root in closed form, the roots and count
of varnel.verified_roots (the argument principle, independent of the Krylov
search), and the residual of M(s) v written out here with NumPy.
"""

import math
import pickle
import re
import warnings

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.special import lambertw

import pyvarnel
import varnel
from varnel.large import _chebyshev, _krylov, _lu, _search, _shifted, _terms

# Numerical trouble must be handled inside varnel, never shown to the caller.
pytestmark = pytest.mark.filterwarnings("error")

BRANCHES = np.arange(-60, 61)


def lambert_roots(a, b, tau):
    """Roots of x'(t) = a x(t) + b x(t - tau): s = a + W_k(b tau e^{-a tau}) / tau."""
    return a + lambertw(b * tau * math.exp(-a * tau), BRANCHES) / tau


def rightmost(values, k):
    values = np.asarray(values)
    order = np.lexsort((-values.imag, -values.real))
    return values[order][:k]


def assert_same_set(found, expected, rtol=1e-10):
    found, expected = np.asarray(found), np.asarray(expected)
    assert found.size == expected.size, (found, expected)
    err = [np.min(np.abs(expected - z)) / max(1.0, abs(z)) for z in found]
    assert max(err) <= rtol, (max(err), found, expected)


def residual(matrices, delays, s):
    """min ||M(s) v|| over unit v, relative to |s| + sum ||A_k|| |e^{-s h_k}|, with NumPy only."""
    m = s * np.eye(matrices[0].shape[0], dtype=complex)
    for a, h in zip(matrices, delays):
        m -= np.asarray(a) * np.exp(-s * h)
    size = abs(s) + sum(np.linalg.norm(a, 2) * abs(np.exp(-s * h)) for a, h in zip(matrices, delays))
    return np.linalg.svd(m, compute_uv=False)[-1] / size


# (a, b, tau): x'(t) = a x(t) + b x(t - tau), roots from Lambert W.
SCALAR = [(0.0, -1.0, 1.0), (0.0, -4.0, 1.0), (0.0, 1.5, 4.0), (-1.0, -2.0, 0.5), (0.3, -0.8, 2.0)]


@pytest.mark.parametrize("a, b, tau", SCALAR)
def test_scalar_equations_give_the_lambert_w_roots(a, b, tau):
    exact = lambert_roots(a, b, tau)
    system = varnel.DelaySystem([a, b], [0.0, tau])
    res = varnel.rightmost_roots(system, k=10)
    assert isinstance(res, varnel.Roots) and varnel.RightmostRoots is varnel.Roots
    # The tenth root may have its conjugate appended.
    assert res.roots.size in (10, 11) and np.all(res.multiplicities == 1)
    assert_same_set(res.roots, rightmost(exact, res.roots.size))
    assert np.all(np.diff(res.roots.real) <= 1e-12)
    assert res.certified is True
    # With r: every root right of the line, no more.
    r = float(res.roots[-1].real) - 0.5
    by_r = varnel.rightmost_roots(system, r=r)
    assert_same_set(by_r.roots, exact[exact.real >= r])
    assert by_r.certified is True and by_r.count == by_r.roots.size == by_r.multiplicities.sum()


def random_system(n, m, seed, scale=1.5):
    rng = np.random.default_rng(seed)
    matrices = [rng.standard_normal((n, n)) * scale / math.sqrt(n) for _ in range(m)]
    delays = [0.0] + sorted(rng.uniform(0.2, 2.0, m - 1).tolist())
    return matrices, delays


@pytest.mark.parametrize("n, m, seed", [(2, 2, 1), (2, 5, 2), (3, 3, 3), (5, 2, 4), (6, 4, 5), (10, 3, 6)])
def test_small_dense_systems_agree_with_verified_roots(n, m, seed):
    matrices, delays = random_system(n, m, seed)
    system = pyvarnel.quor(matrices, delays)
    res = varnel.rightmost_roots(system, k=10)
    assert res.certified is True
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        ref = varnel.verified_roots(system, res.bound)
    assert ref.complete and np.all(ref.multiplicities == 1)
    assert_same_set(res.roots, ref.roots)
    assert res.count == ref.count == res.roots.size
    assert max(residual(matrices, delays, s) for s in res.roots) <= 1e-10
    assert res.residuals.max() <= 1e-12
    # The same matrices as arrays and as sparse matrices give the same roots.
    again = varnel.rightmost_roots(varnel.SparseDelaySystem([sp.csr_matrix(a) for a in matrices], delays), k=10)
    assert_same_set(again.roots, res.roots)
    assert again.certified is True and again.count == res.count


# (b, tau) of x_i' = a_i x_i(t) + b x_i(t - tau).  With the larger roots of
# the last two the first degree is not exact on their region: the search
# starts again at a higher degree after the first shift.
BLOCKS = [(-1.0, 1.0), (-3.0, 1.0), (-1.0, 4.0)]


@pytest.mark.parametrize("b, tau", BLOCKS)
def test_block_diagonal_sparse_system_of_scalar_equations(b, tau):
    # n = 1000 decoupled equations x_i' = a_i x_i(t) + b x_i(t - tau), each
    # with its own Lambert W roots; the rightmost roots of the whole system
    # are the rightmost of their union.
    n = 1000
    a = -0.5 - 0.01 * np.arange(n)
    exact = np.concatenate([rightmost(lambert_roots(ai, b, tau), 12) for ai in a[:40]])
    system = varnel.SparseDelaySystem([sp.diags(a, format="csr"), b * sp.identity(n, format="csr")], [0.0, tau])
    res = varnel.rightmost_roots(system, k=10)
    assert_same_set(res.roots, rightmost(exact, res.roots.size))
    assert res.certified is True and res.count == res.multiplicities.sum()
    # Relative residuals: ||M(s) u|| over |s| + ||A_0|| + |b| |e^{-s tau}|, with ||A_0|| = max |a_i|.
    scale = np.abs(res.roots) + np.abs(a).max() + abs(b) * np.abs(np.exp(-res.roots * tau))
    assert np.all(res.residuals * scale <= 1e-12 * (1.0 + np.abs(res.roots)))


def test_compact_step_is_the_shifted_solve_of_the_pencil():
    # One step of the compact space from v_0 must give
    # (P - sigma Q)^{-1} Q v_0 = v_0 h_00 + v_1 h_10, for a real and a
    # complex shift, through the one n x n solve.
    matrices, delays = random_system(3, 3, 8)
    system = _terms.Terms(matrices, np.array(delays))
    for sigma in (0.4, 0.7 + 2.5j):
        space = _krylov.RationalKrylov(system, 9)
        P, Q = space.cheb.dense_pencil()
        space.op = _shifted.ShiftedInverse(space.cheb, sigma)
        assert space._step()
        v0, v1 = ((space.C[l, :space.r].T @ space.U[:, :space.r].T).ravel() for l in (0, 1))
        x = v0 * space.H[0, 0] + v1 * space.H[1, 0]
        np.testing.assert_allclose((P - sigma * Q) @ x, Q @ v0, rtol=0, atol=1e-12 * np.linalg.norm(Q @ v0))
        assert abs(np.vdot(v0, v1)) <= 1e-14 and abs(np.linalg.norm(v1) - 1.0) <= 1e-14


def test_block_lu_of_a_network_whose_factors_end_dense_solves_as_a_dense_solve():
    # On a network coupling any node to any other, the minimum degree LU
    # ends in a large dense block: later LUs factor it densely.  Their
    # solves must be those of a dense solve, real and complex, for one and
    # two right-hand sides; a matrix whose sparse part is singular (while
    # the matrix is not) falls back to the sparse LU of the whole, a dense
    # pattern is factored as one dense block, and a singular one raises.
    matrices, delays = sparse_network(800, local=False)
    system = _terms.Terms([sp.csr_matrix(a) for a in matrices], np.array(delays))
    system.factor(system.matrix(0.3).real, np.dtype(float))
    assert system.block is not None and 0 < system.block[1] < 500
    q, n1 = system.block
    fallback = system.matrix(0.1 + 0.7j).toarray()
    fallback[q[0], q[:n1]] = 0.0
    fallback[q[0], q[n1]] = 5.0
    dense_pattern = sp.csc_matrix(random_system(300, 1, 5)[0][0] + 0.1j)
    cases = [(system.matrix(0.2).real, float, True), (system.matrix(0.1 + 0.7j), complex, True),
             (sp.csc_matrix(fallback), complex, False), (dense_pattern, complex, None)]
    rng = np.random.default_rng(3)
    for a, dtype, block in cases:
        if block is None:
            lu = _lu.BlockLU(a, np.arange(a.shape[0])[::-1], 0, seed=_terms.SEED)
        else:
            lu = system.factor(a, np.dtype(dtype))
            assert isinstance(lu, _lu.BlockLU) == block
        dense = a.toarray()
        for shape in [(a.shape[0],), (a.shape[0], 2)]:
            b = rng.standard_normal(shape).astype(dtype)
            x = lu.solve(b)
            np.testing.assert_allclose(x, np.linalg.solve(dense, b), rtol=0, atol=1e-12 * np.abs(x).max())
    # An exactly singular dense block is reported as splu reports a singular matrix.
    singular = np.eye(6)
    singular[4:, 4:] = 1.0
    with pytest.raises(RuntimeError, match="exactly singular"):
        _lu.BlockLU(sp.csc_matrix(singular), np.arange(6), 4, seed=_terms.SEED)


@pytest.mark.parametrize("restart", [False, True])
def test_rational_krylov_space_gives_the_pencils_eigenvalues_nearest_each_shift(monkeypatch, restart):
    # One compact space serves a sequence of real and complex shifts; each
    # must return exactly the eigenvalues of the dense pencil nearest it,
    # with vectors u = phi(0) in the kernel of the discretised K(theta).
    # With a small space the thick restart (and its compression of U) runs
    # between the shifts and inside them.
    import scipy.linalg as sl

    if restart:
        monkeypatch.setattr(_krylov, "KRYLOV_MAX", 48)
        monkeypatch.setattr(_krylov, "KRYLOV_KEEP", 24)
        monkeypatch.setattr(_krylov, "KRYLOV_KEEP_NEAR", 12)
    matrices, delays = sparse_network(40, local=False)
    system = _terms.Terms([sp.csr_matrix(a) for a in matrices], np.array(delays))
    N = 12
    cheb = _chebyshev.Chebyshev(system, N)
    P, Q = cheb.dense_pencil()
    lam = sl.eigvals(P, Q)
    lam = lam[np.isfinite(lam)]
    space = _krylov.RationalKrylov(system, N)
    restarts = []
    compress = space._restart
    monkeypatch.setattr(space, "_restart", lambda *args: (restarts.append(space.m), compress(*args)))
    for sigma, nev in [(0.0, 10), (0.3 + 0.5j, 6), (-0.6, 8), (0.1 + 1.2j, 6), (-0.4 + 0.3j, 12)]:
        theta, u, radius = space.extend(sigma, nev)
        # The disc reaches the nev-th nearest eigenvalue; at a real shift a
        # conjugate pair may lie on its edge, and either one may be given.
        dist = np.sort(np.abs(lam - sigma))
        assert radius == pytest.approx(dist[nev - 1], rel=1e-8)
        inside = lam[np.abs(lam - sigma) < radius * (1 - 1e-8)]
        assert theta.size >= inside.size and np.all(np.abs(theta - sigma) <= radius * (1 + 1e-8))
        assert_same_set(inside, theta[np.abs(theta - sigma) < radius * (1 - 1e-8)], rtol=1e-8)
        assert max(np.min(np.abs(lam - z)) / max(1.0, abs(z)) for z in theta) <= 1e-8
        for s, v in zip(theta, u):
            p = cheb.T @ np.linalg.solve(cheb.G(complex(s)), np.eye(N + 1)[:, 0])
            K = sum(pj * a.toarray() for pj, a in zip(p, system.A)) - s * np.eye(system.n)
            assert np.linalg.norm(K @ v) <= 1e-8 * np.linalg.norm(v) * system.scale(complex(s))
    assert restarts or not restart


def test_sparse_system_without_delays_gives_the_eigenvalues():
    # Two terms with delay 0 add up: M(s) = s I - (A + 0.5 I), a diagonal.
    n = 1000
    a = -1.0 - 0.01 * np.arange(n)
    res = varnel.rightmost_roots(varnel.SparseDelaySystem([sp.diags(a), 0.5 * sp.identity(n)], [0.0, 0.0]), k=5)
    assert_same_set(res.roots, a[:5] + 0.5)
    assert res.degree == 0


def test_fewer_roots_than_asked_warns():
    # Without delays the roots are the n eigenvalues: asking for more warns.
    a = np.array([[-1.0, 2.0], [0.0, -3.0]])
    with pytest.warns(varnel.VarnelWarning, match="found only 2 of the 5 roots"):
        res = varnel.rightmost_roots(varnel.DelaySystem([a], [0.0]), k=5)
    assert_same_set(res.roots, [-1.0, -3.0])


EYE = np.eye(2)
# SparseDelaySystem(matrices, delays): the checks and messages of DelaySystem.
BAD_SYSTEMS = [
    (([EYE, np.eye(3)], [0.0, 1.0]), ValueError, "matrix 1 is 3 x 3 but matrix 0 is 2 x 2"),
    (([sp.identity(2), sp.identity(3)], [0.0, 1.0]), ValueError, "matrix 1 is 3 x 3 but matrix 0 is 2 x 2"),
    (([np.ones((2, 3))], [1.0]), ValueError, "matrix 0 has shape (2, 3): the matrices must be square"),
    (([sp.csr_matrix(np.ones((2, 3))), EYE], [1.0, 0.0]), ValueError, "matrix 0 has shape (2, 3): the matrices must be square"),
    (([np.ones(3)], [1.0]), ValueError, "matrix 0 has shape (1, 3): the matrices must be square"),
    (([sp.identity(2), np.ones((2, 2, 2))], [1.0, 0.0]), ValueError, "matrix 1 has shape (2, 2, 2)"),
    (([np.array([[np.nan]])], [1.0]), ValueError, "matrix 0 has the entry nan at [0, 0]"),
    (([sp.csr_matrix(np.array([[0.0, np.inf], [0.0, 0.0]]))], [1.0]), ValueError,
     "matrix 0 has the entry inf at [0, 1]"),
    (([EYE], [-1.0]), ValueError, "delay 0 is -1.0: delays must be >= 0"),
    (([sp.identity(2)], [math.inf]), ValueError, "delay 0 is inf: delays must be finite"),
    (([EYE, EYE], [1.0]), ValueError, "2 matrices but 1 delay"),
    (([sp.identity(2)], [1.0, 2.0]), ValueError, "1 matrix but 2 delays"),
    (([], []), ValueError, "no matrices"),
    (([EYE * 1j], [1.0]), TypeError, "matrix 0 is complex"),
    (([sp.identity(2, dtype=complex), EYE], [1.0, 0.0]), TypeError, "matrix 0 is complex"),
    (([sp.identity(2), "ab"], [1.0, 0.0]), TypeError, "matrix 1 is a string"),
    (([EYE], ["1"]), TypeError, "delays is not numeric"),
    (([EYE], None), TypeError, "delays must be a list of real numbers"),
    ((None, [1.0]), TypeError, "matrices must be a list of square matrices"),
    ((3 + 1j, [1.0]), TypeError, "matrices is complex"),
]


@pytest.mark.parametrize("args, error, message", BAD_SYSTEMS)
def test_sparse_system_refuses_bad_input_with_the_condition_named(args, error, message):
    with pytest.raises(error, match=re.escape(message)):
        varnel.SparseDelaySystem(*args)


def test_sparse_system_keeps_sparse_terms_sparse_and_behaves_as_a_value():
    a = sp.random(300, 300, density=0.01, random_state=1, format="coo") - 2 * sp.identity(300)
    b = np.full((300, 300), 0.001)
    system = varnel.SparseDelaySystem([a, b], [0.0, 0.5])
    first, second = system.matrices
    assert sp.issparse(first) and first.format == "csr" and first.dtype == np.float64
    assert isinstance(second, np.ndarray) and second.dtype == np.float64
    assert (first != a.tocsr()).nnz == 0 and np.array_equal(second, b)
    assert system.n == 300 and system.delays.tolist() == [0.0, 0.5]
    assert repr(system) == "<SparseDelaySystem: n=300, 2 terms, %d stored entries, delays=[0.0, 0.5]>" % (
        first.nnz + b.size)
    # Copies in and out: changing what was given or what was returned leaves the system alone.
    first.data[:] = 7.0
    b[0, 0] = 5.0
    assert system.matrices[1][0, 0] == 0.001 and (system.matrices[0] != a.tocsr()).nnz == 0
    # Equal by values, sparse or dense, in order; not hashable; pickles to an equal system.
    same = varnel.SparseDelaySystem([a.toarray(), sp.csr_matrix(np.full((300, 300), 0.001))], [0.0, 0.5])
    assert system == same and system != varnel.SparseDelaySystem([a, b], [0.0, 0.5])
    assert system != varnel.SparseDelaySystem([a, np.full((300, 300), 0.001)], [0.0, 0.6])
    assert system.__eq__(varnel.DelaySystem(-1.0, 1.0)) is NotImplemented
    with pytest.raises(TypeError):
        hash(system)
    again = pickle.loads(pickle.dumps(system))
    assert again == system and sp.issparse(again.matrices[0])
    # One bare sparse matrix is one term, as one bare dense matrix is for DelaySystem.
    assert varnel.SparseDelaySystem(sp.identity(4), 1.0).n == 4


BAD_CALLS = [
    (([EYE], [1.0]), {}, TypeError, "rightmost_roots(varnel.SparseDelaySystem(matrices, delays), k=...)"),
    (([EYE],), {"k": 2}, TypeError, "rightmost_roots(varnel.SparseDelaySystem(matrices, delays), k=...)"),
    ((pyvarnel.quor([EYE], [1.0]), [1.0], 3), {}, TypeError,
     "rightmost_roots(varnel.SparseDelaySystem(matrices, delays), k=...)"),
    ((pyvarnel.quor([EYE, EYE], [1.0]),), {}, ValueError, "2 matrices but fewer delays"),
    ((pyvarnel.quor([np.array([[np.nan]])], [1.0]),), {}, ValueError, "matrix 0 has the entry nan"),
    ((varnel.DelaySystem(EYE, 1.0),), {"k": 0}, ValueError, "k is 0"),
    ((varnel.DelaySystem(EYE, 1.0),), {"k": 2.5}, TypeError, "k must be an int"),
    ((varnel.DelaySystem(EYE, 1.0),), {"r": math.nan}, ValueError, "r is nan"),
    ((varnel.DelaySystem(EYE, 1.0),), {"r": "0"}, TypeError, "r must be a real number"),
    ((varnel.DelaySystem(EYE, 1.0),), {"tol": 0.0}, ValueError, "tol is 0.0"),
    ((varnel.DelaySystem(EYE, 1.0),), {"tol": "1e-8"}, TypeError, "tol must be a real number"),
    ((varnel.DelaySystem(EYE, 1.0),), {"certify": "yes"}, TypeError, "certify must be True or False"),
]


@pytest.mark.parametrize("args, kwargs, error, message", BAD_CALLS)
def test_bad_calls_are_refused_with_the_condition_named(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        varnel.rightmost_roots(*args, **kwargs)


def test_empty_system_has_no_roots():
    with pytest.warns(varnel.VarnelWarning, match="dimension 0"):
        res = varnel.rightmost_roots(varnel.SparseDelaySystem([np.zeros((0, 0))], [1.0]), k=3)
    assert res.roots.size == 0 and res.certified is True


# x'(t) = 0.5 x(t) - e^{-0.5} x(t - 1): M(s) = s - 0.5 + e^{-0.5} e^{-s} has
# M(-0.5) = M'(-0.5) = 0 and M''(-0.5) = e^{-0.5} e^{0.5} = 1: a double root
# at -0.5 exactly (Lambert W: both real branches of W(-1/e) are -1), the
# other roots simple.
DOUBLE = ([0.5, -math.exp(-0.5)], [0.0, 1.0])


@pytest.mark.parametrize("sparse, certify", [(False, True), (False, False), (True, True)])
def test_double_root_is_listed_once_with_multiplicity_two(sparse, certify):
    if sparse:
        system = varnel.SparseDelaySystem([sp.csr_matrix([[a]]) for a in DOUBLE[0]], DOUBLE[1])
    else:
        system = varnel.DelaySystem(*DOUBLE)
    exact = lambert_roots(0.5, -math.exp(-0.5), 1.0)
    simple = rightmost(exact[np.abs(exact + 0.5) > 1e-3], 2)
    for k in (1, 2, 3):
        res = varnel.rightmost_roots(system, k=k, certify=certify)
        # k = 1 and 2: the double root alone; k = 3: with the next pair (not split).
        assert len(res) == (1 if k < 3 else 3)
        assert abs(res.roots[0] + 0.5) <= 1e-7 and res.roots[0].imag == 0.0
        assert res.multiplicities.tolist() == ([2] if k < 3 else [2, 1, 1])
        if k == 3:
            assert_same_set(res.roots[1:], simple)
        assert res.residuals.max() <= 1e-14
        if certify:
            assert res.certified is True and res.count == res.multiplicities.sum()
        else:
            assert res.certified is None and res.count is None


@pytest.mark.parametrize("N, s", [(8, 0.9 + 1.3j), (12, -0.3 + 1.3j), (18, 0.3 + 0.5j), (20, 2.0 + 9.0j), (40, 2.0 + 9.0j)])
def test_approximation_error_is_that_of_the_dense_solve(N, s):
    # The error of t_j . G(s)^{-1} e_0 against e^{-s h_j}, which decides
    # whether a degree is accepted, from the backward recurrence against a
    # dense solve with G; a rectangle of one point gives that point's value.
    # Where the error is at rounding level, the two differ by rounding.
    matrices, delays = random_system(3, 4, 9)
    system = _terms.Terms(matrices, np.array(delays))
    cheb = _chebyshev.Chebyshev(system, N)
    p = cheb.T @ np.linalg.solve(cheb.G(complex(s)), np.eye(N + 1)[0])
    dense = np.max(np.abs(p * np.exp(s * system.h) - 1.0))
    found = _chebyshev.approximation_error(system, N, (s.real, s.real, s.imag, s.imag))
    assert found == pytest.approx(dense, rel=1e-6, abs=1e-13)


def sparse_network(n, local, seed=1, window=8):
    """A_0 = -diag(2 + U(0, 1)) and three delayed couplings with 3 entries N(0, 0.36) a row."""
    rng = np.random.default_rng(seed)
    rows = np.repeat(np.arange(n), 3)
    matrices = [np.diag(-2.0 - rng.random(n))]
    for _ in range(3):
        cols = (rows + rng.integers(-window, window + 1, rows.size)) % n if local else rng.integers(0, n, rows.size)
        a = np.zeros((n, n))
        np.add.at(a, (rows, cols), 0.6 * rng.standard_normal(rows.size))
        matrices.append(a)
    return matrices, [0.0, 0.4, 1.0, 1.7]


@pytest.mark.parametrize("local", [True, False])
def test_degree_restart_and_kept_discs_give_the_roots_of_a_fixed_high_degree(monkeypatch, local):
    # On these networks the first degree is not exact on the region: the
    # search starts again at a higher one, keeps the discs on which the
    # lower degree was exact, goes on at a still higher degree when the
    # region grows, and moves shifts onto the real axis.  The roots must be
    # those of a search that starts at a degree exact everywhere near them.
    matrices, delays = sparse_network(60, local)
    system = varnel.SparseDelaySystem([sp.csr_matrix(a) for a in matrices], delays)
    res = varnel.rightmost_roots(system, k=10)
    monkeypatch.setattr(_search, "START_DEGREE", 40)
    ref = varnel.rightmost_roots(system, k=10)
    assert ref.degree == 40
    assert_same_set(res.roots, ref.roots)
    assert max(residual(matrices, delays, s) for s in res.roots) <= 1e-10
