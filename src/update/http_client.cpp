/*
 * Implements the HTTP client with libcurl's multi interface so that a request can follow its
 * Context. Get sets up one easy handle, then runs a perform-and-poll loop. A stop callback wakes
 * that loop when the context ends, and a progress callback then aborts the transfer. OnBody passes
 * 200 bodies to the caller's sink and ends any other answer after its status is known. The result
 * then maps libcurl's outcome to either a context error, a transport error or an HttpAnswer.
 */
#include "src/update/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "src/base/text.h"
#include "src/base/unique_fd.h"

namespace zorvik::update {
namespace {

// How long one wait for socket activity may last before libcurl's own timers get a turn.
constexpr int kPollMillis = 1000;

// Shared by both callbacks through their user pointer; it lives on Get's stack for the whole
// transfer.
struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  const Context* ctx = nullptr;
  long status = 0;
  // The transfer was ended on purpose: not a 200, or the sink had enough.
  bool stopped = false;
};

// The status is fetched once, on the first body piece, and cached in the Transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) {
    // Only the status of this answer matters, however large its body.
    t->stopped = true;
    // Any count different from n ends the transfer. For an empty piece, 0 would equal n, so 1 is
    // returned instead.
    return n == 0 ? 1 : 0;
  }
  if (n == 0) return 0;
  if (!(*t->sink)({reinterpret_cast<const uint8_t*>(data), n})) {
    t->stopped = true;
    return 0;  // a short count ends the transfer
  }
  return n;
}

// Reads the same context Get loops on, so an end that arrives mid-transfer aborts with
// CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;  // non-zero aborts the transfer
}

Error TransportError(const std::string& url, std::string_view reason) {
  return Error(fmt::format("Get {}: {}", Quote(url), reason));
}

Error ContextEnded(const std::string& url, const Error& why) {
  return WrapAs(fmt::format("Get {}: {}", Quote(url), why.Text()), why);
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(HttpOptions options) : options_(std::move(options)) {}

  Result<HttpAnswer> Get(const Context& parent, const std::string& url, const BodySink& sink) override {
    InitHttp();
    // A non-positive timeout adds no deadline, but the child context still ends when parent does.
    Context ctx = options_.timeout > Duration::zero() ? Context::WithTimeout(parent, options_.timeout)
                                                      : Context::WithCancel(parent);
    if (auto why = ctx.Err()) return Fail(ContextEnded(url, *why));

    CHandle<CURL, curl_easy_cleanup> easy(curl_easy_init());
    CHandle<CURLM, curl_multi_cleanup> multi(curl_multi_init());
    if (!easy || !multi) return Fail(TransportError(url, "cannot set up the HTTP client"));

    Transfer t;
    t.easy = easy.get();
    t.sink = &sink;
    t.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    // Keeps libcurl from using signals for its timeouts, which matters in a multi-threaded
    // process.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);  // only these anchors
    }
    curl_easy_setopt(e, CURLOPT_USERAGENT, "zorvik-server");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    if (auto deadline = ctx.Deadline()) {
      // libcurl's own time-out follows the deadline; the context's end wakes the loop below too.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // A deadline already past sets no curl timeout; the loop's Done check ends the transfer
      // instead. With 300 ms left, curl gets 300.
      if (left.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      return Fail(TransportError(url, "cannot set up the HTTP client"));
    }
    bool ended_early = false;
    {
      // A cancellation or deadline wakes the wait at once; the progress callback then aborts.
      std::stop_callback wake(ctx.Token(), [m = multi.get()] { curl_multi_wakeup(m); });
      // perform advances the transfer, and poll waits up to kPollMillis for socket activity or a
      // wakeup from the stop callback.
      for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
          curl_multi_remove_handle(multi.get(), e);
          return Fail(TransportError(url, curl_multi_strerror(mc)));
        }
        if (running == 0) break;
        // Ending here skips reading libcurl's result, and the transfer is reported as the
        // context's end.
        if (ctx.Done()) {
          ended_early = true;
          break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr);
      }
    }
    CURLcode result = CURLE_OK;
    if (!ended_early) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
    }
    curl_multi_remove_handle(multi.get(), e);

    // Both ways of ending through the context give the context's own error, with kCanceled as the
    // fallback if Err is still empty.
    if (ended_early || result == CURLE_ABORTED_BY_CALLBACK) {
      return Fail(ContextEnded(url, ctx.Err().value_or(Error(kCanceled))));
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // libcurl's timer is the context's deadline seen a moment early.
      return Fail(ContextEnded(url, ctx.Err().value_or(Error(kDeadlineExceeded))));
    }
    // A write error caused on purpose by OnBody, for a non-200 status or a sink that had enough,
    // is not a failure; the answer is still returned with its status.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped)) {
      return Fail(TransportError(url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
    }
    // When the body never reached OnBody, as with an empty 200, the status is read here.
    if (t.status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.status);
    HttpAnswer answer;
    answer.status = static_cast<int>(t.status);
    answer.status_text = StatusText(answer.status);
    return answer;
  }

 private:
  HttpOptions options_;
};

}  // namespace

// libcurl's global init must run once before any handle is made; call_once makes concurrent first
// calls wait for it.
void InitHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<HttpClient> NewHttpClient(HttpOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

HttpClient& DefaultHttpClient() {
  // Uses default options: no timeout of its own and no CA file, so libcurl's default trust anchors
  // apply.
  static CurlClient client(HttpOptions{});
  return client;
}

std::string StatusText(int code) {
  // What an update endpoint or the mirror behind it answers: success, a redirect libcurl did not
  // follow, and the usual refusals and failures. Any other code is written alone.
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {200, "OK"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  // 404 gives "404 Not Found"; a code not in the table, such as 418, gives "418".
  for (const auto& [known, phrase] : kPhrases) {
    if (known == code) return fmt::format("{} {}", code, phrase);
  }
  return std::to_string(code);
}

}  // namespace zorvik::update
