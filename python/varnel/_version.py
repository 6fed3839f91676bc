"""The package's version: varnel ships in the pyvarnel distribution and has its version."""

from __future__ import annotations


def _distribution_version() -> str:
    from importlib import metadata

    try:
        return metadata.version("pyvarnel")
    except metadata.PackageNotFoundError:  # the sources, not installed
        return "0+unknown"


__version__ = _distribution_version()
