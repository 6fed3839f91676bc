"""Neutral systems x'(t) - sum_j B_j x'(t - tau_j) = sum_k A_k x(t - h_k): c_D, counts, roots, verdicts."""

import math
import warnings

import numpy as np
import pytest

import varnel


def plain_count(f, x0, x1, y0, y1, samples=200_000):
    """The zeros of f in the box by the argument principle on a dense uniform sampling of its boundary."""
    t = np.linspace(0.0, 1.0, samples, endpoint=False)
    z = np.concatenate([
        x0 + 1j * y0 + (x1 - x0) * t,
        x1 + 1j * y0 + 1j * (y1 - y0) * t,
        x1 + 1j * y1 - (x1 - x0) * t,
        x0 + 1j * y1 - 1j * (y1 - y0) * t,
    ])
    v = f(z)
    return np.sum(np.angle(np.roll(v, -1) / v)) / (2 * np.pi)


def scalar(a, b, c, tau):
    """x'(t) + b x'(t - tau) = a x(t) + c x(t - tau), and its quasi-polynomial."""
    system = varnel.NeutralSystem([a, c], [0.0, tau], [-b], [tau])
    return system, lambda s: s * (1 + b * np.exp(-s * tau)) - a - c * np.exp(-s * tau)


SCALAR_CASES = [(-1.0, 0.5, -0.8, 1.0), (0.5, 0.5, -0.8, 1.0), (-1.0, -0.9, 2.0, 2.0), (0.2, 0.3, 1.5, 0.7)]


@pytest.mark.parametrize("a, b, c, tau", SCALAR_CASES)
def test_scalar_abscissa_count_and_roots(a, b, c, tau):
    system, f = scalar(a, b, c, tau)
    c_d = varnel.difference_abscissa(system)
    assert c_d == math.log(abs(b)) / tau
    r = c_d + 0.05
    # Every root right of r lies in |s| <= R (the neutral bound); the plain box goes beyond it.
    radius = (abs(a) + abs(c) * math.exp(-r * tau)) / (1 - abs(b) * math.exp(-r * tau))
    reference = plain_count(f, r, radius + 5, -radius - 5, radius + 5)
    assert abs(reference - round(reference)) < 1e-6
    assert varnel.count_roots(system, r) == round(reference)
    result = varnel.verified_roots(system, r)
    assert result.certified and result.count == round(reference)
    assert np.all(np.abs(f(result.roots)) <= 1e-10 * (1 + np.abs(result.roots)))
    assert np.all(result.residuals < 1e-12)
    assert varnel.is_stable(system) == (result.roots.size == 0 or np.all(result.roots.real < 0))


def test_spectral_abscissa_and_rightmost_of_an_unstable_scalar():
    system, f = scalar(0.2, 0.3, 1.5, 0.7)
    best = varnel.rightmost(system, k=3)
    assert best.certified and len(best) == 3
    assert abs(f(best.roots)).max() < 1e-10 * (1 + abs(best.roots).max())
    assert varnel.spectral_abscissa(system) == pytest.approx(best.roots[0].real, rel=1e-12)
    assert best.roots[0].real > 0
    # Nothing right of the rightmost root: the plain count right of it is 0.
    x = best.roots[0].real + 1e-6
    assert round(plain_count(f, x, 60, -60, 60)) == 0


@pytest.mark.parametrize("b", [1.5, -2.0, 1.0])
def test_large_neutral_coefficient_is_never_stable(b):
    for a, c in [(-10.0, 0.0), (-1.0, 0.5), (-100.0, -1.0)]:
        system, _ = scalar(a, b, c, 1.0)
        with pytest.warns(varnel.VarnelWarning, match="difference abscissa"):
            assert varnel.is_stable(system) is False


def test_two_by_two_with_one_neutral_term():
    b = np.array([[0.3, 0.4], [-0.2, 0.5]])
    a0 = np.array([[-2.0, 1.0], [0.0, -3.0]])
    a1 = np.array([[0.5, 0.0], [1.0, 0.4]])
    tau = 1.5
    system = varnel.NeutralSystem([a0, a1], [0.0, tau], [b], [tau])
    rho = max(abs(np.linalg.eigvals(b)))
    c_d = varnel.difference_abscissa(system)
    assert c_d == pytest.approx(math.log(rho) / tau, rel=1e-14)

    def det(s):
        e = np.exp(-s * tau)[:, None, None]
        m = s[:, None, None] * (np.eye(2) - b * e) - a0 - a1 * e
        return np.linalg.det(m)

    for r in (c_d + 0.05, -0.2):
        reference = plain_count(det, r, 40, -40, 40)
        assert varnel.count_roots(system, r) == round(reference)
    result = varnel.verified_roots(system, c_d + 0.05)
    assert result.certified
    assert np.all(np.abs(det(result.roots)) < 1e-9 * (1 + np.abs(result.roots)) ** 2)


