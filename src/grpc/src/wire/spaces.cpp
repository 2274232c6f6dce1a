/*
 * Converts space specifications, metadata and environment contracts to protobuf messages and back.
 * Encoding builds each message directly and reports no errors, while decoding spaces and contracts
 * checks the input and returns an error at the first problem. Decoders take their message as an
 * rvalue and move strings and submessages out of it, so it must not be read afterwards. Box bounds
 * travel as raw little-endian scalars in the space's dtype, which is why dtype and shape are
 * decoded before the bounds. Nested spaces and metadata are handled by recursion, and the
 * functions at the end tell whether a message stays within a given nesting depth.
 */
#include "tovrel/grpc/wire/spaces.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "tovrel/base/try.hpp"
#include "tovrel/proto/pb.hpp"
#include "tovrel/spaces/half.hpp"
#include "tovrel/spaces/validate.hpp"

namespace tovrel::rpc::wire {

// Scalars are copied to and from the wire as they lie in memory, with no byte swap, so a
// big-endian host would produce reversed values.
static_assert(std::endian::native == std::endian::little,
              "the wire codec assumes a little-endian host");

namespace {

using spaces::Bytes;
using spaces::ByteSpan;
using spaces::DType;

// Appends the value's bytes at the old end of the buffer. Going through memcpy means the offset
// need not be aligned for T.
template <class T>
void put_le(Bytes& out, T v) {
  const auto at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &v, sizeof(T));
}

template <class I>
I saturate(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // For 64-bit types the maximum rounds up to a power of two as a double, so
  // `>=` catches exactly the values that do not fit.
  if (t >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  // Only values strictly between the two limits get here, so the cast is defined.
  return static_cast<I>(t);
}

Bytes to_bytes(std::string&& s) { return Bytes(s.begin(), s.end()); }

std::string to_string_bytes(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Bounds of a double-valued Box, encoded in the specification's own dtype.
void put_float_bounds(std::string& out, std::span<const double> values, DType dtype) {
  Bytes buf;
  // Eight bytes is the widest scalar, so the buffer does not grow while encoding.
  buf.reserve(values.size() * 8);
  for (double v : values) encode_float_bound_into(buf, v, dtype);
  out.assign(buf.begin(), buf.end());
}

// The caller has already checked the byte length against a concrete dtype, so the bytes divide
// evenly: 6 bytes of Float16 give three doubles.
std::vector<double> split_float_bounds(const std::string& bytes, DType dtype) {
  const std::size_t width = spaces::element_size(dtype);
  std::vector<double> out;
  out.reserve(bytes.size() / width);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t at = 0; at + width <= bytes.size(); at += width)
    out.push_back(decode_float_bound({p + at, width}, dtype));
  return out;
}

void box_to_proto(const spaces::BoxSpec& box, DType dtype, pb::spaces::BoxSpec& out) {
  // Leaves the bounds case unset, which box_from_proto reads back as a Box without bounds.
  if (!box.bounds) return;
  // Double-valued and typed bounds share the same two message cases, so the message does not say
  // which was used. The receiver chooses by dtype: UniformBounds sent with an Int32 dtype come
  // back as TypedUniformBounds.
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, spaces::UnboundedBounds>) {
          out.set_unbounded(b.flag);
        } else if constexpr (std::is_same_v<B, spaces::UniformBounds>) {
          auto* u = out.mutable_uniform();
          // One-element arrays let a single pair go through the same encoder as the elementwise
          // lists.
          const double lo[] = {b.low}, hi[] = {b.high};
          put_float_bounds(*u->mutable_low(), lo, dtype);
          put_float_bounds(*u->mutable_high(), hi, dtype);
        } else if constexpr (std::is_same_v<B, spaces::ElementwiseBounds>) {
          auto* e = out.mutable_elementwise();
          put_float_bounds(*e->mutable_low(), b.low, dtype);
          put_float_bounds(*e->mutable_high(), b.high, dtype);
        } else if constexpr (std::is_same_v<B, spaces::TypedUniformBounds>) {
          // Typed bounds are already encoded scalars and are copied as they are; their length is
          // not compared with the dtype here, only when they are decoded.
          auto* u = out.mutable_uniform();
          *u->mutable_low() = to_string_bytes(b.low);
          *u->mutable_high() = to_string_bytes(b.high);
        } else {
          auto* e = out.mutable_elementwise();
          *e->mutable_low() = to_string_bytes(b.low);
          *e->mutable_high() = to_string_bytes(b.high);
        }
      },
      *box.bounds);
}

