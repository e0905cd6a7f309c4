/*
 * Validates Foster and Cauer thermal chains, gives ambient temperature as a constant, a clamped
 * linear table or a function, and builds a ThermalNetwork that models every junction and heat-sink
 * temperature rise as a weighted sum of first-order modes. The constructor turns Foster terms
 * directly into modes and reduces the remaining RC networks to modes by a Cholesky-based symmetric
 * eigen-decomposition; each mode gets input weights from junction powers and output weights to
 * rises. finish_weights then packs those rows into flat offset arrays that mode_input,
 * output_rise, advance and steady_rises read, so it must run before any of them.
 */
#include "zerkol/thermal/network.h"

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "zerkol/util/format.h"

namespace zerkol::thermal {

using util::fmt;

namespace {

std::string count(std::size_t n) { return fmt(static_cast<std::uint64_t>(n)); }

// Zero is allowed for tau or C, giving an instantaneous term, but R must be strictly positive
// because it is inverted and the conductance matrix must be positive definite; the negated
// comparison also rejects NaN.
void check_chain(const std::vector<double>& R, const std::vector<double>& second, const char* second_name,
                 const char* second_unit, const char* kind, const std::string& where) {
  if (R.empty()) {
    throw std::invalid_argument(where + ": the " + kind + " chain is empty; give at least one R");
  }
  if (second.size() != R.size()) {
    throw std::invalid_argument(where + ": the " + kind + " chain has " + count(R.size()) + " R and " +
                                count(second.size()) + " " + second_name + "; give one " + second_name +
                                " per R");
  }
  for (std::size_t k = 0; k < R.size(); ++k) {
    if (!std::isfinite(R[k]) || !(R[k] > 0.0)) {
      throw std::invalid_argument(where + ": R = " + fmt(R[k]) + " K/W in the " + kind +
                                  " chain; thermal resistances must be finite and above 0");
    }
    if (!std::isfinite(second[k]) || second[k] < 0.0) {
      throw std::invalid_argument(where + ": " + second_name + " = " + fmt(second[k]) + " " + second_unit +
                                  " in the " + kind + " chain; it must be finite and at least 0");
    }
  }
}

// A linear RC network hung from the reference (ambient = node -1): node
// capacitances and conductances between nodes, junction powers entering at
// nodes, outputs read at nodes.
struct RcNetwork {
  struct Element {
    int a;
    int b;  // -1: the reference
    double value;
  };
  int size = 0;
  std::vector<Element> conductances;
  std::vector<Element> capacitances;
  std::vector<std::pair<int, std::size_t>> injections;  // (node, junction)
  std::vector<std::pair<std::size_t, int>> outputs;     // (output, node)

  // Nodes are numbered 0..size-1 in creation order, the indices matrix() uses.
  int add_node() { return size++; }

  // Ladder from `top` to `bottom`: C_k from node k to the reference, R_k to
  // the next node.
  void cauer(const CauerChain& c, int top, int bottom) {
    int node = top;
    for (std::size_t k = 0; k < c.R_K_per_W.size(); ++k) {
      // A chain of N stages adds N-1 inner nodes; its last R ends on bottom, so a one-stage chain
      // joins top straight to bottom.
      const int next = k + 1 < c.R_K_per_W.size() ? add_node() : bottom;
      capacitances.push_back({node, -1, c.C_J_per_K[k]});
      conductances.push_back({node, next, 1.0 / c.R_K_per_W[k]});
      node = next;
    }
  }
  // R_k || C_k stages in series from `top` to `bottom`.
  void foster(const FosterChain& f, int top, int bottom) {
    int node = top;
    for (std::size_t k = 0; k < f.R_K_per_W.size(); ++k) {
      const int next = k + 1 < f.R_K_per_W.size() ? add_node() : bottom;
      conductances.push_back({node, next, 1.0 / f.R_K_per_W[k]});
      // A Foster stage's capacitance is tau/R, so its R and C give back tau = R*C.
      capacitances.push_back({node, next, f.tau_s[k] / f.R_K_per_W[k]});
      node = next;
    }
  }
  void chain(const ThermalChain& c, int top, int bottom) {
    if (const auto* f = std::get_if<FosterChain>(&c)) {
      foster(*f, top, bottom);
    } else {
      cauer(std::get<CauerChain>(c), top, bottom);
    }
  }

