"""varnel.critical_delays, stability_intervals and delay_margin against closed forms.

References, none from our code:
- x'(t) = a x(t) + b x(t - tau): stable at tau = 0 iff a + b < 0; a crossing
  exists iff b < -|a|, at omega = sqrt(b^2 - a^2), tau_j = (arccos(-a/b) + 2 pi j)/omega,
  always into Re s > 0; otherwise the verdict does not depend on tau.  The
  rightmost root is a + W_0(b tau e^{-a tau})/tau (Lambert W, principal branch).
- y'' + p1 y' + p0 y + q y(t - tau) = 0: crossings where |P(i omega)|^2 = q^2,
  P(s) = s^2 + p1 s + p0, a quadratic in omega^2, and e^{-i omega tau} = -P(i omega)/q.
- x'(t) = a x(t) + b1 x(t - tau/2) + b2 x(t - tau): with z = e^{-i omega tau/2} on
  the unit circle, b2 z^2 + b1 z + c = 0 (c = a - i omega) and its conjugate
  reciprocal c* z^2 + b1 z + b2 = 0 have a common root; their resultant
  (b2^2 - a^2 - omega^2)^2 - b1^2 ((b2 - a)^2 + omega^2) vanishes, a quadratic
  in omega^2, and z^2 = (b2 - c)/(b2 - c*), z = -(b2 z^2 + c)/b1.
- x'(t) = a x(t - g) + b x(t - tau) (g fixed): |i omega - a e^{-i omega g}| = |b|,
  a scalar equation in omega solved here with scipy.optimize.brentq.
Every interval is cross-checked with count_roots at its midpoint and just
outside its ends.
"""

import math
import warnings

import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.special import lambertw

import pyvarnel
import varnel

# Numerical trouble must be handled inside varnel, never shown to the caller.
pytestmark = pytest.mark.filterwarnings("error")


def quor(*terms):
    """x'(t) = sum A x(t - h) for terms (A, h), scalars allowed."""
    return pyvarnel.quor([np.atleast_2d(np.array(a, dtype=float)) for a, _ in terms], [float(h) for _, h in terms])


def companion(p0, p1, q):
    """y'' + p1 y' + p0 y + q y(t - 1) = 0 as x = (y, y')."""
    return quor(([[0.0, 1.0], [-p0, -p1]], 0.0), ([[0.0, 0.0], [-q, 0.0]], 1.0))


