"""The built documentation site (make docs, then make test-site): every public
name has its API entry, no internal link leads nowhere, nothing is loaded from
the network, and the pages render in headless Chromium.

The site is read from build/docs/html (SITE_DIR overrides it); screenshots
go to build/docs/screenshots.  A page renders when, after its load event, it
has its title and a first heading, and every image has decoded (complete
with a natural width): a script appended to a copy of the page records this
in attributes of <body>, which Chromium's --dump-dom prints.
"""

from __future__ import annotations

import html.parser
import importlib
import json
import os
import pkgutil
import re
import shutil
import subprocess
import zlib
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

ROOT = Path(__file__).resolve().parents[2]
SITE = Path(os.environ.get("SITE_DIR", ROOT / "build" / "docs" / "html"))
SHOTS = ROOT / "build" / "docs" / "screenshots"
#: Seconds Chromium may take for one page.
BROWSER_TIMEOUT = 120
#: The pages opened in the browser: (file, words its title must hold, least number of images).
PAGES = [
    ("index.html", "pyvarnel", 1),
    ("api/varnel.html", "varnel", 0),
    ("gallery/index.html", "Gallery", 3),
]
PROBE = """<script>window.addEventListener('load', function () {
  var broken = Array.prototype.filter.call(document.images, function (i) {
    return !(i.complete && i.naturalWidth > 0); }).map(function (i) { return i.getAttribute('src'); });
  document.body.setAttribute('data-images', String(document.images.length));
  document.body.setAttribute('data-broken-images', JSON.stringify(broken));
  document.body.setAttribute('data-loaded', 'yes');
});</script>"""


@pytest.fixture(scope="module")
def site() -> Path:
    if not (SITE / "index.html").is_file():
        pytest.fail(f"no built site in {SITE}: run `make docs` first")
    return SITE


class _Page(html.parser.HTMLParser):
    """The links, resources and ids of one HTML page."""

    def __init__(self) -> None:
        super().__init__()
        self.links: list[str] = []
        self.resources: list[str] = []
        self.ids: set[str] = set()

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        values = dict(attrs)
        for key in ("id", "name"):
            if values.get(key):
                self.ids.add(str(values[key]))
        if tag == "a" and values.get("href"):
            self.links.append(str(values["href"]))
        elif tag in ("img", "script", "source") and values.get("src"):
            self.resources.append(str(values["src"]))
        elif tag == "link" and values.get("href"):
            self.resources.append(str(values["href"]))


def _parse(path: Path) -> _Page:
    page = _Page()
    page.feed(path.read_text(encoding="utf-8"))
    return page


def _inventory(site: Path) -> set[tuple[str, str]]:
    """(name, domain:role) of the objects of Sphinx's objects.inv."""
    data = (site / "objects.inv").read_bytes()
    body = zlib.decompress(data.split(b"\n", 4)[4]).decode("utf-8")
    entries = set()
    for line in body.splitlines():
        match = re.match(r"(.+?)\s+(\S+:\S+)\s+-?\d+\s+\S*\s+.*", line)
        if match:
            entries.add((match.group(1), match.group(2)))
    return entries


def _public_modules(package: str) -> list[str]:
    root = importlib.import_module(package)
    found = [package]
    for info in pkgutil.walk_packages(root.__path__, prefix=package + "."):
        if not any(part.startswith("_") for part in info.name.split(".")):
            found.append(info.name)
    return found


def test_every_public_name_has_an_api_entry(site: Path) -> None:
    inventory = _inventory(site)
    python = {(name, role) for name, role in inventory if role.startswith("py:")}
    modules = {name for name, role in python if role == "py:module"}
    for name in _public_modules("varnel"):
        module = importlib.import_module(name)
        assert hasattr(module, "__all__"), f"the public module {name} has no __all__"
        assert name in modules, f"the public module {name} has no API page"
        documented = {entry[len(name) + 1:] for entry, role in python
                      if role != "py:module" and entry.startswith(name + ".")
                      and "." not in entry[len(name) + 1:]}
        documented |= {entry[len(name) + 1:] for entry in modules
                       if entry.startswith(name + ".") and "." not in entry[len(name) + 1:]
                       and entry[len(name) + 1:] in module.__all__}
        assert documented == set(module.__all__), (
            f"{name}: documented {sorted(documented)}, __all__ {sorted(module.__all__)}")
    assert {"pyvarnel.quor", "pyvarnel.roots"} <= {name for name, _ in python}


