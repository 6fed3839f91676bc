"""The package's exception and warning: LimitError with a machine-readable reason, and VarnelWarning.

Failure policy, the same for every capability:

- a function that answers with a yes/no or a number (is_stable,
  spectral_abscissa, count_roots, delay_margin, ...) raises LimitError when no
  trustworthy answer exists; it never returns an unconfirmed one;
- a function that returns a result object (verified_roots, rightmost_roots,
  stability_chart, ...) returns what it has with its honest flags
  (``certified``) and warns with VarnelWarning.

Callers tell the ways of giving up apart by ``LimitError.reason``, one of
the Reason values below, never by the text of the message.
"""

from __future__ import annotations

import enum
from typing import Any


class Reason(str, enum.Enum):
    """Why a computation gave up; the value is a short, stable string.

    A ``str`` subclass, so ``exc.reason == "budget"`` works as well as
    ``exc.reason is Reason.BUDGET``.

    Examples
    --------
    >>> import varnel
    >>> varnel.Reason("on_root") is varnel.Reason.ON_ROOT, varnel.Reason.BUDGET == "budget"
    (True, True)
    """

    #: The bound sum_k ||A_k|| exp(-r h_k) on the roots overflows: no contour can enclose them.
    BOUND_OVERFLOW = "bound_overflow"
    #: The argument principle needed more evaluations of det M(s) than allowed.
    BUDGET = "budget"
    #: The line Re s = r passes through a root to working accuracy, also when moved left a little.
    ON_ROOT = "on_root"
    #: The change of arg det M(s) around the contour is not a whole number of turns.
    NOT_WHOLE = "not_whole"
    #: The roots counted could not all be found within the search's limits.
    INCOMPLETE = "incomplete"
    #: No line with enough roots right of it could be found within the limits.
    NO_LINE = "no_line"
    #: A root stays on the imaginary axis for every delay (or at s = 0): no crossing delay exists.
    EVERY_DELAY = "every_delay"
    #: A search for crossings or roots exceeded its limit on boxes, steps or crossings.
    SEARCH_LIMIT = "search_limit"
    #: An iteration (Newton's method, Arnoldi) did not converge.
    NOT_CONVERGED = "not_converged"
    #: The problem is too large for the method (for example a dense solve of order beyond its limit).
    TOO_LARGE = "too_large"
    #: Ball arithmetic could not decide even at the highest precision allowed (a proof gives up).
    PRECISION = "precision"

    def __str__(self) -> str:
        return str(self.value)


class LimitError(RuntimeError):
    """A computation would exceed one of its limits, so it gives no answer.

    Raised instead of returning an answer that the count does not confirm: a
    bound on the roots that overflows, a contour that needs more evaluations
    than allowed or cannot leave a root, a search that cannot complete.  A
    RuntimeError, so ``except RuntimeError`` catches it.

    Attributes
    ----------
    reason : Reason
        Why, machine-readable (a ``str``): for example ``"budget"`` or
        ``"on_root"``.  Test it instead of the message.
    partial : object or None
        What was computed before the limit, where there is something useful
        (for example the roots found so far); None otherwise.

    Examples
    --------
    >>> import varnel
    >>> try:
    ...     varnel.count_roots(varnel.DelaySystem(1.0, 10.0), -3.0)   # |s| up to e^30
    ... except varnel.LimitError as exc:
    ...     print(exc.reason)
    budget
    """

    reason: Reason
    partial: Any

    def __init__(self, message: str, reason: Reason, partial: Any = None) -> None:
        super().__init__(message)
        self.reason = Reason(reason)
        self.partial = partial

    def __reduce__(self) -> Any:
        return (type(self), (str(self), self.reason, self.partial))


class VarnelWarning(UserWarning):
    """Every warning of the package: filter them all with one line.

    Examples
    --------
    >>> import warnings, varnel
    >>> warnings.simplefilter("ignore", varnel.VarnelWarning)
    """
