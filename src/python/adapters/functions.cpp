/*
 * Binds the adapter library to Python. Each bound function converts its Python arguments, reads
 * tag and spec documents through the size-limited read_doc, calls the library and turns a failed
 * result into a ValueError by way of the shared failure helpers. register_adapters ties it
 * together: constants first, then the plan classes, then the functions, stopping at the first step
 * that fails. Nothing here keeps state between calls.
 */
#include "adapters/functions.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tovrel/adapters/apply/resize.hpp"
#include "tovrel/adapters/encodings.hpp"
#include "tovrel/adapters/envelope.hpp"
#include "tovrel/adapters/join.hpp"
#include "tovrel/adapters/resolver.hpp"
#include "tovrel/adapters/space_view.hpp"
#include "tovrel/adapters/strict.hpp"

#include "adapters/failure.hpp"
#include "adapters/plan.hpp"
#include "binding.hpp"
#include "host/args.hpp"
#include "spaces/gym.hpp"

namespace tovrel::python::adapters {

namespace ta = ::tovrel::adapters;

namespace {

// ------------------------------------------------------------- constants

struct TextConstant {
  // Both strings must be null-terminated: PyUnicode_FromString finds the end of the value by its
  // terminator.
  const char* name;
  const char* value;
};

// The metadata keys, then the names of the standard roles.
constexpr TextConstant kTextConstants[] = {
    {"ENV_METADATA_KEY", "tovrel.adapters.v1.env_tags"},
    {"ENV_BRANCH_METADATA_KEY", "tovrel.adapters.v1.env_branch"},
    {"MODEL_METADATA_KEY", "tovrel.adapters.v1.model_spec"},
    {"ENV_RESET_OPTIONS_KEY", "tovrel.env.v1.reset_options"},
    {"DESCRIBE_METADATA_KEY", "tovrel.describe.v1"},
    {"IMAGE_PRIMARY", "image/primary"},
    {"IMAGE_SECONDARY", "image/secondary"},
    {"INSTRUCTION", "text/instruction"},
    {"JOINT_POS", "proprio/joint_pos"},
    {"JOINT_VEL", "proprio/joint_vel"},
    {"ACTION_JOINT_POS", "action/joint_pos"},
    {"ACTION_JOINT_VEL", "action/joint_vel"},
    {"ACTION_JOINT_POS_2", "action/joint_pos_2"},
    {"IMAGE_WRIST", "image/wrist"},
    {"IMAGE_WRIST_2", "image/wrist_2"},
    {"EEF_POS", "proprio/eef_pos"},
    {"EEF_ROT", "proprio/eef_rot"},
    {"GRIPPER_POS", "proprio/gripper"},
    {"EEF_POS_2", "proprio/eef_pos_2"},
    {"EEF_ROT_2", "proprio/eef_rot_2"},
    {"GRIPPER_POS_2", "proprio/gripper_2"},
    {"ACTION_DELTA_POS", "action/delta_eef_pos"},
    {"ACTION_DELTA_ROT", "action/delta_eef_rot"},
    {"ACTION_GRIPPER", "action/gripper"},
    {"ACTION_DELTA_POS_2", "action/delta_eef_pos_2"},
    {"ACTION_DELTA_ROT_2", "action/delta_eef_rot_2"},
    {"ACTION_GRIPPER_2", "action/gripper_2"},
    {"ACTION_EEF_POS", "action/eef_pos"},
    {"ACTION_EEF_ROT", "action/eef_rot"},
    {"ACTION_EEF_POS_2", "action/eef_pos_2"},
    {"ACTION_EEF_ROT_2", "action/eef_rot_2"},
};

// Keeps the order of the arguments. The length is passed along with the pointer, so a view needs
// no terminator.
py::list text_list(std::initializer_list<std::string_view> texts) {
  py::list out;
  for (std::string_view t : texts) out.append(py::str(t.data(), t.size()));
  return out;
}

// ------------------------------------------------------------- documents

constexpr const char* kEnvTagsLabel = "env tags";
// The labels end up in refusal texts such as "invalid model spec: ...". The strict gates in
// adapters_spec_normalize and adapters_join_check spell out the same prefixes by hand, so a change
// here must be made there too.
constexpr const char* kModelSpecLabel = "model spec";

// Reader takes the text and returns an expected-like result whose error has the form
// read_failure_text wants. The value is moved out of that result, so the caller owns the document.
template <class Reader>
auto read_doc(std::string_view text, const char* label, Reader&& reader) {
  // Checked before parsing, so an oversized document costs no parsing work. The limit itself is
  // allowed: 4194304 bytes pass, 4194305 are refused.
  if (text.size() > kMaxSpecBytes) {
    raise(PyExc_ValueError, fmt::format("invalid {}: spec is {} bytes, over the {}-byte limit",
                                        label, text.size(), kMaxSpecBytes));
  }
  auto doc = reader(text);
  if (!doc) raise(PyExc_ValueError, read_failure_text(label, doc.error()));
  return std::move(*doc);
}

// ------------------------------------------------------------- arguments

std::string text_arg(const char* name, py::handle obj) {
  return with_arg_name(name, [&] { return to_text(obj); });
}

// A bool or a NumPy bool, as every bool argument of the module takes.
bool bool_arg(const char* name, py::handle obj) { return host::bool_arg(obj, name); }

ta::SpaceView space_view_of(py::handle space) { return ta::SpaceView::from(parse_space(space)); }

// ------------------------------------------------------------- functions

py::object adapters_resolve(py::object env_tags_json, py::object observation_space,
                            py::object action_space, py::object model_spec_json) {
  // The order decides which error a caller sees when several inputs are wrong: both texts are
  // converted first, then the tags and the spec are read, and only then are the two spaces parsed.
  const std::string tags_text = text_arg("env_tags_json", env_tags_json);
  const std::string spec_text = text_arg("model_spec_json", model_spec_json);
  const ta::EnvTags tags = read_env_tags_doc(tags_text);
  const ta::ModelSpec spec = read_model_spec_doc(spec_text);
  const ta::SpaceView observation = space_view_of(observation_space);
  const ta::SpaceView action = space_view_of(action_space);
  // Custom-input entry points are vetted by the Python wrapper before the
  // call: resolution trusts them and keeps each custom input as a hole the
  // host fills.
  return adapter_plan_to_py(value_or_raise(ta::resolve(tags, observation, action, spec, true)));
}

py::list adapters_join_check(py::object env_tags_json, py::object observation_space,
                             py::object action_space) {
  const ta::EnvTags tags = read_env_tags_doc(text_arg("env_tags_json", env_tags_json));
  // This gate is run here and in adapters_spec_normalize, but not in adapters_resolve, which hands
  // its tags straight to the resolver.
  raise_finding(ta::reject_unknowns_env(tags), "invalid env tags: ");
  const ta::SpaceView observation = space_view_of(observation_space);
  const ta::SpaceView action = space_view_of(action_space);
  // Only the advisories of the join go back to Python. A join that fails raises with the library's
  // own text and no prefix, unlike the gate above.
  ta::EnvFeatures joined = value_or_raise(ta::join(tags, observation, action));
  return advisories_to_py(joined.advisories);
}

// Validation is a chain of gates in a fixed order: unknown content, roles, frames and, for a
// model, custom inputs. The first refusal is the one raised, so reordering the gates changes which
// message a caller gets. Only a document that passes them is written back as text.
py::str adapters_spec_normalize(py::object side_obj, py::object spec_json,
                                py::object allow_custom_obj, py::object role_policy_obj,
                                py::object require_frames_obj) {
  const std::string side = text_arg("side", side_obj);
  const std::string text = text_arg("spec_json", spec_json);
  const bool allow_custom = bool_arg("allow_custom", allow_custom_obj);
  const std::string policy_name = text_arg("role_policy", role_policy_obj);
  const bool require_frames = bool_arg("require_frames", require_frames_obj);

  // Settled before the side is looked at, so a call with both a bad policy and a bad side reports
  // the policy.
  const std::optional<ta::RolePolicy> policy = ta::role_policy_from_name(policy_name);
  if (!policy) {
    raise(PyExc_ValueError, "unknown role_policy " + ta::debug_quote(policy_name) +
                                "; expected \"passthrough\", \"strict\", or \"forbid\"");
  }
  // allow_custom plays no part on this side; only the model branch reads it.
  if (side == "env") {
    const ta::EnvTags tags = read_env_tags_doc(text);
    constexpr const char* kPrefix = "invalid env tags: ";
    raise_finding(ta::reject_unknowns_env(tags), kPrefix);
    // The role gate runs for "strict" and "forbid" alone, and gets the policy so that it can tell
    // them apart. With "passthrough" it is skipped.
    if (*policy != ta::RolePolicy::Passthrough)
      raise_finding(ta::reject_unsanctioned_roles_env(tags, *policy), kPrefix);
    // Called whatever require_frames says: the flag goes into the gate instead of guarding the
    // call, so the gate decides what to do when it is false.
    raise_finding(ta::reject_unframed_roles_env(tags, require_frames), kPrefix);
    return py::str(ta::write_env_tags(tags));
  }
  if (side == "model") {
    const ta::ModelSpec spec = read_model_spec_doc(text);
    constexpr const char* kPrefix = "invalid model spec: ";
    raise_finding(ta::reject_unknowns_model(spec), kPrefix);
    if (*policy != ta::RolePolicy::Passthrough)
      raise_finding(ta::reject_unsanctioned_roles_model(spec, *policy), kPrefix);
    raise_finding(ta::reject_unframed_roles_model(spec, require_frames), kPrefix);
    // Comes after the library's gates, so a spec that also breaks one of those is refused for that
    // reason first.
    if (!allow_custom) reject_custom_leaves(spec.input);
    // Written afresh from the parsed spec, not copied from the input text, so the caller's own
    // spacing does not carry over.
    return py::str(ta::write_model_spec(spec));
  }
  // Reached when the side is neither name. The comparison is exact, so "Env" is refused. raise
  // does not return, which is why no value follows it.
  raise(PyExc_ValueError,
        "unknown spec side " + ta::debug_quote(side) + "; expected \"env\" or \"model\"");
}

py::str describe_envelope_normalize(py::object kind_obj, py::object pieces_json,
                                    py::object generated_at_obj) {
  const std::string kind = text_arg("kind", kind_obj);
  const std::string pieces = text_arg("pieces_json", pieces_json);
  std::optional<std::string> generated_at;
  // None leaves the optional empty, meaning no time was given. Any text, even an empty one, is
  // passed on, and judging its form is left to the envelope builder.
  if (!generated_at_obj.is_none()) generated_at = text_arg("generated_at", generated_at_obj);
  return py::str(value_or_raise(ta::build_describe_envelope(kind, pieces, generated_at),
                                "invalid describe envelope: "));
}

// ------------------------------------------------------------- docstrings

constexpr const char* kResolveDoc =
    "adapters_resolve(env_tags_json, observation_space, action_space, model_spec_json)\n--\n\n"
    "Resolve env tags + spaces and a model spec into a plan handle.\n"
    "\n"
    "The spaces (Gymnasium spaces or `SpaceSpec` objects) are parsed and projected into the\n"
    "adapters' space view. Custom-input entrypoint trust is enforced by the Python wrapper\n"
    "before this call, so the core resolves with trust granted: every custom input is kept\n"
    "as a host-filled hole.";

constexpr const char* kJoinCheckDoc =
    "adapters_join_check(env_tags_json, observation_space, action_space)\n--\n\n"
    "Validate env tags against the env's observation/action spaces.\n"
    "\n"
    "Runs only the join step of `adapters_resolve`, with no model side, to surface tag and\n"
    "space mismatches at authoring time. Returns the join's advisories.";

// The opening signature, closed by "--" and a blank line, is the form CPython reads
// __text_signature__ from in built-in docstrings. Keep its names and defaults in step with the
// py::arg list in register_adapters, where role_policy and require_frames get the same defaults.
constexpr const char* kNormalizeDoc =
    "adapters_spec_normalize(side, spec_json, allow_custom, role_policy=\"passthrough\", "
    "require_frames=False)\n--\n\n"
    "Validate an adapter document's JSON and rewrite it in canonical form.\n"
    "\n"
    "Goes through the same reader and writer the rest of the system uses (the fixed\n"
    "vocabulary, strict field names, dimension bounds, the stack ceiling). `side` is \"env\" or\n"
    "\"model\". A custom input carrying an entrypoint is rejected when `allow_custom` is false\n"
    "(the publish boundary); resolution passes true. `role_policy` is \"passthrough\",\n"
    "\"strict\" or \"forbid\"; `require_frames` refuses roles that need a frame and declare none.";

constexpr const char* kEnvelopeDoc =
    "describe_envelope_normalize(kind, pieces_json, generated_at=None)\n--\n\n"
    "Build the canonical describe-envelope JSON string from gathered pieces.\n"
    "\n"
    "`kind` is \"env\" or \"model\". `pieces_json` holds the gathered pieces (target, env_spec,\n"
    "env_tags, model_spec, params, variants, runtime) as one JSON object. `generated_at`, when\n"
    "given, must be an RFC 3339 time supplied by the caller (never the wall clock). The core\n"
    "stamps `schema_version`, enforces the env/model rule and rewrites the whole tree so that\n"
    "the bytes are the same for every producer: store the result as it is.";

}  // namespace

ta::EnvTags read_env_tags_doc(std::string_view text) {
  return read_doc(text, kEnvTagsLabel, ta::read_env_tags);
}

ta::ModelSpec read_model_spec_doc(std::string_view text) {
  return read_doc(text, kModelSpecLabel, ta::read_model_spec);
}

// Returns quietly when the tree holds no custom input. It recurses once per level of nesting, and
// the raise in a leaf ends the whole walk.
void reject_custom_leaves(const ta::InputNode& input) {
  if (const auto* leaf = input.leaf()) {
    // The leaf is unwrapped in two steps, first to a known leaf and then to Custom. A leaf that
    // fails either step is accepted here; adapters_spec_normalize has already put the spec through
    // the unknown-content gate by then.
    const auto* known = std::get_if<ta::ModelLeafKnown>(leaf);
    const auto* custom = known != nullptr ? std::get_if<ta::Custom>(known) : nullptr;
    if (custom != nullptr) {
      raise(PyExc_ValueError,
            "custom input carries an entrypoint (" + ta::debug_quote(custom->transform) +
                ") and cannot be published in v1 contract metadata; resolve the spec locally");
    }
    return;
  }
  if (const auto* dict = input.dict()) {
    for (const auto& [key, child] : *dict) reject_custom_leaves(child);
    return;
  }
  // A node that is neither leaf nor dict is taken to be a tuple without a test, so a new kind of
  // node would need its own branch above this line.
  for (const ta::InputNode& child : *input.tuple()) reject_custom_leaves(child);
}

// Returns false at the first name that cannot be added and takes back none of those added before
// it.
bool register_constants(Registry& reg) {
  for (const TextConstant& c : kTextConstants) {
    if (!reg.add_new(c.name, PyUnicode_FromString(c.value))) return false;
  }
  // The pybind11 containers below report failure by throwing, while this function reports it by
  // returning false; the catch at the end converts one into the other.
  try {
    // Rotation encodings by name, in byte order of the name.
    std::vector<std::pair<std::string_view, std::size_t>> dims;
    for (ta::RotationEncoding e : ta::kRotationEncodings)
      dims.emplace_back(ta::wire_name(e), ta::width(e));
    // Pairs compare by name first, so this orders the entries by name. A Python dict keeps
    // insertion order, so the order set here is also the one seen when iterating ROTATION_DIMS.
    std::sort(dims.begin(), dims.end());
    py::dict rotation_dims;
    for (const auto& [name, width] : dims)
      rotation_dims[py::str(name.data(), name.size())] = py::int_(width);
    // release() gives up the wrapper's reference without dropping it, so the reference travels to
    // add_new with the raw pointer. Passing ptr() alone would let the wrapper drop its own
    // reference as well.
    if (!reg.add_new("ROTATION_DIMS", rotation_dims.release().ptr())) return false;

    if (!reg.add_new("IMAGE_LAYOUTS", text_list({ta::wire_name(ta::ImageLayout::Hwc),
                                                 ta::wire_name(ta::ImageLayout::Chw)})
                                          .release()
                                          .ptr()))
      return false;
    py::list resamples;
    // Listed by hand, and the Python list keeps this order. A resample kind added to the library
    // shows up in RESAMPLES only once it is added here.
    for (ta::Resample r : {ta::Resample::Bilinear, ta::Resample::BilinearAa,
                           ta::Resample::BicubicAa, ta::Resample::Lanczos3Aa, ta::Resample::Area}) {
      const std::string_view name = ta::resample_name(r);
      resamples.append(py::str(name.data(), name.size()));
    }
    if (!reg.add_new("RESAMPLES", resamples.release().ptr())) return false;
    // Takes the first two entries by index, as CHANNEL_ORDERS does below; a longer table in the
    // library would need a longer list here.
    if (!reg.add_new("CROP_MODES",
                     text_list({ta::kCropModes[0], ta::kCropModes[1]}).release().ptr()))
      return false;
    if (!reg.add_new("CHANNEL_ORDERS",
                     text_list({ta::kChannelOrders[0], ta::kChannelOrders[1]}).release().ptr()))
      return false;
    return reg.add_new("DESCRIBE_SCHEMA_VERSION", PyLong_FromLong(ta::kDescribeSchemaVersion));
  } catch (py::error_already_set& e) {
    // Makes the caught error the interpreter's current one again, so that a false return comes
    // with a Python error set. Only error_already_set is handled: another C++ exception, such as a
    // failed allocation in the vector, passes through.
    e.restore();
    return false;
  }
}

bool register_adapters(Registry& reg) {
  return register_bindings(reg, [&](py::module_& m) {
    if (!register_constants(reg)) return false;
    // Must run before the two lines below, because advisory_type() and adapter_plan_type() return
    // null until the classes exist.
    create_plan_classes(m);
    if (!reg.add_borrowed("Advisory", advisory_type())) return false;
    if (!reg.add_borrowed("AdapterPlan", adapter_plan_type())) return false;
    // The && chain adds the functions in the written order and stops at the first that fails, so
    // later ones are not attempted with an error pending.
    return add_function(reg, "adapters_resolve", &adapters_resolve, py::arg("env_tags_json"),
                        py::arg("observation_space"), py::arg("action_space"),
                        py::arg("model_spec_json"), kResolveDoc) &&
           add_function(reg, "adapters_join_check", &adapters_join_check, py::arg("env_tags_json"),
                        py::arg("observation_space"), py::arg("action_space"), kJoinCheckDoc) &&
           add_function(reg, "adapters_spec_normalize", &adapters_spec_normalize, py::arg("side"),
                        py::arg("spec_json"), py::arg("allow_custom"),
                        py::arg("role_policy") = py::str("passthrough"),
                        py::arg("require_frames") = py::bool_(false), kNormalizeDoc) &&
           add_function(reg, "describe_envelope_normalize", &describe_envelope_normalize,
                        py::arg("kind"), py::arg("pieces_json"),
                        py::arg("generated_at") = py::none(), kEnvelopeDoc);
  });
}

}  // namespace tovrel::python::adapters
