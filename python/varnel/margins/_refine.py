"""Newton's method on a crossing: M(i omega; tau) v = 0 in the real unknowns (omega, tau) and complex v.

The equations F(omega, tau, v) = (M(i omega; tau) v, c^H v - 1) = 0, with c
the starting vector (the right singular vector of M for its smallest
singular value), are n + 1 complex equations in two real and n complex
unknowns.  Split into real and imaginary parts, the Jacobian is

    [ Re, Im of (dM/domega v, dM/dtau v, M) ; and of (0, 0, c^H) ],

the v part complex-linear; each step is the least-squares solution of
J dx = F (the system is square, 2n + 2 real equations and unknowns, and the
least-squares step stays finite where J is singular).  The iteration stops
when the steps in omega and tau are at rounding level (STEP_TOL eps relative
to max(1, x)), or below NOISE eps and no longer halving: the rounding of M,
amplified by the condition of J, leaves steps of that size, and Newton's
quadratic convergence (linear, halving, at a double root) is over.  The
result is a crossing when sigma_min(M(i omega; tau)) <= RESIDUAL (omega + W), with the
exact matrix.  On a rational ray tau repeats with period 2 pi / (omega d) at
fixed omega, so one refinement per frequency serves every crossing of it.
"""

from __future__ import annotations

import math
from typing import Optional, Tuple

import numpy as np

from ._family import Family

NEWTON_STEPS = 30
RESIDUAL = 1e-10  # sigma_min(M) / (omega + W): a crossing
STEP_TOL = 4.0  # steps below this many eps (relative to max(1, x)) stop the iteration
NOISE = 1e3  # ... and so do steps below this many eps that no longer halve: rounding noise


def refine(fam: Family, omega: float, tau: float) -> Optional[Tuple[float, float]]:
    """Newton on M(i omega; tau) v = 0, c^H v = 1 from (omega, tau); None when it fails."""
    n = fam.n
    _, v = fam.smallest_singular(omega, tau)
    c = v.copy()
    eps = np.finfo(float).eps
    previous = math.inf
    for _ in range(NEWTON_STEPS):
        m, dw, dt = fam.matrices(np.array([omega]), np.array([tau]))
        mm = m[0]
        f = np.concatenate([mm @ v, [c.conj() @ v - 1.0]])
        cols = np.zeros((n + 1, 2), dtype=complex)
        cols[:n, 0] = dw[0] @ v
        cols[:n, 1] = dt[0] @ v
        # Real form: the v part is complex-linear.
        jr = np.zeros((2 * n + 2, 2 * n + 2))
        jv = np.zeros((n + 1, n), dtype=complex)
        jv[:n] = mm
        jv[n] = c.conj()
        jr[: n + 1, 0], jr[n + 1 :, 0] = np.real(cols[:, 0]), np.imag(cols[:, 0])
        jr[: n + 1, 1], jr[n + 1 :, 1] = np.real(cols[:, 1]), np.imag(cols[:, 1])
        jr[: n + 1, 2 : n + 2], jr[: n + 1, n + 2 :] = np.real(jv), -np.imag(jv)
        jr[n + 1 :, 2 : n + 2], jr[n + 1 :, n + 2 :] = np.imag(jv), np.real(jv)
        fr = np.concatenate([np.real(f), np.imag(f)])
        if not (np.isfinite(jr).all() and np.isfinite(fr).all()):
            return None
        dx = np.linalg.lstsq(jr, fr, rcond=None)[0]
        omega -= dx[0]
        tau -= dx[1]
        v = v - (dx[2 : n + 2] + 1j * dx[n + 2 :])
        step = max(abs(dx[0]) / max(1.0, abs(omega)), abs(dx[1]) / max(1.0, abs(tau)))
        if step <= STEP_TOL * eps or (step <= NOISE * eps and step >= 0.5 * previous):
            break
        previous = step
    if not (math.isfinite(omega) and math.isfinite(tau)):
        return None
    sigma, _ = fam.smallest_singular(omega, tau)
    if not sigma <= RESIDUAL * (abs(omega) + fam.W):
        return None
    return float(omega), float(tau)
