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

import pyvarnel  # noqa: E402
import varnel  # noqa: E402
from varnel.plots import (  # noqa: E402
    distinct_roots, lambert_w_roots, plot_roots, relative_residual, stability_verdict)

DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent / "output" / "roots_in_the_plane.png"
R = -3.0  # both panels: the roots with Re s >= R


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT,
                        help="PNG file to write (default: %(default)s)")
    args = parser.parse_args()
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 5.5), constrained_layout=True)

    a, h = -4.0, 1.0
    found = distinct_roots(pyvarnel.roots(pyvarnel.quor([np.array([[a]])], [h]), R))
    exact = lambert_w_roots(a, h, R)
    matched = [e for e in exact if found and min(abs(e - s) for s in found) < 1e-8 * max(1.0, abs(e))]
    print(f"x'(t) = {a:g} x(t - {h:g}), r = {R:g}: {len(found)} roots found, "
          f"{len(exact)} exact (Lambert W), {len(matched)} of them found to 1e-8")
    abscissa = max(s.real for s in found)
    plot_roots(left, found, R, reference=exact, reference_label="exact: $W_k(ah)/h$",
               title=f"$x'(t) = -4\\,x(t-1)$, exact roots known\n"
                     f"rightmost Re s = {abscissa:.3f}: {stability_verdict(abscissa)}")

    system = varnel.DelaySystem(
        [[[0.0, 1.0], [-1.0, -0.1]],   # the oscillator itself, no delay
         [[0.0, 0.0], [-0.6, 0.0]],    # position feedback, delay 2
         [[0.0, 0.0], [0.0, -0.5]]],   # velocity feedback, delay 1
        [0.0, 2.0, 1.0])
    returned = pyvarnel.roots(system, R)
    found = distinct_roots(returned)
    worst = max(relative_residual(system, s) for s in found)
    abscissa = max(s.real for s in found)
    print(f"oscillator with delayed feedback, r = {R:g}: {len(returned)} entries, "
          f"{len(found)} distinct roots, largest relative residual {worst:.1e}")
    print(f"  rightmost root {max(found, key=lambda s: s.real):.6f}: {stability_verdict(abscissa)}")
    checked = varnel.verified_roots(system, R)
    missed = [s for s, m in zip(checked.roots, checked.missed) if m]
    print(f"  argument principle: {checked.count} roots with Re s >= {R:g}, "
          f"{len(missed)} of them missed by pyvarnel.roots, complete: {checked.complete}")
    plot_roots(right, found, R, added=missed, mark_unstable=True,
               title=f"oscillator with feedback delays 2 and 1\n"
                     f"rightmost Re s = {abscissa:.3f}: {stability_verdict(abscissa)}")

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
