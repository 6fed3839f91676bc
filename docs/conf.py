"""Sphinx configuration of the documentation site (``make docs``).

The Markdown pages of docs/ are read by MyST and stay plain Markdown; the API
reference, the command line and the gallery are generated at build time by
docs/_ext/varnel_site.py from the installed package and examples/.  Nothing
is fetched from the network: no intersphinx inventories, and the theme (Furo)
ships its fonts and scripts inside its PyPI package.
"""

from __future__ import annotations

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "pyvarnel"
author = "The pyvarnel developers"
copyright = "the pyvarnel developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "varnel_site",
]

# Text as written: "--output" stays two hyphens, quotes stay straight.
smartquotes = False

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "_ext", "**/.gitignore"]

# MyST: headings get anchors, so that links like page.md#section resolve.
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

# NumPy-style docstrings; signatures carry the annotations.
napoleon_google_docstring = False
napoleon_numpy_docstring = True
# Attributes sections as fields of their class, not as second entries beside
# the documented properties.
napoleon_use_ivar = True
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "show-inheritance": True}

html_theme = "furo"
html_title = "pyvarnel"
html_static_path = ["_static"]
html_css_files = ["site.css"]
html_show_sourcelink = False
html_copy_source = False
