"""The type stub of pyvarnel, as type checkers see it.

nanobind's stub generator writes pyvarnel.pyi from the built module, and the
build installs it twice: beside the extension (pyvarnel.pyi, where editors,
pyright and stubgen-aware tools look for a top-level module's stub) and as the
stub-only package pyvarnel-stubs/__init__.pyi.  mypy needs the latter: for a
module found in site-packages it reads only packages with a py.typed marker
and *-stubs packages, never a lone top-level .pyi, and a py.typed marker
cannot mark a single-module distribution.

The mypy run proves the stub is read: with no stub mypy reports the import as
missing and types everything as Any, so the deliberate errors below would pass
unnoticed.
"""

import ast
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import pyvarnel

SITE = pathlib.Path(pyvarnel.__file__).resolve().parent
STUB_BESIDE = SITE / "pyvarnel.pyi"
STUB_PACKAGE = SITE / "pyvarnel-stubs" / "__init__.pyi"

# Each line that must fail carries "# E: <mypy error code>".
USAGE = textwrap.dedent(
    """\
    import numpy as np
    import numpy.typing as npt

    import pyvarnel

    a0: npt.NDArray[np.float64] = np.array([[0.0, 1.0], [-1.0, -0.1]])
    a1: npt.NDArray[np.float64] = np.zeros((2, 2))
    system = pyvarnel.quor([a0, a1], [0.0, 1.5])
    found: list[complex] = pyvarnel.roots(system, -2.0)
    dimension: int = system.n
    terms: int = system.mA
    matrix: npt.NDArray[np.float64] = system.A(1)
    delays: npt.NDArray[np.float64] = system.hA()
    rightmost: float = max(s.real for s in found)
    reveal_type(pyvarnel.roots)
    reveal_type(system.A)

    wrong: str = pyvarnel.roots(system, -2.0)  # E: assignment
    pyvarnel.roots(system, "-2")  # E: arg-type
    pyvarnel.roots(a0, -2.0)  # E: arg-type
    system.A("0")  # E: arg-type
    pyvarnel.quor([a0], [0.0], 1.0)  # E: call-arg
    system.n = 3  # E: misc
    pyvarnel.count  # E: attr-defined
    """
)


def expected_errors(source):
    out = set()
    for number, line in enumerate(source.splitlines(), start=1):
        m = re.search(r"# E: ([\w-]+)$", line)
        if m:
            out.add((number, m.group(1)))
    return out


def test_stub_is_installed_beside_the_module_and_as_stub_package():
    assert STUB_BESIDE.is_file(), STUB_BESIDE
    assert STUB_PACKAGE.is_file(), STUB_PACKAGE
    assert STUB_BESIDE.read_text() == STUB_PACKAGE.read_text()


def test_stub_declares_exactly_what_the_module_holds():
    tree = ast.parse(STUB_BESIDE.read_text())
    top = {node.name for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    assert top == {"quor", "roots"}
    (cls,) = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    members = {node.name for node in cls.body if isinstance(node, ast.FunctionDef)}
    assert members == {"__init__", "mA", "n", "A", "hA"}
    # The stub is a separate file: the module itself has no more than its
    # docstring, the class and the function.
    standard = {"__name__", "__doc__", "__file__", "__loader__", "__package__", "__spec__"}
    assert set(vars(pyvarnel)) - standard == {"quor", "roots"}
    assert pyvarnel.__doc__ == "varnel python bindings"


@pytest.mark.single_interpreter  # the type checkers live in the main environment
def test_mypy_reads_the_stub_and_reports_the_deliberate_errors(tmp_path, request):
    pytest.importorskip("mypy")
    # mypy's cache, kept between test runs: NumPy's stubs take most of a
    # first run, and mypy revalidates every cached module on each run.
    cache = request.config.cache.mkdir("mypy")
    usage = tmp_path / "usage.py"
    usage.write_text(USAGE)
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    run = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-color-output", "--no-error-summary",
         "--show-error-codes", "--cache-dir", str(cache), "usage.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    output = run.stdout + run.stderr
    assert "import-not-found" not in output and "import-untyped" not in output, output

    errors = set()
    for m in re.finditer(r"^usage\.py:(\d+): error: .*\[([\w-]+)\]$", output, re.M):
        errors.add((int(m.group(1)), m.group(2)))
    assert errors == expected_errors(USAGE), output

    revealed = re.findall(r'^usage\.py:\d+: note: Revealed type is "(.*)"$', output, re.M)
    assert len(revealed) == 2, output
    assert "pyvarnel.quor" in revealed[0] and "float" in revealed[0] and "complex" in revealed[0]
    assert "float64" in revealed[1]
    assert run.returncode == 1, output