def series(omega, theta, period, tau_max):
    """(tau, omega) for tau = theta/omega' + j period in (0, tau_max], theta taken in (0, 2 pi]."""
    theta = theta % (2 * math.pi) or 2 * math.pi
    first = theta * period / (2 * math.pi)
    return [(first + j * period, omega) for j in range(int((tau_max - first) // period) + 1) if first + j * period <= tau_max]


def scalar_reference(a, b, tau_max):
    if not b < -abs(a):
        return []
    omega = math.sqrt(b * b - a * a)
    return series(omega, math.acos(-a / b), 2 * math.pi / omega, tau_max)


def second_order_reference(p0, p1, q, tau_max):
    out = []
    for w2 in np.roots([1.0, p1 * p1 - 2.0 * p0, p0 * p0 - q * q]):
        if abs(w2.imag) < 1e-12 and w2.real > 0:
            w = math.sqrt(w2.real)
            z = -complex(p0 - w * w, p1 * w) / q
            out += series(w, -np.angle(z), 2 * math.pi / w, tau_max)
    return sorted(out)


def two_delay_reference(a, b1, b2, tau_max):
    """Crossings of x' = a x + b1 x(t - tau/2) + b2 x(t - tau)."""
    out = []
    # (b2^2 - a^2 - w^2)^2 - b1^2 ((b2 - a)^2 + w^2) = 0 as a polynomial in w^2.
    k = b2 * b2 - a * a
    for w2 in np.roots([1.0, -2.0 * k - b1 * b1, k * k - b1 * b1 * (b2 - a) ** 2]):
        if abs(w2.imag) < 1e-12 and w2.real > 0:
            w = math.sqrt(w2.real)
            c = complex(a, -w)
            z = -(b2 * (b2 - c) / (b2 - c.conjugate()) + c) / b1
            assert abs(abs(z) - 1.0) < 1e-9
            out += series(w, -np.angle(z), 4 * math.pi / w, tau_max)
    return sorted(out)


def fixed_delay_reference(a, g, b, tau_max):
    """Crossings of x' = a x(t - g) + b x(t - tau): a^2 + w^2 + 2 a w sin(w g) = b^2."""
    f = lambda w: a * a + w * w + 2 * a * w * math.sin(w * g) - b * b  # noqa: E731
    grid = np.linspace(1e-9, abs(a) + abs(b), 20001)
    values = [f(w) for w in grid]
    out = []
    for w0, w1, f0, f1 in zip(grid[:-1], grid[1:], values[:-1], values[1:]):
        if f0 * f1 < 0:
            w = brentq(f, w0, w1, xtol=1e-15)
            z = (1j * w - a * np.exp(-1j * w * g)) / b
            out += series(w, -np.angle(z), 2 * math.pi / w, tau_max)
    return sorted(out)


def assert_crossings(found, expected, rtol=1e-9):
    assert len(found) == len(expected), (found, expected)
    for rec, (tau, omega) in zip(found, expected):
        assert rec.tau == pytest.approx(tau, rel=rtol) and rec.omega == pytest.approx(omega, rel=rtol), (rec, tau, omega)


def assert_intervals_hold(system_at, intervals, tau_max):
    """count_roots(system(tau), 0) is 0 at each midpoint and positive just outside each end."""
    for lo, hi in intervals:
        assert 0.0 <= lo < hi <= tau_max
        assert varnel.count_roots(system_at(0.5 * (lo + hi)), 0.0) == 0, (lo, hi)
        outside = [x for x in (lo - 1e-6 * max(1.0, lo), hi + 1e-6 * max(1.0, hi)) if 0.0 < x < tau_max]
        for x in outside:
            assert varnel.count_roots(system_at(x), 0.0) > 0, (lo, hi, x)


def scaled(terms, listed):
    """system(tau) built by hand: the listed terms' delays in their stored ratios, the largest equal to tau."""
    top = max(h for k, (_, h) in enumerate(terms) if k in listed)
    return lambda tau: quor(*[(a, h / top * tau if k in listed else h) for k, (a, h) in enumerate(terms)])


# (a, b, tau_max, stable at 0+, margin)
SCALAR = [
    (-1.0, -2.0, 20.0, True, (2 * math.pi / 3) / math.sqrt(3)),
    (0.5, -2.0, 20.0, True, math.acos(0.25) / math.sqrt(3.75)),
    (1.0, -3.0, 10.0, True, math.acos(1.0 / 3.0) / math.sqrt(8.0)),
    (0.0, -1.0, 20.0, True, math.pi / 2),
    (-2.0, 1.0, 10.0, True, math.inf),
    (-2.0, -1.0, 10.0, True, math.inf),
    (-2.0, -1.999, 10.0, True, math.inf),
    (1.0, -0.5, 10.0, False, 0.0),
    (0.5, 0.2, 10.0, False, 0.0),
    (3.0, -4.0, 10.0, True, math.acos(0.75) / math.sqrt(7.0)),
    (2.0, -1.5, 10.0, False, 0.0),
]


@pytest.mark.parametrize("a, b, tau_max, stable, margin", SCALAR)
def test_scalar_equation(a, b, tau_max, stable, margin):
    terms = [(a, 0.0), (b, 1.0)]
    system = quor(*terms)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        found = varnel.critical_delays(system, tau_max)
        intervals = varnel.stability_intervals(system, tau_max)
        got = varnel.delay_margin(system)
    expected = scalar_reference(a, b, tau_max)
    assert_crossings(found, expected)
    assert all(rec.direction == 1 and rec.multiplicity == 2 for rec in found)
    if math.isinf(margin):
        assert got == math.inf and intervals == [(0.0, tau_max)]
    else:
        assert got == pytest.approx(margin, rel=1e-12, abs=0.0)
        assert intervals == ([(0.0, pytest.approx(margin, rel=1e-12))] if stable else [])
    assert_intervals_hold(scaled(terms, {1}), intervals, tau_max)
    # The rightmost root (Lambert W) agrees with the verdict at the midpoints.
    for lo, hi in intervals:
        tau = 0.5 * (lo + hi)
        assert (a + lambertw(b * tau * math.exp(-a * tau), 0) / tau).real < 0


# (p0, p1, q, tau_max, stable-unstable pattern from tau = 0+)
SECOND_ORDER = [
    # Two crossing frequencies: stable, unstable, stable again, unstable.
    (1.0, 0.1, 0.5, 12.0, 2),
    (1.0, 1.0, 2.0, 20.0, 1),
    (2.0, 3.0, 1.0, 20.0, 1),  # |P(i w)| > |q| for every w: delay-independent
    (1.0, 0.5, -2.0, 10.0, 0),  # p0 + q < 0: a real root > 0 for every tau
]


@pytest.mark.parametrize("p0, p1, q, tau_max, stable_pieces", SECOND_ORDER)
def test_second_order_companion_form(p0, p1, q, tau_max, stable_pieces):
    system = companion(p0, p1, q)
    found = varnel.critical_delays(system, tau_max)
    expected = second_order_reference(p0, p1, q, tau_max)
    assert_crossings(found, expected)
    assert all(rec.multiplicity == 2 for rec in found)
    # The larger crossing frequency destabilises, the smaller stabilises.
    top = max((w for _, w in expected), default=0.0)
    assert all(rec.direction == (1 if rec.omega == pytest.approx(top) else -1) for rec in found)
    intervals = varnel.stability_intervals(system, tau_max)
    assert len(intervals) == stable_pieces
    assert_intervals_hold(lambda tau: companion_at(p0, p1, q, tau), intervals, tau_max)
    margin = varnel.delay_margin(system)
    if not stable_pieces:
        assert margin == 0.0
    elif not expected:
        assert margin == math.inf and intervals == [(0.0, tau_max)]
    else:
        assert intervals[0][0] == 0.0 and margin == pytest.approx(expected[0][0], rel=1e-12)
        assert intervals[0][1] == pytest.approx(margin, rel=1e-12)


def companion_at(p0, p1, q, tau):
    return quor(([[0.0, 1.0], [-p0, -p1]], 0.0), ([[0.0, 0.0], [-q, 0.0]], tau))


def test_several_switches_follow_the_closed_form():
    intervals = varnel.stability_intervals(companion(1.0, 0.1, 0.5), 12.0)
    ref = second_order_reference(1.0, 0.1, 0.5, 12.0)
    # Crossings by tau: out at w+, back at w-, out at w+ again.
    assert [round(w, 6) for _, w in ref[:3]] == [1.218574, 0.710687, 1.218574]
    assert intervals == [(0.0, pytest.approx(ref[0][0])), (pytest.approx(ref[1][0]), pytest.approx(ref[2][0]))]


# x' = a x + b1 x(t - tau/2) + b2 x(t - tau), terms (1, 2) stored with delays
# (0.5, 1) times a scale: tau is the delay of the b2 term whatever the scale.
TWO_DELAY = [(-0.5, -1.0, -0.8, 25.0), (0.2, -1.5, 0.6, 25.0), (-3.0, 1.0, 1.0, 10.0)]


@pytest.mark.parametrize("scale", [1.0, 0.7])
@pytest.mark.parametrize("a, b1, b2, tau_max", TWO_DELAY)
def test_two_delay_ray(a, b1, b2, tau_max, scale):
    terms = [(a, 0.0), (b1, 0.5 * scale), (b2, scale)]
    system = quor(*terms)
    found = varnel.critical_delays(system, tau_max, terms=[1, 2])
    expected = two_delay_reference(a, b1, b2, tau_max)
    assert_crossings(found, expected)
    intervals = varnel.stability_intervals(system, tau_max)
    assert_intervals_hold(scaled(terms, {1, 2}), intervals, tau_max)
    margin = varnel.delay_margin(system)
    if not expected:
        assert margin == math.inf and intervals == [(0.0, tau_max)]
    elif intervals and intervals[0][0] == 0.0:
        assert margin == pytest.approx(expected[0][0], rel=1e-12) == intervals[0][1]
    else:
        assert margin == 0.0


@pytest.mark.parametrize("stored", [0.5, 1.0, 3.0])
def test_margin_is_a_delay_in_time_units(stored):
    # x'(t) = -x(t - h) loses stability when h reaches pi/2, whatever delay the system was stored with.
    system = varnel.DelaySystem([[[0.0]], [[-1.0]]], [0.0, stored])
    assert varnel.delay_margin(system) == pytest.approx(math.pi / 2, rel=1e-12, abs=0.0)
    found = varnel.critical_delays(system, 10.0)
    assert found[0].tau == pytest.approx(math.pi / 2, rel=1e-12)
    assert_crossings(found, series(1.0, math.pi / 2, 2 * math.pi, 10.0))
    assert varnel.stability_intervals(system, 10.0) == [(0.0, pytest.approx(math.pi / 2, rel=1e-12))]


def loop_reference(p0, p1, r, g, q, tau_max):
    """Crossings of y'' + p1 y' + p0 y + r y'(t - g) + q y(t - tau) = 0, g fixed.

    With P(s) = s^2 + p1 s + p0 + r s e^{-s g}: |P(i w)| = |q| (brentq on a
    grid of w), and e^{-i w tau} = -P(i w)/q.
    """
    P = lambda w: -w * w + 1j * p1 * w + p0 + 1j * r * w * np.exp(-1j * w * g)  # noqa: E731
    f = lambda w: abs(P(w)) ** 2 - q * q  # noqa: E731
    grid = np.linspace(1e-9, 2.0 + p0 + p1 + abs(r) + abs(q), 40001)
    values = [f(w) for w in grid]
    out = []
    for w0, w1, f0, f1 in zip(grid[:-1], grid[1:], values[:-1], values[1:]):
        if f0 * f1 < 0:
            w = brentq(f, w0, w1, xtol=1e-15)
            out += series(w, -np.angle(-P(w) / q), 2 * math.pi / w, tau_max)
    return sorted(out)


def test_loop_with_a_fixed_delayed_term():
    # A damped oscillator with a delayed velocity term kept at g = 0.4 and
    # position feedback whose delay tau is listed, stored as 2.5: stable,
    # unstable, stable again, ... (three stable windows up to 20).
    p0, p1, r, g, q = 1.0, 0.2, 0.3, 0.4, 0.6
    terms = [([[0.0, 1.0], [-p0, -p1]], 0.0), ([[0.0, 0.0], [0.0, -r]], g), ([[0.0, 0.0], [-q, 0.0]], 2.5)]
    system = quor(*terms)
    expected = loop_reference(p0, p1, r, g, q, 20.0)
    found = varnel.critical_delays(system, 20.0, terms=[2])
    assert_crossings(found, expected)
    assert all(rec.multiplicity == 2 for rec in found)
    intervals = varnel.stability_intervals(system, 20.0, terms=[2])
    assert len(intervals) == 3 and intervals[0] == (0.0, pytest.approx(expected[0][0], rel=1e-12))
    assert_intervals_hold(scaled(terms, {2}), intervals, 20.0)
    assert varnel.delay_margin(system, terms=[2]) == pytest.approx(expected[0][0], rel=1e-12)


def test_critical_delay_is_a_frozen_record():
    rec = varnel.CriticalDelay(1.5, 2.0, 1, 2)
    assert rec == varnel.CriticalDelay(1.5, 2.0, 1, 2) and rec != varnel.CriticalDelay(1.5, 2.0, -1, 2)
    assert rec != "CriticalDelay" and rec != (1.5, 2.0, 1, 2) and rec is not None
    with pytest.raises(AttributeError):
        rec.tau = 1.0


def test_fixed_delayed_term_and_irrational_ray():
    # A fixed delayed term: the rational-ray search over (omega, theta).
    terms = [(-1.0, 0.3), (-1.2, 1.0)]
    found = varnel.critical_delays(quor(*terms), 30.0, terms=[1])
    assert_crossings(found, fixed_delay_reference(-1.0, 0.3, -1.2, 30.0))
    # Delays (tau / sqrt(2), tau), tau the larger one: no finite eigenvalue
    # problem; every crossing found is a root of the exact equation, and the
    # counts confirm the intervals.
    terms = [(0.0, 0.0), (-1.0, 1.0), (-0.5, math.sqrt(2.0))]
    system = quor(*terms)
    tau_max = 8.0 * math.sqrt(2.0)
    found = varnel.critical_delays(system, tau_max)
    assert found
    for rec in found:
        res = 1j * rec.omega + np.exp(-1j * rec.omega * rec.tau / math.sqrt(2)) + 0.5 * np.exp(-1j * rec.omega * rec.tau)
        assert abs(res) < 1e-12 and rec.multiplicity == 2
    intervals = varnel.stability_intervals(system, tau_max)
    assert_intervals_hold(scaled(terms, {1, 2}), intervals, tau_max)
    assert varnel.delay_margin(system) == pytest.approx(found[0].tau, rel=1e-12) == intervals[0][1]
    # |b1| + |b2| < -a: stable for every delay pair, proven on the torus of phases.
    assert varnel.delay_margin(quor((-1.0, 0.0), (-0.5, 1.0), (-0.3, math.sqrt(2.0)))) == math.inf


def test_double_crossing_is_reported_with_its_multiplicity():
    # Two uncoupled copies of x' = -x(t - tau): one double pair crosses at tau = pi/2.
    system = quor((-np.eye(2), 1.0))
    found = varnel.critical_delays(system, 3.0)
    assert [(rec.tau, rec.omega, rec.multiplicity) for rec in found] == [
        (pytest.approx(math.pi / 2), pytest.approx(1.0), 4)
    ]
    assert found[0].direction == 1
    assert varnel.stability_intervals(system, 3.0) == [(0.0, pytest.approx(math.pi / 2))]
    assert varnel.delay_margin(system) == pytest.approx(math.pi / 2)


OSCILLATOR = np.zeros((3, 3))
OSCILLATOR[0, 1], OSCILLATOR[1, 0] = 1.0, -1.0
DECOUPLED = np.diag([0.0, 0.0, -1.0])


@pytest.mark.parametrize(
    "system, match",
    [
        (quor((-1.0, 0.0), (1.0, 1.0)), "s = 0"),  # det(sum A) = 0
        # An undamped oscillator beside x3' = -x3(t - tau): roots +-i for every tau.
        (quor((OSCILLATOR, 0.0), (DECOUPLED, 1.0)), r"omega = (0\.9999999|1\.000000)"),
    ],
)
def test_root_on_the_axis_for_every_delay(system, match):
    with pytest.warns(varnel.VarnelWarning, match=match):
        assert varnel.stability_intervals(system, 5.0) == []
    with pytest.warns(varnel.VarnelWarning, match=match):
        assert varnel.delay_margin(system) == 0.0


def test_root_on_the_axis_for_every_delay_is_no_list_of_crossings():
    with pytest.raises(varnel.LimitError) as raised:
        varnel.critical_delays(quor((OSCILLATOR, 0.0), (DECOUPLED, 1.0)), 5.0)
    assert raised.value.reason == varnel.Reason.EVERY_DELAY


BAD = quor((-1.0, 0.0), (-2.0, 1.0))
NEGATIVE = pyvarnel.quor([np.eye(2)], [-1.0])


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: varnel.critical_delays(BAD, 0.0), ValueError, "tau_max"),
        (lambda: varnel.stability_intervals(BAD, -1.0), ValueError, "tau_max"),
        (lambda: varnel.critical_delays(BAD, math.inf), ValueError, "tau_max"),
        (lambda: varnel.stability_intervals(BAD, math.nan), ValueError, "tau_max"),
        (lambda: varnel.critical_delays(BAD, "1"), TypeError, "tau_max"),
        (lambda: varnel.delay_margin(BAD, terms=[0]), ValueError, "term 0 has stored delay 0"),
        (lambda: varnel.delay_margin(BAD, terms=[2]), ValueError, "term index 2 is out of range"),
        (lambda: varnel.stability_intervals(BAD, 1.0, terms=[-1]), ValueError, "term index -1"),
        (lambda: varnel.critical_delays(BAD, 1.0, terms=[1, 1]), ValueError, "term 1 is listed more than once"),
        (lambda: varnel.delay_margin(BAD, terms=[1.0]), TypeError, "integer"),
        (lambda: varnel.delay_margin(BAD, terms=1), TypeError, "terms"),
        (lambda: varnel.critical_delays(BAD, 1.0, [1]), TypeError, "positional"),
        (lambda: varnel.stability_intervals(BAD, 1.0, [1]), TypeError, "positional"),
        (lambda: varnel.delay_margin(BAD, [1]), TypeError, "positional"),
    ],
)
def test_bad_input(call, error, match):
    with pytest.raises(error, match=match):
        call()


