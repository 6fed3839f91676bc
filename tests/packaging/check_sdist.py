"""Checks a source distribution against the repository: it must hold every
file under version control (the build reads CMakeLists.txt, pyproject.toml,
src/, python/ and, for the C++ tests, tests/cpp/; the rest documents and
tests the package) and no build products or environments.

Usage: python tests/packaging/check_sdist.py dist/pyvarnel-VERSION.tar.gz
Run from the repository; without git, the files the build needs are checked.
"""

import pathlib
import subprocess
import sys
import tarfile

NEEDED = ["CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE", "src/bindings/module.cpp",
          "python/varnel/__init__.py", "tests/cpp/CMakeLists.txt"]
FORBIDDEN_TOP = {".venv", ".venv-default", "build", "dist", ".stamps", ".git"}
FORBIDDEN_ANYWHERE = {"__pycache__", ".pytest_cache", ".mypy_cache"}
FORBIDDEN_SUFFIXES = {".so", ".o", ".a", ".pyc", ".whl"}


def main(path):
    with tarfile.open(path) as archive:
        names = archive.getnames()
    root = names[0].split("/")[0]
    inside = {name[len(root) + 1:] for name in names if name.startswith(root + "/")}
    problems = []
    if "PKG-INFO" not in inside:
        problems.append("no PKG-INFO")
    try:
        tracked = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True,
                                 text=True).stdout.split("\0")
        tracked = [name for name in tracked if name and pathlib.Path(name).is_file()]
    except (OSError, subprocess.CalledProcessError):
        tracked = NEEDED
    problems += [f"missing: {name}" for name in sorted(set(tracked) - inside)]
    for name in sorted(inside):
        p = pathlib.PurePosixPath(name)
        if p.parts[0] in FORBIDDEN_TOP or FORBIDDEN_ANYWHERE & set(p.parts) or p.suffix in FORBIDDEN_SUFFIXES:
            problems.append(f"build product or environment: {name}")
    if problems:
        sys.exit(f"{path}:\n  " + "\n  ".join(problems))
    print(f"{path}: {len(inside)} files, every tracked file included")


if __name__ == "__main__":
    main(sys.argv[1])
