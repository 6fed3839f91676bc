"""The outcomes of the compiled count and search, named once, and the Reason each failure stands for.

The compiled engine (src/certify/count.hpp, search.hpp) reports how a count
or a search ended by a small integer, bound as an arithmetic enum; the
values here are the same.  They are read with status_of, which takes either
form (int() of an arithmetic enum is its value), so nothing compares with a
bare number.

count:   COUNTED      the contour was counted (possibly moved left, see shift)
         NO_CONTOUR   no contour was needed: the bound alone settles the count
         RADIUS_OVERFLOW, NOT_WHOLE, ON_LINE: the count gave up (COUNT_REASON)
search:  COMPLETE     every box of the counted region agrees with the roots found
         INCOMPLETE   a limit on rounds or boxes stopped the search
         BUDGET       the evaluations of M ran out during the search
         UNVERIFIED   the count itself failed, so nothing was compared
"""

from __future__ import annotations

import enum
from typing import Dict, Type, TypeVar

from ._errors import Reason

_E = TypeVar("_E", bound=enum.IntEnum)


class CountStatus(enum.IntEnum):
    COUNTED = 0
    NO_CONTOUR = 1
    RADIUS_OVERFLOW = 2
    NOT_WHOLE = 3
    ON_LINE = 4


class SearchStatus(enum.IntEnum):
    COMPLETE = 0
    INCOMPLETE = 1
    BUDGET = 2
    UNVERIFIED = 3


# Why a count that did not end in COUNTED or NO_CONTOUR gave up.
COUNT_REASON: Dict[CountStatus, Reason] = {
    CountStatus.RADIUS_OVERFLOW: Reason.BOUND_OVERFLOW,
    CountStatus.NOT_WHOLE: Reason.NOT_WHOLE,
    CountStatus.ON_LINE: Reason.ON_ROOT,
}

# Why a search after a successful count did not end in COMPLETE.
SEARCH_REASON: Dict[SearchStatus, Reason] = {
    SearchStatus.INCOMPLETE: Reason.INCOMPLETE,
    SearchStatus.BUDGET: Reason.BUDGET,
}


def status_of(kind: Type[_E], value: object) -> _E:
    """The member of kind for a status from the engine (an int or an arithmetic enum with the same value)."""
    return kind(int(value))  # type: ignore[call-overload]
