/*
 * Exercises the profiles kept in config.toml, first as plain text through Config, then through a
 * ProfileStore that changes them on disk. The store tests create a TestHome before anything else,
 * because loading takes its paths from that home, and then sign in, edit and remove profiles. They
 * compare the config the store holds in memory with what a newly loaded store reads, so a change
 * that reached only one of the two shows up. Tokens go to a FakeKeychain that each loaded store
 * gets for itself, so stores in one test share files but no keychain items.
 */
#include <gtest/gtest.h>

#include "tovrel/cli/config.hpp"

#include "fake_keychain.hpp"
#include "test_home.hpp"

namespace tovrel::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeychain;
using testing::TestHome;

// The error text is streamed only when the expectation fails, so error() is not called on a store
// that loaded.
ProfileStore load() {
  auto s = ProfileStore::load(std::make_shared<FakeKeychain>());
  EXPECT_TRUE(s) << s.error().full_text();
  return std::move(*s);
}

// A sign-in of the profile to the platform, without identity.
bool signs_in(ProfileStore& s, const char* name, const char* platform, const Credentials& c) {
  // record_login takes the result of resolve_login, so the name and platform given here must be
  // ones that resolve.
  auto r =
      s.record_login(*s.resolve_login(std::string(name), std::string(platform)), std::nullopt, c);
  // ASSERT macros need a function that returns void, so the reason is reported here and the caller
  // stops the test with ASSERT_TRUE on the result.
  if (!r) ADD_FAILURE() << r.error().full_text();
  return static_cast<bool>(r);
}

TEST(ConfigFile, WritesKeysInTheirOrderAndLeavesAbsentValuesOut) {
  Config c;
  c.default_profile = "work";
  Identity id{"u1", "a@b.c", "Ada", "L", "org_1", "Acme \"Labs\""};
  c.profiles["work"] = Profile{"https://p.example", "reg.example", id};
  // A name with a space has to be quoted in the table header, and a profile without any value
  // still needs its header, or it would be lost on the next load.
  c.profiles["my profile"] = Profile{std::nullopt, std::nullopt, std::nullopt};
  // default_profile has to come before the first header, since TOML would count a later key as
  // part of the table above it. Profiles follow in name order, so "my profile" precedes "work"
  // although it was added second.
  EXPECT_EQ(c.to_toml(),
            "default_profile = \"work\"\n"
            "\n[profiles.\"my profile\"]\n"
            "\n[profiles.work]\n"
            "platform_url = \"https://p.example\"\n"
            "registry_host = \"reg.example\"\n"
            "\n[profiles.work.identity]\n"
            "user_id = \"u1\"\nemail = \"a@b.c\"\nfirst_name = \"Ada\"\nlast_name = \"L\"\n"
            "organization_id = \"org_1\"\norganization_name = \"Acme \\\"Labs\\\"\"\n");
  // Reading the text back shows that the quoted header and the escaped quotes in the organization
  // name survive a round trip, and that an absent value stays absent.
  auto back = Config::parse(c.to_toml());
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(back->default_profile, c.default_profile);
  EXPECT_EQ(back->profiles.at("work").identity, id);
  EXPECT_FALSE(back->profiles.at("my profile").platform_url);
}

TEST(ConfigFile, Reading) {
  // Array forms, a missing identity key, unknown keys.
  auto c = Config::parse(R"(
default_profile = "a"
[profiles]
a = ["https://a", "reg", ["u", "e"]]
[profiles.b]
platform_url = "http://localhost:1"
colour = "blue"
[profiles.b.identity]
user_id = "ub"
)");
  ASSERT_TRUE(c) << c.error().full_text();
  // The array form gives the fields by position: platform, registry host, identity. The inner
  // array stops after the user id and email, so the organization id reads as an empty string.
  EXPECT_EQ(c->profiles.at("a").registry_host, "reg");
  EXPECT_EQ(c->profiles.at("a").identity->email, "e");
  EXPECT_EQ(c->profiles.at("a").identity->organization_id, "");
  EXPECT_EQ(c->profiles.at("b").identity->user_id, "ub");
  // A key missing from an identity table is an empty string too, and the unknown colour key does
  // not fail the load.
  EXPECT_EQ(c->profiles.at("b").identity->email, "");

  struct Case {
    const char* text;
    const char* error_part;
  };
  // In order: a key given twice, a value of the wrong type (named by its full dotted path), a
  // number in place of a profile, a boolean in place of an identity, and an identity array with
  // too few elements. Only a part of the message is compared, so the rest of its wording may
  // change.
  for (const Case& k :
       {Case{"[profiles.a]\nplatform_url = \"x\"\nplatform_url = \"y\"\n", "platform_url"},
        Case{"[profiles.a]\nplatform_url = 5\n",
             "expected a string for key `profiles.a.platform_url`"},
        Case{"[profiles]\na = 5\n", "expected struct Profile"},
        Case{"[profiles.a]\nidentity = true\n", "expected struct Identity"},
        Case{"[profiles]\na = [\"1\", \"2\", [], \"4\"]\n", "fewer elements"}}) {
    auto r = Config::parse(k.text);
    ASSERT_FALSE(r) << k.text;
    EXPECT_NE(r.error().full_text().find(k.error_part), std::string::npos) << r.error().full_text();
  }
}

