#pragma once
// Thermal steady state: the junction temperatures at which a converter's
// average losses and its thermal network's steady state agree, for thermal
// time constants far longer than any run one would simulate.
//
// The electrical periodic steady state at fixed junction temperatures gives
// each junction's average power P(T); the network's steady state (its DC
// solution) gives T = T_amb + R_th*P. The search iterates the map
// g(T) = T_amb + R_th*P(T) with Anderson mixing over the last three maps (a
// multi-secant step on the residual g(T) - T; the plain step g(T) at first),
// until no junction moves by more than tol_K.
#include <cstdint>
#include <functional>
#include <vector>

#include "zerkol/thermal/network.h"

namespace zerkol::losses {

// Junction temperatures (degC, one per junction) -> average junction powers (W).
using AveragePowerFn = std::function<std::vector<double>(const std::vector<double>&)>;

struct ThermalSteadyStateSettings {
  double tol_K = 1e-3;
  std::uint64_t max_iterations = 30;
};

struct ThermalSteadyState {
  std::vector<double> junction_temperature_C;
  std::vector<double> junction_power_W;  // P at the temperatures returned, to within tol_K
  std::uint64_t iterations = 0;          // evaluations of the average power
  std::vector<double> change_K;          // the largest move of each iteration
};

// Starts from initial_temperature_C (the ambient when empty). Throws
// std::invalid_argument for settings or a start of the wrong length, and
// std::runtime_error "thermal_steady_state: ..." when the powers are not
// finite or of the wrong length, or the temperatures do not settle within
// max_iterations (losses that grow faster with temperature than the network
// removes them: thermal runaway).
ThermalSteadyState thermal_steady_state(const thermal::ThermalNetwork& network, double ambient_C,
                                        const AveragePowerFn& average_power,
                                        const ThermalSteadyStateSettings& settings = {},
                                        std::vector<double> initial_temperature_C = {});

}  // namespace zerkol::losses
