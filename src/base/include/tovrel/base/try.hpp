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

/// The value of a successful expected: moved out of a temporary, copied from an lvalue.
template <class X>
decltype(auto) try_value(X&& result) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<X>::value_type>) {
    return;
  } else {
    return *std::forward<X>(result);
  }
}

}  // namespace tovrel::base::detail

#define TOVREL_TRY(...)                                                            \
  ({                                                                               \
    auto&& tovrel_try_result_ = (__VA_ARGS__);                                     \
    if (!tovrel_try_result_) {                                                     \
      return ::tl::unexpected(                                                     \
          std::forward<decltype(tovrel_try_result_)>(tovrel_try_result_).error()); \
    }                                                                              \
    ::tovrel::base::detail::try_value(                                             \
        std::forward<decltype(tovrel_try_result_)>(tovrel_try_result_));           \
  })
