/*
 * Implements the test HTTP(S) server and its throw-away certificate authority. TestCa makes a
 * P-256 CA key with a self-signed CA certificate, then a server key and a certificate signed by
 * that CA, and writes the CA certificate as PEM; StartHttps loads the server pair into an OpenSSL
 * server context. Listen binds a free loopback port and starts an acceptor thread, which starts
 * one worker thread per connection running Serve: optional TLS handshake, read the request head,
 * look up the route, write the scripted answer. mu_ guards routes, counters, open sockets and
 * stopping_, and cv_ wakes delayed or stalled workers once Stop sets stopping_.
 */
#include "testing/https_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zorvik::testing {
namespace {

// Prints and empties OpenSSL's error queue, records a gtest failure so the reason shows in the
// test output, then aborts the whole process.
[[noreturn]] void Die(const char* what) {
  ERR_print_errors_fp(stderr);
  ADD_FAILURE() << "https test server: " << what;
  std::abort();
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("generate key");
  return key;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  // Giving both issuer and subject lets the "hash" and "keyid" values resolve: the subject key
  // identifier from this certificate's key, the authority key identifier from the issuer's.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("add extension");
  // X509_add_ext stores a copy, so the local extension is freed here.
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer_key (self-signed when issuer is null).
X509* NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago until seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate signs itself: its issuer name is its own subject and
  // extensions resolve against itself.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddExt(cert, signer, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_authority_key_identifier, "keyid");
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // issuer_key must match signer; for the self-signed CA the caller passes the CA's own key.
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) Die("sign certificate");
  return cert;
}

bool WriteAll(SSL* ssl, int fd, std::string_view data) {
  while (!data.empty()) {
    // At most 16384 bytes per call; a partial write just advances the view and loops.
    size_t chunk = std::min<size_t>(data.size(), 16384);
    ssize_t n;
    if (ssl != nullptr) {
      int w = SSL_write(ssl, data.data(), static_cast<int>(chunk));
      // Every SSL_write failure maps to -1 so the loop below ends with false.
      n = w > 0 ? w : -1;
    } else {
      // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE on this plain socket.
      n = ::send(fd, data.data(), chunk, MSG_NOSIGNAL);
    }
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* ca_key = nullptr;
  X509* ca_cert = nullptr;
  EVP_PKEY* server_key = nullptr;
  X509* server_cert = nullptr;
};

TestCa::TestCa(const std::filesystem::path& dir, std::string_view name) : keys_(std::make_unique<Keys>()) {
  // Shared by every TestCa in the process, so certificates never repeat a serial: the first CA
  // gets 1 and its server 2, the next CA 3 and 4.
  static long serial = 1;
  keys_->ca_key = NewKey();
  keys_->ca_cert = NewCert(keys_->ca_key, "Zorvik test CA", nullptr, keys_->ca_key, serial++, true);
  keys_->server_key = NewKey();
  keys_->server_cert =
      NewCert(keys_->server_key, "127.0.0.1", keys_->ca_cert, keys_->ca_key, serial++, false);
  ca_file_ = dir / (std::string(name) + ".pem");
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, keys_->ca_cert) != 1) Die("write CA file");
  std::fclose(f);
}

// Frees in reverse order of creation.
TestCa::~TestCa() {
  X509_free(keys_->server_cert);
  EVP_PKEY_free(keys_->server_key);
  X509_free(keys_->ca_cert);
  EVP_PKEY_free(keys_->ca_key);
}

struct HttpTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

std::unique_ptr<HttpTestServer> HttpTestServer::StartHttps(const std::filesystem::path& dir) {
  std::unique_ptr<HttpTestServer> s(new HttpTestServer());
  s->ca_ = std::make_unique<TestCa>(dir);
  s->tls_ = std::make_unique<Tls>();
  // Only the server certificate is loaded, no chain, so clients verify it against the CA file
  // alone.
  s->tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (s->tls_->ctx == nullptr || SSL_CTX_use_certificate(s->tls_->ctx, s->ca_->keys().server_cert) != 1 ||
      SSL_CTX_use_PrivateKey(s->tls_->ctx, s->ca_->keys().server_key) != 1) {
    Die("set up TLS");
  }
  s->Listen();
  return s;
}

// tls_ and ca_ stay null, so Serve speaks plain text, Url says http and CaFile is empty.
std::unique_ptr<HttpTestServer> HttpTestServer::StartHttp() {
  std::unique_ptr<HttpTestServer> s(new HttpTestServer());
  s->Listen();
  return s;
}

void HttpTestServer::Listen() {
  // OpenSSL writes to a socket the client may already have closed; that must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  // addr.sin_port stays zero, so the kernel picks a free port, read back by getsockname below.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, once port_ and listen_fd_ are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() { Stop(); }

// A second call returns at once. Shutting open sockets under the lock makes workers' blocked reads
// and writes fail, the notify ends delay and stall waits, and the listen shutdown ends accept.
void HttpTestServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& w : workers_) w.join();  // the acceptor no longer adds any
  workers_.clear();
  ::close(listen_fd_);
}

void HttpTestServer::AcceptLoop() {
  for (;;) {
    // When Stop shuts the listen socket, accept fails and the loop below sees stopping_ and
    // returns.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (stopping_) {
      // A connection accepted while stopping is closed unanswered.
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  SSL* ssl = nullptr;
  // Ends the connection: TLS shutdown, then removal from open_fds_ so Stop no longer shuts it
  // down, then close.
  auto done = [&] {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      return done();
    }
  }
  std::string head;
  char buf[4096];
  // Reads until a blank line ends the head or 64 KiB are read; any request body is ignored.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ssl != nullptr ? SSL_read(ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return done();
    head.append(buf, static_cast<size_t>(n));
  }
  // "GET /path?query HTTP/1.1"
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, giving target "/a?b=1" and path "/a"; with
  // no space both are empty.
  std::string target = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));

  HttpRoute route;
  {
    std::lock_guard lock(mu_);
    // Counted before the route lookup, so requests answered 404 count too.
    ++hits_[path];
    requests_.push_back(path);
    if (auto it = routes_.find(path); it != routes_.end()) {
      // Copied so the answer is written outside the lock.
      route = it->second;
    } else {
      route.status = 404;
      route.body = "404 page not found\n";
    }
  }
  if (route.delay > Duration::zero()) {
    std::unique_lock lock(mu_);
    // True when Stop came during the delay; the connection then closes without any answer.
    if (cv_.wait_for(lock, route.delay, [this] { return stopping_; })) {
      lock.unlock();
      return done();
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(route.status) + " " +
                    (route.reason.empty() ? std::string("Scripted Reason") : route.reason) + "\r\n";
  // Content-Length is the full body even when stalling, so the client keeps waiting for the rest.
  out += "Content-Length: " + std::to_string(route.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : route.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  std::string_view body = route.body;
  bool stall = route.stall_after != std::string::npos;
  // A 10-byte body with stall_after 4 sends 4 bytes; stall_after 0 sends only the headers.
  if (stall) body = body.substr(0, std::min(route.stall_after, body.size()));
  // The stall wait happens only if both writes succeeded.
  if (WriteAll(ssl, fd, out) && WriteAll(ssl, fd, body) && stall) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_; });
  }
  done();
}

void HttpTestServer::Route(const std::string& path, HttpRoute route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

std::string HttpTestServer::Url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::filesystem::path HttpTestServer::CaFile() const { return ca_ ? ca_->CaFile() : std::filesystem::path(); }

int HttpTestServer::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace zorvik::testing
