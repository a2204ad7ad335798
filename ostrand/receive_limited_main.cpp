// Test helper: receives large method calls from a bus under an address-space limit and says how
// much memory each one cost. Owns the name org.zorvik.LargeBody on the bus at argv[1]; answers
//   Warm        (nothing)            the baseline is taken and the limit set: baseline plus
//                                    twice argv[2] bytes (the largest body) plus 8 MiB
//   Take        (any body)           the number of list elements received, and the peak address
//                                    space over the baseline so far, both uint64
//   Quit                             ends the process with status 0
// An allocation past the limit ends the process with a signal.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "ostrand/conn.h"

namespace {

// A field of /proc/self/status in bytes ("VmSize", "VmPeak").
uint64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

class Receiver final : public ostrand::MethodCallHandler {
 public:
  explicit Receiver(uint64_t body) : body_(body) {}
  void HandleCall(ostrand::Conn& conn, const ostrand::Message& call) override {
    const std::string* member = call.headers.String(ostrand::HeaderField::kMember);
    const std::string* sender = call.headers.String(ostrand::HeaderField::kSender);
    const std::string to = sender != nullptr ? *sender : "";
    if (member != nullptr && *member == "Warm") {
      baseline_ = StatusBytes("VmSize");
      const rlim_t limit = baseline_ + 2 * body_ + (8u << 20);
      struct rlimit lim = {limit, limit};
      if (setrlimit(RLIMIT_AS, &lim) != 0) std::perror("setrlimit");
      conn.SendReply(to, call.Serial(), {});
    } else if (member != nullptr && *member == "Take") {
      uint64_t elements = 0;
      for (const ostrand::Value& v : call.body) {
        if (const auto* a = v.If<ostrand::Array>()) elements += a->items.size();
        if (const auto* b = v.If<ostrand::Bytes>()) elements += b->data.size();
      }
      const uint64_t peak = StatusBytes("VmPeak") - baseline_;
      conn.SendReply(to, call.Serial(), ostrand::MakeBody(elements, peak));
    } else {
      conn.SendReply(to, call.Serial(), {});
      quit_.set_value();
    }
  }
  void WaitForQuit() { quit_.get_future().wait(); }

 private:
  const uint64_t body_;
  uint64_t baseline_ = 0;
  std::promise<void> quit_;  // Quit comes once, on the one dispatch thread
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  // One malloc arena: a thread's first allocation would otherwise reserve an arena of its own
  // (64 MiB of address space) in the middle of the measurement.
  mallopt(M_ARENA_MAX, 1);
  auto receiver = std::make_shared<Receiver>(std::stoull(argv[2]));
  auto conn = ostrand::Connect(argv[1], {ostrand::WithHandler(receiver), ostrand::WithSerialDispatch()});
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().Text().c_str());
    return 3;
  }
  auto owned = (*conn)->RequestName("org.zorvik.LargeBody", ostrand::kNameFlagDoNotQueue);
  if (!owned || *owned != ostrand::kRequestNameReplyPrimaryOwner) return 4;
  receiver->WaitForQuit();
  (void)(*conn)->Close();
  return 0;
}
