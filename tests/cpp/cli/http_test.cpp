// The HTTP client against loopback servers: headers, bodies and redirects.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tovrel/cli/http.hpp"

namespace tovrel::cli {
namespace {

// Strings copied out of a request, so the test can look at them after the handler has returned.
struct Seen {
  std::string method, path, auth, body, content_type;
};

// Runs a server on its own thread for the length of a scope. It is already listening once
// constructed, so a test adds its handlers first and sends requests only after that.
class LoopbackServer {
 public:
  LoopbackServer() {
    // The system picks a free port, so servers in one test do not collide. Binding happens before
    // the thread starts, so url() can give the right address at once.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // bind_to_any_port already listens; wait (bounded) for the accept loop so that stop() finds it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server.is_running() && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
  }
  ~LoopbackServer() {
    // stop() ends the accept loop and lets the thread finish. The join has to follow, because
    // destroying a thread that is still joinable ends the process.
    server.stop();
    thread.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  void record(const httplib::Request& r) {
    // Handlers run on the server's threads while the test reads from its own, so both sides take
    // the lock, and requests() returns a copy.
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
    // An error status is still an answer: the client returns it with its body, so that a caller
    // can read the reason in it.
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
  // Form encoding turns the space into a plus sign and the colon into %3A.
  EXPECT_EQ(seen[1].body, "a=1+2&b=x%3Ay");
  EXPECT_EQ(seen[1].content_type, "application/x-www-form-urlencoded");
}

TEST(HttpClient, RedirectsKeepCredentialsAtTheirOrigin) {
  LoopbackServer home, other;
  other.server.Get("/landing", [&](const httplib::Request& r, httplib::Response& res) {
    other.record(r);
    res.set_content("{}", "application/json");
  });
  other.server.Post("/landing", [&](const httplib::Request& r, httplib::Response& res) {
    other.record(r);
    res.set_content("{}", "application/json");
  });
  home.server.Get("/away", [&](const httplib::Request& r, httplib::Response& res) {
    home.record(r);
    res.set_redirect(other.url("/landing"), 302);
  });
  home.server.Post("/token", [&](const httplib::Request& r, httplib::Response& res) {
    home.record(r);
    // 307 keeps the method and the body, so following it would send the form on to the other
    // server. That is why a token in the body matters as much as one in a header.
    res.set_redirect(other.url("/landing"), 307);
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
    // 303 turns the POST into a GET, and /final is registered for GET alone, so repeating the POST
    // there would not give status 200.
    res.set_redirect("/final", 303);
  });
  home.server.Get("/loop", [&](const httplib::Request& r, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  home.server.Get("/plain", [&](const httplib::Request& r, httplib::Response& res) {
    res.set_redirect("http://platform.invalid/x", 302);
  });
  auto client = http_client();
  ASSERT_TRUE(client);
  // The message names the redirect's full target but only the origin it leaves: scheme, host and
  // port without the path.
  const std::string leaves = "refusing a redirect to " + other.url("/landing") + ": it leaves " +
                             home.url("") +
                             " with a request that carries credentials or decides where they go";

  // Another port is another origin: a bearer token, a token in a form body or an
  // answer that steers tokens never goes there.
  auto away = client->get(home.url("/away"), std::string("secret"));
  ASSERT_FALSE(away);
  EXPECT_TRUE(is_refusal(away.error()));
  EXPECT_EQ(away.error().full_text(), leaves);
  auto form = client->post_form(home.url("/token"), {{"refresh_token", "rt"}});
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().full_text(), leaves);
  // No token is sent here, yet the redirect is refused, because staying within the origin is the
  // default policy.
  auto info = client->get(home.url("/away"), std::nullopt);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().full_text(), leaves);
  // The refusals came before any contact: the other server saw no request at all.
  EXPECT_TRUE(other.requests().empty());
  // A request that carries nothing may leave when its caller allows it, but
  // never with an Authorization header.
  auto open = client->post_form(home.url("/token"), {{"client_id", "c"}}, Redirects::AnyOrigin);
  ASSERT_TRUE(open) << open.error().full_text();
  EXPECT_EQ(other.requests().back().body, "client_id=c");
  // The caller allows any origin and writes the header name in lower case; the header is
  // recognised and the redirect refused all the same.
  auto with_header = client->send("GET", home.url("/away"), {"authorization: Bearer s"},
                                  std::nullopt, Redirects::AnyOrigin);
  ASSERT_FALSE(with_header);
  EXPECT_EQ(with_header.error().full_text(), leaves);
  // The one request is the form that was allowed above.
  EXPECT_EQ(other.requests().size(), 1u);

  // Plain http is followed only to loopback hosts, whatever the policy.
  for (Redirects policy : {Redirects::SameOrigin, Redirects::AnyOrigin}) {
    auto plain = client->send("GET", home.url("/plain"), {}, std::nullopt, policy);
    ASSERT_FALSE(plain);
    // The refusal depends on the address alone. Names under .invalid do not resolve, so a client
    // that tried to follow would report a failed connection instead.
    EXPECT_EQ(plain.error().full_text(),
              "refusing a redirect to http://platform.invalid/x: plain http is followed only to a "
              "loopback host");
  }

  // Within the origin the token follows.
  ASSERT_EQ(client->get(home.url("/here"), std::string("secret"))->status, 200);
  // The Location was just a path, so it is resolved against the address that sent it.
  EXPECT_EQ(home.requests().back().path, "/final");
  EXPECT_EQ(home.requests().back().auth, "Bearer secret");

  ASSERT_EQ(client->send("POST", home.url("/see-other"), {}, std::string("x=1"))->status, 200);
  EXPECT_EQ(home.requests().back().method, "GET");

  auto loop = client->get(home.url("/loop"), std::nullopt);
  ASSERT_FALSE(loop);
  // The server would redirect for ever, so only a bound on the client's side ends this.
  EXPECT_EQ(loop.error().full_text(), "too many redirects");
}

TEST(HttpClient, RedirectRules) {
  // The case of the host does not matter, and a missing port means the scheme's own, here 443. The
  // three checks below differ in scheme, port and host, one at a time.
  EXPECT_TRUE(same_origin("https://A.example/x", "https://a.example:443/y"));
  EXPECT_FALSE(same_origin("https://a.example/x", "http://a.example/x"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:1/x", "http://127.0.0.1:2/x"));
  EXPECT_FALSE(same_origin("http://a.example/x", "http://b.example/x"));
  struct Case {
    const char* from;
    const char* to;
    Redirects policy;
    const char* refusal;  // nullptr: followed
  };
  const auto same = Redirects::SameOrigin, any = Redirects::AnyOrigin;
  // AnyOrigin lifts only the same-origin rule. A step from http up to https is followed, but one
  // from https down to http is refused even when it leads to a loopback host, so that rule
  // outranks the loopback exception. Schemes other than http and https and addresses that cannot
  // be parsed are refused as well.
  const Case cases[] = {
      {"https://a.example/x", "https://a.example:443/y", same, nullptr},
      {"https://a.example/x", "https://b.example/x", any, nullptr},
      {"https://a.example/x", "https://b.example/x", same,
       "refusing a redirect to https://b.example/x: it leaves https://a.example:443 with a request "
       "that carries credentials or decides where they go"},
      {"http://127.0.0.1:8/x", "http://localhost:9/y", any, nullptr},
      {"http://127.0.0.1:8/x", "http://[::1]:9/y", any, nullptr},
      {"http://127.0.0.1:8/x", "https://a.example/x", any, nullptr},
      {"https://a.example/x", "http://a.example/x", any,
       "refusing a redirect from https to http://a.example/x"},
      {"https://a.example/x", "http://127.0.0.1/x", any,
       "refusing a redirect from https to http://127.0.0.1/x"},
      {"http://127.0.0.1:8/x", "http://10.0.0.5/token", any,
       "refusing a redirect to http://10.0.0.5/token: plain http is followed only to a loopback "
       "host"},
      {"http://127.0.0.1:8/x", "HTTP://Example.COM/", any,
       "refusing a redirect to HTTP://Example.COM/: plain http is followed only to a loopback "
       "host"},
      {"https://a.example/x", "ftp://a.example/x", any,
       "refusing a redirect to ftp://a.example/x: only http and https are followed"},
      {"https://a.example/x", "::nonsense", any,
       "refusing a redirect to an invalid address ::nonsense"},
  };
  for (const Case& c : cases) {
    const auto refusal = redirect_refusal(c.from, c.from, c.to, c.policy);
    if (c.refusal == nullptr)
      EXPECT_FALSE(refusal) << c.to << ": " << *refusal;
    else
      EXPECT_EQ(refusal.value_or("followed"), c.refusal) << c.to;
  }
}

TEST(HttpClient, AnswersAboveTheLimitAreRefusedAsTheyArrive) {
  LoopbackServer s;
  // Written by the server's thread and read by the test, hence atomic.
  std::atomic<std::size_t> sent{0};
  // A body that never ends: only the client's refusal stops it.
  s.server.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
      static const std::string chunk(1 << 20, ' ');
      // write() fails once the client has closed the connection, which ends the body.
      if (!sink.write(chunk.data(), chunk.size())) return false;
      sent += chunk.size();
      // Gives up after 1 GiB, or 1024 chunks of 1 MiB, so that the test would still end if the
      // client took everything.
      return sent < (std::size_t{1} << 30);
    });
  });
  s.server.Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
    // An answer of exactly the limit is accepted; only a larger one is refused.
    res.set_content(std::string(kMaxAnswerBytes, ' '), "application/json");
  });
  auto client = http_client();
  ASSERT_TRUE(client);
  auto endless = client->get(s.url("/endless"), std::nullopt);
  ASSERT_FALSE(endless);
  EXPECT_TRUE(is_refusal(endless.error()));
  EXPECT_EQ(endless.error().full_text(), "refusing an answer larger than 64 MiB");
  // Fewer bytes than the server was ready to send shows that the client stopped during the
  // transfer and not after it.
  EXPECT_LT(sent.load(), std::size_t{1} << 30);
  // A refusal keeps its own text behind the request's name; the wording about an unreachable host
  // is not used, since the server did answer.
  EXPECT_EQ(request_error(endless.error(), "GET /x", "GET /x: could not reach h").full_text(),
            "GET /x: refusing an answer larger than 64 MiB");
  auto exact = client->get(s.url("/exact"), std::nullopt);
  ASSERT_TRUE(exact) << exact.error().full_text();
  EXPECT_EQ(exact->body.size(), kMaxAnswerBytes);
}

