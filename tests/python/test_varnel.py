"""varnel.count_roots and varnel.verified_roots against references that do not come from our code.

References: the exact roots of scalar equations from the Lambert W function
(scipy.special.lambertw), the residual of M(s) v computed here with plain
NumPy, and the error that pyvarnel.roots itself raises for bad input.
"""

import math
import warnings

import numpy as np
import pytest
from scipy.special import lambertw

import pyvarnel
import varnel
import varnel._verify

# No warning may escape from the numerics; the expected UserWarnings are
# checked with pytest.warns.
pytestmark = pytest.mark.filterwarnings("error")

BRANCHES = np.arange(-400, 401)


def scalar(*terms):
    """x'(t) = sum a x(t - h) for terms (a, h)."""
    return pyvarnel.quor([np.array([[a]], dtype=float) for a, _ in terms], [float(h) for _, h in terms])


def exact_delay(a, h):
    """Roots of x'(t) = a x(t - h): s = W_k(a h) / h."""
    return lambertw(a * h, BRANCHES) / h


def exact_ode_and_delay(a, b, tau):
    """Roots of x'(t) = a x(t) + b x(t - tau): s = a + W_k(b tau e^{-a tau}) / tau."""
    return a + lambertw(b * tau * math.exp(-a * tau), BRANCHES) / tau


def right_of(values, r):
    values = np.asarray(values)
    # The branches used must reach past r, or the reference would be short.
    assert values[0].real < r and values[-1].real < r
    return values[values.real >= r]


def characteristic_matrix(system, s):
    """M(s) = s I - sum_k A_k exp(-s h_k), written out here independently of the package."""
    n = system.n
    m = s * np.eye(n, dtype=complex)
    for k in range(system.mA):
        m -= system.A(k) * np.exp(-s * system.hA()[k])
    return m


def relative_residual(system, s):
    """min ||M(s) v|| over unit v, relative to |s| + sum_k ||A_k|| |exp(-s h_k)|."""
    sigma = np.linalg.svd(characteristic_matrix(system, s), compute_uv=False)[-1]
    size = abs(s) + sum(np.linalg.norm(system.A(k), 2) * abs(np.exp(-s * system.hA()[k])) for k in range(system.mA))
    return sigma / size


def assert_same_roots(found, expected, rtol=1e-8):
    """Every expected root has a found one within rtol max(1, |s|), and the numbers agree."""
    found, expected = np.asarray(found), np.asarray(expected)
    far = [z for z in expected if np.min(np.abs(found - z)) > rtol * max(1.0, abs(z))]
    assert not far, "%d of %d expected roots not found, e.g. %s" % (len(far), expected.size, far[:3])
    assert found.size == expected.size


def assert_sorted_by_real_part(result):
    assert np.all(np.diff(result.roots.real) <= 0.0)


# Exact references (x'(t) = a x(t - h) and x'(t) = a x(t) + b x(t - tau)),
# with the number of roots that pyvarnel.roots returns today, for the record:
# the cases marked "cap" need a degree above 100, and roots alone misses many.
LAMBERT = [
    pytest.param(scalar((-1.0, 1.0)), exact_delay(-1.0, 1.0), -2.0, id="x'=-x(t-1), r=-2"),
    pytest.param(scalar((-1.0, 1.0)), exact_delay(-1.0, 1.0), -5.0, id="x'=-x(t-1), r=-5 (48 roots)"),
    pytest.param(scalar((-2.0, 3.0)), exact_delay(-2.0, 3.0), -1.0, id="h=3 (38 roots)"),
    pytest.param(scalar((0.5, 2.0)), exact_delay(0.5, 2.0), -3.0, id="h=2, cap (129 roots, roots: 69)"),
    pytest.param(scalar((1.5, 4.0)), exact_delay(1.5, 4.0), -1.0, id="h=4, cap (105 roots, roots: 71)"),
    pytest.param(scalar((-1.0, 0.0), (-2.0, 1.0)), exact_ode_and_delay(-1.0, -2.0, 1.0), -2.0, id="a=-1 b=-2 tau=1"),
    pytest.param(scalar((-2.0, 0.0), (1.5, 0.7)), exact_ode_and_delay(-2.0, 1.5, 0.7), -4.0, id="a=-2 b=1.5 tau=0.7"),
    pytest.param(
        scalar((0.5, 0.0), (-3.0, 2.5)), exact_ode_and_delay(0.5, -3.0, 2.5), -1.5, id="tau=2.5, cap (102 roots, roots: 70)"
    ),
]


