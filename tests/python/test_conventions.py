"""The conventions every public function of varnel keeps, as tables.

1. One calling convention: f(system, <the question's data>, *, options), where
   system is a DelaySystem or a plain pyvarnel.quor (rightmost_roots also
   takes a SparseDelaySystem), with the same answer for the same data; a
   value of the wrong type raises TypeError, a wrong value ValueError.
2. One result type: every root list is a Roots, a multiple root listed once
   with its multiplicity; results compare, iterate and index, and their
   arrays are read-only.
3. One failure policy: answers that are a yes/no or a number raise LimitError
   with a machine-readable reason when no trustworthy answer exists; results
   warn with VarnelWarning and say so in ``certified``.
4. One layout: no module imports the package root, and the package's own
   imports have no cycle (read from the sources, nothing imported).

References: x'(t) = 0.5 x(t) - e^{-0.5} x(t - 1) has M(s) = s - 0.5 +
e^{-0.5} e^{-s} with M(-0.5) = 0 and M'(-0.5) = 1 - e^{-0.5} e^{0.5} = 0, a
double root; its other roots have Re s < -2.5 (s = 0.5 + W_k(-e^{-1})/1
with W_0 = W_-1 = -1 the branch point).
"""

import ast
import dataclasses
import math
import pathlib

import numpy as np
import pytest
from scipy.special import lambertw

import pyvarnel
import varnel
import varnel._contour
import varnel._verify
from varnel import DelaySystem, LimitError, Reason, Roots, VarnelWarning, charts

PACKAGE = pathlib.Path(__file__).resolve().parents[2] / "python" / "varnel"

# x'(t) = -0.5 x(t) - x(t - 1): stable, roots cross the axis at tau = arccos(-0.5) / sqrt(0.75).
TERMS = ([[[-0.5]], [[-1.0]]], [0.0, 1.0])
SYSTEM = DelaySystem(*TERMS)
QUOR = pyvarnel.quor([np.array(a) for a in TERMS[0]], TERMS[1])


def sparse_system():
    sp = pytest.importorskip("scipy.sparse")
    return varnel.SparseDelaySystem([sp.csr_matrix(np.array(a)) for a in TERMS[0]], TERMS[1])


def chart_of(system):
    return charts.stability_chart(lambda a, b: system, [0.0, 1.0], [0.0, 1.0], r=-1.0, progress=False, workers=1)


def same_roots(a, b):
    return (
        type(a) is type(b) is Roots
        and a.multiplicities.tolist() == b.multiplicities.tolist()
        and np.allclose(a.roots, b.roots, rtol=1e-9, atol=1e-12)
    )


# (name, call with the system, same answer).
CALLS = [
    pytest.param(lambda s: varnel.is_stable(s), lambda a, b: a is b is True, id="is_stable"),
    pytest.param(lambda s: varnel.spectral_abscissa(s), lambda a, b: a == b and isinstance(a, float),
                 id="spectral_abscissa"),
    pytest.param(lambda s: varnel.rightmost(s, k=2), lambda a, b: a == b and a.certified is True, id="rightmost"),
    pytest.param(lambda s: varnel.count_roots(s, -2.0), lambda a, b: a == b == 2, id="count_roots"),
    pytest.param(lambda s: varnel.verified_roots(s, -2.0), lambda a, b: a == b and a.certified is True,
                 id="verified_roots"),
    pytest.param(lambda s: varnel.rightmost_roots(s, k=2), same_roots, id="rightmost_roots"),
    pytest.param(lambda s: varnel.critical_delays(s, 5.0), lambda a, b: a == b and len(a) >= 1, id="critical_delays"),
    pytest.param(lambda s: varnel.stability_intervals(s, 5.0), lambda a, b: a == b and len(a) >= 1,
                 id="stability_intervals"),
    pytest.param(lambda s: varnel.delay_margin(s), lambda a, b: a == b and math.isfinite(a), id="delay_margin"),
    pytest.param(chart_of, lambda a, b: a.unstable.tolist() == b.unstable.tolist() == [[0, 0], [0, 0]],
                 id="stability_chart"),
]


@pytest.mark.parametrize("call, same", CALLS)
def test_a_delay_system_and_a_plain_quor_give_the_same_answer(call, same):
    assert same(call(SYSTEM), call(QUOR))


def test_rightmost_roots_takes_a_sparse_system():
    assert same_roots(varnel.rightmost_roots(sparse_system(), k=2), varnel.rightmost_roots(SYSTEM, k=2))


def _system_of_five(a, b):
    return 5


