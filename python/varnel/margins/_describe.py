"""The description of a crossing: its direction and its multiplicity.

1. Direction of a simple crossing.  With u, v the left and right singular
   vectors of M(i omega; tau) for its smallest singular value, the implicit
   function theorem gives ds/dtau = -(u^H M_tau v) / (u^H M_s v), M_s and
   M_tau the derivatives of _family (M_s = -i dM/domega on the axis).
2. Multiplicity.  The roots in the square of half-width
   SQUARE max(1, omega) around i omega are counted by the argument
   principle (the compiled count of system(tau)); the square shrinks by
   SHRINK up to SQUARE_TRIES times when the count fails.  A conjugate pair
   counts twice.
3. Degenerate crossings.  When that count is not 1, or Re ds/dtau vanishes
   to DIRECTION_TOL of |ds/dtau|, the roots in the right half of the square
   are counted just before and just after tau instead: the roots move by
   about |ds/dtau| step, which must take them off the axis by more than the
   distance at which det M is at rounding level near a multiple root and
   keep them inside the square (the fractions STEP_FRACTIONS of the square,
   at most STEP_CAP tau).  The direction is the sign of the change, 0 when
   there is none.  A multiple or touching crossing is reported, never dropped.
"""

from __future__ import annotations

import math
from typing import Optional

import numpy as np

from .._characteristic import Characteristic
from .._contour import Budget, arg_changes, whole_turns
from ._family import Family
from ._record import CriticalDelay

SQUARE = 1e-4  # half-width, relative to max(1, omega), of the multiplicity square
SHRINK = 0.61  # factor of the square when its count fails
SQUARE_TRIES = 4
DIRECTION_TOL = 1e-8  # |Re ds/dtau| below this times |ds/dtau|: decided by counts
STEP_FRACTIONS = (0.01, 0.1, 0.3)  # steps in tau as fractions of the square over |ds/dtau|
STEP_CAP = 1e-3  # ... and at most this times tau


def square_count(ch: Characteristic, x0: float, x1: float, y0: float, y1: float) -> Optional[int]:
    """The number of roots in the rectangle [x0, x1] x [y0, y1] by the argument principle, or None."""
    c = (complex(x0, y0), complex(x1, y0), complex(x1, y1), complex(x0, y1))
    a = np.array(c)
    b = np.array(c[1:] + c[:1])
    values, ok = arg_changes(ch, a, b, math.inf, Budget())
    return whole_turns(float(values.sum())) if ok.all() else None


def rate(fam: Family, omega: float, tau: float) -> complex:
    """ds/dtau of the simple root s = i omega of system(tau), step 1."""
    u, v = fam.singular_vectors(omega, tau)
    _, dw, dt = fam.matrices(np.array([omega]), np.array([tau]))
    ms = -1j * dw[0]
    den = u.conj() @ ms @ v
    return complex(-(u.conj() @ dt[0] @ v) / den) if den != 0 else complex("nan")


def describe(fam: Family, omega: float, tau: float) -> CriticalDelay:
    """The crossing (omega, tau) with its direction and multiplicity, steps 1 to 3."""
    ch = fam.compiled_at(tau)
    w = SQUARE * max(1.0, omega)
    count = None
    for _ in range(SQUARE_TRIES):
        count = square_count(ch, -w, w, omega - w, omega + w)
        if count is not None:
            break
        w *= SHRINK
    mult = 2 * count if count is not None else 2
    speed_rate = rate(fam, omega, tau)
    if count == 1 and abs(speed_rate.real) > DIRECTION_TOL * abs(speed_rate):
        return CriticalDelay(tau, omega, 1 if speed_rate.real > 0 else -1, mult)
    direction = 0
    speed = abs(speed_rate) if math.isfinite(abs(speed_rate)) and abs(speed_rate) > 0 else w / tau
    for fraction in STEP_FRACTIONS:
        step = min(fraction * w / speed, STEP_CAP * tau)
        before = square_count(fam.compiled_at(tau - step), 0.0, w, omega - w, omega + w)
        after = square_count(fam.compiled_at(tau + step), 0.0, w, omega - w, omega + w)
        if before is not None and after is not None:
            direction = 0 if after == before else (1 if after > before else -1)
            break
    return CriticalDelay(tau, omega, direction, mult)
