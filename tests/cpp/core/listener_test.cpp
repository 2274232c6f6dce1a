// Bound TCP listeners: port 0 read back, OS error texts, the accept helper.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/core/bound.hpp"

namespace {

using namespace tovrel::service;
using namespace std::chrono_literals;
using tovrel::rpc::TcpBind;

// Exercises bound TCP listeners on real loopback sockets: reading back a port chosen by the
// system, error texts, accepting and moving. The helper opens a blocking client, which the accept
// test pairs with the socket the listener hands over; the caller closes the descriptor.
int connect_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  return fd;
}

TEST(BoundListener, TcpPortZeroIsReadBack) {
  auto l = BoundListener::bind(TcpBind{"127.0.0.1", 0});
  ASSERT_TRUE(l) << l.error().message;
  auto addr = l->local_addr();
  ASSERT_TRUE(addr);
  const auto& tcp = std::get<TcpBind>(*addr);
  EXPECT_EQ(tcp.host, "127.0.0.1");
  EXPECT_NE(tcp.port, 0);
  EXPECT_FALSE(l->is_unix());

  // The same port again: refused with the system's text, no silent sharing.
  auto second = BoundListener::bind_tcp("127.0.0.1", tcp.port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Address already in use");
}

TEST(BoundListener, HostsAndResolution) {
  auto v6 = BoundListener::bind_tcp("[::1]", 0);
  if (v6) {  // loopback IPv6 may be disabled on the machine
    auto addr = v6->local_addr();
    ASSERT_TRUE(addr);
    // The brackets belong to the input form only; the address read back has none.
    EXPECT_EQ(std::get<TcpBind>(*addr).host, "::1");
  }
  auto named = BoundListener::bind_tcp("localhost", 0);
  ASSERT_TRUE(named) << named.error().message;
  // An address of no local interface (TEST-NET-1): the system's own text.
  auto foreign = BoundListener::bind_tcp("192.0.2.1", 0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "Cannot assign requested address");
}

TEST(BoundListener, AcceptHandsOverNonBlockingNoDelaySockets) {
  auto l = BoundListener::bind_tcp("127.0.0.1", 0);
  ASSERT_TRUE(l);
  EXPECT_TRUE(::fcntl(l->fd(), F_GETFD) & FD_CLOEXEC);

  // With no client waiting, a zero time-out gives success with an empty optional, not an error.
  auto none = l->accept(0ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto port = std::get<TcpBind>(*l->local_addr()).port;
  int client = connect_tcp(port);
  auto got = l->accept(10s);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  // The outer layer is the error and the inner one says whether a client came, hence two
  // dereferences. The test now owns the descriptor and closes it below.
  int fd = **got;
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  int nodelay = 0;
  socklen_t len = sizeof(nodelay);
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_NE(nodelay, 0);
  ASSERT_EQ(::write(client, "x", 1), 1);
  char c = 0;
  // The socket does not block, so a read may fail before the byte has arrived. It is retried up to
  // 1000 times, 1 ms apart.
  for (int i = 0; i < 1000 && ::read(fd, &c, 1) != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c, 'x');
  ::close(fd);
  ::close(client);
}

TEST(BoundListener, MovedListenerKeepsTheSocket) {
  auto l = BoundListener::bind_tcp("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int fd = l->fd();
  BoundListener moved = std::move(*l);
  EXPECT_EQ(moved.fd(), fd);
  // The source gives up its descriptor, so two listeners never hold the same socket.
  EXPECT_EQ(l->fd(), -1);
  EXPECT_TRUE(moved.local_addr());
}

}  // namespace
