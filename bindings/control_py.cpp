// Switch schedules (names 14-20) and the control API (names 27-42): the
// standalone control blocks, CxxInputRef, CxxBlockChain and
// make_chain_switch_fn.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings.h"
#include "native_callables.h"
#include "zerkol/blockchain/block_chain.h"
#include "zerkol/blockchain/blocks.h"
#include "zerkol/motors/motor_blocks.h"
#include "zerkol/sources/schedules.h"
#include "zerkol/switchgear/switchgear_blocks.h"
#include "zerkol/thermal/power_injection.h"

namespace zerkol::bindings {

namespace zbc = zerkol::blockchain;
using sources::ThreePhaseLegIndices;
using Index = std::uint64_t;  // switch indices and counts: negative ints fail conversion

namespace {

// Copies `v` into a newly allocated 1-D numpy array of v.size() doubles. No base object is given,
// so pybind11 copies from the pointer rather than viewing it, and the result stays valid after the
// chain's vectors grow, are cleared or are destroyed. An empty vector yields a zero-length array.
py::array_t<double> numpy_copy(const std::vector<double>& v) {
  // The shape argument is a signed py::ssize_t, hence the cast from the vector's size_t.
  return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

// Turns a 2- or 3-element std::array into a std::tuple so the update bindings below return a
// Python tuple; pybind11's stl caster would turn the std::array itself into a list. N is deduced
// from the block's update result.
template <std::size_t N>
auto as_tuple(const std::array<double, N>& y) {
  // if constexpr keeps the three-element branch out of the N == 2 instantiation, where y[2] would
  // be out of range. Any other N takes the else branch, which reads only the first three elements.
  if constexpr (N == 2) {
    return std::make_tuple(y[0], y[1]);
  } else {
    return std::make_tuple(y[0], y[1], y[2]);
  }
}

// The Python object wrapping `chain` (the existing instance: a reference
// cast finds it rather than making a new wrapper).
py::object python_owner(const zbc::BlockChain& chain) {
  // The const_cast is only there because py::cast takes a mutable pointer. With the reference
  // policy Python gains no ownership. The handle returned is the keep-alive owner that the
  // bindings below pass to wrap_step_observer, wrap_b_extra_fn and wrap_schedule.
  return py::cast(const_cast<zbc::BlockChain*>(&chain), py::return_value_policy::reference);
}

// Packs the three mechanical parameters shared by add_dc_motor, add_pmsm and add_bldc into a
// motors::Mechanical, leaving every other member at its default.
motors::Mechanical mechanical(double J, double B, double T_load) {
  motors::Mechanical m;
  m.J = J;
  m.B = B;
  m.T_load = T_load;
  return m;  // no load-torque function, speed and angle 0
}

}  // namespace

// Registers the switch-schedule factories. Each binding forwards its arguments unchanged to the
// matching sources::make_* function and hands the result to wrap_schedule, so the parameters are
// fixed when the Python callable is built. Switch indices and counts are Index, so a negative
// Python int fails conversion before the lambda body runs.
void register_schedules(py::module_& m) {
  // The schedules are native callables: a run calls the kernel closure
  // directly, with no interpreter round trip per step.
  m.def(
      "make_pwm_switch_fn",
      [](double frequency, double duty, Index switch_idx, Index num_switches, double phase) {
        // Only `phase` has a default (0.0); frequency, duty, switch_idx and num_switches must be
        // given, positionally or by keyword.
        return wrap_schedule(sources::make_pwm_switch_fn(frequency, duty, switch_idx, num_switches, phase));
      },
      py::arg("frequency"), py::arg("duty"), py::arg("switch_idx"), py::arg("num_switches"), py::arg("phase") = 0.0,
      "Build a SwitchScheduleFn that toggles `switch_idx` ON during the first `duty \u00b7 T` fraction of each "
      "period (T = 1 / frequency) and OFF for the rest. All other switch bits stay OFF. Returns a Python callable "
      "usable as `switch_fn=` in run_transient.");

  // Same forwarding pattern as make_pwm_switch_fn, with a second index for the low-side device and
  // a required dead_time. phase again defaults to 0.0 and is the only defaulted argument.
  m.def(
      "make_dead_time_pwm_pair_fn",
      [](double frequency, double duty, Index hs_switch_idx, Index ls_switch_idx, Index num_switches,
         double dead_time, double phase) {
        return wrap_schedule(sources::make_dead_time_pwm_pair_fn(frequency, duty, hs_switch_idx, ls_switch_idx,
                                                                 num_switches, dead_time, phase));
      },
      py::arg("frequency"), py::arg("duty"), py::arg("hs_switch_idx"), py::arg("ls_switch_idx"),
      py::arg("num_switches"), py::arg("dead_time"), py::arg("phase") = 0.0,
      "Build a SwitchScheduleFn driving a complementary HS/LS half-bridge pair at `frequency` with `duty` and "
      "symmetric `dead_time` inserted at each commutation. Shoot-through is prevented by construction (HS and LS "
      "are never both ON). Other switch bits stay OFF.");

  // The carrier name is converted by sources::carrier_shape while the call's arguments are
  // evaluated, before make_spwm_pair_fn itself runs; carrier_shape also receives this binding's
  // Python name. Here carrier_phase comes before modulation_phase, the reverse of
  // make_three_phase_spwm_fn, so positional callers must check which binding they call.
  m.def(
      "make_spwm_pair_fn",
      [](double carrier_frequency, double modulation_frequency, double modulation_index, Index hs_switch_idx,
         Index ls_switch_idx, Index num_switches, double dead_time, double carrier_phase, double modulation_phase,
         const std::string& carrier) {
        return wrap_schedule(sources::make_spwm_pair_fn(
            carrier_frequency, modulation_frequency, modulation_index, hs_switch_idx, ls_switch_idx, num_switches,
            dead_time, carrier_phase, modulation_phase, sources::carrier_shape(carrier, "make_spwm_pair_fn")));
      },
      py::arg("carrier_frequency"), py::arg("modulation_frequency"), py::arg("modulation_index"),
      py::arg("hs_switch_idx"), py::arg("ls_switch_idx"), py::arg("num_switches"), py::arg("dead_time"),
      py::arg("carrier_phase") = 0.0, py::arg("modulation_phase") = 0.0, py::arg("carrier") = "sawtooth",
      "Build a SwitchScheduleFn driving a HS/LS half-bridge with naturally-sampled SPWM: instantaneous duty = 0.5 "
      "+ 0.5\u00b7M\u00b7sin(2\u03c0\u00b7f_mod\u00b7t + \u03c6_mod). Symmetric `dead_time` is inserted at each "
      "commutation; shoot-through is impossible by construction.");

  {
    // Plain index struct exposed with a keyword constructor and read-write fields. A value can be
    // edited in Python after construction and then passed as `legs` to make_three_phase_spwm_fn.
    py::class_<ThreePhaseLegIndices>(m, "ThreePhaseLegIndices",
                                     "Switch-index assignment for the 6 power devices of a 3-phase 2-level VSI. "
                                     "Caller must add the switches in the same order to the CircuitBuilder.")
        .def(py::init([](Index hs_a, Index ls_a, Index hs_b, Index ls_b, Index hs_c, Index ls_c) {
               // Brace initialisation fills the members in declaration order. This argument order
               // must therefore match the order in which ThreePhaseLegIndices declares hs_a
               // through ls_c, or devices are silently swapped.
               return ThreePhaseLegIndices{hs_a, ls_a, hs_b, ls_b, hs_c, ls_c};
             }),
             py::arg("hs_a"), py::arg("ls_a"), py::arg("hs_b"), py::arg("ls_b"), py::arg("hs_c"), py::arg("ls_c"))
        .def_readwrite("hs_a", &ThreePhaseLegIndices::hs_a)
        .def_readwrite("ls_a", &ThreePhaseLegIndices::ls_a)
        .def_readwrite("hs_b", &ThreePhaseLegIndices::hs_b)
        .def_readwrite("ls_b", &ThreePhaseLegIndices::ls_b)
        .def_readwrite("hs_c", &ThreePhaseLegIndices::hs_c)
        .def_readwrite("ls_c", &ThreePhaseLegIndices::ls_c);
  }

  // Accepts any list of callables, native schedules from this module and arbitrary Python
  // functions alike, and builds one composite whose sub-schedules keep the list order.
  m.def(
      "make_combined_switch_fn",
      [](Index num_switches, const std::vector<py::object>& fns) {
        // Native sub-schedules are unwrapped (their owners retained, since
        // the composite outlives this call); any other callable is called
        // through the interpreter, taking the lock for each call.
        std::vector<SwitchScheduleFn> subs;
        subs.reserve(fns.size());
        for (const py::object& fn : fns) subs.push_back(to_switch_fn(fn, /*retain_owner=*/true));
        return wrap_schedule(sources::make_combined_switch_fn(num_switches, std::move(subs)));
      },
      py::arg("num_switches"), py::arg("fns"),
      "Compose multiple SwitchScheduleFn callbacks into a single one whose mask is the bitwise OR of all "
      "sub-masks. Useful for combining e.g. a primary-side PWM helper with a sync-rectifier helper where each "
      "drives different switch indices.");

  // The two legs are given as four separate indices rather than a struct like
  // ThreePhaseLegIndices. phase_shift is in radians per the docstring, and dead_time and
  // carrier_phase are forwarded as given; only carrier_phase has a default.
  m.def(
      "make_phase_shift_full_bridge_fn",
      [](double switching_frequency, double phase_shift, Index leg_a_hs_idx, Index leg_a_ls_idx, Index leg_b_hs_idx,
         Index leg_b_ls_idx, Index num_switches, double dead_time, double carrier_phase) {
        return wrap_schedule(sources::make_phase_shift_full_bridge_fn(switching_frequency, phase_shift,
                                                                      leg_a_hs_idx, leg_a_ls_idx, leg_b_hs_idx,
                                                                      leg_b_ls_idx, num_switches, dead_time,
                                                                      carrier_phase));
      },
      py::arg("switching_frequency"), py::arg("phase_shift"), py::arg("leg_a_hs_idx"), py::arg("leg_a_ls_idx"),
      py::arg("leg_b_hs_idx"), py::arg("leg_b_ls_idx"), py::arg("num_switches"), py::arg("dead_time"),
      py::arg("carrier_phase") = 0.0,
      "Build a SwitchScheduleFn driving a phase-shift full-bridge: two HS/LS half-bridge legs at 50 %% duty each, "
      "with leg B lagging leg A by `phase_shift` radians. \u03c6=0 \u2192 synchronous (no power); \u03c6=\u03c0 "
      "\u2192 anti-phase (full \u00b1V_bus square wave on v_AB). Used by ZVS full-bridge, DAB, and resonant LLC "
      "converters.");

  // legs is taken by const reference from the Python ThreePhaseLegIndices object. Here
  // modulation_phase precedes carrier_phase in both the C++ parameters and the Python keywords,
  // the opposite of make_spwm_pair_fn and make_npc_leg_spwm_fn, so a positional call copied from
  // those would swap the two phases.
  m.def(
      "make_three_phase_spwm_fn",
      [](double carrier_frequency, double modulation_frequency, double modulation_index,
         const ThreePhaseLegIndices& legs, Index num_switches, double dead_time, double modulation_phase,
         double carrier_phase, const std::string& carrier) {
        return wrap_schedule(sources::make_three_phase_spwm_fn(
            carrier_frequency, modulation_frequency, modulation_index, legs, num_switches, dead_time,
            modulation_phase, carrier_phase, sources::carrier_shape(carrier, "make_three_phase_spwm_fn")));
      },
      py::arg("carrier_frequency"), py::arg("modulation_frequency"), py::arg("modulation_index"), py::arg("legs"),
      py::arg("num_switches"), py::arg("dead_time"), py::arg("modulation_phase") = 0.0,
      py::arg("carrier_phase") = 0.0, py::arg("carrier") = "sawtooth",
      "Build a SwitchScheduleFn driving a 3-phase 2-level VSI with SPWM: common carrier, sine modulation "
      "references at 0\u00b0/-120\u00b0/-240\u00b0 on legs A/B/C, symmetric dead-time. Shoot-through prevented "
      "on every leg by construction.");
}

// Registers the standalone control blocks, CxxInputRef, CxxBlockChain and make_chain_switch_fn.
// Each standalone block is default-constructed and then configured through its read-write fields
// before update is called; fields that are not exposed stay at their C++ defaults. Each class sits
// in its own brace scope so the local alias B can be reused.
void register_control(py::module_& m) {
  {
    // k is the only exposed field; set it before calling update with the single input x.
    py::class_<zbc::Gain>(m, "CxxGain", "C++ Gain block.")
        .def(py::init<>())
        .def_readwrite("k", &zbc::Gain::k)
        .def("reset", &zbc::Gain::reset)
        .def("update", &zbc::Gain::update, py::arg("x"));
  }
  {
    // No fields are exposed; update takes its two operands as a and b.
    py::class_<zbc::Subtract>(m, "CxxSubtract", "C++ Subtract block.")
        .def(py::init<>())
        .def("reset", &zbc::Subtract::reset)
        .def("update", &zbc::Subtract::update, py::arg("a"), py::arg("b"));
  }
  {
    using B = zbc::FirstOrderLowPass;
    // Besides tau, the output y is writable, so the filter state can be seeded or inspected
    // between update calls. The step length dt is passed on every call rather than stored.
    py::class_<B>(m, "CxxFirstOrderLowPass", "C++ first-order IIR low-pass filter.")
        .def(py::init<>())
        .def_readwrite("tau", &B::tau, "Time constant, in seconds.")
        .def_readwrite("y", &B::y)
        .def("reset", &B::reset)
        .def("update", &B::update, py::arg("input_value"), py::arg("dt"),
             "One filter step of `dt` seconds; returns the output.");
  }
  {
    using B = zbc::PIController;
    // integral and prev_error are the controller's running state and are exposed read-write, so a
    // caller can seed them before the first update or inspect them after each one. output_min and
    // output_max are the clamp bounds the docstring refers to.
    py::class_<B>(m, "CxxPIController", "C++ PI controller with anti-windup (trapezoidal integration).")
        .def(py::init<>())
        .def_readwrite("Kp", &B::Kp)
        .def_readwrite("Ki", &B::Ki)
        .def_readwrite("output_min", &B::output_min)
        .def_readwrite("output_max", &B::output_max)
        .def_readwrite("integral", &B::integral)
        .def_readwrite("prev_error", &B::prev_error)
        .def("reset", &B::reset)
        .def("update", &B::update, py::arg("setpoint"), py::arg("measured"), py::arg("dt"),
             "One controller step of `dt` seconds; returns the clamped output.");
  }
  {
    // The integral, previous measurement, filtered derivative and first-call
    // flag stay internal.
    using B = zbc::PIDController;
    // Unlike CxxPIController, no state field is writable here, so from Python the hidden state can
    // only be changed through reset and update.
    py::class_<B>(m, "CxxPIDController", "C++ PID controller with anti-windup + derivative filter.")
        .def(py::init<>())
        .def_readwrite("Kp", &B::Kp)
        .def_readwrite("Ki", &B::Ki)
        .def_readwrite("Kd", &B::Kd)
        .def_readwrite("tau_d", &B::tau_d, "Time constant of the derivative filter, in seconds (0: unfiltered).")
        .def_readwrite("output_min", &B::output_min)
        .def_readwrite("output_max", &B::output_max)
        .def("reset", &B::reset)
        .def("update", &B::update, py::arg("setpoint"), py::arg("measured"), py::arg("dt"),
             "One controller step of `dt` seconds; returns the clamped output.");
  }
  {
    using B = zbc::PwmGenerator;
    // Only frequency and phase are stored; duty and t come with each call, so the caller supplies
    // the time base. Worked case from the phase docstring: frequency 10000 Hz with phase 0.25
    // advances the carrier by 0.25 / 10000 = 25 µs.
    py::class_<B>(m, "CxxPwmGenerator", "C++ PWM generator (sawtooth comparator, 0/1 output).")
        .def(py::init<>())
        .def_readwrite("frequency", &B::frequency, "Carrier frequency, in hertz.")
        .def_readwrite("phase", &B::phase,
                       "Carrier advance as a fraction of a period (0.25 = a quarter period): neither seconds nor "
                       "radians.")
        .def("reset", &B::reset)
        .def("update", &B::update, py::arg("duty"), py::arg("t"),
             "1.0 while the sawtooth carrier at time `t` (seconds) is below `duty` (a fraction of the period), "
             "else 0.0.");
  }
  {
    using B = zbc::Limiter;
    // min_v and max_v are the read-write bounds of the clamp described in the class docstring;
    // update takes the single input x.
    py::class_<B>(m, "CxxLimiter", "C++ hard-clamp limiter.")
        .def(py::init<>())
        .def_readwrite("min_v", &B::min_v)
        .def_readwrite("max_v", &B::max_v)
        .def("reset", &B::reset)
        .def("update", &B::update, py::arg("x"));
  }
  {
    using B = zbc::Integrator;
    // y is the running state and is writable, so a starting value can be set before the first
    // update. output_min and output_max bound it, and the step length dt is supplied per call.
    py::class_<B>(m, "CxxIntegrator", "C++ integrator with clamp.")
        .def(py::init<>())
        .def_readwrite("gain", &B::gain)
        .def_readwrite("output_min", &B::output_min)
        .def_readwrite("output_max", &B::output_max)
        .def_readwrite("y", &B::y)
        .def("reset", &B::reset)
        .def("update", &B::update, py::arg("x"), py::arg("dt"),
             "Integrates `x` over `dt` seconds (forward Euler); returns the clamped output.");
  }
  {
    using B = zbc::ClarkeTransform;
    // update is wrapped so the block's std::array result reaches Python as a tuple. The lambda
    // takes the block by const reference, so update must be callable on a const block. The
    // parameter is named bb only to avoid shadowing b, while the Python keyword stays `b`.
    py::class_<B>(m, "CxxClarkeTransform", "C++ Clarke transform (abc \u2192 \u03b1\u03b20).")
        .def(py::init<>())
        .def("reset", &B::reset)
        .def("update", [](const B& b, double a, double bb, double c) { return as_tuple(b.update(a, bb, c)); },
             py::arg("a"), py::arg("b"), py::arg("c"));
  }
  {
    using B = zbc::ParkTransform;
    // Same const, tuple-returning wrapper as the Clarke binding, here with two outputs.
    py::class_<B>(m, "CxxParkTransform", "C++ Park transform (\u03b1\u03b2 \u2192 dq).")
        .def(py::init<>())
        .def("reset", &B::reset)
        .def("update",
             [](const B& b, double alpha, double beta, double theta) { return as_tuple(b.update(alpha, beta, theta)); },
             py::arg("alpha"), py::arg("beta"), py::arg("theta"), "Returns (d, q); `theta` in radians.");
  }
  {
    using B = zbc::InverseParkTransform;
    // Same const, tuple-returning wrapper, taking d and q plus the angle and returning two values.
    py::class_<B>(m, "CxxInverseParkTransform", "C++ inverse Park transform (dq \u2192 \u03b1\u03b2).")
        .def(py::init<>())
        .def("reset", &B::reset)
        .def("update", [](const B& b, double d, double q, double theta) { return as_tuple(b.update(d, q, theta)); },
             py::arg("d"), py::arg("q"), py::arg("theta"), "Returns (alpha, beta); `theta` in radians.");
  }
  {
    using B = zbc::SpaceVectorModulator;
    // v_dc is the only exposed parameter; update returns the three duty cycles as a tuple, in the
    // order the C++ block produces them.
    py::class_<B>(m, "CxxSpaceVectorModulator",
                  "C++ centered space-vector modulator (\u03b1\u03b2 \u2192 3 duty cycles).")
        .def(py::init<>())
        .def_readwrite("v_dc", &B::v_dc)
        .def("reset", &B::reset)
        .def("update", [](const B& b, double v_alpha, double v_beta) { return as_tuple(b.update(v_alpha, v_beta)); },
             py::arg("v_alpha"), py::arg("v_beta"));
  }
  {
    using B = zbc::PLL;
    // Unlike the transform bindings, this lambda takes the block by non-const reference because
    // update changes the block's state. theta, omega and integral are writable, so the loop can
    // start from a chosen angle and frequency instead of the defaults.
    py::class_<B>(m, "CxxPLL", "C++ phase-locked loop on \u03b1\u03b2 (cross-product PD + PI on q).")
        .def(py::init<>())
        .def_readwrite("f_nominal", &B::f_nominal)
        .def_readwrite("Kp", &B::Kp)
        .def_readwrite("Ki", &B::Ki)
        .def_readwrite("theta", &B::theta, "Angle of the estimated frame, in radians.")
        .def_readwrite("omega", &B::omega, "Angular frequency of the estimated frame, in rad/s.")
        .def_readwrite("integral", &B::integral)
        .def("reset", &B::reset)
        .def("update",
             [](B& b, double v_alpha, double v_beta, double dt) { return as_tuple(b.update(v_alpha, v_beta, dt)); },
             py::arg("v_alpha"), py::arg("v_beta"), py::arg("dt"),
             "One step of `dt` seconds; returns (theta in radians, omega in rad/s, freq in Hz).");
  }

  {
    using zbc::InputRef;
    // Instances come only from the factories: no constructor is bound.
    py::class_<InputRef>(m, "CxxInputRef", "Where to read a block input each step.")
        .def_static("const_value", &InputRef::const_value, py::arg("v"))
        .def_static("channel", &InputRef::channel, py::arg("name"))
        .def_static("node", &InputRef::node, py::arg("name"))
        .def_static("node_idx", &InputRef::node_idx, py::arg("idx"),
                    "Build a pre-resolved Node InputRef \u2014 skips name lookup.")
        .def_static("time", &InputRef::time)
        .def_static("dt", &InputRef::dt);
  }

  {
    using zbc::BlockChain;
    using zbc::InputRef;
    // Defaults that are InputRefs render as the call that builds them.
    const auto const_zero = [](const char* name) {
      // Builds a keyword default of InputRef::const_value(0.0) whose signature text reads
      // CxxInputRef.const_value(0.0). The default is converted to a Python object once, when the
      // binding is registered, and that one object serves every call that omits the argument; it
      // is used for add_sum's c and add_inverse_clarke's zero.
      return py::arg_v(name, InputRef::const_value(0.0), "CxxInputRef.const_value(0.0)");
    };
    // Blocks are appended by the add_* methods, which take InputRefs for inputs and channel names
    // for outputs. Free functions such as thermal::add_thermal_power_injection_to_chain are bound
    // as methods, so their first parameter receives the chain. add_sum and add_pwm_generator put
    // required arguments after defaulted ones, so they are normally called by keyword.
    // get_channel_history and get_recording_times return copies, not views.
    py::class_<BlockChain>(m, "CxxBlockChain",
                           "C++ block chain executor. Build via add_<block>(...) methods, bind nodes, then pass "
                           "make_step_observer(dt) to simulate().")
        .def(py::init<>())
        .def("size", &BlockChain::size)
        .def("reset", &BlockChain::reset)
        .def("get_channel", &BlockChain::get_channel, py::arg("name"))
        .def("set_channel", &BlockChain::set_channel, py::arg("name"), py::arg("value"))
        .def(
            "bind_nodes",
            [](BlockChain& chain, const py::object& node_id_of) { chain.bind_nodes(to_node_resolver(node_id_of)); },
            py::arg("node_id_of"), "Resolve every InputRef::Node by calling node_id_of(name).")
        // Keep alive: the observer, the b_extra function and the chain switch
        // function refer to the chain without owning it; each Python callable
        // holds the CxxBlockChain object, so dropping the chain never leaves
        // them dangling.
        .def(
            "make_step_observer",
            [](BlockChain& self, double dt) {
              // A run that calls this observer steps the chain: it claims the chain.
              return wrap_step_observer(self.make_step_observer(dt), python_owner(self), &self.use);
            },
            py::arg("dt"),
            "Return a step_observer(t, x) callable that the kernel uses to invoke the chain each step.")
        .def(
            "make_b_extra_fn",
            [](BlockChain& self, std::int32_t state_size) {
              // Unlike make_step_observer, only the Python owner is passed to the wrapper, not the
              // chain's `use` member. state_size is a signed 32-bit int, so Python values outside
              // that range fail conversion.
              return wrap_b_extra_fn(self.make_b_extra_fn(state_size), python_owner(self));
            },
            py::arg("state_size"),
            "Return a b_extra_fn(t) callable for run_transient. Use together with make_step_observer when the "
            "chain has motor blocks that inject back-EMF / current values per step.")
        .def("record_channel", &BlockChain::record_channel, py::arg("name"), py::arg("reserve_n") = 0,
             "Register a channel name for per-step logging. After simulate() returns, fetch the trace via "
             "get_channel_history(name).")
        .def(
            "get_channel_history",
            [](const BlockChain& chain, const std::string& name) { return numpy_copy(chain.get_channel_history(name)); },
            py::arg("name"),
            "Return the recorded history of `name` as a 1-D numpy array. Returns an empty array if the channel "
            "wasn't registered via record_channel().")
        .def(
            "get_recording_times",
            [](const BlockChain& chain) { return numpy_copy(chain.get_recording_times()); },
            "Return the parallel time vector \u2014 one entry per recorded step. Same length as each channel "
            "history.")
        .def("clear_recordings", &BlockChain::clear_recordings,
             "Clear all recorded histories (keeps the registered names). Call between simulations to get a fresh "
             "trace.")
        .def(
            "set_b_extra", &BlockChain::set_b_extra,
            py::arg("idx"), py::arg("value"),
            "Diagnostic \u2014 directly set a b_extra entry. Most users should add motor blocks instead.")
        // Control blocks: parameters, then inputs, then output channels.
        .def("add_gain", &BlockChain::add_gain, py::arg("k"), py::arg("x"), py::arg("output"))
        .def("add_subtract", &BlockChain::add_subtract, py::arg("a"), py::arg("b"), py::arg("output"))
        // Required arguments after defaulted ones: pass them by keyword, or
        // give every argument positionally.
        .def("add_sum", &BlockChain::add_sum, py::arg("w0") = 1.0, py::arg("w1") = 1.0, py::arg("w2") = 0.0,
             py::arg("a"), py::arg("b"), const_zero("c"), py::arg("output"))
        .def("add_math_block", &BlockChain::add_math_block, py::arg("op"), py::arg("a"), py::arg("b"),
             py::arg("output"))
        .def("add_pi_controller", &BlockChain::add_pi_controller, py::arg("Kp"), py::arg("Ki"), py::arg("output_min"),
             py::arg("output_max"), py::arg("setpoint"), py::arg("measured"), py::arg("dt"), py::arg("output"))
        .def("add_pid_controller", &BlockChain::add_pid_controller, py::arg("Kp"), py::arg("Ki"), py::arg("Kd"),
             py::arg("tau_d"), py::arg("output_min"), py::arg("output_max"), py::arg("setpoint"),
             py::arg("measured"), py::arg("dt"), py::arg("output"))
        .def("add_first_order_lpf", &BlockChain::add_first_order_lpf, py::arg("tau"), py::arg("input_value"),
             py::arg("dt"), py::arg("output"))
        .def("add_integrator", &BlockChain::add_integrator, py::arg("gain"), py::arg("output_min"),
             py::arg("output_max"), py::arg("x"), py::arg("dt"), py::arg("output"))
        .def("add_differentiator", &BlockChain::add_differentiator, py::arg("filter_alpha"), py::arg("x"),
             py::arg("dt"), py::arg("output"))
        .def("add_limiter", &BlockChain::add_limiter, py::arg("min_v"), py::arg("max_v"), py::arg("x"),
             py::arg("output"))
        .def("add_moving_average", &BlockChain::add_moving_average, py::arg("window"), py::arg("x"),
             py::arg("output"))
        // Beyond the plain generator: a dead time (seconds) and a complementary
        // output channel for the low side (empty: none).
        .def("add_pwm_generator", &BlockChain::add_pwm_generator, py::arg("frequency"), py::arg("phase") = 0.0,
             py::arg("duty"), py::arg("t"), py::arg("output"), py::arg("dead_time") = 0.0,
             py::arg("complementary_output") = "")
        .def("add_svm", &BlockChain::add_svm, py::arg("v_dc"), py::arg("v_alpha"), py::arg("v_beta"),
             py::arg("output_a"), py::arg("output_b"), py::arg("output_c"))
        .def("add_clarke", &BlockChain::add_clarke, py::arg("a"), py::arg("b"), py::arg("c"), py::arg("output_alpha"),
             py::arg("output_beta"), py::arg("output_zero"))
        .def("add_inverse_clarke", &BlockChain::add_inverse_clarke, py::arg("alpha"), py::arg("beta"),
             const_zero("zero"), py::arg("output_a"), py::arg("output_b"), py::arg("output_c"))
        .def("add_park", &BlockChain::add_park, py::arg("alpha"), py::arg("beta"), py::arg("theta"),
             py::arg("output_d"), py::arg("output_q"))
        .def("add_inverse_park", &BlockChain::add_inverse_park, py::arg("d"), py::arg("q"), py::arg("theta"),
             py::arg("output_alpha"), py::arg("output_beta"))
        .def("add_pll", &BlockChain::add_pll, py::arg("f_nominal"), py::arg("Kp"), py::arg("Ki"), py::arg("v_alpha"),
             py::arg("v_beta"), py::arg("dt"), py::arg("output_theta"), py::arg("output_omega"),
             py::arg("output_freq"))
        // Plant blocks.
        .def(
            "add_dc_motor",
            [](BlockChain& chain, double J, double B, double T_load, double R_a, double L_a, double Ke, double Kt,
               int armature_branch_var_idx, int bemf_source_idx, std::string omega_channel,
               std::string theta_channel) {
              // The index arguments are plain int, not Index, so negative values pass conversion
              // here and are forwarded as given. The two channel names are taken by value and
              // moved into add_dc_motor_to_chain.
              motors::add_dc_motor_to_chain(chain, mechanical(J, B, T_load), R_a, L_a, Ke, Kt,
                                            armature_branch_var_idx, bemf_source_idx, std::move(omega_channel),
                                            std::move(theta_channel));
            },
            py::arg("J"), py::arg("B"), py::arg("T_load"), py::arg("R_a"), py::arg("L_a"), py::arg("Ke"),
            py::arg("Kt"), py::arg("armature_branch_var_idx"), py::arg("bemf_source_idx"), py::arg("omega_channel"),
            py::arg("theta_channel"))
        .def(
            "add_pmsm",
            [](BlockChain& chain, double J, double B, double T_load, double R_s, double L_s, double psi_pm,
               int pole_pairs, std::array<int, 3> phase_inductor_idx, std::array<int, 3> bemf_source_idx,
               std::string omega_channel, std::string theta_channel) {
              // add_pmsm and add_bldc call the same C++ function and differ only in the
              // ThreePhaseBemfShape passed, Sinusoidal here. Each std::array<int, 3> accepts a
              // Python sequence of exactly three ints; any other length fails argument conversion.
              motors::add_three_phase_motor_to_chain(chain, mechanical(J, B, T_load), R_s, L_s, psi_pm, pole_pairs,
                                                     motors::ThreePhaseBemfShape::Sinusoidal, phase_inductor_idx,
                                                     bemf_source_idx, std::move(omega_channel),
                                                     std::move(theta_channel));
            },
            py::arg("J"), py::arg("B"), py::arg("T_load"), py::arg("R_s"), py::arg("L_s"), py::arg("psi_pm"),
            py::arg("pole_pairs"), py::arg("phase_inductor_idx"), py::arg("bemf_source_idx"),
            py::arg("omega_channel"), py::arg("theta_channel"))
        .def(
            "add_bldc",
            [](BlockChain& chain, double J, double B, double T_load, double R_s, double L_s, double psi_pm,
               int pole_pairs, std::array<int, 3> phase_inductor_idx, std::array<int, 3> bemf_source_idx,
               std::string omega_channel, std::string theta_channel) {
              // Identical to add_pmsm except for the Trapezoidal back-EMF shape. A change to one
              // lambda's parameters must be made in the other too, or the two bindings drift
              // apart.
              motors::add_three_phase_motor_to_chain(chain, mechanical(J, B, T_load), R_s, L_s, psi_pm, pole_pairs,
                                                     motors::ThreePhaseBemfShape::Trapezoidal, phase_inductor_idx,
                                                     bemf_source_idx, std::move(omega_channel),
                                                     std::move(theta_channel));
            },
            py::arg("J"), py::arg("B"), py::arg("T_load"), py::arg("R_s"), py::arg("L_s"), py::arg("psi_pm"),
            py::arg("pole_pairs"), py::arg("phase_inductor_idx"), py::arg("bemf_source_idx"),
            py::arg("omega_channel"), py::arg("theta_channel"))
        .def("add_thermal_power_injection", &thermal::add_thermal_power_injection_to_chain, py::arg("P_ref"),
             py::arg("junction_node_idx"), py::arg("power_channel") = "",
             "Inject the dissipated power into the junction node's b_extra row. P_ref can be a Const, Channel, or "
             "Node InputRef. Optionally writes the value to `power_channel` for downstream logging / averaging.")
        .def("add_resistive_power_injection", &thermal::add_resistive_power_injection_to_chain, py::arg("R_ohm"),
             py::arg("i_ref"), py::arg("junction_node_idx"), py::arg("power_channel") = "",
             "Convenience: P = R\u00b7I\u00b2 with single current input. Typical use is a MOSFET conduction loss "
             "(R = R_DS_ON, i = inductor branch current).")
        .def("add_thyristor", &switchgear::add_thyristor_to_chain, py::arg("gate"), py::arg("current"),
             py::arg("output_channel"), py::arg("i_holding") = 0.0,
             "Gate-triggered latching switch. Sets output_channel to 1.0 when latched ON, 0.0 otherwise. Latches "
             "ON when gate > 0.5; latches OFF when |current| < i_holding.")
        .def("add_fuse", &switchgear::add_fuse_to_chain, py::arg("current"), py::arg("i2t_threshold"),
             py::arg("output_channel"), py::arg("initial_intact") = true,
             "Thermal I\u00b2t fuse. Integrates i\u00b2\u00b7dt; opens irreversibly when the integral exceeds "
             "i2t_threshold (A\u00b2\u00b7s). output_channel: 1.0 intact, 0.0 blown.");
  }

  // mapping is converted from a Python list of (str, int) pairs and moved into the schedule. The
  // switch index in each pair is a signed 32-bit int, while num_switches is an unsigned Index.
  // Because a bit turns ON only when its channel is strictly above 0.5, 1.0/0.0 channels such as
  // add_thyristor and add_fuse outputs map directly.
  m.def(
      "make_chain_switch_fn",
      [](const zbc::BlockChain& chain, Index num_switches,
         std::vector<std::pair<std::string, std::int32_t>> mapping) {
        // Keep alive: the schedule refers to the chain; the callable holds it.
        return wrap_schedule(zbc::make_chain_switch_fn(chain, num_switches, std::move(mapping)),
                             python_owner(chain));
      },
      py::arg("chain"), py::arg("num_switches"), py::arg("mapping"),
      "Build a switch_fn(t) that sets bit `idx` ON when `chain.channels[channel_name] > 0.5`. `mapping` is a list "
      "of (channel_name, switch_idx) pairs.");
}

// Registers the three-level neutral-point-clamped leg schedule, using the same forwarding and
// wrap_schedule pattern as register_schedules.
void register_more_schedules(py::module_& m) {
  m.def(
      "make_npc_leg_spwm_fn",
      [](double carrier_frequency, double modulation_frequency, double modulation_index, Index s1_idx, Index s2_idx,
         Index s3_idx, Index s4_idx, Index num_switches, double dead_time, double carrier_phase,
         double modulation_phase, const std::string& carrier) {
        // One leg takes four indices; a full three-phase inverter is three of these schedules
        // joined with make_combined_switch_fn, each leg given its own four indices. carrier_phase
        // precedes modulation_phase, as in make_spwm_pair_fn, and the carrier name goes through
        // carrier_shape with this binding's name.
        return wrap_schedule(sources::make_npc_leg_spwm_fn(
            carrier_frequency, modulation_frequency, modulation_index, s1_idx, s2_idx, s3_idx, s4_idx, num_switches,
            dead_time, carrier_phase, modulation_phase, sources::carrier_shape(carrier, "make_npc_leg_spwm_fn")));
      },
      py::arg("carrier_frequency"), py::arg("modulation_frequency"), py::arg("modulation_index"), py::arg("s1_idx"),
      py::arg("s2_idx"), py::arg("s3_idx"), py::arg("s4_idx"), py::arg("num_switches"), py::arg("dead_time"),
      py::arg("carrier_phase") = 0.0, py::arg("modulation_phase") = 0.0, py::arg("carrier") = "sawtooth",
      "Build a SwitchScheduleFn driving one leg of a three-level neutral-point-clamped inverter with level-shifted "
      "sine PWM: the reference M\u00b7sin(2\u03c0\u00b7f_mod\u00b7t + \u03c6_mod) against an upper carrier on [0, 1] "
      "for the pair s1 (outer top) / s3 (inner bottom) and a lower carrier on [-1, 0] for the pair s2 (inner top) "
      "/ s4 (outer bottom). Symmetric `dead_time` is inserted at each commutation of a pair; combine three legs "
      "with make_combined_switch_fn. Both carriers are sawtooths (`carrier=\"sawtooth\"`) or symmetric triangles "
      "in phase (`carrier=\"triangle\"`).");
}

}  // namespace zerkol::bindings