// Float dtypes yield bounds held as doubles, all others keep their raw bytes. Lengths are checked
// before any byte is read, since decode_float_bound does no checking itself.
WireResult<spaces::BoxSpec> box_from_proto(pb::spaces::BoxSpec&& msg, DType dtype,
                                           const spaces::Shape& shape) {
  spaces::BoxSpec box;
  switch (msg.bounds_case()) {
    case pb::spaces::BoxSpec::kUnbounded:
      box.bounds = spaces::UnboundedBounds{msg.unbounded()};
      break;
    case pb::spaces::BoxSpec::kUniform: {
      auto& u = *msg.mutable_uniform();
      // A uniform bound is one scalar per side whatever the shape, hence the count of 1.
      if (auto ok = validate_bound_byte_lengths(u.low().size(), u.high().size(), 1, dtype); !ok)
        return tl::unexpected(std::move(ok.error()));
      if (spaces::is_float(dtype)) {
        const auto* lo = reinterpret_cast<const std::uint8_t*>(u.low().data());
        const auto* hi = reinterpret_cast<const std::uint8_t*>(u.high().data());
        const std::size_t w = spaces::element_size(dtype);
        box.bounds = spaces::UniformBounds{decode_float_bound({lo, w}, dtype),
                                           decode_float_bound({hi, w}, dtype)};
      } else {
        // Integer bounds stay as bytes because a double cannot hold every 64-bit integer; 2^53 +
        // 1, for instance, would be changed.
        box.bounds = spaces::TypedUniformBounds{to_bytes(std::move(*u.mutable_low())),
                                                to_bytes(std::move(*u.mutable_high()))};
      }
      break;
    }
    case pb::spaces::BoxSpec::kElementwise: {
      auto& e = *msg.mutable_elementwise();
      // The shape sets how many scalars each side must carry. Shape {2, 3} with Float32 needs 6 *
      // 4 = 24 bytes for low and the same for high.
      auto count = TOVREL_TRY(checked_box_shape_numel(shape));
      if (auto ok = validate_bound_byte_lengths(e.low().size(), e.high().size(), count, dtype); !ok)
        return tl::unexpected(std::move(ok.error()));
      if (spaces::is_float(dtype)) {
        box.bounds = spaces::ElementwiseBounds{split_float_bounds(e.low(), dtype),
                                               split_float_bounds(e.high(), dtype)};
      } else {
        box.bounds = spaces::TypedElementwiseBounds{to_bytes(std::move(*e.mutable_low())),
                                                    to_bytes(std::move(*e.mutable_high()))};
      }
      break;
    }
    case pb::spaces::BoxSpec::BOUNDS_NOT_SET:
      break;
  }
  return box;
}

}  // namespace

// Appends one bound in the width of its dtype. Integer dtypes saturate rather than wrap, so an
// infinite bound becomes the largest or smallest value of the type.
void encode_float_bound_into(Bytes& out, double v, DType dtype) {
  switch (dtype) {
    case DType::Bool:
      out.push_back(v != 0.0 ? 1 : 0);
      break;  // NaN != 0 holds
    case DType::Uint8:
      put_le(out, saturate<std::uint8_t>(v));
      break;
    case DType::Int8:
      put_le(out, saturate<std::int8_t>(v));
      break;
    case DType::Uint16:
      put_le(out, saturate<std::uint16_t>(v));
      break;
    case DType::Int16:
      put_le(out, saturate<std::int16_t>(v));
      break;
    case DType::Uint32:
      put_le(out, saturate<std::uint32_t>(v));
      break;
    case DType::Int32:
      put_le(out, saturate<std::int32_t>(v));
      break;
    case DType::Uint64:
      put_le(out, saturate<std::uint64_t>(v));
      break;
    case DType::Int64:
      put_le(out, saturate<std::int64_t>(v));
      break;
    case DType::Float16:
      put_le(out, spaces::f64_to_f16_bits(v));
      break;
    case DType::Float32:
      put_le(out, static_cast<float>(v));
      break;
    case DType::Float64:
    // An unspecified dtype is written as an 8-byte double; validate_bound_byte_lengths refuses
    // such bounds when they are read back.
    case DType::Unspecified:
      put_le(out, v);
      break;
  }
}

