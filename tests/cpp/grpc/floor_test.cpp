// The session edition floor across environment, model and this runtime.
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/grpc/floor.hpp"

namespace {

using namespace tovrel::rpc;
using Strings = std::vector<std::string>;

// Checks how a session's workflow edition is settled from the editions the env and the model offer
// and the one this runtime lists. On success env_floor yields the edition the session runs at and
// the one env and model would share without the runtime; on failure it yields an error quoting the
// three lists. When the two editions differ, the optional callback receives a warning. Messages
// are compared in full, so a change to wording, quoting or cut-offs must be made here too.
TEST(EnvFloor, Cases) {
  struct Case {
    Strings env, model;
    // In the second row both sides offer rc.10 and 2026.07 in opposite order: session is rc.10,
    // env_model is 2026.07, so list order does not decide.
    std::string session, env_model;  // empty session: no floor
    int warnings;
  } cases[] = {
      {{"2026.06-0.1.0-rc.10"},
       {"2026.06-0.1.0-rc.10"},
       "2026.06-0.1.0-rc.10",
       "2026.06-0.1.0-rc.10",
       0},
      {{"2026.06-0.1.0-rc.10", "2026.07"},
       {"2026.07", "2026.06-0.1.0-rc.10"},
       "2026.06-0.1.0-rc.10",
       "2026.07",
       1},
      {{" 2026.06-0.1.0-rc.10 "},
       {"2026.06-0.1.0-rc.10", "2026.06-0.1.0-rc.10-x"},
       "2026.06-0.1.0-rc.10",
       "2026.06-0.1.0-rc.10",
       0},
      {{}, {"2026.06-0.1.0-rc.10"}, "", "", 0},
      {{"2026.07"}, {"2026.07"}, "", "", 0},
  };
  for (const auto& c : cases) {
    std::vector<FloorWarning> seen;
    auto floor = env_floor(c.env, c.model, [&](const FloorWarning& w) { seen.push_back(w); });
    // Rows without a floor have either an empty env list or only 2026.07, which this runtime
    // lacks. They stop here because there is no value to dereference below.
    if (c.session.empty()) {
      EXPECT_FALSE(floor);
      continue;
    }
    ASSERT_TRUE(floor) << floor.error().to_string();
    EXPECT_EQ(floor->session, c.session);
    EXPECT_EQ(floor->env_model, c.env_model);
    // Fatal on a mismatch, since seen[0] is read next.
    ASSERT_EQ(static_cast<int>(seen.size()), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(seen[0].selected_workflow_edition, c.session);
      EXPECT_EQ(seen[0].desired_workflow_edition, c.env_model);
      EXPECT_EQ(seen[0].message,
                "runtime is the limiting tier: env and model support workflow edition 2026.07 but "
                "this runtime "
                "caps the session to 2026.06-0.1.0-rc.10 \xE2\x80\x94 upgrade the runtime to run "
                "at the newer "
                "edition");
    }
  }
}

// The quote inside a"b must come out escaped, or the quoted entries of the list would run
// together.
TEST(EnvFloor, NoMutualEditionMessage) {
  auto floor = env_floor(Strings{}, Strings{"2026.06-0.1.0-rc.10", "a\"b"});
  ASSERT_FALSE(floor);
  EXPECT_EQ(floor.error().to_string(),
            "protocol error: handshake failed: no mutual workflow edition across env, model, and "
            "runtime: env=[], "
            "model=[\"2026.06-0.1.0-rc.10\", \"a\\\"b\"], runtime=[\"2026.06-0.1.0-rc.10\"]; the "
            "runtime re-frames "
            "env<->model traffic, so a session can only run at an edition all three support");
}

// Peers' lists are listed up to a limit (a hostile peer's million editions
// made an error text the size of its message); this build's own list whole.
TEST(EnvFloor, PeerListsAreCutAtALimit) {
  // Repeated entries are not merged: 16 of the 100000 are printed, leaving 99984 for the tail.
  Strings many(100'000, "x");
  // A single long name has its own limit: 1024 of its 5000 bytes are kept and the full size is
  // stated.
  Strings model{std::string(5000, 'm')};
  auto floor = env_floor(many, model);
  ASSERT_FALSE(floor);
  std::string env_list = "[";
  for (int i = 0; i < 16; ++i) env_list += i ? ", \"x\"" : "\"x\"";
  env_list += ", ... (99984 more)]";
  EXPECT_EQ(floor.error().to_string(),
            "protocol error: handshake failed: no mutual workflow edition across env, model, and "
            "runtime: env=" +
                env_list + ", model=[\"" + std::string(1024, 'm') +
                "\"... (5000 bytes)], runtime=[\"2026.06-0.1.0-rc.10\"]; the runtime re-frames "
                "env<->model traffic, so a session can only run at an edition all three support");
}

}  // namespace
