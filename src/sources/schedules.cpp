#include "zerkol/sources/schedules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "zerkol/sources/carrier.h"

namespace zerkol::sources {

using topology::SwitchStateMask;

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kTwoPiOver3 = 2.0943951023931953;
constexpr double kFourPiOver3 = 4.1887902047863905;

// Turns switch `idx` ON. An index the mask does not hold (>= its size, which
// is at most 64) is dropped rather than shifted out of the word.
inline void switch_on(SwitchStateMask& mask, std::uint64_t idx) {
  if (idx < mask.size()) mask.set_bits(mask.bits() | (std::uint64_t{1} << idx));
}

inline void apply_pair_rule(SwitchStateMask& mask, double r, double hs_end, double ls_start, double ls_end,
                            std::uint64_t hs_idx, std::uint64_t ls_idx) {
  switch (pair_conduction(r, hs_end, ls_start, ls_end)) {
    case PairConduction::HighSide:
      switch_on(mask, hs_idx);
      break;
    case PairConduction::LowSide:
      switch_on(mask, ls_idx);
      break;
    case PairConduction::Neither:
      break;
  }
}

// Sine reference -> duty; over-modulation saturates at 0 and 1.
inline double spwm_duty(double m) {
  if (m < -1.0) return 0.0;
  if (m > 1.0) return 1.0;
  return 0.5 + 0.5 * m;
}

// Nominal edges of a duty in [0, 1] on the symmetric triangle: the high side
// conducts over [on, off), centred in the carrier period.
inline double triangle_on_edge(double duty, double period) { return 0.5 * period - 0.5 * duty * period; }
inline double triangle_off_edge(double duty, double period) { return 0.5 * period + 0.5 * duty * period; }

// The pair on the triangle carrier, dead intervals before both nominal edges:
// [on - d, on) before the high side turns on and [off - d, off) after it
// turns off. The low side's pulse [off, P + on - d) runs into the next
// period; its part in this period is [off, P) and [0, on - d), or only
// [off, P + on - d) when on < d. Upper bounds strict, lower inclusive.
inline void apply_triangle_pair(SwitchStateMask& mask, double r, double duty, double period, double d,
                                std::uint64_t hs_idx, std::uint64_t ls_idx) {
  const double on = triangle_on_edge(duty, period);
  const double off = triangle_off_edge(duty, period);
  if (on <= r && r < off - d) {
    switch_on(mask, hs_idx);
  } else if (off <= r ? r < period + on - d : r < on - d) {
    switch_on(mask, ls_idx);
  }
}

inline void apply_modulated_pair(SwitchStateMask& mask, double r, double duty, double period, double d,
                                 std::uint64_t hs_idx, std::uint64_t ls_idx, CarrierShape carrier) {
  if (carrier == CarrierShape::Triangle) {
    apply_triangle_pair(mask, r, duty, period, d, hs_idx, ls_idx);
    return;
  }
  const double on_edge = duty * period;
  apply_pair_rule(mask, r, on_edge - d, on_edge, period - d, hs_idx, ls_idx);
}

// ------------------------------------------------------------------- edges
// Each schedule reports the instants at which its mask may change (next_edge,
// callbacks.h): the candidates below include every real edge and possibly
// instants at which nothing changes (a saturated duty, a zero dead time),
// which cost the engine a needless split and nothing else.

constexpr double kNever = std::numeric_limits<double>::infinity();

NextEdgeFn no_edges() {
  return [](double) { return kNever; };
}

// Smallest instant after t among delay + k*period + offset over whole k, for
// offsets within a period of 0. The four periods around t absorb the
// rounding of the division.
template <std::size_t N>
double next_periodic_edge(double t, double delay, double period, const std::array<double, N>& offsets) {
  const double k0 = std::floor((t - delay) / period);
  if (!std::isfinite(k0)) return kNever;
  double best = kNever;
  for (double k = k0 - 1.0; k <= k0 + 2.0; k += 1.0) {
    const double start = delay + k * period;
    for (const double offset : offsets) {
      const double c = start + offset;
      if (c > t && c < best) best = c;
    }
  }
  return best;
}

// Edges of the fixed-duty pair rule: the carrier start and the three bounds.
NextEdgeFn pair_rule_edges(double period, double delay, double hs_end, double ls_start, double ls_end) {
  const std::array<double, 4> offsets{0.0, hs_end, ls_start, ls_end};
  return [=](double t) { return next_periodic_edge(t, delay, period, offsets); };
}

// One pair driven by a sine reference: its duty at c is
// clamp(offset + scale*(m*sin(omega*c + phase)), 0, 1).
struct ReferencePair {
  double phase;
  double scale;
  double offset;
};

// Naturally sampled sine PWM: the instants at which the carrier position
// reaches an edge of the pair rule whose place follows the duty at that
// instant. On the sawtooth, in each carrier period: its start, its end less
// the dead time (fixed), and duty(t)*P - d and duty(t)*P. On the triangle:
// on(t) - d, on(t), off(t) - d and off(t), with on/off = P/2 -/+ duty(t)*P/2,
// and P + on(t) - d where the low side's pulse ends in the period after its
// start. Each moving edge solves c = start + base + slope*duty(c)*P + offset,
// a contraction while the reference moves slower than the carrier
// (|scale*M*omega*P| < 0.5, and |slope| <= 1); its iteration converges to
// the rounding of c in a few passes.
struct SineReferenceEdges {
  double period;
  double delay;
  double d;
  double omega;
  double m;
  std::array<ReferencePair, 3> pairs;
  int num_pairs;
  CarrierShape carrier;

