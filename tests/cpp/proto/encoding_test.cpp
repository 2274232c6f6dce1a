// Round trips and wire forms of the generated messages. Protobuf C++ writes
// fields in field-number order; where a peer may write another order (a oneof
// arm before a lower-numbered field), both orders are checked by decoding.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/proto/pb.hpp"

namespace {

// Builds a wire string one byte per int. The cast turns values above 127, such as 0xFF, into the
// matching char, and `push_back` keeps zero bytes that a C string literal would end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Decodes hand-written or joined wire bytes into a fresh message. The check is an EXPECT, so after
// a failed parse the test goes on with whatever `m` holds; the type's full name in the output
// tells which call failed.
template <class M>
M parse(const std::string& wire) {
  M m;
  EXPECT_TRUE(m.ParseFromString(wire)) << "failed to parse " << M::descriptor()->full_name();
  return m;
}

// Encodes and decodes again, so a presence or arm check on the result shows what survives on the
// wire rather than what the setter left in memory.
template <class M>
M round_trip(const M& m) {
  return parse<M>(m.SerializeAsString());
}

// Pins exact bytes. A tag is the field number shifted left by three, plus the wire type: 0 for a
// varint, 2 for a length-prefixed value. A change of field number or type in the schema breaks
// these even when round trips still pass.
TEST(SpacesWire, FixedEncodings) {
  EXPECT_EQ(tovrel::pb::spaces::SpaceSpec().SerializeAsString(), "");

  tovrel::pb::spaces::SpaceSpec discrete;
  discrete.set_dtype(tovrel::pb::spaces::DTYPE_INT64);
  discrete.mutable_discrete()->set_n(5);
  // 0x10 is field 2 as a varint, with 9 for the dtype. 0x5A is 11 * 8 + 2, so field 11 with a
  // length: two bytes follow, 0x08 0x05, which are field 1 set to 5.
  EXPECT_EQ(discrete.SerializeAsString(), bytes({0x10, 0x09, 0x5A, 0x02, 0x08, 0x05}));

  tovrel::pb::spaces::SpaceSpec mb;
  mb.add_shape(4);
  mb.set_dtype(tovrel::pb::spaces::DTYPE_INT8);
  mb.mutable_multi_binary();
  // The shape is packed (0x0A, one byte, 4). The arm has no content yet is still written as tag
  // 0x62 and length 0, which is what tells the reader which kind of space it has.
  EXPECT_EQ(mb.SerializeAsString(), bytes({0x0A, 0x01, 0x04, 0x10, 0x06, 0x62, 0x00}));
  EXPECT_TRUE(round_trip(mb).has_multi_binary());

  tovrel::pb::spaces::MetaMap map;
  (*map.mutable_entries())["a"].set_integer(1);
  // A map entry travels as a nested message with the key in field 1 and the value in field 2:
  // three bytes for "a" and four for the value make the length 7.
  EXPECT_EQ(map.SerializeAsString(), bytes({0x0A, 0x07, 0x0A, 0x01, 0x61, 0x12, 0x02, 0x08, 0x01}));

  tovrel::pb::spaces::MetaValue zero;
  // A oneof member is written even at its default value, so an integer 0 stays distinct from a
  // value with no kind, which encodes to nothing.
  zero.set_integer(0);
  EXPECT_EQ(zero.SerializeAsString(), bytes({0x08, 0x00}));
  EXPECT_EQ(round_trip(zero).kind_case(), tovrel::pb::spaces::MetaValue::kInteger);
  EXPECT_EQ(tovrel::pb::spaces::MetaValue().SerializeAsString(), "");
  EXPECT_EQ(round_trip(tovrel::pb::spaces::MetaValue()).kind_case(),
            tovrel::pb::spaces::MetaValue::KIND_NOT_SET);
}

// Covers two nested oneofs: the kind of space, and the bounds inside a box. Choosing a box without
// bounds, and choosing `unbounded` with false, must each come back as set.
TEST(SpacesWire, BoxArmsAndMerging) {
  tovrel::pb::spaces::SpaceSpec unset;
  unset.mutable_box();
  EXPECT_EQ(unset.SerializeAsString(), bytes({0x52, 0x00}));
  auto back = round_trip(unset);
  ASSERT_TRUE(back.has_box());
  EXPECT_EQ(back.box().bounds_case(), tovrel::pb::spaces::BoxSpec::BOUNDS_NOT_SET);

  tovrel::pb::spaces::SpaceSpec unbounded;
  unbounded.mutable_box()->set_unbounded(false);
  EXPECT_EQ(unbounded.SerializeAsString(), bytes({0x52, 0x02, 0x08, 0x00}));
  EXPECT_EQ(round_trip(unbounded).box().bounds_case(), tovrel::pb::spaces::BoxSpec::kUnbounded);

  // Field 11 then field 10: the later arm wins.
  auto box_last = parse<tovrel::pb::spaces::SpaceSpec>(bytes({0x5A, 0x02, 0x08, 0x05, 0x52, 0x00}));
  EXPECT_TRUE(box_last.has_box());
  // Two box fields merge.
  auto merged =
      parse<tovrel::pb::spaces::SpaceSpec>(bytes({0x52, 0x06, 0x12, 0x04, 0x0A, 0x02, 0x01, 0x02,
                                                  0x52, 0x06, 0x12, 0x04, 0x12, 0x02, 0x03, 0x04}));
  // Both pieces pick the same arms, box and then uniform, so the parser merges them field by
  // field: the first brings only `low` (0x0A), the second only `high` (0x12).
  ASSERT_TRUE(merged.box().has_uniform());
  EXPECT_EQ(merged.box().uniform().low(), bytes({1, 2}));
  EXPECT_EQ(merged.box().uniform().high(), bytes({3, 4}));
}

// Parsers must accept a repeated number field both as one packed run and as one tag per element,
// whichever form the peer wrote.
TEST(SpacesWire, PackedAndUnpackedShapes) {
  tovrel::pb::spaces::SpaceSpec s;
  s.add_shape(-1);
  s.add_shape(3);
  std::string wire = s.SerializeAsString();
  // A negative int64 takes ten varint bytes and 3 takes one, so the payload is 11 bytes; with the
  // tag and the length that makes 13. The size is asserted first because the bytes are indexed
  // next.
  ASSERT_EQ(wire.size(), 13u);
  EXPECT_EQ(wire[0], 0x0A);
  EXPECT_EQ(wire[1], 11);
  auto unpacked = parse<tovrel::pb::spaces::SpaceSpec>(
      bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x08, 0x03}));
  auto packed = round_trip(s);
  EXPECT_EQ(std::vector<int64_t>(packed.shape().begin(), packed.shape().end()),
            std::vector<int64_t>(unpacked.shape().begin(), unpacked.shape().end()));
  EXPECT_EQ(unpacked.shape(0), -1);
}

