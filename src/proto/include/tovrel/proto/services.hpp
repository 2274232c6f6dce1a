#pragma once
// The two tovrel gRPC services: names, method paths and the per-call
// settings every server and client of them applies.
#include <array>
#include <cstddef>
#include <string_view>

namespace grpc {
class ServerBuilder;
class ChannelArguments;
}  // namespace grpc

namespace tovrel::proto {

inline constexpr std::string_view kEnvServiceName = "tovrel.env.v1.EnvService";
inline constexpr std::string_view kModelServiceName = "tovrel.model.v1.ModelService";
inline constexpr std::string_view kHealthServiceName = "grpc.health.v1.Health";

inline constexpr std::string_view kEnvHandshakePath = "/tovrel.env.v1.EnvService/Handshake";
inline constexpr std::string_view kEnvJoinPath = "/tovrel.env.v1.EnvService/Join";
inline constexpr std::string_view kEnvShutdownPath = "/tovrel.env.v1.EnvService/Shutdown";
inline constexpr std::string_view kModelHandshakePath = "/tovrel.model.v1.ModelService/Handshake";
inline constexpr std::string_view kModelJoinPath = "/tovrel.model.v1.ModelService/Join";
inline constexpr std::string_view kModelShutdownPath = "/tovrel.model.v1.ModelService/Shutdown";

// Largest message accepted and sent, in each direction, on every call.
inline constexpr int kMaxMessageBytes = 268'435'456;  // 256 MiB

enum class CallKind { Unary, BidiStream };

struct ServiceMethod {
  std::string_view service;  // full name, package included
  std::string_view method;   // method name
  std::string_view path;     // "/" service "/" method
  CallKind kind;
  std::string_view request;  // full message names
  std::string_view response;
};

inline constexpr std::array<ServiceMethod, 6> kServiceMethods{{
    {kEnvServiceName, "Handshake", kEnvHandshakePath, CallKind::Unary,
     "tovrel.env.v1.HandshakeRequest", "tovrel.env.v1.HandshakeResponse"},
    {kEnvServiceName, "Join", kEnvJoinPath, CallKind::BidiStream, "tovrel.env.v1.JoinRequest",
     "tovrel.env.v1.JoinResponse"},
    {kEnvServiceName, "Shutdown", kEnvShutdownPath, CallKind::Unary,
     "tovrel.env.v1.ShutdownRequest", "tovrel.env.v1.ShutdownResponse"},
    {kModelServiceName, "Handshake", kModelHandshakePath, CallKind::Unary,
     "tovrel.model.v1.HandshakeRequest", "tovrel.model.v1.HandshakeResponse"},
    {kModelServiceName, "Join", kModelJoinPath, CallKind::BidiStream, "tovrel.model.v1.JoinRequest",
     "tovrel.model.v1.JoinResponse"},
    {kModelServiceName, "Shutdown", kModelShutdownPath, CallKind::Unary,
     "tovrel.model.v1.ShutdownRequest", "tovrel.model.v1.ShutdownResponse"},
}};

// Server side of every tovrel service: send and receive limits of
// `max_message_bytes` and no message compression (only "identity" is
// accepted; a compressed request fails with UNIMPLEMENTED), no port sharing.
void apply_service_settings(::grpc::ServerBuilder& builder,
                            int max_message_bytes = kMaxMessageBytes);

// Client side: the same send and receive limits on a channel.
void apply_channel_settings(::grpc::ChannelArguments& args,
                            int max_message_bytes = kMaxMessageBytes);

}  // namespace tovrel::proto
