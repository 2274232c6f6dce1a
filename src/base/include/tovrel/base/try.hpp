#pragma once
// Error propagation for functions that return tl::expected.
//
// TOVREL_TRY(expr) evaluates `expr`, a tl::expected<T, E>. When it holds an error, the
// enclosing function returns that error at once (as tl::unexpected, so it converts to the
// function's own expected type when that error type is constructible from E); otherwise the
// macro yields the value (nothing for expected<void, E>):
//
//   tl::expected<Plan, Error> resolve(const Doc& doc) {
//     auto tags = TOVREL_TRY(read_tags(doc));
//     TOVREL_TRY(check(tags));
//     return Plan{tags};
//   }
//
// It is a GNU statement expression (g++ and clang both accept it).

#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace tovrel::base::detail {
// The value of a checked result, moved out; nothing for expected<void, E> (which has no
// value() that every compiler accepts).
template <class R>
auto try_value(R&& result) {
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>)
    return std::forward<R>(result).value();
}
}  // namespace tovrel::base::detail

#define TOVREL_TRY(...)                                                     \
  ({                                                                        \
    auto&& tovrel_try_result_ = (__VA_ARGS__);                              \
    if (!tovrel_try_result_) {                                              \
      return ::tl::unexpected(std::move(tovrel_try_result_).error());       \
    }                                                                       \
    ::tovrel::base::detail::try_value(std::move(tovrel_try_result_));       \
  })
