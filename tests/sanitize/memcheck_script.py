"""A short tour of the module for memory checkers (valgrind, ASan).

Every binding, the views outliving their object, and each exception path of
roots, with arrays of several dtypes and layouts; then the compiled part of
varnel (varnel._native) on a few systems, with its failure paths.  Exits 0 when every result
is as expected, so that only the checker's own findings fail the run.
PYVARNEL_MEMCHECK_SYSTEMS sets the number of random systems (default 150).
"""

import gc
import os
import warnings

import numpy as np

import pyvarnel
import varnel


def expect(kind, call, *args):
    try:
        call(*args)
    except kind:
        return
    raise AssertionError(f"{call.__name__}{args!r} did not raise {kind.__name__}")


def main():
    warnings.simplefilter("ignore", RuntimeWarning)
    a = np.array([[-1.0, 0.5], [0.25, -2.0]])
    arrays = [a, np.asfortranarray(a), a.T.copy()[::-1, ::-1], a.astype(np.float32), a.astype(np.int64) + 1,
              np.broadcast_to(a[:1], (2, 2)), np.zeros((4, 6))[::2, ::3] + a]
    for b in arrays:
        system = pyvarnel.quor([b, 0.1 * a], [1.0, 0.5])
        found = pyvarnel.roots(system, -3.0)
        assert found and all(isinstance(s, complex) for s in found)

    # Views outlive the object; writes through them reach the next call.
    system = pyvarnel.quor([a.copy()], (1.0, 2.0))
    view, delays = system.A(0), system.hA()
    del system
    gc.collect()
    view[0, 0] = -3.0
    delays[0] = 0.5
    assert view.sum() == -4.25 and delays.tolist() == [0.5]
    del view
    gc.collect()
    assert delays[0] == 0.5
    del delays
    gc.collect()

    # Every error path of the bindings and of the validation.
    expect(TypeError, pyvarnel.quor, [a, a * 1j], [1.0, 1.0])
    expect(TypeError, pyvarnel.quor, [a, a.ravel()], [1.0, 1.0])
    expect(TypeError, pyvarnel.quor, [a], [1.0, np.complex128(1)])
    expect(TypeError, pyvarnel.quor, [a], [1.0, "x"])
    expect(TypeError, pyvarnel.roots, None, 0.0)
    expect(TypeError, pyvarnel.roots, pyvarnel.quor([a], [1.0]), "x")
    expect(IndexError, pyvarnel.quor([a], [1.0]).A, 1)
    expect(IndexError, pyvarnel.quor([a, a], [1.0]).hA)
    cases = [
        (ValueError, pyvarnel.quor([], [])),
        (IndexError, pyvarnel.quor([a, a], [1.0])),
        (ValueError, pyvarnel.quor([np.zeros((2, 3))], [1.0])),
        (ValueError, pyvarnel.quor([a, np.eye(3)], [1.0, 1.0])),
        (ValueError, pyvarnel.quor([a, np.full((2, 2), np.nan)], [1.0, 1.0])),
        (ValueError, pyvarnel.quor([a], [1.0, np.inf])),
        (ValueError, pyvarnel.quor([a], [-1.0])),
        (RuntimeError, pyvarnel.quor([np.array([[-1.0]])], [1e300])),
    ]
    for kind, system in cases:
        expect(kind, pyvarnel.roots, system, -3.0)
    assert pyvarnel.roots(pyvarnel.quor([np.zeros((0, 0))], [1.0]), 0.0) == []
    assert pyvarnel.roots(pyvarnel.quor([a, -a], [0.0, 0.0]), 1.0) == []  # x' = 0: all roots are 0
    assert pyvarnel.roots(pyvarnel.quor([a], [0.0]), -3.0)
    assert pyvarnel.roots(pyvarnel.quor([np.array([[300.0]])], [1.0]), 0.0)  # the capped degree
    # Sample matrices beyond the eigenvalue solver's range: overflowed delay
    # factors (r far left) and entries whose squares overflow.
    pyvarnel.roots(pyvarnel.quor([np.diag([-1.0, -2.0]), np.array([[0.0, 1.0], [1.0, 0.0]])], [0.5, 1.0]), -1e6)
    expect(RuntimeError, pyvarnel.roots, pyvarnel.quor([2.0**600 * np.array([[0.0, 1.0], [-1.0, 0.0]])], [1.0]), 0.0)


