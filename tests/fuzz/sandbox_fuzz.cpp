// The sandbox's readers of outside text: environment sources ("gym://…", "hf://…"), git's
// ls-remote output, and the docker tool's output (container state, published port, container
// id, the listing of sandbox containers, logs). The first byte picks one.
#include "tovrel/sandbox/docker.hpp"
#include "tovrel/sandbox/hub.hpp"
#include "tovrel/sandbox/source.hpp"
#include "tovrel/sandbox/spec.hpp"

#include "fuzz_util.hpp"

namespace sb = tovrel::sandbox;
using tovrel_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = tovrel_fuzz::text(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      if (auto source = sb::EnvironmentSourceRef::parse(in)) {
        // What a source prints reads back as the same source.
        const std::string printed = source->to_string();
        auto again = sb::EnvironmentSourceRef::parse(printed);
        check(again.has_value() && *again == *source, "a source's text reads back different",
              printed);
        if (const auto* hf = source->hugging_face()) {
          (void)sb::hub_repo_url(hf->repo);
          if (hf->revision) (void)sb::is_pinned_revision(*hf->revision);
        }
      }
      break;
    case 1: {
      const auto [name, output] = tovrel_fuzz::split(in, '\n');
      (void)sb::parse_ls_remote_unique(output, name);
      break;
    }
    case 2:
      if (auto state = sb::docker::parse_container_state(in)) (void)state->summary();
      break;
    case 3:
      (void)sb::docker::parse_published_port(in);
      break;
    case 4:
      (void)sb::docker::parse_container_id(in);
      break;
    case 5:
      (void)sb::docker::parse_owned_containers(in);
      break;
    case 6:
      (void)sb::docker::logs_section(in);
      break;
    default:
      (void)sb::sanitize_slug(in);
      (void)sb::parse_vectorization_mode(in);
  }
  return 0;
}
