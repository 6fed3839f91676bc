# The project's two commands:
#   make demo   set up what is missing, build, and print the roots of a classic example
#   make test   set up what is missing, build, and run every test (C++ and Python)
# Each step keeps a stamp, so a second run reuses what the first installed and
# rebuilds only what changed.

SHELL := /bin/bash
.DEFAULT_GOAL := demo
.DELETE_ON_ERROR:

PYTHON_NEWEST  := $(shell tools/find-python.sh newest)
PYTHON_DEFAULT := $(shell tools/find-python.sh default)

# The newest CPython is the main environment; the machine's default python3
# gets a second one when it is another interpreter.
VENV     := .venv
VENV_ALT := .venv-default
PY       := $(VENV)/bin/python
PY_ALT   := $(VENV_ALT)/bin/python
WITH_ALT := $(if $(filter $(PYTHON_NEWEST),$(PYTHON_DEFAULT)),,yes)

STAMPS   := .stamps
SOURCES  := $(shell find src -name '*.cpp' -o -name '*.hpp') CMakeLists.txt pyproject.toml
PYPKG    := $(shell find python -name '*.py')
CPP_TESTS := $(wildcard tests/cpp/*.cpp tests/cpp/CMakeLists.txt)

.PHONY: demo test test-cpp test-python test-python-alt setup build clean bench bench-quick bench-build

$(STAMPS)/system: tools/setup-system.sh
	@mkdir -p $(STAMPS)
	tools/setup-system.sh
	@touch $@

$(VENV)/.ready: requirements-dev.txt tools/setup-venv.sh $(STAMPS)/system
	tools/setup-venv.sh "$(PYTHON_NEWEST)" $(VENV)
	@touch $@

$(VENV_ALT)/.ready: requirements-dev.txt tools/setup-venv.sh $(STAMPS)/system
	tools/setup-venv.sh "$(PYTHON_DEFAULT)" $(VENV_ALT)
	@touch $@

# --no-build-isolation: build with the pinned tools in the environment and
# keep scikit-build-core's build folder, so only changed files recompile.
$(VENV)/.installed: $(VENV)/.ready $(SOURCES) $(PYPKG)
	@mkdir -p $(STAMPS)
	$(PY) -m pip install --no-build-isolation . > $(STAMPS)/pip-install.log 2>&1 || { cat $(STAMPS)/pip-install.log; exit 1; }
	$(PY) -c "import pyvarnel, varnel"
	@touch $@

$(VENV_ALT)/.installed: $(VENV_ALT)/.ready $(SOURCES) $(PYPKG)
	@mkdir -p $(STAMPS)
	$(PY_ALT) -m pip install --no-build-isolation . > $(STAMPS)/pip-install.log 2>&1 || { cat $(STAMPS)/pip-install.log; exit 1; }
	$(PY_ALT) -c "import pyvarnel, varnel"
	@touch $@

setup: $(VENV)/.ready
build: $(VENV)/.installed

demo: $(VENV)/.installed
	$(PY) examples/quickstart.py

# C++ tests, built with the environment's CMake and Ninja.
build/cpp/build.ninja: $(VENV)/.ready CMakeLists.txt
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B build/cpp -G Ninja -DPYVARNEL_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null

test-cpp: build/cpp/build.ninja
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build build/cpp
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --test-dir build/cpp --output-on-failure

test-python: $(VENV)/.installed
	$(PY) -m pytest -q tests/python

test-python-alt: $(if $(WITH_ALT),$(VENV_ALT)/.installed)
ifneq ($(WITH_ALT),)
	$(PY_ALT) -m pytest -q tests/python
endif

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

test: test-cpp test-python test-python-alt bench-quick

clean:
	rm -rf build $(STAMPS) $(VENV)/.installed $(VENV_ALT)/.installed
