"""The candidates of verified_roots: the pencil handed to NumPy, both eigensolver paths, errors.

References: the exact roots s = a + W_k(b e^{-a}) of x'(t) = a x(t) + b x(t - 1)
(Lambert W, k = 0, +-1, ...), the pencil's block structure written out
directly, and pyvarnel.roots itself for the path that must reproduce it.
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest
import scipy.linalg
from scipy.special import lambertw

import pyvarnel
import varnel
import varnel._candidates as candidates
from varnel import _native

BELOW, ABOVE = 10**9, 0  # crossover orders that send every system to Eigen's QZ, or to LAPACK's


def scalar(a, b):
    return pyvarnel.quor([np.array([[a]]), np.array([[b]])], [0.0, 1.0])


def lambert_roots(a, b, branches=range(-30, 31)):
    return np.array([a + lambertw(b * math.exp(-a), k) for k in branches])


def pencil_reference(matrices, delays, N):
    """P and Q of the Chebyshev discretisation, block by block."""
    n, hmax = matrices[0].shape[0], max(delays)
    dim = (N + 1) * n
    P, Q = np.eye(dim), np.zeros((dim, dim))
    x = [1.0 - 2.0 * h / hmax for h in delays]
    for i in range(N + 1):
        P[:n, i * n:(i + 1) * n] = sum(np.cos(i * np.arccos(xk)) * A for xk, A in zip(x, matrices))
        Q[:n, i * n:(i + 1) * n] = np.eye(n)
    for i in range(1, N + 1):
        c = 2.0 if i == 1 else 1.0
        Q[i * n:(i + 1) * n, (i - 1) * n:i * n] = c * hmax / (4 * i) * np.eye(n)
        if i < N:
            Q[i * n:(i + 1) * n, (i + 1) * n:(i + 2) * n] = -hmax / (4 * i) * np.eye(n)
    return P, Q


SYSTEMS = {
    "scalar, two terms": (lambda: scalar(-1.0, 1.0), -5.0),
    "scalar, capped degree": (lambda: scalar(0.5, -400.0), -1.0),
    "2 x 2, three terms": (
        lambda: pyvarnel.quor(
            [np.array([[0.0, 1.0], [-2.0, -0.3]]), np.array([[0.2, 0.0], [1.0, -0.5]]), np.eye(2)],
            [0.0, 0.4, 1.3],
        ),
        -2.0,
    ),
    "3 x 3, five terms": (
        lambda: pyvarnel.quor(
            [np.random.default_rng(3).uniform(-2.0, 2.0, (3, 3)) for _ in range(5)], [0.0, 0.2, 0.5, 0.7, 1.0]
        ),
        -1.0,
    ),
    "no delay": (lambda: pyvarnel.quor([np.array([[1.0, 2.0], [0.0, -3.0]])], [0.0]), -5.0),
    "n = 0": (lambda: pyvarnel.quor([np.zeros((0, 0))], [1.0]), 0.0),
}


@pytest.mark.parametrize("name", list(SYSTEMS))
def test_both_paths_give_the_roots_of_pyvarnel_roots(name, monkeypatch):
    make, r = SYSTEMS[name]
    system = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the capped degree's warning
        expected = np.array(pyvarnel.roots(system, r), dtype=complex)
    monkeypatch.setattr(candidates, "CROSSOVER_ORDER", BELOW)
    below = candidates.candidate_roots(system, r)
    monkeypatch.setattr(candidates, "CROSSOVER_ORDER", ABOVE)
    above = candidates.candidate_roots(system, r)
    # Eigen's path is the driver itself; LAPACK's eigenvalues differ in their
    # last digits, and the refinement takes both to the same roots.
    assert below.tolist() == expected.tolist()
    assert above.size == expected.size
    for z in above:
        assert np.min(np.abs(expected - z)) <= 1e-8 * max(1.0, abs(z))


def test_lapack_path_reaches_the_lambert_w_roots(monkeypatch):
    monkeypatch.setattr(candidates, "CROSSOVER_ORDER", ABOVE)
    a, b, r = -1.0, 1.0, -5.0
    found = candidates.candidate_roots(scalar(a, b), r)
    exact = lambert_roots(a, b)
    exact = exact[exact.real >= r]
    assert found.size >= exact.size
    for z in exact:
        assert np.min(np.abs(found - z)) <= 1e-9 * abs(z)


def test_pencil_is_the_core_pencil_handed_over_without_copy():
    matrices = [np.array([[0.0, 1.0], [-2.0, -0.3]]), np.array([[0.2, 0.0], [1.0, -0.5]]), np.eye(2)]
    delays = [0.0, 0.4, 1.3]
    system = pyvarnel.quor(matrices, delays)
    N = _native.candidate_degree(system, -2.0)
    assert 5 <= N <= 100
    P, Q = _native.candidate_pencil(system, N)
    del system  # the arrays own their storage
    P_ref, Q_ref = pencil_reference(matrices, delays, N)
    for M, ref in ((P, P_ref), (Q, Q_ref)):
        assert M.dtype == np.float64 and M.shape == ((N + 1) * 2,) * 2
        assert M.flags.f_contiguous and M.flags.writeable
        np.testing.assert_allclose(M, ref, rtol=1e-14, atol=1e-15)
    # LAPACK works in the arrays themselves: no copy was made.
    before = P.copy()
    scipy.linalg.eig(P, Q, left=False, right=False, overwrite_a=True, overwrite_b=True, check_finite=False)
    assert not np.array_equal(P, before)


def test_degree_and_pencil_limits():
    assert _native.candidate_degree(scalar(0.5, -400.0), -1.0) == 100  # the cap
    assert _native.candidate_degree(SYSTEMS["no delay"][0](), 0.0) == 0
    assert _native.candidate_degree(SYSTEMS["n = 0"][0](), 0.0) == 0
    with pytest.raises(ValueError):
        _native.candidate_pencil(scalar(-1.0, 1.0), 0)
    with pytest.raises(MemoryError):
        _native.candidate_pencil(scalar(-1.0, 1.0), 2**40)


def test_failed_lapack_iteration_falls_back_to_eigen(monkeypatch):
    def failing(*args, **kwargs):
        raise np.linalg.LinAlgError("QR iteration failed")

    monkeypatch.setattr(candidates, "CROSSOVER_ORDER", ABOVE)
    monkeypatch.setattr(scipy.linalg, "eig", failing)
    monkeypatch.setattr(scipy.linalg, "eigvals", failing)
    system = scalar(-1.0, 1.0)
    assert candidates.candidate_roots(system, -5.0).tolist() == pyvarnel.roots(system, -5.0)


def test_standard_form_is_q_inverse_times_p(monkeypatch):
    """Q = Q_s (x) I_n is recognised on the pencil written out independently, and Q^{-1} P formed in place."""
    matrices = [np.array([[0.0, 1.0, 0.5], [-2.0, -0.3, 0.0], [0.1, 0.0, -1.0]]), np.eye(3), -0.5 * np.eye(3)]
    delays = [0.0, 0.4, 1.3]
    N = 12
    P, Q = pencil_reference(matrices, delays, N)
    qs = candidates._scalar_part(np.asfortranarray(Q), 3, N)
    assert qs is not None
    np.testing.assert_array_equal(np.kron(qs, np.eye(3)), Q)
    expected = scipy.linalg.solve(Q, P)
    monkeypatch.setattr(candidates, "CHUNK_ENTRIES", 50)  # several blocks of columns
    A = np.asfortranarray(P)
    candidates._apply_inverse(A, qs, 3, N)
    np.testing.assert_allclose(A, expected, rtol=1e-12, atol=1e-12 * np.abs(expected).max())
    # Anything but the Kronecker structure, or an ill-conditioned Q_s, goes to the QZ.
    off = np.asfortranarray(Q)
    off[1, 0] = 1e-3
    assert candidates._scalar_part(off, 3, N) is None
    other = np.asfortranarray(Q)
    other[4, 1] *= 1.5  # one diagonal entry of a block
    assert candidates._scalar_part(other, 3, N) is None
    monkeypatch.setattr(candidates, "MAX_SCALAR_CONDITION", 1.0)
    assert candidates._scalar_part(np.asfortranarray(Q), 3, N) is None


@pytest.mark.parametrize("name", ["3 x 3, five terms", "scalar, capped degree"])
def test_standard_form_and_qz_give_the_same_roots(name, monkeypatch):
    make, r = SYSTEMS[name]
    system = make()
    monkeypatch.setattr(candidates, "CROSSOVER_ORDER", ABOVE)
    standard = candidates.candidate_roots(system, r)
    monkeypatch.setattr(candidates, "_scalar_part", lambda *args: None)
    qz = candidates.candidate_roots(system, r)
    assert standard.size == qz.size
    for z in qz:
        assert np.min(np.abs(standard - z)) <= 1e-10 * max(1.0, abs(z))


BAD = [
    pytest.param(lambda: scalar(-1.0, 1.0), np.complex64(1.0), id="complex64 r"),
    pytest.param(lambda: scalar(-1.0, 1.0), 1j, id="complex r"),
    pytest.param(lambda: None, 0.0, id="not a system"),
    pytest.param(lambda: scalar(-1.0, 1.0), math.nan, id="NaN r"),
    pytest.param(lambda: pyvarnel.quor([np.eye(1), np.eye(1)], [1.0]), 0.0, id="missing delay"),
]


@pytest.mark.parametrize("crossover", [BELOW, ABOVE], ids=["eigen", "lapack"])
@pytest.mark.parametrize("make, r", BAD)
def test_bad_input_raises_what_roots_raises(make, r, crossover, monkeypatch):
    monkeypatch.setattr(candidates, "CROSSOVER_ORDER", crossover)
    with pytest.raises(Exception) as from_roots:
        pyvarnel.roots(make(), r)
    with pytest.raises(Exception) as from_candidates:
        candidates.candidate_roots(make(), r)
    assert type(from_candidates.value) is type(from_roots.value)
    assert str(from_candidates.value) == str(from_roots.value)


def test_verified_roots_are_the_same_on_both_paths(monkeypatch):
    system = SYSTEMS["3 x 3, five terms"][0]()
    results = []
    for crossover in (BELOW, ABOVE):
        monkeypatch.setattr(candidates, "CROSSOVER_ORDER", crossover)
        results.append(varnel.verified_roots(system, -1.0))
    below, above = results
    assert below.complete and above.complete and below.count == above.count
    np.testing.assert_allclose(above.roots, below.roots, rtol=1e-10)
    assert above.multiplicities.tolist() == below.multiplicities.tolist()
    assert above.missed.tolist() == below.missed.tolist()
