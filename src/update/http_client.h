// The HTTPS client the update checker and the artifact download talk through: one GET at a time,
// bound to a Context, with the body handed over piece by piece so the caller decides how much it
// takes. libcurl stays behind this interface; tests give the client their own trust anchors.
//
//   auto client = update::NewHttpClient({.timeout = 15s});
//   std::string body;
//   ZORVIK_TRY_ASSIGN(auto answer, client->Get(ctx, url, [&](auto piece) {
//     body.append(piece.begin(), piece.end());
//     return body.size() < kLimit;  // false ends the transfer early; that is not an error
//   }));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace zorvik::update {

// The final answer of a request (after redirects).
struct HttpAnswer {
  int status = 0;
  // The code and its standard reason phrase ("404 Not Found"), whatever the server wrote and
  // whatever the HTTP version.
  std::string status_text;
};

// Takes the next piece of a 200 answer's body; returns false when it wants no more.
using BodySink = std::function<bool(std::span<const uint8_t>)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // A GET bound to ctx: its deadline bounds the request and its cancellation ends the transfer at
  // once. A transport failure (connection, TLS, redirect limit, ctx ended) is the error; any final
  // answer is a value. The sink sees the body only of a 200 answer; of any other answer nothing is
  // read beyond the status.
  virtual Result<HttpAnswer> Get(const Context& ctx, const std::string& url, const BodySink& sink) = 0;
};

struct HttpOptions {
  // The overall time-out of each request on top of the context's deadline; zero means none.
  Duration timeout{};
  // A PEM file of trust anchors used instead of the system's (tests). Peer and host name
  // verification are always on.
  std::string ca_file{};
};

// Redirects are followed (at most 10, http and https only).
std::unique_ptr<HttpClient> NewHttpClient(HttpOptions options = {});
// The process's default client: the system's trust anchors, no time-out of its own.
HttpClient& DefaultHttpClient();

// libcurl's process-wide set-up. main calls it before other threads start; later calls do nothing.
void InitHttp();

// "200 OK", "404 Not Found", ...: the code with its phrase for the answers an update endpoint
// gives; any other code is written alone.
std::string StatusText(int code);

}  // namespace zorvik::update
