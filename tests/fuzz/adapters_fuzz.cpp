// The adapters' readers of outside bytes: a model's specification document, an
// environment's tags document, and picture bytes (PNG and JPEG). The first byte picks one.
// A document that reads writes back to text that reads as the same document.
#include "tovrel/adapters/apply/image_codec.hpp"
#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/model_spec.hpp"

#include "fuzz_util.hpp"

using tovrel_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = tovrel_fuzz::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto spec = tovrel::adapters::read_model_spec(in)) {
        const std::string out = tovrel::adapters::write_model_spec(*spec);
        auto again = tovrel::adapters::read_model_spec(out);
        check(again.has_value(), "a written model specification does not read back", out);
        check(*again == *spec, "a written model specification reads back different", out);
      }
      break;
    case 1:
      if (auto tags = tovrel::adapters::read_env_tags(in)) {
        const std::string out = tovrel::adapters::write_env_tags(*tags);
        auto again = tovrel::adapters::read_env_tags(out);
        check(again.has_value(), "written environment tags do not read back", out);
        check(*again == *tags, "written environment tags read back different", out);
      }
      break;
    default:
      (void)tovrel::adapters::decode_image({data + 1, size - 1});
  }
  return 0;
}