@pytest.mark.parametrize("system, exact, r", LAMBERT)
def test_count_and_verified_roots_match_lambert_w(system, exact, r):
    expected = right_of(exact, r)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        assert varnel.count_roots(system, r) == expected.size
        result = varnel.verified_roots(system, r)
    assert result.complete and result.count == expected.size and result.bound == r
    assert np.all(result.multiplicities == 1)
    assert_same_roots(result.roots, expected)
    assert_sorted_by_real_part(result)
    # The residuals are relative backward errors, the same as computed here;
    # the smallest singular value itself is small against max(1, |s|).
    independent = np.array([relative_residual(system, s) for s in result.roots])
    assert np.all(result.residuals <= 1e-10) and np.all(independent <= 1e-10)
    np.testing.assert_allclose(result.residuals, independent, rtol=0, atol=1e-13)
    sigma = np.array([np.linalg.svd(characteristic_matrix(system, s), compute_uv=False)[-1] for s in result.roots])
    assert np.all(sigma <= 1e-10 * np.maximum(1.0, np.abs(result.roots)))


def test_search_finds_everything_roots_did_not_return(monkeypatch):
    # Whatever the quality of the discretisation: with roots reduced to its
    # rightmost root, the box search alone has to find the other 47.
    system, r = scalar((-1.0, 1.0)), -5.0
    real_roots = varnel._verify.candidate_roots

    def rightmost_only(sys_, bound, box=None):
        found = real_roots(sys_, bound, box)
        return found[[np.lexsort((found.imag, found.real))[-1]]]

    monkeypatch.setattr(varnel._verify, "candidate_roots", rightmost_only)
    result = varnel.verified_roots(system, r)
    assert result.complete and result.count == 48
    assert_same_roots(result.roots, right_of(exact_delay(-1.0, 1.0), r))
    # The rightmost pair: one returned, its conjugate added.
    assert result.missed.sum() == 47


def random_many_term_systems(count, seed):
    """2 x 2 systems with five or six delay terms: entries uniform in [-3, 3], delays in [0, 1]."""
    rng = np.random.default_rng(seed)
    for _ in range(count):
        terms = int(rng.integers(5, 7))
        matrices = [rng.uniform(-3.0, 3.0, (2, 2)) for _ in range(terms)]
        delays = list(rng.uniform(0.0, 1.0, terms))
        yield pyvarnel.quor(matrices, delays)


def test_many_term_systems_reach_the_count_where_roots_falls_short():
    r = -2.0
    short = []
    for system in random_many_term_systems(30, seed=3):
        result = varnel.verified_roots(system, r)
        assert result.complete and result.multiplicities.sum() == result.count == varnel.count_roots(system, r)
        # Each root once: distinct to well beyond the merging tolerance.
        gaps = np.abs(result.roots[:, None] - result.roots[None, :]) + np.eye(len(result))
        assert gaps.min() > 1e-4
        for s in result.roots[result.missed]:
            assert s.real >= r and relative_residual(system, s) < 1e-9
        returned = int(result.multiplicities[~result.missed].sum())
        if returned < result.count:
            short.append((returned, result.count))
    # The fixture only tests the search if the discretisation misses roots;
    # today it does so for about one system in four (for example 10 of 16).
    assert len(short) >= 3, "choose systems on which roots is short: %s" % short


