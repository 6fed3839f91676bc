"""Lifetimes and sharing: the views of A and hA, subclasses, threads.

quor itself has no weak-reference support; a Python subclass gets it (and an
instance dictionary), so the subclass shows with a weak reference exactly how
long the object lives, and reference counts show the same for quor itself.
"""

import gc
import sys
import threading
import weakref

import numpy as np
import pytest
from scipy.special import lambertw

import pyvarnel


class Tracked(pyvarnel.quor):
    """A subclass: weak references work on it."""


def scalar_roots(a, h, branches):
    """Exact roots of x'(t) = a x(t - h): W_k(a h) / h."""
    return [complex(lambertw(a * h, k) / h) for k in branches]


def assert_near_some(found, exact, tol=1e-8):
    for s in found:
        assert min(abs(s - e) for e in exact) < tol, (s, exact)


def make(cls=pyvarnel.quor):
    a0 = np.array([[-1.0, 0.5], [0.25, -2.0]])
    a1 = np.array([[0.1, 0.0], [0.0, 0.2]])
    return cls([a0, a1], [1.0, 0.5]), a0, a1


def test_quor_has_no_weakref_but_a_subclass_has():
    system, _, _ = make()
    with pytest.raises(TypeError):
        weakref.ref(system)
    tracked, _, _ = make(Tracked)
    assert weakref.ref(tracked)() is tracked


@pytest.mark.parametrize("order", ["A first", "hA first"])
def test_views_keep_the_object_alive_exactly_as_long_as_they_live(order):
    system, a0, _ = make(Tracked)
    alive = weakref.ref(system)
    matrix, delays = system.A(0), system.hA()
    corner = matrix[1:, :1]  # a view of the view keeps the chain
    del system
    gc.collect()
    assert alive() is not None
    np.testing.assert_array_equal(matrix, a0)
    np.testing.assert_array_equal(delays, [1.0, 0.5])

    views = [matrix, corner, delays] if order == "A first" else [delays, corner, matrix]
    del matrix, corner, delays
    while views:
        gc.collect()
        assert alive() is not None
        # The survivors still read and write the stored data.
        views[-1][...] = views[-1] * 2
        views.pop(0)
    gc.collect()
    assert alive() is None


def test_views_hold_one_reference_each_on_quor_itself():
    system, _, _ = make()
    base = sys.getrefcount(system)
    views = [system.A(0), system.A(1), system.hA(), system.A(0)]
    assert sys.getrefcount(system) == base + len(views)
    del views
    gc.collect()
    assert sys.getrefcount(system) == base
    # Without the object, a view still shows its data: the object is kept.
    view = system.A(1)
    del system
    gc.collect()
    np.testing.assert_array_equal(view, [[0.1, 0.0], [0.0, 0.2]])


def test_views_alias_the_stored_data_not_the_callers_arrays():
    system, a0, _ = make()
    first, second = system.A(0), system.A(0)
    assert np.shares_memory(first, second)
    assert not np.shares_memory(first, a0)
    a0[0, 0] = 99.0
    assert system.A(0)[0, 0] == -1.0
    first[0, 0] = 7.0
    assert second[0, 0] == 7.0 and system.A(0)[0, 0] == 7.0


def test_writes_through_views_between_calls_are_seen():
    system = pyvarnel.quor([np.array([[-1.0]])], [1.0])
    branches = range(-8, 8)
    assert_near_some(pyvarnel.roots(system, -3.0), scalar_roots(-1.0, 1.0, branches))

    system.A(0)[0, 0] = -2.0
    found = pyvarnel.roots(system, -3.0)
    assert found
    assert_near_some(found, scalar_roots(-2.0, 1.0, branches))

    system.hA()[0] = 0.5
    found = pyvarnel.roots(system, -3.0)
    assert found
    assert_near_some(found, scalar_roots(-2.0, 0.5, branches))

    # A NaN written through a view is caught like one given to the constructor.
    system.A(0)[0, 0] = np.nan
    with pytest.raises(ValueError, match="matrix 0 has the non-finite entry nan at"):
        pyvarnel.roots(system, -3.0)
    system.A(0)[0, 0] = -2.0
    system.hA()[0] = -1.0
    with pytest.raises(ValueError, match="delay 0 is negative"):
        pyvarnel.roots(system, -3.0)


def test_a_subclass_works_with_roots_and_keeps_its_own_attributes():
    class Named(pyvarnel.quor):
        def __init__(self, name, *args):
            super().__init__(*args)
            self.name = name

    system = Named("plant", [np.array([[-1.0]])], [1.0])
    assert system.name == "plant" and isinstance(system, pyvarnel.quor)
    base = pyvarnel.quor([np.array([[-1.0]])], [1.0])
    assert pyvarnel.roots(system, -3.0) == pyvarnel.roots(base, -3.0)
    assert system.mA == 1 and system.n == 1
    with pytest.warns(RuntimeWarning, match="already-initialized"):
        with pytest.raises(TypeError):  # nanobind refuses a second __init__
            pyvarnel.quor.__init__(system, [np.array([[5.0]])], [2.0])
    assert system.A(0)[0, 0] == -1.0 and system.hA()[0] == 1.0


def test_an_uninitialised_instance_is_refused_everywhere():
    blank = pyvarnel.quor.__new__(pyvarnel.quor)
    with pytest.warns(RuntimeWarning, match="uninitialized"):
        with pytest.raises(TypeError):
            pyvarnel.roots(blank, 0.0)
    for call in (lambda: blank.A(0), blank.hA, lambda: blank.mA):
        with pytest.warns(RuntimeWarning, match="uninitialized"):
            with pytest.raises(TypeError):
                call()


def test_roots_from_several_threads_equal_the_serial_results():
    system, _, _ = make()
    bounds = [-3.0, -1.0, 0.0, -2.0]
    serial = [pyvarnel.roots(system, r) for r in bounds]
    assert any(serial)
    threads_count, rounds = 4, 3
    barrier = threading.Barrier(threads_count)
    results, errors = {}, []

    def work(t):
        try:
            barrier.wait()
            results[t] = [[pyvarnel.roots(system, r) for r in bounds] for _ in range(rounds)]
        except BaseException as error:  # reported below, in the main thread
            errors.append(error)

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads_count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors
    for t in range(threads_count):
        for round_results in results[t]:
            assert round_results == serial
