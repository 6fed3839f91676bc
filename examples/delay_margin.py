"""Stability along a delay: the rightmost real part against the delay, with the stable windows.

The system is a lightly damped oscillator under delayed position feedback,

    y'' + 0.1 y' + y + 0.5 y(t - tau) = 0,

written as x = (y, y'), x'(t) = A_0 x(t) + A_1 x(t - tau).  It is stable for
small tau, loses stability when a pair of roots crosses at the larger
crossing frequency, regains it when a pair leaves at the smaller one, and
loses it for good.  ``varnel.stability_intervals`` gives the stable windows,
``varnel.critical_delays`` the crossings and ``varnel.delay_margin`` the
first one; the curve is the largest real part among the roots that
``pyvarnel.roots`` returns on a grid of tau, drawn for comparison.

Usage:  python examples/delay_margin.py [--output PATH]
(default: examples/output/delay_margin.png).  Needs matplotlib.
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

DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent / "output" / "delay_margin.png"
TAU_MAX = 12.0
A0 = np.array([[0.0, 1.0], [-1.0, -0.1]])
A1 = np.array([[0.0, 0.0], [-0.5, 0.0]])
R = -0.3  # the rightmost real part stays above this for tau <= TAU_MAX


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT)
    args = parser.parse_args()

    system = pyvarnel.quor([A0, A1], [0.0, 1.0])  # the stored delay 1 becomes tau
    margin = varnel.delay_margin(system)
    intervals = varnel.stability_intervals(system, TAU_MAX)
    crossings = varnel.critical_delays(system, TAU_MAX)
    print("delay margin %.12f" % margin)
    for lo, hi in intervals:
        print("stable for %.12f < tau < %.12f" % (lo, hi))
    for c in crossings:
        print("crossing tau = %.12f omega = %.12f direction %+d multiplicity %d"
              % (c.tau, c.omega, c.direction, c.multiplicity))

    taus = np.linspace(0.01, TAU_MAX, 300)
    abscissa = [max(s.real for s in pyvarnel.roots(pyvarnel.quor([A0, A1], [0.0, t]), R)) for t in taus]

    fig, ax = plt.subplots(figsize=(8, 4.6), dpi=120)
    for i, (lo, hi) in enumerate(intervals):
        ax.axvspan(lo, hi, color="tab:green", alpha=0.2, label="stable" if i == 0 else None)
    ax.plot(taus, abscissa, color="tab:blue", label="rightmost Re s (roots on a grid)")
    ax.axhline(0.0, color="black", linewidth=0.8)
    into = [c.tau for c in crossings if c.direction > 0]
    out = [c.tau for c in crossings if c.direction < 0]
    ax.plot(into, np.zeros(len(into)), "^", color="tab:red", label="roots cross into Re s > 0")
    ax.plot(out, np.zeros(len(out)), "v", color="tab:green", label="roots leave")
    ax.axvline(margin, color="tab:red", linestyle="--", linewidth=0.8, label="delay margin %.4f" % margin)
    ax.set_xlabel("tau")
    ax.set_ylabel("largest Re s")
    ax.set_xlim(0.0, TAU_MAX)
    ax.set_title("y'' + 0.1 y' + y + 0.5 y(t - tau) = 0")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.15), ncol=3, fontsize=8)
    fig.tight_layout()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(args.output)
    print("wrote %s" % args.output)


if __name__ == "__main__":
    main()