// An empty element of a repeated field is still written, as a tag and length 0. If it were
// dropped, the count would shrink and later elements would move to other positions.
TEST(SpacesWire, EmptyElementsKeepTheirCount) {
  tovrel::pb::spaces::DictSpec d;
  d.add_keys("a");
  d.add_keys("");
  d.add_spaces();
  d.add_spaces();
  auto back = round_trip(d);
  EXPECT_EQ(back.keys_size(), 2);
  EXPECT_EQ(back.spaces_size(), 2);

  tovrel::pb::spaces::SpaceValue v;
  v.add_leaves("xy");
  v.add_leaves("");
  EXPECT_EQ(round_trip(v).leaves_size(), 2);

  tovrel::pb::spaces::MetaList list;
  list.add_items();
  // `bool` is a C++ keyword, so the generated accessor carries a trailing underscore. False inside
  // the oneof still counts as a chosen kind, unlike the untouched item before it.
  list.add_items()->set_bool_(false);
  auto lb = round_trip(list);
  ASSERT_EQ(lb.items_size(), 2);
  EXPECT_EQ(lb.items(0).kind_case(), tovrel::pb::spaces::MetaValue::KIND_NOT_SET);
  EXPECT_EQ(lb.items(1).kind_case(), tovrel::pb::spaces::MetaValue::kBool);
}

