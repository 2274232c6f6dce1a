// The command tool's readers of outside bytes: config.toml, credentials (one record and the
// credentials.json file), docker's config.json, the platform's JSON records and the URL
// helpers. The first byte picks the reader, the rest is its input.
#include <arpa/inet.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <curl/curl.h>

#include "tovrel/cli/config.hpp"
#include "tovrel/cli/credentials.hpp"
#include "tovrel/cli/http.hpp"
#include "tovrel/cli/json.hpp"

#include "auth.hpp"
#include "commands.hpp"
#include "fuzz_util.hpp"

namespace cli = tovrel::cli;
namespace fs = std::filesystem;
using tovrel_fuzz::check;

namespace {

// A private scratch folder for the readers that take a path.
const fs::path& scratch() {
  // The lambda runs on the first call and later calls return the same path. The process id in the
  // name keeps fuzzing processes that run side by side out of one another's files.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tovrel-fuzz-cli-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The stream is a temporary, destroyed at the end of the statement, so the bytes are flushed and
// the file closed before a reader opens it. Truncation drops the tail of a longer earlier input.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}

void config(std::string_view in) {
  auto parsed = cli::Config::parse(in);
  if (!parsed) return;
  // The input's own layout may differ from what the writer produces, so the comparison is between
  // the first written text and the second, not with `in`.
  const std::string toml = parsed->to_toml();
  auto again = cli::Config::parse(toml);
  // A failed check aborts the process, which is why the next line may dereference `again`.
  check(again.has_value(), "config.toml written does not read back", toml);
  check(again->to_toml() == toml, "config.toml written reads back different", toml);
  (void)parsed->profile_name(std::nullopt);
}

void credentials(std::string_view in) {
  auto parsed = cli::parse_credentials(in);
  if (!parsed) return;
  const std::string json = cli::credentials_json(*parsed);
  auto again = cli::parse_credentials(json);
  check(again.has_value() && *again == *parsed, "credentials written read back different", json);
}

// One path serves the whole round: the input is read from it, the writer then replaces the
// content, and the second read sees what the writer left there.
void credentials_file(std::string_view in) {
  const fs::path path = scratch() / "credentials.json";
  write_file(path, in);
  auto map = cli::read_credentials_file(path);
  if (!map) return;
  check(cli::write_credentials_file(path, *map).has_value(), "credential file not written");
  auto again = cli::read_credentials_file(path);
  check(again.has_value() && *again == *map, "credential file written reads back different");
}

void docker_config(std::string_view in) {
  // The first line is the host and the rest the file's content. Input without a newline is taken
  // as a host with an empty config file.
  const auto [host, body] = tovrel_fuzz::split(in, '\n');
  const fs::path path = scratch() / "config.json";
  write_file(path, body);
  const std::string key = cli::registry_host_key(host);
  // A host that yields no key ends the run before the helper is registered under an empty name.
  if (key.empty()) return;
  if (!cli::register_credential_helper(path, key)) return;
  // Registered once, registering again changes nothing and keeps the file readable.
  std::ifstream f(path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(f)), {});
  check(cli::json::parse(after).has_value(), "docker config written does not read back", after);
  check(cli::register_credential_helper(path, key).has_value(),
        "registering the helper twice fails", after);
}

void records(std::string_view in) {
  if (in.empty()) return;
  // The first byte picks the record reader and the JSON starts after it; the empty check above
  // keeps both accesses in range.
  auto node = cli::json::parse(in.substr(1));
  if (!node) return;
  // Without the cast a negative char would give a negative remainder: 0xFF is 255 here and picks
  // case 3, while -1 % 6 is -1 and would land in the default.
  switch (static_cast<unsigned char>(in[0]) % 6) {
    case 0:
      (void)cli::read_platform_info(*node);
      break;
    case 1:
      (void)cli::read_device_authorization(*node);
      break;
    case 2:
      if (auto t = cli::read_token_response(*node)) (void)cli::into_login_result(std::move(*t));
      break;
    case 3:
      if (auto d = cli::read_token_denial(*node)) (void)d->detail();
      break;
    case 4:
      (void)cli::read_me(*node);
      break;
    default:
      (void)cli::read_me_organizations(*node);
  }
}

// The host libcurl takes from a URL, none when it refuses the URL.
std::optional<std::string> curl_host(const std::string& url) {
  // libcurl allocates `host`, so the text is copied into `out` before being freed. When either
  // call fails `host` is still null, which curl_free accepts, and the handle is released on the
  // same path.
  CURLU* u = curl_url();
  std::optional<std::string> out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK)
    out = host;
  curl_free(host);
  curl_url_cleanup(u);
  return out;
}

// Takes its own copy of the host because it lowercases it and cuts off brackets and zone.
bool loopback(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // ".localhost" is 10 characters, so the size test asks for at least one character before it:
  // "a.localhost" passes, ".localhost" alone does not.
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // inet_pton takes neither brackets nor a zone, so "[::1%lo]" is cut down to "::1" first.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// A plain http URL let through for credentials must reach a loopback host as libcurl reads it.
void check_trusted(const std::string& url, bool trusted) {
  if (!trusted || url.size() < 7) return;
  std::string scheme = url.substr(0, 7);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http://") return;
  // A URL libcurl refuses has no host to judge, so it passes unchecked.
  if (auto host = curl_host(url))
    check(loopback(*host), "plain http to a host that is not loopback", url);
}

void urls(std::string_view in) {
  // Input "x\ny\nz" gives a = x, b = y, c = z; missing lines are empty and `c` keeps further
  // newlines.
  const auto [a, rest] = tovrel_fuzz::split(in, '\n');
  const auto [b, c] = tovrel_fuzz::split(rest, '\n');
  const std::string sa(a), sb(b), sc(c);
  // The platform's requests go to its normalised address and a path; the endpoints it
  // advertises are used as they are.
  const std::string platform = cli::normalize_base_url(a) + "/v1/info";
  check_trusted(platform, cli::require_trusted_platform(platform).has_value());
  check_trusted(sa, cli::require_trusted_endpoint(a, "endpoint").has_value());
  // Trust is decided on the address alone while libcurl reads the address with a path appended, so
  // this also catches a path that changes which host is reached.
  check_trusted(sa + "/v1/me", cli::require_trusted_platform(a).has_value());
  (void)cli::is_loopback_host(a);
  (void)cli::same_origin(sa, sb);
  (void)cli::redirect_refusal(sa, sb, sc, cli::Redirects::SameOrigin);
  (void)cli::redirect_refusal(sa, sb, sc, cli::Redirects::AnyOrigin);
  (void)cli::encode_path_segment(a);
  (void)cli::error_message(in);
  (void)cli::form_encode({{sa, sb}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = tovrel_fuzz::text(data + 1, size - 1);
  // The picker byte is not part of `in`, so a seed for one reader is that reader's plain input
  // with one byte in front.
  switch (data[0] % 6) {
    case 0:
      config(in);
      break;
    case 1:
      credentials(in);
      break;
    case 2:
      credentials_file(in);
      break;
    case 3:
      docker_config(in);
      break;
    case 4:
      records(in);
      break;
    default:
      urls(in);
  }
  return 0;
}
