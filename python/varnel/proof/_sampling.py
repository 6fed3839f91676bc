"""The first polyline of a proof: the box's boundary sampled in floating point.

Ball arithmetic should only confirm, not search, so the segments start from
a floating-point walk of the boundary (the compiled count does not expose
its sample points; this is the same rule, sampled here with NumPy through
the compiled evaluator's phase_and_log_derivative).  Each edge of the box,
traversed counter-clockwise, is refined until neighbouring samples z_a, z_b
satisfy

  phase     |arg(p_b / p_a)| <= PHASE_LIMIT (p the phase of det M), and
  speed     |z_b - z_a| (|g_a| + |g_b|) / 2 <= SPEED_LIMIT, g = (log det M)';

an interval that breaks them by a factor f is cut into ceil(2 f) equal
pieces (at most MAX_PIECES).  Nothing here needs to be right: the walk in
ball arithmetic splits every segment its enclosures cannot decide, so a
poor first polyline costs time, never correctness.  Refinement stops after
MAX_PASSES passes or MAX_EDGE_POINTS points per edge.

The fixed coordinate of every sample is exactly that of its edge, and the
corners are exact, so the polyline lies on the boundary as floats.
"""

from __future__ import annotations

import math
from typing import List

import numpy as np

from .._characteristic import Characteristic

INITIAL_PIECES = 4
PHASE_LIMIT = math.pi / 4
SPEED_LIMIT = 2.0
MAX_PIECES = 64
MAX_PASSES = 30
MAX_EDGE_POINTS = 20_000


def _edge(ch: Characteristic, start: complex, end: complex) -> List[complex]:
    """Samples from start to end (an axis-parallel edge), start included, end excluded."""
    horizontal = start.imag == end.imag
    x0, x1 = (start.real, end.real) if horizontal else (start.imag, end.imag)
    t = np.linspace(0.0, 1.0, INITIAL_PIECES + 1)
    for _ in range(MAX_PASSES):
        x = x0 + t * (x1 - x0)
        x[0], x[-1] = x0, x1
        z = x + 1j * start.imag if horizontal else start.real + 1j * x
        with np.errstate(all="ignore"):
            phase, g = ch.phase_and_log_derivative(z)
            step = np.abs(np.diff(x))
            speed = step * 0.5 * (np.abs(g[:-1]) + np.abs(g[1:])) / SPEED_LIMIT
            turn = np.abs(np.angle(phase[1:] / phase[:-1])) / PHASE_LIMIT
            factor = np.maximum(speed, turn)
        factor[~np.isfinite(factor)] = 2.0
        bad = (factor > 1.0) & (step > 1e-12 * max(1.0, abs(x0), abs(x1)))
        if not bad.any() or t.size > MAX_EDGE_POINTS:
            break
        pieces = np.where(bad, np.minimum(np.ceil(2.0 * factor), MAX_PIECES), 1).astype(int)
        parts = [t[:1]]
        for i in range(t.size - 1):
            k = pieces[i]
            parts.append(np.linspace(t[i], t[i + 1], k + 1)[1:] if k > 1 else t[i + 1 : i + 2])
        t = np.concatenate(parts)
    x = x0 + t * (x1 - x0)
    x[0], x[-1] = x0, x1
    values = np.unique(x[:-1]) if x1 > x0 else np.unique(x[:-1])[::-1]
    keep = values[(values - x0) * (x1 - x0) >= 0.0]
    keep = keep[(x1 - keep) * (x1 - x0) > 0.0]
    if horizontal:
        return [complex(v, start.imag) for v in keep]
    return [complex(start.real, v) for v in keep]


def first_polyline(ch: Characteristic, left: float, right: float, bottom: float, top: float) -> List[complex]:
    """The counter-clockwise closed polyline (first point not repeated) from the corner (left, bottom)."""
    corners = [complex(left, bottom), complex(right, bottom), complex(right, top), complex(left, top)]
    points: List[complex] = []
    for i in range(4):
        points.extend(_edge(ch, corners[i], corners[(i + 1) % 4]))
    return points