Bytes encode_float_bound(double v, DType dtype) {
  Bytes out;
  encode_float_bound_into(out, v, dtype);
  return out;
}

// The span must hold at least the width of the dtype. Everything but Float16 and Float32 is read
// as an 8-byte double, so integer dtypes must not be passed here.
double decode_float_bound(ByteSpan bytes, DType dtype) {
  switch (dtype) {
    case DType::Float16: {
      std::uint16_t bits;
      // The bytes come from inside a string at any offset, so they are copied out rather than read
      // through a cast pointer.
      std::memcpy(&bits, bytes.data(), 2);
      return spaces::f16_bits_to_f64(bits);
    }
    case DType::Float32: {
      float f;
      std::memcpy(&f, bytes.data(), 4);
      return static_cast<double>(f);
    }
    default: {
      double d;
      std::memcpy(&d, bytes.data(), 8);
      return d;
    }
  }
}

// Both sides must be exactly count * width bytes long; a longer side is refused just as a shorter
// one is.
WireResult<void> validate_bound_byte_lengths(std::size_t low_len, std::size_t high_len,
                                             std::uint64_t count, DType dtype) {
  if (dtype == DType::Unspecified)
    return tl::unexpected(decode_error("Box bounds require a concrete dtype"));
  const std::uint64_t width = spaces::element_size(dtype);
  std::uint64_t expected = 0;
  // A large count could wrap to a small expected length and match a short payload: 2^61 scalars of
  // 8 bytes come to 2^64, which wraps to 0.
  if (__builtin_mul_overflow(count, width, &expected))
    return tl::unexpected(decode_error("Box bounds byte length overflowed"));
  const std::pair<const char*, std::size_t> sides[] = {{"low", low_len}, {"high", high_len}};
  for (const auto& [name, len] : sides) {
    if (len != expected)
      return tl::unexpected(decode_error(
          fmt::format("Box bounds `{}` carries {} bytes; expected {} ({} {} scalar(s))", name, len,
                      expected, count, spaces::dtype_debug_name(dtype))));
  }
  return {};
}

// Multiplies the dimensions into an element count, so {4, 84, 84} gives 28224. An empty shape is
// an error here and is not taken as a single scalar.
WireResult<std::uint64_t> checked_box_shape_numel(std::span<const std::int64_t> shape) {
  if (shape.empty())
    return tl::unexpected(decode_error("typed elementwise Box bounds require a non-empty shape"));
  std::uint64_t n = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // Must come before the cast to unsigned below, where -1 would turn into a huge positive
    // dimension.
    if (shape[i] <= 0)
      return tl::unexpected(
          decode_error(fmt::format("typed elementwise Box bounds shape[{}] must be > 0", i)));
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(shape[i]), &n))
      return tl::unexpected(decode_error("typed elementwise Box bounds shape product overflowed"));
  }
  return n;
}

