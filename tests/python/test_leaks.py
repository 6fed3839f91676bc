"""Memory stays flat over many calls, including calls that raise.

Each case is repeated after a warm-up.  The resident set size (Linux) shows
native memory (C++ objects, Eigen storage), tracemalloc shows Python objects
(arrays, lists, exceptions).  Every case allocates much more per call than
its threshold allows for the whole run, so leaking the data of one call in
each would fail clearly, while allocator noise stays far below.
"""

import gc
import os
import sys
import tracemalloc
import warnings

import numpy as np
import pytest

import pyvarnel

# Minutes of repeated calls: the main environment only.
pytestmark = pytest.mark.single_interpreter

BIG = np.arange(80 * 80, dtype=float).reshape(80, 80) / 1e4 - 0.3  # 51 kB per copy


def raises(kind, call, *args):
    def run():
        with pytest.raises(kind):
            call(*args)
    return run


@pytest.fixture(scope="module")
def cases():
    """name -> (one call, the systems it uses).  Built per test module, not at
    import: quor objects that live until the interpreter exits are reported
    as leaked by nanobind."""
    rng = np.random.default_rng(3)
    system = pyvarnel.quor([rng.normal(size=(6, 6)) * 0.1 - np.eye(6), rng.normal(size=(6, 6)) * 0.1], [1.0, 0.3])
    huge_delay = pyvarnel.quor([np.array([[-1.0]])], [1e300])  # its QZ iteration fails
    nan_last = pyvarnel.quor([BIG, BIG.copy()], [1.0, 0.5])
    nan_last.A(1)[79, 79] = np.nan  # found only after scanning everything else
    capped = pyvarnel.quor([np.array([[300.0]])], [1.0])  # its degree exceeds the cap
    no_matrix = pyvarnel.quor([], [1.0])
    missing_delay = pyvarnel.quor([BIG, BIG], [1.0])
    not_square = pyvarnel.quor([BIG[:, :7]], [1.0])
    return {
        "constructor": lambda: pyvarnel.quor([BIG, BIG.T, BIG[::2, ::2]], [1.0, 2.0, 3.0]),
        "constructor converting dtype": lambda: pyvarnel.quor([BIG.astype(np.float32), BIG.astype(np.int64)], [1, 2]),
        "constructor, bad delay after the matrices": raises(TypeError, pyvarnel.quor, [BIG, BIG, BIG], [1.0, 2.0, "x"]),
        "constructor, complex delay": raises(TypeError, pyvarnel.quor, [BIG, BIG], [1.0, np.complex128(2)]),
        "constructor, complex matrix after a real one": raises(TypeError, pyvarnel.quor, [BIG, BIG * 1j], [1.0, 2.0]),
        "constructor, 1-d array after a real one": raises(TypeError, pyvarnel.quor, [BIG, BIG.ravel()], [1.0]),
        "views": lambda: (nan_last.A(0), nan_last.A(1), nan_last.hA()),
        "roots": lambda: pyvarnel.roots(system, -2.0),
        "roots with the cap warning": lambda: pyvarnel.roots(capped, 0.0),
        "roots, non-finite entry": raises(ValueError, pyvarnel.roots, nan_last, 0.0),
        "roots, no matrix": raises(ValueError, pyvarnel.roots, no_matrix, 0.0),
        "roots, missing delay": raises(IndexError, pyvarnel.roots, missing_delay, 0.0),
        "roots, non-square": raises(ValueError, pyvarnel.roots, not_square, 0.0),
        "roots, QZ failure": raises(RuntimeError, pyvarnel.roots, huge_delay, -2.0),
        "roots, bad r": raises(TypeError, pyvarnel.roots, system, "0"),
    }, [system, huge_delay, nan_last, capped, no_matrix, missing_delay, not_square]


CASE_NAMES = [
    "constructor", "constructor converting dtype", "constructor, bad delay after the matrices",
    "constructor, complex delay", "constructor, complex matrix after a real one",
    "constructor, 1-d array after a real one", "views", "roots", "roots with the cap warning",
    "roots, non-finite entry", "roots, no matrix", "roots, missing delay", "roots, non-square",
    "roots, QZ failure", "roots, bad r",
]


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def repeat(call, times):
    for _ in range(times):
        call()
    gc.collect()


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs Linux /proc")
@pytest.mark.parametrize("name", CASE_NAMES)
def test_memory_stays_flat(cases, name):
    calls, systems = cases
    call = calls[name]
    references = [sys.getrefcount(s) for s in systems]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # the cap warning, by design
        repeat(call, 20)
        before = rss_bytes()
        repeat(call, 300)
        grown = rss_bytes() - before
        # 300 calls that each leak 50 kB (one matrix, or the pencil of the
        # roots cases) would add 15 MB.
        assert grown < 4 * 2**20, f"RSS grew by {grown} bytes"

        tracemalloc.start()
        try:
            repeat(call, 10)
            start, _ = tracemalloc.get_traced_memory()
            repeat(call, 150)
            end, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        # Python objects: a leaked exception, list or array per call is at
        # least a few hundred bytes, 150 of them well over this.
        assert end - start < 16 * 1024, f"traced memory grew by {end - start} bytes"
    # No call keeps a reference to a system (a view that is never released
    # would keep its object forever).
    assert [sys.getrefcount(s) for s in systems] == references
