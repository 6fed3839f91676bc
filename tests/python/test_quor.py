"""The module pyvarnel and its class quor, seen from Python.

Covers the module's contents, the argument conversions of the constructor,
the array views returned by A(k) and hA() (aliasing, writability, strides,
lifetime), the errors, the declared signatures of the bindings, and the
interpreter-level behaviour of the module definition (sub-interpreters,
free-threaded builds).
"""

import gc
import os
import re
import subprocess
import sys
import sysconfig
import warnings
import weakref

import numpy as np
import pytest

import pyvarnel

quor = pyvarnel.quor

# ---------------------------------------------------------------------------
# Module contents

# Attributes CPython itself gives every extension module it imports.
STANDARD_MODULE_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_holds_exactly_its_docstring_class_and_function():
    names = set(vars(pyvarnel))
    assert names - STANDARD_MODULE_DUNDERS == {"quor", "roots"}
    assert pyvarnel.__doc__ == "varnel python bindings"
    assert f"{quor.__module__}.{quor.__qualname__}" == "pyvarnel.quor"
    assert callable(pyvarnel.roots)


def test_class_shape():
    # No docstring, no instance dictionary, no weak references, not final.
    assert quor.__doc__ is None
    system = quor([np.eye(1)], [1.0])
    assert not hasattr(system, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(system)

    class Derived(quor):
        pass

    derived = Derived([np.array([[2.0]])], [0.5])
    assert isinstance(derived, quor)
    assert derived.mA == 1 and derived.A(0)[0, 0] == 2.0


# ---------------------------------------------------------------------------
# Signatures of the five class bindings and of roots, compared with the
# descriptors nanobind derives from the bound C++ types.  The rendering of a
# descriptor (parameter names, the "/" marker, "def name") belongs to the
# nanobind release; the types must match exactly.

DESCRIPTORS = {
    "__init__": "({%}, {@collections.abc.Sequence@list@[numpy.ndarray[dtype=float64, shape=(*, *), order='F']]}, "
    "{@collections.abc.Sequence@list@[float]}) -> None",
    "mA": "({%}) -> int",
    "n": "({%}) -> int",
    "A": "({%}, {int}) -> numpy.ndarray[dtype=float64, shape=(*, *), order='F']",
    "hA": "({%}) -> numpy.ndarray[dtype=float64]",
}
ROOTS_DESCRIPTOR = "({%}, {float}) -> @collections.abc.Sequence@list@[complex]"


def expected_types(descriptor, bound_class):
    """Parameter types and result type that a descriptor renders to.

    {%} is the bound class; in @arg@result@ the first alternative applies to a
    parameter, the second to the result."""
    params, result = descriptor.split(") -> ", 1)
    assert params.startswith("(")

    def pick(text, which):
        return re.sub(r"@([^@]*)@([^@]*)@", lambda m: m.group(which), text)

    types = [bound_class if t == "%" else pick(t, 1) for t in re.findall(r"\{([^{}]*)\}", params[1:])]
    return types, pick(result, 2)


def split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def rendered_types(signature):
    """Parameter types and result type of a rendered nanobind signature
    'def name(self, arg0: T0, arg1: T1, /) -> R'; an untyped first
    parameter is reported as its name (self)."""
    assert signature.startswith("def ")
    open_ = signature.index("(")
    depth = 0
    for close in range(open_, len(signature)):
        depth += signature[close] in "(["
        depth -= signature[close] in ")]"
        if depth == 0:
            break
    assert signature[close + 1 :].startswith(" -> ")
    types = []
    for param in split_top_level(signature[open_ + 1 : close]):
        if param == "/":
            continue
        types.append(param.split(": ", 1)[1] if ": " in param else param)
    return types, signature[close + 5 :]


def only_overload(function):
    overloads = function.__nb_signature__
    assert len(overloads) == 1
    signature, doc, defaults = overloads[0]
    assert defaults is None  # no argument has a default
    return signature, doc


@pytest.mark.parametrize("name", list(DESCRIPTORS))
def test_class_binding_signatures(name):
    member = vars(quor)[name]
    function = member.fget if isinstance(member, property) else member
    if isinstance(member, property):
        assert member.fset is None and member.fdel is None
    signature, doc = only_overload(function)
    assert rendered_types(signature) == expected_types(DESCRIPTORS[name], "self")
    assert doc == ("hA" if name == "__init__" else None)


def test_bindings_registered_in_order():
    bound = [k for k in vars(quor) if k in DESCRIPTORS]
    assert bound == ["__init__", "mA", "n", "A", "hA"]


def test_roots_signature():
    signature, doc = only_overload(pyvarnel.roots)
    assert rendered_types(signature) == expected_types(ROOTS_DESCRIPTOR, "pyvarnel.quor")
    assert doc is None


def test_arguments_are_positional_only():
    with pytest.raises(TypeError):
        quor(matrices=[np.eye(1)], delays=[1.0])
    with pytest.raises(TypeError):
        quor([np.eye(1)])
    with pytest.raises(TypeError):
        quor([np.eye(1)], [1.0]).A(k=0)
    with pytest.raises(TypeError):
        pyvarnel.roots(system=quor([np.eye(1)], [1.0]), r=0.0)


# ---------------------------------------------------------------------------
# Conversions of the constructor's arguments

_base = np.arange(1.0, 7.0).reshape(2, 3)
_readonly = _base.copy()
_readonly.flags.writeable = False
_strided = np.arange(24.0).reshape(4, 6)[::2, 1::2]

ACCEPTED_MATRICES = {
    "C-ordered float64": _base,
    "Fortran float64": np.asfortranarray(_base),
    "int64": np.arange(1, 7, dtype=np.int64).reshape(2, 3),
    "float32": _base.astype(np.float32),
    "strided view": _strided,
    "read-only float64": _readonly,
    "empty 0 x 0": np.zeros((0, 0)),
}


@pytest.mark.parametrize("name", list(ACCEPTED_MATRICES))
def test_accepted_matrix_is_copied_into_a_fortran_float64_matrix(name):
    given = ACCEPTED_MATRICES[name]
    snapshot = np.array(given, dtype=np.float64)
    system = quor([given], [1.0])

    view = system.A(0)
    assert view.dtype == np.float64 and view.shape == given.shape
    np.testing.assert_array_equal(view, snapshot)
    if view.size:
        assert view.flags.f_contiguous
        assert view.strides == (8, 8 * view.shape[0])
    assert system.n == given.shape[0] and system.mA == 1

    # The system shares nothing with the caller's array.
    if given.flags.writeable and given.size:
        before = given.copy()
        given[...] = -99
        np.testing.assert_array_equal(system.A(0), snapshot)
        given[...] = before


def test_caller_sequences_are_copied():
    matrices, delays = [np.eye(2)], [0.5]
    system = quor(matrices, delays)
    matrices.append(np.eye(2))
    delays[0] = 3.0
    assert system.mA == 1
    assert system.hA().tolist() == [0.5]


@pytest.mark.parametrize(
    "delays", [[1, 2], (1, 2), (1.0, 2), np.array([1.0, 2.0]), [np.float32(1.0), np.int64(2)]], ids=repr
)
def test_delays_from_any_sequence_of_numbers(delays):
    system = quor([np.eye(1), np.eye(1)], delays)
    h = system.hA()
    assert h.dtype == np.float64
    assert h.tolist() == [1.0, 2.0]


@pytest.mark.parametrize(
    "matrices",
    [
        [np.zeros(3)],  # one-dimensional
        [np.zeros((2, 2, 2))],  # three-dimensional
        [np.float64(1.0)],  # zero-dimensional
        [[[1.0, 0.0], [0.0, 1.0]]],  # nested list, not an array
        [np.eye(2, dtype=complex)],  # would lose the imaginary part
        [np.array([["a"]])],
        [None],
        np.eye(2),  # a sequence of rows, each one-dimensional
        "ab",
        None,
    ],
    ids=lambda m: type(m).__name__ + str(getattr(m, "shape", "")),
)
def test_rejected_matrices(matrices):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quor(matrices, [1.0])


@pytest.mark.parametrize("delays", [["1"], [None], [1 + 0j], "1", None], ids=repr)
def test_rejected_delays(delays):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quor([np.eye(1)], delays)


def test_construction_accepts_systems_outside_the_model():
    # The root computation decides what it can serve; the class stores anything.
    system = quor([np.zeros((2, 5))], [])
    assert (system.mA, system.n) == (1, 2)
    system = quor([np.eye(3)] * 3, [1.0, 2.0, 3.0, 4.0, 5.0])
    assert (system.mA, system.n) == (3, 3)
    assert system.hA().tolist() == [1.0, 2.0, 3.0]  # the first mA delays
    system = quor([], [])
    assert (system.mA, system.n) == (0, 0)
    assert system.hA().shape == (0,)


# ---------------------------------------------------------------------------
# Views


def test_views_alias_the_stored_data_and_are_writable():
    system = quor([np.array([[1.0, 2.0], [3.0, 4.0]]), np.eye(2)], [0.5, 1.5])
    a0, again = system.A(0), system.A(0)
    assert np.shares_memory(a0, again)
    assert not np.shares_memory(a0, system.A(1))
    assert np.shares_memory(system.hA(), system.hA())
    for view in (a0, system.hA()):
        assert view.flags.writeable and not view.flags.owndata

    h = system.hA()
    assert h.shape == (2,) and h.strides == (8,)

    a0[0, 0] = 7.0
    a0[1, 0] = -3.0
    h[1] = 2.5
    assert system.A(0).tolist() == [[7.0, 2.0], [-3.0, 4.0]]
    assert system.hA().tolist() == [0.5, 2.5]


@pytest.mark.parametrize("which", ["A", "hA"])
def test_view_keeps_the_system_alive(which):
    freed = []

    class Tracked(quor):
        __slots__ = ()

        def __del__(self):
            freed.append(True)

    system = Tracked([np.array([[1.0, 2.0], [3.0, 4.0]])], [0.25])
    view = system.A(0) if which == "A" else system.hA()
    expected = view.copy()
    del system
    gc.collect()
    assert not freed  # the view owns the system now

    # Reuse of freed memory would show here.
    churn = [np.full((2, 2), 9.0) for _ in range(1000)]
    del churn
    np.testing.assert_array_equal(view, expected)
    view[0] = 5.0
    assert view[0].tolist() == np.full_like(expected[0], 5.0).tolist()

    del view
    gc.collect()
    assert freed == [True]


# ---------------------------------------------------------------------------
# Errors


@pytest.mark.parametrize(
    "system, k",
    [(quor([], []), 0), (quor([np.eye(3)], [1.0]), 1), (quor([np.eye(2)] * 2, [1.0, 2.0]), 2 ** 63)],
    ids=["empty", "one matrix", "huge k"],
)
def test_matrix_index_past_the_end(system, k):
    with pytest.raises(IndexError, match=r"^invalid vector subscript$"):
        system.A(k)


def test_delays_view_with_fewer_delays_than_matrices():
    for delays in ([], [1.0]):
        system = quor([np.eye(2), np.eye(2)], delays)
        with pytest.raises(IndexError, match=r"^invalid vector subscript$"):
            system.hA()
        assert system.mA == 2  # the system itself is intact


@pytest.mark.parametrize("k", [-1, 0.5, "0", None, 2 ** 64], ids=repr)
def test_matrix_index_that_is_no_unsigned_integer(k):
    system = quor([np.eye(2)], [1.0])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        system.A(k)


def test_no_assignment_and_no_new_attributes():
    system = quor([np.eye(2)], [1.0])
    for name in ("mA", "n"):
        with pytest.raises(AttributeError):
            setattr(system, name, 5)
        with pytest.raises(AttributeError):
            delattr(system, name)
    with pytest.raises(AttributeError):
        system.extra = 1
    assert (system.mA, system.n) == (1, 2)


def test_second_init_is_refused_and_keeps_the_data():
    system = quor([np.array([[1.0, 2.0], [3.0, 4.0]])], [0.5])
    view = system.A(0)
    with warnings.catch_warnings():
        # nanobind also warns about the attempt; its text is the release's.
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(TypeError):
            system.__init__([np.zeros((3, 3))], [9.0])
    assert system.A(0).tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert system.hA().tolist() == [0.5]
    assert np.shares_memory(view, system.A(0))


# ---------------------------------------------------------------------------
# Interpreter-level behaviour of the module definition


def _run_in_subinterpreter(code):
    """Runs code in a new isolated sub-interpreter; returns the name and
    message of the exception it raised, or None."""
    if sys.version_info >= (3, 13):
        import _interpreters

        interp = _interpreters.create()
        try:
            run = getattr(_interpreters, "run_string", None) or _interpreters.exec
            failure = run(interp, code)
        finally:
            _interpreters.destroy(interp)
        return None if failure is None else (failure.type.__name__, failure.msg)
    import _xxsubinterpreters

    interp = _xxsubinterpreters.create()  # isolated by default
    try:
        _xxsubinterpreters.run_string(interp, code)
    except _xxsubinterpreters.RunFailedError as failure:
        # The message reads "<class 'ImportError'>: text".
        match = re.match(r"<class '([^']*)'>: (.*)", str(failure), re.S)
        return (match.group(1), match.group(2)) if match else (str(failure), "")
    finally:
        _xxsubinterpreters.destroy(interp)
    return None


@pytest.mark.skipif(sys.version_info < (3, 12), reason="Py_mod_multiple_interpreters exists from CPython 3.12 on")
def test_subinterpreter_refuses_the_module():
    # The interpreter itself works and can import other modules.
    assert _run_in_subinterpreter("import math") is None
    failure = _run_in_subinterpreter("import pyvarnel")
    assert failure is not None and failure[0] == "ImportError"
    assert "pyvarnel" in failure[1] and "subinterpreter" in failure[1]
    # The main interpreter keeps working.
    system = quor([np.array([[-1.0]])], [1.0])
    assert len(pyvarnel.roots(system, -2.0)) == 2


@pytest.mark.skipif(
    not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="needs a free-threaded CPython build"
)
def test_import_turns_the_gil_on_in_a_free_threaded_interpreter():
    code = (
        "import sys, warnings\n"
        "warnings.simplefilter('ignore')\n"
        "before = sys._is_gil_enabled()\n"
        "import pyvarnel\n"
        "print(before, sys._is_gil_enabled())\n"
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    assert out.stdout.split() == ["False", "True"]
