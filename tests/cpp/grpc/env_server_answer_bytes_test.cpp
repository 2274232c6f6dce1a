// The server's answer bytes: the same bytes protobuf writes, with the large
// slabs of an observation lent to gRPC instead of copied, and given back to
// the writing thread's slab pool once gRPC lets go of them.
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <gtest/gtest.h>

#include "tovrel/env/v1/env.pb.h"
#include "tovrel/grpc/env/answer_bytes.hpp"
#include "tovrel/grpc/wire/batch.hpp"
#include "tovrel/grpc/wire/slab_pool.hpp"
#include "tovrel/grpc/wire/spaces.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/tensor.hpp"

#include "support/spec_builders.hpp"

namespace tovrel::rpc::env {
namespace {

std::string bytes_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + (i >> 9));
  return s;
}

std::string flat(const ::grpc::ByteBuffer& buffer, std::vector<::grpc::Slice>* slices) {
  EXPECT_TRUE(buffer.Dump(slices).ok());
  std::string out;
  for (const auto& s : *slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

void fill_step(pb::env::StepResponse* step, std::vector<std::string> leaves) {
  for (auto& leaf : leaves) step->mutable_observation()->add_leaves(std::move(leaf));
  for (int i = 0; i < 16; ++i) step->add_rewards(0.25 * i);
  step->set_terminated_mask(std::string(16, '\0'));
  step->set_truncated_mask(std::string("\1") + std::string(15, '\0'));
  (*step->mutable_infos()->mutable_entries())["note"].set_text("x");
  auto* episode = step->add_completed_episodes();
  episode->set_episode_id("ep-1");
  episode->set_step_count(9);
  step->add_env_indices(3);
}

pb::env::JoinResponse step_answer(std::vector<std::string> leaves) {
  pb::env::JoinResponse r;
  r.set_request_id("req-7");
  fill_step(r.mutable_step(), std::move(leaves));
  r.set_endpoint_total_ns(12345);
  r.set_encode_ns(77);
  return r;
}

pb::env::JoinResponse reset_answer(std::vector<std::string> leaves) {
  pb::env::JoinResponse r;
  r.set_request_id("reset-1");
  for (auto& leaf : leaves) r.mutable_reset()->mutable_observation()->add_leaves(std::move(leaf));
  (*r.mutable_reset()->mutable_infos()->mutable_entries())["seed"].set_integer(4);
  return r;
}

// Every kind of answer comes out as protobuf writes it; answers with large
// slabs carry them in slices of their own, at the addresses they had in the
// answer (lent, not copied).
TEST(AnswerBytes, AreProtobufsBytesWithLargeSlabsLent) {
  const std::size_t big = wire::kLargeSlabBytes;
  struct Case {
    const char* name;
    pb::env::JoinResponse answer;
    std::size_t lent;  // slabs expected in slices of their own
  };
  pb::env::JoinResponse error;
  error.set_request_id("e");
  error.mutable_error()->set_message("no");
  pb::env::JoinResponse render;
  render.mutable_render()->set_frame(bytes_of(3 * big, 'r'));
  pb::env::JoinResponse no_observation;
  no_observation.set_request_id("n");
  no_observation.mutable_step()->add_rewards(1.0);
  std::vector<Case> cases;
  cases.push_back({"16 image lanes", step_answer({bytes_of(84 * 84 * 3 * 16, 'a')}), 1});
  // Lanes given up to the encoding as the whole of one string: that string
  // is the slab, and the one lent.
  const char* given_up = nullptr;
  {
    const auto image = test_support::uniform({84, 84, 3}, spaces::DType::Uint8, 0, 255);
    const std::size_t lane = 84 * 84 * 3;
    std::string frames = bytes_of(lane * 16, 'i');
    given_up = frames.data();
    auto storage = spaces::Storage::adopt(std::move(frames), wire::SlabPool::local());
    std::vector<spaces::SpaceValue> lanes;
    for (std::size_t j = 0; j < 16; ++j)
      lanes.push_back(spaces::SpaceValue::tensor(*spaces::Tensor::from_storage(
          storage, spaces::DType::Uint8, image.shape, std::nullopt, j * lane)));
    storage = spaces::Storage();
    auto observation = wire::encode_taken_batched_partial_values(std::move(lanes), image);
    EXPECT_TRUE(observation);
    pb::env::JoinResponse answer = step_answer({});
    *answer.mutable_step()->mutable_observation() = std::move(*observation);
    EXPECT_EQ(answer.step().observation().leaves(0).data(), given_up);
    cases.push_back({"16 image lanes given up", std::move(answer), 1});
  }
  // Lengths on both sides of the varint steps (2^14, 2^21 bytes), so that
  // the enclosing lengths grow by a byte where the slabs go back.
  cases.push_back({"mixed leaves",
                   step_answer({bytes_of(big, 'b'), bytes_of(5, 'c'), std::string(),
                                bytes_of((1u << 21) + 3, 'd'), bytes_of(big - 1, 'e')}),
                   2});
  cases.push_back({"reset", reset_answer({bytes_of(70000, 'f'), bytes_of(8, 'g')}), 1});
  cases.push_back({"small leaves only", step_answer({bytes_of(big - 1, 'h')}), 0});
  cases.push_back({"error", error, 0});
  cases.push_back({"render frame", render, 0});
  cases.push_back({"step without observation", no_observation, 0});
  // Each answer twice: as it comes, and with the size its sender just worked out.
  for (std::size_t i = 0, n = cases.size(); i < n; ++i) {
    Case sized{cases[i].name, cases[i].answer, cases[i].lent};
    cases.push_back(std::move(sized));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    const bool with_size = i >= cases.size() / 2;
    SCOPED_TRACE(std::string(c.name) + (with_size ? ", sized" : ""));
    const std::string expected = c.answer.SerializeAsString();
    std::vector<const char*> large;
    const pb::spaces::SpaceValue* obs = c.answer.has_step()    ? &c.answer.step().observation()
                                        : c.answer.has_reset() ? &c.answer.reset().observation()
                                                               : nullptr;
    if (obs != nullptr)
      for (const auto& leaf : obs->leaves())
        if (leaf.size() >= big) large.push_back(leaf.data());
    ASSERT_EQ(large.size(), c.lent);
    if (!with_size && std::string_view(c.name) == "16 image lanes given up") {
      EXPECT_EQ(large[0], given_up);
    }

    ::grpc::ByteBuffer buffer;
    std::optional<std::size_t> size;
    if (with_size) size = c.answer.ByteSizeLong();
    ASSERT_TRUE(answer_bytes(c.answer, &buffer, size));
    c.answer = pb::env::JoinResponse();  // the slices keep what they were lent
    std::vector<::grpc::Slice> slices;
    EXPECT_EQ(flat(buffer, &slices), expected);
    std::size_t found = 0;
    for (const auto& s : slices)
      for (const char* p : large) found += reinterpret_cast<const char*>(s.begin()) == p;
    EXPECT_EQ(found, c.lent);
    pb::env::JoinResponse back;
    ASSERT_TRUE(back.ParseFromString(flat(buffer, &slices)));
    EXPECT_EQ(back.SerializeAsString(), expected);
  }
}

// A lent slab comes back to the writing thread's pool when gRPC lets go of
// it, and the next slab of that size is the same buffer.
TEST(AnswerBytes, LentSlabsComeBackForTheNextAnswer) {
  auto& pool = *wire::SlabPool::local();
  while (pool.kept() != 0) (void)pool.take_largest();  // whatever an earlier test left
  const std::size_t n = 84 * 84 * 3 * 16;
  std::string slab = pool.take(n);
  slab.append(bytes_of(n, 'z'));
  const char* where = slab.data();
  pb::env::JoinResponse answer = step_answer({});
  answer.mutable_step()->mutable_observation()->add_leaves(std::move(slab));
  {
    ::grpc::ByteBuffer buffer;
    ASSERT_TRUE(answer_bytes(answer, &buffer));
    answer = pb::env::JoinResponse();
    EXPECT_EQ(pool.kept(), 0u);  // still gRPC's
  }
  EXPECT_EQ(pool.kept(), 1u);
  EXPECT_EQ(pool.take(n).data(), where);
}

// A value nested `depth` deep: a map of one entry, a list of one item, or
// the two taking turns, around an integer.
pb::spaces::MetaValue nested_value(int depth, int shape) {
  pb::spaces::MetaValue v;
  v.set_integer(7);
  for (int i = 0; i < depth; ++i) {
    pb::spaces::MetaValue outer;
    const bool map = shape == 0 || (shape == 2 && i % 2 == 0);
    if (map) {
      (*outer.mutable_map()->mutable_entries())["k"] = std::move(v);
    } else {
      *outer.mutable_list()->add_items() = std::move(v);
    }
    v = std::move(outer);
  }
  return v;
}

// A metadata map with shallow entries and one deep entry.
pb::spaces::MetaMap info_with(int depth, int shape) {
  pb::spaces::MetaMap info;
  (*info.mutable_entries())["a"].set_text("x");
  (*info.mutable_entries())["deep"] = nested_value(depth, shape);
  (*info.mutable_entries())["z"].mutable_list()->add_items()->set_number(1.5);
  return info;
}

// The answer checks against protobuf's own parser, wherever a metadata tree
// sits in an answer: nothing a peer would refuse is let through, nothing it
// reads is refused.
TEST(AnswerBytes, NestingFitsWhatProtobufParses) {
  using Place = void (*)(pb::env::JoinResponse&, pb::spaces::MetaMap);
  const Place places[] = {
      [](pb::env::JoinResponse& r, pb::spaces::MetaMap m) {
        *r.mutable_reset()->mutable_infos() = std::move(m);
      },
      [](pb::env::JoinResponse& r, pb::spaces::MetaMap m) {
        *r.mutable_step()->mutable_infos() = std::move(m);
      },
      [](pb::env::JoinResponse& r, pb::spaces::MetaMap m) {
        r.mutable_step()->add_completed_episodes()->set_episode_id("ep-0");
        *r.mutable_step()->add_completed_episodes()->mutable_final_info() = std::move(m);
      },
      [](pb::env::JoinResponse& r, pb::spaces::MetaMap m) {
        *r.mutable_close()->add_final_episodes()->mutable_final_info() = std::move(m);
      },
      [](pb::env::JoinResponse& r, pb::spaces::MetaMap m) {
        *r.mutable_error()->add_interrupted_episodes()->mutable_final_info() = std::move(m);
      },
  };
  int refused = 0;
  for (std::size_t place = 0; place < std::size(places); ++place) {
    for (int shape = 0; shape < 3; ++shape) {
      for (int depth = 0; depth <= 60; ++depth) {
        pb::env::JoinResponse answer;
        answer.set_request_id("req-1");
        places[place](answer, info_with(depth, shape));
        pb::env::JoinResponse parsed;
        const bool parses = parsed.ParseFromString(answer.SerializeAsString());
        EXPECT_EQ(answer_nesting_fits(answer), parses)
            << "place " << place << ", shape " << shape << ", depth " << depth;
        refused += parses ? 0 : 1;
      }
    }
  }
  EXPECT_GT(refused, 0);  // the table reaches past the limit everywhere
  // Reset options sit as deep in a request as infos in an answer.
  for (int shape = 0; shape < 3; ++shape) {
    for (int depth = 0; depth <= 60; ++depth) {
      pb::env::JoinRequest request;
      *request.mutable_reset()->mutable_options() = info_with(depth, shape);
      pb::env::JoinRequest parsed;
      EXPECT_EQ(wire::meta_map_fits(request.reset().options(), wire::kMaxNesting - 1),
                parsed.ParseFromString(request.SerializeAsString()))
          << "shape " << shape << ", depth " << depth;
    }
  }
  pb::env::JoinResponse render;
  render.mutable_render()->set_frame("png");
  EXPECT_TRUE(answer_nesting_fits(render));
}

}  // namespace
}  // namespace tovrel::rpc::env
