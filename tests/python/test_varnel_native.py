"""The compiled engine of varnel (varnel._native) against the plain NumPy form of the same steps.

The plain form (plain_engine, beside this file) is the oracle: every function
of the engine must give what it gives, on a fixed random table of systems
(the counts exactly, the roots to rounding), and the public functions must
give the same answers as the oracle's verified_roots.  The real-root rule and
the absence of NumPy warnings are tested here too, on systems with known
answers.
"""

import math
import warnings

import numpy as np
import pytest

import plain_engine as plain
import pyvarnel
import varnel
import varnel._characteristic as characteristic
import varnel._verify
from varnel._characteristic import characteristic_from_terms, characteristic_of
from varnel._contour import Budget, arg_changes


def random_table(seed):
    """(system, r): 2 x 2 systems with five or six delay terms, as in test_varnel, and systems of other sizes."""
    rng = np.random.default_rng(seed)
    table = []
    for _ in range(24):
        terms = int(rng.integers(5, 7))
        matrices = [rng.uniform(-3.0, 3.0, (2, 2)) for _ in range(terms)]
        table.append((pyvarnel.quor(matrices, list(rng.uniform(0.0, 1.0, terms))), -2.0))
    for n, terms, r in [(1, 1, -3.0), (1, 3, -1.5), (1, 4, -2.0), (3, 2, -1.0), (3, 4, -1.5), (4, 3, -1.0), (6, 2, -0.5)]:
        for _ in range(2):
            matrices = [rng.uniform(-2.0, 2.0, (n, n)) / math.sqrt(n) for _ in range(terms)]
            delays = [0.0] + list(rng.uniform(0.2, 1.5, terms - 1))
            table.append((pyvarnel.quor(matrices, delays), r))
    return table


TABLE = random_table(2025)


def reference_of(system):
    """The NumPy Characteristic of a quor, read here."""
    return plain.Characteristic(np.array([system.A(k) for k in range(system.mA)]), np.array(system.hA()))


def test_counts_and_roots_equal_those_of_the_reference():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for system, r in TABLE:
            count, result = varnel.count_roots(system, r), varnel.verified_roots(system, r)
            assert plain.count_right_of(reference_of(system), r, Budget()).count == count
            expected = plain.verified_roots(system, r)
            assert (result.count, result.certified, result.bound) == (expected.count, expected.certified, expected.bound)
            assert result.certified is True
            assert result.multiplicities.tolist() == expected.multiplicities.tolist()
            assert result.missed.tolist() == expected.missed.tolist()
            scale = np.maximum(1.0, np.abs(expected.roots))
            assert np.all(np.abs(result.roots - expected.roots) <= 1e-9 * scale)


def test_evaluations_equal_those_of_the_reference():
    rng = np.random.default_rng(7)
    # Points near the roots, far left (where exp(-s h) overflows) and exactly
    # on the real axis, for systems of the sizes with closed formulas and LU.
    s = np.concatenate(
        [
            rng.uniform(-3, 3, 40) + 1j * rng.uniform(-8, 8, 40),
            [-800.0 + 1j, -1e3, 2.0, 0.0, 1e300 + 1e300j],
        ]
    )
    for system, r in TABLE[:3] + TABLE[24::2]:
        ours, _ = characteristic_of(system, r)
        ref = reference_of(system)
        assert not isinstance(ours, plain.Characteristic)
        assert ours.n == ref.n and ours.m == ref.m and ours.h.tolist() == ref.h.tolist()
        np.testing.assert_allclose(ours.norms, ref.norms, rtol=1e-13)
        assert ours.radius(r) == pytest.approx(ref.radius(r), rel=1e-13)
        with np.errstate(all="ignore"):
            phase, g = ours.phase_and_log_derivative(s)
            phase_ref, g_ref = plain.phase_and_log_derivative(ref, s)
            np.testing.assert_allclose(ours.matrix_scale(s[:40]), ref.matrix_scale(s[:40]), rtol=1e-13)
        trusted = phase_ref != 0
        assert np.array_equal(phase != 0, trusted)
        np.testing.assert_allclose(phase[trusted], phase_ref[trusted], rtol=0, atol=1e-9)
        np.testing.assert_allclose(g[trusted], g_ref[trusted], rtol=1e-8, atol=1e-12)
        assert np.all(np.isinf(g[~trusted]))
        sigma, v = ours.smallest_singular(s[:40])
        sigma_ref, _ = ref.smallest_singular(s[:40])
        np.testing.assert_allclose(sigma, sigma_ref, rtol=1e-9, atol=1e-13)
        m, _ = ref.matrices(s[:40])
        np.testing.assert_allclose(np.linalg.norm(np.einsum("kij,kj->ki", m, v), axis=1), sigma, rtol=1e-7, atol=1e-12)
        # Newton from near the roots: the same limits, to rounding.
        found = np.array(pyvarnel.roots(system, r))
        start = found + 1e-3 * (1 + 1j)
        z, _, sing = ours.newton(start)
        z_ref, _, sing_ref = ref.newton(start)
        np.testing.assert_allclose(z, z_ref, rtol=1e-10, atol=1e-12)
        np.testing.assert_allclose(sing, sing_ref, rtol=1e-6)