TEST(HttpClient, InterruptsEndRequestsAndPauses) {
  LoopbackServer s;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // An answer that waits (bounded) until the test lets it go.
  s.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    // The bound keeps a broken interrupt from hanging the test: after 20 seconds the answer
    // arrives, and the check that the request failed reports it.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    res.set_content("{}", "application/json");
  });
  std::atomic<int> checks{0};
  std::atomic<bool> stop{false};
  // The client calls this while it waits and gives up once it returns true. The call runs
  // alongside the stopper thread, so the flag is atomic.
  auto client = http_client([&] {
    ++checks;
    return stop.load();
  });
  ASSERT_TRUE(client);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto slow = client->get(s.url("/slow"), std::nullopt);
  stopper.join();
  {
    std::lock_guard lock(mu);
    // Set under the lock so that the waiting handler cannot miss it, and before the assertions:
    // one that failed first would leave the handler waiting, and the server's shutdown with it,
    // until the 20 seconds are over.
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(is_interrupted(slow.error()));
  // One check could have been made before the request started; a second shows that the client
  // keeps asking while it waits.
  EXPECT_GE(checks.load(), 2);
  // The client's check also ends its pauses, before the first slice ends.
  auto paused = pause_for(std::chrono::hours(1), client->interrupt());
  ASSERT_FALSE(paused);
  EXPECT_TRUE(is_interrupted(paused.error()));
  EXPECT_TRUE(pause_for(std::chrono::milliseconds(1), {}));
}

TEST(HttpClient, NoResponse) {
  int port = 0;
  {
    LoopbackServer gone;
    // The port was free a moment ago and its server is gone after this block, so a connection to
    // it should be refused.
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
