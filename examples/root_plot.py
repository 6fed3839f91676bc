"""Spectrum plots: characteristic roots in the complex plane, written to a PNG.

Left panel, a scalar equation with an exact answer:

    x'(t) = a x(t - h),   a = -4, h = 1,   roots with Re s >= r = -3.

Its characteristic equation s - a exp(-s h) = 0 is solved by the branches of
the Lambert W function, s_k = W_k(a h) / h, which serve as reference markers
(rings) around the roots that ``pyvarnel.roots`` returns (dots).

Right panel, a matrix system with several delays: a lightly damped oscillator
under delayed position and velocity feedback,

    q'' + 0.1 q' + q = -0.6 q(t - 2) - 0.5 q'(t - 1),

written as x = (q, q'), x'(t) = A_0 x(t) + A_1 x(t - 2) + A_2 x(t - 1).  Its
roots are shown with the line Re s = r and the imaginary axis; a root right of
that axis means the equilibrium is unstable.  The list is checked with
``varnel.verified_roots``, which counts the roots right of r by the argument
principle and finds any that the discretisation missed; those are drawn as
crosses.

Usage:  python examples/root_plot.py [--output PATH]
(default: examples/output/roots_in_the_plane.png).  Needs matplotlib and scipy.
"""

from __future__ import annotations

import argparse
import pathlib

import matplotlib

matplotlib.use("Agg")  # files only, no display needed

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.special import lambertw  # noqa: E402

import pyvarnel  # noqa: E402
import varnel  # noqa: E402

DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent / "output" / "roots_in_the_plane.png"
R = -3.0  # both panels: the roots with Re s >= R


def distinct(found: list[complex], rtol: float = 1e-8) -> list[complex]:
    """The entries of ``found`` once each: roots() repeats a root that
    several candidates reach."""
    kept: list[complex] = []
    for s in found:
        if all(abs(s - t) > rtol * max(1.0, abs(s)) for t in kept):
            kept.append(s)
    return kept


def lambert_roots(a: float, h: float, r: float) -> list[complex]:
    """Exact roots of s = a exp(-s h) with Re s >= r.

    Branch k of W gives one root; Re W_k falls as |k| grows, so the branches
    are walked outwards until both directions are left of r.
    """
    roots = []
    k = 0
    while True:
        pair = {complex(lambertw(a * h, k)) / h, complex(lambertw(a * h, -k)) / h}
        inside = [s for s in pair if s.real >= r]
        if not inside and k > 0:
            return roots
        roots.extend(inside)
        k += 1


def verdict(abscissa: float) -> str:
    """Stability read from the rightmost root (given that every root right of
    the imaginary axis was found)."""
    return "asymptotically stable" if abscissa < 0 else "not asymptotically stable"


def residual(system: pyvarnel.quor, s: complex) -> float:
    """Smallest singular value of M(s) = s I - sum_k A_k exp(-s h_k), relative
    to the size of M(s): zero exactly at a characteristic root."""
    M = s * np.eye(system.n, dtype=complex)
    for k in range(system.mA):
        M -= system.A(k) * np.exp(-s * system.hA()[k])
    sv = np.linalg.svd(M, compute_uv=False)
    return float(sv[-1] / max(sv[0], 1.0))


