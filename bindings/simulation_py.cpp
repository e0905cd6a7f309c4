// Simulation API: PwlStateSpaceCache, SimulationOptions, CommutationEvent,
// SimulationResult (names 7-10), and the DC operating point: DCStrategy,
// compute_dc_op_with_strategy, compute_dc_op (names 22-24).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "bindings.h"
#include "conversions.h"
#include "zerkol/pwl/device_pool.h"
#include "zerkol/pwl/pwl_cache.h"
#include "kernel_call.h"
#include "zerkol/solver/dc_op.h"
#include "zerkol/solver/simulation_options.h"
#include "zerkol/topology/graph.h"
#include "zerkol/topology/switch_state_mask.h"
#include "zerkol/util/format.h"

namespace zerkol::bindings {

using pwl::DCStrategy;
using pwl::DevicePool;
using pwl::PwlStateSpaceCache;
using solver::CommutationEvent;
using solver::SimulationOptions;
using solver::SimulationResult;
using topology::Graph;
using topology::SwitchStateMask;

namespace {

// A read-only array over memory owned by `owner`, which the array keeps alive.
template <typename T>
py::array_t<T> read_only_view(std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides, const T* data,
                              const py::object& owner) {
  // With `owner` passed as the base, pybind11 does not copy: the array points straight at `data`
  // and holds a reference to `owner`, so the memory stays valid for as long as the array or any
  // slice of it lives.
  py::array_t<T> view(std::move(shape), std::move(strides), data, owner);
  // Clears NumPy's writeable flag on the new array, so an assignment through it from Python raises
  // instead of writing into memory that belongs to the result object.
  py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return view;
}

}  // namespace

// Each class is registered inside its own brace scope. Methods that return Python objects of these
// types rely on the registrations made here.
void register_simulation_types(py::module_& m) {
  {
    // In the keep_alive pairs, index 1 is the new cache and 2 and 3 are the graph and pool
    // arguments. Each stays alive until the cache is collected.
    py::class_<PwlStateSpaceCache>(
        m, "PwlStateSpaceCache",
        "PWL state-space cache. Pre-factors the MNA matrix for every reachable switch combination + dt.")
        // Keep alive: the cache refers to graph and pool without owning them.
        .def(py::init<const Graph&, const DevicePool&>(), py::arg("graph"), py::arg("pool"), py::keep_alive<1, 2>(),
             py::keep_alive<1, 3>())
        .def(
            "build",
            [](PwlStateSpaceCache& cache, double dt, std::optional<bool> lazy, std::int64_t max_segments,
               std::optional<bool> neighbour_updates) {
              // Checked before the cast below: a negative int64 converted to size_t would wrap to
              // a huge count. For example, -1 would become 2^64-1, a limit that is never reached.
              // std::invalid_argument reaches Python as ValueError.
              if (max_segments < 0) {
                throw std::invalid_argument("PwlStateSpaceCache.build: max_segments is " +
                                            std::to_string(max_segments) + "; pass 0 (no limit) or a positive count");
              }
              // With the lock held (a run on another thread must not meet a
              // half-built cache), but Ctrl-C ends an eager build of many
              // switch states.
              RunPoller poller;
              // The scope lives until the lambda returns, so the poller is in place for the whole
              // of cache.build and for the rethrow after it.
              const util::InterruptScope scope(poller);
              // The optional flags pass through unchanged, so None stays "not given" and the build
              // picks its own default. max_segments is known to be non-negative here, so 0 still
              // means no limit.
              cache.build(dt, lazy, static_cast<std::size_t>(max_segments), neighbour_updates);
              // Any interruption is raised only after cache.build has returned, so the exception
              // does not pass through the middle of the build.
              poller.rethrow_if_interrupted();
            },
            py::arg("dt") = 0.0, py::arg("lazy") = py::none(), py::arg("max_segments") = 0,
            py::arg("neighbour_updates") = py::none(),
            "Build the PWL cache eagerly. dt=0 means static-only (no trap companion). "
            "lazy=None builds every switch state now for circuits of at most 18 switches and lazily above that; "
            "lazy=True builds lazily at any size: build() only checks the circuit, and each switch state's "
            "segment is assembled and factorised the first time a run meets it, then kept; lazy=False always "
            "builds eagerly and refuses more than 18 switches. max_segments=0 keeps every segment built; a "
            "positive max_segments keeps at most that many, dropping the least recently used one before adding "
            "a new one (rebuilt if met again; results are unchanged). neighbour_updates (lazy builds): a switch "
            "state met for the first time is solved from the factors of a recently factorised state a few "
            "switches away plus a low-rank update, or factorised in that state's pivot order, while that is "
            "cheaper, so its solves differ from its own factorisation by rounding; None turns it on above 18 "
            "switches, where switch states rarely repeat. One cache serves one run at a time.")
        .def_property_readonly("dt", &PwlStateSpaceCache::dt,
                               "Step, in seconds, the segments were built for (0 before build).")
        .def_property_readonly("num_segments", &PwlStateSpaceCache::num_segments,
                               "Main (full-step) segments held now: every switch state after an eager build, "
                               "those met so far (less any dropped) after a lazy one.")
        .def_property_readonly("segments_updated", &PwlStateSpaceCache::segments_updated,
                               "Switch states met since build() that were solved from a neighbouring state's "
                               "factors plus a low-rank update (neighbour_updates), those factorised later because "
                               "they stayed in force included.")
        .def_property_readonly("substep_segments_built", &PwlStateSpaceCache::substep_segments_built,
                               "Segments for parts of a step (pieces of edge-timed steps, sub-steps) built since "
                               "build(), rebuilds of dropped ones included.");
  }

  {
    // Both constructors are exposed: the default one, and one that sets only the time window and
    // step. Every other field is then set by assignment, and valid() reports whether the
    // combination is usable.
    py::class_<SimulationOptions>(m, "SimulationOptions",
                                  "Inputs to run_transient: time window + dt + Newton / event-iteration knobs.")
        .def(py::init<>())
        .def(py::init<double, double, double>(), py::arg("t_start"), py::arg("t_end"), py::arg("dt"))
        .def_readwrite("t_start", &SimulationOptions::t_start, "Start of the time window, in seconds.")
        .def_readwrite("t_end", &SimulationOptions::t_end, "End of the time window, in seconds.")
        .def_readwrite("dt", &SimulationOptions::dt, "Fixed time step, in seconds.")
        .def_readwrite("max_event_iterations", &SimulationOptions::max_event_iterations)
        .def_readwrite("max_newton_iterations", &SimulationOptions::max_newton_iterations)
        .def_readwrite("tol_newton_dx", &SimulationOptions::tol_newton_dx)
        .def_readwrite("tol_newton_res", &SimulationOptions::tol_newton_res)
        .def_readwrite("enable_newton_line_search", &SimulationOptions::enable_newton_line_search)
        .def_readwrite("enable_newton_lm", &SimulationOptions::enable_newton_lm)
        .def_readwrite("enable_substep_state_correction", &SimulationOptions::enable_substep_state_correction)
        .def("valid", &SimulationOptions::valid)
        .def("expected_step_count", &SimulationOptions::expected_step_count)
        .def_readwrite("record_every", &SimulationOptions::record_every,
                       "Keep every k-th grid point (grid index divisible by k) of a run, plus its first and last "
                       "points; 1 keeps every point, 0 is not valid. event_iteration_count then sums the steps "
                       "since the previous kept point; commutation_events keeps every event.")
        .def_readwrite("enable_switching_damping", &SimulationOptions::enable_switching_damping,
                       "run_transient and run_transient_with_chain: integrate each step in which the switch "
                       "state changes (a schedule edge or a diode turning on or off) as two backward-Euler half "
                       "steps, so the circuit does not ring numerically after the event; the trapezoidal rule "
                       "resumes at the next step. Recorded points stay on the grid. Default False.")
        .def_readwrite("enable_diode_forward_drop", &SimulationOptions::enable_diode_forward_drop,
                       "Give every switched diode (add_diode, body diodes) its V_th as a forward voltage: a "
                       "conducting diode carries g_on*(v - V_th) and turns off when that current reaches zero; it "
                       "turns on at v >= V_th. Commutation events then mark the real turn-on and turn-off "
                       "instants. Default False (V_th is only a turn-on threshold).")
        .def_readwrite("enable_switch_edge_timing", &SimulationOptions::enable_switch_edge_timing,
                       "Integrate a step in which a switch changes state in sub-steps split at each switching "
                       "instant, so gate edges between grid points are not moved to the grid (the recorded points "
                       "stay on the grid). The module's schedules give their instants exactly; a Python schedule's "
                       "are found by bisection to within 1e-6 of a step, and its pulses shorter than a step are not "
                       "seen. After each edge the first eighth of a step (with damping, half a step) is taken as "
                       "backward-Euler half steps, so that a mode the edge makes stiff is damped instead of ringing. "
                       "Off by default: the mask at each grid point holds over the whole step.")
        .def_readwrite("enable_consistent_start", &SimulationOptions::enable_consistent_start,
                       "Take the first step (with edge timing, its first eighth) of a trapezoidal run as two "
                       "backward-Euler half steps, so that the capacitor currents and inductor voltages the "
                       "trapezoidal rule carries on with are those of the circuit at t_start instead of zero (a "
                       "current source charging a capacitor is exact from the first step). A run that continues a "
                       "carried state keeps its own. Default False.")
        .def_readwrite("max_abs_state", &SimulationOptions::max_abs_state,
                       "Bound on every entry of a recorded state, in volts or amperes: a run whose state exceeds "
                       "it stops with an error naming the time, the node voltage or branch current and its value "
                       "(a diverging run is not a result). Default inf (no bound); must not be NaN.");
  }

  {
    // No constructor: instances come only from the engines' results.
    py::class_<CommutationEvent>(m, "CommutationEvent", "Sub-step commutation timing event (V2.2 + V3).")
        .def_readonly("t_estimated", &CommutationEvent::t_estimated,
                      "Estimated commutation instant, in seconds, inside the step that recorded it.")
        .def_readonly("branch_id", &CommutationEvent::branch_id)
        .def_readonly("new_state", &CommutationEvent::new_state);
  }

  {
    // No constructor. Every read of a list attribute builds a new list of
    // copies; the states are new float64 arrays.
    py::class_<SimulationResult>(
        m, "SimulationResult",
        "Output of run_transient: parallel `times` and `states` arrays, plus event diagnostics.")
        .def_property_readonly(
            "times",
            [](const SimulationResult& r) {
              // A new list of Python floats is built on each access. A caller that reads `times`
              // inside a loop pays for a full copy every time; time_array avoids that.
              py::list out;
              for (double t : r.times) out.append(t);
              return out;
            },
            "Time of every recorded point, in seconds.")
        .def_property_readonly("states",
                               [](const SimulationResult& r) {
                                 // Each row becomes its own array.
                                 py::list out;
                                 // The row width is read once from the state table, so every row
                                 // array has the same length.
                                 const auto width = static_cast<py::ssize_t>(r.states.width());
                                 // No base object is given here, so pybind11 copies the `width`
                                 // doubles of each row into a new array. Unlike state_array, the
                                 // rows stay valid after the result is gone.
                                 for (const auto& x : r.states) out.append(py::array_t<double>(width, x.data()));
                                 return out;
                               })
        .def_property_readonly("event_iteration_count",
                               [](const SimulationResult& r) {
                                 // The unsigned 64-bit counts become Python ints, so large values
                                 // are not truncated.
                                 py::list out;
                                 // There is one count per recorded point, in recording order.
                                 for (std::uint64_t count : r.event_iteration_count) out.append(count);
                                 return out;
                               })
        .def_property_readonly("commutation_events",
                               [](const SimulationResult& r) {
                                 // The event list is rebuilt on every read, in the order the
                                 // engine stored the events.
                                 py::list out;
                                 // Each py::cast of a const reference makes a new CommutationEvent
                                 // Python object. Holding an event therefore does not keep the
                                 // result alive.
                                 for (const CommutationEvent& e : r.commutation_events) out.append(py::cast(e));
                                 return out;
                               })
        .def_property_readonly("num_steps", &SimulationResult::num_steps)
        // Keep alive: each array refers to the result's own buffers, which a
        // result never reallocates once returned, and holds the result.
        .def_property_readonly(
            "state_array",
            [](const py::object& self) {
              // self is kept as a py::object rather than taken as a C++ reference, because it must
              // also be passed as the owner that the view holds on to.
              const auto& r = self.cast<const SimulationResult&>();
              // rows is the number of recorded states; with the recorded-point rule this equals
              // the length of times.
              const auto rows = static_cast<py::ssize_t>(r.states.size());
              const auto width = static_cast<py::ssize_t>(r.states.width());
              // The row stride assumes the states lie row after row in one contiguous block. For
              // example, a width of 5 gives a row stride of 5*8 = 40 bytes and an element stride
              // of 8.
              const auto row_bytes = static_cast<py::ssize_t>(sizeof(double)) * width;
              // r.states.data() is the address of the first entry of the first row. The view
              // covers rows*width doubles from there.
              return read_only_view({rows, width}, {row_bytes, static_cast<py::ssize_t>(sizeof(double))},
                                    r.states.data(), self);
            },
            "The recorded states as one read-only float64 array of shape (num_steps, state size), row k the "
            "state at times[k]. It shares the result's memory (no copy) and keeps the result alive.")
        .def_property_readonly(
            "time_array",
            [](const py::object& self) {
              // The time view is one-dimensional, with an 8-byte stride over the contiguous times
              // vector.
              const auto& r = self.cast<const SimulationResult&>();
              return read_only_view({static_cast<py::ssize_t>(r.times.size())},
                                    {static_cast<py::ssize_t>(sizeof(double))}, r.times.data(), self);
            },
            "The recorded times as one read-only float64 array, shared with the result like state_array.")
        .def_property_readonly(
            "mask_array",
            [](const py::object& self) {
              // The masks are viewed as uint64 with an 8-byte stride, so bit i of entry k tells
              // whether switch i is on at recorded point k.
              const auto& r = self.cast<const SimulationResult&>();
              return read_only_view({static_cast<py::ssize_t>(r.masks.size())},
                                    {static_cast<py::ssize_t>(sizeof(std::uint64_t))}, r.masks.data(), self);
            },
            "The switch-state mask in force over the step that ends at each recorded point (for the first point, "
            "the one the run starts under), diodes included: a read-only uint64 array, bit i switch index i, "
            "shared with the result like state_array.")
        .def_property_readonly(
            "device_current_array",
            [](const py::object& self) {
              // The column count comes from device_current_branches, not from the state width.
              const auto& r = self.cast<const SimulationResult&>();
              const auto rows = static_cast<py::ssize_t>(r.device_currents.size());
              const auto width = static_cast<py::ssize_t>(r.device_current_branches.size());
              // When there are no rows or no device columns, a new empty array of shape (rows,
              // width) is returned, for example (n, 0). It is not tied to the result and is not
              // marked read-only.
              if (rows == 0 || width == 0) return py::array_t<double>(std::vector<py::ssize_t>{rows, width});
              // Otherwise the view uses a row stride of 8*width bytes, like state_array, over
              // device_currents stored row after row.
              return read_only_view({rows, width},
                                    {static_cast<py::ssize_t>(sizeof(double)) * width,
                                     static_cast<py::ssize_t>(sizeof(double))},
                                    r.device_currents.data(), self);
            },
            "Currents of the switching devices (every switch and switched diode, in switch-index order) and the "
            "capacitors (in branch order) at each recorded point, from each device's first terminal to its "
            "second, in amperes: a read-only float64 array of shape (num_steps, devices), shared with the result "
            "like state_array. A switch or diode carries g_on or g_off times its voltage as the mask had it (a "
            "conducting diode less its forward drop when the run gives diodes one); a capacitor the current the "
            "integration rule carries (0 at the start of a run from rest). device_current_branches names the "
            "branch of each column.")
        .def_property_readonly(
            "device_current_branches",
            [](const SimulationResult& r) { return std::vector<int>(r.device_current_branches); },
            "Branch id of each column of device_current_array.")
        .def_property_readonly(
            "switching_events",
            [](const SimulationResult& r) {
              // Events are turned into plain tuples, not bound objects, so each element is an
              // ordinary float, int or bool.
              py::list out;
              for (const auto& e : r.switching_events) {
                // The tuple order here fixes the field order that the docstring lists; changing
                // one means changing the other.
                out.append(py::make_tuple(e.t, e.branch_id, e.turn_on, e.by_schedule, e.v_blocking, e.i_conducting));
              }
              return out;
            },
            "Every turn-on and turn-off of a switching device, in the order met, as (t, branch_id, turn_on, "
            "by_schedule, v_blocking, i_conducting): a switch at a schedule edge (its exact instant with "
            "enable_switch_edge_timing, else the start of the grid step that takes the new mask), a diode at its "
            "commutation estimate; v_blocking is the device's voltage while it blocks (just before a turn-on, just "
            "after a turn-off), i_conducting its current while it conducts (just after a turn-on, just before a "
            "turn-off), each from its first terminal to its second.");
  }
}

// Registers the strategy enumeration first, because the default argument of
// compute_dc_op_with_strategy is a DCStrategy value and pybind11 converts defaults when the
// function is defined.
void register_dc(py::module_& m) {
  // An enumeration: the module-wide refusal of a bare __new__ leaves such types alone, so they
  // still unpickle through __new__ and __setstate__.
  py::enum_<DCStrategy>(m, "DCStrategy", "DC operating-point strategy selector.")
      .value("Naive", DCStrategy::Naive, "Single-shot compute_dc_op \u2014 fastest, fails on stiff problems.")
      .value("PseudoTransient", DCStrategy::PseudoTransient,
             "Modified Newton with dt regularisation \u2014 globally convergent.")
      .value("SourceStepping", DCStrategy::SourceStepping,
             "Source-amplitude homotopy from \u03b1=0 to \u03b1=1 in n_steps.")
      .value("Auto", DCStrategy::Auto, "Try naive \u2192 pseudo-trans \u2192 source-stepping in order.");

  // Both functions release the interpreter lock for the solve (the circuit
  // is claimed first, the mask copied); the result vector is moved into the
  // returned array, which owns it.
  m.def(
      "compute_dc_op_with_strategy",
      [](const Graph& graph, const DevicePool& pool, const SwitchStateMask& mask, DCStrategy strategy,
         double t_eval, double pt_dt_init, double pt_dt_max, std::uint64_t pt_max_iters, double pt_tol_res,
         std::uint64_t ss_n_steps) {
        // The flat keyword arguments are packed, in declaration order, into the two strategy
        // configs. Every strategy receives both configs, even the ones that do not use them.
        const pwl::PseudoTransientConfig pt{pt_dt_init, pt_dt_max, pt_max_iters, pt_tol_res};
        const pwl::SourceSteppingConfig ss{ss_n_steps};
        // The operation name given to KernelCall is the Python function's name, so errors raised
        // for this call name the function the user called.
        KernelCall call("compute_dc_op_with_strategy", graph, pool);
        // The solve reads this copy, so the caller's mask object can be changed on another thread
        // while the lock is released without affecting a solve already running.
        const SwitchStateMask mask_copy = mask;
        // The lambda captures by reference. That is fine because graph, pool, strategy and both
        // configs outlive call.run, which returns only after the solve.
        return numpy_from(call.run([&] {
          return pwl::compute_dc_op_with_strategy(graph, pool, mask_copy, strategy, t_eval, pt, ss);
        }));
      },
      py::arg("graph"), py::arg("pool"), py::arg("mask"), py::arg("strategy") = DCStrategy::Auto,
      py::arg("t_eval") = 0.0, py::arg("pt_dt_init") = 1.0, py::arg("pt_dt_max") = 1e10,
      py::arg("pt_max_iters") = 500, py::arg("pt_tol_res") = 1e-7, py::arg("ss_n_steps") = 10,
      "Compute the DC operating-point state vector with strategy selection. Returns a numpy array of length "
      "pool.state_size(graph).");

  m.def(
      "compute_dc_op",
      [](const Graph& graph, const DevicePool& pool, const SwitchStateMask& mask, double t_eval) {
        // Same pattern as the strategy variant: the circuit is claimed, the mask is copied, then
        // the solve runs through call.run.
        KernelCall call("compute_dc_op", graph, pool);
        const SwitchStateMask mask_copy = mask;
        // Calls the single-shot solver directly with no fallback. If it fails to converge, its
        // exception propagates out of call.run.
        return numpy_from(call.run([&] { return pwl::compute_dc_op(graph, pool, mask_copy, t_eval); }));
      },
      py::arg("graph"), py::arg("pool"), py::arg("mask"), py::arg("t_eval") = 0.0,
      "Naive single-shot DC operating-point solve. Returns a numpy array of length pool.state_size(graph). Use "
      "compute_dc_op_with_strategy(...) for stiff circuits.");
}

// Registers the CSV formatter, the only output helper here.
void register_output(py::module_& m) {
  // c_style together with forcecast makes pybind11 convert any numeric input to a C-contiguous
  // float64 array before the call. An int list such as [[1, 2], [3, 4]], a float32 array or a
  // Fortran-order array is accepted and copied, and data() is then row-major.
  m.def(
      "format_csv_rows",
      [](const py::array_t<double, py::array::c_style | py::array::forcecast>& rows, int precision) {
        // Only two-dimensional input is accepted. A 1-D array of n values is refused rather than
        // treated as one row or one column.
        if (rows.ndim() != 2) {
          throw std::invalid_argument("format_csv_rows: rows must be a two-dimensional array (one row per line), "
                                      "got " + std::to_string(rows.ndim()) + " dimensions");
        }
        // Declared outside the released-lock block so the formatted text survives the lock being
        // taken back.
        std::string text;
        {
          // The lock is released only while formatting. rows stays referenced by the call's
          // argument, so its buffer cannot be freed meanwhile.
          const ReleasedLock released;
          // shape(0) is the number of lines and shape(1) the number of values per line.
          util::format_csv_rows(rows.data(), static_cast<std::size_t>(rows.shape(0)),
                                static_cast<std::size_t>(rows.shape(1)), precision, text);
        }
        // Returned as bytes, with no decoding step. py::bytes copies the string, so `text` can be
        // destroyed afterwards.
        return py::bytes(text);
      },
      py::arg("rows"), py::arg("precision") = 9,
      "The rows of a two-dimensional array as CSV text (bytes): each value as printf's \"%.<precision>g\" "
      "prints it, separated by commas, each row ended by a newline. Raises ValueError for a precision outside "
      "1..17.");
}

}  // namespace zerkol::bindings