# (call, exception): wrong types TypeError, wrong values ValueError, and
# options that are keyword-only refused positionally.
BAD = [
    ("is_stable", lambda: varnel.is_stable(None), TypeError),
    ("is_stable", lambda: varnel.is_stable([[-1.0]]), TypeError),
    ("spectral_abscissa", lambda: varnel.spectral_abscissa("x"), TypeError),
    ("rightmost", lambda: varnel.rightmost(None), TypeError),
    ("rightmost", lambda: varnel.rightmost(SYSTEM, k=1.5), TypeError),
    ("rightmost", lambda: varnel.rightmost(SYSTEM, k="2"), TypeError),
    ("rightmost", lambda: varnel.rightmost(SYSTEM, k=True), TypeError),
    ("rightmost", lambda: varnel.rightmost(SYSTEM, 2), TypeError),
    ("rightmost", lambda: varnel.rightmost(SYSTEM, k=0), ValueError),
    ("count_roots", lambda: varnel.count_roots(None, 0.0), TypeError),
    ("count_roots", lambda: varnel.count_roots(SYSTEM, "0"), TypeError),
    ("count_roots", lambda: varnel.count_roots(SYSTEM, 1j), TypeError),
    ("count_roots", lambda: varnel.count_roots(SYSTEM, 0.0, proof="yes"), TypeError),
    ("is_stable", lambda: varnel.is_stable(SYSTEM, proof=1), TypeError),
    ("count_roots", lambda: varnel.count_roots(SYSTEM, math.nan), ValueError),
    ("count_roots", lambda: varnel.count_roots(SYSTEM, math.inf), ValueError),
    ("verified_roots", lambda: varnel.verified_roots(None, 0.0), TypeError),
    ("verified_roots", lambda: varnel.verified_roots(SYSTEM, None), TypeError),
    ("verified_roots", lambda: varnel.verified_roots(SYSTEM, -math.inf), ValueError),
    ("rightmost_roots", lambda: varnel.rightmost_roots(None), TypeError),
    ("rightmost_roots", lambda: varnel.rightmost_roots(SYSTEM, k=2.5), TypeError),
    ("rightmost_roots", lambda: varnel.rightmost_roots(SYSTEM, 2), TypeError),
    ("rightmost_roots", lambda: varnel.rightmost_roots(SYSTEM, k=0), ValueError),
    ("rightmost_roots", lambda: varnel.rightmost_roots(SYSTEM, r="x"), TypeError),
    ("rightmost_roots", lambda: varnel.rightmost_roots(SYSTEM, r=math.nan), ValueError),
    ("rightmost_roots", lambda: varnel.rightmost_roots(SYSTEM, tol="x"), TypeError),
    ("rightmost_roots", lambda: varnel.rightmost_roots(SYSTEM, tol=0.0), ValueError),
    ("rightmost_roots", lambda: varnel.rightmost_roots(SYSTEM, tol=2.0), ValueError),
    ("critical_delays", lambda: varnel.critical_delays(None, 5.0), TypeError),
    ("critical_delays", lambda: varnel.critical_delays(SYSTEM, "5"), TypeError),
    ("critical_delays", lambda: varnel.critical_delays(SYSTEM, -1.0), ValueError),
    ("critical_delays", lambda: varnel.critical_delays(SYSTEM, math.nan), ValueError),
    ("critical_delays", lambda: varnel.critical_delays(SYSTEM, 5.0, terms=["a"]), TypeError),
    ("critical_delays", lambda: varnel.critical_delays(SYSTEM, 5.0, terms=[7]), ValueError),
    ("critical_delays", lambda: varnel.critical_delays(SYSTEM, 5.0, [1]), TypeError),
    ("stability_intervals", lambda: varnel.stability_intervals(None, 5.0), TypeError),
    ("stability_intervals", lambda: varnel.stability_intervals(SYSTEM, "5"), TypeError),
    ("stability_intervals", lambda: varnel.stability_intervals(SYSTEM, 0.0), ValueError),
    ("stability_intervals", lambda: varnel.stability_intervals(SYSTEM, 5.0, [1]), TypeError),
    ("delay_margin", lambda: varnel.delay_margin(None), TypeError),
    ("delay_margin", lambda: varnel.delay_margin(SYSTEM, terms=["a"]), TypeError),
    ("delay_margin", lambda: varnel.delay_margin(SYSTEM, terms=[7]), ValueError),
    ("delay_margin", lambda: varnel.delay_margin(SYSTEM, [1]), TypeError),
    ("stability_chart", lambda: charts.stability_chart(5, [0.0, 1.0], [0.0, 1.0], progress=False), TypeError),
    ("stability_chart", lambda: charts.stability_chart(_system_of_five, ["a", "b"], [0.0, 1.0], progress=False),
     TypeError),
    ("stability_chart", lambda: charts.stability_chart(_system_of_five, [0.0], [0.0, 1.0], progress=False),
     ValueError),
    ("stability_chart", lambda: charts.stability_chart(_system_of_five, [1.0, 0.0], [0.0, 1.0], progress=False),
     ValueError),
    ("stability_chart", lambda: charts.stability_chart(_system_of_five, [0.0, 1.0], [0.0, 1.0], r="x",
                                                       progress=False), TypeError),
    ("stability_chart", lambda: charts.stability_chart(_system_of_five, [0.0, 1.0], [0.0, 1.0], r=math.nan,
                                                       progress=False), ValueError),
    ("stability_chart", lambda: charts.stability_chart(_system_of_five, [0.0, 1.0], [0.0, 1.0], -1.0), TypeError),
]


