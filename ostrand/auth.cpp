/*
 * Runs the client side of the line-based SASL exchange over a transport. Authenticate sends a null
 * byte and a bare AUTH, and takes the mechanism names from the server's REJECTED reply. For each
 * offered name, in the server's order, it tries every given Auth whose FirstData name matches,
 * driving TryAuth's state machine through one LineIo, which buffers reads and splits lines into
 * words. A rejection moves on to the next match; an acceptance may negotiate descriptor passing
 * and then sends BEGIN. Any read or write failure ends the whole exchange.
 */
#include "ostrand/auth.h"

#include <unistd.h>

#include <fmt/format.h>

namespace ostrand {

using zorvik::Fail;
using zorvik::Result;
using zorvik::Status;

namespace {

enum AuthState : uint8_t { kWaitingForData = 0, kWaitingForOk = 1, kWaitingForReject = 2 };

class AuthExternalImpl final : public Auth {
 public:
  explicit AuthExternalImpl(std::string user) : user_(std::move(user)) {}
  // The first status is kAuthOk, so Authenticate starts this mechanism in kWaitingForOk.
  std::tuple<std::string, std::string, AuthStatus> FirstData() override { return {"EXTERNAL", "", kAuthOk}; }
  // A DATA challenge therefore always gets an ERROR reply from TryAuth.
  std::pair<std::string, AuthStatus> HandleData(std::string_view) override { return {"", kAuthError}; }

 private:
  std::string user_;
};

zorvik::Error ProtocolError() { return zorvik::Error("dbus: authentication protocol error"); }

// Lines of the exchange: words separated by single blanks, ended by "\r\n".
class LineIo {
 public:
  explicit LineIo(Transport& t) : t_(t) {}

  // Strips "\r\n" or a lone "\n" and splits on each blank, so "OK abc\r\n" gives {"OK", "abc"}, "A
  // B" gives {"A", "", "B"}, and an empty line gives one empty word; words[0] therefore always
  // exists. Bytes after the newline stay in buf_ for the next call.
  Result<std::vector<std::string>> ReadLine() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        if (line.ends_with("\r\n")) line.resize(line.size() - 2);
        else line.pop_back();
        std::vector<std::string> words;
        size_t start = 0;
        for (;;) {
          size_t sp = line.find(' ', start);
          words.push_back(line.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
          if (sp == std::string::npos) break;
          start = sp + 1;
        }
        return words;
      }
      // A line of 4096 bytes or more without a newline cannot fit, so it fails instead of growing
      // buf_.
      if (buf_.size() >= kBufSize) return Fail("bufio: buffer full");
      char tmp[kBufSize];
      // Reading no more than the free space keeps buf_ at or under kBufSize.
      size_t n = ZORVIK_TRY(t_.Read(tmp, kBufSize - buf_.size()));
      buf_.append(tmp, n);
    }
  }

  Status WriteLine(std::initializer_list<std::string_view> words) {
    std::string line;
    for (auto w : words) {
      if (!line.empty()) line.push_back(' ');
      line.append(w);
    }
    line += "\r\n";
    auto st = t_.Write(line);
    // The transport's "short write" is reported as "unexpected EOF".
    if (!st && st.error().Text() == "short write") return Fail("unexpected EOF");
    return st;
  }

 private:
  static constexpr size_t kBufSize = 4096;
  Transport& t_;
  std::string buf_;
};

enum class Outcome { kAccepted, kRejected };

