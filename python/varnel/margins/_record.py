"""CriticalDelay: one crossing of the imaginary axis along the family system(tau).

A record of four numbers: the delay tau (in the system's unit of time: the
delay of the largest listed term, see _family), the frequency omega of the
roots +-i omega on the axis there, the direction in which they move as tau
grows and their number with multiplicity.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class CriticalDelay:
    """One delay at which system(tau) has a characteristic root on the imaginary axis.

    system(tau) is the system with its listed terms' delays in the ratios of
    their stored delays and the largest of them equal to tau (see
    critical_delays).  Records are frozen; two are equal when every field
    is, and comparing with anything never raises.

    Attributes
    ----------
    tau : float
        The delay, in the system's unit of time: the delay of the largest
        listed term at the crossing, in (0, tau_max].  A system with one
        delayed term has it at delay tau.
    omega : float
        The root is i omega (and -i omega); omega > 0, in radians per unit
        of time.
    direction : int
        +1 when the roots move into Re s > 0 as tau grows, -1 when they
        leave, 0 when they only touch the axis.
    multiplicity : int
        How many roots lie on the axis at i omega and -i omega together,
        with multiplicity (2 for one simple conjugate pair).

    Examples
    --------
    >>> import varnel
    >>> system = varnel.DelaySystem([[[-1.0]], [[-2.0]]], [0.0, 1.0])
    >>> first = varnel.critical_delays(system, 2.0)[0]
    >>> round(first.tau, 6), round(first.omega, 6), first.direction, first.multiplicity
    (1.2092, 1.732051, 1, 2)
    >>> varnel.CriticalDelay(1.5, 2.0, 1, 2)
    CriticalDelay(tau=1.5, omega=2.0, direction=1, multiplicity=2)
    """

    tau: float
    omega: float
    direction: int
    multiplicity: int
