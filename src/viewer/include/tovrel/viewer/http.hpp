#pragma once
// The viewer's HTTP page on the loopback interface: one HTML page that polls
// the shared state, the state as JSON, the latest frame, and two routes that
// carry the watcher's requests back (select a source, end the episode).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/viewer/shared.hpp"

namespace tovrel::viewer::http {

/// One answer: status, the single Content-Type header and the body.
struct Response {
  int status = 200;
  std::string content_type;
  std::string body;

  bool operator==(const Response&) const = default;
};

/// Answers one request target (path and query, as it arrived).
Response route(std::string_view target, HttpShared& shared);

/// The HUD as the compact JSON object the page reads (keys in byte order,
/// non-finite floats as null).
std::string hud_json(const Hud& hud);

/// The HTML page.
std::string_view page();

/// Handle of a running server. Copies refer to the same server.
class ServerHandle {
 public:
  /// Ends the server's request loop; its thread then ends on its own.
  /// Idempotent.
  void unblock() const;
  /// The port the server listens on (the one the OS chose for port 0).
  std::uint16_t port() const;

  struct State;
  explicit ServerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

/// Binds 127.0.0.1:`port` and serves `shared` on a detached thread named
/// "tovrel-viewer-http". Fails with the operating system's text when the
/// address cannot be bound.
tl::expected<ServerHandle, std::string> spawn(std::uint16_t port,
                                              std::shared_ptr<HttpShared> shared);

}  // namespace tovrel::viewer::http