def test_argument_walk_equals_that_of_the_reference():
    # The left edge of the counting region and a few segments that pass close
    # to roots: the same changes of arg det M, and the same failures.
    for system, r in TABLE[:4] + TABLE[24::3]:
        ours, _ = characteristic_of(system, r)
        ref = reference_of(system)
        rho_far = ref.far_radius(r)
        roots = np.array(pyvarnel.roots(system, r))
        a = np.concatenate([[complex(r, rho_far), complex(r, 0.3)], roots - 0.1 - 1e-7j])
        b = np.concatenate([[complex(r, -rho_far), complex(r + 2.0, 0.3)], roots + 0.1 - 1e-7j])
        budget, budget_ref = Budget(), Budget()
        values, ok = arg_changes(ours, a, b, rho_far, budget)
        values_ref, ok_ref = plain.arg_changes(ref, a, b, rho_far, budget_ref)
        assert ok.tolist() == ok_ref.tolist()
        np.testing.assert_allclose(values[ok], values_ref[ok], rtol=1e-9, atol=1e-9)
        # Depth first, the compiled walk stops a failed segment early: it
        # never spends more than the reference.
        assert 0 < budget.total - budget.left <= budget_ref.total - budget_ref.left


def test_long_segments_sample_only_where_the_delays_matter():
    # Split lines of the search run across the whole counting region, mostly
    # where Re s is large and the delay terms are negligible: the compiled
    # walk takes the change there from two end points, and must still agree
    # with the reference, which samples everything.
    rng = np.random.default_rng(11)
    fast = pyvarnel.quor([3.0 * rng.standard_normal((3, 3)) for _ in range(3)], [0.0, 2.0, 5.0])
    for system, r in TABLE[:3] + TABLE[24::4] + [(fast, -0.5)]:
        ours, _ = characteristic_of(system, r)
        ref = reference_of(system)
        rho_far = ref.far_radius(r)
        a = np.array([complex(r, 0.37), complex(0.5 * rho_far, -0.6 * rho_far), complex(r, 0.2 * rho_far)])
        b = np.array([complex(0.99 * rho_far, 0.37), complex(0.5 * rho_far, 0.6 * rho_far), complex(0.7 * rho_far, 0.2 * rho_far)])
        budget, budget_ref = Budget(), Budget()
        values, ok = arg_changes(ours, a, b, rho_far, budget)
        values_ref, ok_ref = plain.arg_changes(ref, a, b, rho_far, budget_ref)
        assert ok.tolist() == ok_ref.tolist() == [True] * 3
        np.testing.assert_allclose(values, values_ref, rtol=1e-9, atol=1e-9)
        spent, spent_ref = budget.total - budget.left, budget_ref.total - budget_ref.left
        assert spent <= spent_ref
    # Where the delays make the phase turn fast, most of the samples go.
    assert spent < spent_ref / 4


def test_budget_limit_is_the_same_error():
    system, r = pyvarnel.quor([np.array([[-1.0]])], [1.0]), -5.0
    ours, _ = characteristic_of(system, r)
    a, b = np.array([complex(r, 40.0)]), np.array([complex(r, -40.0)])
    for walk, ch in ((arg_changes, ours), (plain.arg_changes, reference_of(system))):
        with pytest.raises(varnel.LimitError) as info:
            walk(ch, a, b, 1e3, Budget(100))
        assert info.value.reason is varnel.Reason.BUDGET


