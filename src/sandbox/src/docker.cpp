/*
 * Drives the docker command line to start, inspect, stop and clean up sandbox containers, turning
 * its text output into typed values or ErrorChain errors. run_container is the main path: it
 * renders the spec as a JSON payload, starts the container under a random name, checks the printed
 * id, looks up the published port and waits for readiness, stopping the container again if a step
 * after the start fails. reap_orphaned_containers is the other path: it reads back the owner
 * labels that docker_run_args wrote and stops containers whose owner is gone. The two paths share
 * no memory, only those labels, so the label names, the listing format and the row parser have to
 * change together.
 */
#include "tovrel/sandbox/docker.hpp"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tovrel/base/text.hpp"
#include "tovrel/base/try.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/sandbox/readiness.hpp"
#include "tovrel/sandbox/text.hpp"

namespace tovrel::sandbox::docker {
namespace {

using exec::ErrorChain;

// The error comes last because it may span several lines: parse_container_state takes row 0 as the
// status, row 1 as the exit code and joins everything after them as the error.
constexpr std::string_view kStateFormat =
    "{{.State.Status}}\n{{.State.ExitCode}}\n{{.State.Error}}";
// Limit in bytes on the log text a failure report quotes, counted after decoding and before
// shown_output escapes it.
constexpr std::size_t kLogTail = 65536;

std::string decoded(std::string_view bytes) { return base::decode_utf8_lossy(bytes); }
// The result serves both for display and for matching docker's "No such ..." phrases.
std::string stderr_text(const exec::ProcessOutput& out) {
  return shown_output(trim(decoded(out.stderr_bytes)));
}
bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// For the case where the docker process itself could not be run; a docker that ran and exited
// non-zero is reported from its stderr instead.
ErrorChain start_failure(std::error_code code, std::string_view what) {
  return ErrorChain::io(code).context(std::string(what));
}

// Lines as a reader of text sees them: a "\n" ends a line ("\r\n" too); the last needs none.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's text and must not outlive it. Empty text gives no lines, and
  // "a\r\nb\n" gives "a" and "b" with no empty third line.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // Only a "\r" directly before a "\n" belongs to the line ending; a last line without "\n"
    // keeps its "\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

// A signed 32-bit decimal with an optional sign, with the usual parse-error texts.
tl::expected<std::int32_t, ErrorChain> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return tl::unexpected(ErrorChain("invalid digit found in string"));
  std::int64_t value = 0;
  // The digits are checked in a pass of their own, so that "99999999999x" is reported as an
  // invalid digit and not as too large.
  for (char c : text) {
    if (c < '0' || c > '9') return tl::unexpected(ErrorChain("invalid digit found in string"));
  }
  for (char c : text) {
    // The range is tested after each digit, so the 64-bit value never gets beyond about ten times
    // the 32-bit limit and cannot overflow. Comparing the negated value lets "-2147483648" through
    // while "2147483648" is refused.
    value = value * 10 + (c - '0');
    if (!negative && value > INT32_MAX)
      return tl::unexpected(ErrorChain("number too large to fit in target type"));
    if (negative && -value < INT32_MIN)
      return tl::unexpected(ErrorChain("number too small to fit in target type"));
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

// The whole text must be a number that fits T. from_chars takes no leading "+", so one is removed
// here; "-1", "80x" and, for 16 bits, "70000" all give nothing.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps the last bytes of a stream (a little more than the report shows, so that
// decoding the kept part agrees with decoding the whole) and whether anything
// but white space was dropped before them.
struct Tail {
  std::string bytes;
  bool cut = false;
  bool dropped_text = false;
  // The cut in shrink can fall inside a UTF-8 character. The eight spare bytes keep such a broken
  // character ahead of the last kLogTail bytes, the part that logs_section shows.
  static constexpr std::size_t kKeep = kLogTail + 8;

  // Trimming only past twice kKeep (131088 bytes) avoids moving the buffer on every chunk, while
  // memory stays bounded by that plus one chunk. The buffer can therefore be over kKeep when the
  // stream ends, and the reader has to call shrink once more.
  void add(std::string_view chunk) {
    bytes.append(chunk);
    if (bytes.size() > 2 * kKeep) shrink();
  }
  void shrink() {
    if (bytes.size() <= kKeep) return;
    std::size_t drop = bytes.size() - kKeep;
    // Once true the flag stays true, so later drops skip the decoding. It lets the report tell
    // logs that were blank throughout from logs whose visible text was cut away.
    if (!dropped_text && !trim(decoded(std::string_view(bytes).substr(0, drop))).empty())
      dropped_text = true;
    bytes.erase(0, drop);
    cut = true;
  }
};

std::string random_uuid_hex() {
  unsigned char b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    // An interrupted call returns a negative value; only positive counts move the offset, so the
    // loop asks again for the bytes still missing.
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  // The mask keeps the low four bits and sets the high ones to 4, so 0xC7 becomes 0x47 and the
  // 13th hex digit is "4". The next line likewise makes the 17th digit 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Needs a spec whose package is the Pip alternative, since pip() is dereferenced unchecked;
// run_container tests this before the call.
std::string pip_hint(const EffectiveSandboxSpec& spec) {
  return fmt::format(
      "the container installed {} from PyPI; if your host tovrel is a source/editable build, pass "
      "tovrel_package=\"local\" so the container uses your wheel",
      spec.tovrel_package.pip()->spec);
}

}  // namespace

// There are two levels of failure: callers take the error side to mean docker could not be run,
// and a non-zero exit arrives as a normal value, so they test both. The env entries go to the
// docker process itself; they reach a container only if the arguments pass them on.
tl::expected<exec::ProcessOutput, std::error_code> run_docker(
    std::vector<std::string> args, std::optional<std::string> cwd,
    std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  exec::Command cmd{"docker", std::move(args), std::nullopt, std::move(env), {}};
  if (cwd) cmd.cwd = *cwd;
  return exec::run_process(cmd);
}

std::string command_output(const exec::ProcessOutput& output) {
  std::string out = shown_output(trim(decoded(output.stdout_bytes)));
  std::string err = shown_output(trim(decoded(output.stderr_bytes)));
  std::vector<std::string> parts;
  if (!out.empty()) parts.push_back("stdout:\n" + out);
  if (!err.empty()) parts.push_back("stderr:\n" + err);
  // A command that printed nothing still has to give the error some content, so the exit status
  // stands in.
  if (parts.empty()) parts.push_back("exit status: " + output.status.to_string());
  return fmt::format("{}", fmt::join(parts, "\n"));
}

// The fields hold docker's text unescaped, so that container_terminated can compare the status
// exactly; escaping happens here, at display.
std::string ContainerState::summary() const {
  std::string code = exit_code ? fmt::format("{}", *exit_code) : "unknown";
  if (!error.empty())
    return fmt::format("container state: status={}, exit_code={}, error={}", shown_output(status),
                       code, shown_output(error));
  return fmt::format("container state: status={}, exit_code={}", shown_output(status), code);
}

// The status is required, while a missing or blank exit code leaves exit_code unset.
// "exited\n137\nout of memory" gives status "exited", code 137 and that error; a code that is
// present but not a number fails the whole parse.
tl::expected<ContainerState, ErrorChain> parse_container_state(std::string_view output) {
  auto rows = lines(output);
  ContainerState state;
  if (!rows.empty()) state.status = std::string(trim(rows[0]));
  if (state.status.empty())
    return tl::unexpected(ErrorChain("docker inspect did not report container status"));
  if (rows.size() > 1) {
    std::string_view code = trim(rows[1]);
    if (!code.empty()) {
      auto parsed = parse_i32(code);
      if (!parsed) {
        return tl::unexpected(std::move(parsed.error())
                                  .context("docker inspect reported invalid container exit code"));
      }
      state.exit_code = *parsed;
    }
  }
  std::string rest;
  // Puts the error's own line breaks back between its rows, with none before the first.
  for (std::size_t i = 2; i < rows.size(); ++i) {
    if (i > 2) rest += '\n';
    rest += rows[i];
  }
  state.error = std::string(trim(rest));
  return state;
}

// Has three outcomes: a state, an empty optional when docker says the container does not exist,
// and an error for everything else. stop_container relies on the middle one to treat a vanished
// container as done.
tl::expected<std::optional<ContainerState>, ErrorChain> inspect_container_state(
    const std::string& id) {
  auto out = run_docker({"inspect", "--format", std::string(kStateFormat), id});
  if (!out) return tl::unexpected(start_failure(out.error(), "failed to inspect docker container"));
  if (!out->status.success()) {
    std::string err = stderr_text(*out);
    if (contains(err, "No such container") || contains(err, "No such object"))
      return std::optional<ContainerState>();
    return tl::unexpected(ErrorChain(fmt::format("docker inspect failed: {}", err)));
  }
  auto state = TOVREL_TRY(parse_container_state(decoded(out->stdout_bytes)));
  return std::optional<ContainerState>(std::move(state));
}

// Nothing is returned for a live container, for a missing one and for a failed inspection alike,
// so an empty result does not prove that the container runs.
std::optional<std::string> container_terminated(const std::string& id) {
  auto state = inspect_container_state(id);
  if (!state || !*state) return std::nullopt;
  if ((*state)->status == "exited" || (*state)->status == "dead") return (*state)->summary();
  return std::nullopt;
}

tl::expected<std::optional<std::string>, ErrorChain> inspect_image_id(const std::string& tag) {
  auto out = run_docker({"image", "inspect", "--format", "{{.Id}}", tag});
  if (!out) return tl::unexpected(start_failure(out.error(), "failed to inspect docker image id"));
  // Any non-zero exit counts as "no such image"; only a docker that could not be run is an error.
  if (!out->status.success()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(trim(decoded(out->stdout_bytes))));
}

// Succeeds when the container is already gone, so it can be repeated. It passes no force flag, and
// docker refuses to remove a running container, which is why stop_container stops it first.
tl::expected<void, ErrorChain> remove_container(const std::string& id) {
  auto out = run_docker({"rm", id});
  if (!out) return tl::unexpected(start_failure(out.error(), "failed to remove docker container"));
  if (out->status.success()) return {};
  std::string err = stderr_text(*out);
  if (contains(err, "No such container") || contains(err, "No such object")) return {};
  return tl::unexpected(ErrorChain(fmt::format("docker rm failed: {}", err)));
}

tl::expected<void, ErrorChain> stop_container(const std::string& id) {
  auto state = TOVREL_TRY(inspect_container_state(id));
  if (!state) return {};
  // A container in another state, such as "exited" or "created", needs no stop and goes straight
  // to removal.
  if (state->status == "running") {
    auto out = run_docker({"stop", id});
    if (!out) return tl::unexpected(start_failure(out.error(), "failed to stop docker container"));
    if (!out->status.success()) {
      std::string err = stderr_text(*out);
      // The container may vanish between the inspection and the stop. That is not a failure:
      // control falls through to remove_container, which accepts a missing container too.
      if (!contains(err, "No such container"))
        return tl::unexpected(ErrorChain(fmt::format("docker stop failed: {}", err)));
    }
  }
  return remove_container(id);
}

tl::expected<std::uint16_t, ErrorChain> parse_published_port(std::string_view output) {
  for (std::string_view line : lines(output)) {
    line = trim(line);
    // The last colon is the one before the port, also for IPv6: "[::]:49153" gives 49153. Lines
    // without a colon or a valid port are passed over, and the first that parses wins.
    auto colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto port = parse_unsigned<std::uint16_t>(trim(line.substr(colon + 1)))) return *port;
  }
  return tl::unexpected(ErrorChain(fmt::format(
      "could not parse published port from docker port output: {}", debug_quote(output))));
}

tl::expected<std::uint16_t, ErrorChain> resolve_published_port(const std::string& id) {
  auto out = run_docker({"port", id, fmt::format("{}", kEnvPort)});
  if (!out)
    return tl::unexpected(start_failure(out.error(), "failed to read published docker port"));
  if (!out->status.success())
    return tl::unexpected(ErrorChain(fmt::format("docker port failed: {}", stderr_text(*out))));
  return parse_published_port(decoded(out->stdout_bytes));
}

std::string logs_section(std::string_view text) {
  if (trim(text).empty()) return "container logs: <empty>";
  std::string body;
  if (text.size() > kLogTail) {
    // Moves the cut to a character boundary. With 70000 bytes of text it starts from offset 4464,
    // leaving at most the last 65536 bytes.
    const std::size_t cut = base::utf8_ceil(text, text.size() - kLogTail);
    std::string_view rest = text.substr(cut);
    std::string_view trimmed = trim(rest);
    // Drops white space at the front of the kept part only, by measuring how far trim moved the
    // start; trailing white space stays. When nothing but white space is left, all of it is
    // skipped.
    const std::size_t skip =
        trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data());
    body =
        fmt::format("[truncated to last {} bytes]\n{}", kLogTail, shown_output(rest.substr(skip)));
  } else {
    body = shown_output(text);
  }
  return "container logs:\n" + body;
}

// Reads the state and logs from docker, so it must run before the container is removed. It has no
// failure of its own: whatever cannot be read becomes an "unavailable" line, and the original
// reason is always reported.
exec::ErrorChain startup_failure_report(const std::string& id, const std::string& name,
                                        const ErrorChain& reason,
                                        const std::optional<std::string>& hint) {
  std::string state_line;
  auto state = inspect_container_state(id);
  if (!state) {
    state_line = fmt::format("container state: unavailable ({})", state.error().message());
  } else if (!*state) {
    state_line = "container state: unavailable (container not found)";
  } else {
    state_line = (*state)->summary();
  }

  // Only the last part of the logs can reach the report: keep no more while reading.
  Tail out_tail, err_tail;
  // The exit status of docker logs is not consulted; whatever it printed is shown as the logs.
  exec::Command logs{"docker", {"logs", id}, std::nullopt, {}, {}};
  logs.on_output = [&](bool is_stderr, std::string_view chunk) {
    (is_stderr ? err_tail : out_tail).add(chunk);
  };
  auto ran = exec::run_process(logs);
  std::string section;
  if (!ran) {
    section = "container logs: unavailable (failed to read docker logs)";
  } else {
    // Brings both buffers down to kKeep and settles their cut and dropped_text flags, which are
    // read below.
    out_tail.shrink();
    err_tail.shrink();
    std::string text = decoded(out_tail.bytes);
    // Standard error follows standard output rather than being interleaved with it. As
    // logs_section keeps the end of the joined text, two full tails leave only standard error in
    // the report.
    if (!err_tail.bytes.empty()) {
      if (!text.empty()) text += '\n';
      text += decoded(err_tail.bytes);
    }
    const bool cut = out_tail.cut || err_tail.cut;
    // Visible text was dropped and only white space was kept. logs_section would call that
    // "<empty>", so the truncation is stated here instead.
    if (cut && (out_tail.dropped_text || err_tail.dropped_text) && trim(text).empty()) {
      section = fmt::format("container logs:\n[truncated to last {} bytes]\n", kLogTail);
    } else {
      section = logs_section(text);
    }
  }

  std::string report = fmt::format(
      "sandbox container did not become ready: {}\ncontainer id: {}\ncontainer name: {}\n{}\n{}",
      reason.message(), id, name, state_line, section);
  if (hint) report += "\nhint: " + *hint;
  return ErrorChain(std::move(report));
}

std::optional<std::string> current_pid_namespace_id() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the text is built from the returned length. The link
  // reads like "pid:[4026531836]" and is compared as a whole string.
  ssize_t n = ::readlink("/proc/self/ns/pid", buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return decoded(std::string_view(buf, static_cast<std::size_t>(n)));
}

// The kernel makes a new boot id at each start, so after a reboot the same machine counts as a
// different host in should_reap.
std::optional<std::string> current_host_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  if (!in || !std::getline(in, id)) return std::nullopt;
  id = std::string(trim(id));
  if (id.empty()) return std::nullopt;
  return id;
}

