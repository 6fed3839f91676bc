"""A PI loop with an input dead time: stability, delay margin, poles, and Pade approximations beside them.

The plant 1/(s^2 + 0.5 s + 1) under the PI controller 1.2 + 0.6/s with the
dead time THETA at the plant input.  varnel.feedback builds the loop,
is_stable, delay_margin and verified_roots answer; the picture shows the
loop's poles right of Re s = R with those of python-control's Pade
approximations of orders 1 and 6.  The table sets beside the exact margin
the margin each Pade order implies (the first dead time at which the
rational loop loses stability) and counts the poles it invents: poles of the
rational loop at which the loop's own quasi-polynomial
2 s (s^2 + 0.5 s + 1) + (2.4 s + 1.2) e^{-THETA s} is far from 0.

Usage:  python examples/loops_with_dead_time.py [--output PATH]
(default: examples/output/loops_with_dead_time.png).  Needs matplotlib and
python-control (pip install "pyvarnel[control]").
"""

from __future__ import annotations

import argparse
import pathlib

import matplotlib

matplotlib.use("Agg")  # files only, no display needed

import control  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import varnel  # noqa: E402

DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent / "output" / "loops_with_dead_time.png"
THETA = 0.4
R = -3.0
ORDERS = range(1, 11)
# A pole of the rational loop is invented when the loop's quasi-polynomial,
# relative to the size of its parts, is larger than this there.
INVENTED = 1e-3
PLANT = control.tf([1.0], [1.0, 0.5, 1.0])
PI = control.tf([1.2, 0.6], [1.0, 0.0])


def pade_poles(theta: float, order: int) -> np.ndarray:
    num, den = control.pade(theta, order)
    loop = control.feedback(PLANT * PI * control.tf(num, den))
    return np.asarray(loop.poles())


def pade_margin(order: int) -> float:
    """The first dead time at which the loop with the Pade approximation of this order loses stability."""
    stable = lambda theta: bool(np.all(pade_poles(theta, order).real < 0.0))  # noqa: E731
    grid = np.linspace(1e-3, 1.0, 1000)
    hi = next(t for t in grid if not stable(t))
    lo = hi - 1e-3
    for _ in range(50):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if stable(mid) else (lo, mid)
    return 0.5 * (lo + hi)


def invented(poles: np.ndarray) -> int:
    parts = np.abs(2 * poles * (poles**2 + 0.5 * poles + 1)) + np.abs((2.4 * poles + 1.2) * np.exp(-THETA * poles))
    q = 2 * poles * (poles**2 + 0.5 * poles + 1) + (2.4 * poles + 1.2) * np.exp(-THETA * poles)
    return int(np.sum(np.abs(q) > INVENTED * parts))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT)
    args = parser.parse_args()

    loop = varnel.feedback(PLANT, PI, input_delay=THETA)
    margin = varnel.delay_margin(loop)
    roots = varnel.verified_roots(loop, R)
    print("stable with the dead time %g s: %s" % (THETA, varnel.is_stable(loop)))
    print("delay margin %.10f s" % margin)
    print("%d poles right of Re s = %g, certified %s" % (len(roots), R, roots.certified))
    print()
    print("| Pade order | implied margin (s) | error (s) | poles of the rational loop | invented |")
    print("|---:|---:|---:|---:|---:|")
    for order in ORDERS:
        implied = pade_margin(order)
        poles = pade_poles(THETA, order)
        print("| %d | %.6f | %+.1e | %d | %d |" % (order, implied, implied - margin, poles.size, invented(poles)))

    args.output.parent.mkdir(parents=True, exist_ok=True)
    fig, ax = plt.subplots(figsize=(7.0, 5.0))
    roots.plot(ax, title="PI loop with input dead time %g s: poles right of Re s = %g" % (THETA, R))
    for order, marker in [(1, "x"), (6, "+")]:
        poles = pade_poles(THETA, order)
        poles = poles[poles.real >= R]
        ax.plot(poles.real, poles.imag, marker, markersize=9, label="Pade order %d" % order)
    ax.legend(loc="lower left")
    fig.savefig(args.output, dpi=110)
    print()
    print("wrote %s" % args.output)


if __name__ == "__main__":
    main()
