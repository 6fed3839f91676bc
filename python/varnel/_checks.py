"""Checks of the arguments every capability shares: k, real numbers, tolerances.

The convention: a value of the wrong type raises TypeError, a value of the
right type that does not fit raises ValueError, as NumPy does, each with a
message that names the argument, what it got and what to give instead.
The systems themselves are checked where they are read (_characteristic),
with exactly the errors of pyvarnel.roots.
"""

from __future__ import annotations

import math
import numbers

import numpy as np


def check_k(k: object) -> int:
    """k as an int >= 1: how many roots, counted with multiplicity."""
    if isinstance(k, bool) or not isinstance(k, numbers.Integral):
        raise TypeError("k must be an int; got %s" % type(k).__name__)
    if k < 1:
        raise ValueError("k is %d: ask for at least one root (k >= 1)" % k)
    return int(k)


def check_real(value: object, name: str, *, finite: bool = True) -> float:
    """value as a float: a real number (not a bool, a string or a complex number), finite unless allowed."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a real number; got %s" % (name, type(value).__name__))
    x = float(value)
    if finite and not math.isfinite(x):
        raise ValueError("%s is %r: give a finite number" % (name, x))
    return x


def check_tol(tol: object, name: str = "tol") -> float:
    """A relative tolerance: a real number with 0 < tol < 1."""
    x = check_real(tol, name)
    if not 0.0 < x < 1.0:
        raise ValueError("%s is %r: give a relative tolerance with 0 < %s < 1" % (name, x, name))
    return x


def check_flag(value: object, name: str) -> bool:
    """An on/off option: True or False (NumPy's bool too), nothing else."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be True or False; got %s" % (name, type(value).__name__))
    return bool(value)
