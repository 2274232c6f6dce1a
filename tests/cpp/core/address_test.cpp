// Connect addresses and the stale Unix socket rule.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel/core/address.hpp"
#include "tovrel/core/bound.hpp"

namespace {

using namespace tovrel::service;
namespace fs = std::filesystem;

// Gives an empty string when getcwd fails.
std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

TEST(ConnectAddress, Parsing) {
  // A relative Unix path is made absolute against the working directory at parse time, so e.sock
  // is displayed with the full path. An address without a scheme gains tcp, and surrounding blanks
  // are dropped.
  struct Case {
    std::string in, display;
    bool unix_socket;
  } cases[] = {
      {"localhost:5000", "tcp://localhost:5000", false},
      {"http://h:1", "http://h:1", false},
      {" tcp://h:2 ", "tcp://h:2", false},
      {"unix://e.sock", "unix://" + cwd() + "/e.sock", true},
      {"unix:///tmp/x.sock", "unix:///tmp/x.sock", true},
  };
  for (const auto& c : cases) {
    auto a = ConnectAddress::parse(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().to_string();
    EXPECT_EQ(a->to_string(), c.display);
    EXPECT_EQ(std::holds_alternative<ConnectAddress::Unix>(a->kind), c.unix_socket);
    auto again = ConnectAddress::parse(a->to_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a) << "display text parses back to the same address";
  }
  EXPECT_EQ(std::get<ConnectAddress::Unix>(ConnectAddress::parse("unix:///tmp/x.sock")->kind).path,
            "/tmp/x.sock");

  struct Bad {
    std::string in, text;
  } bad[] = {
      {"  ", "invalid address: empty address"},
      {"ftp://x:1", "invalid address: unsupported address scheme 'ftp'"},
      {"tcp://h", "invalid address: missing port in tcp session endpoint 'h'"},
  };
  for (const auto& c : bad) EXPECT_EQ(ConnectAddress::parse(c.in).error().to_string(), c.text);
}

// Gives each test its own directory, so socket names cannot collide between tests or parallel
// runs.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tovrel-core-XXXXXX").string();
    // mkdtemp writes the final name into the string's own buffer. A fatal failure here keeps the
    // test body from running.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Uses lstat, so a symlink that points to a socket does not count as one.
bool is_socket(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// True as soon as the kernel queues the connection; the listener need not call accept.
bool can_connect(const std::string& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last zero of the cleared struct as
  // terminator.
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

using StaleSocket = TempDir;

TEST_F(StaleSocket, MissingPathIsLeftAlone) {
  auto p = path("none.sock");
  EXPECT_TRUE(remove_stale_socket(p));
  EXPECT_FALSE(fs::exists(p));
}

// For a file, a directory and a symlink, success from remove_stale_socket means only that there
// was nothing stale to remove. The caller learns of the conflict from the bind that follows.
TEST_F(StaleSocket, NonSocketFilesAreLeftAloneAndBindingThereIsRefused) {
  auto file = path("plain");
  std::ofstream(file) << "data";
  EXPECT_TRUE(remove_stale_socket(file));
  EXPECT_TRUE(fs::exists(file));
  auto bound = BoundListener::bind_unix(file);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message, "Address already in use");
  EXPECT_TRUE(fs::is_regular_file(file));

  auto dir = path("dir");
  fs::create_directory(dir);
  EXPECT_TRUE(remove_stale_socket(dir));
  EXPECT_TRUE(fs::is_directory(dir));

  auto link = path("link");
  // The link leads to a regular file, and the link itself must survive too.
  fs::create_symlink(file, link);
  EXPECT_TRUE(remove_stale_socket(link));
  EXPECT_TRUE(fs::is_symlink(link));
}

// The refusal has to leave the listener usable, so the test connects after the probe as well as
// checking that the file remains.
TEST_F(StaleSocket, LiveSocketIsRefusedAndKeepsServing) {
  auto p = path("live.sock");
  auto live = BoundListener::bind_unix(p);
  ASSERT_TRUE(live) << live.error().message;
  auto r = remove_stale_socket(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "server error: address already in use: a server is already listening on " + p);
  EXPECT_TRUE(is_socket(p));
  EXPECT_TRUE(can_connect(p));
}

TEST_F(StaleSocket, DeadSocketIsRemovedAndThePathCanBeBound) {
  auto p = path("dead.sock");
  {
    auto dead = BoundListener::bind_unix(p);
    ASSERT_TRUE(dead);
  }  // closed; the file stays behind
  ASSERT_TRUE(is_socket(p));
  // The leftover file alone makes bind fail, although nobody listens there any more. That is why
  // the removal below has to come first.
  EXPECT_FALSE(BoundListener::bind_unix(p)) << "a stale file blocks binding";
  EXPECT_TRUE(remove_stale_socket(p));
  EXPECT_FALSE(fs::exists(p));
  auto again = BoundListener::bind_unix(p);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(can_connect(p));
}

// A blocking connect to a Unix socket waits while the accept queue is full, so a probe written
// that way would never return. A full queue still proves that a server is alive.
TEST_F(StaleSocket, ALiveSocketWithAFullAcceptQueueIsRefusedWithoutHanging) {
  auto p = path("busy.sock");
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // A backlog of 0 keeps the queue as short as the system permits, so few clients are needed to
  // fill it.
  ASSERT_EQ(::listen(server, 0), 0);
  // Fill the accept queue: nobody accepts.
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking clients get EAGAIN once the queue is full, which ends the loop; 64 is only an
    // upper bound. They stay open until the end so that the queue remains full during the probe.
    int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    clients.push_back(c);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EAGAIN) break;
  }
  // The probe runs on its own thread so that this one can put a deadline on it.
  auto probe = std::async(std::launch::async, [&] { return remove_stale_socket(p); });
  ASSERT_EQ(probe.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the probe hangs";
  auto r = probe.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "server error: address already in use: a server is already listening on " + p);
  EXPECT_TRUE(is_socket(p));
  for (int c : clients) ::close(c);
  ::close(server);
}

// Connecting to a socket that is bound but not listening is refused just as for a dead file, so a
// refused connection alone does not prove that the file is stale.
TEST_F(StaleSocket, ASocketBoundByALiveProcessIsNotTakenOver) {
  auto p = path("bound.sock");
  int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);  // bound, not listening
  auto r = remove_stale_socket(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "server error: address already in use: a live process has bound a socket at " + p);
  EXPECT_TRUE(is_socket(p));
  ::close(bound);
  // Once its owner is gone, the same file is stale.
  EXPECT_TRUE(remove_stale_socket(p));
  // The path is the same as in the refused call above; only the closed descriptor made the
  // difference.
  EXPECT_FALSE(fs::exists(p));
}

// When the path does not fit into a socket address the probe cannot connect, so the outcome is an
// error and the file stays, even though its owner is gone.
TEST_F(StaleSocket, TooLongPathCannotBeVerified) {
  // A socket file whose absolute path is longer than a socket address holds,
  // bound through a short relative name from inside its directory.
  fs::path deep = dir_ / std::string(120, 'd');
  fs::create_directories(deep);
  std::string p = (deep / "s.sock").string();
  auto old = fs::current_path();
  // The working directory is shared by the whole process, so it is changed only around the bind.
  fs::current_path(deep);
  {
    auto l = BoundListener::bind_unix("s.sock");
    // Restored before the assertion, which would otherwise leave the process inside a directory
    // that TearDown deletes.
    fs::current_path(old);
    ASSERT_TRUE(l) << l.error().message;
  }
  auto r = remove_stale_socket(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "server error: cannot verify whether socket " + p + " is stale: File name too long");
  EXPECT_TRUE(is_socket(p));
}

}  // namespace
