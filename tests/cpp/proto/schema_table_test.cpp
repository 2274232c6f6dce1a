// Every message, field number, type, label and enum value of the wire schema,
// checked through the generated descriptors so that a renumbering, a changed
// label or a lost field is caught.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/proto/pb.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// "name:number:type:label" per field; label S singular, O optional (explicit
// presence), M message, R repeated, P packed repeated, MAP map,
// A=group oneof arm.
struct MessageRow {
  // Full protobuf name with its package, as the descriptor pool expects it, without a leading dot.
  const char* message;
  // Specs are separated by white space, so no spec may contain a space. Their order does not
  // matter because fields are looked up by name. An empty string states that the message has no
  // fields, and the field count check then enforces that.
  const char* fields;
};

// The tests walk this table and not the pool, so a new message needs a row of its own before its
// fields are checked. A field added to a listed message must be added to its row, or the count no
// longer matches.
const MessageRow kMessages[] = {
    // tovrel.spaces.v1
    {"tovrel.spaces.v1.SpaceSpec",
     "shape:1:int64:P dtype:2:enum:S box:10:message:A=spec discrete:11:message:A=spec "
     "multi_binary:12:message:A=spec multi_discrete:13:message:A=spec text:14:message:A=spec "
     "dict:20:message:A=spec tuple:21:message:A=spec"},
    {"tovrel.spaces.v1.BoxSpec",
     "unbounded:1:bool:A=bounds uniform:2:message:A=bounds elementwise:3:message:A=bounds"},
    {"tovrel.spaces.v1.UniformBounds", "low:1:bytes:S high:2:bytes:S"},
    {"tovrel.spaces.v1.ElementwiseBounds", "low:1:bytes:S high:2:bytes:S"},
    {"tovrel.spaces.v1.DiscreteSpec", "n:1:int64:S start:2:int64:S"},
    {"tovrel.spaces.v1.MultiBinarySpec", ""},
    {"tovrel.spaces.v1.MultiDiscreteSpec", "nvec:1:int64:P"},
    {"tovrel.spaces.v1.TextSpec", "min_length:1:int64:S max_length:2:int64:S charset:3:string:S"},
    {"tovrel.spaces.v1.DictSpec", "keys:1:string:R spaces:2:message:R"},
    {"tovrel.spaces.v1.TupleSpec", "spaces:1:message:R"},
    {"tovrel.spaces.v1.SpaceValue", "leaves:1:bytes:R"},
    {"tovrel.spaces.v1.MetaValue",
     "integer:1:int64:A=kind number:2:double:A=kind text:3:string:A=kind bool:4:bool:A=kind "
     "bytes:5:bytes:A=kind list:6:message:A=kind map:7:message:A=kind"},
    {"tovrel.spaces.v1.MetaMap", "entries:1:message:MAP"},
    {"tovrel.spaces.v1.MetaList", "items:1:message:R"},
    // tovrel.core.v1
    {"tovrel.core.v1.HandshakeRequest",
     "protocol_generation:1:string:S peer_info:2:message:M capabilities:3:message:MAP "
     "supported_workflow_editions:4:string:R"},
    {"tovrel.core.v1.HandshakeResponse",
     "compatible:1:bool:S peer_info:2:message:M capabilities:3:message:MAP "
     "supported_workflow_editions:4:string:R error_message:5:string:O"},
    {"tovrel.core.v1.PeerInfo",
     "component:1:string:S package_version:2:string:S language:3:string:S "
     "language_version:4:string:S os:5:string:S os_version:6:string:S arch:7:string:S "
     "framework_versions:8:message:MAP extra:15:message:MAP"},
    {"tovrel.core.v1.EnvSpec",
     "id:1:string:S action_space:2:message:M observation_space:3:message:M metadata:4:message:M"},
    {"tovrel.core.v1.EnvContract",
     "spec:1:message:M num_envs:2:uint32:S render_mode:3:string:S autoreset_mode:4:enum:S"},
    {"tovrel.core.v1.ShutdownRequest", "reason:1:string:S"},
    {"tovrel.core.v1.ShutdownResponse", "accepted:1:bool:S message:2:string:S"},
    // tovrel.env.v1
    {"tovrel.env.v1.HandshakeRequest", "base:1:message:M"},
    {"tovrel.env.v1.HandshakeResponse", "base:1:message:M env_contract:2:message:M"},
    {"tovrel.env.v1.ShutdownRequest", "base:1:message:M"},
    {"tovrel.env.v1.ShutdownResponse", "base:1:message:M"},
    {"tovrel.env.v1.JoinRequest",
     "reset:1:message:A=kind step:2:message:A=kind render:3:message:A=kind "
     "close:4:message:A=kind request_id:5:string:S configure:6:message:A=kind"},
    {"tovrel.env.v1.JoinResponse",
     "reset:1:message:A=kind step:2:message:A=kind render:3:message:A=kind "
     "close:4:message:A=kind request_id:5:string:S endpoint_total_ns:6:uint64:O "
     "configure:7:message:A=kind error:10:message:A=kind decode_ns:11:uint64:O "
     "user_ns:12:uint64:O encode_ns:13:uint64:O lane_skew_ns:14:uint64:O queue_ns:15:uint64:O"},
    {"tovrel.env.v1.ResetRequest",
     "seeds:1:int64:P options:2:message:M timeout_ms:3:uint64:S env_indices:4:uint32:P "
     "episode_ids:5:string:R"},
    {"tovrel.env.v1.ResetResponse", "observation:1:message:M infos:2:message:M"},
    {"tovrel.env.v1.StepRequest",
     "action:1:message:M timeout_ms:2:uint64:S env_indices:3:uint32:P episode_ids:4:string:R"},
    {"tovrel.env.v1.StepResponse",
     "observation:1:message:M rewards:2:double:P terminated_mask:3:bytes:S "
     "truncated_mask:4:bytes:S infos:5:message:M completed_episodes:6:message:R "
     "env_indices:7:uint32:P"},
    {"tovrel.env.v1.RenderRequest", "env_indices:1:uint32:P timeout_ms:2:uint64:S"},
    {"tovrel.env.v1.RenderResponse", "frame:1:bytes:O format:2:enum:S"},
    {"tovrel.env.v1.CloseEnvsRequest", "reason:1:string:S"},
    {"tovrel.env.v1.CloseEnvsResponse", "final_episodes:1:message:R"},
    {"tovrel.env.v1.ConfigureEnvRequest", "selected_workflow_edition:1:string:S"},
    {"tovrel.env.v1.ConfigureEnvResponse", ""},
    {"tovrel.env.v1.EnvError",
     "code:1:enum:S message:2:string:S is_recoverable:3:bool:S debug_info:4:string:S "
     "interrupted_episodes:5:message:R"},
    {"tovrel.env.v1.EpisodeMetadata",
     "episode_id:1:string:S seed:2:int64:O env_index:3:uint32:S step_count:4:int64:S "
     "cumulative_reward:5:double:S terminated:6:bool:S truncated:7:bool:S "
     "start_timestamp_ns:8:int64:S end_timestamp_ns:9:int64:S final_info:10:message:M"},
    // tovrel.model.v1
    {"tovrel.model.v1.HandshakeRequest", "base:1:message:M"},
    {"tovrel.model.v1.HandshakeResponse", "base:1:message:M"},
    {"tovrel.model.v1.ShutdownRequest", "base:1:message:M"},
    {"tovrel.model.v1.ShutdownResponse", "base:1:message:M"},
    {"tovrel.model.v1.JoinRequest",
     "request_id:5:string:S resolve_adapter:1:message:A=kind predict:2:message:A=kind "
     "release_adapter:3:message:A=kind close:4:message:A=kind grouped_predict:6:message:A=kind "
     "reset_adapter:7:message:A=kind"},
    {"tovrel.model.v1.JoinResponse",
     "request_id:5:string:S endpoint_total_ns:6:uint64:O decode_ns:11:uint64:O "
     "user_ns:12:uint64:O encode_ns:13:uint64:O queue_ns:14:uint64:O in_flight:15:uint32:O "
     "adapter_ns:16:uint64:O held_episodes:17:uint32:O held_state_bytes:18:uint64:O "
     "resolve_adapter:1:message:A=kind predict:2:message:A=kind release_adapter:3:message:A=kind "
     "close:4:message:A=kind grouped_predict:7:message:A=kind reset_adapter:8:message:A=kind "
     "error:10:message:A=kind"},
    {"tovrel.model.v1.AdapterContext",
     "session_id:1:string:S env_id:2:string:S request_id:3:string:S"},
    {"tovrel.model.v1.ResolveAdapterRequest",
     "context:1:message:M env_spec:2:message:M selected_workflow_edition:3:string:S "
     "execution_horizon:4:uint32:S delivers_history:5:bool:S"},
    {"tovrel.model.v1.ResolveAdapterResponse", "native_chunk:1:uint32:O history:2:message:M"},
    {"tovrel.model.v1.ObservationHistoryNeeds", "keys:1:string:R prunable:2:bool:S"},
    {"tovrel.model.v1.PredictRequest",
     "context:1:message:M observation:2:message:M episode_info:3:message:R "
     "history:4:message:R step:5:int64:O"},
    {"tovrel.model.v1.ObservationHistoryFrame",
     "observation:1:message:M episode_info:2:message:R step:3:int64:S"},
    {"tovrel.model.v1.EpisodeInfo", "episode_id:1:string:S seed:2:int64:O"},
    {"tovrel.model.v1.PredictResponse", "context:1:message:M actions:2:message:R"},
    {"tovrel.model.v1.GroupedPredictRequest", "groups:1:message:R"},
    {"tovrel.model.v1.GroupedPredictResponse", "results:1:message:R"},
    {"tovrel.model.v1.GroupedPredictResult",
     "response:1:message:A=outcome error:2:message:A=outcome"},
    {"tovrel.model.v1.ReleaseAdapterRequest", "context:1:message:M reason:2:string:S"},
    {"tovrel.model.v1.ResetAdapterRequest", "context:1:message:M episode_ids:2:string:R"},
    {"tovrel.model.v1.CloseParticipantRequest", "reason:1:string:S"},
    {"tovrel.model.v1.ReleaseAdapterResponse", ""},
    {"tovrel.model.v1.ResetAdapterResponse", ""},
    {"tovrel.model.v1.CloseParticipantResponse", ""},
    {"tovrel.model.v1.ModelError",
     "code:1:enum:S message:2:string:S is_recoverable:3:bool:S debug_info:4:string:S"},
    // grpc.health.v1
    {"grpc.health.v1.HealthCheckRequest", "service:1:string:S"},
    {"grpc.health.v1.HealthCheckResponse", "status:1:enum:S"},
};

