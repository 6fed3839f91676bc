"""varnel's front door: DelaySystem, is_stable, spectral_abscissa, rightmost, Roots as a sequence.

References: the exact roots of x'(t) = a x(t - h), s = W_k(a h)/h, and of
x'(t) = a x(t) + b x(t - tau), s = a + W_k(b tau e^{-a tau})/tau, from
scipy.special.lambertw; Hayes' theorem for the stability of the latter with
tau = 1 (x'(t) = a x(t) + b x(t - 1) is stable exactly when a < 1 and
a < -b < sqrt(a^2 + xi^2), where xi in (0, pi) solves xi = a tan xi, and
xi = pi/2 for a = 0).  Every test runs with warnings turned into errors, so
no NumPy warning may escape from the numerics.
"""

import copy
import math
import pickle
import subprocess
import sys

import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.special import lambertw

import pyvarnel
import varnel
from test_varnel import exact_delay, exact_ode_and_delay
from varnel import DelaySystem

pytestmark = pytest.mark.filterwarnings("error")

A0 = [[0.0, 1.0], [-1.0, -0.1]]  # a lightly damped oscillator
A1 = [[0.0, 0.0], [-0.6, 0.0]]  # delayed position feedback
HINT = "give one delay per matrix, 0 for the x(t) term"

