"""python-flint, imported on first use, and the working precision of Arb.

Arb represents a real number by a ball [m +/- r] (a binary floating-point
midpoint m and a radius r) and a complex number by a rectangle of two such
balls; every operation returns a ball that contains every exact result of
its operands (outward rounding).  Two things are needed everywhere in the
proof:

1. the module itself, imported lazily so that varnel works without it and
   ``proof=True`` names the optional extra that installs it;
2. a way to run a computation at a given precision (bits of the midpoints)
   and restore the caller's precision afterwards: Arb's precision is global
   to the module (``flint.ctx.prec``).

A binary float x is exactly the arb ``arb(x)`` (a ball of radius 0), so
matrices and delays enter the proof exactly as the numbers given.
"""

from __future__ import annotations

import contextlib
import math
from typing import Any, Iterator

EXTRA = "pyvarnel[proof]"
_HINT = (
    "proof=True needs python-flint (ball arithmetic with Arb); install the optional extra: "
    'pip install "%s"' % EXTRA
)


def flint() -> Any:
    """The python-flint module, or an ImportError that names the extra that installs it."""
    try:
        import flint as module
    except ImportError as exc:
        raise ImportError(_HINT) from exc
    return module


@contextlib.contextmanager
def precision(bits: int) -> Iterator[Any]:
    """Runs the block with Arb working at ``bits`` bits; yields the flint module."""
    module = flint()
    saved = module.ctx.prec
    module.ctx.prec = int(bits)
    try:
        yield module
    finally:
        module.ctx.prec = saved


def float_above(x: Any) -> float:
    """The smallest float found that is certainly >= every point of the arb ball x (+inf if none)."""
    module = flint()
    if not x.is_finite():
        return math.inf
    f = float(x.mid() + x.rad())
    while math.isfinite(f) and not (module.arb(f) >= x):
        f = math.nextafter(f, math.inf)
    return f