def scalar_panel(ax: plt.Axes) -> None:
    a, h, r = -4.0, 1.0, R
    system = pyvarnel.quor([np.array([[a]])], [h])
    found = distinct(pyvarnel.roots(system, r))
    exact = lambert_roots(a, h, r)
    matched = [e for e in exact if found and min(abs(e - s) for s in found) < 1e-8 * max(1.0, abs(e))]
    print(f"x'(t) = {a:g} x(t - {h:g}), r = {r:g}: {len(found)} roots found, "
          f"{len(exact)} exact (Lambert W), {len(matched)} of them found to 1e-8")

    ax.scatter([s.real for s in exact], [s.imag for s in exact], s=90, facecolors="none",
               edgecolors="tab:orange", linewidths=1.5, label="exact: $W_k(ah)/h$", zorder=2)
    ax.scatter([s.real for s in found], [s.imag for s in found], s=14, color="tab:blue",
               label="pyvarnel.roots", zorder=3)
    ax.axvline(r, color="tab:red", linestyle="--", linewidth=1, label=f"Re s = r = {r:g}")
    ax.axvline(0.0, color="0.5", linewidth=0.8)
    ax.axhline(0.0, color="0.85", linewidth=0.8)
    abscissa = max(s.real for s in found)
    ax.set_title(f"$x'(t) = -4\\,x(t-1)$, exact roots known\nrightmost Re s = {abscissa:.3f}: {verdict(abscissa)}")
    ax.legend(loc="upper right", fontsize=8)


def matrix_panel(ax: plt.Axes) -> None:
    A0 = np.array([[0.0, 1.0], [-1.0, -0.1]])   # the oscillator itself, no delay
    A1 = np.array([[0.0, 0.0], [-0.6, 0.0]])    # position feedback, delay 2
    A2 = np.array([[0.0, 0.0], [0.0, -0.5]])    # velocity feedback, delay 1
    system = pyvarnel.quor([A0, A1, A2], [0.0, 2.0, 1.0])
    r = R
    returned = pyvarnel.roots(system, r)
    found = distinct(returned)
    worst = max(residual(system, s) for s in found)
    abscissa = max(s.real for s in found)
    print(f"oscillator with delayed feedback, r = {r:g}: {len(returned)} entries, "
          f"{len(found)} distinct roots, largest relative residual {worst:.1e}")
    print(f"  rightmost root {max(found, key=lambda s: s.real):.6f}: {verdict(abscissa)}")
    checked = varnel.verified_roots(system, r)
    missed = [s for s, m in zip(checked.roots, checked.missed) if m]
    print(f"  argument principle: {checked.count} roots with Re s >= {r:g}, "
          f"{len(missed)} of them missed by pyvarnel.roots, complete: {checked.complete}")

    ax.scatter([s.real for s in found], [s.imag for s in found], s=14, color="tab:blue",
               label="pyvarnel.roots", zorder=3)
    if missed:
        ax.scatter([s.real for s in missed], [s.imag for s in missed], s=40, marker="x",
                   color="tab:green", label="added by varnel.verified_roots", zorder=4)
    right = [s for s in found if s.real >= 0]
    if right:
        ax.scatter([s.real for s in right], [s.imag for s in right], s=90, facecolors="none",
                   edgecolors="tab:red", linewidths=1.5, label="Re s $\\geq$ 0", zorder=2)
    ax.axvline(r, color="tab:red", linestyle="--", linewidth=1, label=f"Re s = r = {r:g}")
    ax.axvline(0.0, color="0.5", linewidth=0.8)
    ax.axhline(0.0, color="0.85", linewidth=0.8)
    ax.set_title(f"oscillator with feedback delays 2 and 1\nrightmost Re s = {abscissa:.3f}: {verdict(abscissa)}")
    ax.legend(loc="upper right", fontsize=8)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT,
                        help="PNG file to write (default: %(default)s)")
    args = parser.parse_args()

    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 5.5), constrained_layout=True)
    scalar_panel(left)
    matrix_panel(right)
    for ax in (left, right):
        low, high = ax.get_xlim()
        ax.set_xlim(min(low, R - 0.3), high)  # keep the line Re s = r off the frame
        ax.set_xlabel("Re s")
        ax.set_ylabel("Im s")
        ax.grid(True, linewidth=0.3)
    fig.suptitle("Characteristic roots $s$ with $\\det M(s) = 0$, "
                 "$M(s) = sI - \\sum_k A_k e^{-s h_k}$")

    args.output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.output, dpi=110)
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
