// Bind targets, connect targets, session addresses and endpoint tokens.
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/auth.hpp"

namespace {

using namespace tovrel::rpc;

// Expected paths of the relative socket cases are built from this at run time, since the result
// depends on where the test is started. A failing getcwd returns null and gives an empty string
// here.
std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Turns a result of whatever value type into its error text, or "" on success. An input that is
// wrongly accepted therefore shows up as a text mismatch in the comparison, and no error is read
// from a result that has none.
template <class T>
std::string failure(const tl::expected<T, Error>& r) {
  return r ? "" : r.error().to_string();
}

// Every refusal compared through this prefix must match as a whole string, so rewording an error
// breaks these tables. It is a plain char pointer: adding it to a std::string field works, but
// adding it to a literal needs the std::string wrapper seen further down.
constexpr const char* kPrefix = "transport error: invalid address: ";

TEST(BindTargets, GoodInputs) {
  struct Case {
    std::string in;
    BindTarget want;
  } cases[] = {
      {"8080", TcpBind{"127.0.0.1", 8080}},
      {":8080", TcpBind{"127.0.0.1", 8080}},
      {"localhost:8080", TcpBind{"127.0.0.1", 8080}},
      {"tcp://0.0.0.0:9000", TcpBind{"0.0.0.0", 9000}},
      {"tcp://localhost:1", TcpBind{"127.0.0.1", 1}},
      {"[::1]:7000", TcpBind{"[::1]", 7000}},
      {"example.org:65535", TcpBind{"example.org", 65535}},
      {"+80", TcpBind{"127.0.0.1", 80}},
      {"0", TcpBind{"127.0.0.1", 0}},
      {"  \n 9000\t", TcpBind{"127.0.0.1", 9000}},
      {"LOCALHOST:1", TcpBind{"LOCALHOST", 1}},
      {"unix:///tmp/e.sock", UnixBind{"/tmp/e.sock"}},
      {"unix://sock", UnixBind{cwd() + "/sock"}},
  };
  for (const auto& c : cases) {
    auto got = parse_bind_target(c.in);
    // Stops the test at the first refused input, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.in << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(BindTargets, BadInputs) {
  struct Case {
    std::string in, text;
  } cases[] = {
      {"", "empty address"},
      {" \t\n", "empty address"},
      {"tcp://", "empty tcp address"},
      {"http://h:1", "unsupported address scheme 'http'"},
      {"https://h:1", "unsupported address scheme 'https'"},
      {"unix://", "unix socket path cannot be empty"},
      {std::string("unix:///tmp/s\0ck", 16), "unix socket path cannot contain a NUL character"},
      {"65536", "invalid port '65536': number too large to fit in target type"},
      {"h:65536", "invalid tcp port '65536': number too large to fit in target type"},
      {"8080 x", "invalid port '8080 x': invalid digit found in string"},
      {"h:8080 x", "invalid tcp port '8080 x': invalid digit found in string"},
      {"h:", "invalid tcp port '': cannot parse integer from empty string"},
      {"h:-1", "invalid tcp port '-1': invalid digit found in string"},
      {"+", "invalid port '+': invalid digit found in string"},
      {"abc", "invalid port 'abc': invalid digit found in string"},
      {std::string("127.0.0.1\0x:80", 14), "tcp address cannot contain a NUL character"},
      {std::string("tcp://h\0:80", 11), "tcp address cannot contain a NUL character"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(parse_bind_target(c.in)), kPrefix + c.text) << c.in;
}

// Unlike a bind target, "localhost" stays as written here. Both socket cases expect the same
// endpoint_uri, so only display and socket_path tell one socket from another.
TEST(ConnectTargets, GoodInputs) {
  struct Case {
    std::string in, uri, display;
    // Stays nullopt for TCP targets, which the comparison keeps distinct from an empty path.
    std::optional<std::string> path;
  } cases[] = {
      {"localhost:5000", "http://localhost:5000", "tcp://localhost:5000", std::nullopt},
      {"tcp://h:1", "http://h:1", "tcp://h:1", std::nullopt},
      {"http://h:1", "http://h:1", "http://h:1", std::nullopt},
      {" http://h:1\n", "http://h:1", "http://h:1", std::nullopt},
      {"[::1]:5", "http://[::1]:5", "tcp://[::1]:5", std::nullopt},
      {"unix:///tmp/e.sock", "http://[::]:50051", "unix:///tmp/e.sock", "/tmp/e.sock"},
      {"unix://e.sock", "http://[::]:50051", "unix://" + cwd() + "/e.sock", cwd() + "/e.sock"},
  };
  for (const auto& c : cases) {
    auto got = parse_env_connect_target(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().to_string();
    EXPECT_EQ(got->endpoint_uri, c.uri) << c.in;
    EXPECT_EQ(got->display, c.display) << c.in;
    EXPECT_EQ(got->socket_path, c.path) << c.in;
  }
}

TEST(ConnectTargets, BadInputs) {
  struct Case {
    std::string in, text;
  } cases[] = {
      {"", "empty address"},
      {"   ", "empty address"},
      {"tcp://h", "missing port in tcp session endpoint 'h'"},
      {"tcp://", "missing port in tcp session endpoint ''"},
      {":5000", "missing host in tcp session endpoint ':5000'"},
      {"https://h:1", "https:// is reserved for control-plane URLs, not session links"},
      {"grpc://h:1", "unsupported address scheme 'grpc'"},
      {"ftp://x:1", "unsupported address scheme 'ftp'"},
      {"h:99999", "invalid tcp port '99999': number too large to fit in target type"},
      {"http://h", "missing port in tcp session endpoint 'h'"},
      {"5000", "missing port in tcp session endpoint '5000'"},
      {"unix://", "unix socket path cannot be empty"},
      {std::string("unix://e\0.sock", 14), "unix socket path cannot contain a NUL character"},
      {std::string("localhost\0:5000", 15), "tcp address cannot contain a NUL character"},
      {std::string("tcp://h:5\0", 10), "tcp address cannot contain a NUL character"},
      {std::string("http://h\0x:1", 12), "tcp address cannot contain a NUL character"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure(parse_env_connect_target(c.in)), kPrefix + c.text) << c.in;
}

TEST(SessionAddresses, Normalisation) {
  struct Case {
    std::string in, out;
  } good[] = {{"http://h:1", "tcp://h:1"},
              {"h:1", "tcp://h:1"},
              {"tcp://h:1", "tcp://h:1"},
              {" h:2 ", "tcp://h:2"}};
  for (const auto& c : good) EXPECT_EQ(normalize_tcp_session_address(c.in).value(), c.out) << c.in;
  struct Bad {
    std::string in, text;
  } bad[] = {
      {"unix:///x", "unix sockets are not supported by tovrel-grpc; use tcp://host:port instead"},
      {"tcp://", "missing port in tcp session endpoint ''"},
      {"https://h:1", "https:// is reserved for control-plane URLs, not session links"},
      {"", "empty address"},
      {std::string("h\0:1", 4), "tcp address cannot contain a NUL character"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(failure(normalize_tcp_session_address(c.in)), kPrefix + c.text) << c.in;
}

TEST(AddressHelpers, PortsPathsSchemes) {
  EXPECT_EQ(parse_port("+80", "port").value(), 80);
  EXPECT_EQ(failure(parse_port("", "port")),
            std::string(kPrefix) + "invalid port '': cannot parse integer from empty string");
  // Overflow is reported before the stray letter: 70000 already exceeds 65535 when the x is
  // reached. "8080 x" in the bind table still fits at its bad character and so reports an invalid
  // digit.
  EXPECT_EQ(failure(parse_port("70000x", "port")),
            std::string(kPrefix) + "invalid port '70000x': number too large to fit in target type");
  EXPECT_EQ(normalize_unix_path("/abs").value(), "/abs");
  // True means the address was let through, not that it was rejected.
  EXPECT_TRUE(reject_nontcp_scheme("h:1"));
  EXPECT_FALSE(reject_nontcp_scheme("a://b"));
  EXPECT_TRUE(validate_tcp_authority("h:0"));
}

// An empty expected token accepts whatever is presented. Otherwise the match is exact: prefixes,
// longer strings, other letter case and a leftover "Bearer " all fail.
TEST(Tokens, Matching) {
  struct Case {
    std::string expected, presented;
    bool accepted;
  } cases[] = {
      {"", "", true},       {"", "anything", true},       {"abc", "abc", true},
      {"abc", "ab", false}, {"abc", "abcd", false},       {"abc", "abd", false},
      {"abc", "", false},   {"abc", "Bearer abc", false}, {"abc", "ABC", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bearer_token_matches(c.expected, c.presented), c.accepted)
        << c.expected << " / " << c.presented;
}

// The cases sit on both edges of the accepted range: space (0x20) and tilde (0x7e) pass, 0x1f and
// 0x7f do not. An empty token passes as well.
TEST(Tokens, ClientRefusesBytesOutsideVisibleAscii) {
  struct Case {
    std::string token;
    bool ok;
  } cases[] = {
      {"", true},      {"abc", true},   {"a b~!", true},        {"a\nb", false},
      {"a\tb", false}, {"\x7f", false}, {"caf\xC3\xA9", false}, {std::string("a\0b", 3), false},
      {"\x1f", false},
  };
  for (const auto& c : cases) {
    auto r = check_client_token(c.token);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.token;
    if (!r) {
      // The expected text is the same for each refused token and does not repeat the token itself.
      EXPECT_EQ(r.error().to_string(), "transport error: invalid address: invalid token");
    }
  }
  // An absent token and one with refused bytes both come out as "", which bearer_token_matches
  // accepts only when no token is expected.
  EXPECT_EQ(presented_token(std::nullopt), "");
  EXPECT_EQ(presented_token("abc"), "abc");
  EXPECT_EQ(presented_token("caf\xC3\xA9"), "");
  EXPECT_EQ(presented_token("a\tb"), "");
}

}  // namespace