  // A grounded element (b = -1) adds only to its own diagonal; any other also adds to b's diagonal
  // and subtracts from both off-diagonals, e.g. 2 W/K between nodes 0 and 1 gives [[2,-2],[-2,2]].
  Eigen::MatrixXd matrix(const std::vector<Element>& elements) const {
    Eigen::MatrixXd m = Eigen::MatrixXd::Zero(size, size);
    for (const auto& e : elements) {
      m(e.a, e.a) += e.value;
      if (e.b >= 0) {
        m(e.b, e.b) += e.value;
        m(e.a, e.b) -= e.value;
        m(e.b, e.a) -= e.value;
      }
    }
    return m;
  }
};

}  // namespace

void validate(const ThermalChain& chain, const std::string& where) {
  if (const auto* f = std::get_if<FosterChain>(&chain)) {
    check_chain(f->R_K_per_W, f->tau_s, "tau", "s", "Foster", where);
  } else {
    const auto& c = std::get<CauerChain>(chain);
    check_chain(c.R_K_per_W, c.C_J_per_K, "C", "J/K", "Cauer", where);
  }
}

// The sum of the R values is the steady-state resistance of either form, since in steady state no
// heat flows into any capacitance and the stages are in series.
double thermal_resistance(const ThermalChain& chain) {
  const auto& R = std::visit([](const auto& c) -> const std::vector<double>& { return c.R_K_per_W; }, chain);
  double sum = 0.0;
  for (const double r : R) sum += r;
  return sum;
}

// ---- Ambient ----

Ambient::Ambient(double T_C) : constant_(T_C) {}

// The first temperature also becomes the constant, though at() reads the table whenever it is not
// empty.
Ambient Ambient::table(std::vector<double> t_s, std::vector<double> T_C) {
  if (t_s.empty() || t_s.size() != T_C.size()) {
    throw std::invalid_argument("Ambient.table: " + count(t_s.size()) + " times and " + count(T_C.size()) +
                                " temperatures; give at least one time and one temperature per time");
  }
  for (std::size_t k = 0; k < t_s.size(); ++k) {
    if (!std::isfinite(t_s[k]) || !std::isfinite(T_C[k])) {
      throw std::invalid_argument("Ambient.table: (" + fmt(t_s[k]) + " s, " + fmt(T_C[k]) +
                                  " degC) is not finite; give finite times and temperatures");
    }
    if (k > 0 && !(t_s[k] > t_s[k - 1])) {
      throw std::invalid_argument("Ambient.table: the times are not strictly increasing (" + fmt(t_s[k]) +
                                  " s follows " + fmt(t_s[k - 1]) + " s); list them in increasing order");
    }
  }
  Ambient a(T_C.front());
  a.t_s_ = std::move(t_s);
  a.T_C_ = std::move(T_C);
  return a;
}

Ambient Ambient::function(std::function<double(double)> T_of_t) {
  Ambient a;
  a.fn_ = std::move(T_of_t);
  return a;
}

// A function, when set, wins over a table, and a table over the constant. Outside the table the
// end values hold, and a NaN t fails the first comparison and returns the first value. Example:
// times {0, 10} s with {20, 30} degC give k = 0, w = 0.4 and 24 degC at t = 4 s.
double Ambient::at(double t) const {
  if (fn_) return fn_(t);
  if (t_s_.empty()) return constant_;
  if (!(t > t_s_.front())) return T_C_.front();
  if (!(t < t_s_.back())) return T_C_.back();
  // Here t lies strictly inside the table, so k names an interval with a later time, and its width
  // is positive because the times increase strictly.
  const auto k = static_cast<std::size_t>(std::upper_bound(t_s_.begin(), t_s_.end(), t) - t_s_.begin()) - 1;
  const double w = (t - t_s_[k]) / (t_s_[k + 1] - t_s_[k]);
  return T_C_[k] + w * (T_C_[k + 1] - T_C_[k]);
}

// ---- ThermalNetwork ----

namespace {

std::string junction_label(const JunctionSpec& j, std::size_t index) {
  return j.name.empty() ? "junction #" + count(index) : "junction '" + j.name + "'";
}
std::string sink_label(const HeatSinkSpec& s, std::size_t index) {
  return s.name.empty() ? "heat sink #" + count(index) : "heat sink '" + s.name + "'";
}

}  // namespace

ThermalNetwork::ThermalNetwork(const ThermalNetworkLayout& layout)
    : layout_(layout), num_junctions_(layout.junctions.size()), num_heat_sinks_(layout.heat_sinks.size()) {
  const std::size_t J = num_junctions_;
  const std::size_t S = num_heat_sinks_;
  for (std::size_t j = 0; j < J; ++j) {
    const auto& junction = layout.junctions[j];
    validate(junction.to_case, "ThermalNetwork: " + junction_label(junction, j));
    // -1 places the junction's case at ambient, with no heat sink.
    if (junction.heat_sink < -1 || junction.heat_sink >= static_cast<int>(S)) {
      throw std::invalid_argument("ThermalNetwork: " + junction_label(junction, j) + " sits on heat sink #" +
                                  fmt(junction.heat_sink) + " but the network has " + count(S) +
                                  " heat sinks; give an index below that, or -1 for a case at ambient");
    }
  }
  for (std::size_t s = 0; s < S; ++s) validate(layout.heat_sinks[s].to_ambient, "ThermalNetwork: " + sink_label(layout.heat_sinks[s], s));

  // Output rows 0..J-1 hold junction rises and J..J+S-1 heat-sink rises.
  output_rows_.resize(J + S);
  // A heat sink takes in exactly the powers of its junctions when every chain
  // on it is Foster; its own Foster terms are then modes driven by their sum.
  std::vector<bool> sink_passes(S);
  for (std::size_t s = 0; s < S; ++s) sink_passes[s] = std::holds_alternative<FosterChain>(layout.heat_sinks[s].to_ambient);
  for (const auto& junction : layout.junctions) {
    if (junction.heat_sink >= 0 && std::holds_alternative<CauerChain>(junction.to_case)) {
      sink_passes[static_cast<std::size_t>(junction.heat_sink)] = false;
    }
  }

  // Each Foster junction term becomes a mode fed R times that junction's power, so its steady rise
  // is R*P, and is added once to the junction's rise whether or not the junction sits on a heat
  // sink.
  for (std::size_t j = 0; j < J; ++j) {
    if (const auto* f = std::get_if<FosterChain>(&layout.junctions[j].to_case)) {
      for (std::size_t k = 0; k < f->R_K_per_W.size(); ++k) {
        add_mode(f->tau_s[k]);
        add_input(tau_.size() - 1, j, f->R_K_per_W[k]);
        add_output(j, tau_.size() - 1, 1.0);
      }
    }
  }
  // Each term of a passing sink is one mode fed R times every junction on that sink, i.e. R times
  // their summed power, and read by each of those junctions and by the sink itself.
  for (std::size_t s = 0; s < S; ++s) {
    if (!sink_passes[s]) continue;
    const auto& f = std::get<FosterChain>(layout.heat_sinks[s].to_ambient);
    for (std::size_t k = 0; k < f.R_K_per_W.size(); ++k) {
      add_mode(f.tau_s[k]);
      const std::size_t mode = tau_.size() - 1;
      for (std::size_t j = 0; j < J; ++j) {
        if (layout.junctions[j].heat_sink != static_cast<int>(s)) continue;
        add_input(mode, j, f.R_K_per_W[k]);
        add_output(j, mode, 1.0);
      }
      add_output(J + s, mode, 1.0);
    }
  }

  // The rest are RC networks: each heat sink that does not pass its powers,
  // with the chains on it, and each Cauer chain whose case sits at ambient.
  std::vector<RcNetwork> networks;
  for (std::size_t s = 0; s < S; ++s) {
    if (sink_passes[s]) continue;
    RcNetwork net;
    const int top = net.add_node();
    net.chain(layout.heat_sinks[s].to_ambient, top, -1);
    net.outputs.push_back({J + s, top});
    for (std::size_t j = 0; j < J; ++j) {
      if (layout.junctions[j].heat_sink != static_cast<int>(s)) continue;
      if (const auto* c = std::get_if<CauerChain>(&layout.junctions[j].to_case)) {
        const int node = net.add_node();
        net.cauer(*c, node, top);
        net.injections.push_back({node, j});
        net.outputs.push_back({j, node});
      } else {
        // Its Foster terms are modes above; its power reaches the sink whole.
        net.injections.push_back({top, j});
        net.outputs.push_back({j, top});
      }
    }
    networks.push_back(std::move(net));
  }
  // A Cauer junction with its case at ambient forms a network of its own, ending at the reference.
  for (std::size_t j = 0; j < J; ++j) {
    const auto* c = std::get_if<CauerChain>(&layout.junctions[j].to_case);
    if (c == nullptr || layout.junctions[j].heat_sink >= 0) continue;
    RcNetwork net;
    const int node = net.add_node();
    net.cauer(*c, node, -1);
    net.injections.push_back({node, j});
    net.outputs.push_back({j, node});
    networks.push_back(std::move(net));
  }

  // With G = L*L^T and node rises T, C*dT/dt + G*T = B*P becomes S*dz/dt + z = Q^T*L^{-1}*B*P for
  // z = Q^T*L^T*T, where S = L^{-1}*C*L^{-T} = Q*diag(lambda)*Q^T; each eigenvalue is a mode's
  // time constant, W holds the input weights and O = L^{-T}*Q maps modes back to node rises.
  for (const auto& net : networks) {
    const Eigen::MatrixXd G = net.matrix(net.conductances);
    const Eigen::MatrixXd Cm = net.matrix(net.capacitances);
    // Every node reaches the reference through resistances, so G is positive definite.
    const Eigen::LLT<Eigen::MatrixXd> llt(G);
    if (llt.info() != Eigen::Success) {
      throw std::runtime_error("ThermalNetwork: the conductance matrix of a thermal RC network is not positive "
                               "definite; check that every thermal resistance is positive and finite");
    }
    const Eigen::MatrixXd LinvC = llt.matrixL().solve(Cm);
    Eigen::MatrixXd Smat = llt.matrixL().solve(LinvC.transpose());
    // LinvC.transpose() equals C*L^{-T} because C is symmetric; averaging with the transpose
    // removes rounding asymmetry before the self-adjoint solver.
    Smat = 0.5 * (Smat + Smat.transpose());
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(Smat);
    if (eig.info() != Eigen::Success) {
      throw std::runtime_error("ThermalNetwork: the modes of a thermal RC network could not be computed");
    }
    const Eigen::VectorXd lambda = eig.eigenvalues();
    const Eigen::MatrixXd& Q = eig.eigenvectors();
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(net.size, static_cast<Eigen::Index>(net.injections.size()));
    for (std::size_t c = 0; c < net.injections.size(); ++c) B(net.injections[c].first, static_cast<Eigen::Index>(c)) = 1.0;
    const Eigen::MatrixXd W = Q.transpose() * llt.matrixL().solve(B);
    const Eigen::MatrixXd O = llt.matrixU().solve(Q);
    // Clamped at 0 so the tolerance below never goes negative; an eigenvalue at or below 1e-13
    // times the largest becomes an instantaneous mode.
    const double largest = std::max(lambda.maxCoeff(), 0.0);
    for (Eigen::Index k = 0; k < lambda.size(); ++k) {
      // Rounding leaves the modes of zero capacitance near 0, of either sign.
      add_mode(lambda(k) > 1e-13 * largest ? lambda(k) : 0.0);
      const std::size_t mode = tau_.size() - 1;
      for (std::size_t c = 0; c < net.injections.size(); ++c) {
        add_input(mode, net.injections[c].second, W(k, static_cast<Eigen::Index>(c)));
      }
      for (const auto& [output, node] : net.outputs) add_output(output, mode, O(node, k));
    }
  }
  finish_weights();
}

void ThermalNetwork::add_mode(double tau) {
  tau_.push_back(tau);
  input_rows_.emplace_back();
}

void ThermalNetwork::add_input(std::size_t mode, std::size_t junction, double w) {
  if (w != 0.0) input_rows_[mode].push_back({junction, w});
}

void ThermalNetwork::add_output(std::size_t output, std::size_t mode, double w) {
  if (w != 0.0) output_rows_[output].push_back({mode, w});
}

// Packs per-mode input rows and per-output rows into offset arrays: row k's entries run from
// flat[begin[k]] to before flat[begin[k+1]], e.g. rows of 2, 0 and 1 entries give begin {0, 2, 2,
// 3}. The row vectors are freed afterwards, so add_input and add_output belong before this call.
void ThermalNetwork::finish_weights() {
  const auto compress = [](std::vector<std::vector<Weight>>& rows, std::vector<std::size_t>& begin,
                           std::vector<Weight>& flat) {
    begin.assign(1, 0);
    for (const auto& row : rows) {
      flat.insert(flat.end(), row.begin(), row.end());
      begin.push_back(flat.size());
    }
    rows.clear();
    rows.shrink_to_fit();
  };
  compress(input_rows_, input_begin_, inputs_);
  compress(output_rows_, output_begin_, outputs_);
  // One state, decay and gain per mode, every state starting at zero rise.
  z_.assign(tau_.size(), 0.0);
  decay_.assign(tau_.size(), 0.0);
  gain_.assign(tau_.size(), 0.0);
}

double ThermalNetwork::mode_input(std::size_t k, const double* P) const {
  double u = 0.0;
  for (std::size_t e = input_begin_[k]; e < input_begin_[k + 1]; ++e) u += inputs_[e].w * P[inputs_[e].index];
  return u;
}

double ThermalNetwork::output_rise(std::size_t output) const {
  double rise = 0.0;
  for (std::size_t e = output_begin_[output]; e < output_begin_[output + 1]; ++e) {
    rise += outputs_[e].w * z_[outputs_[e].index];
  }
  return rise;
}

void ThermalNetwork::reset() { std::fill(z_.begin(), z_.end(), 0.0); }

// Each mode's fixed point under constant power is its input: with z = u, the update in advance
// leaves z unchanged.
void ThermalNetwork::set_steady_state(const double* P) {
  for (std::size_t k = 0; k < z_.size(); ++k) z_[k] = mode_input(k, P);
}

// Exact update for power held constant over the step: z moves toward u by the fraction 1 -
// exp(-h/tau), e.g. h = 1 ms and tau = 10 ms give decay 0.905 and gain 0.095. Decay and gain are
// recomputed only when h differs from the last step's.
void ThermalNetwork::advance(double h, const double* P) {
  if (h != last_h_) {
    for (std::size_t k = 0; k < tau_.size(); ++k) {
      if (tau_[k] > 0.0) {
        const double a = h / tau_[k];
        decay_[k] = std::exp(-a);
        // expm1 keeps the gain accurate when h is far below tau, where 1 - exp(-a) would lose
        // digits.
        gain_[k] = -std::expm1(-a);
      } else {
        // A zero time constant follows its input at once.
        decay_[k] = 0.0;
        gain_[k] = 1.0;
      }
    }
    last_h_ = h;
  }
  for (std::size_t k = 0; k < z_.size(); ++k) z_[k] = decay_[k] * z_[k] + gain_[k] * mode_input(k, P);
}

// Computes junction rises for constant powers from the weights alone, leaving the state untouched;
// heat-sink rises are not returned.
std::vector<double> ThermalNetwork::steady_rises(const std::vector<double>& P) const {
  if (P.size() != num_junctions_) {
    throw std::invalid_argument("ThermalNetwork.steady_rises: " + count(P.size()) + " powers for " +
                                count(num_junctions_) + " junctions; give one power per junction");
  }
  std::vector<double> rises(num_junctions_, 0.0);
  for (std::size_t j = 0; j < num_junctions_; ++j) {
    for (std::size_t e = output_begin_[j]; e < output_begin_[j + 1]; ++e) {
      rises[j] += outputs_[e].w * mode_input(outputs_[e].index, P.data());
    }
  }
  return rises;
}

// Only the count is checked; the values are taken as mode states in this network's mode order.
void ThermalNetwork::set_state(const std::vector<double>& z) {
  if (z.size() != z_.size()) {
    throw std::invalid_argument("ThermalNetwork.set_state: " + count(z.size()) + " values for " +
                                count(z_.size()) + " modes; give the state() of a network of the same shape");
  }
  z_ = z;
}

}  // namespace zerkol::thermal
