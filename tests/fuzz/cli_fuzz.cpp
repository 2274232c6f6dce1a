// The command tool's readers of outside bytes: config.toml, credentials (one record and the
// credentials.json file), docker's config.json, the platform's JSON records and the URL
// helpers. The first byte picks the reader, the rest is its input.
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tovrel-fuzz-cli-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}

void config(std::string_view in) {
  auto parsed = cli::Config::parse(in);
  if (!parsed) return;
  const std::string toml = parsed->to_toml();
  auto again = cli::Config::parse(toml);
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
  const auto [host, body] = tovrel_fuzz::split(in, '\n');
  const fs::path path = scratch() / "config.json";
  write_file(path, body);
  const std::string key = cli::registry_host_key(host);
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
  auto node = cli::json::parse(in.substr(1));
  if (!node) return;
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

void urls(std::string_view in) {
  const auto [a, rest] = tovrel_fuzz::split(in, '\n');
  const auto [b, c] = tovrel_fuzz::split(rest, '\n');
  const std::string sa(a), sb(b), sc(c);
  (void)cli::normalize_base_url(a);
  (void)cli::is_loopback_host(a);
  (void)cli::require_trusted_platform(a);
  (void)cli::require_trusted_endpoint(a, "endpoint");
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
