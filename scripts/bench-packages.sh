#!/usr/bin/env bash
# Installs what only the benchmarks use: Debian's ngspice, the circuit
# simulator bench/bench_cell_arm.py compares against. Nothing else needs it;
# when it cannot be installed the benchmark prints its own figures alone.
set -uo pipefail
if command -v ngspice >/dev/null 2>&1; then exit 0; fi
echo "installing Debian's ngspice for the benchmarks"
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq ngspice \
  || echo "ngspice could not be installed; the benchmarks run without it"
exit 0
