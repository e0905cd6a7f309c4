/*
 * Builds readable diagnoses for a circuit whose equations cannot be solved.
 * describe_unusable_values scans each device record and transformer coupling for parameters that
 * are NaN, infinite, or zero where they divide, and for companion terms that overflow at step h.
 * describe_singular_system finds unknowns left free: first as empty matrix columns, then, for
 * matrices of up to 300 rows, through the null direction of a dense SVD.
 * describe_non_finite_system lists equations holding non-finite entries. Each one names state
 * entries through state_entry_label and returns an empty string when it has nothing to report.
 */
#include "zerkol/pwl/diagnostics.h"

#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>
#include <vector>

#include "zerkol/util/format.h"

namespace zerkol::pwl {

using util::fmt;

namespace {

// Above this size a dense SVD of a singular matrix costs more than the
// diagnosis is worth; only empty rows and columns are reported then.
constexpr Eigen::Index kMaxDenseDiagnosis = 300;
// Entries of the null direction within this fraction of its largest one are
// reported as undetermined.
constexpr double kNullShare = 0.3;
// The number of labels listed by name before the rest are summed up as and N more.
constexpr std::size_t kMaxListed = 6;

std::string join(const std::vector<std::string>& parts, const char* sep) {
  // An empty list gives an empty string; the separator only goes between parts.
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Collects one clause per unusable value. The label is formed only when
// there is something to say: the scan runs on every segment build.
class ValueScan {
 public:
  // Labels clauses with the graph's name for the branch, built only when a clause is added.
  ValueScan(const topology::Graph& graph, int branch_id, std::vector<std::string>& out)
      : graph_(&graph), id_(branch_id), out_(out) {}
  // Uses a fixed label, for clauses that concern a pair of branches rather than one.
  ValueScan(std::string label, std::vector<std::string>& out) : graph_(nullptr), id_(-1), label_(std::move(label)), out_(out) {}

  // A level, gain or conductance: must be finite.
  void level(const char* field, double v, const char* hint = nullptr) {
    // Finite values pass silently; NaN and the infinities each get their own wording.
    if (std::isfinite(v)) return;
    add(std::string(field) + " = " + fmt(v) + (std::isnan(v) ? " is not a number" : " is not finite"), hint);
  }
  // A time or time offset in seconds: infinity is meaningful (never, no
  // repetition), NaN is not.
  void time(const char* field, double v) {
    // Only NaN is reported; +inf and -inf pass as meaningful times.
    if (std::isnan(v)) add(std::string(field) + " = nan is not a number (a time in seconds)", nullptr);
  }
  // A divisor of the law: zero (or a non-finite value) makes the law infinite.
  void divisor(const char* field, double v, const char* hint) {
    // NaN is tested first, since it compares unequal to zero and is not infinite, so it would slip
    // past both later checks.
    if (std::isnan(v)) {
      add(std::string(field) + " = nan is not a number", nullptr);
    } else if (v == 0.0) {
      add(std::string(field) + " = " + fmt(v) + " gives an infinite conductance", hint);
    } else if (std::isinf(v)) {
      add(std::string(field) + " = " + fmt(v) + " is not finite", nullptr);
    }
  }
  void clause(const std::string& text) { add(text, nullptr); }

 private:
  void add(const std::string& what, const char* hint) {
    // graph_ chooses the source of the label: the branch name when it is set, the stored label
    // otherwise.
    const std::string label = graph_ != nullptr ? branch_label(*graph_, id_) : label_;
    out_.push_back(label + ": " + what + (hint != nullptr ? std::string("; ") + hint : std::string()));
  }
  const topology::Graph* graph_;
  int id_;
  std::string label_;
  // Held by reference, so the clause vector must outlive the scan.
  std::vector<std::string>& out_;
};

// Combines several lambdas into one visitor, so that std::visit picks the overload matching the
// record's type; the deduction guide below lets it be built from lambdas alone.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

bool is_voltage_type_source(DeviceKind kind) {
  // These are the kinds that own a source current row, the same ones marked with a source-current
  // unknown in the description table.
  return kind == DeviceKind::VoltageSource || kind == DeviceKind::PWMVoltageSource ||
         kind == DeviceKind::SineVoltageSource || kind == DeviceKind::PulseVoltageSource ||
         kind == DeviceKind::VCVS;
}

std::string list_labels(const topology::Graph& graph, const DevicePool& pool, const std::vector<Eigen::Index>& rows) {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < rows.size() && i < kMaxListed; ++i) {
    labels.push_back(state_entry_label(graph, pool, rows[i]));
  }
  // With 9 rows, six labels are listed, followed by and 3 more.
  if (rows.size() > kMaxListed) labels.push_back("and " + fmt(static_cast<std::uint64_t>(rows.size() - kMaxListed)) + " more");
  return join(labels, ", ");
}

// What usually leaves these entries undetermined, and what to change.
std::string explain_undetermined(const topology::Graph& graph, const DevicePool& pool,
                                 const std::vector<Eigen::Index>& entries) {
  std::vector<Eigen::Index> nodes, currents;
  // Indices below the node count are node voltages and the rest are branch currents, following the
  // DevicePool state layout.
  for (const Eigen::Index e : entries) (e < graph.num_nodes() ? nodes : currents).push_back(e);
  std::vector<std::string> parts;
  if (!nodes.empty()) {
    parts.push_back("the voltage of " + list_labels(graph, pool, nodes) +
                    (nodes.size() == 1 ? " is" : " are") +
                    " undetermined: connect to the rest of the circuit or to ground (a large resistor will "
                    "do); an open switch, a capacitor at dt = 0 or a current source alone does not fix a "
                    "voltage");
  }
  if (!currents.empty()) {
    parts.push_back(list_labels(graph, pool, currents) +
                    (currents.size() == 1 ? " is" : " are") +
                    " undetermined: a loop of voltage sources, inductors or closed switches, or an inductor "
                    "at dt = 0; add a series resistance or remove one of them");
  }
  return join(parts, "; ");
}

}  // namespace

std::string branch_label(const topology::Graph& graph, int branch_id) {
  const std::string& name = graph.branch_name(branch_id);
  // An unnamed branch 7 reads branch 7.
  return name.empty() ? "branch " + fmt(branch_id) : name;
}

std::string state_entry_label(const topology::Graph& graph, const DevicePool& pool, Eigen::Index index) {
  // Node voltages come first in the state vector, so these indices name nodes directly.
  if (index >= 0 && index < graph.num_nodes()) {
    return "node '" + graph.nodes()[static_cast<std::size_t>(index)].name + "'";
  }
  // Otherwise searches every device for the one whose current row has this index; the cost is
  // linear in the number of devices.
  for (const auto& [id, record] : pool.devices()) {
    const auto kind = static_cast<DeviceKind>(record.index());
    int var = -1;
    // The id is only requested when the branch exists in the graph and is a Source branch;
    // branch_var_id_for_source throws for a branch that was not registered.
    if (is_voltage_type_source(kind) && id < static_cast<int>(graph.num_branches()) &&
        graph.branches()[static_cast<std::size_t>(id)].kind == topology::BranchKind::Source) {
      var = pool.branch_var_id_for_source(id, graph);
    } else if (kind == DeviceKind::Inductor || kind == DeviceKind::SaturableInductor) {
      var = pool.branch_var_id_for_inductor(id, graph);
    }
    if (var == index) return "the current of " + branch_label(graph, id);
  }
  // An index that no node or device accounts for is printed by number.
  return "state entry " + fmt(static_cast<std::int64_t>(index));
}

std::string describe_unusable_values(const topology::Graph& graph, const DevicePool& pool, double h) {
  std::vector<std::string> clauses;
  // Companion terms exist only for a positive step, so with h <= 0 those checks are skipped.
  const bool companions = h > 0.0;
  for (const auto& [id, record] : pool.devices()) {
    ValueScan scan(graph, id, clauses);
    std::visit(
        Overloaded{
            [&](const ResistorParams& p) {
              // The record holds G, so R is only seen through it: G = inf means R = 0, printed as
              // 1/G.
              if (std::isnan(p.G)) {
                scan.clause("R = nan is not a number");
              } else if (std::isinf(p.G)) {
                scan.clause("R = " + fmt(1.0 / p.G) +
                            " gives an infinite conductance; use a small positive resistance (e.g. 1e-6) or "
                            "join the two nodes");
              }
            },
            [&](const CapacitorParams& p) {
              scan.level("C", p.C);
              // A finite but huge C can still overflow: C = 1e300 at dt = 1e-10 gives 2C/dt = inf.
              if (companions && std::isfinite(p.C) && !std::isfinite(2.0 * p.C / h)) {
                scan.clause("C = " + fmt(p.C) + " gives an infinite companion conductance 2C/dt at dt = " +
                            fmt(h));
              }
            },
            [&](const InductorParams& p) {
              scan.level("L", p.L);
              if (companions && std::isfinite(p.L)) {
                // Both rho and its inverse must be finite. L = 0 makes rho infinite, and a large L
                // with a tiny step can underflow rho to 0.
                const double rho = h / (2.0 * p.L);
                if (!std::isfinite(rho) || !std::isfinite(1.0 / rho)) {
                  scan.clause("L = " + fmt(p.L) + " gives an infinite companion conductance dt/(2L) at dt = " +
                              fmt(h) + "; give a positive inductance, or a small resistor instead of the "
                              "inductor");
                }
              }
            },
            [&](const VoltageSourceParams& p) { scan.level("V", p.V); },
            [&](const CurrentSourceParams& p) { scan.level("I", p.I); },
            [&](const SwitchParams& p) {
              const char* hint = "a conductance is 1/R: an on-resistance of 0 gives g_on = inf";
              scan.level("g_on", p.g_on, hint);
              scan.level("g_off", p.g_off, hint);
            },
            [&](const DiodeParams& p) {
              scan.level("g_on", p.g_on);
              scan.level("g_off", p.g_off);
              scan.level("V_th", p.V_th);
            },
            [&](const models::IdealDiode::Params& p) {
              scan.level("V_F0", p.V_F0);
              scan.divisor("R_d", p.R_d, "give a positive on-resistance");
              scan.level("G_off", p.G_off);
              scan.level("kappa", p.kappa);
            },
            [&](const PwmVoltageSourceParams& p) {
              scan.level("v_high", p.v_high);
              scan.level("v_low", p.v_low);
              scan.level("frequency", p.frequency);
              scan.level("duty", p.duty);
              scan.time("phase", p.phase);
            },
            [&](const SineVoltageSourceParams& p) {
              scan.level("v_dc", p.v_dc);
              scan.level("v_amplitude", p.v_amplitude);
              scan.level("frequency", p.frequency);
              scan.level("phase", p.phase);  // radians
            },
            [&](const PulseVoltageSourceParams& p) {
              scan.level("v_initial", p.v_initial);
              scan.level("v_pulsed", p.v_pulsed);
              scan.time("t_start", p.t_start);
              scan.time("pulse_width", p.pulse_width);
              scan.time("period", p.period);
              scan.time("rise_time", p.rise_time);
              scan.time("fall_time", p.fall_time);
            },
            [&](const MosfetLevel1Params& p) {
              scan.level("K", p.K);
              scan.level("V_T", p.V_T);
              scan.level("lambda_", p.lambda_);
              scan.level("kappa", p.kappa);
            },
            [&](const IgbtLevel1Params& p) {
              scan.level("V_CE_sat", p.V_CE_sat);
              scan.divisor("R_CE_sat", p.R_CE_sat, "give a positive on-resistance");
              scan.level("V_T", p.V_T);
              scan.level("kappa", p.kappa);
            },
            [&](const VcvsParams& p) { scan.level("gain", p.gain); },
            [&](const SaturableInductorParams& p) {
              scan.level("L_0", p.L_0);
              scan.level("I_sat", p.I_sat);
              scan.level("L_residual", p.L_residual);
              // Zero is finite and passes level, so it needs its own check.
              if (p.I_sat == 0.0) scan.clause("I_sat = 0 makes the inductance law infinite; give a positive saturation current");
            },
        },
        record);
  }
  for (const TransformerCoupling& c : pool.transformer_couplings()) {
    ValueScan scan(branch_label(graph, c.primary_branch) + "/" + branch_label(graph, c.secondary_branch),
                   clauses);
    scan.level("L_p", c.L_p);
    scan.level("L_s", c.L_s);
    scan.level("k", c.k);
    // Repeats the mutual_inductance formula, k clamped to [0, 1] times sqrt(L_p·L_s), and flags
    // 2M/dt when it overflows at step h.
    if (companions && std::isfinite(c.L_p) && std::isfinite(c.L_s) && std::isfinite(c.k) &&
        !std::isfinite(2.0 * std::clamp(c.k, 0.0, 1.0) * std::sqrt(c.L_p * c.L_s) / h)) {
      scan.clause("the mutual inductance gives an infinite companion term 2M/dt at dt = " + fmt(h));
    }
  }
  return join(clauses, "; ");
}

std::string describe_singular_system(const topology::Graph& graph, const DevicePool& pool,
                                     const sparse::SparseMatrix& M) {
  const Eigen::Index n = M.rows();
  // A non-square or empty matrix gets no diagnosis.
  if (n == 0 || M.cols() != n) return {};

  // An unknown that no equation mentions (an empty column) is undetermined
  // whatever the rest of the circuit does.
  std::vector<Eigen::Index> empty;
  for (Eigen::Index j = 0; j < n; ++j) {
    bool any = false;
    // Explicitly stored zeros count as absent, so a column holding only zeros is empty.
    for (sparse::SparseMatrix::InnerIterator it(M, j); it; ++it) any = any || it.value() != 0.0;
    if (!any) empty.push_back(j);
  }
  // Empty columns settle the diagnosis on their own; the SVD runs only when there are none.
  if (!empty.empty()) return explain_undetermined(graph, pool, empty);
  // Beyond 300 unknowns no dense diagnosis is attempted, and the result is empty.
  if (n > kMaxDenseDiagnosis) return {};

  // Otherwise the right singular vector of the smallest singular value is
  // the direction along which the solution is free: a floating group of
  // nodes moves together, a loop of sources circulates a current.
  const Eigen::MatrixXd dense = Eigen::MatrixXd(M);
  // A NaN or infinite entry makes the SVD meaningless, so nothing is reported.
  if (!dense.allFinite()) return {};
  Eigen::BDCSVD<Eigen::MatrixXd> svd(dense, Eigen::ComputeFullV);
  // Eigen orders singular values from largest to smallest, so the last column of V belongs to the
  // smallest one.
  const Eigen::VectorXd v = svd.matrixV().col(n - 1);
  const double largest = v.cwiseAbs().maxCoeff();
  std::vector<Eigen::Index> involved;
  for (Eigen::Index i = 0; i < n; ++i) {
    // With v = (0.7, 0.7, 0.1), the threshold is 0.21 and only the first two entries are listed.
    if (std::abs(v[i]) >= kNullShare * largest) involved.push_back(i);
  }
  return explain_undetermined(graph, pool, involved);
}

std::string describe_non_finite_system(const topology::Graph& graph, const DevicePool& pool,
                                       const sparse::SparseMatrix& M, const sparse::Vector& b) {
  std::vector<Eigen::Index> rows;
  auto note = [&rows](Eigen::Index r) {
    // Records each row once, in the order it is first found.
    if (std::find(rows.begin(), rows.end(), r) == rows.end()) rows.push_back(r);
  };
  // Walks every stored entry column by column; any value that is not finite marks its row.
  for (Eigen::Index j = 0; j < M.outerSize(); ++j) {
    for (sparse::SparseMatrix::InnerIterator it(M, j); it; ++it) {
      if (!std::isfinite(it.value())) note(it.row());
    }
  }
  for (Eigen::Index i = 0; i < b.size(); ++i) {
    if (!std::isfinite(b[i])) note(i);
  }
  // If every entry is finite, the result is an empty string.
  if (rows.empty()) return {};
  return "non-finite entries in the equations of " + list_labels(graph, pool, rows);
}

}  // namespace zerkol::pwl