def test_commensurate_terms_and_the_strong_stability_warning():
    # 1 - b1 e^{-s} - b2 e^{-2s}: w^2 - b1 w - b2 = 0 with w = e^s.
    b1, b2 = 0.9, -0.5
    system = varnel.NeutralSystem(-1.0, 0.0, [b1, b2], [1.0, 2.0])
    w = np.roots([1.0, -b1, -b2])
    assert varnel.difference_abscissa(system) == pytest.approx(math.log(max(abs(w))), abs=1e-14)
    # rho_s = |b1| + |b2| = 1.4 >= 1: stable for these delays only.
    with pytest.warns(varnel.VarnelWarning, match="strongly stable"):
        assert varnel.is_stable(system) is True

    def q(s):
        return s * (1 - b1 * np.exp(-s) - b2 * np.exp(-2 * s)) + 1.0

    r = varnel.difference_abscissa(system) + 0.05
    assert varnel.count_roots(system, r) == round(plain_count(q, r, 60, -60, 60))


def test_neutral_system_pickles_and_compares():
    import pickle

    system = varnel.NeutralSystem([[[0, 1], [-1, 0]]], [0.0], [np.eye(2) * 0.5], [1.0])
    assert pickle.loads(pickle.dumps(system)) == system
    assert system != varnel.NeutralSystem([[[0, 1], [-1, 0]]], [0.0], [np.eye(2) * 0.5], [2.0])


BAD = [
    (lambda: varnel.NeutralSystem(-1.0, 0.0, 0.5, 0.0), ValueError, "must be > 0"),
    (lambda: varnel.NeutralSystem(-1.0, 0.0, 0.5, -1.0), ValueError, "delay 0 is -1.0"),
    (lambda: varnel.NeutralSystem(-1.0, 0.0, [0.5], [1.0, 2.0]), ValueError, "1 neutral matrix but 2"),
    (lambda: varnel.NeutralSystem(-1.0, 0.0, [np.eye(2)], [1.0]), ValueError, "one size"),
    (lambda: varnel.NeutralSystem(-1.0, 0.0, [math.nan], [1.0]), ValueError, "finite"),
    (lambda: varnel.NeutralSystem(-1.0, 0.0, ["x"], [1.0]), TypeError, "string"),
    (lambda: varnel.count_roots(varnel.NeutralSystem(-1.0, 0.0, 0.5, 1.0), math.log(0.5)), ValueError,
     "infinitely many"),
    (lambda: varnel.verified_roots(varnel.NeutralSystem(-1.0, 0.0, 2.0, 1.0), 0.0), ValueError, "infinitely many"),
    (lambda: varnel.count_roots(varnel.NeutralSystem(-1.0, 0.0, 0.5, 1.0), "0"), TypeError, "real number"),
    (lambda: varnel.difference_abscissa(varnel.DelaySystem(-1.0, 1.0)), TypeError, "NeutralSystem"),
]