// The parser counts nested messages against a recursion limit, 100 by default, and fails instead
// of recursing further.
TEST(SpacesWire, NestingBeyondTheDepthBudgetFails) {
  auto nested = [](int levels) {
    tovrel::pb::spaces::SpaceSpec root;
    // `at` walks down into messages owned by `root`; each level adds a dict with one child and
    // then moves to that child, so the next level nests inside it.
    tovrel::pb::spaces::SpaceSpec* at = &root;
    for (int i = 0; i < levels; ++i) {
      auto* dict = at->mutable_dict();
      dict->add_keys("k");
      at = dict->add_spaces();
    }
    return root.SerializeAsString();
  };
  tovrel::pb::spaces::SpaceSpec out;
  EXPECT_TRUE(out.ParseFromString(nested(40)));
  // A level nests one DictSpec and one SpaceSpec, so 40 levels use 80 steps and fit, while 60 use
  // 120 and fail. `out` can be reused because ParseFromString clears it first.
  EXPECT_FALSE(out.ParseFromString(nested(60)));  // two steps per Dict level
}

TEST(CoreWire, FixedEncodings) {
  tovrel::pb::core::HandshakeResponse refusal;
  // An empty error message is still an error message: the field tracks presence, so it is written
  // as tag 0x2A and length 0 and can be told apart from a response without one.
  refusal.set_error_message("");
  EXPECT_EQ(refusal.SerializeAsString(), bytes({0x2A, 0x00}));
  auto back = round_trip(refusal);
  EXPECT_TRUE(back.has_error_message());
  EXPECT_FALSE(round_trip(tovrel::pb::core::HandshakeResponse()).has_error_message());

  tovrel::pb::core::EnvContract c;
  c.set_num_envs(4);
  c.set_autoreset_mode(tovrel::pb::core::AUTORESET_MODE_NEXT_STEP);
  EXPECT_EQ(c.SerializeAsString(), bytes({0x10, 0x04, 0x20, 0x01}));

  tovrel::pb::core::EnvSpec spec;
  // Calling the mutable accessor is enough to make a submessage present, even if nothing is set in
  // it. It then takes two bytes, a tag and a zero length.
  spec.mutable_metadata();
  EXPECT_EQ(spec.SerializeAsString(), bytes({0x22, 0x00}));
  EXPECT_TRUE(round_trip(spec).has_metadata());

  tovrel::pb::core::EnvContract empty;
  empty.mutable_spec();
  EXPECT_EQ(empty.SerializeAsString(), bytes({0x0A, 0x00}));

  // An empty shutdown reason still makes `base` present.
  tovrel::pb::env::ShutdownRequest shut;
  shut.mutable_base();
  EXPECT_EQ(shut.SerializeAsString(), bytes({0x0A, 0x00}));
  EXPECT_TRUE(round_trip(shut).has_base());
}

TEST(CoreWire, WideValuesAndUnknownFields) {
  tovrel::pb::core::EnvContract big;
  big.set_num_envs(4294967295u);
  EXPECT_EQ(round_trip(big).num_envs(), 4294967295u);
  // A varint above 32 bits keeps its low 32 bits: 2^32 + 5.
  auto low = parse<tovrel::pb::core::EnvContract>(bytes({0x10, 0x85, 0x80, 0x80, 0x80, 0x10}));
  // The first byte, 0x85, gives 5; the last, 0x10, is shifted by 28 bits and gives 2^32, which the
  // 32-bit field cuts off.
  EXPECT_EQ(low.num_envs(), 5u);

  auto mode = parse<tovrel::pb::core::EnvContract>(bytes({0x20, 0x07}));
  // Enum fields keep numbers as they arrive, so the value is compared as an int and does not need
  // a name in the enum.
  EXPECT_EQ(static_cast<int>(mode.autoreset_mode()), 7);

  // A newer peer's PeerInfo with numbers 9 to 14 set.
  std::string wire = bytes({0x0A, 0x01, 'e'});
  // Shifting by three leaves wire type 0, a varint, here with value 1. Tags up to field 15 fit in
  // one byte, so each `field << 3` is a whole tag.
  for (int field = 9; field <= 14; ++field) wire += bytes({field << 3, 0x01});
  // 0x7A is field 15 with a length: one map entry of six bytes, "k" to "v". It comes after the
  // unknown fields to show that skipping them leaves the reader at the right place.
  wire += bytes({0x7A, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 'v'});
  auto info = parse<tovrel::pb::core::PeerInfo>(wire);
  EXPECT_EQ(info.component(), "e");
  EXPECT_EQ(info.extra().at("k"), "v");
}

