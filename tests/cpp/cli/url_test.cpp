#include <gtest/gtest.h>

#include "tovrel/cli/config.hpp"

namespace tovrel::cli {
namespace {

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
  for (const char* no :
       {"localhost.", "0.0.0.0", "[::ffff:127.0.0.1]", "128.0.0.1", "example.com", ""})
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
}

}  // namespace
}  // namespace tovrel::cli