# The mistakes a newcomer makes, and what each now gets.
MISTAKES = [
    pytest.param(([A0, A1], [2.0]), ValueError, "2 matrices but 1 delay: " + HINT, id="forgot the zero delay"),
    pytest.param(([A0], [0.0, 2.0]), ValueError, "1 matrix but 2 delays: " + HINT, id="one delay too many"),
    pytest.param(([], []), ValueError,
                 "no matrices: give at least one term, e.g. DelaySystem([[-1.0]], [1.0]) for x'(t) = -x(t - 1)",
                 id="no matrices"),
    pytest.param(([[[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]], [0.0]), ValueError,
                 "matrix 0 has shape (2, 3): the matrices must be square", id="not square"),
    pytest.param(([A0, np.eye(3)], [0.0, 1.0]), ValueError,
                 "matrix 1 is 3 x 3 but matrix 0 is 2 x 2: all matrices must have one size", id="sizes differ"),
    pytest.param(([[[1.0, 2.0], [3.0]]], [0.0]), ValueError,
                 "matrix 0 is not a rectangular array of numbers: setting an array element with a sequence. "
                 "The requested array has an inhomogeneous shape after 1 dimensions. The detected shape was "
                 "(2,) + inhomogeneous part.", id="ragged matrix in a list"),
    pytest.param(([[1.0, 2.0], [3.0]], [0.0]), ValueError,
                 "the matrix has rows of lengths [2, 1]: give a square matrix", id="ragged bare matrix"),
    pytest.param(([np.ones(2)], [0.0]), ValueError,
                 "matrix 0 has shape (1, 2): the matrices must be square", id="1-D row of two"),
    pytest.param(([np.array([-1.0]), [[-2.0]]], [0.0, 1.0]), ValueError,
                 "matrix 0 has shape (1,): give a 2-D matrix, e.g. [[-1.0]], or a number for a 1 x 1 term",
                 id="1-D entry among matrices"),
    pytest.param(([np.ones((2, 2, 2))], [0.0]), ValueError,
                 "matrix 0 has shape (2, 2, 2): give a 2-D matrix, e.g. [[-1.0]], or a number for a 1 x 1 term",
                 id="3-D entry"),
    pytest.param(([[[math.inf]]], [1.0]), ValueError,
                 "matrix 0 has the entry inf at [0, 0]: entries must be finite", id="infinite entry"),
    pytest.param(([[[0.0, math.nan], [0.0, 0.0]]], [1.0]), ValueError,
                 "matrix 0 has the entry nan at [0, 1]: entries must be finite", id="NaN entry"),
    pytest.param(([[[1j]]], [1.0]), TypeError,
                 "matrix 0 is complex: the model has real matrices and delays only", id="complex matrix"),
    pytest.param(([[["a"]]], [1.0]), TypeError,
                 "matrix 0 is not numeric (dtype <U1): give real numbers", id="strings in a matrix"),
    pytest.param((None, [1.0]), TypeError,
                 "matrices must be a list of square matrices (or one matrix); got NoneType", id="no matrices at all"),
    pytest.param(([[-1.0]], [-1.0]), ValueError,
                 "delay 0 is -1.0: delays must be >= 0 (the term is x(t - h))", id="negative delay"),
    pytest.param(([[-1.0]], [math.nan]), ValueError, "delay 0 is nan: delays must be finite", id="NaN delay"),
    pytest.param(([[-1.0]], [math.inf]), ValueError, "delay 0 is inf: delays must be finite", id="infinite delay"),
    pytest.param(([[-1.0]], [1j]), TypeError,
                 "delays is complex: the model has real matrices and delays only", id="complex delay"),
    pytest.param(([[-1.0]], "1"), TypeError, "delays must be a list of real numbers; got str", id="delay as a string"),
    pytest.param(([[-1.0]], [[1.0]]), ValueError,
                 "delays has shape (1, 1): give a flat list of numbers, one per matrix", id="nested delays"),
]


@pytest.mark.parametrize("args, error, message", MISTAKES)
def test_each_mistake_gets_a_message_that_says_what_to_do(args, error, message):
    with pytest.raises(error) as caught:
        DelaySystem(*args)
    assert str(caught.value) == message


# Ways of writing x'(t) = -x(t) - 2 x(t - 1) and of one 2 x 2 term.
SCALAR = DelaySystem([[[-1.0]], [[-2.0]]], [0.0, 1.0])
FORMS = [
    pytest.param(([-1, -2], [0, 1]), SCALAR, id="numbers for 1 x 1 terms"),
    pytest.param((np.array([-1.0, -2.0], dtype=np.float32), np.array([0, 1])), SCALAR, id="1-D arrays"),
    pytest.param(([np.int8(-1), np.float64(-2.0)], [np.float32(0.0), 1]), SCALAR, id="NumPy scalars"),
    pytest.param((np.array([[[-1]], [[-2]]]), [0.0, 1.0]), SCALAR, id="a 3-D stack"),
    pytest.param(([[0, 1], [-1, -0.1]], 0.0), DelaySystem([np.array(A0)], [0.0]), id="bare matrix, scalar delay"),
    pytest.param(([np.array(A0).T.copy().T, np.array(A1, order="F")], [0, 2]), DelaySystem([A0, A1], [0.0, 2.0]),
                 id="arrays in either order"),
    pytest.param(([np.array([[True, False], [False, True]])], [1]), DelaySystem([np.eye(2)], [1.0]), id="bool"),
]


@pytest.mark.parametrize("args, expected", FORMS)
def test_what_users_write_builds_the_same_system(args, expected):
    system = DelaySystem(*args)
    assert system == expected and isinstance(system, pyvarnel.quor)
    assert pyvarnel.roots(system, -3.0) == pyvarnel.roots(expected, -3.0)


def test_keywords_properties_are_copies_and_it_works_as_a_quor():
    system = DelaySystem(matrices=[A0, A1], delays=[0.0, 2.0])
    matrices, delays = system.matrices, system.delays
    matrices[0][0, 0] = 5.0
    delays[1] = 9.0
    np.testing.assert_array_equal(system.A(0), A0)
    np.testing.assert_array_equal(system.hA(), [0.0, 2.0])
    assert system.mA == 2 and system.n == 2
    raw = pyvarnel.quor([np.array(A0), np.array(A1)], [0.0, 2.0])
    assert sorted(pyvarnel.roots(system, -2.0), key=abs) == sorted(pyvarnel.roots(raw, -2.0), key=abs)
    assert varnel.count_roots(system, -2.0) == varnel.count_roots(raw, -2.0)


def test_round_trips_pickle_copy_repr_from_quor():
    system = DelaySystem([A0, A1], [0.0, 2.0])
    for other in (
        pickle.loads(pickle.dumps(system)),
        copy.deepcopy(system),
        eval(repr(system), {"DelaySystem": DelaySystem}),
        DelaySystem.from_quor(pyvarnel.quor([np.array(A0), np.array(A1)], [0.0, 2.0])),
        DelaySystem.from_quor(system),
    ):
        assert type(other) is DelaySystem and other == system and other is not system
    # A subclass keeps its type through pickling.
    sub = type("Sub", (DelaySystem,), {"__module__": __name__})
    globals()["Sub"] = sub
    assert type(pickle.loads(pickle.dumps(sub(-1, 1)))) is sub
    # A plain quor with the same data is equal, from either side.
    raw = pyvarnel.quor([np.array(A0), np.array(A1)], [0.0, 2.0])
    assert system == raw and raw == system
    assert system != DelaySystem([A0, A1], [0.0, 2.5])
    assert system != DelaySystem([A1, A0], [2.0, 0.0])  # the same equation, another order of terms
    assert system != DelaySystem([A0], [0.0]) and system != "system"
    with pytest.raises(TypeError, match="unhashable"):
        hash(system)
    big = DelaySystem([np.eye(6)], [1.0])
    assert repr(big) == "<DelaySystem: n=6, 1 term, delays=[1.0]>"
    empty = DelaySystem([np.zeros((0, 0)), np.zeros((0, 0))], [0.0, 1.0])
    assert repr(empty) == "<DelaySystem: n=0, 2 terms, delays=[0.0, 1.0]>"
    assert pickle.loads(pickle.dumps(empty)) == empty and pickle.loads(pickle.dumps([big, system])) == [big, system]


def test_from_quor_refuses_what_is_not_a_system():
    with pytest.raises(TypeError, match="from_quor needs a pyvarnel.quor; got list"):
        DelaySystem.from_quor([[-1.0]])
    short = pyvarnel.quor([np.array(A0), np.array(A1)], [0.0])
    with pytest.raises(ValueError) as caught:
        DelaySystem.from_quor(short)
    assert str(caught.value) == "2 matrices but fewer delays: " + HINT
    assert DelaySystem([A0, A1], [0.0, 2.0]) != short


def test_a_system_at_exit_leaves_no_leak_report():
    # nanobind reports quor objects still alive when the interpreter shuts
    # down; the package must not keep any alive past that point.
    code = (
        "import varnel\n"
        "s = varnel.DelaySystem([[0, 1], [-1, -0.1]], [0])\n"
        "r = varnel.rightmost(s, k=2)\n"
        "print(varnel.is_stable(s), len(r), r == r)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True 2 True\n" and "leak" not in done.stderr


# -- stability against exact references ---------------------------------------------

def leading(exact, k):
    """The k rightmost of the exact roots (with ties), merged where W gives one root twice."""
    exact = np.asarray(exact)
    exact = exact[np.lexsort((-exact.imag, -exact.real))]
    kept = []
    for s in exact:
        if all(abs(s - t) > 1e-7 for t in kept):
            kept.append(s)
    edge = kept[k - 1].real
    return np.array([s for s in kept if s.real >= edge - 1e-9])


def assert_same_set(found, expected, rtol=1e-9):
    far = [z for z in expected if np.min(np.abs(np.asarray(found) - z)) > rtol * max(1.0, abs(z))]
    assert not far and len(found) == len(expected), (found, expected)


LAMBERT = [
    # (a, h): x'(t) = a x(t - h); stable exactly when -pi/2 < a h < 0.
    pytest.param(-1.0, 1.0, id="a=-1 h=1, a pair at -0.318"),
    pytest.param(-2.0, 1.0, id="a=-2 h=1, unstable pair"),
    pytest.param(0.5, 2.0, id="a=0.5 h=2, a real root > 0"),
    pytest.param(-1.5, 1.0, id="a=-1.5 h=1, just stable"),
    pytest.param(-1.65, 1.0, id="a=-1.65 h=1, just unstable"),
    pytest.param(-3.0, 0.1, id="a=-3 h=0.1, two real roots"),
    pytest.param(-0.002, 500.0, id="a=-0.002 h=500, slow"),
    pytest.param(-40.0, 0.01, id="a=-40 h=0.01, fast"),
]


@pytest.mark.parametrize("a, h", LAMBERT)
def test_scalar_delay_equation_against_lambert_w(a, h):
    system = DelaySystem(a, h)
    exact = exact_delay(a, h)
    assert varnel.is_stable(system) == (-math.pi / 2 < a * h < 0.0)
    abscissa = varnel.spectral_abscissa(system)
    assert isinstance(abscissa, float)
    assert abscissa == pytest.approx(exact.real.max(), rel=1e-10, abs=1e-12)
    for k in (1, 3):
        result = varnel.rightmost(system, k=k)
        expected = leading(exact, k)
        assert result.complete and len(result) == expected.size
        assert result.count == result.multiplicities.sum() >= k
        assert_same_set(result.roots, expected)
        # Nothing else lies right of the bound.
        assert np.sum(exact.real >= result.bound) == result.count
        assert varnel.count_roots(system, result.bound) == result.count
        # Real roots are real, pairs exact conjugates.
        real = np.abs(expected.imag) < 1e-9
        assert np.all(result.roots.imag[real] == 0.0)
        pairs = result.roots[~real]
        assert sorted(pairs.tolist(), key=lambda z: (z.real, z.imag)) == sorted(
            pairs.conj().tolist(), key=lambda z: (z.real, z.imag)
        )


def test_double_root_is_one_real_root_of_multiplicity_two():
    # x'(t) = -e^{-1} x(t - 1): s = -1 is a double root (the branch point of W).
    system = DelaySystem(-math.exp(-1.0), 1.0)
    result = varnel.rightmost(system)
    assert len(result) == 1 and result.multiplicities.tolist() == [2] and result.count == 2
    assert result[0].imag == 0.0 and abs(result[0] + 1.0) < 1e-7
    assert varnel.spectral_abscissa(system) == pytest.approx(-1.0, abs=1e-7)
    assert varnel.is_stable(system)


def hayes_stable(a, b):
    """Hayes' theorem for x'(t) = a x(t) + b x(t - 1), and the distance to its boundary in (a, b)."""
    if a == 0.0:
        xi = math.pi / 2
    else:
        xi = brentq(lambda x: x * math.cos(x) - a * math.sin(x), 1e-12, math.pi - 1e-12) if a < 1.0 else math.nan
    upper = math.sqrt(a * a + xi * xi) if a < 1.0 else math.nan
    stable = a < 1.0 and a < -b < upper
    margin = min(abs(1.0 - a), abs(-b - a), abs(-b - upper) if a < 1.0 else math.inf)
    return stable, margin


GRID = [(a, b) for a in np.linspace(-3.0, 1.5, 10) for b in np.linspace(-4.0, 3.0, 11)]


def test_hayes_theorem_on_a_grid():
    wrong, checked = [], 0
    for a, b in GRID:
        stable, margin = hayes_stable(float(a), float(b))
        if margin < 0.05:
            continue
        checked += 1
        if varnel.is_stable(DelaySystem([a, b], [0.0, 1.0])) != stable:
            wrong.append((a, b, stable))
    assert checked >= 90 and not wrong


@pytest.mark.parametrize("a, b", [(-1.0, -2.0), (0.5, -1.0), (-2.0, 1.5), (0.8, 0.3), (0.0, -1.6), (-2.5, -4.0)])
def test_spectral_abscissa_of_hayes_equation_against_lambert_w(a, b):
    system = DelaySystem([a, b], [0.0, 1.0])
    exact = exact_ode_and_delay(a, b, 1.0)
    abscissa = varnel.spectral_abscissa(system)
    assert abscissa == pytest.approx(exact.real.max(), rel=1e-10, abs=1e-12)
    assert (abscissa < 0.0) == hayes_stable(a, b)[0] == varnel.is_stable(system)


def test_root_on_the_imaginary_axis_is_not_stable_and_says_so():
    # x'(t) = -x(t) + x(t - 1) has the root s = 0; the others lie left of -1.
    system = DelaySystem([-1.0, 1.0], [0.0, 1.0])
    with pytest.warns(varnel.VarnelWarning, match="imaginary axis"):
        assert varnel.is_stable(system) is False
    assert abs(varnel.spectral_abscissa(system)) < 1e-12
    result = varnel.rightmost(system)
    assert len(result) == 1 and abs(result[0]) < 1e-12 and result[0].imag == 0.0


def test_systems_with_few_or_no_roots():
    empty = DelaySystem([np.zeros((0, 0))], [1.0])
    assert varnel.is_stable(empty) and varnel.spectral_abscissa(empty) == -math.inf
    assert len(varnel.rightmost(empty, k=3)) == 0
    # M(s) = s I: the root 0, three times.
    zero = DelaySystem([np.zeros((3, 3))], [1.0])
    assert not varnel.is_stable(zero) and varnel.spectral_abscissa(zero) == 0.0
    result = varnel.rightmost(zero)
    assert result.roots.tolist() == [0j] and result.multiplicities.tolist() == [3]
    # A nilpotent delayed term: det M(s) = s^2.
    nilpotent = DelaySystem([[[0.0, 1.0], [0.0, 0.0]]], [1.0])
    with pytest.warns(varnel.VarnelWarning, match="imaginary axis"):
        assert not varnel.is_stable(nilpotent)
    assert varnel.spectral_abscissa(nilpotent) == 0.0
    # No delay: the eigenvalues -0.05 +- 0.99875i, or -1000.
    assert varnel.spectral_abscissa(DelaySystem([A0], [0.0])) == pytest.approx(-0.05, rel=1e-12)
    assert varnel.spectral_abscissa(DelaySystem(-1000.0, 0.0)) == pytest.approx(-1000.0, rel=1e-12)
    eigenvalues = np.linalg.eigvals(np.array(A0))
    roots = varnel.rightmost(DelaySystem([A0], [0.0]), k=2).roots
    np.testing.assert_allclose(roots, eigenvalues[np.argsort(-eigenvalues.imag)], rtol=1e-12)


def test_rightmost_root_far_left_of_the_origin():
    # x'(t) = -1000 x(t) + 1e-300 x(t - 1): s = -1000 + W_0(1e-300 e^1000), near -696.5,
    # where the delayed term's bound 1e-300 e^{-t} has grown past 1e5.
    system = DelaySystem([-1000.0, 1e-300], [0.0, 1.0])
    exact = -1000.0 + lambertw(math.exp(math.log(1e-300) + 1000.0)).real
    assert varnel.spectral_abscissa(system) == pytest.approx(exact, rel=1e-12)


BAD = [
    pytest.param(lambda: None, id="not a system"),
    pytest.param(lambda: pyvarnel.quor([], []), id="no matrix"),
    pytest.param(lambda: pyvarnel.quor([np.eye(2), np.eye(2)], [1.0]), id="fewer delays"),
    pytest.param(lambda: pyvarnel.quor([np.ones((2, 3))], [1.0]), id="not square"),
    pytest.param(lambda: pyvarnel.quor([np.eye(2)], [-1.0]), id="negative delay"),
]


@pytest.mark.parametrize("make", BAD)
@pytest.mark.parametrize("function", [varnel.is_stable, varnel.spectral_abscissa, varnel.rightmost])
def test_bad_input_raises_what_roots_raises(make, function):
    with pytest.raises(Exception) as from_roots:
        pyvarnel.roots(make(), 0.0)
    with pytest.raises(type(from_roots.value)) as from_varnel:
        function(make())
    assert str(from_varnel.value) == str(from_roots.value)


def test_k_must_be_a_positive_int():
    system = DelaySystem(-1, 1)
    with pytest.raises(ValueError, match=r"k is 0: ask for at least one root \(k >= 1\)"):
        varnel.rightmost(system, k=0)
    for k in (1.5, True, "2"):
        with pytest.raises(TypeError, match="k must be an int"):
            varnel.rightmost(system, k=k)
    assert len(varnel.rightmost(system, k=np.int64(2))) == 2
    with pytest.raises(TypeError):
        varnel.rightmost(system, 2)  # k is keyword-only


def test_too_far_left_is_a_limit_error_not_a_guess(monkeypatch):
    # The same system with a budget of 300 evaluations per count: the
    # lines near its rightmost root cannot be counted.
    import varnel._contour

    monkeypatch.setattr(varnel._contour.Budget.__init__, "__defaults__", (300,))
    with pytest.raises(varnel.LimitError) as info:
        varnel.spectral_abscissa(DelaySystem([-1000.0, 1e-300], [0.0, 1.0]))
    assert info.value.reason is varnel.Reason.NO_LINE


# -- Roots as a sequence, and warnings -----------------------------------------


def test_verified_roots_is_a_read_only_sequence_that_compares_without_raising():
    system = DelaySystem(-1, 1)
    result = varnel.verified_roots(system, -5.0)
    assert len(result) == 48 == len(list(result))
    assert [result[i] for i in range(len(result))] == list(result) and result[-1] == result[47]
    assert all(type(s) is complex for s in result) and result[0] in result
    assert isinstance(result[1:3], np.ndarray) and result[1:3].tolist() == list(result)[1:3]
    with pytest.raises(IndexError):
        result[48]
    with pytest.raises(ValueError, match="read-only"):
        result.roots[0] = 0.0
    with pytest.raises(ValueError, match="read-only"):
        result[:2][0] = 0.0
    same = varnel.verified_roots(system, -5.0)
    assert result == same and not (result != same)
    assert result != varnel.verified_roots(system, -4.0)  # arrays of different lengths
    assert result != varnel.verified_roots(DelaySystem(-1.01, 1), -5.0)  # same lengths
    assert result != list(result) and (result == None) is False  # noqa: E711
    with pytest.raises(TypeError, match="unhashable"):
        hash(result)


def test_the_overflow_case_runs_without_a_warning():
    # A far Newton step here once overflowed in its norm and let NumPy's
    # RuntimeWarning escape; with warnings as errors it would raise.
    a0 = [[-2, 1, 0], [0, -1.5, 1], [0.5, 0, -1]]
    a1 = [[0, -0.8, 0], [0.3, 0, 0], [0, 0, -0.6]]
    a2 = [[-0.4, 0, 0.2], [0, -0.5, 0], [0, 0.7, 0]]
    a3 = [[0, 0, -0.3], [0, 0.2, 0], [-0.5, 0, 0]]
    system = DelaySystem([a0, a1, a2, a3], [0, 0.3, 1, 2.5])
    result = varnel.verified_roots(system, -3.0)
    assert result.complete and result.count == result.multiplicities.sum() == 1404
    assert varnel.is_stable(system)