// The request id sits outside the oneof, so it is read whether the arm is absent, unknown, or
// written before or after it. In these bytes 42 is field 5 with a length, and 120 is 'x'.
TEST(EnvWire, EnvelopeArmsAndIds) {
  tovrel::pb::env::JoinRequest id_only;
  id_only.set_request_id("x");
  EXPECT_EQ(id_only.SerializeAsString(), bytes({42, 1, 120}));
  EXPECT_EQ(round_trip(id_only).kind_case(), tovrel::pb::env::JoinRequest::KIND_NOT_SET);

  // An arm this schema does not know (field 7) is skipped.
  auto unknown = parse<tovrel::pb::env::JoinRequest>(bytes({58, 0, 42, 1, 120}));
  EXPECT_EQ(unknown.kind_case(), tovrel::pb::env::JoinRequest::KIND_NOT_SET);
  EXPECT_EQ(unknown.request_id(), "x");

  // Configure answer: the arm may come before or after the id.
  for (const auto& wire : {bytes({58, 0, 42, 1, 120}), bytes({42, 1, 120, 58, 0})}) {
    // The bytes 58, 0 that a JoinRequest skipped are the configure arm here: that arm is field 7
    // in the response but field 6 (tag 50) in the request.
    auto r = parse<tovrel::pb::env::JoinResponse>(wire);
    EXPECT_EQ(r.kind_case(), tovrel::pb::env::JoinResponse::kConfigure);
    EXPECT_EQ(r.request_id(), "x");
  }
  tovrel::pb::env::JoinRequest configure;
  configure.mutable_configure();
  EXPECT_EQ(configure.SerializeAsString(), bytes({50, 0}));
  tovrel::pb::env::JoinRequest close;
  close.mutable_close();
  EXPECT_EQ(close.SerializeAsString(), bytes({34, 0}));

  // Fields 8 and 9 are skipped without error.
  auto skipped = parse<tovrel::pb::env::JoinResponse>(bytes({64, 1, 72, 2, 42, 1, 120}));
  EXPECT_EQ(skipped.request_id(), "x");
}

// A timing of 0 ns is a measurement, and must differ from a timing that was not reported.
TEST(EnvWire, TimingFieldsKeepPresence) {
  tovrel::pb::env::JoinResponse r;
  r.set_decode_ns(0);
  EXPECT_EQ(r.SerializeAsString(), bytes({88, 0}));
  EXPECT_TRUE(round_trip(r).has_decode_ns());
  EXPECT_FALSE(round_trip(tovrel::pb::env::JoinResponse()).has_decode_ns());

  tovrel::pb::env::JoinResponse all;
  all.set_endpoint_total_ns(1);
  all.set_decode_ns(2);
  all.set_user_ns(3);
  all.set_encode_ns(4);
  all.set_lane_skew_ns(5);
  all.set_queue_ns(6);
  // Each field gets its own value, so two swapped field numbers would show. The tags are 8 times
  // the field number: 48 is field 6, and 88 to 120 are fields 11 to 15.
  EXPECT_EQ(all.SerializeAsString(), bytes({48, 1, 88, 2, 96, 3, 104, 4, 112, 5, 120, 6}));
}

