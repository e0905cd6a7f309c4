#include "zerkol/sources/schedules.h"

#include <algorithm>
#include <cmath>
#include <utility>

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

// Position of t inside a carrier of period P delayed by `delay` seconds, in
// [0, P). The C remainder keeps the dividend's sign, so negative positions
// wrap into the previous period. NaN when t or the delay is not finite; the
// comparisons of the pair rule are then all false and every switch stays OFF.
inline double carrier_position(double t, double delay, double period) {
  double r = std::fmod(t - delay, period);
  if (r < 0.0) r += period;
  return r;
}

// Dead time never exceeds half a period; negative or NaN means none.
inline double effective_dead_time(double period, double dead_time) {
  if (!(dead_time > 0.0)) return 0.0;
  const double d = std::min(period / 2.0, dead_time);
  return d > 0.0 ? d : 0.0;
}

// Complementary pair within one carrier period. Both dead intervals precede
// the nominal edges: [hs_end, ls_start) after the high side turns off and
// [ls_end, P) before the next period, so the two devices never conduct
// together. Upper bounds strict, ls_start inclusive.
inline void apply_pair_rule(SwitchStateMask& mask, double r, double hs_end, double ls_start, double ls_end,
                            std::uint64_t hs_idx, std::uint64_t ls_idx) {
  if (r < hs_end) {
    switch_on(mask, hs_idx);
  } else if (ls_start <= r && r < ls_end) {
    switch_on(mask, ls_idx);
  }
}

// Sine reference -> duty; over-modulation saturates at 0 and 1.
inline double spwm_duty(double m) {
  if (m < -1.0) return 0.0;
  if (m > 1.0) return 1.0;
  return 0.5 + 0.5 * m;
}

inline void apply_modulated_pair(SwitchStateMask& mask, double r, double duty, double period, double d,
                                 std::uint64_t hs_idx, std::uint64_t ls_idx) {
  const double on_edge = duty * period;
  apply_pair_rule(mask, r, on_edge - d, on_edge, period - d, hs_idx, ls_idx);
}

// Small enough to live inside the std::function itself.
SwitchScheduleFn all_off(std::uint64_t num_switches) {
  return TimeOnlySchedule{[num_switches](double) { return SwitchStateMask(num_switches); }};
}

inline std::uint64_t low_bits(std::uint64_t n) {
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

}  // namespace

SwitchScheduleFn make_pwm_switch_fn(double frequency, double duty, std::uint64_t switch_idx,
                                    std::uint64_t num_switches, double phase) {
  if (!(frequency > 0.0)) return all_off(num_switches);
  const double period = 1.0 / frequency;
  return TimeOnlySchedule{[period, duty, switch_idx, num_switches, phase](double t) {
    SwitchStateMask mask(num_switches);
    double f = std::fmod((t - phase) / period, 1.0);
    if (f < 0.0) f += 1.0;
    if (f < duty) switch_on(mask, switch_idx);
    return mask;
  }};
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
  }};
}

SwitchScheduleFn make_spwm_pair_fn(double carrier_frequency, double modulation_frequency,
                                   double modulation_index, std::uint64_t hs_switch_idx,
                                   std::uint64_t ls_switch_idx, std::uint64_t num_switches, double dead_time,
                                   double carrier_phase, double modulation_phase) {
  if (!(carrier_frequency > 0.0)) return all_off(num_switches);
  const double carrier_period = 1.0 / carrier_frequency;
  const double omega = kTwoPi * modulation_frequency;
  const double d = effective_dead_time(carrier_period, dead_time);
  return TimeOnlySchedule{[=](double t) {
    SwitchStateMask mask(num_switches);
    // Naturally sampled: the reference is re-evaluated at every call.
    const double duty = spwm_duty(modulation_index * std::sin(omega * t + modulation_phase));
    const double r = carrier_position(t, carrier_phase, carrier_period);
    apply_modulated_pair(mask, r, duty, carrier_period, d, hs_switch_idx, ls_switch_idx);
    return mask;
  }};
}

SwitchScheduleFn make_three_phase_spwm_fn(double carrier_frequency, double modulation_frequency,
                                          double modulation_index, const ThreePhaseLegIndices& legs,
                                          std::uint64_t num_switches, double dead_time, double modulation_phase,
                                          double carrier_phase) {
  if (!(carrier_frequency > 0.0)) return all_off(num_switches);
  const double carrier_period = 1.0 / carrier_frequency;
  const double omega = kTwoPi * modulation_frequency;
  const double d = effective_dead_time(carrier_period, dead_time);
  return TimeOnlySchedule{[=](double t) {
    SwitchStateMask mask(num_switches);
    const double r = carrier_position(t, carrier_phase, carrier_period);
    const double theta = omega * t + modulation_phase;
    const double m = modulation_index;
    apply_modulated_pair(mask, r, spwm_duty(m * std::sin(theta)), carrier_period, d, legs.hs_a, legs.ls_a);
    apply_modulated_pair(mask, r, spwm_duty(m * std::sin(theta - kTwoPiOver3)), carrier_period, d, legs.hs_b,
                         legs.ls_b);
    apply_modulated_pair(mask, r, spwm_duty(m * std::sin(theta - kFourPiOver3)), carrier_period, d, legs.hs_c,
                         legs.ls_c);
    return mask;
  }};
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
  }};
}

SwitchScheduleFn make_combined_switch_fn(std::uint64_t num_switches, std::vector<SwitchScheduleFn> fns) {
  const bool time_only = std::all_of(fns.begin(), fns.end(), [](const SwitchScheduleFn& fn) {
    return !fn || time_only_schedule(fn) != nullptr;
  });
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
  if (time_only) return TimeOnlySchedule{std::move(combined)};
  return combined;
}

namespace {

// The pair rule for a duty that may saturate: at 0 or 1 the low or the high
// side conducts all period, with no edge and so no dead interval.
inline void apply_saturating_pair(SwitchStateMask& mask, double r, double duty, double period, double d,
                                  std::uint64_t hs_idx, std::uint64_t ls_idx) {
  if (duty >= 1.0) {
    switch_on(mask, hs_idx);
  } else if (duty <= 0.0) {
    switch_on(mask, ls_idx);
  } else {
    apply_modulated_pair(mask, r, duty, period, d, hs_idx, ls_idx);
  }
}

}  // namespace

SwitchScheduleFn make_npc_leg_spwm_fn(double carrier_frequency, double modulation_frequency,
                                      double modulation_index, std::uint64_t s1_idx, std::uint64_t s2_idx,
                                      std::uint64_t s3_idx, std::uint64_t s4_idx, std::uint64_t num_switches,
                                      double dead_time, double carrier_phase, double modulation_phase) {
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
    apply_saturating_pair(mask, r, std::clamp(m, 0.0, 1.0), carrier_period, d, s1_idx, s3_idx);
    apply_saturating_pair(mask, r, std::clamp(m + 1.0, 0.0, 1.0), carrier_period, d, s2_idx, s4_idx);
    return mask;
  }};
}

}  // namespace zerkol::sources
