"""Stability along a delay: crossing delays, stability intervals and the delay margin.

system(tau) keeps the ratios of the listed terms' stored delays, and tau is
the delay of the largest listed term, in the system's unit of time.

Modules:
    _family      the family system(tau), M(s; tau) and its derivatives from the evaluators of M(s)
    _rational    rational rays: crossing frequencies from a polynomial eigenvalue problem
    _exclusion   the exclusion search for the zeros of sigma_min(M) in a box
    _refine      Newton's method on a crossing (omega, tau)
    _crossings   the crossings by the kind of ray, and the proof of delay independence
    _describe    direction and multiplicity of a crossing
    _record      CriticalDelay
    _neutral     the same questions for a NeutralSystem, every delay moving with tau
    _public      critical_delays, stability_intervals, delay_margin
"""

from __future__ import annotations

from ._public import critical_delays, delay_margin, stability_intervals
from ._record import CriticalDelay

__all__ = ["critical_delays", "stability_intervals", "delay_margin", "CriticalDelay"]
