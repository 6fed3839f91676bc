"""The root computation written with NumPy and SciPy, as a user without
pyvarnel would write it: the benchmark's baseline and a cross-check.

It follows the same method as ``pyvarnel.roots`` step by step (degree by
sampling, Chebyshev pencil, generalised eigenvalues, SVD start vector, Newton
on the exact equations, the same tolerances), but with the tools a NumPy user
reaches for: batched ``numpy.linalg.eigvals`` over a stack of sample matrices,
``scipy.interpolate.CubicSpline`` for the two curves, slice assignments for
the pencil, ``scipy.linalg.eigvals(P, Q)`` (LAPACK's QZ, eigenvalues only),
``numpy.linalg.svd`` and a Newton loop with ``numpy.linalg.solve``.

The results agree with pyvarnel's up to rounding, not bit for bit: the
eigenvalue solvers differ (LAPACK's against Eigen's QZ) and so the candidates
differ in their last digits; the refined roots then agree to the Newton
tolerance.  A singular Jacobian, which pyvarnel's rank-revealing QR steps
over, makes ``numpy.linalg.solve`` raise here; such a candidate is dropped.
"""

from __future__ import annotations

import numpy as np
import scipy.linalg
from scipy.interpolate import CubicSpline

SAMPLING_RESOLUTION = 20
DEGREE_CAP = 100
LEAST_DEGREE = 5
NEWTON_TOLERANCE = 1e-10
NEWTON_STEPS = 10
ACCEPTANCE_RESIDUAL = 1e-5

# The two curves of the degree selection, at the angles j*pi/64, j = 0..32.
_OFFSET = [
    -0.2462, -0.2266, -0.2053, -0.2302, -0.2326, -0.2335, -0.2362, -0.2421, -0.2463,
    -0.2604, -0.2656, -0.2749, -0.2919, -0.303, -0.314, -0.3265, -0.3491, -0.3664,
    -0.3892, -0.4204, -0.4548, -0.4855, -0.5339, -0.5872, -0.6491, -0.7354, -0.8478,
    -0.993, -1.18, -1.4448, -1.9414, -2.7149, -3.0292,
]
_SLOPE = [
    0.9124, 0.9123, 0.9136, 0.9165, 0.9195, 0.9234, 0.9285, 0.9345, 0.9416,
    0.9501, 0.9592, 0.9698, 0.9818, 0.9947, 1.009, 1.0249, 1.0427, 1.062,
    1.0833, 1.1069, 1.1331, 1.1614, 1.1936, 1.2289, 1.2685, 1.3132, 1.3642,
    1.4231, 1.4913, 1.5731, 1.6783, 1.7867, 1.8183,
]
_KNOTS = np.arange(33) * (np.pi / 64)
# Natural end conditions; past pi/2 the last cubic piece is continued.
_slope = CubicSpline(_KNOTS, _SLOPE, bc_type="natural", extrapolate=True)
_offset = CubicSpline(_KNOTS, _OFFSET, bc_type="natural", extrapolate=True)


def point_degrees(z: np.ndarray) -> np.ndarray:
    """ceil((|z| - offset(phi)) / slope(phi)), phi = |arg z|; 0 where undefined."""
    phi = np.abs(np.angle(z))
    with np.errstate(invalid="ignore"):
        d = np.ceil((np.abs(z) - _offset(phi)) / _slope(phi))
    ok = np.isfinite(d) & (d <= 2**31 - 1) & (d >= -(2**31))
    return np.where(ok, d, 0).astype(np.int64)