@pytest.mark.parametrize("call, error, text", BAD)
def test_bad_input(call, error, text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", varnel.VarnelWarning)
        with pytest.raises(error, match=text):
            call()


def test_from_quasipolynomial_of_neutral_type():
    # q(s) = s^2 + 3 s + 2 + (0.5 s^2 - s + 4) e^{-s}: the delayed polynomial has degree 2 too.
    system = varnel.from_quasipolynomial([[1.0, 3.0, 2.0], [0.5, -1.0, 4.0]], [0.0, 1.0])
    assert isinstance(system, varnel.NeutralSystem)
    assert varnel.difference_abscissa(system) == math.log(0.5)

    def q(s):
        return s**2 + 3 * s + 2 + (0.5 * s**2 - s + 4) * np.exp(-s)

    r = math.log(0.5) + 0.05
    reference = round(plain_count(q, r, 80, -80, 80))
    assert varnel.count_roots(system, r) == reference
    result = varnel.verified_roots(system, r)
    assert result.certified and np.all(np.abs(q(result.roots)) < 1e-9 * (1 + np.abs(result.roots)) ** 2)


@pytest.mark.parametrize("gain, dead_time", [(2.0, 1.0), (12.0, 0.5)])
def test_biproper_loop_with_dead_time_through_feedback(gain, dead_time):
    # The plant (0.1 s + 1)/s under the lead gain (2 s + 1)/(s + 4), negative feedback, input dead time T:
    # the loop's poles are the zeros of s (s + 4) + gain (0.1 s + 1)(2 s + 1) e^{-s T}.
    loop = varnel.feedback(([0.1, 1.0], [1.0, 0.0]), ([2 * gain, gain], [1.0, 4.0]), input_delay=dead_time)
    assert isinstance(loop, varnel.NeutralSystem)
    c_d = math.log(0.2 * gain) / dead_time
    assert varnel.difference_abscissa(loop) == pytest.approx(c_d, rel=1e-14)

    def q(s):
        return s * (s + 4) + gain * (0.1 * s + 1) * (2 * s + 1) * np.exp(-s * dead_time)

    if c_d >= 0:
        with pytest.warns(varnel.VarnelWarning, match="difference abscissa"):
            assert varnel.is_stable(loop) is False
        return
    r = c_d + 0.05
    assert varnel.count_roots(loop, r) == round(plain_count(q, r, 80, -80, 80))
    result = varnel.verified_roots(loop, r)
    assert result.certified
    assert np.all(np.abs(q(result.roots)) < 1e-9 * (1 + np.abs(result.roots)) ** 2)
    assert varnel.is_stable(loop) == bool(np.all(result.roots.real < 0))


def scalar_crossing(a, b, c):
    # s (1 + b e^{-s tau}) = a + c e^{-s tau} at s = i omega: (i omega - a) = (c - i omega b) e^{-i omega tau},
    # so omega^2 + a^2 = c^2 + omega^2 b^2, and tau is the first delay of the phase.
    omega = math.sqrt((c * c - a * a) / (1 - b * b))
    phase = -np.angle((1j * omega - a) / (c - 1j * omega * b)) % (2 * math.pi)
    return phase / omega


@pytest.mark.parametrize("a, b, c, stored", [(-1.0, 0.5, -2.0, 0.3), (0.5, -0.4, -1.5, 2.0), (-0.2, 0.8, -1.1, 1.0)])
def test_delay_margin_of_the_scalar_neutral_equation(a, b, c, stored):
    system = scalar(a, b, c, stored)[0]
    tau = scalar_crossing(a, b, c)
    assert varnel.delay_margin(system) == pytest.approx(tau, abs=1e-8)
    (lo, hi), *rest = varnel.stability_intervals(system, 3 * tau)
    assert lo == 0.0 and hi == pytest.approx(tau, abs=1e-8)
    assert all(varnel.is_stable(scalar(a, b, c, t)[0]) for t in (0.5 * tau, 0.999 * tau))
    assert not varnel.is_stable(scalar(a, b, c, 1.001 * tau)[0])


def test_delay_margin_of_the_lead_compensated_loop():
    loop = varnel.feedback(([0.1, 1.0], [1.0, 0.0]), ([4.0, 2.0], [1.0, 4.0]), input_delay=1.0)
    # Crossover of L(s) = (0.1 s + 1)(4 s + 2) / (s (s + 4)): |L(i w)| = 1 at w = 1.485301, phase -pi at T = 1.756401.
    w = 1.485301
    assert abs((0.1j * w + 1) * (4j * w + 2) / (1j * w * (1j * w + 4))) == pytest.approx(1.0, abs=1e-5)
    assert varnel.delay_margin(loop) == pytest.approx(1.756401, abs=1e-6)
    assert varnel.stability_intervals(loop, 2.0) == [(0.0, pytest.approx(1.756401, abs=1e-6))]


@pytest.mark.parametrize("b", [1.5, -1.0])
def test_large_neutral_coefficient_has_no_delay_margin(b):
    system = scalar(-1.0, b, -0.5, 1.0)[0]
    with pytest.warns(varnel.VarnelWarning, match="difference abscissa"):
        assert varnel.delay_margin(system) == 0.0
    with pytest.warns(varnel.VarnelWarning, match="difference abscissa"):
        assert varnel.stability_intervals(system, 5.0) == []
    with pytest.raises(ValueError, match="every delay follows tau"):
        varnel.delay_margin(system, terms=[1])


def test_delay_margin_of_a_two_by_two_with_the_neutral_delay_half_the_loop_delay():
    a0 = np.array([[-2.0, 1.0], [0.5, -3.0]])
    a1 = np.array([[-2.0, -4.0], [3.0, -1.0]])
    b = np.array([[0.3, 0.2], [-0.1, 0.4]])

    def det(tau):
        return lambda s: np.linalg.det(
            s[:, None, None] * (np.eye(2) - b * np.exp(-s * tau / 2)[:, None, None])
            - a0 - a1 * np.exp(-s * tau)[:, None, None])

    margin = varnel.delay_margin(varnel.NeutralSystem([a0, a1], [0.0, 1.0], [b], [0.5]))
    assert 0.0 < margin < math.inf
    # An independent count of det M right of the axis: none just before the margin, a pair just after.
    assert round(plain_count(det(margin * (1 - 1e-4)), 0.0, 40.0, -40.0, 40.0)) == 0
    assert round(plain_count(det(margin * (1 + 1e-4)), 0.0, 40.0, -40.0, 40.0)) == 2
