#pragma once
// Generic JSON values of the adapter documents, the failure record of a
// document reading, and the text forms of numbers and quoted texts that the
// documents' messages and canonical writers use.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/error.hpp"
#include "tovrel/base/json.hpp"
#include "tovrel/base/text.hpp"

namespace tovrel::adapters {

// The JSON value of the documents (`tovrel/base/json.hpp`). Values kept from a document are
// "gathered": keys unique and sorted by byte order at every level (a repeated key kept its
// last value). Objects still being read from the text keep document order and repeats, so
// that readers which must refuse a repeated key can see it.
using base::Json;
using base::JsonArray;
using base::JsonObject;

// Debug quoting of messages (`tovrel/base/text.hpp`).
using base::debug_quote;

// Reads one JSON text (objects in document order, repeated keys kept); only
// whitespace may follow the value. Failures carry the path and position.
Result<Json> parse_json(std::string_view text);

// Sorts the keys of every object (byte order) and keeps the last value of a
// repeated key, at every level.
Json gathered(Json value);

// Compact JSON text of a value: objects in their entry order, strings escaped
// as write_json_string does, numbers as json_float_text / decimal integers.
void write_json(std::string& out, const Json& value);
std::string to_json_text(const Json& value);

// A JSON string literal: quotation mark, reverse solidus and the control
// characters below 0x20 are escaped (\b \f \n \r \t, the others as \u00XX with
// lower-case hex digits); every other byte is written as itself.
void write_json_string(std::string& out, std::string_view s);

// How the writers write a 64-bit float: the shortest digits that read back to
// the same value; fixed notation while the decimal point falls between 5 places
// before the first digit and 16 digits after it, a whole value keeping ".0"
// (100.0, 0.0001, 0.00001); otherwise exponent form without a plus sign
// (1e16, 1.5e-7, 1e-6). Negative zero is written "-0.0".
// Callers never pass a non-finite value (documents cannot hold one).
std::string json_float_text(double d);

// Plain float text of messages: shortest round trip, never an exponent, no
// fraction when whole (3.0 -> "3", 1e2 -> "100", -0.0 -> "-0"). Non-finite
// values print "inf", "-inf" and "NaN".
std::string float_plain(double d);

// Debug float text of messages: as the plain text but a whole value keeps one
// fractional digit (3.0); a magnitude of at least 1e16, or non-zero and below
// 0.0001, is written in exponent form (1e-5, 1e16, 1.5e-7).
std::string float_debug(double d);

// The optional-text debug form of messages: Some("text") or None.
std::string debug_opt(const std::string* s);

}  // namespace tovrel::adapters
