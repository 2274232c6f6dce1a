// Metadata trees and environment contracts to and from their wire messages.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tovrel/grpc/wire/spaces.hpp"

#include "wire_helpers.hpp"

namespace {
using namespace wire_helpers;
namespace tw = tovrel::rpc::wire;
using MV = ts::MetaValue;

// Sends a message through real serialized bytes, so a test sees only what survives the wire, not
// what the in-memory object still holds. A gtest ASSERT needs a void function, so failures here
// are recorded with EXPECT and the caller carries on with whatever was parsed.
template <class Msg>
Msg reparsed(const Msg& m) {
  std::string buf;
  EXPECT_TRUE(m.SerializeToString(&buf));
  Msg out;
  EXPECT_TRUE(out.ParseFromString(buf));
  return out;
}

// Mixes edge values (the smallest int64, infinity, false, zero, empty text, bytes that are not
// valid UTF-8) with nested containers. NaN must stay out: it is unequal to itself, and callers
// judge the round trip by equality.
ts::MetaMap sample_map() {
  ts::MetaMap inner{{"deep", MV::list({MV::none(), MV::integer(-1), MV::map({})})}};
  return ts::MetaMap{
      {"none", MV::none()},
      {"flag", MV::boolean(false)},
      {"on", MV::boolean(true)},
      {"int", MV::integer(std::numeric_limits<std::int64_t>::min())},
      {"zero", MV::integer(0)},
      {"num", MV::number(-0.25)},
      {"inf", MV::number(INFINITY)},
      {"text", MV::text("héllo\n")},
      {"empty", MV::text("")},
      {"bytes", MV::bytes(bytes({0, 0xFF, 0x80}))},
      {"list", MV::list({MV::integer(1), MV::text("two"), MV::list({MV::number(3.5)})})},
      {"map", MV::map(std::move(inner))},
  };
}

TEST(WireMeta, TreesRoundTripThroughBytes) {
  const auto map = sample_map();
  auto back = tw::meta_map_from_proto(reparsed(tw::meta_map_to_proto(map)));
  EXPECT_EQ(back, map);
  // Each top-level value also goes alone through the single-value converters; the streamed key
  // tells which one failed.
  for (const auto& [key, value] : map) {
    EXPECT_EQ(tw::meta_value_from_proto(reparsed(tw::meta_value_to_proto(value))), value) << key;
  }
}

TEST(WireMeta, NoneHasNoArmAndFalsyValuesKeepTheirArm) {
  EXPECT_EQ(tw::meta_value_to_proto(MV::none()).kind_case(),
            tovrel::pb::spaces::MetaValue::KIND_NOT_SET);
  // The reverse direction: a message with no arm set is a legal none, not an error.
  EXPECT_EQ(tw::meta_value_from_proto(tovrel::pb::spaces::MetaValue{}), MV::none());
  // proto3 presence: an arm set to its default value still travels.
  EXPECT_EQ(reparsed(tw::meta_value_to_proto(MV::integer(0))).kind_case(),
            tovrel::pb::spaces::MetaValue::kInteger);
  EXPECT_EQ(reparsed(tw::meta_value_to_proto(MV::boolean(false))).kind_case(),
            tovrel::pb::spaces::MetaValue::kBool);
  auto nan = tw::meta_value_from_proto(reparsed(tw::meta_value_to_proto(MV::number(std::nan("")))));
  // The kind is asserted first because std::get throws if the variant holds another type.
  ASSERT_EQ(nan.kind(), MV::Kind::Number);
  EXPECT_TRUE(std::isnan(std::get<double>(nan.value)));
}

// Uses non-default values (8 lanes, SameStep, a render mode) so that a dropped field shows up as
// an inequality.
ts::EnvContract sample_contract() {
  ts::EnvContract c;
  c.num_envs = 8;
  c.id = "CartPole-v1";
  // Child order matters: ActionSpaceFailsFirst edits child 1 and expects it to be the text space.
  c.observation_space =
      dict({"pos", "txt"}, {uniform({2}, ts::DType::Float32, -1.0, 1.0), text(1, 4)});
  c.action_space = discrete(2);
  c.metadata = ts::MetaMap{{"render_fps", MV::integer(50)}};
  c.render_mode = "rgb_array";
  c.autoreset_mode = ts::AutoresetMode::SameStep;
  return c;
}

TEST(WireContract, RoundTripsEveryField) {
  for (auto mode :
       {ts::AutoresetMode::NextStep, ts::AutoresetMode::SameStep, ts::AutoresetMode::Disabled}) {
    auto c = sample_contract();
    c.autoreset_mode = mode;
    auto msg = tw::env_contract_to_proto(c);
    // The wire codes and the C++ enumerators must share numbers; renumbering one side alone fails
    // here.
    EXPECT_EQ(static_cast<int>(msg.autoreset_mode()), static_cast<int>(mode));
    auto back = tw::env_contract_from_proto(reparsed(msg));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c);
  }
  // Absent parts stay absent; an empty metadata map stays a present map.
  ts::EnvContract bare;
  bare.num_envs = 1;
  bare.autoreset_mode = ts::AutoresetMode::Disabled;
  auto back = tw::env_contract_from_proto(reparsed(tw::env_contract_to_proto(bare)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bare);
  // An empty map and no map are different values, so the encoder must mark presence even with no
  // entries to write.
  bare.metadata = ts::MetaMap{};
  EXPECT_TRUE(tw::env_spec_to_proto(bare).has_metadata());
  EXPECT_EQ(*tw::env_contract_from_proto(reparsed(tw::env_contract_to_proto(bare))), bare);
}

// The lane count, render mode and autoreset mode travel outside the specification. The sample sets
// 8, "rgb_array" and SameStep, yet they read back as 0, empty and Disabled.
TEST(WireContract, SpecAloneReadsWithDefaults) {
  auto back = tw::env_spec_from_proto(reparsed(tw::env_spec_to_proto(sample_contract())));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->num_envs, 0u);
  EXPECT_EQ(back->render_mode, "");
  EXPECT_EQ(back->autoreset_mode, ts::AutoresetMode::Disabled);
  EXPECT_EQ(back->id, "CartPole-v1");
  EXPECT_EQ(back->action_space, discrete(2));
}

