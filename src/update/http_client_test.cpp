/*
 * Exercises the HTTPS client against a local test server started in a temporary directory, with
 * the fixture's client trusting only that server's CA file. Each test gives paths on the server a
 * body, status, headers, delay or stall, makes one or more GETs and checks the answer's status and
 * text, the body the sink collected, the error's kind and wording, and how many requests reached
 * the server. Timing tests measure with the steady clock and leave wide margins, so a slow machine
 * still passes.
 */
#include "src/update/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testing/https_server.h"
#include "testing/temp_dir.h"

namespace zorvik::update {
namespace {

using namespace std::chrono_literals;
using zorvik::testing::HttpRoute;
using zorvik::testing::HttpTestServer;
using zorvik::testing::TempDir;

class HttpClientTest : public ::testing::Test {
 protected:
  // Member order matters here: tmp_ is declared first, so it is destroyed after the server whose
  // certificate files it holds.
  void SetUp() override {
    server_ = HttpTestServer::StartHttps(tmp_.path());
    client_ = NewHttpClient({.ca_file = server_->CaFile().string()});
  }

  // GETs url, collecting the body.
  Result<HttpAnswer> Get(const std::string& url, const Context& ctx = Context::Background()) {
    // Cleared on each call, so a non-200 answer, whose body never reaches the sink, leaves body_
    // empty rather than holding the previous call's text.
    body_.clear();
    return client_->Get(ctx, url, [this](std::span<const uint8_t> p) {
      body_.append(reinterpret_cast<const char*>(p.data()), p.size());
      return true;
    });
  }

  TempDir tmp_;
  std::unique_ptr<HttpTestServer> server_;
  std::unique_ptr<HttpClient> client_;
  std::string body_;
};

TEST_F(HttpClientTest, DeliversTheBodyOfA200) {
  server_->Route("/a", {.body = "hello"});
  auto answer = Get(server_->Url("/a"));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->status_text, "200 OK");
  EXPECT_EQ(body_, "hello");
}

TEST_F(HttpClientTest, StatusTextIsTheStandardPhraseAndNothingOfAnOtherAnswerIsRead) {
  server_->Route("/gone", {.status = 404, .reason = "Nope", .body = "custom"});
  // An 8 MiB body on an error status: the answer still comes back as a value, and nothing past the
  // status is read.
  server_->Route("/big", {.status = 500, .body = std::string(8 << 20, 'x')});
  auto gone = Get(server_->Url("/gone"));
  ASSERT_TRUE(gone) << gone.error().Text();
  // The server's own reason "Nope" is not used; the text comes from the status code alone.
  EXPECT_EQ(gone->status_text, "404 Not Found");
  EXPECT_EQ(body_, "");
  auto big = Get(server_->Url("/big"));
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->status_text, "500 Internal Server Error");
  EXPECT_EQ(body_, "");
}

TEST(StatusTextTest, CodesWithAndWithoutAPhrase) {
  EXPECT_EQ(StatusText(200), "200 OK");
  EXPECT_EQ(StatusText(302), "302 Found");
  EXPECT_EQ(StatusText(503), "503 Service Unavailable");
  EXPECT_EQ(StatusText(599), "599");
}

TEST_F(HttpClientTest, FollowsRedirectsOverHttpAndHttpsOnly) {
  server_->Route("/old", {.status = 302, .headers = {{"Location", "/new"}}});
  server_->Route("/new", {.body = "moved"});
  auto answer = Get(server_->Url("/old"));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(body_, "moved");

  // A redirect to a scheme other than http or https is a transport error, not an answer.
  server_->Route("/ftp", {.status = 302, .headers = {{"Location", "ftp://127.0.0.1/x"}}});
  EXPECT_FALSE(Get(server_->Url("/ftp")));

  server_->Route("/loop", {.status = 302, .headers = {{"Location", "/loop"}}});
  auto loop = Get(server_->Url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(server_->Hits("/loop"), 11);  // the first request and ten redirects
}

TEST_F(HttpClientTest, RefusesACertificateFromAnUntrustedCa) {
  server_->Route("/a", {.body = "secret"});
  // A second CA, trusted instead of the server's, so the TLS handshake fails before any request
  // reaches a route; that is why the hit count stays zero.
  zorvik::testing::TestCa other(tmp_.path(), "other");
  auto stranger = NewHttpClient({.ca_file = other.CaFile().string()});
  auto answer = stranger->Get(Context::Background(), server_->Url("/a"), [](auto) { return true; });
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Text().starts_with("Get \"" + server_->Url("/a") + "\": "))
      << answer.error().Text();
  EXPECT_EQ(server_->Hits("/a"), 0);
}