// Field types of message-typed fields whose target is fixed by the schema.
struct TypeRow {
  // Split at the last dot: what comes before it is the full message name, what comes after it is
  // the field.
  const char* field;  // message.field
  const char* target;
};
// The main table records just "message" as the type of such fields, so swapping one message type
// for another under the same number would pass there. The rows here pin the type itself.
const TypeRow kFieldTargets[] = {
    {"tovrel.core.v1.EnvSpec.action_space", "tovrel.spaces.v1.SpaceSpec"},
    {"tovrel.core.v1.EnvSpec.observation_space", "tovrel.spaces.v1.SpaceSpec"},
    {"tovrel.core.v1.EnvSpec.metadata", "tovrel.spaces.v1.MetaMap"},
    {"tovrel.core.v1.EnvContract.spec", "tovrel.core.v1.EnvSpec"},
    {"tovrel.env.v1.HandshakeRequest.base", "tovrel.core.v1.HandshakeRequest"},
    {"tovrel.env.v1.HandshakeResponse.base", "tovrel.core.v1.HandshakeResponse"},
    {"tovrel.env.v1.HandshakeResponse.env_contract", "tovrel.core.v1.EnvContract"},
    {"tovrel.env.v1.ShutdownRequest.base", "tovrel.core.v1.ShutdownRequest"},
    {"tovrel.env.v1.ShutdownResponse.base", "tovrel.core.v1.ShutdownResponse"},
    {"tovrel.model.v1.HandshakeRequest.base", "tovrel.core.v1.HandshakeRequest"},
    {"tovrel.model.v1.HandshakeResponse.base", "tovrel.core.v1.HandshakeResponse"},
    {"tovrel.model.v1.ShutdownRequest.base", "tovrel.core.v1.ShutdownRequest"},
    {"tovrel.model.v1.ShutdownResponse.base", "tovrel.core.v1.ShutdownResponse"},
    {"tovrel.env.v1.JoinResponse.error", "tovrel.env.v1.EnvError"},
    {"tovrel.env.v1.JoinRequest.configure", "tovrel.env.v1.ConfigureEnvRequest"},
    {"tovrel.env.v1.JoinResponse.configure", "tovrel.env.v1.ConfigureEnvResponse"},
    {"tovrel.env.v1.StepRequest.action", "tovrel.spaces.v1.SpaceValue"},
    {"tovrel.env.v1.StepResponse.completed_episodes", "tovrel.env.v1.EpisodeMetadata"},
    {"tovrel.env.v1.ResetRequest.options", "tovrel.spaces.v1.MetaMap"},
    {"tovrel.model.v1.JoinResponse.error", "tovrel.model.v1.ModelError"},
    {"tovrel.model.v1.ResolveAdapterRequest.env_spec", "tovrel.core.v1.EnvSpec"},
    {"tovrel.model.v1.PredictResponse.actions", "tovrel.spaces.v1.SpaceValue"},
    {"tovrel.model.v1.GroupedPredictResult.error", "tovrel.model.v1.ModelError"},
    {"tovrel.spaces.v1.SpaceSpec.dict", "tovrel.spaces.v1.DictSpec"},
    {"tovrel.spaces.v1.DictSpec.spaces", "tovrel.spaces.v1.SpaceSpec"},
    {"tovrel.spaces.v1.MetaValue.map", "tovrel.spaces.v1.MetaMap"},
    {"tovrel.spaces.v1.MetaValue.list", "tovrel.spaces.v1.MetaList"},
};

