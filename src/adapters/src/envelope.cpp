/*
 * Builds the JSON text of a describe envelope for an environment or a model out of a blob of named
 * pieces. build_describe_envelope checks the size, kind and timestamp, has read_pieces parse the
 * blob, refuses pieces that belong to the other kind and writes the rest in a fixed order. The
 * blob may be an object or a list, and both fill the same array of slots indexed by Piece.
 */
#include "tovrel/adapters/envelope.hpp"

#include <array>

#include <fmt/format.h>

#include "tovrel/adapters/json.hpp"

#include "msg.hpp"
#include "text_reader.hpp"

namespace tovrel::adapters {

namespace {

using detail::TextReader;

// The pieces, in the order of the record (and of its array form).
enum Piece : std::size_t {
  Target,
  EnvSpec,
  EnvTags,
  EnvContracts,
  ModelSpec,
  Corners,
  NativeChunk,
  Params,
  Variants,
  Runtime,
  kPieceCount
};
// Indexed by Piece, so both orders must agree. A new piece also has to be added to unknown_piece
// and to the length messages that say 10, and it shifts the places of the list form if put
// anywhere but last.
constexpr std::array<std::string_view, kPieceCount> kPieceNames = {
    "target",  "env_spec",     "env_tags", "env_contracts", "model_spec",
    "corners", "native_chunk", "params",   "variants",      "runtime"};

using Pieces = std::array<std::optional<Json>, kPieceCount>;

tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected(Error{kind, std::move(message)});
}

std::string unknown_piece(std::string_view key) {
  return detail::unknown_field(
      key, {kPieceNames[0], kPieceNames[1], kPieceNames[2], kPieceNames[3], kPieceNames[4],
            kPieceNames[5], kPieceNames[6], kPieceNames[7], kPieceNames[8], kPieceNames[9]});
}

Result<void> read_piece(TextReader& r, std::optional<Json>& slot) {
  auto v = TOVREL_TRY(r.read_value());
  // A null leaves the slot empty, so from here on a null piece and an absent one are the same.
  if (!v.is_null()) slot = gathered(std::move(v));
  return {};
}

Result<Pieces> read_pieces(std::string_view text) {
  TextReader r(text);
  Pieces pieces;
  const char c = r.peek();
  if (c == '{') {
    TOVREL_TRY(r.begin_object());
    std::array<bool, kPieceCount> seen{};
    bool first = true;
    for (;;) {
      // Three results are possible: an error, an empty optional at the end of the object, or the
      // next key.
      auto key = r.next_key(first);
      if (!key) return tl::unexpected(std::move(key.error()));
      if (!*key) break;
      const std::string& k = **key;
      std::size_t at = kPieceCount;
      for (std::size_t i = 0; i < kPieceCount; ++i)
        if (kPieceNames[i] == k) at = i;
      if (at == kPieceCount) return tl::unexpected(r.fail_at({PathSeg{k}}, unknown_piece(k)));
      // A separate array is needed because a null piece leaves its slot empty:
      // {"params":null,"params":1} is still a duplicate.
      if (seen[at]) return tl::unexpected(r.fail_at({}, detail::duplicate_field(k)));
      seen[at] = true;
      r.push_key(k);
      auto res = read_piece(r, pieces[at]);
      // Done before the result is looked at, so that push and pop stay balanced on failure as
      // well.
      r.pop();
      if (!res) return tl::unexpected(std::move(res.error()));
    }
  } else if (c == '[') {
    // The record's array form: the ten pieces in order.
    TOVREL_TRY(r.begin_array());
    bool first = true;
    std::size_t n = 0;
    for (;; ++n) {
      auto more = TOVREL_TRY(r.next_element(first));
      if (!more) break;
      if (n >= kPieceCount) {
        // Count the rest for the message.
        TOVREL_TRY(r.read_value());
        continue;
      }
      r.push_index(n);
      auto res = read_piece(r, pieces[n]);
      r.pop();
      if (!res) return tl::unexpected(std::move(res.error()));
    }
    if (n < kPieceCount)
      return tl::unexpected(
          r.fail_at({}, detail::invalid_length(n, "struct Pieces with 10 elements")));
    if (n > kPieceCount)
      return tl::unexpected(r.fail_at({}, detail::invalid_length(n, "10 elements in sequence")));
  } else {
    // The value is read in full first, so broken JSON is reported as such and not as a wrong type.
    auto v = TOVREL_TRY(r.read_value());
    return tl::unexpected(r.fail_at({}, detail::invalid_type(v, "struct Pieces")));
  }
  TOVREL_TRY(r.finish());
  return pieces;
}

bool digits(std::string_view t, std::size_t from, std::size_t to) {
  // Covers from up to but not including to. A position past the end counts as a mismatch, so
  // callers need not check the length beforehand.
  for (std::size_t i = from; i < to; ++i)
    if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
  return true;
}

}  // namespace

