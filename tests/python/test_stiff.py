"""Stiff systems: the delayed heat equation u_t = u_xx + a u + b u(t - 1) on (0, pi), Dirichlet.

With n interior points, A_0 = L + a I (L the second-difference matrix, of
norm ~ 4 n^2 / pi^2) and A_1 = b I.  The modes decouple: the roots of mode j
are s = c_j + W_k(b e^{-c_j}), c_j = lambda_j + a, lambda_j = -(4/h^2)
sin^2(j h / 2), over every branch k of Lambert's W.  A mode has no root with
Re s >= r when c_j < r - |b| e^{-r} (|s - c_j| = |b| e^{-Re s}).
"""

import math

import numpy as np
import pytest
from scipy.special import lambertw

import varnel

BRANCHES = 60  # branches of W per mode; the roots right of r = -1 sit on the first few
PAIRS = [(1.5, -1.0), (0.5, -0.3), (3.0, 0.5), (2.0, -2.5)]  # two stable, two unstable


def heat(n, a, b):
    h = math.pi / (n + 1)
    lap = (np.diag(-2.0 * np.ones(n)) + np.diag(np.ones(n - 1), 1) + np.diag(np.ones(n - 1), -1)) / h**2
    return varnel.DelaySystem([lap + a * np.eye(n), b * np.eye(n)], [0.0, 1.0])


def roots_right_of(n, a, b, r):
    """Every root with Re s >= r, from Lambert's W."""
    h = math.pi / (n + 1)
    c = -(4.0 / h**2) * np.sin(np.arange(1, n + 1) * h / 2) ** 2 + a
    c = c[c >= r - abs(b) * math.exp(-r)]
    s = np.concatenate([c + lambertw(b * np.exp(-c), k) for k in range(-BRANCHES, BRANCHES + 1)])
    return s[s.real >= r]


# n = 300 costs minutes per pair (O(n^3) per sample of the count): one pair.
CASES = [(n, a, b) for n in (10, 40, 100) for a, b in PAIRS] + [(300, 0.5, -0.3)]


@pytest.mark.parametrize("n, a, b", CASES)
def test_verdicts_and_counts_against_lambert_w(n, a, b):
    system = heat(n, a, b)
    exact = roots_right_of(n, a, b, -1.0)
    assert varnel.is_stable(system) is bool(np.all(exact.real < 0.0))
    assert varnel.count_roots(system, -1.0) == exact.size
    assert varnel.count_roots(system, 0.0) == np.sum(exact.real >= 0.0)


@pytest.mark.parametrize("n", [10, 40])
@pytest.mark.parametrize("a, b", PAIRS)
def test_spectral_abscissa_against_lambert_w(n, a, b):
    exact = roots_right_of(n, a, b, -1.5)
    assert varnel.spectral_abscissa(heat(n, a, b)) == pytest.approx(exact.real.max(), abs=1e-8)


def test_phase_is_trusted_on_a_stiff_line_far_from_the_roots():
    # n = 200: ||A_0|| ~ 1.6e4; the size test of det M refused every point
    # once n passed 33.  On Re s = 0.3 no root is within 0.2 (a = 0.5, b = -0.3:
    # the rightmost roots have Re s < -1).
    from varnel._characteristic import characteristic_of

    ch, _ = characteristic_of(heat(200, 0.5, -0.3), 0.0)
    phase, g = ch.phase_and_log_derivative(0.3 + 1j * np.linspace(0.0, 50.0, 41))
    assert np.all(phase != 0) and np.all(np.isfinite(g))