// Serialising throws, for example on a string that is not valid UTF-8; the catch turns that into
// an ErrorChain, so no JSON exception leaves this function.
tl::expected<std::string, ErrorChain> render_bootstrap_json(const EffectiveSandboxSpec& spec) {
  try {
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    if (const auto* gym = spec.resolved_source.gym()) {
      inner["kind"] = "gym";
      inner["env_id"] = gym->env_id;
    } else {
      // The source variant has just two alternatives, so a source that is not gym is the hub one
      // and the pointer is not null.
      const auto& hf = *spec.resolved_source.hugging_face();
      inner["kind"] = "hf";
      inner["source_subdir"] = "source";
      // An absent suite or task is written as null, so both keys are present for every hub source.
      inner["suite"] =
          hf.suite ? nlohmann::ordered_json(*hf.suite) : nlohmann::ordered_json(nullptr);
      inner["task"] = hf.task ? nlohmann::ordered_json(*hf.task) : nlohmann::ordered_json(nullptr);
    }
    inner["imports"] = spec.imports;
    // The keyword arguments are held with their keys in byte order; reading their text
    // back into an order-keeping document keeps it so at every level.
    inner["kwargs"] =
        nlohmann::ordered_json::parse(spec.kwargs.is_object() ? spec.kwargs.dump() : "{}");
    inner["num_envs"] = spec.num_envs;
    inner["vectorization_mode"] = std::string(to_string(spec.vectorization_mode));
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["spec"] = std::move(inner);
    return payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(
        ErrorChain(e.what()).context("failed to serialize sandbox bootstrap payload"));
  }
}

