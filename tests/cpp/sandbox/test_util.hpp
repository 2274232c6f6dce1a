#pragma once
// Helpers for the sandbox tests: scoped environment variables and temporary folders.

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tovrel::sandbox::testing {

using ::tovrel::test_support::ScopedEnv;

using ::tovrel::test_support::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace tovrel::sandbox::testing