  double duty(const ReferencePair& pair, double c) const {
    return std::clamp(pair.offset + pair.scale * (m * std::sin(omega * c + pair.phase)), 0.0, 1.0);
  }

  // The solution in [start, start + period) of
  // c = start + base + slope*duty(c)*period + offset; kNever when it lies
  // outside. The sawtooth's (base 0, slope 1) adds to start in the order
  // its edges have always been computed; the triangle's position in the
  // period is formed first, so that a saturated duty's edge at the period's
  // start (P/2 - P/2) is the start itself, not a rounding before it.
  double crossing(double start, const ReferencePair& pair, double base, double slope, double offset) const {
    auto position = [&](double c) { return base + slope * duty(pair, c) * period + offset; };
    auto target = [&](double c) {
      return carrier == CarrierShape::Sawtooth ? start + duty(pair, c) * period + offset : start + position(c);
    };
    double c = target(start + 0.5 * period);
    for (int pass = 0; pass < 64; ++pass) {
      const double next = target(c);
      const bool settled = std::abs(next - c) <= 1e-12 * period;
      c = next;
      if (settled) break;
    }
    if (carrier == CarrierShape::Triangle) {
      const double r = position(c);
      return r >= 0.0 && r < period ? c : kNever;
    }
    return c >= start && c < start + period ? c : kNever;
  }

