// Shared helpers of the libFuzzer harnesses (README.md in this folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tovrel_fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property the harness checks failed: a report and a crash the fuzzer keeps.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Splits the input at the first byte `sep`: the head and the rest (empty when absent).
inline std::pair<std::string_view, std::string_view> split(std::string_view in, char sep) {
  const std::size_t at = in.find(sep);
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + 1)};
}

// Writes `bytes` to `dir`/`name` (seed files; see the harnesses' --write-seeds).
inline void write_seed(const std::string& dir, const std::string& name, std::string_view bytes) {
  const std::string path = dir + "/" + name;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
}

// The folder named by TOVREL_FUZZ_WRITE_SEEDS, when set: harnesses whose seeds are encoded
// messages write them there and exit instead of fuzzing.
inline const char* seed_dir() { return std::getenv("TOVREL_FUZZ_WRITE_SEEDS"); }

}  // namespace tovrel_fuzz
