/*
 * Holds the fixed table of roles that the adapters know and answers lookups in it. Each row gives
 * a name, a description, a width law and the two flags that `frame_test` and `reference_test` act
 * on. The table is constant, so lookups share no changing state and need no set-up call.
 */
#include "tovrel/adapters/roles.hpp"

#include <array>

namespace tovrel::adapters {

namespace {
constexpr WidthLaw kFree = WidthFree{};
// Shared by the rotation rows, so that their width follows the rotation law and not one fixed
// number.
constexpr WidthLaw kRot = WidthRotation{};
// Used by the Cartesian position rows and their deltas, which have three coordinates.
constexpr WidthLaw kFixed3 = WidthFixed{3};

// The size is written out: a new row needs a higher count, since too many rows do not compile and
// too few leave value-initialized entries at the end. Absolute end-effector poses set the first
// flag, deltas the second, and no row sets both.
const std::array<RoleDef, 26> kRoles = {{
    {"image/primary", "primary camera frame", kFree, false, false},
    {"image/secondary", "secondary camera frame", kFree, false, false},
    {"text/instruction", "natural-language task instruction", kFree, false, false},
    {"proprio/joint_pos", "joint positions (DoF varies by embodiment)", kFree, false, false},
    {"proprio/joint_vel", "joint velocities (DoF varies by embodiment)", kFree, false, false},
    {"action/joint_pos", "commanded joint positions (DoF varies by embodiment)", kFree, false,
     false},
    {"action/joint_vel", "commanded joint velocities (DoF varies by embodiment)", kFree, false,
     false},
    {"action/joint_pos_2", "second-arm commanded joint positions (DoF varies by embodiment)", kFree,
     false, false},
    {"image/wrist", "wrist camera frame", kFree, false, false},
    {"image/wrist_2", "second-arm wrist camera frame", kFree, false, false},
    {"proprio/eef_pos", "end-effector Cartesian position", kFixed3, true, false},
    {"proprio/eef_rot", "end-effector rotation", kRot, true, false},
    {"proprio/gripper", "gripper width (finger count varies)", kFree, false, false},
    {"proprio/eef_pos_2", "second-arm end-effector position", kFixed3, true, false},
    {"proprio/eef_rot_2", "second-arm end-effector rotation", kRot, true, false},
    {"proprio/gripper_2", "second-arm gripper width", kFree, false, false},
    {"action/delta_eef_pos", "Cartesian end-effector position delta", kFixed3, false, true},
    {"action/delta_eef_rot", "end-effector rotation delta", kRot, false, true},
    {"action/gripper", "gripper command", kFree, false, false},
    {"action/delta_eef_pos_2", "second-arm Cartesian position delta", kFixed3, false, true},
    {"action/delta_eef_rot_2", "second-arm rotation delta", kRot, false, true},
    {"action/gripper_2", "second-arm gripper command", kFree, false, false},
    {"action/eef_pos", "absolute Cartesian end-effector position target", kFixed3, true, false},
    {"action/eef_rot", "absolute end-effector rotation target", kRot, true, false},
    {"action/eef_pos_2", "second-arm absolute position target", kFixed3, true, false},
    {"action/eef_rot_2", "second-arm absolute rotation target", kRot, true, false},
}};
}  // namespace

// Scans the table for an exact, case-sensitive match: "action/gripper" is found, "gripper" gives
// nullptr. The pointer leads into the static table, so callers must test it but never free it.
const RoleDef* role_def(std::string_view name) {
  for (const auto& r : kRoles)
    if (r.name == name) return &r;
  return nullptr;
}

std::span<const RoleDef> role_registry() { return kRoles; }

}  // namespace tovrel::adapters