// Does not validate the spec; validation happens in space_spec_from_proto on the receiving side.
pb::spaces::SpaceSpec space_spec_to_proto(const spaces::SpaceSpec& spec) {
  pb::spaces::SpaceSpec out;
  out.mutable_shape()->Add(spec.shape.begin(), spec.shape.end());
  // Cast by number, as in the decoder, so both enums must keep the same numbering.
  out.set_dtype(static_cast<pb::spaces::DType>(spec.dtype));
  // Shape and dtype are still sent when the spec has no kind.
  if (!spec.kind) return out;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, spaces::BoxSpec>) {
          box_to_proto(k, spec.dtype, *out.mutable_box());
        } else if constexpr (std::is_same_v<K, spaces::DiscreteSpec>) {
          auto* d = out.mutable_discrete();
          d->set_n(k.n);
          d->set_start(k.start);
        } else if constexpr (std::is_same_v<K, spaces::MultiBinarySpec>) {
          // Calling the accessor is enough to select this case; there is nothing to fill in.
          out.mutable_multi_binary();
        } else if constexpr (std::is_same_v<K, spaces::MultiDiscreteSpec>) {
          out.mutable_multi_discrete()->mutable_nvec()->Add(k.nvec.begin(), k.nvec.end());
        } else if constexpr (std::is_same_v<K, spaces::TextSpec>) {
          auto* t = out.mutable_text();
          t->set_min_length(k.min_length);
          t->set_max_length(k.max_length);
          t->set_charset(k.charset);
        } else if constexpr (std::is_same_v<K, spaces::DictSpec>) {
          auto* d = out.mutable_dict();
          // Keys and child spaces go out as two separate lists, so position is what links a key to
          // its space and the order of both must be kept.
          for (const auto& key : k.keys) d->add_keys(key);
          for (const auto& child : k.spaces) *d->add_spaces() = space_spec_to_proto(child);
        } else {
          auto* t = out.mutable_tuple();
          for (const auto& child : k.spaces) *t->add_spaces() = space_spec_to_proto(child);
        }
      },
      *spec.kind);
  return out;
}

// Rebuilds a spec from the bottom up: the children of a Dict or Tuple are decoded and validated by
// their own calls before the parent is validated.
WireResult<spaces::SpaceSpec> space_spec_from_proto(pb::spaces::SpaceSpec&& msg) {
  const int code = static_cast<int>(msg.dtype());
  // The number is checked before the cast, as the message may carry one that has no enumerator.
  // Float64 serves as the highest known code, so a dtype numbered above it would be refused until
  // this bound is changed.
  if (code < 0 || code > static_cast<int>(DType::Float64))
    return tl::unexpected(decode_error(fmt::format("unknown proto dtype value: {}", code)));

  spaces::SpaceSpec spec;
  spec.dtype = static_cast<DType>(code);
  spec.shape.assign(msg.shape().begin(), msg.shape().end());

  // Shared by Dict and Tuple. The first child that fails ends the loop, and its error becomes the
  // error of the whole tree.
  auto children = [](auto* list) -> WireResult<std::vector<spaces::SpaceSpec>> {
    std::vector<spaces::SpaceSpec> out;
    out.reserve(static_cast<std::size_t>(list->size()));
    for (auto& child : *list) {
      auto c = TOVREL_TRY(space_spec_from_proto(std::move(child)));
      out.push_back(std::move(c));
    }
    return out;
  };

  switch (msg.spec_case()) {
    case pb::spaces::SpaceSpec::kBox: {
      auto box = TOVREL_TRY(box_from_proto(std::move(*msg.mutable_box()), spec.dtype, spec.shape));
      spec.kind = std::move(box);
      break;
    }
    case pb::spaces::SpaceSpec::kDiscrete:
      spec.kind = spaces::DiscreteSpec{msg.discrete().n(), msg.discrete().start()};
      break;
    case pb::spaces::SpaceSpec::kMultiBinary:
      spec.kind = spaces::MultiBinarySpec{};
      break;
    case pb::spaces::SpaceSpec::kMultiDiscrete:
      spec.kind = spaces::MultiDiscreteSpec{
          {msg.multi_discrete().nvec().begin(), msg.multi_discrete().nvec().end()}};
      break;
    case pb::spaces::SpaceSpec::kText: {
      auto& t = *msg.mutable_text();
      spec.kind = spaces::TextSpec{t.min_length(), t.max_length(), std::move(*t.mutable_charset())};
      break;
    }
    case pb::spaces::SpaceSpec::kDict: {
      auto& d = *msg.mutable_dict();
      spaces::DictSpec dict;
      dict.keys.reserve(static_cast<std::size_t>(d.keys_size()));
      for (auto& key : *d.mutable_keys()) dict.keys.push_back(std::move(key));
      auto kids = TOVREL_TRY(children(d.mutable_spaces()));
      dict.spaces = std::move(kids);
      spec.kind = std::move(dict);
      break;
    }
    case pb::spaces::SpaceSpec::kTuple: {
      auto kids = TOVREL_TRY(children(msg.mutable_tuple()->mutable_spaces()));
      spec.kind = spaces::TupleSpec{std::move(kids)};
      break;
    }
    case pb::spaces::SpaceSpec::SPEC_NOT_SET:
      break;
  }

  // Runs once the kind is in place, for specs without a kind as well, so no spec is returned that
  // failed validation.
  if (auto ok = spaces::validate_space(spec); !ok)
    return tl::unexpected(decode_error(ok.error().to_string()));
  return spec;
}