def _sample_coefficients(h: np.ndarray, r: float, sigma: float, b: int) -> np.ndarray:
    """Coefficient of A_k in every sample matrix, shape (points, mA)."""
    m = len(h)
    if m >= 5:
        hmax = h.max()
        delta = hmax / 20.0
        u = np.floor(h / delta + 0.5)  # halves away from zero (h >= 0)
        omega = 2 * np.pi * np.arange(b) / b
        coef = np.exp(-(r + sigma) * u * delta) * np.exp(1j * np.outer(omega, u))
        coef[:, 0] = np.exp(-(r + sigma) * u[0] * delta)
        return coef
    decay = np.exp(-(r + sigma) * h)
    step = 2 * np.pi / (b + 1)
    if m == 1:  # the lone term is swept through the upper half circle
        theta = step * np.arange(b // 2 + 1)
        return (decay[0] * np.exp(1j * theta))[:, None]
    grids = [np.arange(b // 2 + 1)] + [np.arange(b)] * (m - 2)
    digits = np.stack([g.ravel() for g in np.meshgrid(*grids, indexing="ij")], axis=1)
    coef = np.empty((len(digits), m), dtype=complex)
    coef[:, 0] = decay[0]
    coef[:, 1:] = decay[1:] * np.exp(1j * step * digits)
    return coef


def _sample_eigenvalues(A: np.ndarray, h: np.ndarray, r: float, sigma: float, b: int) -> np.ndarray:
    coef = _sample_coefficients(h, r, sigma, b)
    stack = np.tensordot(coef, A, axes=(1, 0))
    stack -= r * np.eye(A.shape[1])
    return np.linalg.eigvals(stack).ravel()


def discretisation_degree(A: np.ndarray, h: np.ndarray, r: float, b: int = SAMPLING_RESOLUTION) -> int:
    """The selected degree (before the cap)."""
    hmax = h.max()
    scale = hmax if hmax > 1.0 else 1.0
    first = _sample_eigenvalues(A, h, r, 0.0, b)
    D = np.nanmax(first.real)
    C = np.sin(2 * np.pi / b) * 1.05 * D
    strip = first[(first.real >= 0) & (first.real <= C)]
    H = point_degrees(scale * strip).max(initial=0)
    second = _sample_eigenvalues(A, h, r, C, b)
    I = point_degrees(scale * second[second.real >= C]).max(initial=0)
    return int(max(H, I, LEAST_DEGREE))


def build_pencil(A: np.ndarray, h: np.ndarray, N: int) -> tuple[np.ndarray, np.ndarray]:
    """The Chebyshev pencil (P, Q) of degree N, order (N+1) n."""
    m, n, _ = A.shape
    hmax = h.max()
    dim = (N + 1) * n
    P = np.eye(dim)
    T = np.cos(np.outer(np.arange(N + 1), np.arccos(1.0 - (h + h) / hmax)))  # T_i(x_k)
    P[:n, :] = np.einsum("ik,kab->aib", T, A).reshape(n, dim)
    Q = np.zeros((dim, dim))
    eye = np.eye(n)
    for i in range(1, N + 1):
        Q[i * n:(i + 1) * n, (i - 1) * n:i * n] = eye / i
        if i < N:
            Q[i * n:(i + 1) * n, (i + 1) * n:(i + 2) * n] = -eye / i
    Q[:n, :] = np.tile(4.0 / hmax * eye, N + 1)
    Q[n:2 * n, :n] = 2.0 * eye
    Q *= hmax * 0.25
    return P, Q


def _newton(A: np.ndarray, h: np.ndarray, x: np.ndarray) -> tuple[np.ndarray, float]:
    """Newton on M(s) v = 0, v^H v = 1; returns x and the last residual norm."""
    n = A.shape[1]
    eye = np.eye(n)
    J = np.zeros((n + 1, n + 1), dtype=complex)

    def evaluate(x):
        s, v = x[0], x[1:]
        e = np.exp(-s * h)
        M = s * eye - np.einsum("k,kij->ij", e, A)
        dM = eye + np.einsum("k,kij->ij", h * e, A)
        F = np.append(M @ v, np.vdot(v, v) - 1)
        J[:n, 0] = dM @ v
        J[:n, 1:] = M
        J[n, 0] = 0
        J[n, 1:] = 2 * v.conj()
        return F

    F = evaluate(x)
    res = np.linalg.norm(F)
    steps = 0
    while res > NEWTON_TOLERANCE:
        dx = np.linalg.solve(J, F)
        x = x - dx
        if np.linalg.norm(dx) / np.linalg.norm(x) < NEWTON_TOLERANCE:
            break
        steps += 1
        if steps >= NEWTON_STEPS:
            break
        F = evaluate(x)
        res = np.linalg.norm(F)
    return x, res


def refine(A: np.ndarray, h: np.ndarray, r: float, candidates: np.ndarray) -> list[complex]:
    """Start vector by SVD and Newton refinement for every finite candidate."""
    n = A.shape[1]
    eye = np.eye(n)
    found = []
    with np.errstate(all="ignore"):
        for lam in candidates:
            if not np.isfinite(lam):
                continue
            M = lam * eye - np.einsum("k,kij->ij", np.exp(-lam * h), A)
            if not np.isfinite(M).all():
                continue
            v = np.linalg.svd(M)[2][-1].conj()
            try:
                x, res = _newton(A, h, np.concatenate(([lam], v)))
            except np.linalg.LinAlgError:
                continue
            if res < ACCEPTANCE_RESIDUAL and x[0].real >= r:
                found.append(complex(x[0]))
    return found


def as_arrays(matrices, delays) -> tuple[np.ndarray, np.ndarray]:
    return np.asarray(matrices, dtype=float), np.asarray(delays, dtype=float)


def roots(matrices, delays, r: float) -> list[complex]:
    """The roots with Re s >= r, in the order of LAPACK's eigenvalues."""
    A, h = as_arrays(matrices, delays)
    N = min(discretisation_degree(A, h, r), DEGREE_CAP)
    P, Q = build_pencil(A, h, N)
    candidates = scipy.linalg.eigvals(P, Q)
    del P, Q
    return refine(A, h, r, candidates)
