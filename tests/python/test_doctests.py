"""The package documents itself: every Examples section runs, every public name has its docstring sections.

The doctests run for every module of the varnel package, found by walking
the package, so modules added later are covered too; warnings are errors,
as in the rest of the varnel tests.
"""

import doctest
import importlib
import importlib.util
import inspect
import pathlib
import pkgutil
import re
import sys

import pytest

import varnel

pytestmark = pytest.mark.filterwarnings("error")

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULES = ["varnel"] + sorted(info.name for info in pkgutil.walk_packages(varnel.__path__, "varnel."))


@pytest.mark.parametrize("name", MODULES)
def test_examples_run(name):
    if name.startswith("varnel.proof") and importlib.util.find_spec("flint") is None:
        pytest.skip("the proofs' examples need python-flint (the extra pyvarnel[proof])")
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder(exclude_empty=True)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    # The finder keeps to what the module defines; imported names are tested where they live.
    for test in finder.find(module, name, globs={}):
        runner.run(test, out=sys.stdout.write)
    assert runner.failures == 0, "%d of %d examples failed, see the output above" % (runner.failures, runner.tries)


def sections(doc):
    return set(re.findall(r"^\s*(\w[\w ]*)\n\s*-{3,}\s*$", doc or "", re.M))


# The public objects: modules (varnel.charts) are documented, and their
# examples run, by the module test above; __version__ is a string.
OBJECTS = [n for n in varnel.__all__ if not n.startswith("__") and not inspect.ismodule(getattr(varnel, n))]


@pytest.mark.parametrize("name", OBJECTS)
def test_every_public_name_has_a_numpy_style_docstring(name):
    assert not name.startswith("_")
    obj = getattr(varnel, name)
    found = sections(inspect.getdoc(obj))
    assert "Examples" in found, name
    if inspect.isfunction(obj):
        assert {"Parameters", "Returns", "Raises"} <= found, (name, found)
        hints = inspect.signature(obj)
        assert hints.return_annotation is not inspect.Signature.empty
        assert all(p.annotation is not inspect.Parameter.empty for p in hints.parameters.values())


def test_version_is_the_distribution_version():
    from importlib import metadata

    tomllib = pytest.importorskip("tomllib")
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    assert varnel.__version__ == declared == metadata.version("pyvarnel")


def test_index_links_every_page():
    index = (ROOT / "docs" / "index.md").read_text()
    linked = set(re.findall(r"\]\(([\w.-]+\.md)(?:#[^)]*)?\)", index))
    pages = {p.name for p in (ROOT / "docs").glob("*.md")} - {"index.md"}
    assert pages - linked == set()
