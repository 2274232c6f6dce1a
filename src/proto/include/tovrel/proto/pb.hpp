#pragma once
/// The generated protobuf types under one set of short names. Code refers to
/// generated messages only through these aliases (`pb::env::JoinRequest`,
/// `pb::spaces::SpaceSpec`, ...), so that the generated C++ namespaces, which
/// follow the wire packages, never collide with the project's own.
#include "tovrel/proto/messages.hpp"

namespace tovrel::pb {
namespace spaces = ::tovrel::spaces::v1;
namespace core = ::tovrel::core::v1;
namespace env = ::tovrel::env::v1;
namespace model = ::tovrel::model::v1;
namespace health = ::grpc::health::v1;
}  // namespace tovrel::pb
