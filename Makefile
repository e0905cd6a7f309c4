# One-command set-up: `make demo` and `make test` install what is missing
# (Debian packages, a Python 3.13 venv, pip packages), build, then run.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
STAMPS := .make
BUILD_DIR := build/make
export CMAKE_BUILD_PARALLEL_LEVEL ?= 2
export MPLBACKEND ?= Agg
# Rebuilds reuse compiled objects across checkouts when ccache is installed
# (a developer convenience; a fresh machine builds without it).
CCACHE := $(shell command -v ccache 2>/dev/null)
export CCACHE_BASEDIR ?= $(abspath $(CURDIR)/..)
LAUNCHER := $(if $(CCACHE),--config-settings=cmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE))

.PHONY: all setup build test test-cpp test-python typecheck test-sanitize demo bench clean

all: build

$(STAMPS)/system: scripts/system-packages.sh
	@mkdir -p $(STAMPS)
	scripts/system-packages.sh
	@touch $@

$(PY):
	$$(scripts/find-python313.sh) -m venv $(VENV)

$(STAMPS)/pip: requirements-dev.txt | $(PY)
	@mkdir -p $(STAMPS)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

setup: $(STAMPS)/system $(STAMPS)/pip

# pip builds the module with scikit-build-core in a persistent build
# directory (so a rebuild is incremental), with the C++ tests built beside it
# (and the C++ benchmarks when BENCH=ON, as `make bench` asks: the test runs
# do not need them, and a cold build is minutes shorter without them), and
# installs _zerkol into the venv.
BENCH ?= OFF
build: setup
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m pip install -q --no-build-isolation --no-deps \
	  --config-settings=build-dir=$(BUILD_DIR) \
	  --config-settings=cmake.define.ZERKOL_BUILD_TESTS=ON \
	  --config-settings=cmake.define.ZERKOL_BUILD_BENCH=$(BENCH) $(LAUNCHER) .

test-cpp: build
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --test-dir $(BUILD_DIR) --output-on-failure -j2

test-python: build
	$(PY) -m pytest -q tests/python

# mypy --strict on the package and the examples that use it (pyproject.toml).
typecheck: build
	$(PY) -m mypy

test: build
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" ctest --test-dir $(BUILD_DIR) --output-on-failure -j2
	$(PY) -m mypy
	$(PY) -m pytest -q tests/python

# The kernel, the C++ tests and the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build directory, the module
# installed into its own directory (put first on PYTHONPATH), then both
# suites; the Python suite's hostile calls run each in its own interpreter,
# which inherits the sanitizer set-up. The interpreter is not instrumented:
# the sanitizer runtime is preloaded so that it starts before anything
# allocates, together with the C++ runtime (the sanitizer finds the C++
# exception entry points it wraps only in libraries loaded before it starts;
# without it, the first exception the module throws aborts the interpreter),
# and leak detection is off there (the interpreter keeps its objects until
# exit by design). Any report ends its process, so it fails a test.
# Both suites run in full. The C++ tests run in one process (under ctest each
# test would pay the sanitizer's start-up in a process of its own, minutes in
# all); a report or a failure fails the make. CI (.ci/run) runs this after
# `make test`; compile-time choices for the instrumented build are in
# CMakeLists.txt (ZERKOL_SANITIZE).
# Cold (no compiler cache), from a fresh clone, `time CI=true bash .ci/run`
# (when `make test` still built the C++ benchmarks, which it no longer does)
# took 33 min 44 s on the shared 2-core machine under load (load average 5.8
# at the start, 1.3 at the end): `make test` 21 min 19 s, this target 12 min
# 25 s (its build 10 min; with everything at -O1 the build alone had taken
# 34 min under a load average of 5 to 6); 35 min of CPU in all, about 18 min on two idle
# cores.
SAN_DIR := build/sanitize
SAN_SITE := $(SAN_DIR)/site
# The stub tests check the stubs generated beside the normal build's module;
# that build generates none.
SAN_PYTEST_SKIP := --ignore=tests/python/test_stubs.py
SAN_ENV := ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LD_PRELOAD="$$($${CXX:-c++} -print-file-name=libasan.so) $$($${CXX:-c++} -print-file-name=libstdc++.so)"
test-sanitize: setup
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m pip install -q --no-build-isolation --no-deps --upgrade \
	  --target $(SAN_SITE) \
	  --config-settings=build-dir=$(SAN_DIR) \
	  --config-settings=cmake.define.ZERKOL_BUILD_TESTS=ON \
	  --config-settings=cmake.define.ZERKOL_SANITIZE=ON \
	  --config-settings=cmake.define.ZERKOL_GENERATE_STUBS=OFF $(LAUNCHER) .
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(SAN_DIR)/zerkol_tests --gtest_brief=1
	$(SAN_ENV) PYTHONPATH="$(CURDIR)/$(SAN_SITE)" \
	  $(PY) -c 'import _zerkol, sys; print("sanitized module:", _zerkol.__file__); sys.exit("$(SAN_SITE)" not in _zerkol.__file__)'
	$(SAN_ENV) PYTHONPATH="$(CURDIR)/$(SAN_SITE)" \
	  $(PY) -m pytest -q -p no:cacheprovider $(SAN_PYTEST_SKIP) tests/python

demo: build
	$(PY) examples/circuit_listing.py
	@if [ -f examples/buck_converter.py ]; then $(PY) examples/buck_converter.py; fi

# The benchmarks compare against ngspice where they can (scripts/bench-packages.sh
# installs Debian's; no test needs it).
bench:
	scripts/bench-packages.sh
	$(MAKE) build BENCH=ON
	@for b in $(BUILD_DIR)/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@for b in bench/*.py; do [ -f "$$b" ] && $(PY) "$$b"; done; true

clean:
	rm -rf build $(STAMPS)
