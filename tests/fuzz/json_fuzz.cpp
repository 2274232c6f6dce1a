// The one JSON reader (tovrel/base/json_reader.hpp) as the command tool uses it, against
// nlohmann-json's strict parser: what one accepts the other must accept (but for nesting
// deeper than the reader's limit and numbers beyond a double), and the tool's compact output
// reads back as the same document.
#include <nlohmann/json.hpp>

#include "tovrel/base/json_reader.hpp"
#include "tovrel/cli/json.hpp"

#include "fuzz_util.hpp"

namespace {

// The deepest nesting of arrays and objects outside strings, for text nlohmann accepts.
int nesting(std::string_view s) {
  int depth = 0, most = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      most = std::max(most, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovrel_fuzz::check;
  const std::string_view in = tovrel_fuzz::text(data, size);
  const auto ours = tovrel::cli::json::parse(in);
  // nlohmann-json takes a NUL byte for the end of the text: no comparison past one.
  const bool comparable = in.find('\0') == std::string_view::npos;
  const bool theirs = comparable && nlohmann::json::accept(in);
  if (ours) {
    check(theirs || !comparable, "the reader accepts text a strict parser refuses", in);
    const nlohmann::json doc = tovrel::cli::json::to_json(*ours);
    const std::string compact = tovrel::cli::json::compact(doc);
    const auto again = tovrel::cli::json::parse(compact);
    check(again.has_value(), "compact output does not read back", compact);
    check(tovrel::cli::json::to_json(*again) == doc, "compact output reads back different",
          compact);
    (void)tovrel::cli::json::pretty(doc);
    (void)tovrel::cli::json::describe(*ours);
  } else if (theirs && nesting(in) <= tovrel::base::JsonReader::kMaxDepth) {
    const std::string message = ours.error().full_text();
    check(message.find("number out of range") != std::string::npos,
          "the reader refuses text a strict parser accepts", message);
  }
  return 0;
}
