#pragma once
// Readiness of a started container: one attempt connects the environment
// client to the endpoint and performs the handshake; wait_for_ready repeats
// attempts (each bounded, with pauses) until one succeeds, the container has
// exited, the server refuses the handshake, or the time is up.

#include <chrono>
#include <string>

#include <tl/expected.hpp>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/exec/error_chain.hpp"
#include "tovrel/grpc/error.hpp"

namespace tovrel::sandbox::docker {

inline constexpr std::chrono::seconds kReadyTimeout{30};
inline constexpr std::chrono::seconds kAttemptLimit{2};
inline constexpr std::chrono::milliseconds kAttemptPause{300};

/// Connects with an empty token, handshakes and lets the connection go. `cancel`
/// abandons the connect or the handshake call, whichever is under way.
tl::expected<void, rpc::Error> readiness_attempt(const std::string& endpoint,
                                                 const exec::CancellationToken* cancel = nullptr);

/// True for the error of a server that answered and refused the handshake.
bool is_handshake_refusal(const rpc::Error& error);

/// Repeats attempts until ready; the error names why it gave up.
tl::expected<void, exec::ErrorChain> wait_for_ready(const std::string& endpoint,
                                                    const std::string& container_id,
                                                    std::chrono::seconds timeout);

}  // namespace tovrel::sandbox::docker
