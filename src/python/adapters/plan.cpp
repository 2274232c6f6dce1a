/*
 * Defines the Python classes Advisory and AdapterPlan on top of a resolved adapter plan. The
 * transform methods decode Python values, run the plan and, where there is a result, encode it
 * back, raising ValueError when the library reports a failure. The frame windows of a plan object
 * are what changes between calls: transform_obs, transform_history and reset_history work on them
 * under frames_lock. create_plan_classes has to run before adapter_plan_to_py or advisories_to_py,
 * since casting needs the registered types.
 */
#include "adapters/plan.hpp"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "tovrel/adapters/apply/obs.hpp"
#include "tovrel/adapters/json.hpp"

#include "adapters/failure.hpp"
#include "adapters/value_codec.hpp"
#include "binding.hpp"
#include "spaces/tensor.hpp"

namespace tovrel::python::adapters {

namespace ta = ::tovrel::adapters;

namespace {

// Null until create_plan_classes has finished. The first pointer also serves as its mark that the
// classes already exist.
PyObject* g_advisory_type = nullptr;
PyObject* g_plan_type = nullptr;

// The plan's own methods keep one episode's history under this key.
constexpr std::string_view kEpisodeKey = "";

constexpr const char* kAdvisoryDoc =
    "One non-fatal adapter advisory: a message plus a severity tier.\n"
    "\n"
    "`severity` is `\"info\"` for benign hints (an authoring nudge, an explicitly requested\n"
    "lossy step) and `\"caution\"` when the adapter substituted or fabricated model-visible\n"
    "data (a role-rebound camera, a zero-filled frame): the tier an evaluation harness may\n"
    "want to fail on. `str(advisory)` is the message.";

constexpr const char* kPlanDoc =
    "A resolved adapter plan handle backed by the `tovrel-adapters` core.";

// Pairs with advisories_to_py, which stores 0 for Info and 1 for the rest.
const char* tier_text(std::uint8_t tier) { return tier == 0 ? "info" : "caution"; }

// Dict keys become str and tuple positions int, so key "0" and position 0 stay distinct: a path of
// key "cam" and position 0 gives ["cam", 0]. A segment that is not a string must hold the integer,
// or std::get throws.
py::list segments_to_py(const ta::NodePath& path) {
  py::list out;
  for (const ta::PathSeg& seg : path.segments()) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      out.append(py::str(*key));
    } else {
      out.append(py::int_(std::get<std::uint64_t>(seg)));
    }
  }
  return out;
}

// The frame windows, locked. A poisoned lock cannot happen with std::mutex;
// a failure to lock is a programming error.
std::unique_lock<std::mutex> lock_frames(PyAdapterPlan& self) {
  try {
    return std::unique_lock<std::mutex>(self.frames_lock);
  } catch (const std::system_error&) {
    // Aborting is deliberate: going on without the lock would let two threads change the windows
    // at once.
    std::fprintf(stderr, "frame windows\n");
    std::abort();
  }
}

py::object transform_obs(PyAdapterPlan& self, py::handle raw_obs) {
  const ta::ResolvedAdapter& plan = *self.plan;
  // Decoded before the lock is taken, and only for the keys the plan reads.
  ta::ObsMap obs = decode_referenced_obs(raw_obs, plan.referenced_obs_keys());
  // The lambda limits how long the lock is held: it is released on return, before value_or_raise
  // may throw and before encode_value builds Python objects. The mutex is not recursive, so code
  // that came back into this plan while holding it would block itself.
  ta::Result<ta::Value> assembled = [&] {
    auto lock = lock_frames(self);
    ta::SkipCustoms customs;
    ta::NoEncodings encodings;
    return ta::assemble_obs(plan, obs, kEpisodeKey, self.frames, customs, encodings);
  }();
  return encode_value(value_or_raise(std::move(assembled)));
}

// Uses the same key and windows as transform_obs, so both methods advance one shared history and
// can alternate within an episode.
void transform_history(PyAdapterPlan& self, py::handle raw_obs) {
  const ta::ResolvedAdapter& plan = *self.plan;
  ta::ObsMap obs = decode_referenced_obs(raw_obs, plan.referenced_obs_keys());
  ta::Result<void> observed = [&] {
    auto lock = lock_frames(self);
    return ta::observe_obs(plan, obs, kEpisodeKey, self.frames);
  }();
  // For a void result this yields nothing and is there only to raise on failure.
  value_or_raise(std::move(observed));
}

// Needs no lock, because the action path does not touch the frame windows.
py::object transform_action(const PyAdapterPlan& self, py::handle raw_action) {
  ta::Value action = decode_value(raw_action);
  return tensor_to_py(value_or_raise(self.plan->transform_action(action)));
}

