/*
 * Follows tokens from the file writer up to the sign-in status. write_private is tested for file
 * modes, failed writes and symbolic links, then the credential file for its format, then
 * CredentialsStore, which prefers the keychain and falls back to the file. A save that reaches the
 * keychain clears the file entry, and one that fails there writes the file and clears the keychain
 * item, so old tokens do not linger in the other place. Tests that need a given keychain failure
 * set a flag on a FakeKeychain; a second store over the same file and keychain shows what was
 * really stored, as it starts without the first one's cache.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tovrel/cli/config.hpp"
#include "tovrel/cli/credentials.hpp"

#include "fake_keychain.hpp"
#include "test_home.hpp"

namespace tovrel::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeKeychain;
using testing::TestHome;

const Credentials kA{"access-a", "refresh-a"};
const Credentials kB{"access-b", "refresh-b"};

// Gives the name write_private uses for its temporary file: in process 123, config.toml becomes
// config.tmp-123. It has to match the name used there, or the checks that no temporary file is
// left would pass without testing anything.
fs::path temp_of(const fs::path& p) {
  fs::path t = p;
  t.replace_extension("tmp-" + std::to_string(::getpid()));
  return t;
}

TEST(WritePrivate, CreatesPrivateFolderAndFileAtomically) {
  TestHome home;
  // Neither a nor b exists yet, so the write has to create both levels.
  const fs::path target = home.dir / "a/b/config.toml";
  ASSERT_TRUE(write_private(target, "one"));
  EXPECT_EQ(TestHome::read(target), "one");
  EXPECT_EQ(TestHome::mode(target), 0600u);
  EXPECT_EQ(TestHome::mode(target.parent_path()), 0700u);
  // An existing wider file is replaced by a private one.
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_private(target, "two"));
  EXPECT_EQ(TestHome::read(target), "two");
  // The wider mode is not carried over, because a new private file takes the place of the old one.
  EXPECT_EQ(TestHome::mode(target), 0600u);
  EXPECT_FALSE(fs::exists(temp_of(target)));
}

TEST(WritePrivate, FailedWriteLeavesNoTemporaryCopy) {
  TestHome home;
  // The target is a non-empty folder: the final rename fails.
  const fs::path target = home.dir / "creds.json";
  fs::create_directories(target / "inside");
  // The rename comes last, so the text is already in the temporary file when it fails. That copy
  // has to be removed on the error path as well.
  auto r = write_private(target, "secret tokens");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "writing " + target.string());
  EXPECT_FALSE(fs::exists(temp_of(target)));
}

TEST(WritePrivate, NeverFollowsALinkPlantedAtTheTemporaryName) {
  TestHome home;
  const fs::path target = home.dir / "d/credentials.json";
  const fs::path victim = home.dir / "victim";
  TestHome::write(victim, "untouched");
  fs::create_directories(target.parent_path());
  // The temporary name can be known in advance from the process id. Opening it in the ordinary way
  // would follow the link and put the tokens into victim.
  fs::create_symlink(victim, temp_of(target));
  ASSERT_TRUE(write_private(target, "tokens"));
  EXPECT_EQ(TestHome::read(victim), "untouched");
  EXPECT_EQ(TestHome::read(target), "tokens");
  // If the link had been reused and renamed, the target would now be a link itself.
  EXPECT_FALSE(fs::is_symlink(target));
}

// config.toml and credentials.json kept elsewhere (dotfiles) behind a symbolic link: the files
// are written at the link's target, so the link stays and no stale copy of the tokens is left
// there; a logout of the last profile deletes the tokens, not the link alone.
TEST(WritePrivate, ALinkedFileIsWrittenAndDeletedAtItsTarget) {
  TestHome home;
  const fs::path dotfiles = home.dir / "dotfiles";
  TestHome::write(dotfiles / "credentials.json",
                  R"({"a": {"access_token": "access-a", "refresh_token": "refresh-a"}})");
  TestHome::write(dotfiles / "config.toml", "[profiles.a]\n[profiles.b]\n");
  fs::create_directories(home.credentials().parent_path());
  fs::create_directories(home.config().parent_path());
  // A relative link counts from the folder that holds it, not from the working directory, so the
  // writer has to resolve it from there.
  fs::create_symlink("../../../dotfiles/credentials.json", home.credentials());  // relative
  fs::create_symlink(dotfiles / "config.toml", home.config());

  auto kc = std::make_shared<FakeKeychain>();
  // A keychain that does not open sends the tokens to the credential file, which is the path under
  // test.
  kc->fail_open = true;
  auto store = ProfileStore::load(kc);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set_default("b"));
  ASSERT_TRUE(store->replace_credentials("b", kB));
  EXPECT_TRUE(fs::is_symlink(home.config()));
  EXPECT_TRUE(fs::is_symlink(home.credentials()));
  // Read at the real location and not through the link, so a file written beside the link could
  // not pass for this one.
  EXPECT_EQ(TestHome::read(dotfiles / "config.toml"),
            "default_profile = \"b\"\n\n[profiles.a]\n\n[profiles.b]\n");
  EXPECT_EQ(read_credentials_file(dotfiles / "credentials.json").value(),
            (CredentialMap{{"a", kA}, {"b", kB}}));
  EXPECT_EQ(TestHome::mode(dotfiles / "credentials.json"), 0600u);
  EXPECT_EQ(TestHome::mode(home.credentials().parent_path()), 0700u);

  // The first logout rewrites the file with b alone; the second leaves no entry, and the file is
  // deleted.
  ASSERT_TRUE(store->logout("a"));
  ASSERT_TRUE(store->logout("b"));
  EXPECT_FALSE(fs::exists(dotfiles / "credentials.json"));
  // Listing the whole folder also shows that no temporary copy stayed behind next to the link's
  // target.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dotfiles), {}),
            std::vector<fs::path>{dotfiles / "config.toml"});
  // The link stays, dangling until the next sign-in writes its target again.
  ASSERT_TRUE(store->replace_credentials("a", kA));
  EXPECT_TRUE(fs::is_symlink(home.credentials()));
  EXPECT_EQ(read_credentials_file(dotfiles / "credentials.json").value(),
            (CredentialMap{{"a", kA}}));
}

// A command run as another user with this HOME (sudo keeps it) never writes or deletes through
// a link that the home's owner planted (config.toml -> /etc/shadow): the link itself is replaced.
TEST(WritePrivate, NeverFollowsALinkThatAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  TestHome home;
  const std::string config = "[profiles.a]\n";
  const std::string tokens = R"({"a": {"access_token": "x", "refresh_token": "y"}})";
  // Each pair is a link at the place the program uses and the text of the file it points to, which
  // lies directly in the home folder under the same name.
  const std::pair<fs::path, std::string> planted[] = {{home.config(), config},
                                                      {home.credentials(), tokens}};
  for (const auto& [link, text] : planted) {
    TestHome::write(home.dir / link.filename(), text);
    fs::create_directories(link.parent_path());
    fs::create_symlink(home.dir / link.filename(), link);
    // lchown changes the owner of the link itself; chown would follow it and change the file
    // behind it.
    ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
  }
  auto kc = std::make_shared<FakeKeychain>();
  kc->fail_open = true;
  auto store = ProfileStore::load(kc);
  ASSERT_TRUE(store);
  // One sign-in writes both files: the config gains profile b, and the tokens go to the credential
  // file because the keychain does not open.
  ASSERT_TRUE(store->record_login(*store->resolve_login(std::string("b"), std::string("https://p")),
                                  std::nullopt, kB));
  for (const auto& [link, text] : planted) {
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(TestHome::read(home.dir / link.filename()), text);
  }
  // Reading does go through such a link: profile a came from the planted file and is kept beside
  // b. Only writing and deleting stop at the link.
  EXPECT_EQ(read_credentials_file(home.credentials()).value(),
            (CredentialMap{{"a", {"x", "y"}}, {"b", kB}}));

  // Emptied, the credential file behind such a link goes, never the file it names.
  fs::remove(home.credentials());
  fs::create_symlink(home.dir / "credentials.json", home.credentials());
  ASSERT_EQ(::lchown(home.credentials().c_str(), 4242, 4242), 0);
  // An empty map means delete the file. Here that removes the link, and the tokens file it names
  // keeps its text.
  ASSERT_TRUE(write_credentials_file(home.credentials(), {}));
  EXPECT_FALSE(fs::is_symlink(home.credentials()));
  EXPECT_EQ(TestHome::read(home.dir / "credentials.json"), tokens);

  // Nor is such a link made private in place of the folder (tovrel -> /etc).
  const fs::path shared = home.dir / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0755);
  const fs::path folder = home.dir / "linked/tovrel";
  fs::create_directories(folder.parent_path());
  fs::create_symlink(shared, folder);
  ASSERT_EQ(::lchown(folder.c_str(), 4242, 4242), 0);
  // Here the folder itself is the link, so making it private would change the mode of shared. The
  // write is refused before anything is created, which the unchanged mode and the empty folder
  // confirm.
  auto refused = write_private(folder / "config.toml", "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "securing config directory " + folder.string());
  EXPECT_EQ(TestHome::mode(shared), 0755u);
  EXPECT_TRUE(fs::is_empty(shared));
}

TEST(WritePrivate, PathWithoutParent) {
  // A bare file name has no folder that could be made private, so this is an error and not a write
  // into the working directory.
  auto r = write_private("config.toml", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file has no parent directory");
}

TEST(CredentialFile, FallbackWhenNoKeychain) {
  TestHome home;
  // This test needs a system keychain that cannot be used, since it expects every token in the
  // file.
  CredentialsStore store(home.credentials(), system_keychain());
  auto saved = store.save("zeta", kB);
  ASSERT_TRUE(saved);
  // The outer result says whether the save worked. The inner optional holds the file's path when
  // the tokens went there, and is empty when the keychain took them.
  ASSERT_TRUE(saved->has_value());
  EXPECT_EQ(**saved, home.credentials());
  ASSERT_TRUE(store.save("alpha", kA));
  // alpha was saved second but is written first, as entries are kept in name order; the text ends
  // without a newline.
  EXPECT_EQ(TestHome::read(home.credentials()),
            "{\n  \"alpha\": {\n    \"access_token\": \"access-a\",\n    \"refresh_token\": "
            "\"refresh-a\"\n  },\n"
            "  \"zeta\": {\n    \"access_token\": \"access-b\",\n    \"refresh_token\": "
            "\"refresh-b\"\n  }\n}");
  EXPECT_EQ(TestHome::mode(home.credentials()), 0600u);
  EXPECT_EQ(TestHome::mode(home.credentials().parent_path()), 0700u);

  // A new store has no cache, so these answers come from the file.
  CredentialsStore fresh(home.credentials(), system_keychain());
  EXPECT_EQ(fresh.get("alpha").value(), kA);
  EXPECT_EQ(fresh.remove("alpha").value(), true);
  EXPECT_EQ(fresh.remove("alpha").value(), false);
  EXPECT_EQ(fresh.remove("zeta").value(), true);
  EXPECT_FALSE(fs::exists(home.credentials()));  // the last entry takes the file with it
}

TEST(CredentialFile, ReadsArrayFormAndRefusesBrokenFiles) {
  TestHome home;
  TestHome::write(home.credentials(),
                  R"({"p": ["a", "r"], "q": {"access_token": "x", "refresh_token": "y", "z": 1}})");
  auto map = read_credentials_file(home.credentials());
  ASSERT_TRUE(map);
  // The array form lists the access token first, then the refresh token. In the object form the
  // unknown key z is ignored.
  EXPECT_EQ(map->at("p"), (Credentials{"a", "r"}));
  EXPECT_EQ(map->at("q"), (Credentials{"x", "y"}));

  // A missing token is an error, unlike a missing identity key in config.toml, which reads as
  // empty.
  TestHome::write(home.credentials(), R"({"p": {"access_token": "a"}})");
  auto bad = read_credentials_file(home.credentials());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full_text(), "parsing credential file " + home.credentials().string() +
                                         ": missing field `refresh_token`");

  // A broken file is never replaced by a save.
  CredentialsStore store(home.credentials(), system_keychain());
  // A save has to merge its entry with the ones already in the file. Since those cannot be read,
  // it fails and leaves the text as it was, so no other profile's tokens are lost.
  EXPECT_FALSE(store.save("p", kA));
  EXPECT_EQ(TestHome::read(home.credentials()), R"({"p": {"access_token": "a"}})");
}

TEST(CredentialStore, SaveMovesAFileEntryIntoTheKeychain) {
  TestHome home;
  // An older entry for the same profile. If it stayed after the save, a later fall back to the
  // file would bring these outdated tokens back.
  ASSERT_TRUE(write_credentials_file(home.credentials(), {{"work", kB}}));
  auto kc = std::make_shared<FakeKeychain>();
  CredentialsStore store(home.credentials(), kc);
  auto saved = store.save("work", kA);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->has_value());
  // Items are filed under the service name "tovrel" with the profile as the account, and both
  // tokens share one item as compact JSON.
  EXPECT_EQ(kc->items.at({"tovrel", "work"}),
            R"({"access_token":"access-a","refresh_token":"refresh-a"})");
  EXPECT_FALSE(fs::exists(home.credentials()));
  // Read back from the cache: the keychain is not asked again.
  EXPECT_EQ(store.get("work").value(), kA);
  // Zero reads also shows that the save itself did not read the keychain first.
  EXPECT_EQ(kc->reads, 0);
  CredentialsStore fresh(home.credentials(), kc);
  EXPECT_EQ(fresh.get("work").value(), kA);
  EXPECT_EQ(kc->reads, 1);
}

TEST(CredentialStore, UnreadableItemCountsAsSignedOut) {
  TestHome home;
  ASSERT_TRUE(write_credentials_file(home.credentials(), {{"work", kB}}));
  auto kc = std::make_shared<FakeKeychain>();
  kc->items[{"tovrel", "work"}] = "not json";
  CredentialsStore store(home.credentials(), kc);
  auto got = store.get("work");
  ASSERT_TRUE(got);
  // The keychain did answer, so its item decides even though it cannot be parsed.
  EXPECT_FALSE(got->has_value());  // the file entry is not consulted
  // A keychain that cannot be read at all falls back to the file.
  kc->fail_read = true;
  // The same store is asked again and now finds kB, so the signed-out answer before was not
  // cached.
  EXPECT_EQ(store.get("work").value(), kB);
}

TEST(CredentialStore, FailedSetFallsBackToTheFile) {
  TestHome home;
  auto kc = std::make_shared<FakeKeychain>();
  kc->items[{"tovrel", "work"}] = R"({"access_token":"old","refresh_token":"old"})";
  // Only set fails here; the old item can still be read and removed.
  kc->fail_set = true;
  CredentialsStore store(home.credentials(), kc);
  auto saved = store.save("work", kA);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->has_value());
  EXPECT_FALSE(kc->items.contains({"tovrel", "work"}));  // the stale item is gone
  // The keychain is asked before the file, so had the old item stayed, this store would get the
  // old tokens instead of kA.
  CredentialsStore fresh(home.credentials(), kc);
  EXPECT_EQ(fresh.get("work").value(), kA);
}

TEST(CredentialStore, DeleteReportsAKeychainRefusalAfterClearingTheFile) {
  TestHome home;
  ASSERT_TRUE(write_credentials_file(home.credentials(), {{"work", kB}}));
  auto kc = std::make_shared<FakeKeychain>();
  // The refusal is reported, but it must not keep the tokens in the file: that entry is cleared
  // all the same.
  kc->fail_remove = true;
  CredentialsStore store(home.credentials(), kc);
  auto r = store.remove("work");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_text(),
            "deleting keychain credentials for profile \"work\": delete refused");
  EXPECT_FALSE(fs::exists(home.credentials()));
  // Nothing stored anywhere: false, no error.
  kc->fail_remove = false;
  EXPECT_EQ(store.remove("none").value(), false);
  // The item is not valid JSON, and removing it still works, since a removal does not need to read
  // the tokens.
  kc->items[{"tovrel", "k"}] = "x";
  EXPECT_EQ(store.remove("k").value(), true);
}

TEST(ProfileStoreCredentials, StatusFollowsTheTokens) {
  TestHome home;
  auto kc = std::make_shared<FakeKeychain>();
  auto store = ProfileStore::load(kc);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->credential_status("p").value(), CredentialStatus::SignedOut);
  // A refresh token of blanks alone counts as missing, so the pair is incomplete. No profile p was
  // ever put in the config: the status depends on the tokens alone.
  ASSERT_TRUE(store->replace_credentials("p", {"a", "  "}));
  EXPECT_EQ(store->credential_status("p").value(), CredentialStatus::Incomplete);
  ASSERT_TRUE(store->replace_credentials("p", {"a", "r"}));
  EXPECT_EQ(store->credential_status("p").value(), CredentialStatus::SignedIn);
}

}  // namespace
}  // namespace tovrel::cli
