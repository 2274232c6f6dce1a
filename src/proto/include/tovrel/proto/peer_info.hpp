#pragma once
// What this process reports about itself in handshakes, and the process-wide
// override through which a host (the Python module) replaces the defaults.
#include <map>
#include <string>
#include <string_view>

#include "tovrel/core/v1/core.pb.h"
#include "tovrel/proto/pb.hpp"

namespace tovrel::proto {

// An empty text or an empty map leaves the default in place.
struct PeerInfoOverride {
  std::string language;
  std::string language_version;
  std::string package_version;
  std::string os;
  std::string os_version;
  std::string arch;
  std::map<std::string, std::string> framework_versions;
  std::map<std::string, std::string> extra;
};

// Lower-case name of the operating system this process runs on ("linux").
std::string_view host_os();
// Processor architecture of this process ("x86_64", "aarch64", ...).
std::string_view host_arch();

// This process's PeerInfo for `component`, with the installed override applied:
// non-empty texts replace their field, a non-empty framework_versions map
// replaces the whole map, and entries of a non-empty extra map are inserted
// over the defaults of the same key.
pb::core::PeerInfo peer_info(std::string_view component);

// Installs `override_info` process-wide, replacing any earlier one. Thread-safe.
void set_peer_info_override(PeerInfoOverride override_info);

}  // namespace tovrel::proto