@pytest.mark.parametrize("call, error", [pytest.param(c, e, id="%s-%d" % (n, i)) for i, (n, c, e) in enumerate(BAD)])
def test_wrong_types_raise_type_error_and_wrong_values_value_error(call, error):
    with pytest.raises(Exception) as caught:
        call()
    assert type(caught.value) is error


# -- the result family ---------------------------------------------------------------

DOUBLE = DelaySystem([0.5, -math.exp(-0.5)], [0.0, 1.0])


def characteristic_value(s):
    """M(s) of DOUBLE, written out here."""
    return s - 0.5 + math.exp(-0.5) * np.exp(-s)


FAMILY = [
    pytest.param(lambda: varnel.verified_roots(DOUBLE, -1.0), lambda: varnel.verified_roots(DOUBLE, -3.0),
                 id="verified_roots"),
    pytest.param(lambda: varnel.rightmost(DOUBLE), lambda: varnel.rightmost(DOUBLE, k=3), id="rightmost"),
    pytest.param(lambda: varnel.rightmost_roots(DOUBLE, k=2), lambda: varnel.rightmost_roots(DOUBLE, k=4),
                 id="rightmost_roots"),
]


@pytest.mark.parametrize("make, longer", FAMILY)
def test_a_double_root_comes_out_once_with_multiplicity_two(make, longer):
    result = make()
    assert isinstance(result, Roots) and isinstance(result, varnel.VerifiedRoots)
    s = result[0]
    assert s.imag == 0.0 and abs(s.real + 0.5) < 1e-7 and result.multiplicities[0] == 2
    assert abs(characteristic_value(s)) < 1e-13
    assert result.certified is True and result.complete
    assert result.count == int(result.multiplicities.sum()) >= 2
    assert result.residuals[0] <= 1e-10
    # Further right than the line: the next roots, s = 0.5 + W_k(-e^{-1}) for k = 1, -2.
    more = longer()
    # (a double root is located to about sqrt(eps): the two lists agree that far)
    assert more.multiplicities.tolist()[:3] == [2, 1, 1] and abs(more[0] - s) < 1e-7
    np.testing.assert_allclose(more.roots[1:3], 0.5 + lambertw(-math.exp(-1.0), np.array([1, -2])), rtol=1e-9)

    # Equality, iteration, indexing.
    assert result == make() and not (result != make())
    assert result != more and not (result == more)
    for stranger in (None, 1, "roots", list(result), (s,)):
        assert (result == stranger) is False and (result != stranger) is True
    result == result.roots  # NumPy's answer, whatever it is; no exception
    assert list(result) == [result[i] for i in range(len(result))] == result.roots.tolist()
    assert all(type(z) is complex for z in result) and result[-1] == result[len(result) - 1] and s in result
    with pytest.raises(IndexError):
        result[len(result)]
    # Nothing in it can be changed.
    for name in ("roots", "multiplicities", "residuals", "missed"):
        with pytest.raises(ValueError):
            getattr(result, name)[0] = 0
    with pytest.raises(ValueError):
        result[:1][0] = 0.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        result.count = 0
    with pytest.raises(TypeError):
        hash(result)


# -- the failure policy: LimitError.reason ---------------------------------------------

# Roots at 0, -1e-10, -1e-8 and -1e-6: the line Re s = 0 and each of the lines
# it is moved to pass through one.
ON_EVERY_LINE = DelaySystem([np.diag([0.0, -1e-10, -1e-8, -1e-6])], [0.0])
FAR = DelaySystem(1.0, 10.0)  # |s| up to e^30 right of -3
HUGE = DelaySystem(1.0, 1000.0)  # the bound e^10000 overflows right of -10

REASONS = [
    pytest.param(lambda: varnel.count_roots(FAR, -3.0), Reason.BUDGET, id="budget"),
    pytest.param(lambda: varnel.count_roots(HUGE, -10.0), Reason.BOUND_OVERFLOW, id="bound_overflow"),
    pytest.param(lambda: varnel.rightmost(DelaySystem([1e308, 1e308], [0.0, 0.5])), Reason.BOUND_OVERFLOW,
                 id="bound_overflow at 0"),
    pytest.param(lambda: varnel.count_roots(ON_EVERY_LINE, 0.0), Reason.ON_ROOT, id="on_root"),
    pytest.param(lambda: varnel.is_stable(ON_EVERY_LINE), Reason.ON_ROOT, id="on_root, is_stable"),
]


