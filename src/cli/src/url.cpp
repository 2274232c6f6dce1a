// Platform addresses: normalisation and the endpoints credentials may go to.
#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/cli/config.hpp"

namespace tovrel::cli {

namespace {

// Normalises platform addresses and decides which URLs may receive credentials. A URL passes with
// https, or with http when is_loopback_host accepts its host, which keeps unencrypted traffic on
// the local machine. normalize_base_url uses the same host test to choose a scheme when the text
// has none.
constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool is_ipv6(const std::string& s) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

}  // namespace

// Takes text without a scheme; user info, port and path may be present and are stripped before the
// host is judged.
bool is_loopback_host(std::string_view text) {
  // libcurl and inet_pton read an address only up to a NUL byte: "http://evil.example\0.localhost"
  // looks like a loopback name here and sends the request to evil.example.
  if (text.find('\0') != std::string_view::npos) return false;
  std::string_view authority = text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    auto rest = authority.substr(1);
    host = std::string(rest.substr(0, std::min(rest.find(']'), rest.size())));
  } else if (is_ipv6(std::string(authority))) {
    // Tested before a port is split off, since cutting ::1 at its last colon would leave just a
    // colon.
    host = std::string(authority);
  } else {
    auto colon = authority.rfind(':');
    host = std::string(colon == std::string_view::npos ? authority : authority.substr(0, colon));
  }
  const std::string l = base::ascii_lower(host);
  // The suffix has 10 characters, so the size test demands something before it.
  if (l == "localhost" || (l.size() > 10 && l.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string normalize_base_url(std::string_view text) {
  std::string_view t = trim(text);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty()) return {};
  if (base::starts_with_ascii_nocase(t, "http://") || base::starts_with_ascii_nocase(t, "https://"))
    return std::string(t);
  return fmt::format("{}{}", is_loopback_host(t) ? "http://" : "https://", t);
}

Result<> require_trusted_endpoint(std::string_view url, std::string_view label) {
  std::string_view t = trim(url);
  if (base::starts_with_ascii_nocase(t, "https://")) return {};
  if (base::starts_with_ascii_nocase(t, "http://") && is_loopback_host(t.substr(7))) return {};
  return fail(
      fmt::format("the platform advertised a non-https {} ({}); refusing to send credentials to it",
                  label, sanitize(t)));
}

Result<> require_trusted_platform(std::string_view url) {
  std::string_view t = trim(url);
  if (base::starts_with_ascii_nocase(t, "https://")) return {};
  if (base::starts_with_ascii_nocase(t, "http://") && is_loopback_host(t.substr(7))) return {};
  return fail(
      fmt::format("the platform {} is not https; refusing to send credentials to it", sanitize(t)));
}

}  // namespace tovrel::cli