// The image has to stay the last argument, because docker takes whatever follows it as the command
// to run inside the container.
std::vector<std::string> docker_run_args(const std::string& name, const std::string& image,
                                         std::uint32_t owner_pid) {
  std::vector<std::string> args = {
      "run",
      "-d",
      "--cap-drop",
      "ALL",
      "--security-opt",
      "no-new-privileges",
      "--label",
      fmt::format("{}=1", kSandboxLabel),
      "--label",
      fmt::format("{}={}", kOwnerPidLabel, owner_pid),
  };
  // An identity that cannot be read gets no label. Without the namespace label, should_reap keeps
  // the container for as long as its owner pid label is readable.
  if (auto ns = current_pid_namespace_id()) {
    args.push_back("--label");
    args.push_back(fmt::format("{}={}", kOwnerPidNsLabel, *ns));
  }
  if (auto host = current_host_id()) {
    args.push_back("--label");
    args.push_back(fmt::format("{}={}", kOwnerHostLabel, *host));
  }
  // "--env" with a bare name makes docker copy the value from its own environment, where
  // run_container puts the payload. Host port 0 lets docker pick a free port, bound to loopback
  // only; resolve_published_port reads it back later.
  for (std::string arg :
       {std::string("--env"), std::string(kBootstrapVar), std::string("--name"), name,
        std::string("-p"), fmt::format("127.0.0.1:0:{}", kEnvPort), image}) {
    args.push_back(std::move(arg));
  }
  return args;
}

