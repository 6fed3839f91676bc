"""roots(system, r): characteristic roots with real part at least r.

The references are exact: for x'(t) = a x(t) + b x(t - tau) every root is
s = a + W_k(b tau exp(-a tau)) / tau for a branch k of the Lambert W function
(scipy.special.lambertw), and for x'(t) = b x(t - h) (the one-term form, a = 0)
s = W_k(b h) / h.  A system built from commuting matrices has the union of the
scalar roots of its eigenvalues, and a system without delays has the
eigenvalues of the sum of its matrices.
"""

import math
import re
import warnings

import numpy as np
import pytest
from scipy.special import lambertw

import pyvarnel

quor = pyvarnel.quor

TOL = 1e-8  # a returned root matches an exact one to this distance
BRANCHES = np.arange(-600, 601)
CAP_WARNING = r"selected discretisation degree (\d+) exceeded the cap of 100"


def lambert_roots(a, b, tau, r):
    """Exact roots with Re s >= r of x' = a x + b x(t - tau)."""
    s = a + lambertw(b * tau * math.exp(-a * tau), BRANCHES) / tau
    # Far branches lie ever further left; the outermost must be out of reach,
    # or the reference would be incomplete.
    assert s[0].real < r and s[-1].real < r
    return s[s.real >= r]


def scalar_system(a, b, tau):
    if a == 0:
        return quor([np.array([[b]])], [tau])  # the one-term form
    return quor([np.array([[a]]), np.array([[b]])], [0.0, tau])


def compare(returned, exact):
    """(returned roots matching no exact root, exact roots not returned)."""
    returned = np.asarray(returned, dtype=complex)
    exact = np.asarray(exact, dtype=complex)
    if exact.size == 0:
        return list(returned), []
    if returned.size == 0:
        return [], list(exact)
    distance = np.abs(returned[:, None] - exact[None, :])
    stray = [s for s, d in zip(returned, distance.min(axis=1)) if not d <= TOL]
    missing = [e for e, d in zip(exact, distance.min(axis=0)) if not d <= TOL]
    return stray, missing


def show(points):
    return ", ".join(f"{complex(p):.6g}" for p in points[:8]) + (" ..." if len(points) > 8 else "")


# (a, b, tau, r, complete_within, reason).  complete_within None: every exact
# root with Re >= r must be returned.  A number R: the selected degree exceeds
# the cap of 100, the pencil of degree 100 resolves only the roots up to about
# |s| = 200 / h_max, and the case is an expected miss of the exact roots with
# |s| > R; those below R must still all be there.
LAMBERT_CASES = [
    # one-term form x' = b x(t - h)
    (0, -1.0, 1.0, -2.0, None, "classic x' = -x(t - 1)"),
    (0, -4.0, 1.0, -2.0, None, "one term: the lone term's phases are sampled"),
    (0, -1.0, 1.0, -4.0, None, ""),
    (0, -1.0, 0.5, -3.0, None, "h < 1"),
    (0, 2.0, 0.3, -5.0, None, "unstable, h < 1"),
    (0, -0.2, 3.0, -1.0, None, "h > 1"),
    (0, 0.3, 2.5, -1.0, None, "unstable, h > 1"),
    (0, 1.5, 4.0, -1.0, 45.0, "expected miss: degree 194 capped at 100 (h = 4)"),
    # x' = a x + b x(t - tau)
    (-1.0, 0.5, 1.0, -3.0, None, ""),
    (0.5, -2.0, 2.0, -1.0, None, "tau > 1"),
    (-2.0, -1.0, 0.1, -30.0, None, "small tau, far-left bound"),
    (1.0, 1.0, 1.0, -1.0, None, "unstable"),
    (0.2, -3.0, 0.7, -4.0, None, ""),
    (-0.5, 2.0, 1.5, -1.5, None, ""),
    (0.5, -1.0, 1.0, -6.0, 190.0, "expected miss: degree 284 capped at 100 (tau = 1)"),
    (-1.0, -1.0, 2.5, -2.0, 75.0, "expected miss: degree 259 capped at 100 (tau = 2.5)"),
]