TEST(EnvWire, StepColumns) {
  tovrel::pb::env::StepResponse s;
  s.add_rewards(1.0);
  s.add_rewards(-0.5);
  std::string wire = s.SerializeAsString();
  ASSERT_EQ(wire.size(), 18u);
  // 18 is field 2 with a length, and 16 is the size of two doubles.
  EXPECT_EQ(wire.substr(0, 2), bytes({18, 16}));
  // Rebuilds the same rewards unpacked: 17 is field 2 with wire type 1, a fixed eight-byte value,
  // and the two slices are the doubles taken from the packed run after its two header bytes.
  std::string unpacked = bytes({17}) + wire.substr(2, 8) + bytes({17}) + wire.substr(10, 8);
  auto back = parse<tovrel::pb::env::StepResponse>(unpacked);
  ASSERT_EQ(back.rewards_size(), 2);
  EXPECT_EQ(back.rewards(0), 1.0);
  EXPECT_EQ(back.rewards(1), -0.5);

  // A second mask replaces the first; bytes other than 0 and 1 are kept.
  auto masks = parse<tovrel::pb::env::StepResponse>(bytes({26, 3, 0, 1, 2, 26, 2, 1, 1}));
  EXPECT_EQ(masks.terminated_mask(), bytes({1, 1}));
  auto three = parse<tovrel::pb::env::StepResponse>(bytes({26, 3, 0, 2, 0}));
  EXPECT_EQ(three.terminated_mask()[1], 2);

  tovrel::pb::env::ResetRequest reset;
  reset.add_seeds(-1);
  std::string rw = reset.SerializeAsString();
  // The second 10 is the length: -1 is sent as a plain ten-byte varint.
  EXPECT_EQ(rw.substr(0, 2), bytes({10, 10}));
  EXPECT_EQ(round_trip(reset).seeds(0), -1);
}

TEST(EnvWire, ArmMergingAndReplacement) {
  tovrel::pb::env::JoinRequest a;
  a.mutable_step()->set_timeout_ms(5);
  tovrel::pb::env::JoinRequest b;
  b.mutable_step()->add_env_indices(2);
  // Parsing two encodings joined end to end gives the same result as merging the messages. Both
  // use the step arm, so their fields combine.
  auto merged = parse<tovrel::pb::env::JoinRequest>(a.SerializeAsString() + b.SerializeAsString());
  EXPECT_EQ(merged.step().timeout_ms(), 5u);
  EXPECT_EQ(merged.step().env_indices(0), 2u);

  tovrel::pb::env::JoinRequest render;
  render.mutable_render()->set_timeout_ms(9);
  auto replaced =
      parse<tovrel::pb::env::JoinRequest>(a.SerializeAsString() + render.SerializeAsString());
  // With a different arm in the second piece, the oneof holds one member only, so the earlier step
  // and its timeout are gone.
  EXPECT_EQ(replaced.kind_case(), tovrel::pb::env::JoinRequest::kRender);
  EXPECT_EQ(replaced.render().timeout_ms(), 9u);

  // A broken packed run fails the whole decode.
  tovrel::pb::env::JoinRequest out;
  // Field 2 holds four bytes, in which field 3 claims five although only two are left. Both of
  // those also have the continuation bit set, so no varint ends there.
  EXPECT_FALSE(out.ParseFromString(bytes({18, 4, 26, 5, 0x80, 0x80})));
}

TEST(EnvWire, PresenceOfFramesSeedsAndRewards) {
  tovrel::pb::env::RenderResponse frame;
  frame.set_frame("");
  EXPECT_EQ(frame.SerializeAsString(), bytes({10, 0}));
  EXPECT_TRUE(round_trip(frame).has_frame());
  EXPECT_FALSE(round_trip(tovrel::pb::env::RenderResponse()).has_frame());

  tovrel::pb::env::EpisodeMetadata ep;
  ep.set_seed(0);
  EXPECT_EQ(ep.SerializeAsString(), bytes({16, 0}));
  EXPECT_TRUE(round_trip(ep).has_seed());

  tovrel::pb::env::EpisodeMetadata nan;
  nan.set_cumulative_reward(std::nan(""));
  // NaN is not equal to itself, so an equality check would fail even after a correct round trip.
  EXPECT_TRUE(std::isnan(round_trip(nan).cumulative_reward()));
  // 0.0 is not written; a peer that leaves -0.0 out reads back 0.0.
  tovrel::pb::env::EpisodeMetadata zero;
  zero.set_cumulative_reward(0.0);
  EXPECT_EQ(zero.SerializeAsString(), "");
  EXPECT_EQ(parse<tovrel::pb::env::EpisodeMetadata>("").cumulative_reward(), 0.0);

  tovrel::pb::env::EnvError err;
  // A code without a name in the enum survives the round trip, and the debug text shows its
  // number, which keeps it readable in logs.
  err.set_code(static_cast<tovrel::pb::env::EnvErrorCode>(7));
  auto eb = round_trip(err);
  EXPECT_EQ(static_cast<int>(eb.code()), 7);
  EXPECT_NE(eb.DebugString().find("code: 7"), std::string::npos) << eb.DebugString();
}

