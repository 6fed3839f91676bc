"""from_quasipolynomial: a characteristic quasi-polynomial as a delay system of companion form.

q(s) = sum_k p_k(s) e^{-s h_k}, each p_k a polynomial (coefficients highest
power first):

1. Terms with equal delays are added; zero polynomials are dropped.
2. The polynomial at delay 0, P_0 = a s^n + ..., must have the highest
   degree n >= 1.  Every delayed one of lower degree: retarded type.  A
   delayed one of degree n too: neutral type.  A delayed one of higher
   degree (advanced type), or none at delay 0: ValueError.
3. With q / a = s^n (1 - sum_j beta_j e^{-s tau_j}) + sum_k sum_{i<n}
   c_{k,i} s^i e^{-s h_k}, the companion form for y, y', ..., y^(n-1):
   A_0 has ones above its diagonal, the last row of each A_k is
   -(c_{k,0}, ..., c_{k,n-1}), and each neutral B_j = beta_j e_n e_n^T.
   Expanding along the last row, det(s (I - sum_j B_j e^{-s tau_j}) -
   sum_k A_k e^{-s h_k}) = q(s) / a, so the characteristic roots are
   exactly the zeros of q, with multiplicity: a DelaySystem for the
   retarded type, a NeutralSystem for the neutral one.
"""

from __future__ import annotations

from typing import Any, Dict, List, Union

import numpy as np

from ._checks import check_real
from ._lti import real_array
from ._neutral_system import NeutralSystem
from ._system import DelaySystem


def _sequence(value: Any, name: str) -> List[Any]:
    if isinstance(value, (str, bytes)) or value is None:
        raise TypeError("%s must be a sequence; got %s" % (name, type(value).__name__))
    try:
        return list(value)
    except TypeError:
        raise TypeError("%s must be a sequence; got %s" % (name, type(value).__name__)) from None


def from_quasipolynomial(coefficients: Any, delays: Any) -> Union[DelaySystem, NeutralSystem]:
    """The delay system whose characteristic roots are the zeros of q(s) = sum_k p_k(s) e^{-s h_k}.

    Parameters
    ----------
    coefficients : sequence of sequences of float
        The polynomials p_k, each by its coefficients, highest power first.
    delays : sequence of float
        The delays h_k, one per polynomial, finite and >= 0; equal delays are added.

    Returns
    -------
    DelaySystem or NeutralSystem
        The companion form (term 0 at delay 0, then the delays increasing),
        of dimension n = the degree of the undelayed polynomial; a
        NeutralSystem when a delayed polynomial has degree n too.

    Raises
    ------
    TypeError
        Coefficients or delays of the wrong type.
    ValueError
        Counts that do not fit, delays < 0 or not finite, coefficients not
        finite, or a quasi-polynomial of advanced type (a delayed polynomial
        of higher degree than the undelayed one, or no undelayed one of
        degree >= 1).

    Examples
    --------
    s + 2 + 5 e^{-s tau} is stable up to tau = (pi - atan(sqrt(21) / 2)) / sqrt(21).

    >>> import varnel
    >>> system = varnel.from_quasipolynomial([[1.0, 2.0], [5.0]], [0.0, 0.3])
    >>> varnel.is_stable(system), round(varnel.delay_margin(system), 10)
    (True, 0.4325761984)
    """
    polys = _sequence(coefficients, "coefficients")
    hs = _sequence(delays, "delays")
    if len(polys) != len(hs):
        raise ValueError(
            "%d coefficient sequences but %d delays: give one delay per polynomial" % (len(polys), len(hs))
        )
    summed: Dict[float, np.ndarray] = {}
    for k, (p, h) in enumerate(zip(polys, hs)):
        value = check_real(h, "delay %d" % k)
        if value < 0.0:
            raise ValueError("delay %d is %r: delays must be >= 0" % (k, value))
        c = real_array(p, "coefficients %d" % k, 1)
        old = summed.get(value, np.zeros(0))
        size = max(old.size, c.size)
        summed[value] = np.pad(old, (size - old.size, 0)) + np.pad(c, (size - c.size, 0))
    trimmed = {h: np.trim_zeros(c, "f") for h, c in summed.items()}
    p0 = trimmed.get(0.0, np.zeros(0))
    n = p0.size - 1
    if n < 1:
        raise ValueError(
            "the undelayed polynomial has degree %s: a retarded quasi-polynomial needs one of degree >= 1 at "
            "delay 0 (of the highest degree)" % ("-inf (none)" if p0.size == 0 else n)
        )
    for h, c in sorted(trimmed.items()):
        if h > 0.0 and c.size - 1 > n:
            raise ValueError(
                "the quasi-polynomial is of advanced type: the polynomial at delay %r has degree %d, higher than "
                "the degree %d of the undelayed one; its characteristic roots are not bounded to the right"
                % (h, c.size - 1, n)
            )
    lead = p0[0]
    matrices = []
    out = []
    neutral = []
    neutral_delays = []
    for h, c in sorted(trimmed.items()):
        if c.size == 0 and h > 0.0:
            continue
        a = np.zeros((n, n))
        if h == 0.0:
            a[:-1, 1:] = np.eye(n - 1)
            c = c[1:]
        elif c.size == n + 1:
            b = np.zeros((n, n))
            b[-1, -1] = -c[0] / lead
            neutral.append(b + 0.0)
            neutral_delays.append(h)
            c = c[1:]
        a[-1, : c.size] = -c[::-1] / lead
        matrices.append(a + 0.0)
        out.append(h)
    if neutral:
        return NeutralSystem(matrices, out, neutral, neutral_delays)
    return DelaySystem(matrices, out)
