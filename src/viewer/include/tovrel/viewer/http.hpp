#pragma once
// The viewer's HTTP page on the loopback interface: one HTML page that polls
// the shared state, the state as JSON, the latest frame, and two routes that
// carry the watcher's requests back (select a source, end the episode).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/viewer/error.hpp"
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

/// What a request says of where it comes from: every value of each header, in
/// arrival order.
struct RequestSource {
  std::vector<std::string> host;        ///< Host
  std::vector<std::string> origin;      ///< Origin
  std::vector<std::string> fetch_site;  ///< Sec-Fetch-Site, sent by browsers
};

/// True when the route of `target` changes the run's state ("/select", "/skip").
bool changes_state(std::string_view target);

/// Whether a request may change the state of the page served on 127.0.0.1:`port`:
/// it has one Host, naming that port on a loopback name ("127.0.0.1", "localhost",
/// "[::1]"); its Origin, when sent, is one of those origins ("http://localhost:PORT");
/// and a browser's Sec-Fetch-Site, when sent, says that the page itself ("same-origin")
/// or the user ("none") made it. Another web page open in the user's browser can
/// reach the loopback port too: this keeps it from pressing the page's buttons.
bool may_change_state(const RequestSource& source, std::uint16_t port);

/// Whether a request may be answered at all: it names a loopback host ("127.0.0.1",
/// "localhost", "[::1]", with any port) in its one Host, or sends none (a client of
/// HTTP/1.0). A web page whose own name was made to resolve to 127.0.0.1 (DNS
/// rebinding) reaches the loopback port with that name as its Host: this keeps it from
/// reading the frames, the HUD and the sources.
bool may_read(const RequestSource& source);

/// The answer to one request: `route`, except that a request that `may_read` does not
/// allow, or a state-changing route's request that `may_change_state` does not allow, is
/// refused with 403 "forbidden".
Response answer(std::string_view target, const RequestSource& source, std::uint16_t port,
                HttpShared& shared);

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
  /// Bytes of answers the server holds that their clients have not taken yet, as of
  /// its last round.
  std::size_t pending_bytes() const;

  struct State;
  explicit ServerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

/// Binds 127.0.0.1:`port` and serves `shared` on a detached thread named
/// "tovrel-viewer-http". Fails with the operating system's text when the
/// address cannot be bound.
///
/// The one thread waits on every connection at once, so no client holds up
/// another: a request's head is at most 4 KiB of request line (else 414) and
/// 8 KiB in all (else 431, and the connection closes); a connection that sends
/// no complete head within 5 s, or takes an answer no further for 5 s, is
/// closed; at most 256 connections stay open (a new one closes the one
/// quiet longest); and the answers waiting for their clients hold at most
/// 64 MiB (beyond that, the connections quiet longest are closed).
tl::expected<ServerHandle, Error> spawn(std::uint16_t port, std::shared_ptr<HttpShared> shared);

}  // namespace tovrel::viewer::http
