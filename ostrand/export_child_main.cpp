// A process of its own that exports one method whose reply cannot be encoded, so that a test can
// read what the dispatch writes to standard error. Argument: the bus address. It serves one
// call under the name com.zorvik.test.ExportChild and then ends.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "ostrand/conn.h"

namespace {

std::atomic<bool> called = false;

class Broken {
 public:
  ostrand::Reply<std::string> Text() {
    called = true;
    return ostrand::ReplyOf(std::string("a\0b", 3));
  }
  static ostrand::Methods<Broken> ExportedMethods() { return {{"Text", &Broken::Text}}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto conn = ostrand::Connect(argv[1]);
  if (!conn) return 3;
  if (!(*conn)->Export(std::make_shared<Broken>(), ostrand::ObjectPath("/broken"), "com.zorvik.test.Broken"))
    return 4;
  auto r = (*conn)->RequestName("com.zorvik.test.ExportChild", ostrand::kNameFlagDoNotQueue);
  if (!r || *r != ostrand::kRequestNameReplyPrimaryOwner) return 5;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!called && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Time for the reply (and its replacement) to go out.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (void)(*conn)->Close();
  return called ? 0 : 6;
}
