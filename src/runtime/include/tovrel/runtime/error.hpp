#pragma once
// The episode runtime's error type and the error of a failed hook.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <tl/expected.hpp>

#include "tovrel/base/text.hpp"

namespace tovrel::runtime {

using base::debug_quote;
using base::format_duration;

/// The failure of a hook: one message, shown as the message alone.
struct HookError {
  std::string message;

  const std::string& to_string() const { return message; }
  bool operator==(const HookError&) const = default;
};

/// An owned error of another component kept as the source of a runtime error: its display
/// text and the value itself, which the host can take back with `get<E>()`.
class ErrorSource {
 public:
  template <class E>
  static std::shared_ptr<const ErrorSource> of(E error) {
    auto s = std::make_shared<ErrorSource>();
    s->text_ = error.to_string();
    s->value_ = std::move(error);
    return s;
  }
  const std::string& text() const { return text_; }
  /// The source as `E`, or nullptr when it is another type.
  template <class E>
  const E* get() const {
    return std::any_cast<E>(&value_);
  }

 private:
  std::string text_;
  std::any value_;
};

/// The operation names carried by time-outs and environment failures.
inline constexpr std::string_view kOpEnvReset = "env.reset";
inline constexpr std::string_view kOpEnvStep = "env.step";
inline constexpr std::string_view kOpEnvClose = "env.close";
inline constexpr std::string_view kOpModelPredict = "model.predict";

struct RuntimeError {
  struct InvalidSpec {
    std::string message;
  };
  struct OperationTimeout {
    std::string route;
    std::string component;
    std::string operation;
    std::uint64_t runtime_step = 0;
    std::chrono::nanoseconds limit{0};
  };
  struct RouteCancelled {
    std::string route;
    std::uint64_t runtime_step = 0;
    std::string reason;
  };
  struct EnvRpc {
    std::string operation;
    std::uint64_t runtime_step = 0;
    std::string message;
    std::shared_ptr<const ErrorSource> source;
    bool recoverable = false;
  };
  struct ModelRpc {
    std::string endpoint;
    std::string message;
    std::shared_ptr<const ErrorSource> source;
    bool recoverable = false;
  };
  struct MismatchedRouteIdentity {
    std::string endpoint;
    std::string request_id;
  };
  struct Protocol {
    std::string message;
  };
  struct Hook {
    HookError error;
  };
  using Kind = std::variant<InvalidSpec, OperationTimeout, RouteCancelled, EnvRpc, ModelRpc,
                            MismatchedRouteIdentity, Protocol, Hook>;
  Kind kind;

  static RuntimeError invalid_spec(std::string message) {
    return {InvalidSpec{std::move(message)}};
  }
  /// Built before the guarded operation starts, so that its time-out only hands it over.
  static RuntimeError operation_timeout(std::string_view route, std::string_view component,
                                        std::string_view operation, std::uint64_t runtime_step,
                                        std::chrono::nanoseconds limit) {
    return {OperationTimeout{std::string(route), std::string(component), std::string(operation),
                             runtime_step, limit}};
  }
  static RuntimeError route_cancelled(std::string_view route, std::uint64_t runtime_step,
                                      std::string_view reason) {
    return {RouteCancelled{std::string(route), runtime_step, std::string(reason)}};
  }
  /// An environment call failure caused by another component's error `cause`: its display text
  /// becomes the message and the cause is kept as the source.
  template <class E>
  static RuntimeError env_rpc_with_recoverability(std::string_view operation,
                                                  std::uint64_t runtime_step, bool recoverable,
                                                  E cause) {
    auto source = ErrorSource::of(std::move(cause));
    std::string message = source->text();
    return {EnvRpc{std::string(operation), runtime_step, std::move(message), std::move(source),
                   recoverable}};
  }
  /// An environment call failure with a text of the caller's own and no source.
  static RuntimeError env_rpc(std::string_view operation, std::uint64_t runtime_step,
                              std::string message, bool recoverable) {
    return {EnvRpc{std::string(operation), runtime_step, std::move(message), nullptr, recoverable}};
  }
  /// A model endpoint failure caused by `cause` (message from its display text, kept as source).
  template <class E>
  static RuntimeError model_rpc_with_recoverability(std::string_view endpoint, bool recoverable,
                                                    E cause) {
    auto source = ErrorSource::of(std::move(cause));
    std::string message = source->text();
    return {ModelRpc{std::string(endpoint), std::move(message), std::move(source), recoverable}};
  }
  static RuntimeError mismatched_route_identity(std::string_view endpoint,
                                                std::string_view request_id) {
    return {MismatchedRouteIdentity{std::string(endpoint), std::string(request_id)}};
  }
  static RuntimeError protocol(std::string message) { return {Protocol{std::move(message)}}; }
  static RuntimeError hook(HookError error) { return {Hook{std::move(error)}}; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  template <class V>
  const V* as() const {
    return std::get_if<V>(&kind);
  }

  /// The display text.
  std::string to_string() const;
};

template <class T>
using RuntimeResult = tl::expected<T, RuntimeError>;

}  // namespace tovrel::runtime