TEST(ModelWire, EnvelopesAndPresence) {
  // The close arm and a one-byte id, in either order.
  for (const auto& wire : {bytes({34, 0, 42, 1, 120}), bytes({42, 1, 120, 34, 0})}) {
    auto r = parse<tovrel::pb::model::JoinResponse>(wire);
    EXPECT_EQ(r.kind_case(), tovrel::pb::model::JoinResponse::kClose);
    EXPECT_EQ(r.request_id(), "x");
  }
  tovrel::pb::model::JoinResponse err;
  err.set_request_id("x");
  err.mutable_error()->set_message("m");
  auto eb = round_trip(err);
  EXPECT_EQ(eb.kind_case(), tovrel::pb::model::JoinResponse::kError);
  // An error arm written first by a peer decodes the same.
  tovrel::pb::model::JoinResponse arm_only;
  arm_only.mutable_error()->set_message("m");
  // The message writes its fields in number order, so the arm-first form is built by appending the
  // id bytes by hand.
  auto first =
      parse<tovrel::pb::model::JoinResponse>(arm_only.SerializeAsString() + bytes({42, 1, 120}));
  EXPECT_EQ(first.request_id(), "x");
  EXPECT_EQ(first.error().message(), "m");

  tovrel::pb::model::JoinResponse in_flight;
  in_flight.set_in_flight(0);
  EXPECT_EQ(in_flight.SerializeAsString(), bytes({120, 0}));
  EXPECT_TRUE(round_trip(in_flight).has_in_flight());
  EXPECT_FALSE(round_trip(tovrel::pb::model::JoinResponse()).has_in_flight());

  tovrel::pb::model::JoinResponse keys;
  keys.set_adapter_ns(1);
  keys.set_held_episodes(2);
  keys.set_held_state_bytes(3);
  // Fields 16 to 18 need two-byte tags: 16 * 8 is 128, which as a varint is 128, 1. The third
  // number in each group is the value.
  EXPECT_EQ(keys.SerializeAsString(), bytes({128, 1, 1, 136, 1, 2, 144, 1, 3}));

  for (auto [arm, wire] :
       {std::pair{0, bytes({26, 0})}, std::pair{1, bytes({34, 0})}, std::pair{2, bytes({66, 0})}}) {
    // A fresh message for each case, since setting another arm on the same one would replace the
    // previous arm.
    tovrel::pb::model::JoinResponse r;
    if (arm == 0) r.mutable_release_adapter();
    if (arm == 1) r.mutable_close();
    if (arm == 2) r.mutable_reset_adapter();
    EXPECT_EQ(r.SerializeAsString(), wire);
  }

  auto only8 = parse<tovrel::pb::model::JoinRequest>(bytes({66, 0}));
  // Tag 66, field 8, selects `reset_adapter` in a JoinResponse but is unknown to a JoinRequest, so
  // it is skipped and leaves the request empty.
  EXPECT_EQ(only8.kind_case(), tovrel::pb::model::JoinRequest::KIND_NOT_SET);
  EXPECT_EQ(only8.request_id(), "");
  auto with9 = parse<tovrel::pb::model::JoinResponse>(bytes({74, 0, 42, 1, 120}));
  EXPECT_EQ(with9.kind_case(), tovrel::pb::model::JoinResponse::KIND_NOT_SET);
}

