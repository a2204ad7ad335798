#include "src/update/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <stop_token>

#include "src/base/text.h"

namespace zorvik::update {
namespace {

// How long one wait for socket activity may last before libcurl's own timers get a turn.
constexpr int kPollMillis = 1000;

struct Transfer {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  const Context* ctx = nullptr;
  long status = 0;
  // The transfer was ended on purpose: not a 200, or the sink had enough.
  bool stopped = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->status == 0) curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status != 200) {
    // Only the status of this answer matters, however large its body.
    t->stopped = true;
    return n == 0 ? 1 : 0;
  }
  if (n == 0) return 0;
  if (!(*t->sink)({reinterpret_cast<const uint8_t*>(data), n})) {
    t->stopped = true;
    return 0;  // a short count ends the transfer
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;  // non-zero aborts the transfer
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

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
    Context ctx = options_.timeout > Duration::zero() ? Context::WithTimeout(parent, options_.timeout)
                                                      : Context::WithCancel(parent);
    if (auto why = ctx.Err()) return Fail(ContextEnded(url, *why));

    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!easy || !multi) return Fail(TransportError(url, "cannot set up the HTTP client"));

    Transfer t;
    t.easy = easy.get();
    t.sink = &sink;
    t.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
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
      if (left.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
      return Fail(TransportError(url, "cannot set up the HTTP client"));
    }
    bool ended_early = false;
    {
      // A cancellation or deadline wakes the wait at once; the progress callback then aborts.
      std::stop_callback wake(ctx.Token(), [m = multi.get()] { curl_multi_wakeup(m); });
      for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
          curl_multi_remove_handle(multi.get(), e);
          return Fail(TransportError(url, curl_multi_strerror(mc)));
        }
        if (running == 0) break;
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

    if (ended_early || result == CURLE_ABORTED_BY_CALLBACK) {
      return Fail(ContextEnded(url, ctx.Err().value_or(Error(kCanceled))));
    }
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // libcurl's timer is the context's deadline seen a moment early.
      return Fail(ContextEnded(url, ctx.Err().value_or(Error(kDeadlineExceeded))));
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.stopped)) {
      return Fail(TransportError(url, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result)));
    }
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

void InitHttp() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<HttpClient> NewHttpClient(HttpOptions options) {
  return std::make_unique<CurlClient>(std::move(options));
}

HttpClient& DefaultHttpClient() {
  static CurlClient client(HttpOptions{});
  return client;
}

std::string StatusText(int code) {
  const char* phrase = nullptr;
  switch (code) {
    case 100:
      phrase = "Continue";
      break;
    case 101:
      phrase = "Switching Protocols";
      break;
    case 102:
      phrase = "Processing";
      break;
    case 103:
      phrase = "Early Hints";
      break;
    case 200:
      phrase = "OK";
      break;
    case 201:
      phrase = "Created";
      break;
    case 202:
      phrase = "Accepted";
      break;
    case 203:
      phrase = "Non-Authoritative Information";
      break;
    case 204:
      phrase = "No Content";
      break;
    case 205:
      phrase = "Reset Content";
      break;
    case 206:
      phrase = "Partial Content";
      break;
    case 207:
      phrase = "Multi-Status";
      break;
    case 208:
      phrase = "Already Reported";
      break;
    case 226:
      phrase = "IM Used";
      break;
    case 300:
      phrase = "Multiple Choices";
      break;
    case 301:
      phrase = "Moved Permanently";
      break;
    case 302:
      phrase = "Found";
      break;
    case 303:
      phrase = "See Other";
      break;
    case 304:
      phrase = "Not Modified";
      break;
    case 305:
      phrase = "Use Proxy";
      break;
    case 307:
      phrase = "Temporary Redirect";
      break;
    case 308:
      phrase = "Permanent Redirect";
      break;
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 406:
      phrase = "Not Acceptable";
      break;
    case 407:
      phrase = "Proxy Authentication Required";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 410:
      phrase = "Gone";
      break;
    case 411:
      phrase = "Length Required";
      break;
    case 412:
      phrase = "Precondition Failed";
      break;
    case 413:
      phrase = "Request Entity Too Large";
      break;
    case 414:
      phrase = "Request URI Too Long";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 416:
      phrase = "Requested Range Not Satisfiable";
      break;
    case 417:
      phrase = "Expectation Failed";
      break;
    case 418:
      phrase = "I'm a teapot";
      break;
    case 421:
      phrase = "Misdirected Request";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 423:
      phrase = "Locked";
      break;
    case 424:
      phrase = "Failed Dependency";
      break;
    case 425:
      phrase = "Too Early";
      break;
    case 426:
      phrase = "Upgrade Required";
      break;
    case 428:
      phrase = "Precondition Required";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 431:
      phrase = "Request Header Fields Too Large";
      break;
    case 451:
      phrase = "Unavailable For Legal Reasons";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    case 505:
      phrase = "HTTP Version Not Supported";
      break;
    case 506:
      phrase = "Variant Also Negotiates";
      break;
    case 507:
      phrase = "Insufficient Storage";
      break;
    case 508:
      phrase = "Loop Detected";
      break;
    case 510:
      phrase = "Not Extended";
      break;
    case 511:
      phrase = "Network Authentication Required";
      break;
    default:
      break;
  }
  return phrase ? fmt::format("{} {}", code, phrase) : std::to_string(code);
}

}  // namespace zorvik::update
