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

.PHONY: all setup build test test-cpp test-python typecheck demo bench clean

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
# directory (so a rebuild is incremental), with the C++ tests and the
# benchmarks built beside it, and installs _zerkol into the venv.
build: setup
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m pip install -q --no-build-isolation --no-deps \
	  --config-settings=build-dir=$(BUILD_DIR) \
	  --config-settings=cmake.define.ZERKOL_BUILD_TESTS=ON \
	  --config-settings=cmake.define.ZERKOL_BUILD_BENCH=ON $(LAUNCHER) .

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

demo: build
	$(PY) examples/circuit_listing.py
	@if [ -f examples/buck_converter.py ]; then $(PY) examples/buck_converter.py; fi

bench: build
	@for b in $(BUILD_DIR)/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@for b in bench/*.py; do [ -f "$$b" ] && $(PY) "$$b"; done; true

clean:
	rm -rf build $(STAMPS)
