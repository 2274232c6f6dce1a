// UUID version 7 identifiers.
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tovrel/core/id.hpp"

namespace {

using namespace tovrel::service;

// Checks the layout, text form and ordering of version 7 UUIDs. Fixed time and random bytes pin
// the exact bits, then 2000 freshly minted ids are checked for format, uniqueness and time order
// between two clock readings.
std::uint64_t time_part(const std::string& id) {
  // The 48-bit time is the first 12 hex digits; position 8 is a dash and is skipped.
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  return std::stoull(hex, nullptr, 16);
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(Uuid7, LayoutFromFixedInputs) {
  std::array<std::uint8_t, 10> rnd{0xFF, 0xAB, 0xFF, 1, 2, 3, 4, 5, 6, 7};
  auto b = uuid_v7(0x0123456789ABull, rnd);
  // The first 0xFF gives only its low four bits after the version digit, hence 7f. The third byte
  // keeps six bits under the variant bits 10, hence bf.
  EXPECT_EQ(format_uuid(b), "01234567-89ab-7fab-bf01-020304050607");
  std::array<std::uint8_t, 10> zero{};
  EXPECT_EQ(format_uuid(uuid_v7(0, zero)), "00000000-0000-7000-8000-000000000000");
  // Only the low 48 bits of the time are kept.
  EXPECT_EQ(format_uuid(uuid_v7(0xFFFF'FFFF'FFFF'FFFFull, zero)),
            "ffffffff-ffff-7000-8000-000000000000");
}

TEST(Uuid7, FormatVersionVariantAndOrder) {
  std::set<std::string> seen;
  std::uint64_t before = now_ms();
  std::uint64_t last_time = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string id = mint_id();
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(id[k], '-') << id;
      else
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
    }
    EXPECT_EQ(id[14], '7') << id;
    // The variant fixes the top two bits to 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    std::uint64_t t = time_part(id);
    EXPECT_GE(t, last_time) << "later ids never go back in time";
    last_time = t;
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
  std::uint64_t after = now_ms();
  EXPECT_GE(last_time, before);
  EXPECT_LE(last_time, after);
  // Ids of different milliseconds sort by text.
  std::string a = format_uuid(uuid_v7(1000, std::array<std::uint8_t, 10>{0xFF, 0xFF, 0xFF, 0xFF}));
  std::string b = format_uuid(uuid_v7(1001, std::array<std::uint8_t, 10>{}));
  EXPECT_LT(a, b);
}

}  // namespace