  double operator()(double t) const {
    const double k0 = std::floor((t - delay) / period);
    if (!std::isfinite(k0)) return kNever;
    double best = kNever;
    auto consider = [&](double c) {
      if (c > t && c < best) best = c;
    };
    if (carrier == CarrierShape::Sawtooth) {
      for (double k = k0 - 1.0; k <= k0 + 2.0; k += 1.0) {
        const double start = delay + k * period;
        consider(start);
        consider(start + period - d);
      }
    }
    const double half = 0.5 * period;
    // A period's crossings lie inside it: only the period holding t has
    // some after t, and its neighbours only when the division rounded t
    // into the wrong one.
    for (double k = k0 - 1.0; k <= k0 + 1.0; k += 1.0) {
      const double start = delay + k * period;
      if (!(start < best && start + period > t)) continue;
      for (int j = 0; j < num_pairs; ++j) {
        const ReferencePair& pair = pairs[static_cast<std::size_t>(j)];
        if (carrier == CarrierShape::Sawtooth) {
          consider(crossing(start, pair, 0.0, 1.0, -d));
          if (d != 0.0) consider(crossing(start, pair, 0.0, 1.0, 0.0));
          continue;
        }
        for (const double slope : {-0.5, 0.5}) {
          consider(crossing(start, pair, half, slope, -d));
          if (d != 0.0) consider(crossing(start, pair, half, slope, 0.0));
        }
        if (d != 0.0) consider(crossing(start, pair, period + half, -0.5, -d));
      }
    }
    return best;
  }
};

// The sine reference's edges, or none known (empty: the engine bisects)
// when the reference is too fast for the iteration to contract.
NextEdgeFn sine_reference_edges(double period, double delay, double d, double omega, double m,
                                std::array<ReferencePair, 3> pairs, int num_pairs, CarrierShape carrier) {
  for (int j = 0; j < num_pairs; ++j) {
    if (!(std::abs(pairs[static_cast<std::size_t>(j)].scale * m * omega * period) < 0.5)) return {};
  }
  return SineReferenceEdges{period, delay, d, omega, m, pairs, num_pairs, carrier};
}

// The instants after t at which m*sin(omega*c + phase) equals one of
// `levels`: the two roots per reference period of sin = level/m, in closed
// form. A level the reference never reaches gives none.
NextEdgeFn sine_level_edges(double omega, double m, double phase, std::array<double, 3> levels) {
  if (!(omega != 0.0 && m != 0.0 && std::isfinite(omega) && std::isfinite(m))) return no_edges();
  const double period = kTwoPi / std::abs(omega);
  std::array<std::array<double, 2>, 3> roots{};  // delays of the two root families per level
  std::size_t count = 0;
  for (const double level : levels) {
    const double s = level / m;
    if (!(std::abs(s) <= 1.0)) continue;
    const double a = std::asin(s);
    roots[count++] = {(a - phase) / omega, (0.5 * kTwoPi - a - phase) / omega};
  }
  return [=](double t) {
    double best = kNever;
    for (std::size_t j = 0; j < count; ++j) {
      for (const double delay : roots[j]) {
        best = std::min(best, next_periodic_edge(t, delay, period, std::array<double, 1>{0.0}));
      }
    }
    return best;
  };
}

// Small enough to live inside the std::function itself.
SwitchScheduleFn all_off(std::uint64_t num_switches) {
  return TimeOnlySchedule{[num_switches](double) { return SwitchStateMask(num_switches); }, no_edges()};
}

inline std::uint64_t low_bits(std::uint64_t n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

}  // namespace

CarrierShape carrier_shape(std::string_view name, std::string_view operation) {
  if (name == "sawtooth") return CarrierShape::Sawtooth;
  if (name == "triangle") return CarrierShape::Triangle;
  throw std::invalid_argument(std::string(operation) + ": carrier must be \"sawtooth\" or \"triangle\", not \"" +
                              std::string(name) + "\"");
}

SwitchScheduleFn make_pwm_switch_fn(double frequency, double duty, std::uint64_t switch_idx,
                                    std::uint64_t num_switches, double phase) {
  if (!(frequency > 0.0)) return all_off(num_switches);
  const double period = 1.0 / frequency;
  return TimeOnlySchedule{[period, duty, switch_idx, num_switches, phase](double t) {
    SwitchStateMask mask(num_switches);
    double f = carrier_remainder((t - phase) / period, 1.0);
    if (f < 0.0) f += 1.0;
    if (f < duty) switch_on(mask, switch_idx);
    return mask;
  },
                          duty > 0.0 && duty < 1.0 ? pair_rule_edges(period, phase, duty * period, 0.0, 0.0)
                                                   : no_edges()};
}

SwitchScheduleFn make_dead_time_pwm_pair_fn(double frequency, double duty, std::uint64_t hs_switch_idx,
                                            std::uint64_t ls_switch_idx, std::uint64_t num_switches,
                                            double dead_time, double phase) {
  if (!(frequency > 0.0)) return all_off(num_switches);
  const double period = 1.0 / frequency;
  const double d = effective_dead_time(period, dead_time);
  const double hs_end = duty * period - d;
  const double ls_start = duty * period;
  const double ls_end = period - d;
  return TimeOnlySchedule{[=](double t) {
    SwitchStateMask mask(num_switches);
    const double r = carrier_position(t, phase, period);
    apply_pair_rule(mask, r, hs_end, ls_start, ls_end, hs_switch_idx, ls_switch_idx);
    return mask;
  },
                          pair_rule_edges(period, phase, hs_end, ls_start, ls_end)};
}

SwitchScheduleFn make_spwm_pair_fn(double carrier_frequency, double modulation_frequency,
                                   double modulation_index, std::uint64_t hs_switch_idx,
                                   std::uint64_t ls_switch_idx, std::uint64_t num_switches, double dead_time,
                                   double carrier_phase, double modulation_phase, CarrierShape carrier) {
  if (!(carrier_frequency > 0.0)) return all_off(num_switches);
  const double carrier_period = 1.0 / carrier_frequency;
  const double omega = kTwoPi * modulation_frequency;
  const double d = effective_dead_time(carrier_period, dead_time);
  return TimeOnlySchedule{[=](double t) {
    SwitchStateMask mask(num_switches);
    // Naturally sampled: the reference is re-evaluated at every call.
    const double duty = spwm_duty(modulation_index * std::sin(omega * t + modulation_phase));
    const double r = carrier_position(t, carrier_phase, carrier_period);
    apply_modulated_pair(mask, r, duty, carrier_period, d, hs_switch_idx, ls_switch_idx, carrier);
    return mask;
  },
                          sine_reference_edges(carrier_period, carrier_phase, d, omega, modulation_index,
                                               {ReferencePair{modulation_phase, 0.5, 0.5}, {}, {}}, 1, carrier)};
}

SwitchScheduleFn make_three_phase_spwm_fn(double carrier_frequency, double modulation_frequency,
                                          double modulation_index, const ThreePhaseLegIndices& legs,
                                          std::uint64_t num_switches, double dead_time, double modulation_phase,
                                          double carrier_phase, CarrierShape carrier) {
  if (!(carrier_frequency > 0.0)) return all_off(num_switches);
  const double carrier_period = 1.0 / carrier_frequency;
  const double omega = kTwoPi * modulation_frequency;
  const double d = effective_dead_time(carrier_period, dead_time);
  return TimeOnlySchedule{[=](double t) {
    SwitchStateMask mask(num_switches);
    const double r = carrier_position(t, carrier_phase, carrier_period);
    const double theta = omega * t + modulation_phase;
    const double m = modulation_index;
    apply_modulated_pair(mask, r, spwm_duty(m * std::sin(theta)), carrier_period, d, legs.hs_a, legs.ls_a,
                         carrier);
    apply_modulated_pair(mask, r, spwm_duty(m * std::sin(theta - kTwoPiOver3)), carrier_period, d, legs.hs_b,
                         legs.ls_b, carrier);
    apply_modulated_pair(mask, r, spwm_duty(m * std::sin(theta - kFourPiOver3)), carrier_period, d, legs.hs_c,
                         legs.ls_c, carrier);
    return mask;
  },
                          sine_reference_edges(carrier_period, carrier_phase, d, omega, modulation_index,
                                               {ReferencePair{modulation_phase, 0.5, 0.5},
                                                ReferencePair{modulation_phase - kTwoPiOver3, 0.5, 0.5},
                                                ReferencePair{modulation_phase - kFourPiOver3, 0.5, 0.5}},
                                               3, carrier)};
}

SwitchScheduleFn make_phase_shift_full_bridge_fn(double switching_frequency, double phase_shift,
                                                 std::uint64_t leg_a_hs_idx, std::uint64_t leg_a_ls_idx,
                                                 std::uint64_t leg_b_hs_idx, std::uint64_t leg_b_ls_idx,
                                                 std::uint64_t num_switches, double dead_time,
                                                 double carrier_phase) {
  if (!(switching_frequency > 0.0)) return all_off(num_switches);
  const double period = 1.0 / switching_frequency;
  const double d = effective_dead_time(period, dead_time);
  const double hs_end = period / 2.0 - d;
  const double ls_start = period / 2.0;
  const double ls_end = period - d;
  // Leg B lags leg A by the shift taken into [0, 2*pi), as a carrier delay.
  double shift = std::fmod(phase_shift, kTwoPi);
  if (shift < 0.0) shift += kTwoPi;
  const double leg_b_delay = carrier_phase + shift * period / kTwoPi;
  return TimeOnlySchedule{[=](double t) {
    SwitchStateMask mask(num_switches);
    const double r_a = carrier_position(t, carrier_phase, period);
    apply_pair_rule(mask, r_a, hs_end, ls_start, ls_end, leg_a_hs_idx, leg_a_ls_idx);
    const double r_b = carrier_position(t, leg_b_delay, period);
    apply_pair_rule(mask, r_b, hs_end, ls_start, ls_end, leg_b_hs_idx, leg_b_ls_idx);
    return mask;
  },
                          [leg_a = pair_rule_edges(period, carrier_phase, hs_end, ls_start, ls_end),
                           leg_b = pair_rule_edges(period, leg_b_delay, hs_end, ls_start, ls_end)](double t) {
                            return std::min(leg_a(t), leg_b(t));
                          }};
}

SwitchScheduleFn make_combined_switch_fn(std::uint64_t num_switches, std::vector<SwitchScheduleFn> fns) {
  const bool time_only = std::all_of(fns.begin(), fns.end(), [](const SwitchScheduleFn& fn) {
    return !fn || time_only_schedule(fn) != nullptr;
  });
  // The union's edges are the earliest of the parts'; one part without known
  // edges leaves the union without.
  std::vector<NextEdgeFn> part_edges;
  for (const SwitchScheduleFn& fn : fns) {
    if (!fn) continue;
    const NextEdgeFn* edges = schedule_next_edge(fn);
    if (edges == nullptr) {
      part_edges.clear();
      part_edges.push_back({});
      break;
    }
    part_edges.push_back(*edges);
  }
  NextEdgeFn edges;
  if (part_edges.empty()) {
    edges = no_edges();
  } else if (part_edges.front()) {
    edges = [part_edges = std::move(part_edges)](double t) {
      double best = kNever;
      for (const NextEdgeFn& part : part_edges) best = std::min(best, part(t));
      return best;
    };
  }
  SwitchScheduleFn combined = [num_switches, fns = std::move(fns)](double t) {
    SwitchStateMask mask(num_switches);
    std::uint64_t word = 0;
    for (const SwitchScheduleFn& fn : fns) {
      if (!fn) continue;
      const SwitchStateMask sub = fn(t);
      word |= sub.bits() & low_bits(std::min<std::uint64_t>(num_switches, sub.size()));
    }
    mask.set_bits(word);
    return mask;
  };
  if (time_only) return TimeOnlySchedule{std::move(combined), std::move(edges)};
  return combined;
}

namespace {

// The pair rule for a duty that may saturate: at 0 or 1 the low or the high
// side conducts all period, with no edge and so no dead interval.
inline void apply_saturating_pair(SwitchStateMask& mask, double r, double duty, double period, double d,
                                  std::uint64_t hs_idx, std::uint64_t ls_idx, CarrierShape carrier) {
  if (duty >= 1.0) {
    switch_on(mask, hs_idx);
  } else if (duty <= 0.0) {
    switch_on(mask, ls_idx);
  } else {
    apply_modulated_pair(mask, r, duty, period, d, hs_idx, ls_idx, carrier);
  }
}

// The NPC leg's two pairs are sine-reference pairs of duty m and 1 + m; a
// pair also changes when its duty enters or leaves saturation (it then drops
// its dead interval), at the instants m = -1, 0 and 1.
NextEdgeFn npc_leg_edges(double period, double delay, double d, double omega, double m, double phase,
                         CarrierShape shape) {
  NextEdgeFn carrier = sine_reference_edges(
      period, delay, d, omega, m, {ReferencePair{phase, 1.0, 0.0}, ReferencePair{phase, 1.0, 1.0}, {}}, 2, shape);
  if (!carrier) return {};
  return [carrier = std::move(carrier), saturation = sine_level_edges(omega, m, phase, {-1.0, 0.0, 1.0})](
             double t) { return std::min(carrier(t), saturation(t)); };
}

}  // namespace

SwitchScheduleFn make_npc_leg_spwm_fn(double carrier_frequency, double modulation_frequency,
                                      double modulation_index, std::uint64_t s1_idx, std::uint64_t s2_idx,
                                      std::uint64_t s3_idx, std::uint64_t s4_idx, std::uint64_t num_switches,
                                      double dead_time, double carrier_phase, double modulation_phase,
                                      CarrierShape carrier) {
  if (!(carrier_frequency > 0.0)) return all_off(num_switches);
  const double carrier_period = 1.0 / carrier_frequency;
  const double omega = kTwoPi * modulation_frequency;
  const double d = effective_dead_time(carrier_period, dead_time);
  return TimeOnlySchedule{[=](double t) {
    SwitchStateMask mask(num_switches);
    const double m = modulation_index * std::sin(omega * t + modulation_phase);
    const double r = carrier_position(t, carrier_phase, carrier_period);
    if (std::isnan(m) || std::isnan(r)) return mask;
    // m against the upper carrier [0, 1] and against the lower one [-1, 0].
    apply_saturating_pair(mask, r, std::clamp(m, 0.0, 1.0), carrier_period, d, s1_idx, s3_idx, carrier);
    apply_saturating_pair(mask, r, std::clamp(m + 1.0, 0.0, 1.0), carrier_period, d, s2_idx, s4_idx, carrier);
    return mask;
  },
                          npc_leg_edges(carrier_period, carrier_phase, d, omega, modulation_index,
                                        modulation_phase, carrier)};
}

}  // namespace zerkol::sources
