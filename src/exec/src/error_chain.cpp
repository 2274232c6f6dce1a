/*
 * Keeps an error as message layers with the outermost first, where a layer may also hold an OS
 * error code. Context goes in front, so full_text() reads from the outer operation down to its
 * cause, and first_io_error() walks the same order and returns the outermost code.
 */
#include "tovrel/exec/error_chain.hpp"

#include <cerrno>

namespace tovrel::exec {

ErrorChain::ErrorChain(std::string message) {
  layers_.push_back(Layer{std::move(message), std::nullopt});
}

ErrorChain ErrorChain::io(std::error_code code) { return io(code, code.message()); }

ErrorChain ErrorChain::io(std::error_code code, std::string message) {
  ErrorChain chain(std::move(message));
  chain.layers_.front().io = code;
  return chain;
}

ErrorChain ErrorChain::context(std::string message) && {
  add_context(std::move(message));
  return std::move(*this);
}

ErrorChain& ErrorChain::add_context(std::string message) {
  // Adding "load config" to a chain holding "not found" makes full_text() give "load config: not
  // found".
  layers_.insert(layers_.begin(), Layer{std::move(message), std::nullopt});
  return *this;
}

std::string ErrorChain::full_text() const {
  std::string out;
  for (const Layer& layer : layers_) {
    if (&layer != &layers_.front()) out += ": ";
    out += layer.message;
  }
  return out;
}

std::optional<std::error_code> ErrorChain::first_io_error() const {
  for (const Layer& layer : layers_) {
    if (layer.io) return layer.io;
  }
  return std::nullopt;
}

bool ErrorChain::first_io_is_not_found() const {
  auto code = first_io_error();
  return code && *code == std::errc::no_such_file_or_directory;
}

}  // namespace tovrel::exec
