/*
 * Picks a Python exception type for a core error by visiting its kind, then raises it with either
 * the kind's own message or the text of the whole error.
 */
#include "client/core_errors.hpp"

#include "errors.hpp"
#include "spaces/common.hpp"

namespace tovrel::python::client {

// TEMPORARY until the module's own mapping lands with the hosting branch.
void raise_core_error(const core::Error& error) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, core::Error::Address>) {
          raise(PyExc_ValueError, error.to_string());
        } else if constexpr (std::is_same_v<K, core::Error::Connection>) {
          raise(PyExc_ConnectionError, k.message);
        } else if constexpr (std::is_same_v<K, core::Error::Timeout>) {
          raise(PyExc_TimeoutError, error.to_string());
        } else if constexpr (std::is_same_v<K, core::EnvironmentError>) {
          switch (k.code) {
            // No case has a break: each relies on raise leaving by a throw, otherwise control
            // would run on into the next case.
            case core::ErrorCode::Timeout: raise(PyExc_TimeoutError, k.message);
            case core::ErrorCode::InvalidAction: raise(PyExc_ValueError, k.message);
            case core::ErrorCode::Cancelled: raise(PyExc_RuntimeError, k.message);
            default: raise(environment_exception_type(), k.message);
          }
        } else if constexpr (std::is_same_v<K, core::Error::Internal>) {
          raise(PyExc_RuntimeError, k.message);
        } else {
          // Kinds without a branch above land here, so a newly added kind still compiles and
          // surfaces as RuntimeError.
          raise(PyExc_RuntimeError, error.to_string());
        }
      },
      error.kind);
  // Keeps the function from ending normally, which would be undefined behaviour for a [[noreturn]]
  // function.
  raise(PyExc_RuntimeError, error.to_string());
}

}  // namespace tovrel::python::client