def test_double_root_is_counted_twice_and_reported_once():
    # x'(t) = -e^{-1} x(t - 1): s + e^{-1} e^{-s} and its derivative vanish at
    # s = -1, the branch point of W; the next roots are W_1 and W_-2 at
    # Re -3.09, then W_2 and W_-3 at Re -3.66.
    system = scalar((-math.exp(-1.0), 1.0))
    assert varnel.count_roots(system, -2.0) == 2
    result = varnel.verified_roots(system, -2.0)
    assert result.complete and result.count == 2 and len(result) == 1
    assert abs(result.roots[0] + 1.0) < 1e-6 and result.multiplicities[0] == 2

    others = [lambertw(-math.exp(-1.0), k) for k in (1, -2)]
    assert varnel.count_roots(system, -3.5) == 4
    result = varnel.verified_roots(system, -3.5)
    assert result.complete and result.count == 4
    assert result.multiplicities.tolist() == [2, 1, 1]
    assert_same_roots(result.roots[1:], others)


def test_two_equal_scalar_equations_give_every_root_twice():
    a, b, tau, r = -1.0, -2.0, 1.0, -3.0
    system = pyvarnel.quor([a * np.eye(2), b * np.eye(2)], [0.0, tau])
    expected = right_of(exact_ode_and_delay(a, b, tau), r)
    assert varnel.count_roots(system, r) == 2 * expected.size
    result = varnel.verified_roots(system, r)
    assert result.complete and result.count == 2 * expected.size
    assert np.all(result.multiplicities == 2)
    assert_same_roots(result.roots, expected)


def _rotated_pair(a1, a2, h):
    """x'(t) = T diag(a1, a2) T^{-1} x(t - h): the roots of both scalar equations."""
    t = np.array([[1.0, 0.4], [-0.7, 1.2]])
    return pyvarnel.quor([t @ np.diag([a1, a2]) @ np.linalg.inv(t)], [h])


NEAR_LINE = [
    # (system, exact roots, the root the line passes close to)
    pytest.param(scalar((-1.0, 1.0)), exact_delay(-1.0, 1.0), lambertw(-1.0, 0), id="rightmost root"),
    pytest.param(scalar((-1.0, 1.0)), exact_delay(-1.0, 1.0), lambertw(-1.0, 3), id="W_3 of x'=-x(t-1)"),
    pytest.param(
        _rotated_pair(-1.0, 2.5, 1.5),
        np.concatenate([exact_delay(-1.0, 1.5), exact_delay(2.5, 1.5)]),
        lambertw(2.5 * 1.5, 2) / 1.5,
        id="2x2, W_2 of the second equation",
    ),
]


@pytest.mark.parametrize("system, exact, root", NEAR_LINE)
@pytest.mark.parametrize("offset", [1e-9, -1e-9])
def test_root_within_1e9_of_the_line_is_counted_right(system, exact, root, offset):
    r = root.real + offset
    expected = exact[exact.real >= r]
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        assert varnel.count_roots(system, r) == expected.size
        result = varnel.verified_roots(system, r)
    assert result.complete and result.count == expected.size
    assert_same_roots(result.roots, expected, rtol=1e-7)


def test_root_on_the_line_moves_the_edge_and_says_so():
    # x'(t) = -x(t) + x(t - 1) has the root s = 0 exactly; the others lie left of -1.
    system = scalar((-1.0, 0.0), (1.0, 1.0))
    with pytest.warns(varnel.VarnelWarning, match="moved left"):
        assert varnel.count_roots(system, 0.0) == 1
    with pytest.warns(varnel.VarnelWarning, match="moved left"):
        result = varnel.verified_roots(system, 0.0)
    assert result.complete and result.count == 1 and -1e-6 < result.bound < 0.0
    assert abs(result.roots[0]) < 1e-12


