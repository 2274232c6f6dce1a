/*
 * Feeds damaged and random text to the model spec reader and the environment tags reader. Whatever
 * the text, each reader must either return a value that survives being written and read again, or
 * give an error that says something. Both tests send their texts through check_one, and their
 * generators start from fixed seeds, so a failing run can be repeated.
 */
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/model_spec.hpp"
#include "tovrel/adapters/strict.hpp"

namespace tovrel::adapters::fuzz_test {
namespace {

// One model spec and one environment tags document, rich in optional keys so that edits reach many
// branches. Each goes to both readers, so each reader also sees the other kind.
const char* const kSeeds[] = {
    R"({"input":{"wrist":{"type":"image","role":"image/wrist","height":224,"width":224,"normalize":[-1,1],"fit":["pad","crop"],"render":[480,640],"offsets":[-2,-1,0],"stack":3,"x-a":{"b":[1,2.5]}},"s":{"type":"state","components":["proprio/joint_pos",{"role":"proprio/eef_rot","encoding":["rot6d","quat_xyzw"],"post_rotate":{"encoding":"euler_xyz","value":[0,0.5,1]}},{"dim":2,"fill":1}],"reshape":[-1,2],"pad_to":8},"t":{"type":"text","role":"text/instruction","fill":"go"},"c":{"type":"custom","transform":"m:f"},"u":{"type":"depth"}},"output":{"components":[{"role":"action/delta_eef_pos","dim":3,"range":[-1,1],"reference":"current"},{"role":"action/gripper","dim":1,"binary":true,"threshold":0.5},{"dim":2,"fill":0.5,"x-k":[null,true]}],"clip":[-1,1]}})",
    R"({"observation":{"pixels":{"type":"image","role":"image/primary","layout":"chw","upside_down":true,"gain":1},"agent":{"type":"split","fields":[{"role":"proprio/eef_pos","dim":3,"frame":"world"},{"dim":1},{"role":"proprio/eef_rot","dim":4,"encoding":"quat_wxyz","range":[-1,1]}]},"st":{"type":"state","role":"proprio/joint_pos","encoding":["rot6d"],"range":[0,1]},"tx":{"type":"text","role":"t"},"l":{"type":"lidar","role":"x/l"}},"action":[[{"role":"action/eef_pos","dim":3,"encoding":{"base":"rot6d","to_base":"f"},"clip":true,"range":[0,1]}],[-2,2]]})",
};

// Characters that JSON gives meaning to, including the letters of true, false and null, so that
// many edits get past the tokenizer.
const char kAlphabet[] = "{}[]\",:0123456789-.eE+ tfnulrsa\\x\n";

void check_one(const std::string& text) {
  auto m = read_model_spec(text);
  if (m) {
    const std::string w = write_model_spec(*m);
    auto again = read_model_spec(w);
    // A failed assertion leaves check_one alone: the tags reader is skipped for this text and the
    // calling loop goes on.
    ASSERT_TRUE(again) << w;
    EXPECT_TRUE(*again == *m) << w;
    (void)reject_unknowns_model(*m);
    (void)reject_unsanctioned_roles_model(*m, RolePolicy::Forbid);
    (void)reject_unframed_roles_model(*m, true);
  } else {
    // The class [\s\S] also matches line breaks, which a dot would not, as a message may quote
    // them from the input.
    static const std::regex suffix("[\\s\\S]+ at line [0-9]+ column [0-9]+");
    EXPECT_TRUE(std::regex_match(m.error().message, suffix))
        << m.error().message << " | " << ::testing::PrintToString(m.error().message);
  }
  auto e = read_env_tags(text);
  if (e) {
    const std::string w = write_env_tags(*e);
    auto again = read_env_tags(w);
    ASSERT_TRUE(again) << w;
    EXPECT_TRUE(*again == *e) << w;
    (void)reject_unknowns_env(*e);
    (void)reject_unsanctioned_roles_env(*e, RolePolicy::Strict);
    (void)reject_unframed_roles_env(*e, true);
  } else {
    EXPECT_FALSE(e.error().message_without_position().empty());
  }
}

TEST(Fuzz, MutatedDocumentsNeverCrashAndAlwaysExplain) {
  std::mt19937 rng(7);
  for (const char* seed : kSeeds) {
    check_one(seed);
    for (int i = 0; i < 3000; ++i) {
      std::string s = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      // An erase can empty the text, and the modulo below needs a size above zero.
      for (int k = 0; k < edits && !s.empty(); ++k) {
        const std::size_t at = rng() % s.size();
        switch (rng() % 4) {
          case 0:
            s.erase(at, 1 + rng() % 3);
            break;
          case 1:
            // The size less one leaves out the terminating NUL.
            s.insert(at, 1, kAlphabet[rng() % (sizeof kAlphabet - 1)]);
            break;
          case 2:
            s[at] = kAlphabet[rng() % (sizeof kAlphabet - 1)];
            break;
          case 3: {  // duplicate a slice
            const std::size_t len = std::min<std::size_t>(s.size() - at, 1 + rng() % 12);
            // The copy lands right before its original: "abc" with at 1 and length 2 becomes
            // "abcbc".
            s.insert(at, s.substr(at, len));
            break;
          }
        }
      }
      check_one(s);
    }
  }
}

TEST(Fuzz, RandomBytesNeverCrash) {
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; ++i) {
    // Lengths run from 0 to 63, so empty text can occur too.
    std::string s(rng() % 64, '\0');
    for (auto& c : s)
      c = (rng() % 4 == 0) ? static_cast<char>(rng() % 256)
                           : kAlphabet[rng() % (sizeof kAlphabet - 1)];
    check_one(s);
  }
}

}  // namespace
}  // namespace tovrel::adapters::fuzz_test
