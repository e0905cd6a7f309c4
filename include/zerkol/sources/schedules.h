#pragma once
// Built-in switch schedules: time -> SwitchStateMask closures for the usual
// converter topologies, evaluated in the kernel with no Python per step.
//
// Every generator captures its parameters by value and validates nothing at
// construction. The returned callable is pure (no state between calls),
// constant-time and allocation-free, and is marked as such (it holds a
// TimeOnlySchedule, callbacks.h), so the engines evaluate it once per step. Each call builds a mask of
// `num_switches` switches, so num_switches > 64 throws std::invalid_argument
// at every call (not at construction). A switch index at or above
// num_switches (64 included) names no bit of the mask and is ignored.
//
// Times, dead times and the carrier delays `phase` / `carrier_phase` are in
// seconds: the schedule at t is the undelayed schedule at t - phase.
// `modulation_phase` and `phase_shift` are in radians. A frequency <= 0
// yields a schedule that keeps every switch OFF.
//
// Switching instants: every generator here also reports the instants at
// which its mask may change (TimeOnlySchedule::next_edge), so switch-edge
// timing places its edges, pulses narrower than a step included, without
// bisecting: fixed-duty schedules in closed form, sine references by a
// fixed-point iteration on the carrier crossing (when the reference moves
// less than half as fast as the carrier; otherwise the engine bisects), and
// the NPC leg's entries into and exits from saturation in closed form.
// make_combined_switch_fn reports the earliest of its parts' instants when
// every part reports them.
//
// Carriers of the sine-PWM generators: a sawtooth (the high side turns on at
// the start of every carrier period, trailing-edge modulation) or a
// symmetric triangle (falling from its peak at the start of each carrier
// period to its valley at the middle and back; the high side is on where
// the duty exceeds it, a pulse centred in the period). Both keep the dead
// time before each nominal edge: the device that turns off does so d early,
// the one that turns on does so at the nominal edge.
#include <cstdint>
#include <string_view>
#include <vector>

#include "zerkol/solver/callbacks.h"

namespace zerkol::sources {

using SwitchScheduleFn = zerkol::SwitchScheduleFn;

enum class CarrierShape : std::uint8_t { Sawtooth, Triangle };

// "sawtooth" or "triangle"; any other name throws std::invalid_argument
// whose message begins with `operation`.
CarrierShape carrier_shape(std::string_view name, std::string_view operation);

// Switch indices of the six devices of a three-phase two-level inverter.
struct ThreePhaseLegIndices {
  std::uint64_t hs_a = 0;
  std::uint64_t ls_a = 0;
  std::uint64_t hs_b = 0;
  std::uint64_t ls_b = 0;
  std::uint64_t hs_c = 0;
  std::uint64_t ls_c = 0;
};

// One switch ON for the first `duty` fraction of every period, no dead time.
SwitchScheduleFn make_pwm_switch_fn(double frequency, double duty, std::uint64_t switch_idx,
                                    std::uint64_t num_switches, double phase = 0.0);

// Complementary half-bridge pair; the dead time precedes both nominal edges
// and is clamped to half a period.
SwitchScheduleFn make_dead_time_pwm_pair_fn(double frequency, double duty, std::uint64_t hs_switch_idx,
                                            std::uint64_t ls_switch_idx, std::uint64_t num_switches,
                                            double dead_time, double phase = 0.0);

// Half bridge with naturally sampled sine PWM:
// duty = 0.5 + 0.5*M*sin(2*pi*f_mod*t + modulation_phase), saturated to [0, 1].
SwitchScheduleFn make_spwm_pair_fn(double carrier_frequency, double modulation_frequency,
                                   double modulation_index, std::uint64_t hs_switch_idx,
                                   std::uint64_t ls_switch_idx, std::uint64_t num_switches, double dead_time,
                                   double carrier_phase = 0.0, double modulation_phase = 0.0,
                                   CarrierShape carrier = CarrierShape::Sawtooth);

// Three-phase inverter: one common carrier, references at 0, -120, -240
// degrees. Note the order of the two phases (modulation first).
SwitchScheduleFn make_three_phase_spwm_fn(double carrier_frequency, double modulation_frequency,
                                          double modulation_index, const ThreePhaseLegIndices& legs,
                                          std::uint64_t num_switches, double dead_time,
                                          double modulation_phase = 0.0, double carrier_phase = 0.0,
                                          CarrierShape carrier = CarrierShape::Sawtooth);

// Two 50 % legs, leg B lagging leg A by `phase_shift` radians (taken modulo 2*pi).
SwitchScheduleFn make_phase_shift_full_bridge_fn(double switching_frequency, double phase_shift,
                                                 std::uint64_t leg_a_hs_idx, std::uint64_t leg_a_ls_idx,
                                                 std::uint64_t leg_b_hs_idx, std::uint64_t leg_b_ls_idx,
                                                 std::uint64_t num_switches, double dead_time,
                                                 double carrier_phase = 0.0);

// Bitwise OR of the sub-schedules (empty entries skipped); bits of a sub-mask
// at or above num_switches are dropped. Errors of a sub-schedule propagate.
SwitchScheduleFn make_combined_switch_fn(std::uint64_t num_switches, std::vector<SwitchScheduleFn> fns);

// One leg of a three-level neutral-point-clamped inverter, level-shifted
// (in-phase disposition) sine PWM: the reference m = M*sin(2*pi*f_mod*t +
// modulation_phase) is compared with an upper carrier spanning [0, 1] and a
// lower one spanning [-1, 0], both of the given shape and in phase. Outer-top s1 and
// inner-bottom s3 form the upper complementary pair (s1 on for max(m, 0) of
// each carrier period), inner-top s2 and outer-bottom s4 the lower pair (s2
// on for 1 + min(m, 0)). Dead time as in the pair generators; a pair whose
// duty saturates keeps its device on all period, without dead time.
SwitchScheduleFn make_npc_leg_spwm_fn(double carrier_frequency, double modulation_frequency,
                                      double modulation_index, std::uint64_t s1_idx, std::uint64_t s2_idx,
                                      std::uint64_t s3_idx, std::uint64_t s4_idx, std::uint64_t num_switches,
                                      double dead_time, double carrier_phase = 0.0, double modulation_phase = 0.0,
                                      CarrierShape carrier = CarrierShape::Sawtooth);

}  // namespace zerkol::sources