bool is_rfc3339_shape(std::string_view t) {
  // Tests the form only, not the calendar: month 13 passes. The shortest form has 19 characters up
  // to the seconds plus a Z, which is where 20 comes from, and it also makes the read at position
  // 19 below valid.
  if (t.size() < 20 || t.size() > 64) return false;
  if (!digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 7) || t[7] != '-' || !digits(t, 8, 10) ||
      t[10] != 'T' || !digits(t, 11, 13) || t[13] != ':' || !digits(t, 14, 16) || t[16] != ':' ||
      !digits(t, 17, 19))
    return false;
  std::size_t i = 19;
  if (t[i] == '.') {
    const std::size_t start = ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == start) return false;
  }
  // A fraction can run to the end of the text, leaving no zone to look at.
  if (i >= t.size()) return false;
  if (t[i] == 'Z') return i + 1 == t.size();
  if (t[i] != '+' && t[i] != '-') return false;
  // An offset is exactly six characters, such as +05:30. Without a fraction i is 19, so the whole
  // text must be 25 long.
  return t.size() == i + 6 && digits(t, i + 1, i + 3) && t[i + 3] == ':' && digits(t, i + 4, i + 6);
}

Result<std::string> build_describe_envelope(std::string_view kind_text, std::string_view text,
                                            const std::optional<std::string>& generated_at) {
  // Tested before anything else, so an oversized blob is never parsed.
  if (text.size() > kMaxPiecesBytes)
    return fail(ErrorKind::BlobTooLarge,
                fmt::format("pieces blob is {} bytes, over the {}-byte limit", text.size(),
                            kMaxPiecesBytes));
  EnvelopeKind kind;
  if (kind_text == "env")
    kind = EnvelopeKind::Env;
  else if (kind_text == "model")
    kind = EnvelopeKind::Model;
  else
    return fail(
        ErrorKind::UnknownKind,
        fmt::format("unknown kind {}; expected \"env\" or \"model\"", debug_quote(kind_text)));
  if (generated_at && !is_rfc3339_shape(*generated_at))
    return fail(ErrorKind::BadGeneratedAt,
                fmt::format("generated_at must be an RFC-3339 timestamp, got {}",
                            debug_quote(*generated_at)));
  auto read = read_pieces(text);
  if (!read)
    return fail(ErrorKind::Parse, fmt::format("could not parse pieces: {}", read.error().message));
  const Pieces& p = *read;

  const bool env = kind == EnvelopeKind::Env;
  const auto refused = env ? std::array<Piece, 3>{ModelSpec, Corners, NativeChunk}
                           : std::array<Piece, 3>{EnvSpec, EnvTags, EnvContracts};
  // Looks at filled slots only, so {"model_spec":null} passes on an env envelope.
  for (Piece piece : refused)
    if (p[piece])
      return fail(ErrorKind::NotAllowed, fmt::format("{} is not allowed on a {} envelope",
                                                     kPieceNames[piece], env ? "Env" : "Model"));

  // kind_text can go in without escaping because it is known by now to be env or model. The
  // doubled brace is how fmt writes a single one.
  std::string out =
      fmt::format("{{\"schema_version\":{},\"kind\":\"{}\"", kDescribeSchemaVersion, kind_text);
  if (generated_at) {
    out += ",\"generated_at\":";
    write_json_string(out, *generated_at);
  }
  // With always set, an empty slot is written as null, so the two main env pieces and the model
  // spec appear even when not supplied; other empty slots leave no key.
  auto put = [&](Piece piece, bool always) {
    if (!p[piece] && !always) return;
    out += ",\"";
    out += kPieceNames[piece];
    out += "\":";
    if (p[piece])
      write_json(out, *p[piece]);
    else
      out += "null";
  };
  put(Target, false);
  if (env) {
    put(EnvSpec, true);
    put(EnvTags, true);
    put(EnvContracts, false);
  } else {
    put(ModelSpec, true);
    put(Corners, false);
    put(NativeChunk, false);
  }
  put(Params, false);
  put(Variants, false);
  put(Runtime, false);
  out += '}';
  return out;
}

}  // namespace tovrel::adapters
