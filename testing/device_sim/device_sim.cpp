/*
 * Runs one simulated device over one connected, non-blocking UDP socket that carries raw
 * datagrams, the key exchange and DTLS alike. Create binds and connects the socket. KeyExchange
 * sends hello and auth through Exchange and keeps the session's PSK and hello tokens for the DTLS
 * steps. NewSession builds a fresh SSL on a datagram BIO over the same socket, and stores the
 * identity and key that SimPskCallback hands to OpenSSL through the SSL's app data. Every wait
 * goes through WaitReadable against a steady-clock deadline, so no call blocks past its limit.
 */
#include "testing/device_sim/device_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorvik::device_sim {
namespace {

// Uses the text of only the first queued OpenSSL error, then clears the whole queue so a later
// call does not report it. With an empty queue it falls back to "SSL error N", where N is the
// SSL_get_error code (0 where callers pass none).
Error SslText(const char* what, int ssl_error) {
  char buf[256] = "";
  if (const unsigned long code = ERR_get_error(); code != 0)
    ERR_error_string_n(code, buf, sizeof buf);  // NOLINT
  ERR_clear_error();
  return Error(std::string(what) + ": " + (buf[0] ? buf : "SSL error " + std::to_string(ssl_error)));
}

// An IPv4 or IPv6 socket address from text.
Result<std::pair<sockaddr_storage, socklen_t>> Addr(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  if (ip.find(':') == std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) != 1) return Fail("bad IPv4 address " + ip);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  if (inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr) != 1) return Fail("bad IPv6 address " + ip);
  return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
}

}  // namespace

// OpenSSL calls this during the handshake. The identity is copied with its terminating NUL, so it
// needs size+1 bytes of room. Returning 0 (no simulator, or buffers too small) makes the handshake
// fail instead of sending a cut-off identity.
unsigned int SimPskCallback(SSL* ssl, const char* /*hint*/, char* identity, unsigned int max_identity_len,
                            unsigned char* psk, unsigned int max_psk_len) {
  auto* sim = static_cast<DeviceSim*>(SSL_get_app_data(ssl));
  if (sim == nullptr || sim->identity_.size() + 1 > max_identity_len || sim->psk_.size() > max_psk_len)
    return 0;
  std::memcpy(identity, sim->identity_.c_str(), sim->identity_.size() + 1);
  std::memcpy(psk, sim->psk_.data(), sim->psk_.size());
  return static_cast<unsigned int>(sim->psk_.size());
}

Result<std::unique_ptr<DeviceSim>> DeviceSim::Create(PairedDevice device,
                                                     std::array<uint8_t, 32> server_public_key, Endpoint ep) {
  // Port 0 lets the kernel choose the source port; LocalAddr reports what it chose.
  ZORVIK_TRY_ASSIGN(auto local, Addr(ep.source_ip, 0));
  ZORVIK_TRY_ASSIGN(auto remote, Addr(ep.server_ip, ep.port));
  if (local.first.ss_family != remote.first.ss_family)
    return Fail("source and server differ in address family");
  // Non-blocking, so recv returns EAGAIN instead of waiting and every wait goes through poll with
  // a deadline. Connecting means send needs no address and recv only yields the server's
  // datagrams.
  const int fd = ::socket(local.first.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return FailErrno(errno, "device sim: socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local.first), local.second) < 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote.first), remote.second) < 0) {
    // errno is saved because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return FailErrno(err, "device sim: bind/connect " + ep.source_ip);
  }
  return std::unique_ptr<DeviceSim>(new DeviceSim(fd, KexClient(std::move(device), server_public_key)));
}

DeviceSim::~DeviceSim() {
  CloseDtls(false);
  SSL_CTX_free(ctx_);
  ::close(fd_);
}

std::string DeviceSim::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(sa->sin_port));
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(sa->sin6_port));
}

// The forcing option needs privilege. Without it, this falls back to SO_RCVBUF, which the kernel
// caps at its own limit.
Status DeviceSim::SetReceiveBuffer(int bytes) {
  // The forcing form passes the system's ceiling when the tests run as root.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) return {};
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0)
    return FailErrno(errno, "SO_RCVBUF");
  return {};
}

Status DeviceSim::SendRaw(std::span<const uint8_t> datagram) {
  if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) < 0)
    return FailErrno(errno, "device sim: send");
  return {};
}

