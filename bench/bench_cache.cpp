// PWL cache cost: build time and memory per segment, and the per-step cached
// solve against a bare library triangular solve on the same factors.
//
//   bench_cache [switches=6] [repeats=200000]
//
// The circuit is a multi-leg inverter: a DC source behind a small resistance
// feeding a link capacitor, and ceil(switches/2) half-bridge legs, each with a
// series R-L load from its midpoint to a common star point with an RC snubber
// across the low switch. Times on a shared machine are noisy: read the ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <Eigen/SparseLU>

#include "zerkol/builder/circuit_builder.h"
#include "zerkol/pwl/pwl_cache.h"

namespace {

using Clock = std::chrono::steady_clock;
using zerkol::builder::CircuitBuilder;
using zerkol::pwl::PwlStateSpaceCache;
using zerkol::sparse::Vector;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Resident set size in bytes.
double rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  statm >> pages_total >> pages_resident;
  return static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

CircuitBuilder inverter(int switches) {
  CircuitBuilder cb;
  cb.add_voltage_source("Vdc", "in", "gnd", 400.0)
      .add_resistor("Rin", "in", "dc", 0.01)
      .add_capacitor("Cdc", "dc", "gnd", 1e-3);
  for (int s = 0, leg = 0; s < switches; ++leg) {
    const std::string l = std::to_string(leg);
    const std::string mid = "mid" + l;
    cb.add_mosfet("Q" + l + "h", "dc", mid);
    ++s;
    if (s < switches) {
      cb.add_mosfet("Q" + l + "l", mid, "gnd");
      ++s;
    }
    cb.add_resistor("Rs" + l, mid, "sn" + l, 10.0)
        .add_capacitor("Cs" + l, "sn" + l, "gnd", 1e-9)
        .add_resistor("Rload" + l, mid, "x" + l, 2.0)
        .add_inductor("Lload" + l, "x" + l, "star", 1e-3);
  }
  cb.add_resistor("Rstar", "star", "gnd", 1e6);
  return cb;
}

}  // namespace

int main(int argc, char** argv) {
  const int switches = argc > 1 ? std::atoi(argv[1]) : 6;
  const long repeats = argc > 2 ? std::atol(argv[2]) : 200000;
  const CircuitBuilder cb = inverter(switches);
  const std::size_t n = cb.pool().state_size(cb.graph());
  std::printf("circuit: %d switches, %zu unknowns, %zu branches\n", switches, n, cb.graph().num_branches());

  PwlStateSpaceCache cache(cb.graph(), cb.pool());
  const double rss0 = rss_bytes();
  const auto t0 = Clock::now();
  cache.build(1e-6);
  const double build_s = seconds_since(t0);
  const double rss1 = rss_bytes();
  const double segments = static_cast<double>(cache.segments().size());
  std::printf("build: %.0f segments in %.3f s -> %.1f us per segment, %.1f kB per segment\n", segments, build_s,
              1e6 * build_s / segments, (rss1 - rss0) / segments / 1024.0);

  // One cached solve (what a transient step costs) against the library's own
  // triangular solves with the same factors into a preallocated vector.
  zerkol::topology::SwitchStateMask mask(static_cast<std::size_t>(switches));
  mask.set_bits(0b101 & ((std::uint64_t{1} << switches) - 1));
  const auto& seg = cache.segment_for(mask);
  Eigen::SparseLU<zerkol::sparse::SparseMatrix, Eigen::COLAMDOrdering<int>> lu;
  lu.analyzePattern(seg.M);
  lu.factorize(seg.M);

  Vector b = Vector::LinSpaced(static_cast<Eigen::Index>(n), -1.0, 1.0);
  Vector x(static_cast<Eigen::Index>(n));
  double sink = 0.0;

  auto t1 = Clock::now();
  for (long r = 0; r < repeats; ++r) {
    b[0] = 1e-9 * static_cast<double>(r);
    cache.solve(mask, b, x);
    sink += x[1];
  }
  const double cached_ns = 1e9 * seconds_since(t1) / static_cast<double>(repeats);

  Vector y(static_cast<Eigen::Index>(n));
  t1 = Clock::now();
  for (long r = 0; r < repeats; ++r) {
    b[0] = 1e-9 * static_cast<double>(r);
    y.noalias() = -(b + seg.b_constant);
    y = lu.rowsPermutation() * y;
    lu.matrixL().solveInPlace(y);
    lu.matrixU().solveInPlace(y);
    y = lu.colsPermutation().inverse() * y;
    sink += y[1];
  }
  const double bare_ns = 1e9 * seconds_since(t1) / static_cast<double>(repeats);

  Vector check(static_cast<Eigen::Index>(n));
  cache.solve(mask, b, check);
  std::printf("solve: cached %.0f ns, bare Eigen triangular solves %.0f ns, ratio cached/bare %.2f (max diff %.1e)\n",
              cached_ns, bare_ns, cached_ns / bare_ns, (check - y).lpNorm<Eigen::Infinity>());
  std::printf("(checksum %g)\n", sink);
  return 0;
}