@pytest.mark.parametrize("call, reason", REASONS)
def test_each_way_a_count_gives_up_has_its_reason(call, reason):
    with pytest.raises(LimitError) as caught:
        call()
    assert caught.value.reason is reason and caught.value.reason == reason.value


def test_no_line_when_no_line_can_be_counted(monkeypatch):
    # 600 evaluations per count: the lines near the rightmost root, at
    # -696.5, cannot be counted (the box of the numerical range makes the
    # lines right of it cheap).
    monkeypatch.setattr(varnel._contour.Budget.__init__, "__defaults__", (600,))
    with pytest.raises(LimitError) as caught:
        varnel.rightmost(DelaySystem([-1000.0, 1e-300], [0.0, 1.0]))
    assert caught.value.reason is Reason.NO_LINE


def test_an_incomplete_search_raises_from_rightmost_and_warns_from_verified_roots(monkeypatch):
    # Without candidates and without a round of search nothing is found.
    monkeypatch.setattr(varnel._verify, "candidate_roots", lambda system, r, box=None: np.zeros(0, dtype=complex))
    monkeypatch.setattr(varnel._verify, "MAX_ROUNDS", 0)
    system = DelaySystem(-1.0, 1.0)
    with pytest.raises(LimitError) as caught:
        varnel.rightmost(system)
    assert caught.value.reason is Reason.INCOMPLETE
    partial = caught.value.partial
    assert isinstance(partial, Roots) and partial.certified is False and partial.count == 2
    with pytest.warns(VarnelWarning):
        result = varnel.verified_roots(system, -1.0)
    assert result.certified is False and len(result) == 0 and result.count == 2


def test_a_count_that_gives_up_leaves_verified_roots_uncertified():
    with pytest.warns(VarnelWarning):
        result = varnel.verified_roots(FAR, -3.0)
    assert result.certified is None and result.count is None and not result.complete


# -- the layout: imports, read from the sources ---------------------------------------


def _name(path):
    parts = list(path.relative_to(PACKAGE.parent).parts)
    parts[-1] = parts[-1].split(".")[0]  # _native.cpython-313-x86_64-linux-gnu.so, _native.pyi
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def _modules():
    """{dotted name: path} of every Python module of the package, subpackages included."""
    return {_name(path): path for path in sorted(PACKAGE.rglob("*.py"))}


def _compiled_modules():
    """The names of the compiled modules (known by their stubs or binaries; they have no imports to read)."""
    return {_name(path) for pattern in ("*.pyi", "*.so", "*.pyd") for path in PACKAGE.rglob(pattern)}


def _is_type_checking(test):
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def _imports(tree):
    """The import statements of a module, in functions too, except under ``if TYPE_CHECKING:``."""
    found = []

    def visit(node):
        if isinstance(node, ast.If) and _is_type_checking(node.test):
            for child in node.orelse:
                visit(child)
            return
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            found.append(node)
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(tree)
    return found


def _edges(name, path, known):
    """The package's modules that module name imports (its own package's __init__ as ``root``)."""
    is_package = path.name == "__init__.py"
    out = set()
    for node in _imports(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            targets = [alias.name for alias in node.names]
        else:
            if node.level:
                base = name.split(".") if is_package else name.split(".")[:-1]
                base = base[: len(base) - (node.level - 1)]
                stem = ".".join(base + ([node.module] if node.module else []))
            else:
                stem = node.module or ""
            # A name that is a module is imported as one; any other name comes from stem itself.
            subs = [stem + "." + alias.name for alias in node.names]
            targets = [t for t in subs if t in known]
            if len(targets) < len(subs):
                targets.append(stem)
        for target in targets:
            if target == "varnel" or target.startswith("varnel."):
                while target not in known:
                    target = target.rsplit(".", 1)[0]
                out.add(target)
    return out


def test_no_module_imports_the_package_root_and_the_imports_have_no_cycle():
    modules = _modules()
    known = set(modules) | _compiled_modules()
    graph = {name: _edges(name, path, known) - {name} for name, path in modules.items()}
    assert [name for name, edges in graph.items() if name != "varnel" and "varnel" in edges] == []
    # Depth-first search for a cycle among the modules below the root.
    graph = {name: edges - {"varnel"} for name, edges in graph.items() if name != "varnel"}
    state, cycles = {}, []

    def visit(name, stack):
        state[name] = "open"
        stack.append(name)
        for target in sorted(graph.get(name, ())):
            if state.get(target) == "open":
                cycles.append(stack[stack.index(target):] + [target])
            elif target not in state:
                visit(target, stack)
        stack.pop()
        state[name] = "done"

    for name in sorted(graph):
        if name not in state:
            visit(name, [])
    assert cycles == []
