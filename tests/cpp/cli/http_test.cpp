// The HTTP client against loopback servers: headers, bodies and redirects.
#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/cli/http.hpp"

namespace tovrel::cli {
namespace {

struct Seen {
  std::string method, path, auth, body, content_type;
};

class LoopbackServer {
 public:
  LoopbackServer() {
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // bind_to_any_port already listens; wait (bounded) for the accept loop so that stop() finds it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.is_running() && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
  }
  ~LoopbackServer() {
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  void record(const httplib::Request& r) {
    std::lock_guard lock(mu);
    seen.push_back({r.method, r.path, r.get_header_value("Authorization"), r.body,
                    r.get_header_value("Content-Type")});
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }

  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::vector<Seen> seen;
};

TEST(HttpClient, SendsHeadersAndBodies) {
  LoopbackServer s;
  s.server.Get("/me", [&](const httplib::Request& r, httplib::Response& res) {
    s.record(r);
    res.set_content("{\"ok\":true}", "application/json");
  });
  s.server.Post("/token", [&](const httplib::Request& r, httplib::Response& res) {
    s.record(r);
    res.status = 400;
    res.set_content("{\"error\":\"authorization_pending\"}", "application/json");
  });
  auto client = http_client();
  ASSERT_TRUE(client);
  auto got = client->get(s.url("/me"), std::string("tok"));
  ASSERT_TRUE(got) << got.error().full_text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{\"ok\":true}");
  auto posted = client->post_form(s.url("/token"), {{"a", "1 2"}, {"b", "x:y"}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 400);
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].auth, "Bearer tok");
  EXPECT_EQ(seen[1].auth, "");
  EXPECT_EQ(seen[1].body, "a=1+2&b=x%3Ay");
  EXPECT_EQ(seen[1].content_type, "application/x-www-form-urlencoded");
}

TEST(HttpClient, RedirectsKeepTheTokenAtItsOrigin) {
  LoopbackServer home, other;
  other.server.Get("/landing", [&](const httplib::Request& r, httplib::Response& res) {
    other.record(r);
    res.set_content("{}", "application/json");
  });
  home.server.Get("/away", [&](const httplib::Request& r, httplib::Response& res) {
    home.record(r);
    res.set_redirect(other.url("/landing"), 302);
  });
  home.server.Get("/here", [&](const httplib::Request& r, httplib::Response& res) {
    home.record(r);
    res.set_redirect("/final", 307);
  });
  home.server.Get("/final", [&](const httplib::Request& r, httplib::Response& res) {
    home.record(r);
    res.set_content("{}", "application/json");
  });
  home.server.Post("/see-other", [&](const httplib::Request& r, httplib::Response& res) {
    home.record(r);
    res.set_redirect("/final", 303);
  });
  home.server.Get("/loop", [&](const httplib::Request& r, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  auto client = http_client();
  ASSERT_TRUE(client);

  ASSERT_EQ(client->get(home.url("/away"), std::string("secret"))->status, 200);
  EXPECT_EQ(home.requests().back().auth, "Bearer secret");
  EXPECT_EQ(other.requests().back().auth, "");  // another port: no token

  ASSERT_EQ(client->get(home.url("/here"), std::string("secret"))->status, 200);
  EXPECT_EQ(home.requests().back().path, "/final");
  EXPECT_EQ(home.requests().back().auth, "Bearer secret");

  ASSERT_EQ(client->send("POST", home.url("/see-other"), {}, std::string("x=1"))->status, 200);
  EXPECT_EQ(home.requests().back().method, "GET");

  auto loop = client->get(home.url("/loop"), std::nullopt);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().full_text(), "too many redirects");
}

TEST(HttpClient, RedirectRules) {
  EXPECT_TRUE(same_origin("https://A.example/x", "https://a.example:443/y"));
  EXPECT_FALSE(same_origin("https://a.example/x", "http://a.example/x"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:1/x", "http://127.0.0.1:2/x"));
  EXPECT_FALSE(same_origin("http://a.example/x", "http://b.example/x"));
  EXPECT_FALSE(redirect_allowed("https://a.example/x", "http://a.example/x"));
  EXPECT_TRUE(redirect_allowed("https://a.example/x", "https://b.example/x"));
  EXPECT_TRUE(redirect_allowed("http://a.example/x", "https://a.example/x"));
  EXPECT_FALSE(redirect_allowed("https://a.example/x", "ftp://a.example/x"));
}

TEST(HttpClient, NoResponse) {
  int port = 0;
  {
    LoopbackServer gone;
    port = gone.port;
  }
  auto client = http_client();
  auto r = client->get("http://127.0.0.1:" + std::to_string(port) + "/x", std::nullopt);
  ASSERT_FALSE(r);
  auto failed =
      get_json<int>(*client, "http://127.0.0.1:" + std::to_string(port) + "/v1/me", std::nullopt,
                    "fetching identity", [](const json::Node&) -> Result<int> { return 1; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "fetching identity: could not reach http://127.0.0.1:" +
                                          std::to_string(port) + "/v1/me");
}

}  // namespace
}  // namespace tovrel::cli