@pytest.mark.parametrize(
    "a, b, tau, r, complete_within, reason", LAMBERT_CASES, ids=[f"{c[0]},{c[1]},{c[2]},{c[3]}" for c in LAMBERT_CASES]
)
def test_lambert_w_references(a, b, tau, r, complete_within, reason):
    exact = lambert_roots(a, b, tau, r)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = pyvarnel.roots(scalar_system(a, b, tau), r)
    cap_warnings = [w for w in caught if issubclass(w.category, RuntimeWarning)]

    stray, missing = compare(found, exact)
    assert not stray, f"returned but not a root with Re >= r: {show(stray)}"
    assert all(s.real >= r for s in found)

    if complete_within is None:
        assert not missing, f"{len(missing)} of {len(exact)} exact roots missing: {show(missing)}"
        assert not cap_warnings
    else:
        # The expected miss, shown explicitly: only far roots are missing, some
        # are, and the caller was warned.
        near = [e for e in missing if abs(e) <= complete_within]
        assert not near, f"missing although |s| <= {complete_within}: {show(near)}"
        assert missing, f"no root missing any more; the row '{reason}' needs updating"
        assert len(cap_warnings) == 1
        degree = int(re.search(CAP_WARNING, str(cap_warnings[0].message)).group(1))
        assert degree > 100


# The same physical system in four units of time: 39 roots with Re s >= r.
@pytest.mark.parametrize("b, h, r", [(0.75, 8.0, -0.375), (1.5, 4.0, -0.75), (3.0, 2.0, -1.5), (6.0, 1.0, -3.0)])
def test_unit_of_time_does_not_change_the_roots_found(b, h, r):
    exact = lambert_roots(0, b, h, r)
    assert len(exact) == 39
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = pyvarnel.roots(quor([np.array([[b]])], [h]), r)
    stray, missing = compare(found, exact)
    assert not stray and not missing, (show(stray), show(missing))


def _commuting(diagonals, seed=7):
    rng = np.random.default_rng(seed)
    V = rng.standard_normal((3, 3)) + 3.0 * np.eye(3)
    Vi = np.linalg.inv(V)
    return [V @ np.diag(d) @ Vi for d in diagonals]