bool DeviceSim::WaitReadable(SteadyTime until) {
  // Rounds up, so 0.3 ms left polls for 1 ms instead of 0; a deadline already passed returns false
  // without polling.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left)) > 0;
}

Result<std::vector<uint8_t>> DeviceSim::ReceiveRaw(Duration limit) {
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  // 65536 bytes holds any UDP datagram; the vector is then cut to the datagram's length, which is
  // empty for a zero-length datagram.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    // Reads first and polls only when nothing is queued; EINTR also just retries.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return FailErrno(errno, "device sim: recv");
    if (!WaitReadable(until)) return Fail(Wrap("device sim: receive", Error(kTimeout)));
  }
}

Result<std::vector<uint8_t>> DeviceSim::Exchange(std::span<const uint8_t> request, Duration limit) {
  ZORVIK_TRY(SendRaw(request));
  // The key exchange shares the socket with DTLS: records of a session that just ended (its
  // close_notify, tiles still in flight) can arrive before the answer. A device reads past them,
  // as the server's demultiplexer does, by the record's content type.
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Clamped to zero, so even with no time left ReceiveRaw still makes one recv before timing
    // out.
    const auto left = std::max<Duration>(until - std::chrono::steady_clock::now(), Duration::zero());
    ZORVIK_TRY_ASSIGN(auto answer, ReceiveRaw(left));
    // 20 to 25 is the range of DTLS record content types. Any other first byte, or an empty
    // datagram, is taken as the key-exchange answer.
    const bool dtls_record = !answer.empty() && answer[0] >= 20 && answer[0] <= 25;
    if (!dtls_record) return answer;
  }
}

Result<Session> DeviceSim::KeyExchange(Duration limit) {
  std::vector<uint8_t> hello;
  // Tokens are used newest first, each once. A popped token stays used even if this exchange then
  // fails.
  if (!tokens_.empty()) {
    hello = kex_.HelloWithToken(tokens_.back());
    tokens_.pop_back();
  } else {
    hello = kex_.Hello();
  }
  ZORVIK_TRY_ASSIGN(auto answer, Exchange(hello, limit));
  ZORVIK_TRY_ASSIGN(auto challenge, kex_.ReadHelloAnswer(answer));
  ZORVIK_TRY_ASSIGN(auto auth, kex_.Auth(challenge));
  ZORVIK_TRY_ASSIGN(auto reply, Exchange(auth, limit));
  ZORVIK_TRY_ASSIGN(Session s, kex_.ReadAuthAnswer(reply));
  // Reached only on success: the old tokens are replaced by the new session's.
  tokens_ = s.tokens;
  session_ = s;
  return s;
}

Status DeviceSim::NewSession(const std::string& identity, std::span<const uint8_t> psk,
                             const std::string& cipher) {
  // Any earlier session is dropped without close_notify.
  CloseDtls(false);
  // Late retransmissions of an earlier session must not be taken for this one's answers.
  std::array<uint8_t, 2048> stale{};
  // Drains until recv reports EAGAIN. Datagrams longer than 2048 bytes are cut short, but they
  // still leave the queue.
  while (::recv(fd_, stale.data(), stale.size(), 0) >= 0) {
  }
  // Created once and reused by later sessions, pinned to DTLS 1.2 at both ends.
  if (ctx_ == nullptr) {
    ctx_ = SSL_CTX_new(DTLS_client_method());
    if (ctx_ == nullptr) return Fail(SslText("device sim: DTLS context", 0));
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  }
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return Fail(SslText("device sim: SSL_new", 0));
  if (SSL_set_cipher_list(ssl_, cipher.c_str()) != 1) return Fail(SslText("device sim: cipher list", 0));
  identity_ = identity;
  psk_.assign(psk.begin(), psk.end());
  // SimPskCallback finds identity_ and psk_ through this pointer, so both must be set before the
  // handshake runs.
  SSL_set_app_data(ssl_, this);
  SSL_set_psk_client_callback(ssl_, SimPskCallback);
  // BIO_NOCLOSE keeps SSL_free from closing the socket, which the destructor closes. The peer
  // address marks the BIO as connected.
  BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &ss);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_connect_state(ssl_);
  return {};
}