// The whole trimmed output must be the id. A second line or a warning fails, as a line break or
// space is not a hex digit; the empty check is needed because all_of is true for an empty range.
tl::expected<std::string, ErrorChain> parse_container_id(std::string_view output) {
  const std::string_view id = trim(output);
  const bool hex = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (id.empty() || id.size() > 64 || !hex) {
    return tl::unexpected(ErrorChain(
        fmt::format("docker run printed no valid container id (expected hexadecimal digits): {}",
                    debug_quote(output))));
  }
  return std::string(id);
}

// Reads rows by their field count: three fields are id, pid and state; four are id, pid, namespace
// and state; a fifth adds the host. "ab12|77||running|" gives pid 77 with no namespace and no
// host, because blank labels become absent values.
std::vector<OwnedContainer> parse_owned_containers(std::string_view output) {
  std::vector<OwnedContainer> rows;
  for (std::string_view line : lines(output)) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (true) {
      auto bar = line.find('|', pos);
      pieces.push_back(trim(
          line.substr(pos, bar == std::string_view::npos ? std::string_view::npos : bar - pos)));
      if (bar == std::string_view::npos) break;
      pos = bar + 1;
    }
    OwnedContainer row;
    row.id = std::string(pieces[0]);
    if (pieces.size() > 1) row.owner_pid = parse_unsigned<std::uint32_t>(pieces[1]);
    if (pieces.size() >= 4) {
      if (!pieces[2].empty()) row.owner_pid_ns = std::string(pieces[2]);
      row.state = std::string(pieces[3]);
      if (pieces.size() >= 5 && !pieces[4].empty()) row.owner_host = std::string(pieces[4]);
    } else if (pieces.size() == 3) {
      row.state = std::string(pieces[2]);
    }
    // A row without an id or a state cannot be judged or stopped; blank lines end here too.
    if (row.id.empty() || row.state.empty()) continue;
    rows.push_back(std::move(row));
  }
  return rows;
}

