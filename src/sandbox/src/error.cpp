/*
 * Pairs each failure kind with text taken from an exec error chain, and renders an Error as that
 * kind's prefix followed by the text.
 */
#include "tovrel/sandbox/error.hpp"

namespace tovrel::sandbox {

Error Error::invalid_source(exec::ErrorChain chain) {
  return Error(Kind::InvalidSource, chain.message());
}
Error Error::invalid_option(exec::ErrorChain chain) {
  return Error(Kind::InvalidOption, chain.message());
}
Error Error::huggingface_policy(exec::ErrorChain chain) {
  return Error(Kind::HuggingFacePolicy, chain.message());
}
Error Error::source_resolution(exec::ErrorChain chain) {
  return Error(Kind::SourceResolution, chain.message());
}
Error Error::wheel(exec::ErrorChain chain) { return Error(Kind::Wheel, chain.message()); }

Error Error::from_docker_op(exec::ErrorChain chain, Kind wrap) {
  // A not-found I/O error here means the docker binary itself is missing, so it overrides the
  // caller's kind.
  if (chain.first_io_is_not_found())
    return Error(Kind::DockerCommand, "docker CLI not found: " + chain.full_text());
  return Error(wrap, chain.full_text());
}

std::string Error::to_string() const {
  for (const auto& entry : kErrorPrefixes) {
    if (entry.kind == kind_) return std::string(entry.prefix) + detail_;
  }
  // A kind with no entry in the table is shown without a prefix.
  return detail_;
}

}  // namespace tovrel::sandbox