@pytest.mark.parametrize(
    "a, b, tau, r",
    [
        ((-1.0, 0.5, 0.0), (0.5, -2.0, -4.0), 1.0, -2.0),
        ((0.2, -1.0, 0.5), (-3.0, 0.5, -1.0), 0.7, -4.0),
        (None, (-1.0, -4.0, 0.3), 1.0, -2.0),  # one term
    ],
)
def test_commuting_matrices_have_the_union_of_the_scalar_roots(a, b, tau, r):
    if a is None:
        system = quor(_commuting([b]), [tau])
        a = (0.0,) * len(b)
    else:
        system = quor(_commuting([a, b]), [0.0, tau])
    exact = np.concatenate([lambert_roots(ai, bi, tau, r) for ai, bi in zip(a, b)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = pyvarnel.roots(system, r)
    stray, missing = compare(found, exact)
    assert not stray and not missing, (show(stray), show(missing))


# ---------------------------------------------------------------------------
# Orders and rules of the result


def test_list_keeps_candidate_order_and_duplicates():
    system = quor([np.array([[-4.0]])], [1.0])
    first = pyvarnel.roots(system, -2.0)
    assert pyvarnel.roots(system, -2.0) == first  # the same candidates, the same order
    # Nothing sorts the candidates.
    for key in (lambda s: s.real, lambda s: s.imag, abs):
        ordered = sorted(first, key=key)
        assert first != ordered and first != ordered[::-1]

    # x' = -2 x - x(t - 0.1) has a single root with Re >= -30, reached from
    # several candidates: every refined copy is kept, none is merged away, and
    # none has its (rounding-level) imaginary part cleared.
    (exact,) = lambert_roots(-2.0, -1.0, 0.1, -30.0)
    copies = pyvarnel.roots(scalar_system(-2.0, -1.0, 0.1), -30.0)
    assert len(copies) > 1
    assert all(abs(s - exact) <= TOL for s in copies)
    assert any(s.imag != 0.0 for s in copies)


def test_real_part_equal_to_the_bound_is_accepted():
    # Without delays the candidates (eigenvalues of diag(-1, -2)) do not depend
    # on r, and the refinement leaves the exact eigenvalue -1.0 where it is.
    system = quor([np.diag([-1.0, -2.0])], [0.0])
    assert pyvarnel.roots(system, -1.0) == [complex(-1.0)]
    assert pyvarnel.roots(system, math.nextafter(-1.0, 0.0)) == []


def test_empty_list_when_no_root_qualifies():
    # x' = -x(t - 1) is stable: its rightmost roots have Re s = -0.318...
    assert pyvarnel.roots(quor([np.array([[-1.0]])], [1.0]), 0.0) == []


# ---------------------------------------------------------------------------
# The Python surface


def test_bound_given_as_int_and_result_of_python_complex_numbers():
    # x' = 0.3 x(t - 1) has the real root W_0(0.3).
    system = quor([np.array([[0.3]])], [1.0])
    found = pyvarnel.roots(system, -2)
    assert found == pyvarnel.roots(system, -2.0)
    assert type(found) is list and found
    assert all(type(s) is complex for s in found)
    assert any(abs(s - lambertw(0.3).real) <= TOL for s in found)
    assert pyvarnel.roots(system, np.float64(-2.0)) == found


@pytest.mark.parametrize(
    "args",
    [(None, 0.0), ("system", 0.0), (np.eye(1), 0.0), ("good", "x"), ("good", None), ("good", 1j), ("good",), ("good", 0.0, 1)],
    ids=repr,
)
def test_argument_conversion_errors(args):
    good = quor([np.array([[-1.0]])], [1.0])
    args = tuple(good if a == "good" else a for a in args)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        pyvarnel.roots(*args)


def test_subclass_instances_are_accepted():
    class Plant(quor):
        pass

    found = pyvarnel.roots(Plant([np.array([[-1.0]])], [1.0]), -2.0)
    stray, missing = compare(found, lambert_roots(0, -1.0, 1.0, -2.0))
    assert not stray and not missing


def test_writes_through_the_views_change_the_next_result():
    system = quor([np.array([[-1.0]])], [1.0])
    for b, h in [(-1.0, 1.0), (0.3, 1.0), (0.3, 2.0)]:
        system.A(0)[0, 0] = b
        system.hA()[0] = h
        stray, missing = compare(pyvarnel.roots(system, -2.0), lambert_roots(0, b, h, -2.0))
        assert not stray and not missing, (b, h)


# ---------------------------------------------------------------------------
# Systems the computation cannot serve: rejected before any work

I2 = np.eye(2)
NAN, INF = float("nan"), float("inf")
NAN_ENTRY = np.array([[1.0, NAN], [0.0, 1.0]])

VALIDATION_CASES = [
    # 1. no matrices
    ([], [], 0.0, ValueError, r"^vector too long$"),
    ([], [1.0], 0.0, ValueError, r"^vector too long$"),
    # 2. fewer delays than matrices
    ([I2, I2], [1.0], 0.0, IndexError, r"^invalid vector subscript$"),
    ([np.zeros((0, 0))], [], 0.0, IndexError, r"^invalid vector subscript$"),
    # 3. a matrix that is not n x n
    ([np.zeros((2, 3))], [1.0], 0.0, ValueError, r"^matrix 0 has shape \(2, 3\); the matrices must be square$"),
    (
        [I2, np.eye(3)],
        [1.0, 1.0],
        0.0,
        ValueError,
        r"^matrix 1 has shape \(3, 3\), but matrix 0 has shape \(2, 2\)",
    ),
    ([I2, np.zeros((2, 3))], [1.0, 1.0], 0.0, ValueError, r"^matrix 1 has shape \(2, 3\), but matrix 0 has shape"),
    # 4. non-finite entries, delays and bound
    ([I2, NAN_ENTRY], [1.0, 1.0], 0.0, ValueError, r"^matrix 1 has the non-finite entry -?nan at \(0, 1\)$"),
    ([np.diag([1.0, -INF])], [1.0], 0.0, ValueError, r"^matrix 0 has the non-finite entry -inf at \(1, 1\)$"),
    ([I2], [INF], 0.0, ValueError, r"^delay 0 is not finite: inf$"),
    ([I2], [1.0, NAN], 0.0, ValueError, r"^delay 1 is not finite: -?nan$"),  # an extra delay counts for h_max
    ([I2], [1.0], NAN, ValueError, r"^the bound r must be finite, got -?nan$"),
    ([I2], [1.0], -INF, ValueError, r"^the bound r must be finite, got -inf$"),
    # 5. negative delays
    ([I2], [-0.5], 0.0, ValueError, r"^delay 0 is negative: -0\.5; delays must be at least 0$"),
    ([I2, I2], [1.0, -2.0], 0.0, ValueError, r"^delay 1 is negative: -2"),
    # a subnormal largest delay, whose 4 / h_max overflows in the pencil
    ([I2], [5e-324], 0.0, ValueError, r"^the largest delay .* is too small to discretise"),
    # the first rule broken decides
    ([np.zeros((2, 3)), I2], [1.0], 0.0, IndexError, r"^invalid vector subscript$"),
    ([np.zeros((2, 3))], [NAN], NAN, ValueError, r"^matrix 0 has shape"),
    ([NAN_ENTRY], [-1.0], 0.0, ValueError, r"non-finite entry"),
    ([I2], [-1.0], NAN, ValueError, r"bound r must be finite"),
]


@pytest.mark.parametrize("matrices, delays, r, error, message", VALIDATION_CASES)
def test_validation_errors(matrices, delays, r, error, message):
    with pytest.raises(error, match=message):
        pyvarnel.roots(quor(matrices, delays), r)


# ---------------------------------------------------------------------------
# Systems without delays, without dimension, and the degree cap


@pytest.mark.parametrize(
    "matrices, r",
    [
        ([np.array([[0.0, 1.0], [-2.0, -3.0]])], -5.0),  # eigenvalues -1, -2
        ([np.array([[0.0, 1.0], [-2.0, -3.0]])], -1.5),  # only -1 qualifies
        ([np.array([[0.0, 1.0], [0.0, -1.0]]), np.array([[0.0, 0.0], [-5.0, -1.0]])], -5.0),  # sum: -1 +- 2i
        (list(np.random.default_rng(3).standard_normal((3, 4, 4))), -0.5),
    ],
    ids=["real pair", "bound between", "two terms, complex pair", "random 4x4 sum"],
)
def test_all_delays_zero_is_the_ordinary_differential_equation(matrices, r):
    eigenvalues = np.linalg.eigvals(sum(matrices))
    exact = eigenvalues[eigenvalues.real >= r]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = pyvarnel.roots(quor(matrices, [0.0] * len(matrices)), r)
    stray, missing = compare(found, exact)
    assert not stray and not missing, (show(stray), show(missing))


@pytest.mark.parametrize("delays", [[1.0], [0.0], [0.0, 2.0]])
def test_dimension_zero_has_no_roots(delays):
    matrices = [np.zeros((0, 0))] * len(delays)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert pyvarnel.roots(quor(matrices, delays), -10.0) == []


def test_degree_cap_is_reported_as_a_runtime_warning():
    system = quor([np.array([[1.5]])], [4.0])
    with pytest.warns(RuntimeWarning, match=CAP_WARNING) as record:
        found = pyvarnel.roots(system, -1.0)
    (warning,) = record
    message = str(warning.message)
    assert int(re.search(CAP_WARNING, message).group(1)) > 100
    assert "roots far from the origin may be missing" in message
    assert warning.filename == __file__  # attributed to the caller's line
    assert found and all(type(s) is complex for s in found)

    # A caller that turns warnings into errors gets the error instead of a
    # list it could mistake for complete.
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=CAP_WARNING):
            pyvarnel.roots(system, -1.0)


def test_failed_eigenvalue_iteration_is_an_error_not_an_empty_list():
    # 1e308 + 1e308 overflows: the first block row of the discretised problem
    # holds inf, the QZ iteration meets NaN and never deflates.  Reporting
    # "no root" here would read as a stable system.
    system = quor([np.array([[1e308]]), np.array([[1e308]])], [0.5, 1.0])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(RuntimeError, match="did not converge"):
            pyvarnel.roots(system, -1.0)


def test_huge_gain_is_not_reported_as_stable():
    # x' = 1e10 x(t - 1) has the real root W_0(1e10) = 20.03: either it is
    # returned or the caller is told that roots may be missing.
    system = quor([np.array([[1e10]])], [1.0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = pyvarnel.roots(system, 0.0)
    w0 = lambertw(1e10).real
    assert any(abs(s - w0) <= 1e-6 * w0 for s in found) or any(
        issubclass(w.category, RuntimeWarning) for w in caught
    )