TEST(ModelWire, PredictMessages) {
  tovrel::pb::model::EpisodeInfo zero_seed;
  zero_seed.set_seed(0);
  EXPECT_EQ(zero_seed.SerializeAsString(), bytes({16, 0}));
  tovrel::pb::model::EpisodeInfo no_seed;
  no_seed.set_episode_id("e");
  EXPECT_EQ(no_seed.SerializeAsString(), bytes({10, 1, 'e'}));

  tovrel::pb::model::ObservationHistoryFrame row;
  row.set_step(0);
  // `step` in a history row has no presence: setting 0 is the same as not setting it. The seed
  // above differs, and is written as 16, 0.
  EXPECT_EQ(row.SerializeAsString(), "");

  tovrel::pb::model::PredictResponse pr;
  pr.add_actions()->add_leaves("a");
  pr.add_actions();
  pr.add_actions()->add_leaves("c");
  auto back = round_trip(pr);
  // The middle action has no leaves but must keep its place, or "c" would move to index 1.
  ASSERT_EQ(back.actions_size(), 3);
  EXPECT_EQ(back.actions(1).leaves_size(), 0);
  EXPECT_EQ(back.actions(2).leaves(0), "c");

  tovrel::pb::model::GroupedPredictResponse grouped;
  grouped.add_results();
  EXPECT_EQ(grouped.SerializeAsString(), bytes({10, 0}));
  EXPECT_EQ(round_trip(grouped).results(0).outcome_case(),
            tovrel::pb::model::GroupedPredictResult::OUTCOME_NOT_SET);

  // A second step replaces the first; history rows append.
  auto req = parse<tovrel::pb::model::PredictRequest>(bytes({40, 1, 34, 0, 34, 2, 24, 7, 40, 2}));
  // Tag 40 is `step`, sent as 1 and then 2. Tag 34 is a history row, sent once empty and once with
  // step 7, so the rows end up at indices 0 and 1.
  EXPECT_EQ(req.step(), 2);
  ASSERT_EQ(req.history_size(), 2);
  EXPECT_EQ(req.history(1).step(), 7);

  tovrel::pb::model::ModelError e11;
  e11.set_code(static_cast<tovrel::pb::model::ModelErrorCode>(11));
  EXPECT_NE(round_trip(e11).DebugString().find("code: 11"), std::string::npos);
  tovrel::pb::model::ModelError busy;
  busy.set_code(tovrel::pb::model::MODEL_ERROR_CODE_BUSY);
  EXPECT_NE(busy.DebugString().find("BUSY"), std::string::npos);
}

TEST(ModelWire, RichMessageRoundTrips) {
  tovrel::pb::model::JoinRequest j;
  j.set_request_id("grpc-req-1");
  auto* g = j.mutable_grouped_predict();
  for (int i = 0; i < 2; ++i) {
    auto* p = g->add_groups();
    p->mutable_context()->set_session_id("s");
    p->mutable_context()->set_env_id("env-" + std::to_string(i));
    // The length is passed explicitly because the data starts with a zero byte; without it the
    // string would be empty.
    p->mutable_observation()->add_leaves(std::string("\0\1\2", 3));
    auto* ei = p->add_episode_info();
    ei->set_episode_id("ep");
    ei->set_seed(-3);
    p->set_step(i);
  }
  auto back = round_trip(j);
  // Comparing the encodings checks the whole message at once; the lines after it pin single
  // values, so a loss on both sides cannot go unnoticed.
  EXPECT_EQ(back.SerializeAsString(), j.SerializeAsString());
  EXPECT_EQ(back.grouped_predict().groups(1).context().env_id(), "env-1");
  EXPECT_EQ(back.grouped_predict().groups(0).episode_info(0).seed(), -3);
  // Group 0 had its step set to 0, so this holds only because `step` tracks presence in a predict
  // request.
  EXPECT_TRUE(back.grouped_predict().groups(0).has_step());
}

}  // namespace