// An empty value sets no kind, and meta_value_from_proto turns an unset kind back into none.
// Integers and floating-point numbers use separate cases, so 1 and 1.0 keep their types over a
// round trip.
pb::spaces::MetaValue meta_value_to_proto(const spaces::MetaValue& value) {
  pb::spaces::MetaValue out;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
        } else if constexpr (std::is_same_v<V, bool>) {
          out.set_bool_(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          out.set_integer(v);
        } else if constexpr (std::is_same_v<V, double>) {
          out.set_number(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out.set_text(v);
        } else if constexpr (std::is_same_v<V, spaces::Bytes>) {
          out.set_bytes(to_string_bytes(v));
        } else if constexpr (std::is_same_v<V, spaces::MetaList>) {
          auto* items = out.mutable_list()->mutable_items();
          items->Reserve(static_cast<int>(v.size()));
          for (const auto& item : v) *items->Add() = meta_value_to_proto(item);
        } else {
          *out.mutable_map() = meta_map_to_proto(v);
        }
      },
      value.value);
  return out;
}

// Has no error path, and recurses once per level of lists and maps. Callers that need a depth
// limit have to apply it beforehand, for example with meta_map_fits.
spaces::MetaValue meta_value_from_proto(pb::spaces::MetaValue&& msg) {
  switch (msg.kind_case()) {
    case pb::spaces::MetaValue::kBool:
      return spaces::MetaValue::boolean(msg.bool_());
    case pb::spaces::MetaValue::kInteger:
      return spaces::MetaValue::integer(msg.integer());
    case pb::spaces::MetaValue::kNumber:
      return spaces::MetaValue::number(msg.number());
    case pb::spaces::MetaValue::kText:
      return spaces::MetaValue::text(std::move(*msg.mutable_text()));
    case pb::spaces::MetaValue::kBytes:
      return spaces::MetaValue::bytes(to_bytes(std::move(*msg.mutable_bytes())));
    case pb::spaces::MetaValue::kList: {
      spaces::MetaList list;
      auto* items = msg.mutable_list()->mutable_items();
      list.reserve(static_cast<std::size_t>(items->size()));
      for (auto& item : *items) list.push_back(meta_value_from_proto(std::move(item)));
      return spaces::MetaValue::list(std::move(list));
    }
    case pb::spaces::MetaValue::kMap:
      return spaces::MetaValue::map(meta_map_from_proto(std::move(*msg.mutable_map())));
    case pb::spaces::MetaValue::KIND_NOT_SET:
      break;
  }
  return spaces::MetaValue::none();
}

pb::spaces::MetaMap meta_map_to_proto(const spaces::MetaMap& map) {
  pb::spaces::MetaMap out;
  auto& entries = *out.mutable_entries();
  for (const auto& [key, value] : map) entries[key] = meta_value_to_proto(value);
  return out;
}

spaces::MetaMap meta_map_from_proto(pb::spaces::MetaMap&& msg) {
  spaces::MetaMap out;
  // The key is const inside the map and is copied; only the value can be moved.
  for (auto& [key, value] : *msg.mutable_entries())
    out.emplace(key, meta_value_from_proto(std::move(value)));
  return out;
}

// Carries the id, spaces and metadata only; the number of environments, render mode and autoreset
// mode are added by env_contract_to_proto.
pb::core::EnvSpec env_spec_to_proto(const spaces::EnvContract& contract) {
  pb::core::EnvSpec out;
  out.set_id(contract.id);
  if (contract.action_space)
    *out.mutable_action_space() = space_spec_to_proto(*contract.action_space);
  if (contract.observation_space)
    *out.mutable_observation_space() = space_spec_to_proto(*contract.observation_space);
  // Assigning the submessage marks it present even for an empty map, so empty metadata stays
  // distinct from none.
  if (contract.metadata) *out.mutable_metadata() = meta_map_to_proto(*contract.metadata);
  return out;
}

