#pragma once
// The pull reader of JSON text for the adapter documents: the one JSON reader
// (`tovrel/base/json_reader.hpp`, which tracks the path of the value being read and the
// position in the text, and refuses text nested more than 127 arrays and objects deep), with
// the document readers' own failures placed where the reader stands.

#include <string>
#include <utility>
#include <vector>

#include "tovrel/adapters/error.hpp"
#include "tovrel/adapters/json.hpp"
#include "tovrel/base/json_reader.hpp"

namespace tovrel::adapters::detail {

class TextReader : public base::JsonReader {
 public:
  using JsonReader::JsonReader;

  // Failure at the current path, or at a given path, positioned where the
  // reader stands.
  Error fail(std::string message) const { return Error(error(std::move(message))); }
  Error fail(const char* message) const { return fail(std::string(message)); }
  Error fail(const Error& inner) const { return fail(inner.message); }
  Error fail_at(std::vector<PathSeg> path, std::string message) const {
    return Error(error_at(std::move(path), std::move(message)));
  }
};

}  // namespace tovrel::adapters::detail
