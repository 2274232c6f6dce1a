/*
 * Builds Error values from an errno with its system message, or from text alone.
 */
#include "tovrel/viewer/error.hpp"

#include <utility>

namespace tovrel::viewer {

Error Error::from_errno(int err) {
  std::error_code ec(err, std::system_category());
  return Error{ec, ec.message()};
}

Error Error::other(std::string message) { return Error{{}, std::move(message)}; }

}  // namespace tovrel::viewer