py::list custom_inputs(const PyAdapterPlan& self) {
  py::list out;
  for (const ta::ObsPlan& input : self.plan->inputs) {
    if (const auto* custom = std::get_if<ta::CustomPlan>(&input))
      out.append(py::make_tuple(segments_to_py(custom->placement), py::str(custom->transform)));
  }
  return out;
}

py::list state_layouts(const PyAdapterPlan& self) {
  py::list out;
  for (const ta::ObsPlan& input : self.plan->inputs) {
    const auto* state = std::get_if<ta::StatePlan>(&input);
    if (state == nullptr) continue;
    py::list widths;
    std::uint64_t sum = 0;
    bool known = true;
    for (const ta::StatePiece& piece : state->pieces) {
      // One unknown width drops the whole input, not just that piece: a shorter list would no
      // longer line up with the pieces, and the sum would be too small.
      if (!piece.width) {
        known = false;
        break;
      }
      widths.append(py::int_(*piece.width));
      sum += *piece.width;
    }
    if (!known) continue;
    // Padding wins, then the width stored in the plan, then the sum of the pieces. Pieces of 3, 6
    // and 1 with neither of the others set give 10; with pad_to at 16 the result is 16, while the
    // list still reads [3, 6, 1].
    const std::uint64_t width = state->pad_to ? *state->pad_to : state->width.value_or(sum);
    out.append(py::make_tuple(segments_to_py(state->placement), widths, py::int_(width)));
  }
  return out;
}

py::list history_windows(const PyAdapterPlan& self) {
  py::list out;
  for (const ta::HistoryWindow& w : self.plan->history_windows())
    out.append(py::make_tuple(py::str(w.key), py::int_(w.span), py::int_(w.frame_bytes)));
  return out;
}

// Accepts any range of std::string and keeps its order, so the sorting promised for
// referenced_obs_keys has to come from the range passed in.
py::list text_list(const auto& texts) {
  py::list out;
  for (const std::string& t : texts) out.append(py::str(t));
  return out;
}

}  // namespace

PyObject* advisory_type() { return g_advisory_type; }
PyObject* adapter_plan_type() { return g_plan_type; }

void create_plan_classes(py::module_ m) {
  // A second call must do nothing, because pybind11 refuses to register the same C++ type twice.
  if (g_advisory_type != nullptr) return;
  py::class_<PyAdvisory> advisory(m, "Advisory", py::is_final(), kAdvisoryDoc);
  advisory.def_property_readonly(
      "severity", [](const PyAdvisory& a) { return py::str(tier_text(a.tier)); },
      "The severity tier: `\"info\"` or `\"caution\"`.");
  advisory.def_property_readonly(
      "message", [](const PyAdvisory& a) { return py::str(a.message); },
      "The human-readable note.");
  advisory.def(
      "__str__", [](const PyAdvisory& a) { return py::str(a.message); }, "__str__($self)\n--\n\n");
  advisory.def(
      "__repr__",
      [](const PyAdvisory& a) {
        return py::str("Advisory(severity=" + ta::debug_quote(tier_text(a.tier)) +
                       ", message=" + ta::debug_quote(a.message) + ")");
      },
      "__repr__($self)\n--\n\n");
  forbid_construction(advisory);

  py::class_<PyAdapterPlan> plan(m, "AdapterPlan", py::is_final(), kPlanDoc);
  plan.def(
      "describe", [](const PyAdapterPlan& self) { return py::str(self.plan->describe()); },
      "describe($self)\n--\n\nHuman-readable summary of the resolved transformations.");
  plan.def(
      "advisories",
      [](const PyAdapterPlan& self) { return advisories_to_py(self.plan->advisories()); },
      "advisories($self)\n--\n\n"
      "Per-env data-loss / fabrication notes (zero-filled camera, aspect crop):\n"
      "each an `Advisory` with a severity tier, in plan order.");
  plan.def(
      "referenced_obs_keys",
      [](const PyAdapterPlan& self) { return text_list(self.plan->referenced_obs_keys()); },
      "referenced_obs_keys($self)\n--\n\n"
      "The top-level observation keys this adapter reads.\n"
      "Sorted, without repeats.");
  plan.def("custom_inputs", &custom_inputs,
           "custom_inputs($self)\n--\n\n"
           "`(segments, transform)` pairs for custom-input holes, plan order.\n"
           "`segments` is the placement path (str for a dict key, int for a tuple position);\n"
           "an empty list is the root payload. The host fills these inputs itself.");
  plan.def("state_layouts", &state_layouts,
           "state_layouts($self)\n--\n\n"
           "`(segments, part_widths, width)` per resolved state input, plan order.\n"
           "`width` is the assembled width, or `pad_to` when the input pads. Inputs whose\n"
           "part widths are not all known after resolution are left out.");
  plan.def(
      "transform_obs",
      [](PyAdapterPlan& self, py::object raw_obs) { return transform_obs(self, raw_obs); },
      py::arg("raw_obs"),
      "transform_obs($self, raw_obs)\n--\n\n"
      "Apply the observation plans to a canonical value-tree observation map.\n"
      "`raw_obs` is a dict keyed by top-level observation key; only the keys the plan\n"
      "reads are converted. Custom inputs are left out of the payload.");
  plan.def(
      "history_keys",
      [](const PyAdapterPlan& self) { return text_list(self.plan->history_keys()); },
      "history_keys($self)\n--\n\nCanonical placement strings of the inputs that hold a frame "
      "window.");
  plan.def("history_windows", &history_windows,
           "history_windows($self)\n--\n\n"
           "`(key, span, frame_bytes)` per frame window, plan order.\n"
           "`frame_bytes` is 0 when the env's camera resolution could not be derived. A host\n"
           "budgets `num_envs` times the sum of `span * frame_bytes` per route.");
  plan.def(
      "transform_history",
      [](PyAdapterPlan& self, py::object raw_obs) { transform_history(self, raw_obs); },
      py::arg("raw_obs"),
      "transform_history($self, raw_obs)\n--\n\n"
      "Advance the frame windows from a raw observation, assembling nothing.\n"
      "For steps that replay a queued action: the frame still enters the window.");
  plan.def(
      "reset_history",
      [](PyAdapterPlan& self) {
        // Takes the same lock as the transforms, so a reset waits for a running one instead of
        // clearing windows in use.
        auto lock = lock_frames(self);
        self.frames.clear();
      },
      "reset_history($self)\n--\n\nDrop the in-process frame windows at an episode boundary.");
  plan.def(
      "transform_action",
      [](const PyAdapterPlan& self, py::object raw_action) {
        return transform_action(self, raw_action);
      },
      py::arg("raw_action"),
      "transform_action($self, raw_action)\n--\n\n"
      "Apply the action plan to a canonical value-tree model action.\n"
      "Returns the flat environment action as a `Tensor`.");
  forbid_construction(plan);

  // Kept for the life of the process: a later module object re-adds them.
  g_advisory_type = advisory.release().ptr();
  g_plan_type = plan.release().ptr();
}

