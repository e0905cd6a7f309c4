/*
 * Finds the junction temperatures at which the losses and the thermal network agree, by iterating
 * T -> ambient + steady rise(P(T)). The average_power callback is called once per iteration with
 * the current temperatures and must return one finite power per junction. Anderson mixing over the
 * last few iterates chooses the next guess, and plain iteration is the fallback. The loop returns
 * once no junction moves more than tol_K and throws after max_iterations.
 */
#include "zerkol/losses/thermal_steady_state.h"

#include <algorithm>
#include <Eigen/Dense>
#include <cmath>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

#include "zerkol/util/format.h"

namespace zerkol::losses {

using util::fmt;

namespace {
// Past iterates the mixing combines.
constexpr std::size_t kDepth = 3;
}  // namespace

ThermalSteadyState thermal_steady_state(const thermal::ThermalNetwork& network, double ambient_C,
                                        const AveragePowerFn& average_power,
                                        const ThermalSteadyStateSettings& settings,
                                        std::vector<double> initial_temperature_C) {
  const std::size_t n = network.num_junctions();
  if (!std::isfinite(ambient_C) || !(settings.tol_K > 0.0) || !std::isfinite(settings.tol_K) ||
      settings.max_iterations == 0) {
    throw std::invalid_argument("thermal_steady_state: ambient " + fmt(ambient_C) + " degC, tol_K " +
                                fmt(settings.tol_K) + ", max_iterations " + fmt(settings.max_iterations) +
                                "; give a finite ambient, a positive tolerance and at least one iteration");
  }
  // Without start temperatures every junction starts at ambient.
  if (initial_temperature_C.empty()) initial_temperature_C.assign(n, ambient_C);
  if (initial_temperature_C.size() != n) {
    throw std::invalid_argument("thermal_steady_state: " + fmt(static_cast<std::uint64_t>(initial_temperature_C.size())) +
                                " start temperatures for " + fmt(static_cast<std::uint64_t>(n)) +
                                " junctions; give one per junction");
  }
  ThermalSteadyState out;
  Eigen::VectorXd T = Eigen::Map<const Eigen::VectorXd>(initial_temperature_C.data(), static_cast<Eigen::Index>(n));
  // The last few maps g and residuals f = g - T, newest last.
  std::deque<Eigen::VectorXd> gs, fs;
  while (true) {
    const std::vector<double> P = average_power(std::vector<double>(T.data(), T.data() + T.size()));
    // Counted before the checks, so a failing call still counts as an iteration.
    ++out.iterations;
    if (P.size() != n) {
      throw std::runtime_error("thermal_steady_state: the average power has " +
                               fmt(static_cast<std::uint64_t>(P.size())) + " values for " +
                               fmt(static_cast<std::uint64_t>(n)) + " junctions");
    }
    for (const double p : P) {
      if (!std::isfinite(p)) {
        throw std::runtime_error("thermal_steady_state: an average junction power is " + fmt(p) +
                                 "; the electrical steady state gave no finite losses");
      }
    }
    const std::vector<double> rise = network.steady_rises(P);
    Eigen::VectorXd g(static_cast<Eigen::Index>(n));
    for (std::size_t j = 0; j < n; ++j) g[static_cast<Eigen::Index>(j)] = ambient_C + rise[j];
    const Eigen::VectorXd f = g - T;
    // With no junctions the change is 0, so the first iteration converges; maxCoeff is not called
    // on an empty vector.
    const double change = n == 0 ? 0.0 : f.cwiseAbs().maxCoeff();
    out.change_K.push_back(change);
    if (change <= settings.tol_K) {
      // Returns g rather than T, so the temperatures are the ones produced by the returned powers.
      out.junction_temperature_C.assign(g.data(), g.data() + g.size());
      out.junction_power_W = P;
      return out;
    }
    if (out.iterations >= settings.max_iterations) {
      throw std::runtime_error("thermal_steady_state: the junction temperatures did not settle within " +
                               fmt(settings.max_iterations) + " iterations (the last moved " + fmt(change) +
                               " K); the losses may grow faster with temperature than the thermal network "
                               "removes them (thermal runaway), or raise max_iterations");
    }
    gs.push_back(g);
    fs.push_back(f);
    // Keeps kDepth + 1 = 4 maps, which give up to 3 difference columns.
    if (gs.size() > kDepth + 1) {
      gs.pop_front();
      fs.pop_front();
    }
    // Anderson mixing: the combination of the last maps whose residual is
    // least in the least-squares sense, g - dG*gamma with gamma minimising
    // |f - dF*gamma|. For a linear map it lands in as many steps as it keeps.
    const auto m = static_cast<Eigen::Index>(gs.size() - 1);
    Eigen::VectorXd next = g;
    if (m > 0) {
      Eigen::MatrixXd dF(static_cast<Eigen::Index>(n), m), dG(static_cast<Eigen::Index>(n), m);
      for (Eigen::Index k = 0; k < m; ++k) {
        dF.col(k) = fs[static_cast<std::size_t>(k) + 1] - fs[static_cast<std::size_t>(k)];
        dG.col(k) = gs[static_cast<std::size_t>(k) + 1] - gs[static_cast<std::size_t>(k)];
      }
      // Column-pivoting QR gives a least-squares gamma even when dF is rank-deficient; a
      // non-finite gamma falls back to the plain step next = g.
      const Eigen::VectorXd gamma = dF.colPivHouseholderQr().solve(f);
      if (gamma.allFinite()) next = g - dG * gamma;
    }
    T = next;
  }
}

}  // namespace zerkol::losses
