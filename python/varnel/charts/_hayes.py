"""The exact stability region of x'(t) = a x(t) + b x(t - 1) (Hayes' theorem): the reference chart.

The characteristic equation is s - a - b exp(-s) = 0.  A real root crosses
s = 0 where b = -a; a pair crosses at s = +-i xi where xi = a tan(xi) and
b = -sqrt(a^2 + xi^2).  Hayes' theorem: the equation is asymptotically
stable exactly when

    a < 1   and   a < -b < sqrt(a^2 + xi^2),

xi the root of xi = a tan(xi) in (0, pi) (xi = pi/2 for a = 0).  That root
is found by bisection of cos(xi) - a sin(xi)/xi, which has no poles on
[0, pi]: it is 1 - a > 0 at xi = 0, -1 at xi = pi, and decreasing between.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

#: Halvings of (0, pi) in the bisection for xi: below the spacing of doubles near pi.
BISECTIONS = 60

FloatArray = npt.NDArray[np.float64]


def _hayes_xi(a: FloatArray) -> FloatArray:
    """The root xi of xi = a tan(xi) in (0, pi) for a < 1 (NaN for a >= 1), by bisection."""
    a = np.asarray(a, dtype=float)
    low, high = np.zeros(a.shape), np.full(a.shape, math.pi)
    for _ in range(BISECTIONS):
        mid = 0.5 * (low + high)
        positive = np.cos(mid) - a * np.sinc(mid / math.pi) > 0.0
        low, high = np.where(positive, mid, low), np.where(positive, high, mid)
    xi = np.atleast_1d(0.5 * (low + high))
    xi[np.atleast_1d(a == 0.0)] = math.pi / 2
    xi[np.atleast_1d(~(a < 1.0))] = math.nan
    shaped: FloatArray = xi.reshape(a.shape)
    return shaped


def hayes_stable(a: Any, b: Any) -> npt.NDArray[np.bool_]:
    """Hayes' theorem: whether x'(t) = a x(t) + b x(t - 1) is asymptotically stable.

    It is exactly when a < 1 and a < -b < sqrt(a^2 + xi^2), where xi is the
    root of xi = a tan(xi) in (0, pi) (xi = pi/2 for a = 0).

    Parameters
    ----------
    a, b : array_like
        Coefficients, broadcast against each other.

    Returns
    -------
    numpy.ndarray of bool

    Examples
    --------
    >>> from varnel.charts import hayes_stable
    >>> hayes_stable([-1.0, -1.0, 0.5], [0.5, -3.0, -0.6]).tolist()
    [True, False, True]
    """
    a, b = np.broadcast_arrays(np.asarray(a, dtype=float), np.asarray(b, dtype=float))
    xi = _hayes_xi(a)
    with np.errstate(invalid="ignore"):
        return np.asarray((a < 1.0) & (a < -b) & (-b < np.sqrt(a * a + xi * xi)))


def hayes_boundary(a_min: float, a_max: float, samples: int = 2000) -> list[FloatArray]:
    """The boundary of the stability region of x'(t) = a x(t) + b x(t - 1) for a in [a_min, min(a_max, 1)].

    Two curves of (a, b) rows: b = -a, where a real root crosses 0, and
    b = -sqrt(a^2 + xi^2), where a pair crosses at +-i xi; they meet at (1, -1).

    Parameters
    ----------
    a_min, a_max : float
        The range of a.
    samples : int
        Points per curve.

    Returns
    -------
    list of numpy.ndarray
        The curves, shape (samples, 2) each; empty when a_min >= min(a_max, 1).

    Examples
    --------
    >>> from varnel.charts import hayes_boundary
    >>> [curve[-1].round(6).tolist() for curve in hayes_boundary(-2.0, 3.0)]
    [[1.0, -1.0], [1.0, -1.0]]
    """
    if a_min >= min(a_max, 1.0):
        return []
    a = np.linspace(a_min, min(a_max, 1.0), samples)
    xi = _hayes_xi(a)
    xi[a == 1.0] = 0.0
    return [np.column_stack([a, -a]), np.column_stack([a, -np.sqrt(a * a + xi * xi)])]