TEST(WireContract, AutoresetCodesAndMissingSpec) {
  tovrel::pb::core::EnvContract zero;
  zero.set_num_envs(3);
  auto z = tw::env_contract_from_proto(std::move(zero));
  ASSERT_TRUE(z) << z.error().to_string();
  EXPECT_EQ(z->autoreset_mode, ts::AutoresetMode::Disabled);
  EXPECT_EQ(z->id, "");
  EXPECT_FALSE(z->observation_space || z->action_space || z->metadata);
  // An unset mode is not preserved as unset: it decodes to Disabled and is then written out
  // explicitly.
  EXPECT_EQ(tw::env_contract_to_proto(*z).autoreset_mode(),
            tovrel::pb::core::AUTORESET_MODE_DISABLED);

  // Proto3 enums are open, so a message can hold numbers without an enumerator, and the decoder
  // itself has to refuse them.
  for (int code : {7, 4, -1}) {
    auto m = tw::env_contract_to_proto(sample_contract());
    m.set_autoreset_mode(static_cast<tovrel::pb::core::AutoresetMode>(code));
    // The mode is checked before the specification is looked at.
    m.mutable_spec()->mutable_action_space()->set_dtype(static_cast<tovrel::pb::spaces::DType>(99));
    auto r = tw::env_contract_from_proto(std::move(m));
    ASSERT_FALSE(r);
    EXPECT_EQ(parts(r.error()), std::make_pair(std::string("DecodeError"),
                                               "unknown autoreset mode " + std::to_string(code)));
  }
}

// Both spaces get a bad dtype, with different codes, so the reported 13 shows that the action
// space is decoded first and ends the decoding.
TEST(WireContract, ActionSpaceFailsFirst) {
  auto m = tw::env_contract_to_proto(sample_contract());
  m.mutable_spec()->mutable_action_space()->set_dtype(static_cast<tovrel::pb::spaces::DType>(13));
  m.mutable_spec()->mutable_observation_space()->set_dtype(
      static_cast<tovrel::pb::spaces::DType>(14));
  auto r = tw::env_contract_from_proto(std::move(m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "decode error: unknown proto dtype value: 13");
  // A fresh message, since the first was moved from. Its action space is valid, so decoding gets
  // as far as the observation space.
  auto m2 = tw::env_contract_to_proto(sample_contract());
  // A child fails with its own text, its path starting at the child's root.
  m2.mutable_spec()
      ->mutable_observation_space()
      ->mutable_dict()
      ->mutable_spaces(1)
      ->mutable_text()
      ->set_min_length(0);
  EXPECT_EQ(tw::env_contract_from_proto(std::move(m2)).error().to_string(),
            "decode error: $: [Text] min_length must be > 0");
}

}  // namespace
