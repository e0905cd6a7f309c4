#pragma once
// Thermal networks of semiconductor junctions: each junction's chain to its
// case (Foster or Cauer), heat sinks shared by several junctions, each sink's
// chain to ambient. Temperatures are rises above the ambient, so a
// time-varying ambient moves every node with it. Integrated exactly for a
// power held constant over each step.
//
// Numerics. The network is linear, Cm*x' = -G*x + B*p (x: node rises, p:
// junction powers), so it is integrated in its modes: tau_k*z_k' = -z_k + u_k
// with u_k a weighted sum of junction powers and every output temperature a
// weighted sum of modes. A step of length h under constant powers is then
// exact per mode, z <- exp(-h/tau)*z + (1 - exp(-h/tau))*u (a mode with
// tau = 0 follows its input at once).
//  - A Foster chain is a series of R_k||C_k stages: its modes are its terms
//    (tau_k, input R_k * its heat flow), and the heat leaving its bottom is
//    the heat entering its top at every instant. A Foster chain above a node
//    therefore passes its junction's power on unchanged, and its terms are
//    modes of their own (Foster chains on a Foster heat sink: every mode is a
//    given term, nothing is computed).
//  - Cauer ladders (C_k from node k to the reference, R_k from node k to the
//    next), and a Foster heat sink below a Cauer chain (as its R||C stages),
//    form RC networks solved by their modes: with G = L*L^T, the symmetric
//    S = L^-1*Cm*L^-T = Q*diag(tau)*Q^T gives the time constants, inputs
//    Q^T*L^-1*B and outputs L^-T*Q (rows of the output nodes). Zero
//    capacitances give modes with tau = 0.
#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace zerkol::thermal {

// Z_th(t) = sum_k R_k*(1 - exp(-t/tau_k)); tau_k = 0 is a plain resistance.
struct FosterChain {
  std::vector<double> R_K_per_W;  // > 0
  std::vector<double> tau_s;      // >= 0, one per R
};

// Ladder from the top node down: node k holds C_k to the reference (ambient),
// R_k joins node k to node k+1, the last R to the node below the chain.
struct CauerChain {
  std::vector<double> R_K_per_W;  // > 0
  std::vector<double> C_J_per_K;  // >= 0, one per R
};

using ThermalChain = std::variant<FosterChain, CauerChain>;

// Throws std::invalid_argument "<where>: ..." (empty chain, lengths that
// differ, R not positive, tau or C negative, values not finite).
void validate(const ThermalChain& chain, const std::string& where);
// The chain's steady-state resistance, sum of R (K/W).
double thermal_resistance(const ThermalChain& chain);

struct HeatSinkSpec {
  std::string name;
  ThermalChain to_ambient;
};

struct JunctionSpec {
  std::string name;
  ThermalChain to_case;
  int heat_sink = -1;  // index into heat_sinks; -1: the case sits at ambient
};

struct ThermalNetworkLayout {
  std::vector<JunctionSpec> junctions;
  std::vector<HeatSinkSpec> heat_sinks;
};

// Ambient temperature in degC: constant, piecewise linear in time (held
// beyond the first and last times), or a function of time.
class Ambient {
 public:
  Ambient() : Ambient(25.0) {}
  explicit Ambient(double T_C);
  // Throws std::invalid_argument for lengths that differ, an empty table,
  // times not strictly increasing or values not finite.
  static Ambient table(std::vector<double> t_s, std::vector<double> T_C);
  static Ambient function(std::function<double(double)> T_of_t);

  double at(double t) const;
  bool is_constant() const { return t_s_.empty() && !fn_; }

 private:
  double constant_;
  std::vector<double> t_s_;
  std::vector<double> T_C_;
  std::function<double(double)> fn_;
};

class ThermalNetwork {
 public:
  // Throws std::invalid_argument naming the junction or heat sink whose chain
  // is invalid, or a heat_sink index out of range.
  explicit ThermalNetwork(const ThermalNetworkLayout& layout);

  std::size_t num_junctions() const { return num_junctions_; }
  std::size_t num_heat_sinks() const { return num_heat_sinks_; }
  std::size_t num_modes() const { return tau_.size(); }
  const std::vector<double>& time_constants() const { return tau_; }
  const ThermalNetworkLayout& layout() const { return layout_; }

  // Every node at ambient.
  void reset();
  // The steady state of constant junction powers P (W, one per junction).
  void set_steady_state(const double* P);
  // Advances by h > 0 seconds with each junction's power constant at P[j]
  // over the step. Exact; allocates nothing.
  void advance(double h, const double* P);

  // Rise above ambient (K) of junction j and of heat sink s (its top node).
  double junction_rise(std::size_t j) const { return output_rise(j); }
  double heat_sink_rise(std::size_t s) const { return output_rise(num_junctions_ + s); }
  // Steady-state rises of the junctions for constant powers P: R_th*P.
  std::vector<double> steady_rises(const std::vector<double>& P) const;

  // The modes' values, to carry a network's state from one run to the next.
  const std::vector<double>& state() const { return z_; }
  // Throws std::invalid_argument for a length other than num_modes().
  void set_state(const std::vector<double>& z);

 private:
  struct Weight {
    std::size_t index;
    double w;
  };

  double output_rise(std::size_t output) const;
  double mode_input(std::size_t k, const double* P) const;
  void add_mode(double tau);
  void add_input(std::size_t mode, std::size_t junction, double w);
  void add_output(std::size_t output, std::size_t mode, double w);
  void finish_weights();

  ThermalNetworkLayout layout_;
  std::size_t num_junctions_ = 0;
  std::size_t num_heat_sinks_ = 0;
  std::vector<double> tau_;
  std::vector<double> z_;
  // Compressed rows: inputs of each mode (junction, weight), and the modes
  // of each output (junctions first, then heat sinks).
  std::vector<std::size_t> input_begin_;
  std::vector<Weight> inputs_;
  std::vector<std::size_t> output_begin_;
  std::vector<Weight> outputs_;
  // Staging for the rows while the network is built.
  std::vector<std::vector<Weight>> input_rows_;
  std::vector<std::vector<Weight>> output_rows_;
  // Per-mode step coefficients for the last step length.
  double last_h_ = -1.0;
  std::vector<double> decay_;
  std::vector<double> gain_;
};

}  // namespace zerkol::thermal