TEST(ConfigFile, LoadErrorsNameThePath) {
  TestHome home;
  // The text is valid UTF-8 but sets one key twice, so the failure belongs to the parsing step.
  TestHome::write(home.config(), "default_profile = \"a\"\ndefault_profile = \"b\"\n");
  auto r = ProfileStore::load(std::make_shared<FakeKeychain>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "parsing config " + home.config().string());
  // The byte 0xff cannot occur in UTF-8, so this load fails one step earlier and the message says
  // reading, not parsing.
  TestHome::write(home.config(), "default_profile = \"\xff\"\n");
  r = ProfileStore::load(std::make_shared<FakeKeychain>());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading config " + home.config().string());
}

TEST(ProfileStoreOps, ResolveWithoutConfig) {
  TestHome home;
  ProfileStore s = load();
  // With no name given and no config to take one from, the name falls back to "default". It has no
  // platform, and a missing platform is not an error here.
  ResolvedProfile r = s.resolve(std::nullopt);
  EXPECT_EQ(r.name, "default");
  EXPECT_FALSE(r.platform);
  EXPECT_TRUE(r.is_default);
  // Unlike resolve, a sign-in needs an address to go to, so an absent platform becomes the default
  // URL.
  EXPECT_EQ(s.resolve_login(std::nullopt, std::nullopt)->platform,
            std::string(kDefaultPlatformUrl));
  // Blanks and slashes leave no platform at all. That is an error, not a request for the default
  // URL, since the user did pass something.
  auto empty = s.resolve_login(std::string("work"), std::string(" /// "));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().full_text(),
            "profile \"work\" has no platform; run `tovrel login --profile work --platform <url>`");
  // A loopback host without a scheme gets http, and the trailing slash goes.
  EXPECT_EQ(s.resolve_login(std::nullopt, std::string("localhost:8000/"))->platform,
            "http://localhost:8000");
  EXPECT_FALSE(fs::exists(home.config()));  // nothing written until a change
}