def test_terms_give_the_evaluator_of_their_quor():
    # Families that are not quor objects (margins' scaled delays, the dense
    # part of a large system) build the evaluator from their terms: the same
    # walk as the quor's own, and the same matrices as the plain form.
    system, r = TABLE[25]
    ours, _ = characteristic_of(system, r)
    terms = characteristic_from_terms(np.array([system.A(k) for k in range(system.mA)]), np.array(system.hA()))
    assert (terms.n, terms.m, terms.h.tolist()) == (ours.n, ours.m, ours.h.tolist())
    rho_far = ours.far_radius(r)
    a = np.array([complex(r, rho_far), complex(-0.5, -2.0)])
    b = np.array([complex(r, -rho_far), complex(0.5, 2.0)])
    values, ok = arg_changes(terms, a, b, rho_far, Budget())
    values_ours, ok_ours = arg_changes(ours, a, b, rho_far, Budget())
    assert ok.tolist() == ok_ours.tolist() == [True, True]
    np.testing.assert_array_equal(values, values_ours)
    s = np.array([0.3 + 2.0j, -1.0 - 0.5j])
    for got, expected in zip(terms.matrices(s), reference_of(system).matrices(s)):
        np.testing.assert_allclose(got, expected, rtol=1e-14, atol=1e-14)
    zero = characteristic_from_terms(np.zeros((1, 2, 2)), np.array([1.0]))
    assert (zero.n, zero.m) == (2, 0)


def test_real_multiple_root_is_real():
    # x'(t) = 0.5 x(t) - e^{-0.5} x(t - 1): s - 0.5 + e^{-0.5} e^{-s} and its
    # derivative vanish at s = -0.5, a double root; Newton reaches it only to
    # about 1e-8, on either side of the real axis.
    system = pyvarnel.quor([np.array([[0.5]]), np.array([[-math.exp(-0.5)]])], [0.0, 1.0])
    for verified_roots in (varnel.verified_roots, plain.verified_roots):
        result = verified_roots(system, -3.0)
        assert result.complete and result.count == 4
        assert result.roots[0].imag == 0.0 and abs(result.roots[0].real + 0.5) < 1e-7
        assert result.multiplicities.tolist() == [2, 1, 1]
        # A pair stays a pair: x'(t) = -x(t - 1) has no real root.
        pair = verified_roots(pyvarnel.quor([np.array([[-1.0]])], [1.0]), -2.0)
        assert np.all(pair.roots.imag != 0.0) and pair.roots[0] == pair.roots[1].conjugate()


def test_no_numpy_warning_far_left():
    # 1404 roots right of -3, where exp(-s h) and Newton's steps overflow
    # easily; roots itself stops at its degree cap (its RuntimeWarning is what
    # verified_roots checks, and it is silenced there).
    a0 = [[-2, 1, 0], [0, -1.5, 1], [0.5, 0, -1]]
    a1 = [[0, -0.8, 0], [0.3, 0, 0], [0, 0, -0.6]]
    a2 = [[-0.4, 0, 0.2], [0, -0.5, 0], [0, 0.7, 0]]
    a3 = [[0, 0, -0.3], [0, 0.2, 0], [-0.5, 0, 0]]
    system = pyvarnel.quor([np.array(a, dtype=float) for a in (a0, a1, a2, a3)], [0.0, 0.3, 1.0, 2.5])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert varnel.count_roots(system, -3.0) == 1404
        result = varnel.verified_roots(system, -3.0)
    assert result.complete and result.count == 1404 == int(result.multiplicities.sum())


def test_warnings_point_at_the_caller(monkeypatch):
    on_line = pyvarnel.quor([np.array([[-1.0]]), np.array([[1.0]])], [0.0, 1.0])  # the root 0
    with pytest.warns(varnel.VarnelWarning, match="moved left") as record:
        varnel.count_roots(on_line, 0.0)
    with pytest.warns(varnel.VarnelWarning, match="moved left") as record_verified:
        varnel.verified_roots(on_line, 0.0)
    monkeypatch.setattr(varnel._verify, "MAX_ROUNDS", 1)
    with pytest.warns(varnel.VarnelWarning, match="incomplete") as record_incomplete:
        varnel.verified_roots(pyvarnel.quor([np.array([[1.5]])], [4.0]), -1.0)
    for rec in (record, record_verified, record_incomplete):
        assert [w.filename for w in rec] == [__file__] * len(rec)


def test_radius_overflow_is_the_same_error():
    # The compiled bound is +inf where it overflows; the package turns that
    # into the LimitError the plain form raises, with the same message.
    system, r = pyvarnel.quor([np.array([[1.0]])], [1000.0]), -10.0
    ours, _ = characteristic_of(system, r)
    assert ours.far_radius(r) == math.inf
    for bound in (lambda: characteristic.bounded_radius(ours, r), lambda: reference_of(system).far_radius(r)):
        with pytest.raises(varnel.LimitError) as info:
            bound()
        assert info.value.reason is varnel.Reason.BOUND_OVERFLOW
        assert str(info.value) == characteristic.radius_overflow_message(r)