@pytest.mark.parametrize("call", [varnel.delay_margin, lambda s: varnel.critical_delays(s, 1.0)])
@pytest.mark.parametrize("system", ["not a system", NEGATIVE])
def test_bad_system_raises_what_roots_raises(call, system):
    with pytest.raises(Exception) as expected:
        pyvarnel.roots(system, 0.0)
    with pytest.raises(type(expected.value)) as got:
        call(system)
    assert str(got.value) == str(expected.value)


def test_docstring_examples_run():
    import doctest

    from varnel.margins import _public, _record

    tried = failures = 0
    for module in (_public, _record):
        result = doctest.testmod(module)
        failures, tried = failures + result.failed, tried + result.attempted
    assert tried >= 3 and failures == 0


def random_systems(count, n, seed):
    """x' = A0 x + A1 x(t - tau): A0 moved left by 1, A1 of norm about 3."""
    rng = np.random.default_rng(seed)
    for _ in range(count):
        a0 = rng.normal(size=(n, n)) / np.sqrt(n) - np.eye(n)
        yield [(a0, 0.0), (1.5 * rng.normal(size=(n, n)) / np.sqrt(n), 1.0)]


@pytest.mark.parametrize("n", [2, 3])
def test_random_systems_eigenvalue_problem_and_exclusion_agree(n):
    # The two ways of finding crossings share nothing but the matrix M:
    # the eigenvalue problem of the rational ray, and the exclusion search
    # over (omega, tau) that serves irrational rays.
    from varnel.margins._crossings import crossings
    from varnel.margins._family import Family

    for terms in random_systems(4, n, seed=7 + n):
        system = quor(*terms)
        exact = crossings(Family(system, None), 4.0)
        family = Family(system, None)
        family.ratio = None
        searched = crossings(family, 4.0)
        assert len(exact) == len(searched), (exact, searched)
        for (w1, t1), (w2, t2) in zip(exact, searched):
            assert w1 == pytest.approx(w2, rel=1e-9) and t1 == pytest.approx(t2, rel=1e-9)
        intervals = varnel.stability_intervals(system, 4.0)
        assert_intervals_hold(scaled(terms, {1}), intervals, 4.0)