WireResult<spaces::EnvContract> env_spec_from_proto(pb::core::EnvSpec&& msg) {
  spaces::EnvContract out;
  // These three are not part of EnvSpec and get fixed values here; env_contract_from_proto
  // overwrites them after this call.
  out.num_envs = 0;
  out.render_mode.clear();
  out.autoreset_mode = spaces::AutoresetMode::Disabled;
  if (msg.has_action_space()) {
    auto a = TOVREL_TRY(space_spec_from_proto(std::move(*msg.mutable_action_space())));
    out.action_space = std::move(a);
  }
  if (msg.has_observation_space()) {
    auto o = TOVREL_TRY(space_spec_from_proto(std::move(*msg.mutable_observation_space())));
    out.observation_space = std::move(o);
  }
  if (msg.has_metadata()) out.metadata = meta_map_from_proto(std::move(*msg.mutable_metadata()));
  out.id = std::move(*msg.mutable_id());
  return out;
}

pb::core::EnvContract env_contract_to_proto(const spaces::EnvContract& contract) {
  pb::core::EnvContract out;
  *out.mutable_spec() = env_spec_to_proto(contract);
  out.set_num_envs(contract.num_envs);
  out.set_render_mode(contract.render_mode);
  out.set_autoreset_mode(static_cast<pb::core::AutoresetMode>(contract.autoreset_mode));
  return out;
}

// The autoreset mode is checked first, so a bad mode is reported before any space is decoded.
WireResult<spaces::EnvContract> env_contract_from_proto(pb::core::EnvContract&& msg) {
  auto mode = spaces::autoreset_mode_from_wire(static_cast<std::int32_t>(msg.autoreset_mode()));
  if (!mode) return tl::unexpected(decode_error(mode.error().to_string()));
  // A missing spec is not an error: it decodes like an empty one, giving an empty id and no spaces
  // or metadata.
  auto contract = msg.has_spec() ? env_spec_from_proto(std::move(*msg.mutable_spec()))
                                 : env_spec_from_proto({});
  if (!contract) return tl::unexpected(std::move(contract.error()));
  // Set after the spec is decoded, since env_spec_from_proto resets these fields.
  contract->num_envs = msg.num_envs();
  contract->render_mode = std::move(*msg.mutable_render_mode());
  contract->autoreset_mode = *mode;
  return contract;
}

namespace {

// Declared ahead because values and lists call each other.
bool meta_list_fits(const pb::spaces::MetaList& list, int levels);

// A value takes one level itself and passes the rest to the map or list in it; a plain value needs
// just one.
bool meta_value_fits(const pb::spaces::MetaValue& value, int levels) {
  if (levels < 1) return false;
  if (value.has_map()) return meta_map_fits(value.map(), levels - 1);
  if (value.has_list()) return meta_list_fits(value.list(), levels - 1);
  return true;
}

bool meta_list_fits(const pb::spaces::MetaList& list, int levels) {
  if (levels < 1) return false;
  for (const auto& item : list.items())
    if (!meta_value_fits(item, levels - 1)) return false;
  return true;
}

}  // namespace

// Tells whether the map nests within the given number of message levels, without serialising it.
// An empty map needs 1. For {"a": {"b": 1}} the calls receive L, L-2, L-3 and L-5, and the last
// must be at least 1, so L must be 6 or more.
bool meta_map_fits(const pb::spaces::MetaMap& map, int levels) {
  if (levels < 1) return false;
  for (const auto& [key, value] : map.entries())
    if (!meta_value_fits(value, levels - 2)) return false;
  return true;
}

// Answers by trial: serialises the message and parses the bytes again under the given recursion
// limit. This works for any message type but costs a full copy and parse.
bool reads_back_within(const google::protobuf::MessageLite& message, int levels) {
  const std::string bytes = message.SerializeAsString();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetRecursionLimit(levels);
  // Creates an empty message of the same concrete type, owned here and freed on return.
  const std::unique_ptr<google::protobuf::MessageLite> parsed(message.New());
  // Parsing can stop early at an end tag and still report success, so the stream must also confirm
  // that the message ended properly.
  return parsed->MergeFromCodedStream(&in) && in.ConsumedEntireMessage();
}

}  // namespace tovrel::rpc::wire