// The order of the tests matters, and doubt mostly favours keeping. This process's own containers
// stay; without a readable owner pid only a container that is not running is reaped; with a pid,
// the namespace must be known on both sides and equal, since the number means nothing elsewhere.
// Only then is the pid probed.
bool should_reap(const OwnedContainer& row, const ReapContext& context) {
  auto running = [&] { return base::ascii_lower(row.state) == "running"; };
  if (row.owner_pid && *row.owner_pid == context.pid) return false;
  if (!row.owner_pid) return !running();
  if (!row.owner_pid_ns || !context.pid_ns || *row.owner_pid_ns != *context.pid_ns) return false;
  // Process ids name processes of one host only: another host's running sandbox stays.
  if (row.owner_host && (!context.host || *row.owner_host != *context.host) && running())
    return false;
  // Without an alive callback the owner counts as gone, so the row is reaped.
  return !(context.alive && context.alive(*row.owner_pid));
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0)
    return true;  // signal 0 to pid 0 reaches this process group: kept, as "kill -0 0" would
  // A larger number would turn negative as a pid_t, and kill takes negative values as process
  // groups.
  if (pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  // A process of another user exists too: signal 0 is then refused (EPERM), not unanswered.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

tl::expected<std::vector<std::string>, ErrorChain> reap_orphaned_containers() {
  // fmt halves the doubled braces, so docker receives "{{.ID}}|{{.Label ...}}" and so on. The host
  // label stands after the state, matching the five-field form in parse_owned_containers.
  const std::string format = fmt::format(
      "{{{{.ID}}}}|{{{{.Label \"{}\"}}}}|{{{{.Label \"{}\"}}}}|{{{{.State}}}}|{{{{.Label "
      "\"{}\"}}}}",
      kOwnerPidLabel, kOwnerPidNsLabel, kOwnerHostLabel);
  // "--all" brings in stopped containers as well, and "--no-trunc" gives full ids, which are what
  // the caller gets back.
  auto out = run_docker({"ps", "--all", "--no-trunc", "--filter",
                         fmt::format("label={}=1", kSandboxLabel), "--format", format});
  if (!out)
    return tl::unexpected(start_failure(out.error(), "failed to list tovrel sandbox containers"));
  if (!out->status.success())
    return tl::unexpected(ErrorChain(fmt::format("docker ps failed: {}", stderr_text(*out))));
  auto rows = parse_owned_containers(decoded(out->stdout_bytes));
  std::vector<std::string> reaped;
  if (rows.empty()) return reaped;
  ReapContext context{static_cast<std::uint32_t>(::getpid()), current_pid_namespace_id(),
                      current_host_id(), process_alive};
  for (const auto& row : rows) {
    if (!should_reap(row, context)) continue;
    // A container that cannot be stopped is left out of the result and the sweep goes on; only a
    // failed listing makes the whole call fail.
    if (stop_container(row.id)) reaped.push_back(row.id);
  }
  return reaped;
}

tl::expected<StartedContainer, ErrorChain> run_container(const EffectiveSandboxSpec& spec,
                                                         const std::string& image) {
  // The random part makes the name unique, so a failed start can be cleaned up by name before any
  // id is known.
  const std::string name =
      fmt::format("tovrel-sandbox-{}-{}", spec.resolved_source.slug(), random_uuid_hex());
  const std::string payload = TOVREL_TRY(render_bootstrap_json(spec));
  // The payload may hold secrets (the caller's keyword arguments): it travels in docker's
  // own environment, which other users cannot read, never on its command line.
  auto out = run_docker(docker_run_args(name, image, static_cast<std::uint32_t>(::getpid())),
                        std::nullopt, {{std::string(kBootstrapVar), payload}});
  if (!out) return tl::unexpected(start_failure(out.error(), "failed to start docker container"));
  // The cleanup results here and below are discarded on purpose, so that the caller sees the first
  // failure and not one from the cleanup.
  if (!out->status.success()) {
    // docker run can fail after its container started (its client ended by a Ctrl-C that
    // reached the whole process group, a lost daemon connection), and docker rm alone
    // refuses a running container.
    (void)stop_container(name);
    return tl::unexpected(ErrorChain(fmt::format("docker run failed:\n{}", command_output(*out))));
  }
  // The id goes on to docker's command lines: anything but hex digits could read as an
  // option there. The container, if one was made, is found by its name.
  auto parsed_id = parse_container_id(decoded(out->stdout_bytes));
  if (!parsed_id) {
    (void)stop_container(name);
    return tl::unexpected(std::move(parsed_id.error()));
  }
  const std::string id = std::move(*parsed_id);

  auto port = resolve_published_port(id);
  if (!port) {
    (void)stop_container(id);
    return tl::unexpected(std::move(port.error()));
  }
  const std::string endpoint = fmt::format("tcp://127.0.0.1:{}", *port);

  if (auto ready = wait_for_ready(endpoint, id, kReadyTimeout); !ready) {
    // The hint suits only a package installed by pip requirement; a wheel already comes from the
    // host.
    std::optional<std::string> hint;
    if (spec.tovrel_package.pip()) hint = pip_hint(spec);
    // The report is built before the stop, because its state and logs disappear with the
    // container.
    ErrorChain report = startup_failure_report(id, name, ready.error(), hint);
    (void)stop_container(id);
    return tl::unexpected(std::move(report));
  }
  // On success the container is left running, and stopping it is up to the caller or a later reap.
  return StartedContainer{id, endpoint};
}

}  // namespace tovrel::sandbox::docker