TEST(ProfileStoreOps, RecordLoginRegistryHostAndRemove) {
  TestHome home;
  ProfileStore s = load();
  auto a = *s.resolve_login(std::string("a"), std::string("https://pa"));
  ASSERT_TRUE(s.record_login(a, Identity{"u", "", "", "", "o", ""}, {"x", "y"}));
  // The first sign-in makes its profile the default; the sign-in of b below leaves that choice
  // alone.
  EXPECT_EQ(s.config().default_profile, "a");
  auto b = *s.resolve_login(std::string("b"), std::string("https://pb"));
  ASSERT_TRUE(s.record_login(b, std::nullopt, {"x", "y"}));
  EXPECT_EQ(s.config().default_profile, "a");
  EXPECT_EQ(TestHome::mode(home.config()), 0600u);
  EXPECT_EQ(TestHome::mode(home.config().parent_path()), 0700u);

  ASSERT_TRUE(s.set_registry_host("a", "reg.example"));
  // A registry host belongs to one profile at a time: giving it to b takes it from a, so
  // resolve_registry has a single answer for it.
  ASSERT_TRUE(s.set_registry_host("b", "reg.example"));
  EXPECT_FALSE(s.config().profiles.at("a").registry_host);
  EXPECT_EQ(s.resolve_registry("reg.example")->name, "b");
  // A new sign-in keeps the registry host and drops an absent identity.
  ASSERT_TRUE(
      s.record_login(*s.resolve_login(std::string("b"), std::nullopt), std::nullopt, {"x2", "y2"}));
  EXPECT_EQ(s.config().profiles.at("b").registry_host, "reg.example");
  EXPECT_EQ(s.set_registry_host("zz", "h").error().full_text(), "no profile named \"zz\"");

  // What was saved reads back the same.
  ProfileStore again = load();
  EXPECT_EQ(again.config().profiles.at("a").identity->user_id, "u");
  EXPECT_EQ(again.resolve(std::nullopt).name, "a");

  auto removed = s.remove("a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->removed);
  // Removing the default profile leaves no default, even though b still exists; no other profile
  // is promoted.
  EXPECT_TRUE(removed->was_default);
  EXPECT_FALSE(s.config().default_profile);
  // Removing an unknown profile succeeds with removed set to false, while choosing one as the
  // default is an error that tells the user how to create it.
  auto none = s.remove("nobody");
  EXPECT_FALSE(none->removed);
  EXPECT_EQ(s.set_default("a").error().full_text(),
            "no profile named \"a\"; run `tovrel login --profile <name>` to create it");
}

// Two commands that loaded config.toml before either changed it (a sign-in waiting for its
// approval, a registry login waiting on the platform): each change keeps the other's.
TEST(ProfileStoreOps, ChangesOfCommandsRunningAtOnceAreAllKept) {
  TestHome home;
  TestHome::write(home.config(),
                  "[profiles.x]\nplatform_url = \"https://px\"\n"
                  "[profiles.y]\nplatform_url = \"https://py\"\n");
  // Both stores now hold x and y only. From here on a change must start from the file as it is at
  // that moment, or saving it would undo what the other store wrote.
  ProfileStore first = load();
  ProfileStore second = load();

  // The file names no default, so this sign-in makes b the default, which the first store learns
  // through its own sign-in.
  ASSERT_TRUE(signs_in(second, "b", "https://pb", {"b1", "b2"}));
  ASSERT_TRUE(signs_in(first, "a", "https://pa", {"a1", "a2"}));
  EXPECT_EQ(first.config().default_profile, "b");  // set by the other sign-in meanwhile
  ASSERT_TRUE(second.set_registry_host("x", "reg.example"));
  ASSERT_TRUE(first.update_identity("y", Identity{"u", "", "", "", "o", "Org"}));
  ASSERT_TRUE(second.set_default("y"));
  auto removed = first.remove("x");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->removed);
  EXPECT_FALSE(removed->was_default);

  const Config on_disk = load().config();
  EXPECT_EQ(on_disk.default_profile, "y");
  // Four profiles existed in all: x and y from the start, b and a from the sign-ins. Without x,
  // three remain.
  EXPECT_EQ(on_disk.profiles.size(), 3u);
  EXPECT_EQ(on_disk.profiles.at("a").platform_url, "https://pa");
  EXPECT_EQ(on_disk.profiles.at("b").platform_url, "https://pb");
  EXPECT_EQ(on_disk.profiles.at("y").identity->organization_name, "Org");
  EXPECT_FALSE(on_disk.profiles.contains("x"));
  // Each store now holds what it wrote.
  EXPECT_EQ(first.config().profiles.size(), 3u);

  // A profile another command removed meanwhile is gone for this one too.
  ASSERT_TRUE(first.remove("b"));
  // The second store still remembers b from its own sign-in, yet the update is checked against the
  // file and fails instead of bringing b back.
  EXPECT_EQ(second.update_identity("b", Identity{}).error().full_text(), "no profile named \"b\"");
  EXPECT_EQ(second.set_registry_host("b", "h").error().full_text(), "no profile named \"b\"");
  EXPECT_FALSE(load().config().profiles.contains("b"));
}

// The registry host was named by the platform the profile signed in to: a sign-in to another
// platform drops it, or the credential helper would hand the new platform's tokens to the old
// platform's registry whenever docker asks for it. A sign-in to the same platform keeps it.
TEST(ProfileStoreOps, ASignInToAnotherPlatformDropsTheRegistryHost) {
  const TestHome home;
  const std::string signed_in_at_a =
      "[profiles.a]\nplatform_url = \"https://pa.example/\"\nregistry_host = \"reg.pa.example\"\n";
  TestHome::write(home.config(), signed_in_at_a);
  ProfileStore s = load();
  // The file has https, the host and a trailing slash, the sign-in just the host. Both mean the
  // same platform, so the difference in spelling must not drop the registry host.
  ASSERT_TRUE(signs_in(s, "a", "pa.example", {"x", "y"}));
  EXPECT_EQ(s.resolve_registry("reg.pa.example")->name, "a");
  ASSERT_TRUE(signs_in(s, "a", "https://pb.example", {"x2", "y2"}));
  // Checked in memory here and on disk below, since a later command reads only the file.
  EXPECT_FALSE(s.resolve_registry("reg.pa.example"));
  EXPECT_FALSE(load().config().profiles.at("a").registry_host);
}

// The hint names only what the user must still type: the platform while none is known, and the
// profile unless it is the default.
TEST(ProfileStoreOps, LoginHints) {
  ResolvedProfile p{"work", std::nullopt, std::nullopt, false};
  EXPECT_EQ(p.login_hint(), "tovrel login --profile work --platform <url>");
  p.platform = "https://x";
  EXPECT_EQ(p.login_hint(), "tovrel login --profile work");
  p.is_default = true;
  EXPECT_EQ(p.login_hint(), "tovrel login");
}

}  // namespace
}  // namespace tovrel::cli