// One mechanism's exchange; on acceptance *uuid holds the server's GUID.
Result<Outcome> TryAuth(LineIo& io, Auth& m, AuthState state, std::string* uuid) {
  for (;;) {
    auto line = ZORVIK_TRY(io.ReadLine());
    const std::string& cmd = line[0];
    size_t args = line.size() - 1;
    switch (state) {
      case kWaitingForData:
        if (cmd == "DATA" && args == 1) {
          auto [resp, status] = m.HandleData(line[1]);
          if (status == kAuthOk || status == kAuthContinue) {
            // An empty response sends nothing; kAuthContinue stays in kWaitingForData for the next
            // challenge.
            if (!resp.empty()) ZORVIK_TRY(io.WriteLine({"DATA", resp}));
            if (status == kAuthOk) state = kWaitingForOk;
          } else {
            ZORVIK_TRY(io.WriteLine({"ERROR"}));
          }
        } else if (cmd == "DATA") {
          ZORVIK_TRY(io.WriteLine({"ERROR"}));
        } else if (cmd == "REJECTED") {
          return Outcome::kRejected;
        } else if (cmd == "ERROR") {
          ZORVIK_TRY(io.WriteLine({"CANCEL"}));
          state = kWaitingForReject;
        } else if (cmd == "OK" && args == 1) {
          *uuid = line[1];
          return Outcome::kAccepted;
        } else if (cmd == "OK") {
          ZORVIK_TRY(io.WriteLine({"CANCEL"}));
          state = kWaitingForReject;
        } else {
          ZORVIK_TRY(io.WriteLine({"ERROR"}));
        }
        break;
      case kWaitingForOk:
        if (cmd == "OK" && args == 1) {
          *uuid = line[1];
          return Outcome::kAccepted;
        } else if (cmd == "OK") {
          ZORVIK_TRY(io.WriteLine({"CANCEL"}));
          state = kWaitingForReject;
        } else if (cmd == "DATA") {
          // In kWaitingForOk any DATA is answered with an empty DATA line.
          ZORVIK_TRY(io.WriteLine({"DATA"}));
        } else if (cmd == "REJECTED") {
          return Outcome::kRejected;
        } else if (cmd == "ERROR") {
          ZORVIK_TRY(io.WriteLine({"CANCEL"}));
          state = kWaitingForReject;
        } else {
          ZORVIK_TRY(io.WriteLine({"ERROR"}));
        }
        break;
      case kWaitingForReject:
        if (cmd == "REJECTED") return Outcome::kRejected;
        return Fail(ProtocolError());
    }
  }
}

}  // namespace

std::shared_ptr<Auth> AuthExternal(std::string user) { return std::make_shared<AuthExternalImpl>(std::move(user)); }

// The user is the decimal effective uid, for example "1000".
std::vector<std::shared_ptr<Auth>> DefaultAuthMethods() { return {AuthExternal(std::to_string(geteuid()))}; }

Result<AuthOutcome> Authenticate(Transport& t, std::span<const std::shared_ptr<Auth>> methods) {
  // Keeps the default list alive for as long as methods views it.
  std::vector<std::shared_ptr<Auth>> defaults;
  if (methods.empty()) {
    defaults = DefaultAuthMethods();
    methods = defaults;
  }
  LineIo io(t);
  // The null byte must precede the first line.
  ZORVIK_TRY(t.SendNullByte());
  ZORVIK_TRY(io.WriteLine({"AUTH"}));
  auto first = ZORVIK_TRY(io.ReadLine());
  // A bare AUTH must be answered by REJECTED naming at least one mechanism.
  if (first.size() < 2 || first[0] != "REJECTED") return Fail(ProtocolError());
  for (size_t i = 1; i < first.size(); ++i) {
    for (const auto& m : methods) {
      auto [name, initial, status] = m->FirstData();
      if (name != first[i]) continue;
      ZORVIK_TRY(io.WriteLine({"AUTH", name}));
      AuthState state;
      if (status == kAuthOk) {
        state = kWaitingForOk;
      } else if (status == kAuthContinue) {
        state = kWaitingForData;
      } else {
        // A mechanism may not start with kAuthError.
        ZORVIK_CHECK(false, "dbus: invalid authentication status");
      }
      AuthOutcome out;
      Outcome o = ZORVIK_TRY(TryAuth(io, *m, state, &out.uuid));
      // After a rejection the same LineIo carries on with the next matching method.
      if (o == Outcome::kRejected) continue;
      if (t.SupportsUnixFds()) {
        ZORVIK_TRY(io.WriteLine({"NEGOTIATE_UNIX_FD"}));
        auto answer = ZORVIK_TRY(io.ReadLine());
        // An ERROR answer leaves descriptor passing off but still completes; any other answer
        // fails.
        if (answer[0] == "AGREE_UNIX_FD") {
          t.EnableUnixFds();
          out.unix_fd = true;
        } else if (answer[0] != "ERROR") {
          return Fail(ProtocolError());
        }
      }
      ZORVIK_TRY(io.WriteLine({"BEGIN"}));
      return out;
    }
  }
  return Fail("dbus: authentication failed");
}

}  // namespace ostrand
