#pragma once
// The Python classes Advisory and AdapterPlan: one non-fatal note about a plan
// or a join, and the handle of one resolved adapter plan with the frame
// windows of one in-process episode.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovrel/adapters/plans.hpp"
#include "tovrel/adapters/stateful.hpp"

#include "spaces/common.hpp"

namespace tovrel::python::adapters {

struct PyAdvisory {
  std::string message;
  std::uint8_t tier = 0;  // 0 info, 1 caution
};

struct PyAdapterPlan {
  explicit PyAdapterPlan(::tovrel::adapters::ResolvedAdapter resolved)
      : plan(std::make_shared<const ::tovrel::adapters::ResolvedAdapter>(std::move(resolved))) {}

  std::shared_ptr<const ::tovrel::adapters::ResolvedAdapter> plan;
  // Taken only with the interpreter lock already held, never the reverse.
  std::mutex frames_lock;
  ::tovrel::adapters::FrameBuffers frames;  // one episode, under the key ""
};

/// Creates Advisory and AdapterPlan in `module` once per process.
void create_plan_classes(py::module_ module);
/// The class objects (borrowed); null before `create_plan_classes`.
PyObject* advisory_type();
PyObject* adapter_plan_type();

/// A new AdapterPlan object holding the plan and empty frame windows.
py::object adapter_plan_to_py(::tovrel::adapters::ResolvedAdapter plan);
/// The plan held by an AdapterPlan object, or null for any other object.
const PyAdapterPlan* adapter_plan_of(py::handle obj);
/// The advisories as a list of new Advisory objects, in order.
py::list advisories_to_py(const std::vector<::tovrel::adapters::Advisory>& advisories);

/// The raw observation's referenced entries as the plan's observation map:
/// `raw_obs` must be a dict with str keys; only referenced entries are
/// decoded, the others are skipped.
::tovrel::adapters::ObsMap decode_referenced_obs(py::handle raw_obs,
                                                 const std::set<std::string>& referenced);

}  // namespace tovrel::python::adapters
