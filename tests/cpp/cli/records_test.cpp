/*
 * Exercises the helpers behind the commands: HTTP errors and forms, the readers of account and
 * sign-in responses, the edit of docker's config file and the wait for the session refresh lock.
 * The reader tests turn a literal into a tree with node() and hand it to a read function, checking
 * which fields may be absent, null or empty. The docker and refresh tests work on real files below
 * a TestHome, because links, file modes and locks are what they check.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/cli/http.hpp"

#include "auth.hpp"
#include "commands.hpp"
#include "fake_keychain.hpp"
#include "test_home.hpp"

namespace tovrel::cli {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one. After a failed parse the test is marked failed and goes on with an empty node.
json::Node node(std::string_view text) {
  auto n = json::parse(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : json::Node{};
}

// The inner message is used when error is an object with a non-empty message; otherwise the whole
// body is shown.
TEST(HttpHelpers, ErrorMessage) {
  EXPECT_EQ(error_message(R"({"error":{"message":"bad token"}})"), "bad token");
  for (const char* whole :
       {R"({"error":{"message":""}})", R"({"error":"x"})", R"({"message":"m"})", "<html>"})
    EXPECT_EQ(error_message(whole), whole);
  EXPECT_EQ(error_message(std::string(1000, 'a')), std::string(300, 'a'));
  // The limit of 300 counts characters, not bytes: 300 two-byte letters, 600 bytes, pass whole,
  // and the 301st is dropped.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  EXPECT_EQ(error_message(wide), wide);
  EXPECT_EQ(error_message(wide + "é"), wide);
}

TEST(HttpHelpers, ExpectJson) {
  EXPECT_EQ(expect_json({200, "[]"}, "x").value(), nlohmann::json::array());
  // A success status is not enough: an empty body is not JSON, so 204 fails as a parsing error
  // that names the request.
  auto empty = expect_json({204, ""}, "listing things");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "parsing listing things response");
  // The body follows the colon even when it is empty, which leaves the text ending in a space. A
  // status without a known name, such as 599 below, gets a placeholder.
  EXPECT_EQ(expect_json({500, ""}, "GET /v1/x").error().full_text(),
            "GET /v1/x failed with HTTP 500 Internal Server Error: ");
  EXPECT_EQ(expect_json({599, "oops"}, "x").error().full_text(),
            "x failed with HTTP 599 <unknown status code>: oops");
}

TEST(HttpHelpers, FormsAndPaths) {
  // Pairs keep their order, and a repeated key stays repeated instead of replacing the earlier
  // one.
  EXPECT_EQ(form_encode({{"limit", "25"}, {"tag", "a:b"}, {"tag", "c:d"}}),
            "limit=25&tag=a%3Ab&tag=c%3Ad");
  // Form encoding and path encoding differ: a form turns a space into a plus sign and encodes the
  // tilde but not the asterisk.
  EXPECT_EQ(form_encode({{"q", "a b~*"}}), "q=a+b%7E*");
  // With slash, question mark and hash encoded, a value cannot add path levels or start a query.
  EXPECT_EQ(encode_path_segment("../me?x#y"), "..%2Fme%3Fx%23y");
  // The organization adds a fourth pair at the end; without one no pair is sent, not even an empty
  // one.
  EXPECT_EQ(refresh_form("c", "r", std::nullopt).size(), 3u);
  auto f = refresh_form("c", "r", std::string("org_b"));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f.back(), (std::pair<std::string, std::string>{"organization_id", "org_b"}));
}

// An absent organization and a null one both read as none, but an empty object is an organization
// without an id.
TEST(AccountRecords, Me) {
  auto me = read_me(node(R"({"subject":{"id":"u"}})"));
  ASSERT_TRUE(me);
  EXPECT_FALSE(me->organization);
  EXPECT_FALSE(read_me(node(R"({"subject":{"id":"u"},"organization":null})"))->organization);
  auto empty_org = read_me(node(R"({"subject":{"id":"u"},"organization":{}})"));
  ASSERT_TRUE(empty_org->organization);
  EXPECT_FALSE(empty_org->organization->id);
  EXPECT_EQ(read_me(node(R"({"organization":null})")).error().full_text(),
            "missing field `subject`");
  EXPECT_EQ(read_me(node(R"([])")).error().full_text(),
            "invalid length 0, expected struct MeResponse with 2 elements");

  auto orgs =
      read_me_organizations(node(R"({"organizations":[{"providerId":"p","active":false}]})"));
  ASSERT_TRUE(orgs);
  // A missing name reads as empty, whereas active has no default: leaving it out or giving null is
  // refused.
  EXPECT_EQ(orgs->organizations.at(0).name, "");
  EXPECT_FALSE(read_me_organizations(node(R"({"organizations":[{"providerId":"p"}]})")));
  EXPECT_FALSE(
      read_me_organizations(node(R"({"organizations":[{"providerId":"p","active":null}]})")));
}

// Endpoints that are left out take the fallback values, but an explicit null is an error and does
// not count as left out.
TEST(SignInRecords, PlatformInfo) {
  auto c = read_platform_info(node(R"({"auth":{"cli":{"clientId":"c"}}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device_authorization_endpoint, fallback_device_authorization_endpoint());
  EXPECT_EQ(c->token_endpoint, fallback_token_endpoint());
  EXPECT_TRUE(c->token_endpoint.starts_with("https://"));
  EXPECT_EQ(read_platform_info(node("{}")).error().full_text(), "missing field `auth`");
  EXPECT_FALSE(
      read_platform_info(node(R"({"auth":{"cli":{"clientId":"c"},"tokenEndpoint":null}})")));
}

// An identity needs both a user and an organization. With either one missing, the login result
// still exists but carries no identity.
TEST(SignInRecords, TokensAndDenials) {
  auto only = read_token_response(node(R"({"access_token":"a"})"));
  ASSERT_TRUE(only);
  EXPECT_EQ(only->refresh_token, "");
  auto no_org =
      into_login_result(*read_token_response(node(R"({"access_token":"a","user":{"id":"u"}})")));
  EXPECT_FALSE(no_org.identity);
  auto no_user = into_login_result(
      *read_token_response(node(R"({"access_token":"a","user":null,"organization_id":"o"})")));
  EXPECT_FALSE(no_user.identity);
  auto both = into_login_result(*read_token_response(node(
      R"({"access_token":"a","refresh_token":"r","organization_id":"o","user":{"id":"u","email":"e"}})")));
  ASSERT_TRUE(both.identity);
  // Identity fields that the response did not carry are empty strings.
  EXPECT_EQ(*both.identity, (Identity{"u", "e", "", "", "o", ""}));

  // An empty object is a readable denial with nothing to say. A blank description is dropped,
  // while one with text is kept as it came, including its trailing space. The limit of 300 covers
  // the whole text, so code, separator and 400 letters are cut together.
  EXPECT_EQ(read_token_denial(node("{}"))->detail(), "");
  EXPECT_EQ((TokenDenial{"invalid_grant", "  "}).detail(), "invalid_grant");
  EXPECT_EQ((TokenDenial{"invalid_grant", "gone "}).detail(), "invalid_grant: gone ");
  EXPECT_EQ((TokenDenial{"e", std::string(400, 'd')}).detail().size(), 300u);
}

// The key is trimmed and lowercased, and loses its scheme, path, query and fragment; the port
// stays, since it tells registries on one host apart.
TEST(Registry, HostKeysAndUsers) {
  EXPECT_EQ(registry_host_key("  HTTPS://Reg.Example:5000/v2/x?y#z "), "reg.example:5000");
  EXPECT_EQ(registry_host_key("http://Reg.example/path"), "reg.example");
  EXPECT_EQ(registry_host_key("Reg.Example"), "reg.example");
  EXPECT_EQ(registry_username(std::nullopt), "tovrel");
  Identity id;
  // An email alone does not change the username; the user id does.
  id.email = "e";
  EXPECT_EQ(registry_username(id), "tovrel");
  id.user_id = "u";
  EXPECT_EQ(registry_username(id), "u");
}

TEST(Registry, DockerConfigThroughSymlinksKeepsTheLinks) {
  namespace fs = std::filesystem;
  testing::TestHome home;
  const fs::path docker = home.dir / "docker", dotfiles = home.dir / "dotfiles";
  fs::create_directories(docker);
  fs::create_directories(dotfiles);
  const fs::path config = docker / "config.json";
  struct Case {
    const char* name;
    // Relative targets are resolved from the directory of the link itself, not from the working
    // directory.
    std::vector<std::pair<fs::path, fs::path>> links;  // link -> what it points to
    fs::path target;                                   // the file that holds the document
    bool exists;
  };
  // The dangling case points into a directory that does not exist yet, so the helper has to create
  // both the directory and the file.
  const Case cases[] = {
      {"relative", {{config, "../dotfiles/docker.json"}}, dotfiles / "docker.json", true},
      {"absolute", {{config, dotfiles / "docker.json"}}, dotfiles / "docker.json", true},
      {"chain",
       {{config, "../dotfiles/link.json"}, {dotfiles / "link.json", "docker.json"}},
       dotfiles / "docker.json",
       true},
      {"dangling", {{config, "../dotfiles/new/docker.json"}}, dotfiles / "new/docker.json", false},
  };
  for (const Case& c : cases) {
    // Each case starts from two empty directories, since links left by the previous one would make
    // create_symlink fail.
    fs::remove_all(docker);
    fs::remove_all(dotfiles);
    fs::create_directories(docker);
    fs::create_directories(dotfiles);
    for (const auto& [link, to] : c.links) fs::create_symlink(to, link);
    if (c.exists) {
      // 0640 differs from the 0600 given to new files, so a rewrite that lost the old mode would
      // show up below.
      testing::TestHome::write(c.target, R"({"auths":{"x":{}}})");
      ::chmod(c.target.c_str(), 0640);
    }
    auto r = register_credential_helper(config, "registry.example");
    ASSERT_TRUE(r) << c.name << ": " << r.error().full_text();
    // Writing by renaming over the config path would replace the link with a plain file. Each link
    // must still exist with its target text unchanged, so the write has to land on the final file.
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(fs::is_symlink(link)) << c.name;
      EXPECT_EQ(fs::read_symlink(link), to) << c.name;
    }
    // Existing content survives next to the new entry; a new file holds just the credHelpers part.
    const std::string kept = c.exists ? "  \"auths\": {\n    \"x\": {}\n  },\n" : "";
    EXPECT_EQ(testing::TestHome::read(c.target),
              "{\n" + kept + "  \"credHelpers\": {\n    \"registry.example\": \"tovrel\"\n  }\n}\n")
        << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, c.exists ? 0640u : 0600u) << c.name;
    // No temporary file is left behind.
    for (const fs::path& dir : {docker, dotfiles, c.target.parent_path()})
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
  // A loop of links is refused and nothing is written.
  fs::remove_all(docker);
  fs::create_directories(docker);
  // The two links point at each other, so following them never reaches a file.
  fs::create_symlink("b.json", config);
  fs::create_symlink("config.json", docker / "b.json");
  auto loop = register_credential_helper(config, "registry.example");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "reading docker config " + config.string());
  EXPECT_TRUE(loop.error().first_io_error() == std::errc::too_many_symbolic_link_levels);
}

TEST(Registry, AnotherHelpersEntryIsNeverReplaced) {
  namespace fs = std::filesystem;
  testing::TestHome home;
  const fs::path config = home.dir / "docker/config.json";
  // An entry blocks the change unless it is exactly "tovrel": a longer name with that start, an
  // empty string and a number all count as someone else's. The second value is how the entry
  // appears in the message, as JSON, so strings have quotes and 7 does not.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"credHelpers":{"gcr.io":"gcloud"}})", "\"gcloud\""},
      {R"({"credHelpers":{"gcr.io":"tovrel-other"}})", "\"tovrel-other\""},
      {R"({"credHelpers":{"gcr.io":""}})", "\"\""},
      {R"({"credHelpers":{"gcr.io":7}})", "7"},
  };
  for (auto [text, helper] : refused) {
    testing::TestHome::write(config, text);
    auto r = register_credential_helper(config, "gcr.io");
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().full_text(),
              "docker config " + config.string() + " already names the credential helper " +
                  helper +
                  " for \"gcr.io\"; refusing to replace it. To let tovrel serve that registry, "
                  "remove the entry \"gcr.io\" from \"credHelpers\" in " +
                  config.string() + " and run the command again");
    // A refusal must leave the file byte for byte as it was, without even reformatting it.
    EXPECT_EQ(testing::TestHome::read(config), text);
  }
  // Its own entry, and other hosts' entries, are fine.
  testing::TestHome::write(config, R"({"credHelpers":{"gcr.io":"gcloud","r.example":"tovrel"}})");
  ASSERT_TRUE(register_credential_helper(config, "r.example"));
  EXPECT_EQ(testing::TestHome::read(config),
            "{\n  \"credHelpers\": {\n    \"gcr.io\": \"gcloud\",\n    \"r.example\": "
            "\"tovrel\"\n  }\n}\n");
}

TEST(SessionRefresh, WaitingForAnotherCommandsRefreshCanBeInterrupted) {
  testing::TestHome home;
  testing::TestHome::write(home.config(),
                           "[profiles.default]\nplatform_url = \"http://127.0.0.1:9\"\n");
  // Signed in: a profile with nothing to refresh is told so without waiting.
  testing::TestHome::write(home.credentials(),
                           R"({"default": {"access_token": "a", "refresh_token": "r"}})");
  auto store = ProfileStore::load(std::make_shared<testing::FakeKeychain>());
  ASSERT_TRUE(store) << store.error().full_text();
  // Another command holds the refresh lock for as long as it likes.
  std::filesystem::path lock_path = store->credentials_file();
  lock_path += ".lock";
  std::filesystem::create_directories(lock_path.parent_path());
  // flock ties a lock to the open file description, so a separate open of this path conflicts with
  // it even inside one process.
  const int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Atomic because one thread sets it while the client's callback may read it from another.
  std::atomic<bool> stop{false};
  auto client = http_client([&] { return stop.load(); });
  ASSERT_TRUE(client);
  // The delay lets the refresh begin waiting before the stop is raised, so an ongoing wait is what
  // gets interrupted.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop = true;
  });
  auto refreshed = refresh_session_in(*client, *store, store->resolve(std::nullopt), std::nullopt);
  // Joined before the assertions, because ASSERT_FALSE can leave the function early and destroying
  // a joinable thread ends the process.
  stopper.join();
  ::close(held);
  ASSERT_FALSE(refreshed);
  // Any failure would satisfy the check above; this one requires that the interruption, not a
  // connection error, ended the call.
  EXPECT_TRUE(is_interrupted(refreshed.error())) << refreshed.error().full_text();
}

}  // namespace
}  // namespace tovrel::cli
