# The project's two commands:
#   make demo   set up what is missing, build, and print the roots of a classic example
#   make test   set up what is missing, build, and run the contributor's tests: the
#               C++ tests, the Python tests and the type checks on the newest CPython
# and everything CI runs (.ci/run): make check, which adds the interpreter
# matrix, the manylinux wheel and its check, quick benchmarks, ASan, memcheck,
# both fuzzers, the documentation site and its browser test.
# Each step keeps a stamp, so a second run reuses what the first installed and
# rebuilds only what changed.

SHELL := /bin/bash
.DEFAULT_GOAL := demo
.DELETE_ON_ERROR:

PYTHON_NEWEST  := $(shell tools/find-python.sh newest)

# The newest CPython is the main environment: every test runs there.  Every
# other CPython the package declares gets a lean environment of its own for
# the wheel and the fast Python tests (test-matrix).
VENV     := .venv
PY       := $(VENV)/bin/python
NEWEST_VERSION  := $(shell "$(PYTHON_NEWEST)" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
MATRIX_VERSIONS := 3.9 3.10 3.11 3.12 3.13 3.14

STAMPS   := .stamps
SOURCES  := $(shell find src -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml
PYPKG    := $(shell find python -name '*.py')
CPP_TESTS := $(wildcard tests/cpp/*.cpp tests/cpp/CMakeLists.txt)

.PHONY: demo test check docs test-site wheel test-cpp test-python test-matrix test-types test-wheel test-asan test-memcheck test-fuzz-roots test-fuzz-count dist setup build clean chart bench bench-quick bench-build

$(STAMPS)/system: tools/setup-system.sh
	@mkdir -p $(STAMPS)
	tools/setup-system.sh
	@touch $@

$(VENV)/.ready: requirements-dev.txt requirements-test.txt tools/setup-venv.sh $(STAMPS)/system
	tools/setup-venv.sh "$(PYTHON_NEWEST)" $(VENV)
	@touch $@

# --no-build-isolation: build with the pinned tools in the environment and
# keep scikit-build-core's build folder, so only changed files recompile.
$(VENV)/.installed: $(VENV)/.ready $(SOURCES) $(PYPKG)
	@mkdir -p $(STAMPS)
	$(PY) -m pip install --no-build-isolation . > $(STAMPS)/pip-install.log 2>&1 || { cat $(STAMPS)/pip-install.log; exit 1; }
	$(PY) -c "import pyvarnel, varnel"
	@touch $@

setup: $(VENV)/.ready
build: $(VENV)/.installed

demo: $(VENV)/.installed
	$(PY) examples/quickstart.py

# The stability chart of x'(t) = a x(t) + b x(t - 1) on a local Dask cluster:
# examples/output/hayes_chart.png and .npz (docs/stability_charts.md).
chart: $(VENV)/.installed
	$(PY) examples/stability_chart.py

# C++ tests, built with the environment's CMake and Ninja.
build/cpp/build.ninja: $(VENV)/.ready CMakeLists.txt
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B build/cpp -G Ninja -DPYVARNEL_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null

test-cpp: build/cpp/build.ninja
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build build/cpp
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --test-dir build/cpp --output-on-failure

# The C++ tests once more with AddressSanitizer and UndefinedBehaviorSanitizer,
# Eigen's own assertions on (no NDEBUG) and light optimisation; any report
# fails the test.
build/asan/build.ninja: $(VENV)/.ready CMakeLists.txt
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B build/asan -G Ninja -DPYVARNEL_TESTS=ON -DPYVARNEL_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null

test-asan: build/asan/build.ninja
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build build/asan
	ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --test-dir build/asan --output-on-failure

# valgrind's memcheck on the C++ tests (Release build) and on a short tour of
# the installed module (tests/sanitize/memcheck_script.py): reads outside a
# block, uses of uninitialised values.  Leaks are the business of
# tests/python/test_leaks.py (the interpreter itself leaks at exit).
# Debian's python3 package ships suppressions for the interpreter's own
# deliberate reads of uninitialised memory; use them when present.
PY_SUPP := $(if $(wildcard /usr/lib/valgrind/python3.supp),--suppressions=/usr/lib/valgrind/python3.supp)
MEMCHECK := valgrind -q --tool=memcheck --error-exitcode=99 --num-callers=30
test-memcheck: test-cpp $(VENV)/.installed
	@for t in build/cpp/tests/cpp/test_*; do \
	  if [ -f "$$t" ] && [ -x "$$t" ]; then \
	    echo "memcheck $$t"; $(MEMCHECK) "$$t" > /dev/null || exit 1; fi; done
	PYTHONMALLOC=malloc $(MEMCHECK) --leak-check=no $(PY_SUPP) --suppressions=tests/sanitize/loader.supp \
	  $(PY) tests/sanitize/memcheck_script.py

test-python: $(VENV)/.installed
	$(PY) -m pytest -q tests/python

# The wheel and the fast Python tests (not marked single_interpreter) on
# every other CPython from 3.9 on, one after another, each in a fresh
# environment build/venv-3.X with the wheel and requirements-test.txt only
# (tools/test-interpreter.sh).  A version the machine lacks is reported as
# skipped; the summary line names what ran.
test-matrix: $(STAMPS)/system
	@ran=""; skipped=""; \
	for v in $(MATRIX_VERSIONS); do \
	  [ "$$v" = "$(NEWEST_VERSION)" ] && continue; \
	  py=$$(tools/find-python.sh $$v) || { echo "skipped: CPython $$v not found"; skipped="$$skipped $$v"; continue; }; \
	  echo "== CPython $$v ($$py): wheel and fast Python tests in build/venv-$$v"; \
	  tools/test-interpreter.sh "$$py" build/venv-$$v || exit 1; \
	  ran="$$ran $$v"; \
	done; \
	echo "interpreters: $(NEWEST_VERSION) in $(VENV) (all tests);$${ran:+$$ran in build/venv-* (fast tests);}$${skipped:+ skipped (not found):$$skipped}"

# Static types of the companion package: mypy --strict and pyright on the
# whole of python/varnel (new modules included) and on tests/typing, which
# uses its public names the way a caller does.  pyright runs on Node.js; it
# is skipped, with a message, where no node is on PATH.
TYPED := python/varnel tests/typing
test-types: $(VENV)/.installed
	$(PY) -m mypy --strict --no-error-summary $(TYPED) && echo "mypy --strict: clean"
	@if command -v node > /dev/null; then \
	  echo "$(PY) -m pyright --pythonpath $(PY) $(TYPED)"; \
	  $(PY) -m pyright --pythonpath $(PY) $(TYPED); \
	else echo "skipped: pyright needs Node.js (node on PATH; Debian package nodejs)"; fi

# The wheel as a user receives it.  `make wheel` builds it with the pinned
# tools of $(VENV) (reusing its build folder, so this recompiles nothing new)
# and repairs it with auditwheel into $(PKG_DIR)/dist: the manylinux tag that
# the symbols the module needs from the C library and libstdc++ allow on
# this machine (auditwheel's default), any library outside that policy copied
# in.  test-wheel installs that file with `pip install --no-index` into a
# fresh environment in a temporary folder outside the source tree, which has
# only NumPy, SciPy and threadpoolctl (the versions of $(VENV), from PyPI or pip's cache)
# besides it, and runs the smoke test there on a copy of the script; the sdist
# must hold every tracked file.
PKG_DIR   := build/packages
NUMPY_PIN  = numpy==$(shell $(PY) -c 'import numpy; print(numpy.__version__)')
SCIPY_PIN  = scipy==$(shell $(PY) -c 'import scipy; print(scipy.__version__)')
THREADPOOLCTL_PIN = threadpoolctl==$(shell $(PY) -c 'import threadpoolctl; print(threadpoolctl.__version__)')
wheel: $(VENV)/.installed
	rm -rf $(PKG_DIR)/raw $(PKG_DIR)/dist/*.whl
	@mkdir -p $(PKG_DIR)/raw $(PKG_DIR)/dist
	$(PY) -m pip wheel --no-build-isolation --no-deps -w $(PKG_DIR)/raw . > $(PKG_DIR)/wheel.log 2>&1 || { cat $(PKG_DIR)/wheel.log; exit 1; }
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m auditwheel repair --wheel-dir $(PKG_DIR)/dist $(PKG_DIR)/raw/pyvarnel-*.whl > $(PKG_DIR)/auditwheel.log 2>&1 || { cat $(PKG_DIR)/auditwheel.log; exit 1; }
	@wheel=$$(ls $(PKG_DIR)/dist/pyvarnel-*manylinux*.whl) && \
	  echo "wheel: $$wheel ($$(du -k "$$wheel" | cut -f1) KiB)"

test-wheel: wheel
	rm -f $(PKG_DIR)/dist/*.tar.gz
	$(PY) -m build --sdist --no-isolation -o $(PKG_DIR)/dist . > $(PKG_DIR)/sdist.log 2>&1 || { cat $(PKG_DIR)/sdist.log; exit 1; }
	$(PY) tests/packaging/check_sdist.py $(PKG_DIR)/dist/pyvarnel-*.tar.gz
	@set -e; place=$$(mktemp -d /tmp/pyvarnel-wheel.XXXXXX); trap 'rm -rf "$$place"' EXIT; \
	  cp $(PKG_DIR)/dist/pyvarnel-*manylinux*.whl tests/packaging/smoke.py "$$place"; \
	  echo "fresh environment in $$place"; \
	  "$(PYTHON_NEWEST)" -m venv "$$place/venv"; \
	  "$$place/venv/bin/python" -m pip install -q --disable-pip-version-check "$(NUMPY_PIN)" "$(SCIPY_PIN)" "$(THREADPOOLCTL_PIN)"; \
	  "$$place/venv/bin/python" -m pip install -q --disable-pip-version-check --no-index "$$place"/pyvarnel-*.whl; \
	  cd "$$place" && venv/bin/python -I smoke.py

# sdist and wheel into dist/ the way a release is made: `python -m build` in
# an isolated environment with the build requirements of pyproject.toml, the
# wheel compiled from the unpacked sdist.  Not part of `make test` (it
# downloads the build tools and compiles everything afresh).
dist: $(VENV)/.ready
	$(PY) -m build --outdir dist .

# Benchmarks (bench/): the C++ stage timer and the Python suite.  `make bench`
# writes bench/results/results.md and results.json; `make bench-quick` runs
# five small cases (a few seconds) to keep the suite working, and fails when
# their roots differ from those of the NumPy/SciPy baseline.
build/bench/build.ninja: $(VENV)/.ready CMakeLists.txt
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B build/bench -G Ninja -DPYVARNEL_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null

bench-build: build/bench/build.ninja $(VENV)/.installed
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build build/bench --target bench_stages

bench: bench-build
	$(PY) bench/run.py

bench-quick: bench-build
	$(PY) bench/run.py --quick --strict --out build/bench/quick > /dev/null

# libFuzzer on the core (tests/fuzz), in build/fuzz with clang: every
# sanitizer report, crash or wrong root fails.  FUZZ_SECONDS=600 runs longer;
# new inputs go to build/fuzz/corpus/roots (tests/fuzz/corpus/roots, the
# committed seeds, is only read) and a failing input to build/fuzz/artifacts.
FUZZ_SECONDS ?= 60
build/fuzz/build.ninja: $(VENV)/.ready CMakeLists.txt tests/fuzz/CMakeLists.txt
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DPYVARNEL_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O2" >/dev/null

# One libFuzzer run: $(1) the target's name after fuzz_ (its corpus folder
# too), $(2) libFuzzer's time limit per input in seconds.
define fuzz_run
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build build/fuzz --target fuzz_$(1)
	@mkdir -p build/fuzz/corpus/$(1) build/fuzz/artifacts
	build/fuzz/tests/fuzz/fuzz_$(1) -max_total_time=$(FUZZ_SECONDS) -timeout=$(2) -rss_limit_mb=2048 \
	  -print_final_stats=1 -print_funcs=0 -artifact_prefix=build/fuzz/artifacts/ \
	  build/fuzz/corpus/$(1) tests/fuzz/corpus/$(1) 2>&1 | grep -v '^#[0-9]*.*\(NEW\|REDUCE\)' ; exit $${PIPESTATUS[0]}
endef

test-fuzz-roots: build/fuzz/build.ninja
	$(call fuzz_run,roots,60)

# libFuzzer on the compiled counting code of varnel (tests/fuzz/fuzz_count.cpp)
# in the same build: counts whole and non-negative, halves of a box adding up
# to the whole, a complete verification holding exactly the counted roots.
test-fuzz-count: build/fuzz/build.ninja
	$(call fuzz_run,count,30)

# The documentation site (Sphinx, MyST, Furo; docs/conf.py) into
# build/docs/html, every warning an error.  It documents the package
# installed in $(VENV), so it is rebuilt after every change of the sources.
DOCS_OUT := build/docs/html
docs: $(VENV)/.installed
	$(PY) -m sphinx -W --keep-going -q -b html docs $(DOCS_OUT)
	@echo "site: $(DOCS_OUT)/index.html"

# The built site in headless Chromium (tests/docs/test_site.py): pages
# render with their headings and images, no internal link leads nowhere,
# nothing is fetched from the network, every public name has an API entry;
# screenshots in build/docs/screenshots.
test-site: docs
	$(PY) -m pytest -q -p no:cacheprovider tests/docs

# The contributor's loop (well under 15 minutes on 2 cores from a warm build).
test: test-cpp test-python test-types

# Everything CI runs (.ci/run).
check: test test-matrix test-wheel bench-quick test-asan test-memcheck test-fuzz-roots test-fuzz-count test-site

clean:
	rm -rf build $(STAMPS) $(VENV)/.installed
