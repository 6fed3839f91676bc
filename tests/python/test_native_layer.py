"""The conversion layer of varnel._native: Characteristic.from_terms, Characteristic.matrices, the status enums and the overflow of the radius.

The references are M(s) = s I - sum_k A_k exp(-s h_k) and
M'(s) = I + sum_k h_k A_k exp(-s h_k) written out with NumPy; the compiled
evaluation rounds differently, so they agree to rtol 1e-13 of the size of the
terms.
"""

import math

import numpy as np
import pytest

import pyvarnel

native = pytest.importorskip("varnel._native")


def written_out(matrices, delays, s):
    n = matrices.shape[1]
    e = np.exp(-np.multiply.outer(s, delays))  # (K, m)
    b = np.einsum("km,mij->kij", e, matrices)
    bp = np.einsum("km,mij->kij", e * delays, matrices)
    return s[:, None, None] * np.eye(n) - b, np.eye(n) + bp


@pytest.mark.parametrize(
    "n, delays",
    [(1, [1.0]), (2, [0.0, 0.7]), (2, [0.3, 0.3, 1.2]), (3, [0.0, 0.2, 0.5, 1.1, 2.0]), (2, [])],
)
def test_matrices_are_m_and_its_derivative(n, delays):
    rng = np.random.default_rng(n * 10 + len(delays))
    matrices = rng.uniform(-2.0, 2.0, (len(delays), n, n))
    delays = np.array(delays, dtype=float)
    s = np.array([0.0, 0.3 + 1.1j, -1.5 - 4.0j, 2.0, -3.0 + 25.0j])
    ch = native.Characteristic.from_terms(matrices, delays)
    M, Mp = ch.matrices(s)
    M_ref, Mp_ref = written_out(matrices, delays, s)
    assert M.shape == Mp.shape == (s.size, n, n) and M.dtype == Mp.dtype == np.complex128
    growth = np.exp(-np.outer(s.real, delays)) * (1.0 + delays)
    size = np.abs(s)[:, None, None] + np.einsum("km,mij->kij", growth, np.abs(matrices))
    assert np.all(np.abs(M - M_ref) <= 1e-13 * size + 1e-300)
    assert np.all(np.abs(Mp - Mp_ref) <= 1e-13 * size + 1e-300)
    assert ch.n == n


def test_from_terms_groups_as_readable_does():
    a = np.array([[1.0, 2.0], [3.0, 4.0]])
    matrices = np.stack([a, 3.0 * a, -a, np.zeros((2, 2)), a])
    delays = np.array([1.0, 0.5, 1.0, 0.2, 0.0])
    ours = native.Characteristic.from_terms(matrices, delays)
    theirs = native.Characteristic.readable(pyvarnel.quor(list(matrices), list(delays)), 0.0)
    assert ours.h.tolist() == theirs.h.tolist() == [0.0, 0.5]
    assert ours.norms.tolist() == theirs.norms.tolist()
    s = np.array([0.1 + 2.0j, -1.0 + 0.5j])
    for x, y in zip(ours.matrices(s), theirs.matrices(s)):
        assert np.array_equal(x, y)


@pytest.mark.parametrize(
    "matrices, delays, match",
    [
        (np.zeros((2, 2)), np.array([1.0]), "shape \\(m, n, n\\)"),
        (np.zeros((1, 2, 3)), np.array([1.0]), "shape \\(m, n, n\\)"),
        (np.zeros((2, 2, 2)), np.array([1.0]), "one delay per matrix"),
        (np.zeros((1, 2, 2)), np.array([[1.0]]), "one delay per matrix"),
        (np.full((1, 1, 1), np.inf), np.array([1.0]), "matrix 0 has a non-finite entry"),
        (np.ones((2, 1, 1)), np.array([1.0, -0.5]), "delay 1 is -0.5"),
        (np.ones((1, 1, 1)), np.array([np.nan]), "delay 0 is nan"),
    ],
)
def test_from_terms_rejects_bad_terms(matrices, delays, match):
    with pytest.raises(ValueError, match=match):
        native.Characteristic.from_terms(matrices, delays)


def test_statuses_are_enums_equal_to_their_codes():
    assert [int(v) for v in native.CountStatus] == list(range(5))
    assert [int(v) for v in native.SearchStatus] == list(range(4))
    ch = native.Characteristic.from_terms(np.array([[[-1.0]]]), np.array([1.0]))
    outcome, _ = native.count_right_of(ch, -1.0, 10**6)
    assert outcome[0] is native.CountStatus.counted and outcome[0] == 0
    outcome, status, *_ = native.verify(ch, np.array([], dtype=complex), -1.0, 400, 10**6)
    assert outcome[0] == native.CountStatus.counted and status is native.SearchStatus.complete and status == 0


def test_radius_overflow_is_infinite_and_the_count_says_so():
    # R(-10) = exp(10 * 1000) overflows.
    ch = native.Characteristic.from_terms(np.array([[[1.0]]]), np.array([1000.0]))
    assert ch.radius(-10.0) == math.inf and ch.far_radius(-10.0) == math.inf
    outcome, _ = native.count_right_of(ch, -10.0, 10**6)
    assert outcome[0] is native.CountStatus.radius_overflow
    outcome, status, *_ = native.verify(ch, np.array([], dtype=complex), -10.0, 400, 10**6)
    assert outcome[0] is native.CountStatus.radius_overflow and status is native.SearchStatus.unverified
