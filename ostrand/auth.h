// SASL authentication of a fresh transport: the EXTERNAL mechanism (identity from the socket's
// credentials), and the negotiation of file-descriptor passing. Authenticate() runs the whole
// exchange up to and including "BEGIN".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrand/transport.h"
#include "src/base/error.h"

namespace ostrand {

enum AuthStatus : uint8_t { kAuthOk = 0, kAuthContinue = 1, kAuthError = 2 };

// One authentication mechanism.
class Auth {
 public:
  virtual ~Auth() = default;
  // The mechanism name, the initial response (unused by the exchange) and the first status,
  // which must be kAuthOk or kAuthContinue.
  virtual std::tuple<std::string, std::string, AuthStatus> FirstData() = 0;
  // The response to a server challenge.
  virtual std::pair<std::string, AuthStatus> HandleData(std::string_view challenge) = 0;
};

// EXTERNAL for the given user (the server takes the identity from the socket).
std::shared_ptr<Auth> AuthExternal(std::string user);
// EXTERNAL for the effective user id.
std::vector<std::shared_ptr<Auth>> DefaultAuthMethods();

struct AuthOutcome {
  std::string uuid;     // the server's GUID from its "OK" line
  bool unix_fd = false;  // descriptor passing agreed (and enabled on the transport)
};

// Authenticates with the given mechanisms (the default list when empty) and sends "BEGIN".
zorvik::Result<AuthOutcome> Authenticate(Transport& t, std::span<const std::shared_ptr<Auth>> methods);

}  // namespace ostrand
