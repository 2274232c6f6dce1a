// The start shared by the harnesses whose input holds protobuf messages (README.md in this
// folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "fuzz_util.hpp"

namespace tovrel_fuzz {

// Silences protobuf's log (it reports every refused UTF-8 text on stderr); with
// TOVREL_FUZZ_WRITE_SEEDS set, `write_seeds` writes the seed inputs to that folder and the
// process exits instead of fuzzing.
template <class WriteSeeds>
void start_proto_harness(WriteSeeds&& write_seeds) {
  google::protobuf::SetLogHandler(
      [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  if (const char* dir = seed_dir()) {
    write_seeds(std::string(dir));
    std::exit(0);
  }
}

// A message as one item of a run: [length: 2 bytes, little-endian][message].
inline std::string framed(const google::protobuf::MessageLite& message) {
  const std::string bytes = message.SerializeAsString();
  std::string out(2, '\0');
  out[0] = static_cast<char>(bytes.size() & 0xFF);
  out[1] = static_cast<char>(bytes.size() >> 8);
  return out + bytes;
}

// Hands each item of a run of framed messages that parses as a `Message` to `handle`, in
// order; an item that does not parse is skipped, a length past the end ends the run.
template <class Message, class Handle>
void for_each_framed(const std::uint8_t* data, std::size_t size, Handle&& handle) {
  std::size_t at = 0;
  while (size - at >= 2) {
    const std::size_t len = data[at] | (std::size_t{data[at + 1]} << 8);
    at += 2;
    if (len > size - at) break;
    Message message;
    const bool parsed = message.ParseFromArray(data + at, static_cast<int>(len));
    at += len;
    if (parsed) handle(std::move(message));
  }
}

}  // namespace tovrel_fuzz
