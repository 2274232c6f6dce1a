/*
 * Builds a PeerInfo message describing the running process. Values fixed at compile time are
 * written first, then a process-wide override, when one is stored, replaces selected fields.
 * set_peer_info_override swaps that override under an exclusive lock and peer_info reads it under
 * a shared one, so many messages can be built at once. A new override affects only messages built
 * after it is set.
 */
#include "tovrel/proto/peer_info.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::proto {
namespace {

struct OverrideSlot {
  std::shared_mutex lock;
  std::optional<PeerInfoOverride> value;
};

// Process-wide and deliberately never destroyed: handshakes may still run on
// other threads while the process exits.
OverrideSlot& override_slot() {
  static auto* slot = new OverrideSlot;
  return *slot;
}

// The language this system is implemented in, by its lower-case name.
constexpr std::string_view kLanguage = "c++";

}  // namespace

std::string_view host_os() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unknown";
#endif
}

std::string_view host_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  // A 32-bit RISC-V target fails this test and ends up as "unknown".
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

pb::core::PeerInfo peer_info(std::string_view component) {
  pb::core::PeerInfo info;
  info.set_component(std::string(component));
  info.set_package_version(std::string(kPackageVersion));
  info.set_language(std::string(kLanguage));
  info.set_os(std::string(host_os()));
  info.set_arch(std::string(host_arch()));
  auto& extra = *info.mutable_extra();
  extra[std::string(kExtraWorkflowBase)] = std::string(kWorkflowBase);
  extra[std::string(kExtraWorkflowEdition)] = std::string(kWorkflowEdition);
  extra[std::string(kExtraBuildCohort)] = std::string(kPackageVersion);
  extra[std::string(kExtraBuildSource)] = std::string(kBuildSource);

  auto& slot = override_slot();
  std::shared_lock guard(slot.lock);
  // Without an override the compile-time values go out as they are. With one, an empty string
  // means "keep the default", so an override cannot blank a field: an empty os leaves "linux" on a
  // Linux build.
  if (!slot.value) return info;
  const PeerInfoOverride& o = *slot.value;
  if (!o.language.empty()) info.set_language(o.language);
  if (!o.language_version.empty()) info.set_language_version(o.language_version);
  if (!o.package_version.empty()) info.set_package_version(o.package_version);
  if (!o.os.empty()) info.set_os(o.os);
  if (!o.os_version.empty()) info.set_os_version(o.os_version);
  if (!o.arch.empty()) info.set_arch(o.arch);
  if (!o.framework_versions.empty()) {
    auto& fw = *info.mutable_framework_versions();
    fw.clear();
    for (const auto& [k, v] : o.framework_versions) fw[k] = v;
  }
  // Merged by key: an entry whose key was already set above replaces that value, other keys are
  // added, and none is removed.
  for (const auto& [k, v] : o.extra) extra[k] = v;
  return info;
}

void set_peer_info_override(PeerInfoOverride override_info) {
  auto& slot = override_slot();
  // Declared ahead of the guarded block so that it outlives the guard; inside the block, the
  // previous strings and maps would be freed while readers wait.
  std::optional<PeerInfoOverride> old;
  {
    std::unique_lock guard(slot.lock);
    old = std::exchange(slot.value, std::move(override_info));
  }
  // `old` is released outside the lock.
}

}  // namespace tovrel::proto
