// Test helper: decodes messages whose length fields claim up to 4 GiB while the process's
// address space is limited to 128 MiB. Prints one line per case ("<name>: <error text>") and
// exits 0 when every case failed cleanly; a reservation that trusted a length would abort it.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ostrand/ostrand.h"

namespace {

std::string Le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// A method call with the given body signature and body bytes; body_len may lie.
std::string Message(std::string_view sig, const std::string& body, uint32_t body_len) {
  std::string fields;
  fields += std::string("\x01\x01o\x00", 4) + Le32(2) + std::string("/a\0", 3);
  fields += std::string(5, '\0');  // pad to 8 (16 bytes for the path field)
  fields += std::string("\x03\x01s\x00", 4) + Le32(1) + std::string("M\0", 2);
  fields += std::string(6, '\0');  // pad to 8
  fields += std::string("\x08\x01g\x00", 4) + static_cast<char>(sig.size()) + std::string(sig) + '\0';
  uint32_t flen = static_cast<uint32_t>(fields.size());
  while (fields.size() % 8 != 0) fields += '\0';
  std::string m = std::string("l\x01\x00\x01", 4) + Le32(body_len) + Le32(1) + Le32(flen);
  return m + fields + body;
}

}  // namespace

int main() {
  struct rlimit lim = {128u << 20, 128u << 20};
  if (setrlimit(RLIMIT_AS, &lim) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"array length 4 GiB", Message("ay", Le32(0xffffffff) + "xxxx", 8)},
      {"int array length 4 GiB", Message("ai", Le32(0xfffffff0) + "xxxx", 8)},
      {"string length 4 GiB", Message("s", Le32(0xfffffffe) + "xxxx", 8)},
      {"dict length 4 GiB", Message("a{sv}", Le32(0xfffffff8) + std::string(12, 'x'), 16)},
      {"nested array", Message("aai", Le32(16) + Le32(0xfffffff0) + "xxxxxxxx", 16)},
      {"struct array", Message("a(ii)", Le32(0xfffffff0) + std::string(12, 'x'), 16)},
      {"body claims 120 MiB", Message("ay", Le32(4), 120u << 20)},
      {"body claims 4 GiB", Message("ay", Le32(4), 0xfffffff0)},
      {"fields claim 4 GiB",
       std::string("l\x01\x00\x01", 4) + Le32(0) + Le32(1) + Le32(0xffffff00) + "xxxxxxxx"},
  };
  int failures = 0;
  for (const Case& c : cases) {
    ostrand::SpanSource src(c.bytes);
    auto r = ostrand::DecodeMessage(src);
    if (r) {
      std::printf("%s: decoded\n", c.name);
      ++failures;
      continue;
    }
    std::printf("%s: %s\n", c.name, r.error().Text().c_str());
    // The same bytes given whole.
    auto whole = ostrand::DecodeMessageBytes(
        std::span(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), {});
    if (whole) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
