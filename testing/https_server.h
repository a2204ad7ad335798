// A small HTTP(S) server on 127.0.0.1 for tests of HTTP clients: each path answers with a scripted
// status, body and delay. The HTTPS form makes a throw-away CA and a server certificate for
// 127.0.0.1 and localhost in the test's temp dir; clients trust it through CaFile().
//
//   auto server = testing::HttpTestServer::StartHttps(tmp.path());
//   server->Route("/version.json", {.body = manifest});
//   client = update::NewHttpClient({.ca_file = server->CaFile().string()});
//   client->Get(ctx, server->Url("/version.json"), sink);
//
// A path without a route answers 404. Every connection answers one request and closes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/clock.h"

namespace zorvik::testing {

struct HttpRoute {
  int status = 200;
  // The reason phrase the status line carries; "" writes a made-up one, so clients that report
  // the standard phrase show they do.
  std::string reason{};
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. {"Location", url}
  // Waits this long (or until the server stops) before the status line.
  Duration delay{};
  // Sends the headers and this many body bytes, then holds the connection open until the server
  // stops; npos sends the whole body.
  size_t stall_after = std::string::npos;
};

// A throw-away certificate authority with one server certificate (127.0.0.1, localhost).
class TestCa {
 public:
  // Writes the CA's certificate to dir/<name>.pem.
  explicit TestCa(const std::filesystem::path& dir, std::string_view name = "ca");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  const std::filesystem::path& CaFile() const { return ca_file_; }

  struct Keys;
  const Keys& keys() const { return *keys_; }

 private:
  std::filesystem::path ca_file_;
  std::unique_ptr<Keys> keys_;
};

class HttpTestServer {
 public:
  static std::unique_ptr<HttpTestServer> StartHttps(const std::filesystem::path& dir);
  static std::unique_ptr<HttpTestServer> StartHttp();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void Route(const std::string& path, HttpRoute route);
  // "https://127.0.0.1:<port><path>" (or http).
  std::string Url(std::string_view path) const;
  int Port() const { return port_; }
  // The CA's certificate file (HTTPS only).
  std::filesystem::path CaFile() const;
  // How many requests asked for this path.
  int Hits(const std::string& path) const;
  // Every requested path, in arrival order.
  std::vector<std::string> Requests() const;
  // Stops accepting, ends stalled answers and joins every connection.
  void Stop();

 private:
  HttpTestServer() = default;
  void Listen();
  void AcceptLoop();
  void Serve(int fd);

  std::unique_ptr<TestCa> ca_;
  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, HttpRoute> routes_;
  std::map<std::string, int> hits_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace zorvik::testing
