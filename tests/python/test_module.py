import glob
import os
import pickle
import re
import shutil
import subprocess
import sys
import sysconfig
import tomllib

import pytest

import _zerkol


def test_module_attributes():
    # The one version is pyproject.toml's; the build passes it to the module.
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "pyproject.toml"), "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert _zerkol.__version__ == version == "0.1.0"
    assert _zerkol.__doc__ == (
        "Zerkol kernel \u2014 PWL state-space cache, trapezoidal companion, Newton, "
        "and the high-level CircuitBuilder API."
    )


def test_standard_exceptions_are_translated():
    with pytest.raises(ValueError, match="at most 64 switches; got 65"):
        _zerkol.SwitchStateMask(65)
    with pytest.raises(IndexError, match='node "nope" was never registered'):
        _zerkol.CircuitBuilder().node_id_of("nope")


def _other_interpreter():
    """A CPython of another minor version on this machine, or None."""
    roots = [os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))]
    candidates = []
    for root in roots:
        candidates += sorted(glob.glob(os.path.join(root, "versions", "3.1[0-2]*", "bin", "python3.1[0-2]")))
    candidates += [shutil.which(f"python3.{minor}") for minor in (12, 11, 10)]
    return next((c for c in candidates if c and os.access(c, os.X_OK)), None)