def test_degenerate_systems():
    empty = pyvarnel.quor([np.zeros((0, 0))], [1.0])
    assert varnel.count_roots(empty, 0.0) == 0
    assert len(varnel.verified_roots(empty, 0.0)) == 0
    # M(s) = s I: the root 0, n times.
    zero = pyvarnel.quor([np.zeros((3, 3))], [1.0])
    assert varnel.count_roots(zero, -1.0) == 3 and varnel.count_roots(zero, 1.0) == 0
    result = varnel.verified_roots(zero, -1.0)
    assert result.roots.tolist() == [0j] and result.multiplicities.tolist() == [3] and result.complete
    # Without delays: the eigenvalues 1.5 and -2.5.
    ode = pyvarnel.quor([np.array([[1.0, 2.0], [0.0, -3.0]]), 0.5 * np.eye(2)], [0.0, 0.0])
    assert varnel.count_roots(ode, -5.0) == 2 and varnel.count_roots(ode, 0.0) == 1
    assert_same_roots(varnel.verified_roots(ode, -5.0).roots, [1.5, -2.5])


GOOD = np.array([[-1.0]])
BAD_INPUT = [
    pytest.param(lambda: None, 0.0, id="not a system"),
    pytest.param(lambda: pyvarnel.quor([GOOD], [1.0]), "x", id="r a string"),
    pytest.param(lambda: pyvarnel.quor([GOOD], [1.0]), math.nan, id="r NaN"),
    pytest.param(lambda: pyvarnel.quor([], []), 0.0, id="no matrix"),
    pytest.param(lambda: pyvarnel.quor([GOOD, GOOD], [1.0]), 0.0, id="fewer delays than matrices"),
    pytest.param(lambda: pyvarnel.quor([np.ones((2, 3))], [1.0]), 0.0, id="not square"),
    pytest.param(lambda: pyvarnel.quor([np.eye(2), np.eye(3)], [1.0, 1.0]), 0.0, id="sizes differ"),
    pytest.param(lambda: pyvarnel.quor([np.array([[math.inf]])], [1.0]), 0.0, id="infinite entry"),
    pytest.param(lambda: pyvarnel.quor([GOOD], [-1.0]), 0.0, id="negative delay"),
    pytest.param(lambda: pyvarnel.quor([GOOD], [math.nan]), 0.0, id="NaN delay"),
    pytest.param(lambda: pyvarnel.quor([GOOD], [-1.0]), math.inf, id="infinite r before negative delay"),
]


@pytest.mark.parametrize("make, r", BAD_INPUT)
@pytest.mark.parametrize("function", [varnel.count_roots, varnel.verified_roots], ids=["count", "verified"])
def test_bad_input_raises_what_roots_raises(make, r, function):
    with pytest.raises(Exception) as from_roots:
        pyvarnel.roots(make(), r)
    with pytest.raises(Exception) as from_varnel:
        function(make(), r)
    assert type(from_varnel.value) is type(from_roots.value)
    assert str(from_varnel.value) == str(from_roots.value)


def test_contour_beyond_reach_is_an_error_not_a_guess():
    # |s| <= e^{30} for the roots right of -3: far too many to count.
    system = scalar((1.0, 10.0))
    with pytest.raises(varnel.LimitError) as info:
        varnel.count_roots(system, -3.0)
    assert isinstance(info.value, RuntimeError) and info.value.reason is varnel.Reason.BUDGET
    with pytest.warns(varnel.VarnelWarning, match="not verified"):
        result = varnel.verified_roots(system, -3.0)
    assert result.count is None and result.certified is None and not result.complete


def test_search_limit_warns_and_reports_incomplete(monkeypatch):
    monkeypatch.setattr(varnel._verify, "MAX_ROUNDS", 1)
    system, r = scalar((1.5, 4.0)), -1.0
    with pytest.warns(varnel.VarnelWarning, match="incomplete"):
        result = varnel.verified_roots(system, r)
    assert result.certified is False and not result.complete
    assert result.count == 105 and result.multiplicities.sum() < 105