def varnel_tour():
    warnings.simplefilter("ignore", UserWarning)
    scalar = pyvarnel.quor([np.array([[-1.0]])], [1.0])
    assert varnel.count_roots(scalar, -2.0) == 2
    assert varnel.verified_roots(scalar, -2.0).complete
    a = np.array([[-1.0, 0.5], [0.25, -2.0]])
    three = pyvarnel.quor([np.diag([-1.0, -2.0, 0.5]), 0.3 * np.ones((3, 3))], [0.0, 1.0])
    for system, r in [(pyvarnel.quor([a, 0.1 * a, a.T], [0.0, 0.5, 1.0]), -2.0), (three, -1.5)]:
        result = varnel.verified_roots(system, r)
        assert result.complete and result.count == varnel.count_roots(system, r)
    assert varnel.verified_roots(pyvarnel.quor([np.array([[-np.exp(-1.0)]])], [1.0]), -2.0).multiplicities.tolist() == [2]
    assert varnel.verified_roots(pyvarnel.quor([np.zeros((2, 2))], [1.0]), -1.0).multiplicities.tolist() == [2]
    assert len(varnel.verified_roots(pyvarnel.quor([np.zeros((0, 0))], [1.0]), 0.0)) == 0
    expect(RuntimeError, varnel.count_roots, pyvarnel.quor([np.array([[1.0]])], [10.0]), -3.0)  # the budget
    expect(RuntimeError, varnel.count_roots, pyvarnel.quor([np.array([[1.0]])], [1000.0]), -10.0)  # R overflows
    expect(ValueError, varnel.count_roots, pyvarnel.quor([a], [-1.0]), 0.0)
    ch = varnel._characteristic.characteristic_of(three, -1.0)[0]
    s = np.array([0.1 + 1j, -800.0, np.nan, 2.0])
    ch.phase_and_log_derivative(s)
    ch.newton(s)
    ch.smallest_singular(s)


def random_systems(count, seed=6):
    """Random systems with hostile shapes, counts and values; only errors the module documents."""
    rng = np.random.default_rng(seed)
    special = [np.nan, np.inf, -np.inf, 1e300, 5e-324, -1.0, 0.0]
    documented = (ValueError, IndexError, RuntimeError)
    for _ in range(count):
        n, m = int(rng.integers(0, 4)), int(rng.integers(0, 5))
        matrices = []
        for _ in range(m):
            shape = (n, n) if rng.random() < 0.85 else tuple(int(x) for x in rng.integers(0, 4, 2))
            b = rng.normal(size=shape) * 10.0 ** rng.integers(-3, 4)
            if b.size and rng.random() < 0.15:
                b.flat[int(rng.integers(b.size))] = rng.choice(special)
            matrices.append(b if rng.random() < 0.5 else np.asfortranarray(b))
        delays = list(rng.uniform(0, 3, size=max(m + int(rng.integers(-1, 3)), 0)))
        if delays and rng.random() < 0.15:
            delays[int(rng.integers(len(delays)))] = rng.choice(special)
        system = pyvarnel.quor(matrices, delays)
        r = float(rng.choice([-1e6, -5.0, -1.0, 0.0, 1e6, np.nan]))
        try:
            found = pyvarnel.roots(system, r)
        except documented:
            continue
        assert all(isinstance(s, complex) and s.real >= r for s in found)


if __name__ == "__main__":
    main()
    varnel_tour()
    random_systems(int(os.environ.get("PYVARNEL_MEMCHECK_SYSTEMS", "150")))
    print("memcheck script: all results as expected")