def test_other_python_version_is_refused(tmp_path):
    other = _other_interpreter()
    if other is None:
        pytest.skip("no Python other than 3.13 on this machine")
    tag = subprocess.run(
        [other, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))"],
        capture_output=True, text=True, check=True,
    ).stdout.strip()
    shutil.copy(_zerkol.__file__, tmp_path / f"_zerkol{tag}")
    # Lazy binding lets the module's entry point run (and refuse) before the
    # loader would trip over symbols that only the 3.13 API has.
    code = "import os, sys; sys.setdlopenflags(os.RTLD_LAZY); import _zerkol"
    proc = subprocess.run([other, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    version = subprocess.run([other, "-c", "import sys; print(sys.version)"], capture_output=True,
                             text=True, check=True).stdout.strip()
    assert last == (
        "ImportError: Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {version}."
    )


def test_import_in_subinterpreter_is_refused():
    interpreters = pytest.importorskip("_interpreters")
    interp = interpreters.create()
    try:
        excinfo = interpreters.run_string(interp, "import _zerkol")
    finally:
        interpreters.destroy(interp)
    assert excinfo is not None
    assert excinfo.type.__name__ == "ImportError"


def test_extension_suffix_matches_running_interpreter():
    assert _zerkol.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    assert sys.version_info[:2] == (3, 13)


# ---- the bound surface: members, docstrings, constructors, pickling --------

# Public members of every class, in registration order.
MEMBERS = {
    "SwitchStateMask": ("set", "get", "size", "to_string"),
    "IdealDiodeParams": ("V_F0", "R_d", "G_off", "kappa"),
    "CircuitBuilder": ("node", "add_voltage_source", "add_current_source", "add_pwm_voltage_source",
        "add_sine_voltage_source", "add_pulse_voltage_source", "add_vcvs", "add_op_amp_ideal", "add_igbt_level1",
        "add_mosfet_level1", "add_resistor", "add_capacitor", "add_inductor", "add_saturable_inductor", "add_diode",
        "add_nonlinear_diode", "add_switch", "add_mosfet", "add_mosfet_with_body_diode", "add_igbt",
        "add_transformer", "graph", "pool", "num_branches", "node_id_of", "name_of", "components", "ground",
        "node_position_hint", "position_hints", "device_details"),
    "Graph": ("num_nodes", "num_branches", "num_switches", "ground", "branches", "nodes"),
    "DevicePool": ("has_nonlinear_devices", "branch_var_id_for_inductor", "branch_var_id_for_source", "state_size"),
    "PwlStateSpaceCache": ("build", "dt", "num_segments", "segments_updated", "substep_segments_built"),
    "SimulationOptions": ("t_start", "t_end", "dt", "max_event_iterations", "max_newton_iterations",
        "tol_newton_dx", "tol_newton_res", "enable_newton_line_search", "enable_newton_lm",
        "enable_substep_state_correction", "valid", "expected_step_count", "record_every",
        "enable_switching_damping", "enable_diode_forward_drop",
        "enable_switch_edge_timing", "enable_consistent_start", "max_abs_state"),
    "CommutationEvent": ("t_estimated", "branch_id", "new_state"),
    "SimulationResult": ("times", "states", "event_iteration_count", "commutation_events", "num_steps",
        "state_array", "time_array", "mask_array", "device_current_array", "device_current_branches",
        "switching_events"),
    "LoadedCircuit": ("builder", "options"),
    "ThreePhaseLegIndices": ("hs_a", "ls_a", "hs_b", "ls_b", "hs_c", "ls_c"),
    "MnaSweepKernelResult": ("freqs", "H"),
    "CxxGain": ("k", "reset", "update"),
    "CxxSubtract": ("reset", "update"),
    "CxxFirstOrderLowPass": ("tau", "y", "reset", "update"),
    "CxxPIController": ("Kp", "Ki", "output_min", "output_max", "integral", "prev_error", "reset", "update"),
    "CxxPIDController": ("Kp", "Ki", "Kd", "tau_d", "output_min", "output_max", "reset", "update"),
    "CxxPwmGenerator": ("frequency", "phase", "reset", "update"),
    "CxxLimiter": ("min_v", "max_v", "reset", "update"),
    "CxxIntegrator": ("gain", "output_min", "output_max", "y", "reset", "update"),
    "CxxClarkeTransform": ("reset", "update"),
    "CxxParkTransform": ("reset", "update"),
    "CxxInverseParkTransform": ("reset", "update"),
    "CxxSpaceVectorModulator": ("v_dc", "reset", "update"),
    "CxxPLL": ("f_nominal", "Kp", "Ki", "theta", "omega", "integral", "reset", "update"),
    "CxxInputRef": ("const_value", "channel", "node", "node_idx", "time", "dt"),
    "CxxBlockChain": ("size", "reset", "get_channel", "set_channel", "bind_nodes", "make_step_observer",
        "make_b_extra_fn", "record_channel", "get_channel_history", "get_recording_times", "clear_recordings",
        "set_b_extra", "add_gain", "add_subtract", "add_sum", "add_math_block", "add_pi_controller",
        "add_pid_controller", "add_first_order_lpf", "add_integrator", "add_differentiator", "add_limiter",
        "add_moving_average", "add_pwm_generator", "add_svm", "add_clarke", "add_inverse_clarke", "add_park",
        "add_inverse_park", "add_pll", "add_dc_motor", "add_pmsm", "add_bldc", "add_thermal_power_injection",
        "add_resistive_power_injection", "add_thyristor", "add_fuse"),
    "SteadyStateResult": ("state", "history", "diodes_on", "iterations", "periods_simulated", "jacobian_sweeps",
                          "jacobian_columns", "steps_per_period", "mismatch", "mismatch_history",
                          "brute_force_periods", "moving_instants", "chain_states", "waveform"),
    "SmallSignalModel": ('period', 'phi', 'gamma', 'input_times', 'largest_multiplier', 'moving_instants', 'state', 'response'),
    "ConductionTable": ("current_A", "temperature_C", "v_on_V", "voltage", "power"),
    "EnergyTable": ("voltage_V", "current_A", "temperature_C", "energy_J", "energy"),
    "SemiconductorLosses": ("conduction", "turn_on", "turn_off", "recovery"),
    "FosterChain": ("R_K_per_W", "tau_s", "resistance"),
    "CauerChain": ("R_K_per_W", "C_J_per_K", "resistance"),
    "DevicePart": ("losses", "junction_to_case"),
    "DeviceDescription": ("name", "kind", "transistor", "diode"),
    "ThermalNetwork": ("num_junctions", "num_heat_sinks", "time_constants", "advance", "junction_rise",
                       "heat_sink_rise", "steady_rises", "set_steady_state", "reset", "state"),
    "ThermalSteadyState": ("junction_temperature_C", "junction_power_W", "iterations", "change_K"),
    "LossAccountant": ("device_names", "device_junctions", "energies_J", "meter_names", "meter_energies_J", "window",
                       "events", "record_times", "record_temperatures_C", "record_energies_J", "thermal_state",
                       "count_from", "set_thermal_steady_state"),
}

# Attributes that accept assignment; every other property is read-only.
READ_WRITE = {
    "IdealDiodeParams": ("V_F0", "R_d", "G_off", "kappa"),
    "SimulationOptions": ("t_start", "t_end", "dt", "max_event_iterations", "max_newton_iterations",
                          "tol_newton_dx", "tol_newton_res", "enable_newton_line_search", "enable_newton_lm",
                          "enable_substep_state_correction", "record_every", "enable_switching_damping",
                          "enable_diode_forward_drop", "enable_switch_edge_timing", "enable_consistent_start",
                          "max_abs_state"),
    "LoadedCircuit": ("options",),
    "ThreePhaseLegIndices": ("hs_a", "ls_a", "hs_b", "ls_b", "hs_c", "ls_c"),
    "CxxGain": ("k",),
    "CxxFirstOrderLowPass": ("tau", "y"),
    "CxxPIController": ("Kp", "Ki", "output_min", "output_max", "integral", "prev_error"),
    "CxxPIDController": ("Kp", "Ki", "Kd", "tau_d", "output_min", "output_max"),
    "CxxPwmGenerator": ("frequency", "phase"),
    "CxxLimiter": ("min_v", "max_v"),
    "CxxIntegrator": ("gain", "output_min", "output_max", "y"),
    "CxxSpaceVectorModulator": ("v_dc",),
    "CxxPLL": ("f_nominal", "Kp", "Ki", "theta", "omega", "integral"),
    "ThermalNetwork": ("state",),
    "LossAccountant": ("thermal_state", "count_from"),
}

NO_CONSTRUCTOR = ["Graph", "DevicePool", "CommutationEvent", "SimulationResult", "LoadedCircuit",
                  "MnaSweepKernelResult", "CxxInputRef", "SteadyStateResult", "DevicePart", "DeviceDescription",
                  "ThermalSteadyState", "SmallSignalModel"]

# Docstrings, exactly (for functions: the text after the signature line).
DOCSTRINGS = [
    ("SwitchStateMask",
        'Bit-vector identifying the on/off state of every switching branch. Construct with the total number of '
        'switches the cache enumerates (use `graph.num_switches`); then call `.set(i, True)` to flip individual '
        'bits.'),
    ("SwitchStateMask.set", 'Set switch `i` to state `v` (True=ON).'),
    ("SwitchStateMask.get", 'Return True if switch `i` is ON.'),
    ("SwitchStateMask.size", 'Number of switches in this mask.'),
    ("IdealDiodeParams",
        'Parameters for the smooth-blend nonlinear IdealDiode model (Layer 4 V3). Used by '
        'CircuitBuilder.add_nonlinear_diode.'),
    ("CircuitBuilder",
        'High-level v2 circuit constructor. Hides the two-object Graph + DevicePool setup; users pass string node '
        'names and SI-unit parameter values.'),
    ("CircuitBuilder.node", 'Look up or create a node by name. "gnd" / "GND" / "0" alias to ground.'),
    ("CircuitBuilder.add_voltage_source", 'Add a DC voltage source. V in volts.'),
    ("CircuitBuilder.add_current_source",
        'Add a DC current source. I in amperes. EE convention: I flows OUT of `from` (the + terminal) into the '
        'external circuit, back to `to`. Does NOT add a branch-current unknown — the current is fixed at I.'),
    ("CircuitBuilder.add_pwm_voltage_source",
        'Add a PWM voltage source. Square wave between v_high and v_low at `frequency` with `duty` ∈ [0, 1] cycle. '
        'The time-varying value is automatically overlaid by run_transient — no b_extra_fn lambda needed.'),
    ("CircuitBuilder.add_sine_voltage_source",
        'Add a sinusoidal AC voltage source. Output is v_dc + v_amplitude·sin(2π·f·t + φ). `phase` is in RADIANS. '
        'The time-varying value is automatically overlaid by run_transient — no b_extra_fn lambda needed. Used for '
        'AC mains analysis, rectifier studies, audio-amp testing.'),
    ("CircuitBuilder.add_pulse_voltage_source",
        'Add a pulse / step voltage source. Output is v_initial for t < t_start, v_pulsed for t ∈ [t_start + '
        'rise_time, t_start + rise + pulse_width), with optional linear ramps rise_time / fall_time (SPICE-style '
        'PULSE). If period > 0, repeats. Default rise/fall = 0 → instantaneous transition (V12 backward compat).'),
    ("CircuitBuilder.add_vcvs",
        'Add a voltage-controlled voltage source: V(out_pos) - V(out_neg) = gain · (V(in_pos) - V(in_neg)). Linear '
        'device — no Newton refresh needed.'),
    ("CircuitBuilder.add_op_amp_ideal",
        'Add an ideal op-amp (single-ended output to gnd, high gain). Combine with negative feedback to enforce '
        'V_in_pos ≈ V_in_neg.'),
    ("CircuitBuilder.add_igbt_level1",
        'Add a 3-terminal IGBT Level 1 (linear-conduction model with cutoff sigmoid). Collector-emitter is a '
        'Nonlinear branch; gate is an ideal voltage reference (no gate current). On-state I_C = (V_CE-V_CE_sat) / '
        'R_CE_sat. Use `run_transient(..., enable_nonlinear_refresh=True)` to stamp the device per Newton '
        'iteration.'),
    ("CircuitBuilder.add_mosfet_level1",
        'Add a 3-terminal SH1 MOSFET (Shichman-Hodges Level 1). Cutoff/triode/saturation regions blended via '
        'sigmoid for C¹-smooth Newton convergence. K [A/V²], V_T [V], lambda_ [1/V] channel-length modulation, '
        'kappa [1/V] sigmoid sharpness. Drain → source is a Nonlinear branch; gate is a node reference (no gate '
        'current — ideal gate). Set `with_body_diode=True` (proposal #3.1) to also add an anti-parallel '
        'SwitchedDiode (source→drain) — needed for inductive-load switching to keep V_DS bounded. Call '
        '`run_transient` with `enable_nonlinear_refresh=True` so the Newton loop stamps the MOSFET each iteration.'),
    ("CircuitBuilder.add_resistor", 'Add a linear resistor. R in ohms.'),
    ("CircuitBuilder.add_capacitor", 'Add a linear capacitor. C in farads.'),
    ("CircuitBuilder.add_inductor", 'Add a linear inductor. L in henries.'),
    ("CircuitBuilder.add_saturable_inductor",
        'Add a V17 nonlinear saturable inductor: the small-signal inductance is L_0 at i=0 and drops smoothly '
        'toward L_residual as |i| → I_sat. Requires Newton refresh — `simulate()` enables it automatically.'),
    ("CircuitBuilder.add_diode",
        "Add a binary switched diode (V2's SwitchedDiode). g_on/g_off in siemens, V_th in volts."),
    ("CircuitBuilder.add_nonlinear_diode", "Add a smooth-blend nonlinear diode (V3's IdealDiode, AD-driven)."),
    ("CircuitBuilder.add_switch", 'Add a controlled switch (driven by switch_fn at simulation time).'),
    ("CircuitBuilder.add_mosfet",
        'Add an n-channel power MOSFET as a controlled switch (drain → source). Defaults: R_on=1mΩ, R_off=1GΩ.'),
    ("CircuitBuilder.add_mosfet_with_body_diode",
        'Add an n-channel power MOSFET WITH intrinsic anti-parallel body diode. Adds TWO branches: switch '
        '(drain→source) + diode (source→drain).'),
    ("CircuitBuilder.add_igbt",
        'Add an IGBT as a controlled switch (collector → emitter). Defaults: R_on=10mΩ, R_off=1GΩ. No anti-parallel '
        'diode by default.'),
    ("CircuitBuilder.add_transformer",
        'Add a two-winding linear transformer. Creates two coupled inductors with mutual inductance M = '
        'k·√(L_p·L_s). k=1 (default) for ideal coupling; k∈[0.9, 0.99] for realistic leakage.'),
    ("CircuitBuilder.graph", 'Const ref to the internal Graph.'),
    ("CircuitBuilder.pool", 'Const ref to the internal DevicePool.'),
    ("CircuitBuilder.num_branches", 'Number of branches added so far.'),
    ("CircuitBuilder.node_id_of", 'Return the node index for `name`. Throws if the name was never registered.'),
    ("CircuitBuilder.name_of",
        'User-supplied component name for `branch_id`, set by the `add_*` call. Returns an empty string if the '
        'branch was never registered or had no name.'),
    ("CircuitBuilder.components",
        'Enumerate every device in the circuit. Returns a list of dicts (kind, name, nodes, params, branch_id) in '
        'insertion order. Consumed by `zerkol.schematic`.'),
    ("CircuitBuilder.ground",
        "Ground node ID (always -1 in Zerkol's convention). Exposed on the builder for the schematic API "
        'compatibility.'),
    ("CircuitBuilder.node_position_hint",
        "Role hint for `node_id`. V0 returns 'ground' for the ground node and 'internal' for all others."),
    ("CircuitBuilder.position_hints", 'Dict mapping every node_id used in the circuit to its current role hint.'),
    ("Graph", 'Zerkol topology graph. Build via CircuitBuilder; access via builder.graph.'),
    ("Graph.num_switches",
        'Count of branches with kind = Switch — this is the bit-width the PWL cache enumerates over. Use it as the '
        'argument to SwitchStateMask(num_switches).'),
    ("Graph.branches",
        'List of all branches in insertion order. Each entry is a dict {id, from_, to, kind} where `kind` is a '
        '`BranchKind` enum value.'),
    ("Graph.nodes", 'List of all nodes in insertion order. Each entry is a dict {id, name}.'),
    ("DevicePool", 'Zerkol device parameter pool. Build via CircuitBuilder; access via builder.pool.'),
    ("DevicePool.has_nonlinear_devices",
        'Return True if any registered branch is a smooth-blend IdealDiode, SH1 MOSFET, Level 1 IGBT, or saturable '
        'inductor (i.e. requires Newton iteration). Used by the Python `simulate()` wrapper to auto-enable the '
        'nonlinear-refresh pass.'),
    ("DevicePool.branch_var_id_for_inductor",
        "Resolve the state-vector index for an inductor (or saturable inductor) branch's i_L unknown. Throws if "
        '`branch_id` is not registered as an inductor.'),
    ("DevicePool.branch_var_id_for_source",
        "Resolve the state-vector index for a voltage-source branch's i_source unknown (also works for "
        'PWM/Sine/Pulse/VCVS sources, since they share the same branch-var numbering).'),
    ("DevicePool.state_size",
        'Total state-vector size for this pool + graph (= num_active_nodes + num_sources + num_inductors).'),
    ("PwlStateSpaceCache",
        'PWL state-space cache. Pre-factors the MNA matrix for every reachable switch combination + dt.'),
    ("PwlStateSpaceCache.build",
        'Build the PWL cache eagerly. dt=0 means static-only (no trap companion). lazy=None builds every switch '
        'state now for circuits of at most 18 switches and lazily above that; lazy=True builds lazily at any '
        "size: build() only checks the circuit, and each switch state's segment is assembled and factorised the "
        'first time a run meets it, then kept; lazy=False always builds eagerly and refuses more than 18 '
        'switches. max_segments=0 keeps every segment built; a positive max_segments keeps at most that many, '
        'dropping the least recently used one before adding a new one (rebuilt if met again; results are '
        'unchanged). neighbour_updates (lazy builds): a switch state met for the first time is solved from the '
        'factors of a recently factorised state a few switches away plus a low-rank update, or factorised in '
        "that state's pivot order, while that is cheaper, so its solves differ from its own factorisation by "
        'rounding; None turns it on above 18 switches, where switch states rarely repeat. One cache serves one '
        'run at a time.'),
    ("PwlStateSpaceCache.num_segments",
        'Main (full-step) segments held now: every switch state after an eager build, those met so far (less any '
        'dropped) after a lazy one.'),
    ("PwlStateSpaceCache.segments_updated",
        'Switch states met since build() that were solved from a neighbouring state\'s factors plus a low-rank '
        'update (neighbour_updates), those factorised later because they stayed in force included.'),
    ("PwlStateSpaceCache.substep_segments_built",
        'Segments for parts of a step (pieces of edge-timed steps, sub-steps) built since build(), rebuilds of '
        'dropped ones included.'),
    ("SimulationOptions", 'Inputs to run_transient: time window + dt + Newton / event-iteration knobs.'),
    ("CommutationEvent", 'Sub-step commutation timing event (V2.2 + V3).'),
    ("SimulationOptions.record_every",
        'Keep every k-th grid point (grid index divisible by k) of a run, plus its first and last points; 1 keeps '
        'every point, 0 is not valid. event_iteration_count then sums the steps since the previous kept point; '
        'commutation_events keeps every event.'),
    ("SimulationOptions.enable_switching_damping",
        'run_transient and run_transient_with_chain: integrate each step in which the switch state changes (a '
        'schedule edge or a diode turning on or off) as two backward-Euler half steps, so the circuit does not ring '
        'numerically after the event; the trapezoidal rule resumes at the next step. Recorded points stay on the '
        'grid. Default False.'),
    ("SimulationOptions.enable_diode_forward_drop",
        'Give every switched diode (add_diode, body diodes) its V_th as a forward voltage: a conducting diode '
        'carries g_on*(v - V_th) and turns off when that current reaches zero; it turns on at v >= V_th. '
        'Commutation events then mark the real turn-on and turn-off instants. Default False (V_th is only a '
        'turn-on threshold).'),
    ("SimulationOptions.enable_switch_edge_timing",
        'Integrate a step in which a switch changes state in sub-steps split at each switching instant, so gate '
        'edges between grid points are not moved to the grid (the recorded points stay on the grid). The '
        "module's schedules give their instants exactly; a Python schedule's are found by bisection to within "
        "1e-6 of a step, and its pulses shorter than a step are not seen. After each edge the first eighth of a "
        'step (with damping, half a step) is taken as backward-Euler half steps, so that a mode the edge makes '
        'stiff is damped instead of ringing. Off by default: the mask at each grid point holds over the whole '
        'step.'),
    ("SimulationOptions.enable_consistent_start",
        'Take the first step (with edge timing, its first eighth) of a trapezoidal run as two backward-Euler '
        'half steps, so that the capacitor currents and inductor voltages the trapezoidal rule carries on with '
        'are those of the circuit at t_start instead of zero (a current source charging a capacitor is exact from '
        'the first step). A run that continues a carried state keeps its own. Default False.'),
    ("SimulationOptions.max_abs_state",
        'Bound on every entry of a recorded state, in volts or amperes: a run whose state exceeds it stops with an '
        'error naming the time, the node voltage or branch current and its value (a diverging run is not a '
        'result). Default inf (no bound); must not be NaN.'),
    ("SimulationResult", 'Output of run_transient: parallel `times` and `states` arrays, plus event diagnostics.'),
    ("SimulationResult.state_array",
        'The recorded states as one read-only float64 array of shape (num_steps, state size), row k the state at '
        'times[k]. It shares the result\'s memory (no copy) and keeps the result alive.'),
    ("SimulationResult.time_array",
        'The recorded times as one read-only float64 array, shared with the result like state_array.'),
    ("SimulationResult.mask_array",
        'The switch-state mask in force over the step that ends at each recorded point (for the first point, '
        'the one the run starts under), diodes included: a read-only uint64 array, bit i switch index i, '
        'shared with the result like state_array.'),
    ("SimulationResult.device_current_array",
        'Currents of the switching devices (every switch and switched diode, in switch-index order) and the '
        "capacitors (in branch order) at each recorded point, from each device's first terminal to its "
        'second, in amperes: a read-only float64 array of shape (num_steps, devices), shared with the result '
        'like state_array. A switch or diode carries g_on or g_off times its voltage as the mask had it (a '
        'conducting diode less its forward drop when the run gives diodes one); a capacitor the current the '
        'integration rule carries (0 at the start of a run from rest). device_current_branches names the '
        'branch of each column.'),
    ("SimulationResult.device_current_branches",
        'Branch id of each column of device_current_array.'),
    ("SimulationResult.switching_events",
        'Every turn-on and turn-off of a switching device, in the order met, as (t, branch_id, turn_on, '
        'by_schedule, v_blocking, i_conducting): a switch at a schedule edge (its exact instant with '
        'enable_switch_edge_timing, else the start of the grid step that takes the new mask), a diode at its '
        "commutation estimate; v_blocking is the device's voltage while it blocks (just before a turn-on, "
        'just after a turn-off), i_conducting its current while it conducts (just after a turn-on, just '
        'before a turn-off), each from its first terminal to its second.'),
    ("LoadedCircuit", 'Result of `load_yaml_*`: a populated `CircuitBuilder` + `SimulationOptions`.'),
    ("load_yaml_string",
        'Parse a YAML circuit description from an in-memory string. Returns LoadedCircuit(builder, options).'),
    ("load_yaml_file", 'Parse a YAML circuit description from disk. Returns LoadedCircuit(builder, options).'),
    ("make_pwm_switch_fn",
        'Build a SwitchScheduleFn that toggles `switch_idx` ON during the first `duty · T` fraction of each period '
        '(T = 1 / frequency) and OFF for the rest. All other switch bits stay OFF. Returns a Python callable usable '
        'as `switch_fn=` in run_transient.'),
    ("make_dead_time_pwm_pair_fn",
        'Build a SwitchScheduleFn driving a complementary HS/LS half-bridge pair at `frequency` with `duty` and '
        'symmetric `dead_time` inserted at each commutation. Shoot-through is prevented by construction (HS and LS '
        'are never both ON). Other switch bits stay OFF.'),
    ("make_spwm_pair_fn",
        'Build a SwitchScheduleFn driving a HS/LS half-bridge with naturally-sampled SPWM: instantaneous duty = 0.5 '
        '+ 0.5·M·sin(2π·f_mod·t + φ_mod). Symmetric `dead_time` is inserted at each commutation; shoot-through is '
        'impossible by construction.'),
    ("ThreePhaseLegIndices",
        'Switch-index assignment for the 6 power devices of a 3-phase 2-level VSI. Caller must add the switches in '
        'the same order to the CircuitBuilder.'),
    ("make_combined_switch_fn",
        'Compose multiple SwitchScheduleFn callbacks into a single one whose mask is the bitwise OR of all '
        'sub-masks. Useful for combining e.g. a primary-side PWM helper with a sync-rectifier helper where each '
        'drives different switch indices.'),
    ("make_phase_shift_full_bridge_fn",
        'Build a SwitchScheduleFn driving a phase-shift full-bridge: two HS/LS half-bridge legs at 50 %% duty each, '
        'with leg B lagging leg A by `phase_shift` radians. φ=0 → synchronous (no power); φ=π → anti-phase (full '
        '±V_bus square wave on v_AB). Used by ZVS full-bridge, DAB, and resonant LLC converters.'),
    ("make_three_phase_spwm_fn",
        'Build a SwitchScheduleFn driving a 3-phase 2-level VSI with SPWM: common carrier, sine modulation '
        'references at 0°/-120°/-240° on legs A/B/C, symmetric dead-time. Shoot-through prevented on every leg by '
        'construction.'),
    ("run_transient",
        'Run a fixed-dt transient simulation. switch_fn(t) → SwitchStateMask; b_extra_fn(t) → Vector adds to '
        'b_constant at each step. `step_observer(t, x)` (optional) is a void callback fired at the start of every '
        'step BEFORE switch_fn/b_extra_fn evaluate — use it to update Python-side controller state (PI, comparator, '
        'etc.) so the next switch_fn call reads the new duty. Set `enable_nonlinear_refresh=True` for circuits with '
        'smooth-blend IdealDiode / SH1 MOSFET branches (constructs the refresh inside the binding to avoid '
        'Python-roundtrip aliasing of sparse-matrix references).'),
    ("compute_dc_op_with_strategy",
        'Compute the DC operating-point state vector with strategy selection. Returns a numpy array of length '
        'pool.state_size(graph).'),
    ("compute_dc_op",
        'Naive single-shot DC operating-point solve. Returns a numpy array of length pool.state_size(graph). Use '
        'compute_dc_op_with_strategy(...) for stiff circuits.'),
    ("MnaSweepKernelResult", 'Kernel-side MNA AC sweep result. `freqs` and `H` are parallel arrays; `H` is complex.'),
    ("run_mna_sweep_kernel",
        'Direct kernel AC sweep via complex sparse LU at each frequency. Returns a MnaSweepKernelResult with '
        'parallel freqs/H arrays.'),
    ("CxxGain", 'C++ Gain block.'),
    ("CxxSubtract", 'C++ Subtract block.'),
    ("CxxFirstOrderLowPass", 'C++ first-order IIR low-pass filter.'),
    ("CxxPIController", 'C++ PI controller with anti-windup (trapezoidal integration).'),
    ("CxxPIDController", 'C++ PID controller with anti-windup + derivative filter.'),
    ("CxxPwmGenerator", 'C++ PWM generator (sawtooth comparator, 0/1 output).'),
    ("CxxLimiter", 'C++ hard-clamp limiter.'),
    ("CxxIntegrator", 'C++ integrator with clamp.'),
    ("CxxClarkeTransform", 'C++ Clarke transform (abc → αβ0).'),
    ("CxxParkTransform", 'C++ Park transform (αβ → dq).'),
    ("CxxInverseParkTransform", 'C++ inverse Park transform (dq → αβ).'),
    ("CxxSpaceVectorModulator", 'C++ centered space-vector modulator (αβ → 3 duty cycles).'),
    ("CxxPLL", 'C++ phase-locked loop on αβ (cross-product PD + PI on q).'),
    ("CxxInputRef", 'Where to read a block input each step.'),
    ("CxxInputRef.node_idx", 'Build a pre-resolved Node InputRef — skips name lookup.'),
    ("CxxBlockChain",
        'C++ block chain executor. Build via add_<block>(...) methods, bind nodes, then pass make_step_observer(dt) '
        'to simulate().'),
    ("CxxBlockChain.bind_nodes", 'Resolve every InputRef::Node by calling node_id_of(name).'),
    ("CxxBlockChain.make_step_observer",
        'Return a step_observer(t, x) callable that the kernel uses to invoke the chain each step.'),
    ("CxxBlockChain.make_b_extra_fn",
        'Return a b_extra_fn(t) callable for run_transient. Use together with make_step_observer when the chain has '
        'motor blocks that inject back-EMF / current values per step.'),
    ("CxxBlockChain.record_channel",
        'Register a channel name for per-step logging. After simulate() returns, fetch the trace via '
        'get_channel_history(name).'),
    ("CxxBlockChain.get_channel_history",
        "Return the recorded history of `name` as a 1-D numpy array. Returns an empty array if the channel wasn't "
        'registered via record_channel().'),
    ("CxxBlockChain.get_recording_times",
        'Return the parallel time vector — one entry per recorded step. Same length as each channel history.'),
    ("CxxBlockChain.clear_recordings",
        'Clear all recorded histories (keeps the registered names). Call between simulations to get a fresh trace.'),
    ("CxxBlockChain.set_b_extra",
        'Diagnostic — directly set a b_extra entry. Most users should add motor blocks instead.'),
    ("CxxBlockChain.add_thermal_power_injection",
        "Inject the dissipated power into the junction node's b_extra row. P_ref can be a Const, Channel, or Node "
        'InputRef. Optionally writes the value to `power_channel` for downstream logging / averaging.'),
    ("CxxBlockChain.add_resistive_power_injection",
        'Convenience: P = R·I² with single current input. Typical use is a MOSFET conduction loss (R = R_DS_ON, i = '
        'inductor branch current).'),
    ("CxxBlockChain.add_thyristor",
        'Gate-triggered latching switch. Sets output_channel to 1.0 when latched ON, 0.0 otherwise. Latches ON when '
        'gate > 0.5; latches OFF when |current| < i_holding.'),
    ("CxxBlockChain.add_fuse",
        'Thermal I²t fuse. Integrates i²·dt; opens irreversibly when the integral exceeds i2t_threshold (A²·s). '
        'output_channel: 1.0 intact, 0.0 blown.'),
    ("make_chain_switch_fn",
        'Build a switch_fn(t) that sets bit `idx` ON when `chain.channels[channel_name] > 0.5`. `mapping` is a list '
        'of (channel_name, switch_idx) pairs.'),
    ("run_transient_bdf1",
        'BDF1 (implicit Euler) transient simulation. Use when the trapezoidal path rings on stiff problems — BDF1 '
        'is L-stable (adds artificial damping that kills numerical oscillation). Slower than trap because it '
        'assembles + factors per step; intended for ROBUSTNESS over speed.'),
    ("run_transient_with_chain",
        "Run transient with a BlockChain as the per-step observer. The chain's step is invoked directly in C++ each "
        'step — no Python interpreter cost per step. Equivalent to `run_transient(..., '
        'step_observer=chain.make_step_observer(dt))` but ~10x faster on chains with > 5 blocks.'),
    # Units of the time-like and angle members (free text, kept with the code).
    ('PwlStateSpaceCache.dt', 'Step, in seconds, the segments were built for (0 before build).'),
    ('SimulationOptions.t_start', 'Start of the time window, in seconds.'),
    ('SimulationOptions.t_end', 'End of the time window, in seconds.'),
    ('SimulationOptions.dt', 'Fixed time step, in seconds.'),
    ('CommutationEvent.t_estimated', 'Estimated commutation instant, in seconds, inside the step that recorded it.'),
    ('SimulationResult.times', 'Time of every recorded point, in seconds.'),
    ('CxxFirstOrderLowPass.tau', 'Time constant, in seconds.'),
    ('CxxFirstOrderLowPass.update', 'One filter step of `dt` seconds; returns the output.'),
    ('CxxPIController.update', 'One controller step of `dt` seconds; returns the clamped output.'),
    ('CxxPIDController.tau_d', 'Time constant of the derivative filter, in seconds (0: unfiltered).'),
    ('CxxPIDController.update', 'One controller step of `dt` seconds; returns the clamped output.'),
    ('CxxPwmGenerator.frequency', 'Carrier frequency, in hertz.'),
    ('CxxPwmGenerator.phase',
        'Carrier advance as a fraction of a period (0.25 = a quarter period): neither seconds nor radians.'),
    ('CxxPwmGenerator.update',
        '1.0 while the sawtooth carrier at time `t` (seconds) is below `duty` (a fraction of the period), else 0.0.'),
    ('CxxIntegrator.update', 'Integrates `x` over `dt` seconds (forward Euler); returns the clamped output.'),
    ('CxxParkTransform.update', 'Returns (d, q); `theta` in radians.'),
    ('CxxInverseParkTransform.update', 'Returns (alpha, beta); `theta` in radians.'),
    ('CxxPLL.theta', 'Angle of the estimated frame, in radians.'),
    ('CxxPLL.omega', 'Angular frequency of the estimated frame, in rad/s.'),
    ('CxxPLL.update', 'One step of `dt` seconds; returns (theta in radians, omega in rad/s, freq in Hz).'),
    ("make_npc_leg_spwm_fn",
        'Build a SwitchScheduleFn driving one leg of a three-level neutral-point-clamped inverter with '
        'level-shifted sine PWM: the reference M\u00b7sin(2\u03c0\u00b7f_mod\u00b7t + \u03c6_mod) against an upper '
        'carrier on [0, 1] for the pair s1 (outer top) / s3 (inner bottom) and a lower carrier on [-1, 0] for the '
        'pair s2 (inner top) / s4 (outer bottom). Symmetric `dead_time` is inserted at each commutation of a pair; '
        'combine three legs with make_combined_switch_fn. Both carriers are sawtooths (`carrier="sawtooth"`) or '
        'symmetric triangles in phase (`carrier="triangle"`).'),
    ("CircuitBuilder.device_details",
        "The device of branch `branch_id` in full: a dict with 'kind' (e.g. 'PWMVoltageSource'), 'fields' (every "
        "value of its record by name, in SI units; a resistor gives its conductance G) and 'controls' (its control "
        "terminals, e.g. a gate, by name -> node id). Raises IndexError for a branch without a device."),
    ("format_csv_rows",
        'The rows of a two-dimensional array as CSV text (bytes): each value as printf\'s "%.<precision>g" prints '
        "it, separated by commas, each row ended by a newline. Raises ValueError for a precision outside 1..17."),
    ("steady_state",
        "Periodic steady state of the circuit under switch_fn (and b_extra_fn, the circuit's sources and `chain`), "
        "all of period `period` seconds, by shooting on the state a run carries (capacitor and inductor companion "
        "history; with a chain, its controllers' and filters' states and the points it reads; diode flags along) "
        "at t = opts.t_start; opts.t_end is not used, every other option is taken as a run takes it. opts.dt must "
        "divide the period: |T - N*dt| <= 1e-9*N*dt for a whole number N. Each Newton update solves with the "
        "derivative of the period map, including how the diodes' commutation instants move with the state, "
        "halving the step while the mismatch does not fall; when no step falls, a few periods are simulated and "
        "Newton starts again. The search starts from initial_state "
        "(zeros if None), or the DC point with start_from_dc_op. Stops when the relative mismatch is at most tol; "
        "fails (RuntimeError, naming the slowest mode of the period map) when the map has a mode that does not "
        "decay or after max_iterations updates. With `chain`, its pass runs at the start of every step with dt = "
        "opts.dt (as run_transient_with_chain with chain_dt = opts.dt) and the chain is left in the steady state. "
        "The result records periods_to_record periods from the steady state (as opts.record_every keeps them)."),
    ("SteadyStateResult",
        "Outcome of steady_state: the state at the start of a steady-state period, the search's figures and the "
        "recorded steady-state periods."),
    ("SteadyStateResult.state",
        "State vector at the start of a steady-state period (t = opts.t_start), a new float64 array."),
    ("SteadyStateResult.history",
        "Companion history there, one (branch_id, voltage, current) per capacitor and inductor in branch order: "
        "what the trapezoidal rule carries into the period (a capacitor's current included)."),
    ("SteadyStateResult.diodes_on", "Conduction flag of every switched diode there, in branch order."),
    ("SteadyStateResult.iterations", "Newton updates taken."),
    ("SteadyStateResult.periods_simulated",
        "One-period runs of the search, damped trials included (the recorded periods are not)."),
    ("SteadyStateResult.jacobian_sweeps",
        "Passes of the period map's derivative over a period's solves, one per Newton update tried."),
    ("SteadyStateResult.jacobian_columns",
        "Columns of each pass: two per capacitor and inductor, one per state of the chain and per point it reads."),
    ("SteadyStateResult.steps_per_period", "period / dt."),
    ("SteadyStateResult.mismatch",
        "Relative mismatch of the steady-state period: ||z(T) - z(0)|| over the state's scale, voltages and "
        "currents apart (the larger)."),
    ("SteadyStateResult.mismatch_history", "Relative mismatch after each one-period run of the search, in order."),
    ("SteadyStateResult.brute_force_periods",
        "Periods simulated from an iterate when no Newton step made the mismatch fall (included in "
        "periods_simulated)."),
    ("SteadyStateResult.moving_instants",
        "Diode commutations whose instants move with the state, in the last derivative taken."),
    ("SteadyStateResult.chain_states",
        "The chain's states at the start of a steady-state period, by name (e.g. \"PI controller 'u': integral\"); "
        "empty without a chain."),
    ("SteadyStateResult.waveform",
        "The recorded steady-state periods as a SimulationResult (shares this result's memory and keeps it "
        "alive)."),
    ('small_signal_model',
        'Small-signal model over one period at the periodic steady state of the circuit under switch_fn (and '
        'b_extra_fn and its sources), all of period `period`: x_(k+1) = Phi x_k + Gamma u. The input u is either '
        "`injection`, the right-hand side of a unit input (M x + b = 0: -1 in a voltage source's row for its "
        "value, -1 in a node's row for a current into it), entering every solve of the period, or `edges`: "
        "(switch index, turn-on shift, turn-off shift), the seconds that switch's edges move later per unit of u "
        '(a duty: (i, 0, period)). `outputs` has one row per output, a linear function of the state. The steady '
        'state is searched as steady_state searches it (tol, max_iterations). Evaluate the response with '
        'SmallSignalModel.response(frequencies).'),
    ('injection_response',
        'Brute-force frequency response: for each frequency, the input (as small_signal_model takes it) as the '
        'sinusoid amplitude*cos(2 pi f t) (edges: each moved by its shift times the sinusoid at its unmoved '
        'instant), the periodic steady state over the common period of the switching and the sinusoid (each '
        'frequency moved to the nearest p/(n T) with the smallest n within frequency_tolerance, n <= '
        'max_periods), and the component of each output at f by Fourier integration, per unit of the input. '
        'Returns (frequencies measured at, switching periods per common period, responses: frequencies x '
        'outputs).'),
    ('SmallSignalModel',
        'Small-signal model of a switching converter over one period at its periodic steady state (from '
        'small_signal_model).'),
    ('SmallSignalModel.period',
        'The switching period T, seconds.'),
    ('SmallSignalModel.phi',
        "d z(T) / d z(0) at the steady state (z: the capacitors' and inductors' voltage and current the rule "
        'carries), diode commutation instants moving with the state.'),
    ('SmallSignalModel.gamma',
        'd z(T) / d u, one column per place the input enters the period (input_times).'),
    ('SmallSignalModel.input_times',
        "Where in the period each column of gamma enters, seconds from the period's start."),
    ('SmallSignalModel.largest_multiplier',
        'The largest |eigenvalue| of phi: how much of a disturbance is left after a period.'),
    ('SmallSignalModel.moving_instants',
        'Diode commutations whose instants move with the state.'),
    ('SmallSignalModel.state',
        'The state at the start of a steady-state period (the operating point), a new float64 array.'),
    ('SmallSignalModel.response',
        "Each output's response per unit of the input at each frequency (hertz), a complex array frequencies x "
        'outputs: the baseband term of the harmonic transfer function, what a sinusoid on the input puts into the'
        ' output at its own frequency.'),
    ("ConductionTable",
        "On-state voltage v_on(i, T_j) of a switch or diode over currents (A) x junction temperatures (degC), "
        "linear in each and extrapolated linearly beyond the table; v_on_V holds one row per temperature."),
    ("ConductionTable.current_A", "Current axis (A), a new array."),
    ("ConductionTable.temperature_C", "Temperature axis (degC), a new array."),
    ("ConductionTable.v_on_V", "On-state voltages (V), one row per temperature, a new array."),
    ("ConductionTable.voltage",
        "v_on(|i|, T) in volts (at least 0); broadcasts over arrays of currents and temperatures."),
    ("ConductionTable.power", "Conduction loss v_on(|i|, T)*|i| in watts; broadcasts."),
    ("EnergyTable",
        "Switching energy E(v, i, T_j) over blocked voltages (V) x commutated currents (A) x junction temperatures "
        "(degC), trilinear; in proportion to the voltage beyond the voltage axis and to the current below the first"
        " current, linear beyond the other ends; energy_J nests [temperature][voltage][current]."),
    ("EnergyTable.voltage_V", "Voltage axis (V), a new array."),
    ("EnergyTable.current_A", "Current axis (A), a new array."),
    ("EnergyTable.temperature_C", "Temperature axis (degC), a new array."),
    ("EnergyTable.energy_J", "Energies (J) as [temperature][voltage][current], a new array."),
    ("EnergyTable.energy", "E(v, i, T) in joules, 0 unless v > 0 and i > 0; broadcasts."),
    ("two_parameter_conduction",
        "The conduction table of v_on = V_0 + r*i: one V_0 (V) and one r (ohm), or one of each per temperature "
        "(degC)."),
    ("SemiconductorLosses",
        "Loss description of one switch or diode: conduction table and turn-on, turn-off and (diode) "
        "reverse-recovery energies; a part left None costs nothing."),
    ("SemiconductorLosses.conduction", "On-state voltage table, or None."),
    ("SemiconductorLosses.turn_on", "Turn-on energy table, or None."),
    ("SemiconductorLosses.turn_off", "Turn-off energy table, or None."),
    ("SemiconductorLosses.recovery", "Reverse-recovery energy table, or None."),
    ("FosterChain",
        "Junction-to-case (or sink-to-ambient) Foster chain: Z_th(t) = sum R_k (1 - exp(-t/tau_k)), R in K/W, tau "
        "in s."),
    ("FosterChain.R_K_per_W", "Thermal resistances (K/W)."),
    ("FosterChain.tau_s", "Time constants (s)."),
    ("FosterChain.resistance", "Steady-state thermal resistance, sum of R (K/W)."),
    ("CauerChain",
        "Cauer ladder from the top node down: node k holds C_k (J/K) to ambient, R_k (K/W) joins it to the next "
        "node, the last R to the node below the chain."),
    ("CauerChain.R_K_per_W", "Thermal resistances (K/W)."),
    ("CauerChain.C_J_per_K", "Heat capacities (J/K)."),
    ("CauerChain.resistance", "Steady-state thermal resistance, sum of R (K/W)."),
    ("DevicePart",
        "One semiconductor of a device file: its losses and its junction-to-case chain (None: it shares another "
        "part's junction)."),
    ("DevicePart.losses", "Loss description."),
    ("DevicePart.junction_to_case", "FosterChain or CauerChain, or None."),
    ("DeviceDescription",
        "A device file: name, kind (igbt, mosfet, switch, diode) and its transistor and diode parts (None where "
        "absent)."),
    ("DeviceDescription.name", "Device name."),
    ("DeviceDescription.kind", "igbt, mosfet, switch or diode."),
    ("DeviceDescription.transistor", "The switch's part, or None."),
    ("DeviceDescription.diode", "The diode's part, or None."),
    ("load_device_string", "Read a device file's YAML text: loss tables and thermal chains with their units."),
    ("load_device_file", "Read a device file (YAML): loss tables and thermal chains with their units."),
    ("ThermalNetwork",
        "Thermal network of junctions, each with its chain to its case, on heat sinks (shared by several junctions)"
        " with their chains to ambient; temperatures are rises above ambient. Integrated exactly for powers held "
        "constant over each step."),
    ("ThermalNetwork.__init__",
        "junctions: (name, chain, heat sink index or -1 for a case at ambient) each; heat_sinks: (name, chain to "
        "ambient) each."),
    ("ThermalNetwork.num_junctions", "Number of junctions."),
    ("ThermalNetwork.num_heat_sinks", "Number of heat sinks."),
    ("ThermalNetwork.time_constants", "Time constants (s) of the network's modes, a new array."),
    ("ThermalNetwork.advance", "Advance h seconds with junction powers P (W) held constant."),
    ("ThermalNetwork.junction_rise", "Rise of junction j above ambient (K)."),
    ("ThermalNetwork.heat_sink_rise", "Rise of heat sink s above ambient (K)."),
    ("ThermalNetwork.steady_rises", "Steady-state rises of the junctions (K) for constant powers P (W): R_th*P."),
    ("ThermalNetwork.set_steady_state", "Put the network in its steady state for constant junction powers P (W)."),
    ("ThermalNetwork.reset", "Every node at ambient."),
    ("ThermalNetwork.state", "The modes' values (a new array), to carry the network from one run to the next."),
    ("ThermalSteadyState",
        "Junction temperatures at which average losses and the thermal network's steady state agree."),
    ("ThermalSteadyState.junction_temperature_C", "Junction temperatures (degC)."),
    ("ThermalSteadyState.junction_power_W", "Average junction powers (W)."),
    ("ThermalSteadyState.iterations", "Evaluations of the average power."),
    ("ThermalSteadyState.change_K", "Largest move of each iteration (K)."),
    ("thermal_steady_state",
        "Junction temperatures T with T = ambient + R_th*P(T): average_power(T) (one temperature per junction, "
        "degC) returns the junctions' average powers (W) at those fixed temperatures, typically from the electrical"
        " periodic steady state. Iterates with Anderson mixing until no junction moves by more than tol_K; "
        "RuntimeError when they do not settle (thermal runaway)."),
    ("LossAccountant",
        "Counts the losses of a circuit's switches and diodes as a run reports its accepted intervals and switching"
        " events: conduction energy by each interval's rule from the readings at its ends, switching energies per "
        "event from the tables at the junction temperature, the thermal network advanced once per grid step with "
        "T_j fed back, and the energy absorbed by metered branches."),
    ("LossAccountant.__init__",
        "devices: (name, branch id of a switch or switched diode, SemiconductorLosses, junction index or -1, fixed "
        "junction temperature in degC) each; meters: (name, branch id) of sources, resistors, inductors, switches "
        "or diodes; junctions and heat_sinks as ThermalNetwork takes them; ambient_C: degC, a (times, temperatures)"
        " table or a function of time; forward_drop: the run's diodes conduct with their V_th as forward drop "
        "(enable_diode_forward_drop)."),
    ("LossAccountant.device_names", "Names of the counted devices, in order."),
    ("LossAccountant.device_junctions",
        "Thermal junction of each device (an index into the network's junctions; -1: a fixed temperature)."),
    ("LossAccountant.energies_J",
        "Energy of each device over the run (J): one row per device, columns conduction, turn-on, turn-off, "
        "recovery; a new array."),
    ("LossAccountant.meter_names", "Names of the metered branches, in order."),
    ("LossAccountant.meter_energies_J",
        "Energy each metered branch absorbed over the run (J; a source delivering power absorbs a negative one), a "
        "new array."),
    ("LossAccountant.window", "(begin, end) of the intervals counted, in seconds (NaN before a run)."),
    ("LossAccountant.events",
        "Every switching event of a counted device, as new arrays: t (s), device (index), kind (0 turn-on, 1 "
        "turn-off, 2 recovery), v_V (blocked voltage), i_A (commutated current), T_j_C, energy_J."),
    ("LossAccountant.record_times",
        "Times of the records (s): the run's start, its recorded grid points and its end; a new array."),
    ("LossAccountant.record_temperatures_C",
        "Junction temperature of each device at each record (degC): one row per record; a new array."),
    ("LossAccountant.record_energies_J",
        "Energy each device lost up to each record (J): one row per record; a new array."),
    ("LossAccountant.thermal_state",
        "The thermal network's state (its modes' values; empty without a network), to carry junction temperatures "
        "from one run into the next; a new array."),
    ("LossAccountant.count_from",
        "Time (s) from which energies, meters, events and records count (-inf: the whole run); the junctions heat "
        "throughout."),
    ("LossAccountant.set_thermal_steady_state",
        "Start the thermal network in its steady state for constant junction powers P (W, one per junction): a run "
        "then starts at the temperatures long operation at those losses reaches."),
    ("run_transient_with_losses",
        "run_transient, counting losses: `losses` is a LossAccountant made for this circuit, the run's monitor. It "
        "starts on opts' grid (energies, events and records cleared; the thermal network keeps its state), is told "
        "every accepted interval and switching event, and holds the run's losses, meters and junction "
        "temperatures afterwards. One run at a time per accountant."),
    ("_interrupt_threads",
        "Ends the kernel calls running in the threads with these identifiers (threading.Thread.ident) as Ctrl-C "
        "ends the main thread's: each raises KeyboardInterrupt within a few milliseconds. Returns how many calls "
        "were asked to stop; a thread without a call in flight is left alone."),
]

# Members that carry no docstring of their own.
UNDOCUMENTED = [
    "SwitchStateMask.__init__", "SwitchStateMask.to_string", "SwitchStateMask.__repr__", "IdealDiodeParams.__init__",
    "IdealDiodeParams.V_F0", "IdealDiodeParams.R_d", "IdealDiodeParams.G_off", "IdealDiodeParams.kappa",
    "CircuitBuilder.__init__", "Graph.num_nodes", "Graph.num_branches", "Graph.ground", "PwlStateSpaceCache.__init__",
    "SimulationOptions.__init__",
    "SimulationOptions.max_event_iterations", "SimulationOptions.max_newton_iterations",
    "SimulationOptions.tol_newton_dx", "SimulationOptions.tol_newton_res",
    "SimulationOptions.enable_newton_line_search", "SimulationOptions.enable_newton_lm",
    "SimulationOptions.enable_substep_state_correction", "SimulationOptions.valid",
    "SimulationOptions.expected_step_count", "CommutationEvent.branch_id",
    "CommutationEvent.new_state", "SimulationResult.states",
    "SimulationResult.event_iteration_count", "SimulationResult.commutation_events", "SimulationResult.num_steps",
    "LoadedCircuit.builder", "LoadedCircuit.options", "ThreePhaseLegIndices.__init__", "ThreePhaseLegIndices.hs_a",
    "ThreePhaseLegIndices.ls_a", "ThreePhaseLegIndices.hs_b", "ThreePhaseLegIndices.ls_b",
    "ThreePhaseLegIndices.hs_c", "ThreePhaseLegIndices.ls_c", "MnaSweepKernelResult.freqs", "MnaSweepKernelResult.H",
    "CxxGain.__init__", "CxxGain.k", "CxxGain.reset", "CxxGain.update", "CxxSubtract.__init__", "CxxSubtract.reset",
    "CxxSubtract.update", "CxxFirstOrderLowPass.__init__", "CxxFirstOrderLowPass.y",
    "CxxFirstOrderLowPass.reset", "CxxPIController.__init__", "CxxPIController.Kp",
    "CxxPIController.Ki", "CxxPIController.output_min", "CxxPIController.output_max", "CxxPIController.integral",
    "CxxPIController.prev_error", "CxxPIController.reset", "CxxPIDController.__init__",
    "CxxPIDController.Kp", "CxxPIDController.Ki", "CxxPIDController.Kd",
    "CxxPIDController.output_min", "CxxPIDController.output_max", "CxxPIDController.reset",
    "CxxPwmGenerator.__init__", "CxxPwmGenerator.reset",
    "CxxLimiter.__init__", "CxxLimiter.min_v", "CxxLimiter.max_v", "CxxLimiter.reset",
    "CxxLimiter.update", "CxxIntegrator.__init__", "CxxIntegrator.gain", "CxxIntegrator.output_min",
    "CxxIntegrator.output_max", "CxxIntegrator.y", "CxxIntegrator.reset",
    "CxxClarkeTransform.__init__", "CxxClarkeTransform.reset", "CxxClarkeTransform.update",
    "CxxParkTransform.__init__", "CxxParkTransform.reset",
    "CxxInverseParkTransform.__init__", "CxxInverseParkTransform.reset",
    "CxxSpaceVectorModulator.__init__", "CxxSpaceVectorModulator.v_dc", "CxxSpaceVectorModulator.reset",
    "CxxSpaceVectorModulator.update", "CxxPLL.__init__", "CxxPLL.f_nominal", "CxxPLL.Kp", "CxxPLL.Ki",
    "CxxPLL.integral", "CxxPLL.reset", "CxxInputRef.const_value",
    "CxxInputRef.channel", "CxxInputRef.node", "CxxInputRef.time", "CxxInputRef.dt", "CxxBlockChain.__init__",
    "CxxBlockChain.size", "CxxBlockChain.reset", "CxxBlockChain.get_channel", "CxxBlockChain.set_channel",
    "CxxBlockChain.add_gain", "CxxBlockChain.add_subtract", "CxxBlockChain.add_sum", "CxxBlockChain.add_math_block",
    "CxxBlockChain.add_pi_controller", "CxxBlockChain.add_pid_controller", "CxxBlockChain.add_first_order_lpf",
    "CxxBlockChain.add_integrator", "CxxBlockChain.add_differentiator", "CxxBlockChain.add_limiter",
    "CxxBlockChain.add_moving_average", "CxxBlockChain.add_pwm_generator", "CxxBlockChain.add_svm",
    "CxxBlockChain.add_clarke", "CxxBlockChain.add_inverse_clarke", "CxxBlockChain.add_park",
    "CxxBlockChain.add_inverse_park", "CxxBlockChain.add_pll", "CxxBlockChain.add_dc_motor", "CxxBlockChain.add_pmsm",
    "CxxBlockChain.add_bldc",
    "ConductionTable.__init__", "EnergyTable.__init__", "SemiconductorLosses.__init__", "FosterChain.__init__",
    "CauerChain.__init__",
]

ENUMS = [
    (_zerkol.BranchKind,
     "Topological category of a branch. Layer 4 enumerates over `Switch`-kind branches; the rest are unconditional.",
     [("PassiveLinear", 0, None), ("Source", 1, None), ("Switch", 2, None), ("Nonlinear", 3, None)]),
    (_zerkol.DCStrategy, "DC operating-point strategy selector.",
     [("Naive", 0, "Single-shot compute_dc_op — fastest, fails on stiff problems."),
      ("PseudoTransient", 1, "Modified Newton with dt regularisation — globally convergent."),
      ("SourceStepping", 2, "Source-amplitude homotopy from α=0 to α=1 in n_steps."),
      ("Auto", 3, "Try naive → pseudo-trans → source-stepping in order.")]),
]

_SIGNATURE = re.compile(r"^(\d+\. )?\w+\(.*\) -> .*$|^\w+\(\*args, \*\*kwargs\)$|^Overloaded function\.$")


def _resolve(path):
    obj = _zerkol
    for part in path.split("."):
        # Class members through the class dict, so properties stay properties.
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
    return getattr(obj, "__func__", obj)  # static methods: the function itself


def _own_text(obj):
    """The docstring without the signature lines the binding layer puts in front of a function's text."""
    doc = obj.__doc__ or ""
    if isinstance(obj, (type, property)):
        return doc
    return "\n".join(line for line in doc.split("\n") if not _SIGNATURE.match(line)).strip("\n")


@pytest.mark.parametrize("path, text", DOCSTRINGS, ids=[p for p, _ in DOCSTRINGS])
def test_docstring(path, text):
    assert _own_text(_resolve(path)) == text


@pytest.mark.parametrize("path", UNDOCUMENTED)
def test_member_without_docstring(path):
    assert _own_text(_resolve(path)) == ""


def test_every_bound_member_is_listed():
    listed = {p for p, _ in DOCSTRINGS} | set(UNDOCUMENTED)
    bound = set()
    for name, obj in vars(_zerkol).items():
        if name.startswith("__") or hasattr(obj, "__members__"):
            continue
        bound.add(name)
        if isinstance(obj, type):
            assert tuple(m for m in vars(obj) if not m.startswith("_")) == MEMBERS[name], name
            bound |= {f"{name}.{m}" for m in MEMBERS[name]}
            if name not in NO_CONSTRUCTOR:
                bound.add(f"{name}.__init__")
            if "__repr__" in vars(obj):
                bound.add(f"{name}.__repr__")
    assert bound == listed
    classes = {n for n, o in vars(_zerkol).items() if isinstance(o, type) and not hasattr(o, "__members__")}
    assert set(MEMBERS) == classes


@pytest.mark.parametrize("cls_name", sorted(MEMBERS))
def test_read_only_and_read_write_attributes(cls_name):
    cls = getattr(_zerkol, cls_name)
    writable = {m for m in MEMBERS[cls_name] if isinstance(vars(cls)[m], property) and vars(cls)[m].fset}
    assert writable == set(READ_WRITE.get(cls_name, ()))


@pytest.mark.parametrize("enum, doc, members", ENUMS, ids=[e.__name__ for e, _, _ in ENUMS])
def test_enumerations(enum, doc, members):
    own, listing = enum.__doc__.split("\n\nMembers:\n\n")
    assert own == doc
    assert [(m.name, int(m)) for m in enum.__members__.values()] == [(n, v) for n, v, _ in members]
    # The binding layer lists each member as "name" or "name : docstring".
    assert listing.split("\n\n") == [f"  {n}" + (f" : {d}" if d else "") for n, _, d in members]
    for name, value, _ in members:
        member = getattr(enum, name)
        assert pickle.loads(pickle.dumps(member)) == member == enum(value)
        assert not hasattr(_zerkol, name)


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_without_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(_zerkol, name)()


def test_pickling():
    # Module functions by reference; instances of bound classes not at all.
    for name in ("run_transient", "make_pwm_switch_fn", "load_yaml_string"):
        assert pickle.loads(pickle.dumps(getattr(_zerkol, name))) is getattr(_zerkol, name)
    for obj in (_zerkol.SwitchStateMask(2), _zerkol.SimulationOptions(), _zerkol.CircuitBuilder()):
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(obj)
    with pytest.raises(RuntimeError, match=" is not pickleable.$"):
        pickle.dumps(_zerkol.Graph.ground)


# Parameter names in order, with their defaults as the signature renders them.
SIGNATURES = [
    ("SwitchStateMask.__init__", "num_switches=0"),
    ("SwitchStateMask.set", "i v"),
    ("SwitchStateMask.get", "i"),
    ("SwitchStateMask.to_string", ""),
    ("IdealDiodeParams.__init__", ""),
    ("IdealDiodeParams.__init__", "V_F0=0.7 R_d=0.01 G_off=1e-09 kappa=20.0"),
    ("CircuitBuilder.__init__", ""),
    ("CircuitBuilder.node", "name"),
    ("CircuitBuilder.add_voltage_source", "name from to V"),
    ("CircuitBuilder.add_current_source", "name from to I"),
    ("CircuitBuilder.add_pwm_voltage_source", "name from to v_high v_low frequency duty phase=0.0"),
    ("CircuitBuilder.add_sine_voltage_source", "name from to v_dc v_amplitude frequency phase=0.0"),
    ("CircuitBuilder.add_pulse_voltage_source",
     "name from to v_initial v_pulsed t_start pulse_width period=0.0 rise_time=0.0 fall_time=0.0"),
    ("CircuitBuilder.add_vcvs", "name in_pos in_neg out_pos out_neg gain"),
    ("CircuitBuilder.add_op_amp_ideal", "name in_pos in_neg out gain=100000.0"),
    ("CircuitBuilder.add_igbt_level1", "name collector emitter gate V_CE_sat=1.5 R_CE_sat=0.05 V_T=5.0 kappa=10.0"),
    ("CircuitBuilder.add_mosfet_level1",
     "name drain source gate K V_T lambda_=0.02 kappa=15.0 with_body_diode=False"),
    ("CircuitBuilder.add_resistor", "name from to R_ohms"),
    ("CircuitBuilder.add_capacitor", "name from to C_farads"),
    ("CircuitBuilder.add_inductor", "name from to L_henries"),
    ("CircuitBuilder.add_saturable_inductor", "name from to L_0 I_sat L_residual=0.0"),
    ("CircuitBuilder.add_diode", "name anode cathode g_on g_off V_th=0.0"),
    ("CircuitBuilder.add_nonlinear_diode", "name anode cathode params"),
    ("CircuitBuilder.add_switch", "name from to g_on g_off"),
    ("CircuitBuilder.add_mosfet", "name drain source R_on=0.001 R_off=1000000000.0"),
    ("CircuitBuilder.add_mosfet_with_body_diode",
     "name drain source R_on=0.001 R_off=1000000000.0 V_F=0.7 g_on_diode=1000.0 g_off_diode=1e-09"),
    ("CircuitBuilder.add_igbt", "name collector emitter R_on=0.01 R_off=1000000000.0"),
    ("CircuitBuilder.add_transformer", "name p_from p_to s_from s_to L_p L_s k=1.0"),
    ("CircuitBuilder.node_id_of", "name"),
    ("CircuitBuilder.name_of", "branch_id"),
    ("CircuitBuilder.components", ""),
    ("CircuitBuilder.ground", ""),
    ("CircuitBuilder.node_position_hint", "node_id"),
    ("CircuitBuilder.position_hints", ""),
    ("CircuitBuilder.device_details", "branch_id"),
    ("Graph.ground", ""),
    ("DevicePool.has_nonlinear_devices", ""),
    ("DevicePool.branch_var_id_for_inductor", "branch_id graph"),
    ("DevicePool.branch_var_id_for_source", "branch_id graph"),
    ("DevicePool.state_size", "graph"),
    ("PwlStateSpaceCache.__init__", "graph pool"),
    ("PwlStateSpaceCache.build", "dt=0.0 lazy=None max_segments=0 neighbour_updates=None"),
    ("SimulationOptions.__init__", ""),
    ("SimulationOptions.__init__", "t_start t_end dt"),
    ("SimulationOptions.valid", ""),
    ("SimulationOptions.expected_step_count", ""),
    ("load_yaml_string", "yaml_text"),
    ("load_yaml_file", "path"),
    ("make_pwm_switch_fn", "frequency duty switch_idx num_switches phase=0.0"),
    ("make_dead_time_pwm_pair_fn", "frequency duty hs_switch_idx ls_switch_idx num_switches dead_time phase=0.0"),
    ("make_spwm_pair_fn",
     "carrier_frequency modulation_frequency modulation_index hs_switch_idx ls_switch_idx num_switches "
     "dead_time carrier_phase=0.0 modulation_phase=0.0 carrier='sawtooth'"),
    ("ThreePhaseLegIndices.__init__", "hs_a ls_a hs_b ls_b hs_c ls_c"),
    ("make_combined_switch_fn", "num_switches fns"),
    ("make_phase_shift_full_bridge_fn",
     "switching_frequency phase_shift leg_a_hs_idx leg_a_ls_idx leg_b_hs_idx leg_b_ls_idx num_switches "
     "dead_time carrier_phase=0.0"),
    ("make_three_phase_spwm_fn",
     "carrier_frequency modulation_frequency modulation_index legs num_switches dead_time "
     "modulation_phase=0.0 carrier_phase=0.0 carrier='sawtooth'"),
    ("run_transient",
     "cache graph pool opts switch_fn b_extra_fn=None start_from_dc_op=False enable_nonlinear_refresh=False "
     "step_observer=None initial_state=None should_continue=None progress=None"),
    ("compute_dc_op_with_strategy",
     "graph pool mask strategy=<DCStrategy.Auto: 3> t_eval=0.0 pt_dt_init=1.0 pt_dt_max=10000000000.0 "
     "pt_max_iters=500 pt_tol_res=1e-07 ss_n_steps=10"),
    ("compute_dc_op", "graph pool mask t_eval=0.0"),
    ("run_mna_sweep_kernel", "graph pool mask freqs input_state_idx output_node_idx"),
    ("CxxGain.__init__", ""),
    ("CxxGain.reset", ""),
    ("CxxGain.update", "x"),
    ("CxxSubtract.__init__", ""),
    ("CxxSubtract.reset", ""),
    ("CxxSubtract.update", "a b"),
    ("CxxFirstOrderLowPass.__init__", ""),
    ("CxxFirstOrderLowPass.reset", ""),
    ("CxxFirstOrderLowPass.update", "input_value dt"),
    ("CxxPIController.__init__", ""),
    ("CxxPIController.reset", ""),
    ("CxxPIController.update", "setpoint measured dt"),
    ("CxxPIDController.__init__", ""),
    ("CxxPIDController.reset", ""),
    ("CxxPIDController.update", "setpoint measured dt"),
    ("CxxPwmGenerator.__init__", ""),
    ("CxxPwmGenerator.reset", ""),
    ("CxxPwmGenerator.update", "duty t"),
    ("CxxLimiter.__init__", ""),
    ("CxxLimiter.reset", ""),
    ("CxxLimiter.update", "x"),
    ("CxxIntegrator.__init__", ""),
    ("CxxIntegrator.reset", ""),
    ("CxxIntegrator.update", "x dt"),
    ("CxxClarkeTransform.__init__", ""),
    ("CxxClarkeTransform.reset", ""),
    ("CxxClarkeTransform.update", "a b c"),
    ("CxxParkTransform.__init__", ""),
    ("CxxParkTransform.reset", ""),
    ("CxxParkTransform.update", "alpha beta theta"),
    ("CxxInverseParkTransform.__init__", ""),
    ("CxxInverseParkTransform.reset", ""),
    ("CxxInverseParkTransform.update", "d q theta"),
    ("CxxSpaceVectorModulator.__init__", ""),
    ("CxxSpaceVectorModulator.reset", ""),
    ("CxxSpaceVectorModulator.update", "v_alpha v_beta"),
    ("CxxPLL.__init__", ""),
    ("CxxPLL.reset", ""),
    ("CxxPLL.update", "v_alpha v_beta dt"),
    ("CxxInputRef.const_value", "v"),
    ("CxxInputRef.channel", "name"),
    ("CxxInputRef.node", "name"),
    ("CxxInputRef.node_idx", "idx"),
    ("CxxInputRef.time", ""),
    ("CxxInputRef.dt", ""),
    ("CxxBlockChain.__init__", ""),
    ("CxxBlockChain.size", ""),
    ("CxxBlockChain.reset", ""),
    ("CxxBlockChain.get_channel", "name"),
    ("CxxBlockChain.set_channel", "name value"),
    ("CxxBlockChain.bind_nodes", "node_id_of"),
    ("CxxBlockChain.make_step_observer", "dt"),
    ("CxxBlockChain.make_b_extra_fn", "state_size"),
    ("CxxBlockChain.record_channel", "name reserve_n=0"),
    ("CxxBlockChain.get_channel_history", "name"),
    ("CxxBlockChain.get_recording_times", ""),
    ("CxxBlockChain.clear_recordings", ""),
    ("CxxBlockChain.set_b_extra", "idx value"),
    ("CxxBlockChain.add_gain", "k x output"),
    ("CxxBlockChain.add_subtract", "a b output"),
    ("CxxBlockChain.add_sum", "w0=1.0 w1=1.0 w2=0.0 a b c=CxxInputRef.const_value(0.0) output"),
    ("CxxBlockChain.add_math_block", "op a b output"),
    ("CxxBlockChain.add_pi_controller", "Kp Ki output_min output_max setpoint measured dt output"),
    ("CxxBlockChain.add_pid_controller", "Kp Ki Kd tau_d output_min output_max setpoint measured dt output"),
    ("CxxBlockChain.add_first_order_lpf", "tau input_value dt output"),
    ("CxxBlockChain.add_integrator", "gain output_min output_max x dt output"),
    ("CxxBlockChain.add_differentiator", "filter_alpha x dt output"),
    ("CxxBlockChain.add_limiter", "min_v max_v x output"),
    ("CxxBlockChain.add_moving_average", "window x output"),
    ("CxxBlockChain.add_pwm_generator",
     "frequency phase=0.0 duty t output dead_time=0.0 complementary_output=''"),
    ("CxxBlockChain.add_svm", "v_dc v_alpha v_beta output_a output_b output_c"),
    ("CxxBlockChain.add_clarke", "a b c output_alpha output_beta output_zero"),
    ("CxxBlockChain.add_inverse_clarke", "alpha beta zero=CxxInputRef.const_value(0.0) output_a output_b output_c"),
    ("CxxBlockChain.add_park", "alpha beta theta output_d output_q"),
    ("CxxBlockChain.add_inverse_park", "d q theta output_alpha output_beta"),
    ("CxxBlockChain.add_pll", "f_nominal Kp Ki v_alpha v_beta dt output_theta output_omega output_freq"),
    ("CxxBlockChain.add_dc_motor",
     "J B T_load R_a L_a Ke Kt armature_branch_var_idx bemf_source_idx omega_channel theta_channel"),
    ("CxxBlockChain.add_pmsm",
     "J B T_load R_s L_s psi_pm pole_pairs phase_inductor_idx bemf_source_idx omega_channel theta_channel"),
    ("CxxBlockChain.add_bldc",
     "J B T_load R_s L_s psi_pm pole_pairs phase_inductor_idx bemf_source_idx omega_channel theta_channel"),
    ("CxxBlockChain.add_thermal_power_injection", "P_ref junction_node_idx power_channel=''"),
    ("CxxBlockChain.add_resistive_power_injection", "R_ohm i_ref junction_node_idx power_channel=''"),
    ("CxxBlockChain.add_thyristor", "gate current output_channel i_holding=0.0"),
    ("CxxBlockChain.add_fuse", "current i2t_threshold output_channel initial_intact=True"),
    ("make_chain_switch_fn", "chain num_switches mapping"),
    ("run_transient_bdf1",
     "builder opts switch_fn b_extra_fn=None start_from_dc_op=False step_observer=None progress=None"),
    ("run_transient_with_chain",
     "cache graph pool opts switch_fn chain chain_dt b_extra_fn=None start_from_dc_op=False "
     "enable_nonlinear_refresh=False initial_state=None should_continue=None progress=None"),
    ("make_npc_leg_spwm_fn",
     "carrier_frequency modulation_frequency modulation_index s1_idx s2_idx s3_idx s4_idx num_switches "
     "dead_time carrier_phase=0.0 modulation_phase=0.0 carrier='sawtooth'"),
    ("steady_state",
     "cache graph pool opts switch_fn period b_extra_fn=None start_from_dc_op=False initial_state=None tol=1e-09 "
     "max_iterations=50 periods_to_record=1 chain=None"),
    ("format_csv_rows", "rows precision=9"),
    ("ConductionTable.__init__", "current_A temperature_C v_on_V"),
    ("ConductionTable.voltage", "i_A T_C"),
    ("ConductionTable.power", "i_A T_C"),
    ("EnergyTable.__init__", "voltage_V current_A temperature_C energy_J"),
    ("EnergyTable.energy", "v_V i_A T_C"),
    ("two_parameter_conduction", "V_0_V r_ohm temperature_C=[]"),
    ("SemiconductorLosses.__init__", "conduction=None turn_on=None turn_off=None recovery=None"),
    ("FosterChain.__init__", "R_K_per_W tau_s"),
    ("CauerChain.__init__", "R_K_per_W C_J_per_K"),
    ("load_device_string", "yaml_text"),
    ("load_device_file", "path"),
    ("ThermalNetwork.__init__", "junctions heat_sinks=[]"),
    ("ThermalNetwork.advance", "h P"),
    ("ThermalNetwork.junction_rise", "j"),
    ("ThermalNetwork.heat_sink_rise", "s"),
    ("ThermalNetwork.steady_rises", "P"),
    ("ThermalNetwork.set_steady_state", "P"),
    ("ThermalNetwork.reset", ""),
    ("thermal_steady_state",
     "network ambient_C average_power tol_K=0.001 max_iterations=30 initial_temperature_C=None"),
    ("LossAccountant.__init__",
     "graph pool devices meters=[] junctions=[] heat_sinks=[] ambient_C=25.0 forward_drop=True"),
    ("LossAccountant.set_thermal_steady_state", "P"),
    ("run_transient_with_losses",
     "cache graph pool opts switch_fn losses b_extra_fn=None start_from_dc_op=False enable_nonlinear_refresh=False "
     "step_observer=None initial_state=None should_continue=None progress=None"),
    ("_interrupt_threads", "threads"),
]


def _parameters(func):
    """Every overload's parameters as "name" or "name=default", from the signature the binding layer renders."""
    lines = func.__doc__.split("\n")
    signatures = [re.sub(r"^\d+\. ", "", line) for line in lines if re.match(r"^\d+\. ", line)] or lines[:1]
    result = []
    for signature in signatures:
        inner = signature[signature.index("(") + 1:signature.rindex(") ->")]
        params, depth, current = [], 0, ""
        for ch in inner + ",":
            depth += (ch in "[(<") - (ch in "])>")
            if ch == "," and depth == 0:
                params.append(current.strip())
                current = ""
            else:
                current += ch
        result.append(" ".join(p.split(":")[0] + ("=" + p.split(" = ", 1)[1] if " = " in p else "")
                               for p in params if p and not p.startswith("self:")))
    return result


def test_signatures():
    expected = {}
    for path, params in SIGNATURES:
        expected.setdefault(path, []).append(params)
    for path, overloads in expected.items():
        assert _parameters(_resolve(path)) == overloads, path