py::object adapter_plan_to_py(ta::ResolvedAdapter plan) {
  // Built on the heap and handed over as a unique_ptr, so the Python object becomes the owner and
  // the plan object, with its mutex, is never copied or moved.
  return py::cast(std::make_unique<PyAdapterPlan>(std::move(plan)));
}

// Gives null for an object of another type instead of raising, so callers must test the result.
// The pointer is borrowed and valid only while the Python object lives.
const PyAdapterPlan* adapter_plan_of(py::handle obj) {
  if (!py::isinstance<PyAdapterPlan>(obj)) return nullptr;
  return obj.cast<const PyAdapterPlan*>();
}

py::list advisories_to_py(const std::vector<ta::Advisory>& advisories) {
  py::list out;
  for (const ta::Advisory& a : advisories) {
    // Anything other than Info counts as caution, so a tier added to the library would show up as
    // the more serious one.
    const std::uint8_t tier = a.tier == ta::AdvisoryTier::Info ? 0 : 1;
    out.append(py::cast(std::make_unique<PyAdvisory>(PyAdvisory{a.text, tier})));
  }
  return out;
}

// A referenced key that is absent from the dict is not reported here; the result just lacks it,
// and the plan code that uses the map has to deal with that.
ta::ObsMap decode_referenced_obs(py::handle raw_obs, const std::set<std::string>& referenced) {
  if (!PyDict_Check(raw_obs.ptr())) raise_not_instance(raw_obs, "dict");
  // PyDict_Items returns a new list that holds its own references. Walking it instead of the dict
  // means that a change to the dict during decoding cannot disturb the loop, and the borrowed
  // pairs below stay alive through items.
  py::object items = steal(PyDict_Items(raw_obs.ptr()));
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  ta::ObsMap obs;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    // Each key is converted before the filter, so a key that to_text refuses fails the call even
    // when the plan would not read it.
    std::string key = to_text(PyTuple_GET_ITEM(pair, 0));
    // Skipping comes before decoding: values the plan does not read cost no conversion and may be
    // of types decode_value would not take.
    if (!referenced.contains(key)) continue;
    obs.insert_or_assign(std::move(key), decode_value(PyTuple_GET_ITEM(pair, 1)));
  }
  return obs;
}

}  // namespace tovrel::python::adapters
