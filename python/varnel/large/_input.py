"""What rightmost_roots reads: the system (dense or sparse) and its options, checked before any work.

1. The system: a varnel.DelaySystem or pyvarnel.quor (dense; a quor that
   is not a DelaySystem is checked as DelaySystem.from_quor checks it, with
   its messages), or a varnel.SparseDelaySystem (checked when it was
   built).  The form rightmost_roots(matrices, delays, k) of earlier
   versions, or a bare list of matrices, raises TypeError naming the new
   call.
2. The options: k an int >= 1 (roots counted with multiplicity), r a finite
   real number or None, tol a real number in (0, 1), certify a bool;
   a wrong type raises TypeError, a wrong value ValueError
   (varnel._checks).
"""

from __future__ import annotations

from typing import Any, List, Optional, Tuple

import numpy as np

import pyvarnel

from .._checks import check_k, check_real, check_tol
from .._sparse_system import SparseDelaySystem
from .._system import DelaySystem

NEW_CALL = "rightmost_roots(varnel.SparseDelaySystem(matrices, delays), k=...)"


def read_system(system: object, extra: Tuple[object, ...]) -> Tuple[List[Any], np.ndarray]:
    """The matrices (as held) and the delays (floats) of the system, after the checks of step 1."""
    if extra:
        raise TypeError(
            "rightmost_roots takes the system as its only positional argument (got %d more); "
            "for matrices and delays, call %s" % (len(extra), NEW_CALL)
        )
    if isinstance(system, SparseDelaySystem):
        mats, h = system._data()
        return list(mats), np.array(h, dtype=float)
    if isinstance(system, pyvarnel.quor):
        checked = system if isinstance(system, DelaySystem) else DelaySystem.from_quor(system)
        return [np.asarray(checked.A(j)) for j in range(checked.mA)], np.array(checked.hA(), dtype=float)
    raise TypeError(
        "system must be a varnel.DelaySystem, a pyvarnel.quor or a varnel.SparseDelaySystem; got %s. "
        "For matrices and delays, call %s" % (type(system).__name__, NEW_CALL)
    )


def check_options(k: object, r: object, tol: object, certify: object) -> Tuple[int, Optional[float], float, bool]:
    """k, r, tol and certify after the checks of step 2."""
    kk = check_k(k)
    rr = None if r is None else check_real(r, "r")
    tt = check_tol(tol)
    if not isinstance(certify, (bool, np.bool_)):
        raise TypeError("certify must be True or False; got %s" % type(certify).__name__)
    return kk, rr, tt, bool(certify)
