// The start shared by the harnesses whose input holds protobuf messages (README.md in this
// folder).
#pragma once

#include <cstdlib>
#include <string>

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

}  // namespace tovrel_fuzz