Status DeviceSim::HandshakeWith(const std::string& identity, std::span<const uint8_t> psk,
                                const std::string& cipher, Duration limit) {
  ZORVIK_TRY(NewSession(identity, psk, cipher));
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return {};
    const int err = SSL_get_error(ssl_, r);
    if (err != SSL_ERROR_WANT_READ) return Fail(SslText("device sim: DTLS handshake", err));
    timeval tv{};
    SteadyTime wait_until = until;
    // The DTLS retransmission timer caps the wait. With a 6 s limit and a 1 s timer, the poll
    // lasts 1 s. If nothing arrives and the overall limit has not passed, DTLSv1_handle_timeout
    // resends the last flight and the loop goes on.
    if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
      wait_until = std::min(wait_until, std::chrono::steady_clock::now() + std::chrono::seconds(tv.tv_sec) +
                                            std::chrono::microseconds(tv.tv_usec));
    }
    if (!WaitReadable(wait_until)) {
      if (std::chrono::steady_clock::now() >= until)
        return Fail(Wrap("device sim: DTLS handshake", Error(kTimeout)));
      DTLSv1_handle_timeout(ssl_);
    }
  }
}

Status DeviceSim::Handshake(Duration limit) {
  if (!session_) return Fail("device sim: no key exchange yet");
  return HandshakeWith(device().id, session_->psk, kDefaultCipher, limit);
}

Status DeviceSim::StartHandshakeThenGoSilent(std::span<const uint8_t> psk) {
  ZORVIK_TRY(NewSession(device().id, psk, kDefaultCipher));
  // Read from an empty memory BIO from here on: a server that answers within the same
  // SSL_do_handshake call must not let the client go on to its second flight.
  BIO* nothing = BIO_new(BIO_s_mem());
  if (nothing == nullptr) return Fail("device sim: memory BIO");
  BIO_set_mem_eof_return(nothing, -1);
  SSL_set0_rbio(ssl_, nothing);
  const int r = SSL_do_handshake(ssl_);
  if (r == 1 || SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ)
    return Fail("device sim: ClientHello not sent");
  return {};
}

Status DeviceSim::Send(std::span<const uint8_t> message, const std::function<void()>& on_datagram) {
  if (ssl_ == nullptr) return Fail("device sim: no DTLS session");
  ERR_clear_error();
  BIO* out = SSL_get_wbio(ssl_);
  if (on_datagram) {
    // The argument is the address of the caller's function, valid only during SSL_write, so both
    // are removed right after. The hook runs it before each write and returns 1 to let the write
    // go on; in the after-call phase it passes the result through.
    BIO_set_callback_arg(out, reinterpret_cast<char*>(const_cast<std::function<void()>*>(&on_datagram)));
    BIO_set_callback_ex(out, [](BIO* b, int oper, const char*, size_t, int, long, int ret, size_t*) -> long {  // NOLINT(runtime/int)
      if (oper == BIO_CB_WRITE) (*reinterpret_cast<const std::function<void()>*>(BIO_get_callback_arg(b)))();
      return (oper & BIO_CB_RETURN) != 0 ? ret : 1;
    });
  }
  const int r = SSL_write(ssl_, message.data(), static_cast<int>(message.size()));
  if (on_datagram) {
    BIO_set_callback_ex(out, nullptr);
    BIO_set_callback_arg(out, nullptr);
  }
  // A partial write counts as failure.
  if (r != static_cast<int>(message.size()))
    return Fail(SslText("device sim: DTLS write", SSL_get_error(ssl_, r)));
  return {};
}

Result<std::vector<uint8_t>> DeviceSim::Receive(Duration limit) {
  if (ssl_ == nullptr) return Fail("device sim: no DTLS session");
  const SteadyTime until = std::chrono::steady_clock::now() + limit;
  // Room for the largest record plaintext, 16384 bytes, with some margin.
  std::vector<uint8_t> buf(16384 + 256);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (r > 0) {
      buf.resize(static_cast<size_t>(r));
      return buf;
    }
    const int err = SSL_get_error(ssl_, r);
    // SSL_ERROR_ZERO_RETURN means the server sent close_notify.
    if (err == SSL_ERROR_ZERO_RETURN) return Fail(Error(kEof));
    if (err != SSL_ERROR_WANT_READ) return Fail(SslText("device sim: DTLS read", err));
    if (!WaitReadable(until)) return Fail(Wrap("device sim: DTLS read", Error(kTimeout)));
  }
}

void DeviceSim::CloseDtls(bool notify) {
  if (ssl_ == nullptr) return;
  // close_notify is sent only after a finished handshake; otherwise the session is freed silently.
  // Clearing the error queue drops anything shutdown left.
  if (notify && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ssl_ = nullptr;
  ERR_clear_error();
}

}  // namespace zorvik::device_sim