def quasi_polynomial_reference(p, q, tau_max):
    """Crossings of P(s) + Q(s) e^{-s tau} = 0: real w > 0 with |P(i w)| = |Q(i w)|, e^{-i w tau} = -P/Q."""
    def on_axis(c):  # coefficients of c(i w) as a polynomial in w
        return np.poly1d(np.array(c, dtype=complex) * (1j) ** np.arange(len(c) - 1, -1, -1))

    pw, qw = on_axis(p), on_axis(q)
    gap = pw * np.poly1d(pw.coeffs.conj()) - qw * np.poly1d(qw.coeffs.conj())
    out = []
    for w in gap.roots:
        if abs(w.imag) < 1e-9 and w.real > 0:
            w = w.real
            out += series(w, -np.angle(-pw(w) / qw(w)), 2 * math.pi / w, tau_max)
    return sorted(out)


def test_rank_one_state_feedback():
    # x' = A x + b k x(t - tau): the delayed matrix has rank one, so the
    # eigenvalue problem of the crossings has singular leading and trailing
    # coefficients.  Characteristic equation P(s) + Q(s) e^{-s tau} = 0 with
    # P = s^3 + 2 s^2 + 2 s + 1, Q = 0.9 s^2 + 3 s + 1.5.
    a = np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [-1.0, -2.0, -2.0]])
    bk = np.zeros((3, 3))
    bk[2] = [-1.5, -3.0, -0.9]
    terms = [(a, 0.0), (bk, 1.0)]
    system = quor(*terms)
    expected = quasi_polynomial_reference([1.0, 2.0, 2.0, 1.0], [0.9, 3.0, 1.5], 10.0)
    assert expected
    assert_crossings(varnel.critical_delays(system, 10.0), expected)
    intervals = varnel.stability_intervals(system, 10.0)
    assert intervals == [(0.0, pytest.approx(expected[0][0]))]
    assert_intervals_hold(scaled(terms, {1}), intervals, 10.0)
    assert varnel.delay_margin(system) == pytest.approx(expected[0][0], rel=1e-12)