TEST_F(HttpClientTest, TheContextDeadlineEndsAStalledRequest) {
  server_->Route("/slow", {.body = "late", .delay = 30s});
  auto start = std::chrono::steady_clock::now();
  // A 300 ms deadline against a 30 s delay; the 3 s bound shows that the deadline ended the
  // request, not the server.
  auto answer = Get(server_->Url("/slow"), Context::WithTimeout(Context::Background(), 300ms));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kDeadlineExceeded)) << answer.error().Text();
  EXPECT_EQ(answer.error().Text(), "Get \"" + server_->Url("/slow") + "\": context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpClientTest, TheClientTimeOutEndsAStalledRequest) {
  server_->Route("/slow", {.body = "late", .delay = 30s});
  auto quick = NewHttpClient({.timeout = 300ms, .ca_file = server_->CaFile().string()});
  auto start = std::chrono::steady_clock::now();
  auto answer = quick->Get(Context::Background(), server_->Url("/slow"), [](auto) { return true; });
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kDeadlineExceeded)) << answer.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpClientTest, CancellingEndsTheTransferAtOnce) {
  // Headers and part of the body arrive, then the server holds the connection.
  server_->Route("/stall", {.body = std::string(1000, 'x'), .stall_after = 10});
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> got_some{false};
  std::atomic<std::chrono::steady_clock::rep> cancelled_at{0};
  // Cancels from another thread 100 ms after the sink first sees data, and records that instant so
  // the test measures the time from cancel to return.
  std::jthread canceller([&] {
    while (!got_some) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
    ctx.Cancel();
  });
  auto answer = client_->Get(ctx, server_->Url("/stall"), [&](auto) {
    got_some = true;
    return true;
  });
  // Rebuilds the cancel instant from its stored tick count.
  auto after_cancel =
      std::chrono::steady_clock::now() -
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelled_at.load()));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kCanceled)) << answer.error().Text();
  // Well inside libcurl's idle progress interval of a second.
  EXPECT_LT(after_cancel, 500ms);
}

TEST_F(HttpClientTest, AnEndedContextSendsNoRequest) {
  server_->Route("/a", {.body = "x"});
  Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before the call, so Get must fail without connecting; the zero hit count shows that
  // no request was sent.
  ctx.Cancel();
  auto answer = Get(server_->Url("/a"), ctx);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(kCanceled));
  EXPECT_EQ(server_->Hits("/a"), 0);
}

TEST_F(HttpClientTest, ASinkThatHasEnoughEndsTheTransferWithoutError) {
  server_->Route("/big", {.body = std::string(4 << 20, 'y')});
  size_t seen = 0;
  auto answer = client_->Get(Context::Background(), server_->Url("/big"), [&](std::span<const uint8_t> p) {
    seen += p.size();
    // Returning false on the first piece stops the transfer, yet the answer is still a success
    // with status 200, and seen stays below the 4 MiB body.
    return false;
  });
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, size_t{4} << 20);
}

TEST(HttpClientPlainTest, ARefusedConnectionIsATransportError) {
  auto server = HttpTestServer::StartHttp();
  std::string url = server->Url("/x");
  // Stopping the server after taking its URL leaves a port that refuses connections; the error
  // text still starts with the Get prefix and the quoted URL.
  server->Stop();
  auto answer = NewHttpClient()->Get(Context::Background(), url, [](auto) { return true; });
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Text().starts_with("Get \"" + url + "\": ")) << answer.error().Text();
}

}  // namespace
}  // namespace zorvik::update
