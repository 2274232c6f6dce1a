#pragma once
// The HTTP client of the command tool (libcurl) and the helpers through which
// every platform request goes: JSON bodies, typed records, readable errors.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tovrel/cli/error.hpp"
#include "tovrel/cli/json.hpp"

namespace tovrel::cli {

struct HttpResponse {
  long status = 0;
  std::string body;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

/// application/x-www-form-urlencoded text of the pairs, in order.
std::string form_encode(const FormPairs& pairs);
/// One path segment, percent-encoded (everything but unreserved characters).
std::string encode_path_segment(std::string_view text);
/// Whether two URLs share scheme, host and port (default ports filled in).
bool same_origin(const std::string& a, const std::string& b);
/// "{code} {reason}", the reason phrase of the code or "<unknown status code>".
std::string status_text(long status);

/// Where a request may follow a redirect.
enum class Redirects {
  /// Only within the origin of the request. Every request that carries a
  /// credential (an Authorization header, a token or code in the body) and
  /// every answer that decides where one goes.
  SameOrigin,
  /// Also to other origins, for requests that carry no credential.
  AnyOrigin,
};

/// The refusal of a redirect from `from` to `to` under the policy, none when it
/// may be followed. Every hop keeps the https-or-loopback rule: no https to
/// another scheme, no plain http to a host that is not loopback.
std::optional<std::string> redirect_refusal(const std::string& origin, const std::string& from,
                                            const std::string& to, Redirects redirects);

/// The largest answer body the client reads, far above any real answer.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

/// The wait between two looks at the run's interrupt check.
inline constexpr std::chrono::milliseconds kInterruptCheckPeriod{50};

/// Sleeps for `duration`, looking at `interrupt` every kInterruptCheckPeriod;
/// the interrupted error when it says so.
Result<> pause_for(std::chrono::steady_clock::duration duration, const Interrupt& interrupt);

/// 30 s per request, 10 s to connect, the system's trust store, the usual proxy
/// variables, at most 10 redirects (see Redirects and redirect_refusal), at
/// most kMaxAnswerBytes of body, read as it arrives, no user agent. A request
/// ends early with the interrupted error when the interrupt check says so.
class HttpClient {
 public:
  static Result<HttpClient> create(Interrupt interrupt = {});
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  /// Sends one request. An error means that no answer was taken: none arrived
  /// (is_refusal false), or the client refused the one that did (is_refusal
  /// true: a redirect it does not follow, a body above the limit).
  /// A request with an Authorization header never leaves its origin, whatever
  /// `redirects` says.
  Result<HttpResponse> send(std::string_view method, const std::string& url,
                            const std::vector<std::string>& headers,
                            const std::optional<std::string>& body,
                            Redirects redirects = Redirects::SameOrigin);

  Result<HttpResponse> get(const std::string& url, const std::optional<std::string>& bearer);
  Result<HttpResponse> post_form(const std::string& url, const FormPairs& form,
                                 Redirects redirects = Redirects::SameOrigin);

  const Interrupt& interrupt() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The error of a request that got no answer it could take: a refusal under
/// `label` alone, anything else under `unreachable` (the "could not reach"
/// text of the caller).
Error request_error(Error cause, std::string_view label, std::string unreachable);

/// "building HTTP client" over the cause on failure.
Result<HttpClient> http_client(Interrupt interrupt = {});

/// The error body's message when it has one, else the whole body; at most 300 characters.
std::string error_message(std::string_view body);

/// "{label} failed with HTTP {status}: {message}".
Error http_failure(std::string_view label, const HttpResponse& response);

/// A successful response's body as JSON, else the failure text of the label.
Result<nlohmann::json> expect_json(const HttpResponse& response, std::string_view label);

/// GET with an optional bearer token, read as a record by `reader`.
template <class T, class Reader>
Result<T> get_json(HttpClient& client, const std::string& url,
                   const std::optional<std::string>& token, std::string_view label, Reader reader);

// Records of the account endpoints.
struct MeOrganization {
  std::optional<std::string> id;
  std::string name;
  std::string provider_id;
};
struct MeResponse {
  std::string subject_id;
  std::optional<MeOrganization> organization;
};
struct MeMembership {
  std::string name;
  std::string provider_id;
  std::string registry_namespace;
  bool active = false;
};
struct MeOrganizationsResponse {
  std::vector<MeMembership> organizations;
};

Result<MeResponse> read_me(const json::Node& node);
Result<MeOrganizationsResponse> read_me_organizations(const json::Node& node);

template <class T, class Reader>
Result<T> get_json(HttpClient& client, const std::string& url,
                   const std::optional<std::string>& token, std::string_view label, Reader reader) {
  auto response = client.get(url, token);
  if (!response)
    return tl::unexpected(request_error(std::move(response).error(), label,
                                        fmt::format("{}: could not reach {}", label, url)));
  if (response->status < 200 || response->status > 299)
    return tl::unexpected(http_failure(label, *response));
  auto parsed = json::parse(response->body);
  Result<T> record =
      parsed ? reader(*parsed) : Result<T>(tl::unexpected(std::move(parsed).error()));
  if (!record)
    return tl::unexpected(
        std::move(record).error().context(fmt::format("parsing {} response", label)));
  return record;
}

}  // namespace tovrel::cli
