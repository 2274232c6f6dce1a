#include "tovrel/runtime/error.hpp"

#include <fmt/format.h>

namespace tovrel::runtime {

std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count() < 0 ? 0 : d.count();
  std::int64_t integer = n, fraction = 0;
  int digits = 0;
  const char* unit = "ns";
  if (n >= 1'000'000'000) {
    integer = n / 1'000'000'000;
    fraction = n % 1'000'000'000;
    digits = 9;
    unit = "s";
  } else if (n >= 1'000'000) {
    integer = n / 1'000'000;
    fraction = n % 1'000'000;
    digits = 6;
    unit = "ms";
  } else if (n >= 1'000) {
    integer = n / 1'000;
    fraction = n % 1'000;
    digits = 3;
    unit = "\xC2\xB5s";
  }
  std::string out = std::to_string(integer);
  if (fraction != 0) {
    std::string f = fmt::format("{:0{}}", fraction, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out + unit;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

std::string RuntimeError::to_string() const {
  return std::visit(
      Overloaded{
          [](const InvalidSpec& e) {
            return fmt::format("invalid runtime session spec: {}", e.message);
          },
          [](const OperationTimeout& e) {
            return fmt::format("{} timed out on route {} component {} at runtime step {} after {}",
                               e.operation, e.route, e.component, e.runtime_step,
                               format_duration(e.limit));
          },
          [](const RouteCancelled& e) {
            return fmt::format("route {} cancelled at runtime step {}: {}", e.route, e.runtime_step,
                               e.reason);
          },
          [](const EnvRpc& e) {
            return fmt::format(
                "environment {} failed at runtime step {}: {}. If the source is 'transport error: "
                "connection closed', the environment server exited, crashed, or received SIGTERM "
                "before replying; inspect the environment container logs immediately before the "
                "runtime error timestamp",
                e.operation, e.runtime_step, e.message);
          },
          [](const ModelRpc& e) {
            return fmt::format("model endpoint {} request failed: {}", e.endpoint, e.message);
          },
          [](const MismatchedRouteIdentity& e) {
            return fmt::format(
                "model endpoint {} returned mismatched route identity for request {}", e.endpoint,
                e.request_id);
          },
          [](const Protocol& e) { return fmt::format("protocol error: {}", e.message); },
          [](const Hook& e) { return fmt::format("runtime hook failed: {}", e.error.message); },
      },
      kind);
}

}  // namespace tovrel::runtime
