/*
 * Checks how base URLs are normalized, which hosts count as loopback and which endpoints are
 * accepted for credentials. The three rules meet on the loopback question: such a host gets http
 * when no scheme is given and may be used without TLS, while other hosts need https. Several
 * inputs carry a NUL byte, so the checks also fix that the whole string decides.
 */
#include <string_view>

#include <gtest/gtest.h>

#include "tovrel/cli/config.hpp"

namespace tovrel::cli {
namespace {

using namespace std::string_view_literals;

TEST(Urls, NormalizeBaseUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"  localhost:8000/ ", "http://localhost:8000"},
      {"127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"api.localhost", "http://api.localhost"},
      {"HTTPS://Host/path//", "HTTPS://Host/path"},
      {"10.0.0.1", "https://10.0.0.1"},
      {"example.com", "https://example.com"},
      {"", ""},
      {"   ", ""},
      {"///", ""},
      {"https://h///", "https://h"}};
  for (auto [in, out] : cases) EXPECT_EQ(normalize_base_url(in), out) << in;
}

TEST(Urls, LoopbackHosts) {
  for (const char* yes :
       {"LOCALHOST", "user@localhost:3000", "127.255.0.1", "[::1]", "::1", "a.b.localhost/x"})
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  // A const char* would end at the first NUL and lose the suffix under test, hence string_view.
  for (std::string_view no :
       {"localhost."sv, "0.0.0.0"sv, "[::ffff:127.0.0.1]"sv, "128.0.0.1"sv, "example.com"sv, ""sv,
        // What follows a NUL byte is not read by libcurl or inet_pton.
        "evil.example\0.localhost"sv, "127.0.0.1\0"sv})
    EXPECT_FALSE(is_loopback_host(no)) << no;
}

TEST(Urls, TrustedEndpoints) {
  for (const char* ok :
       {"HTTPS://idp/x", " http://localhost:3000/token ", "http://127.0.0.1/token"})
    EXPECT_TRUE(require_trusted_endpoint(ok, "token endpoint")) << ok;
  auto r = require_trusted_endpoint("http://10.0.0.5/token", "token endpoint");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "the platform advertised a non-https token endpoint (http://10.0.0.5/token); refusing "
            "to send "
            "credentials to it");
  EXPECT_FALSE(require_trusted_endpoint("ftp://idp/x", "x"));
  EXPECT_FALSE(require_trusted_endpoint("http://localhost.evil.com/x", "x"));
  // libcurl would send these to evil.example.
  EXPECT_FALSE(require_trusted_endpoint("http://evil.example\0.localhost/token"sv, "x"));
  EXPECT_FALSE(require_trusted_platform("http://evil.example\0.localhost"sv));
  // The NUL and the text after it survive normalization.
  EXPECT_EQ(normalize_base_url("evil.example\0.localhost"sv), "https://evil.example\0.localhost"sv);
}

}  // namespace
}  // namespace tovrel::cli