def test_no_internal_link_leads_nowhere_and_nothing_is_fetched(site: Path) -> None:
    pages = {path: _parse(path) for path in site.rglob("*.html")}
    broken, remote = [], []
    for path, page in pages.items():
        for target in page.links + page.resources:
            parts = urlsplit(target)
            if parts.scheme or target.startswith("//"):
                if target in page.resources and parts.scheme != "data":
                    remote.append(f"{path.relative_to(site)}: {target}")
                continue
            file = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            if file.is_dir():
                file = file / "index.html"
            if not file.is_file() or site.resolve() not in file.parents:
                broken.append(f"{path.relative_to(site)}: {target}")
            elif parts.fragment and file.suffix == ".html":
                ids = pages[file].ids if file in pages else _parse(file).ids
                if unquote(parts.fragment) not in ids:
                    broken.append(f"{path.relative_to(site)}: {target} (no such anchor)")
    assert not broken, "links that lead nowhere:\n" + "\n".join(broken)
    assert not remote, "resources loaded from the network:\n" + "\n".join(remote)


def test_command_line_and_gallery_pages(site: Path) -> None:
    cli = (site / "api" / "cli.html").read_text(encoding="utf-8")
    assert "usage: python -m varnel" in cli and "chart" in cli
    gallery = (site / "gallery" / "index.html").read_text(encoding="utf-8")
    for script in sorted((ROOT / "examples").glob("*.py")):
        assert f"examples/{script.name}" in gallery, f"the gallery does not show {script.name}"


def _chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        if shutil.which(name):
            return name
    pytest.fail("headless Chromium is missing: Debian's package chromium (tools/setup-system.sh installs it)")


def _browser(args: list[str], profile: Path) -> str:
    command = [_chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
               "--hide-scrollbars", f"--user-data-dir={profile}", "--virtual-time-budget=15000", *args]
    done = subprocess.run(command, capture_output=True, text=True, timeout=BROWSER_TIMEOUT)
    assert done.returncode == 0, f"{' '.join(command)} failed:\n{done.stderr[-2000:]}"
    return done.stdout


@pytest.fixture(scope="module")
def probed_site(site: Path, tmp_path_factory: pytest.TempPathFactory) -> Path:
    copy = tmp_path_factory.mktemp("site") / "html"
    shutil.copytree(site, copy)
    for page, _, _ in PAGES:
        path = copy / page
        path.write_text(path.read_text(encoding="utf-8").replace("</body>", PROBE + "</body>"),
                        encoding="utf-8")
    return copy


@pytest.mark.parametrize("page, title, images", PAGES)
def test_page_renders_in_chromium(probed_site: Path, site: Path, tmp_path: Path, page: str,
                                  title: str, images: int) -> None:
    SHOTS.mkdir(parents=True, exist_ok=True)
    shot = SHOTS / (page.replace("/", "_").removesuffix(".html") + ".png")
    shot.unlink(missing_ok=True)
    _browser([f"--screenshot={shot}", "--window-size=1280,1400", (site / page).as_uri()], tmp_path / "a")
    assert shot.is_file() and shot.stat().st_size > 10_000, f"no screenshot of {page}"
    dom = _browser(["--dump-dom", (probed_site / page).as_uri()], tmp_path / "b")
    assert 'data-loaded="yes"' in dom, f"{page}: the load event did not fire"
    found = re.search(r"<title>(.*?)</title>", dom, re.S)
    assert found and title in found.group(1), f"{page}: title {found and found.group(1)!r}"
    assert re.search(r"<h1[^>]*>.*?\w.*?</h1>", dom, re.S), f"{page}: no first heading"
    count = int(re.search(r'data-images="(\d+)"', dom).group(1))  # type: ignore[union-attr]
    broken = json.loads(re.search(r"data-broken-images=\"(.*?)\"", dom).group(1).replace("&quot;", '"'))  # type: ignore[union-attr]
    assert count >= images and not broken, f"{page}: {count} images, not loaded: {broken}"