struct EnumRow {
  const char* name;
  // Listed in the order in which the values are declared, because the test compares them by
  // position. Gaps are deliberate parts of the table: EnvErrorCode goes from 5 to 10, and
  // ModelErrorCode has no 1 and no 11.
  std::vector<int> numbers;
};
const EnumRow kEnums[] = {
    {"tovrel.spaces.v1.DType", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    {"tovrel.core.v1.AutoresetMode", {0, 1, 2, 3}},
    {"tovrel.env.v1.RenderFormat", {0, 1}},
    {"tovrel.env.v1.EnvErrorCode", {0, 1, 2, 3, 4, 5, 10, 11, 12, 13}},
    {"tovrel.model.v1.ModelErrorCode", {0, 2, 3, 4, 5, 10, 12, 13}},
    {"grpc.health.v1.HealthCheckResponse.ServingStatus", {0, 1, 2, 3}},
};

// Turns a field descriptor into the label notation of the table. The order of the checks matters
// because the categories overlap: a map is also a repeated message field, and a message field also
// has presence. Each test therefore relies on the earlier ones having returned.
std::string label_of(const FieldDescriptor* f) {
  // Must come before the repeated check, since protobuf represents a map as a repeated field of
  // entry messages and it would otherwise be labelled "R".
  if (f->is_map()) return "MAP";
  // Proto3 packs repeated numeric, bool and enum fields by default, while strings, bytes and
  // messages cannot be packed. So "seeds" of ResetRequest gives "P" and its "episode_ids" gives
  // "R". A change of packing alters the encoded bytes, which is why the two have separate labels.
  if (f->is_repeated()) return f->is_packed() ? "P" : "R";
  // A proto3 optional field sits in a synthetic oneof of its own. The "real" accessor ignores that
  // one, so "frame" of RenderResponse goes on to become "O", while "box" of SpaceSpec gives
  // "A=spec".
  if (f->real_containing_oneof()) return "A=" + f->real_containing_oneof()->name();
  // A singular message field tracks presence even without the optional keyword, so it needs its
  // own label before has_presence is asked; otherwise "peer_info" would come out as "O".
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return "M";
  // What remains are singular scalars, strings, bytes and enums outside a declared oneof. For
  // these, presence separates an optional field, which can be sent with its default value, from a
  // plain one, where the default and an unset field look alike on the wire.
  return f->has_presence() ? "O" : "S";
}

// Returns the process-wide pool of the generated files. Protobuf owns it, so callers must not
// delete it or the descriptors found in it. The lookups in these tests go through this function so
// that the schema files are registered before they are searched.
const DescriptorPool* pool() {
  // Touch one message of each file so the linker keeps every generated file.
  (void)tovrel::pb::spaces::SpaceSpec::descriptor();
  (void)tovrel::pb::core::PeerInfo::descriptor();
  (void)tovrel::pb::env::JoinRequest::descriptor();
  (void)tovrel::pb::model::JoinRequest::descriptor();
  (void)tovrel::pb::health::HealthCheckRequest::descriptor();
  return DescriptorPool::generated_pool();
}

// The check runs both ways. Each spec in a row has to match a field by name, number, type and
// label, and the number of specs has to equal the number of fields, so neither a lost nor an added
// field gets through.
TEST(SchemaTable, EveryMessageHasExactlyTheTabledFields) {
  for (const auto& row : kMessages) {
    // Adds the message name to any failure reported inside this pass of the loop; the trace
    // further down does the same for the field.
    SCOPED_TRACE(row.message);
    const Descriptor* d = pool()->FindMessageTypeByName(row.message);
    // A missing message ends the whole test here, because the lookups below would go through a
    // null pointer. Rows after it are not checked in that run.
    ASSERT_NE(d, nullptr);
    std::istringstream in(row.fields);
    std::string spec;
    int count = 0;
    while (in >> spec) {
      ++count;
      // For "shape:1:int64:P" the colons are at 5, 7 and 13, which gives the name "shape", the
      // number 1, the type "int64" and the label "P". The three positions are found left to right,
      // each search starting just past the colon before it.
      auto p1 = spec.find(':'), p2 = spec.find(':', p1 + 1), p3 = spec.find(':', p2 + 1);
      std::string name = spec.substr(0, p1);
      // A number that is not numeric makes stoi throw, so a mistyped spec stops the test instead
      // of passing unnoticed.
      int number = std::stoi(spec.substr(p1 + 1, p2 - p1 - 1));
      std::string type = spec.substr(p2 + 1, p3 - p2 - 1);
      // Takes everything after the third colon, so a label such as "A=spec" stays whole.
      std::string label = spec.substr(p3 + 1);
      SCOPED_TRACE(name);
      const FieldDescriptor* f = d->FindFieldByName(name);
      ASSERT_NE(f, nullptr);
      // Finding the field by name and then comparing its number catches a renumbering, which would
      // leave code using the field compiling but make old and new peers misread each other.
      EXPECT_EQ(f->number(), number);
      // The type name is the schema's own spelling, so int64 and uint64 differ here, and so do
      // string and bytes. Messages and enums give just "message" and "enum"; which one is meant is
      // left to the tests below.
      EXPECT_EQ(f->type_name(), type);
      EXPECT_EQ(label_of(f), label);
    }
    // Without this comparison a new field would go unseen, because the loop above looks up just
    // the names in the row.
    EXPECT_EQ(d->field_count(), count) << "a field was added that the table does not know";
  }
}

TEST(SchemaTable, MessageFieldsPointAtTheirTypes) {
  for (const auto& row : kFieldTargets) {
    std::string full = row.field;
    // For "tovrel.core.v1.EnvSpec.metadata" the last dot leaves "tovrel.core.v1.EnvSpec" as the
    // message and "metadata" as the field. Searching from the left would stop inside the package
    // name.
    auto dot = full.rfind('.');
    const Descriptor* d = pool()->FindMessageTypeByName(full.substr(0, dot));
    ASSERT_NE(d, nullptr) << full;
    const FieldDescriptor* f = d->FindFieldByName(full.substr(dot + 1));
    ASSERT_NE(f, nullptr) << full;
    // The message type is null for a scalar field, so this also catches a field that has stopped
    // being a message, before its name is read.
    ASSERT_NE(f->message_type(), nullptr) << full;
    EXPECT_EQ(f->message_type()->full_name(), row.target) << full;
  }
  // Map entries: text keys, and MetaValue values for metadata.
  const FieldDescriptor* entries =
      pool()->FindMessageTypeByName("tovrel.spaces.v1.MetaMap")->FindFieldByName("entries");
  // A map field points at a generated entry message that holds the key and value fields, so the
  // types are read one level down and not from the map field itself.
  EXPECT_EQ(entries->message_type()->map_key()->type(), FieldDescriptor::TYPE_STRING);
  EXPECT_EQ(entries->message_type()->map_value()->message_type()->full_name(),
            "tovrel.spaces.v1.MetaValue");
  for (const char* name : {"framework_versions", "extra"}) {
    const FieldDescriptor* f =
        pool()->FindMessageTypeByName("tovrel.core.v1.PeerInfo")->FindFieldByName(name);
    // Both PeerInfo maps carry plain text values, unlike MetaMap, whose values are messages.
    EXPECT_EQ(f->message_type()->map_value()->type(), FieldDescriptor::TYPE_STRING);
  }
}

TEST(SchemaTable, EnumsHaveTheTabledNumbers) {
  for (const auto& row : kEnums) {
    SCOPED_TRACE(row.name);
    const auto* e = pool()->FindEnumTypeByName(row.name);
    ASSERT_NE(e, nullptr);
    // The sizes have to agree before the loop, since it uses the table's indexes on the
    // descriptor. It also means that an added enum value fails even when the listed numbers are
    // all unchanged.
    ASSERT_EQ(e->value_count(), static_cast<int>(row.numbers.size()));
    for (std::size_t i = 0; i < row.numbers.size(); ++i)
      EXPECT_EQ(e->value(static_cast<int>(i))->number(), row.numbers[i]);
  }
  // A number that is not declared gives a null descriptor. The lists above already imply the gaps
  // at 7 and 11; asking for them directly keeps these two from being filled even if someone
  // extends the table along with the schema.
  EXPECT_EQ(pool()->FindEnumTypeByName("tovrel.env.v1.EnvErrorCode")->FindValueByNumber(7),
            nullptr);
  EXPECT_EQ(pool()->FindEnumTypeByName("tovrel.model.v1.ModelErrorCode")->FindValueByNumber(11),
            nullptr);
}

// The main table records these fields just as "enum", so this test ties each one to its enum by
// full name. With the numbers pinned by the test above, both the choice of enum and its values are
// held fixed.
TEST(SchemaTable, EnumFieldsUseTheirEnums) {
  struct Row {
    const char* message;
    const char* field;
    const char* enum_name;
  } rows[] = {
      {"tovrel.spaces.v1.SpaceSpec", "dtype", "tovrel.spaces.v1.DType"},
      {"tovrel.core.v1.EnvContract", "autoreset_mode", "tovrel.core.v1.AutoresetMode"},
      {"tovrel.env.v1.RenderResponse", "format", "tovrel.env.v1.RenderFormat"},
      {"tovrel.env.v1.EnvError", "code", "tovrel.env.v1.EnvErrorCode"},
      {"tovrel.model.v1.ModelError", "code", "tovrel.model.v1.ModelErrorCode"},
  };
  for (const auto& r : rows) {
    const auto* f = pool()->FindMessageTypeByName(r.message)->FindFieldByName(r.field);
    // Stops before the enum type is read through a field that was renamed or removed.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->enum_type()->full_name(), r.enum_name);
    // proto3 enums are open: any 32-bit code read from the wire is kept.
    EXPECT_EQ(f->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  }
}

}  // namespace
