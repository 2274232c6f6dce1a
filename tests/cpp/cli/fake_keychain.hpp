/*
 * Implements the Keychain interface over a map from service and account to secret. A test prepares
 * items and failure flags directly, hands the object to a store and afterwards looks at items and
 * reads to see what the store did. A failure flag is checked before the map is touched, so a
 * refused operation leaves the items as they were.
 */
#pragma once
// An in-memory keychain whose every operation can be made to fail.

#include <map>
#include <string>
#include <utility>

#include "tovrel/cli/credentials.hpp"

namespace tovrel::cli::testing {

class FakeKeychain final : public Keychain {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;
  bool fail_open = false;
  bool fail_read = false;
  bool fail_set = false;
  bool fail_remove = false;  // with a reason other than a missing item
  // Counts refused reads too, so a test can tell an answer from a store's cache from one that
  // asked the keychain.
  int reads = 0;

  tl::expected<void, KeychainError> open(std::string_view, std::string_view) override {
    // The first field is true only for a missing item, which callers may treat as nothing stored;
    // false marks a real failure.
    if (fail_open) return tl::unexpected(KeychainError{false, "keychain locked"});
    return {};
  }
  tl::expected<std::string, KeychainError> read(std::string_view s, std::string_view a) override {
    ++reads;
    if (fail_read) return tl::unexpected(KeychainError{false, "access refused"});
    auto it = items.find({std::string(s), std::string(a)});
    if (it == items.end()) return tl::unexpected(KeychainError{true, "no such item"});
    return it->second;
  }
  tl::expected<void, KeychainError> set(std::string_view s, std::string_view a,
                                        std::string_view p) override {
    if (fail_set) return tl::unexpected(KeychainError{false, "write refused"});
    items[{std::string(s), std::string(a)}] = std::string(p);
    return {};
  }
  tl::expected<void, KeychainError> remove(std::string_view s, std::string_view a) override {
    if (fail_remove) return tl::unexpected(KeychainError{false, "delete refused"});
    // erase returns how many items it removed, so zero means there was none. The store turns this
    // error into a plain false.
    if (items.erase({std::string(s), std::string(a)}) == 0)
      return tl::unexpected(KeychainError{true, "no such item"});
    return {};
  }
};

}  // namespace tovrel::cli::testing
