// Encode and decode of whole D-Bus messages: a header-only method call, a portal-style a{sv}
// reply and a 1 MiB "ay" body. Each reports bytes/s, its time as a multiple of a memcpy of the
// same encoded size measured in the same run (x_memcpy), and heap allocations per message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "ostrand/ostrand.h"

// The counting operator new below pairs with free(); g++ cannot see that once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Counts every call of the replaced operator new from any thread, the benchmark library's
// included; relaxed order is enough because only the total is read, before and after a loop.
std::atomic<uint64_t> g_allocs{0};
}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request still asks malloc for one byte, so each call returns a distinct non-null
  // pointer; a failed malloc throws std::bad_alloc, as operator new must.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized delete release with free, matching the malloc in the counting
// operator new.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using ostrand::Any;
using ostrand::ByteOrder;
using ostrand::Message;
using ostrand::ObjectPath;

Message HeaderOnlyCall() {
  Message m = Message::MethodCall(ObjectPath("/org/freedesktop/DBus"), "org.freedesktop.DBus", "Hello");
  m.headers.Set(ostrand::HeaderField::kDestination,
                ostrand::MakeVariant(std::string("org.freedesktop.DBus")));
  m.SetSerial(1);
  return m;
}

// A signal carrying a u followed by an a{sv} whose values mix strings, integers, a boolean, a
// double, object paths, a nested variant and an array of structs holding another a{sv}.
Message PortalReply() {
  Message m = Message::Signal(ObjectPath("/org/freedesktop/portal/desktop/request/1_42/zorvik1"),
                              "org.freedesktop.portal.Request", "Response");
  m.headers.Set(ostrand::HeaderField::kSender, ostrand::MakeVariant(std::string(":1.17")));
  m.SetSerial(99);
  std::map<std::string, Any> results = {
      {"session_handle", Any(std::string("/org/freedesktop/portal/desktop/session/1_42/zorvik"))},
      {"restore_token", Any(std::string("3f1c2a9e-5b7d-4e11-9a0c-7d2e8f6b1a34"))},
      {"persist_mode", Any(uint32_t{2})},
      {"streams", ostrand::MakeAny(std::vector<std::tuple<uint32_t, std::map<std::string, Any>>>{
                      {57,
                       {{"position", ostrand::MakeAny(std::tuple<int32_t, int32_t>{0, 0})},
                        {"size", ostrand::MakeAny(std::tuple<int32_t, int32_t>{2560, 1440})},
                        {"source_type", Any(uint32_t{1})}}}})},
      {"devices", Any(uint32_t{7})},
      {"nested", Any(ostrand::MakeVariant(ostrand::MakeVariant(int64_t{-1})))},
      {"paths",
       ostrand::MakeAny(std::vector<ObjectPath>{ObjectPath("/a/b"), ObjectPath("/c/d"), ObjectPath("/e")})},
      {"clipboard_enabled", Any(false)},
      {"scale", Any(1.25)},
      {"app_id", Any(std::string("com.zorvik.Server"))},
  };
  (void)m.SetBody(ostrand::MakeBody(uint32_t{0}, results));
  return m;
}

// The body is a single byte array of 1 << 20 = 1,048,576 bytes, so the payload dominates the
// header.
Message BigBytes() {
  Message m = Message::MethodCall(ObjectPath("/x"), "com.zorvik.Bench", "Bytes");
  m.SetSerial(3);
  (void)m.SetBody(ostrand::MakeBody(std::vector<uint8_t>(1 << 20, 0x5a)));
  return m;
}

// Nanoseconds of one memcpy of n bytes, measured here and now.
double MemcpyNs(size_t n) {
  // Both buffers are written while being built, before the clock starts, so first-touch page
  // faults stay out of the timing.
  std::vector<char> a(n, 1), b(n);
  auto start = std::chrono::steady_clock::now();
  int reps = 0;
  // The do-while copies at least once even if 50 ms have already passed, so reps is never zero in
  // the division below.
  do {
    std::memcpy(b.data(), a.data(), n);
    // Without these two calls the compiler could drop a copy whose result is never read.
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    ++reps;
  } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50));
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / reps;
}

void Report(benchmark::State& state, size_t bytes, uint64_t allocs, double ns_total) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["allocs/msg"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  // The memcpy baseline is taken after the loop, in the same run; e.g. 2,000,000 ns over 1,000
  // iterations is 2,000 ns a message, and with a 500 ns memcpy x_memcpy is 4.
  state.counters["x_memcpy"] = ns_total / static_cast<double>(state.iterations()) / MemcpyNs(bytes);
}

void Encode(benchmark::State& state, Message (*make)()) {
  Message m = make();
  // One encode outside the loop gives the size for Report; its allocations happen before `before`
  // is read, so they are not counted.
  size_t size = m.Encode(ByteOrder::kLittle)->bytes.size();
  uint64_t before = g_allocs.load();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto enc = m.Encode(ByteOrder::kLittle);
    benchmark::DoNotOptimize(enc->bytes.data());
  }
  // The total includes the library's per-iteration overhead, timed by this steady_clock rather
  // than by the library's own timer.
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  Report(state, size, g_allocs.load() - before, ns);
}

void Decode(benchmark::State& state, Message (*make)()) {
  // The message is encoded once, and every iteration decodes the same bytes, so encoding cost
  // stays out of the decode figure; `span` views `bytes`, which lives until the function returns.
  std::string bytes = make().Encode(ByteOrder::kLittle)->bytes;
  auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  uint64_t before = g_allocs.load();
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto m = ostrand::DecodeMessageBytes(span, {});
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m->body.data());
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  Report(state, bytes.size(), g_allocs.load() - before, ns);
}

// Each capture registers a benchmark named like Encode/header_only_call and passes the factory as
// `make`.
BENCHMARK_CAPTURE(Encode, header_only_call, HeaderOnlyCall);
BENCHMARK_CAPTURE(Decode, header_only_call, HeaderOnlyCall);
BENCHMARK_CAPTURE(Encode, portal_asv_reply, PortalReply);
BENCHMARK_CAPTURE(Decode, portal_asv_reply, PortalReply);
BENCHMARK_CAPTURE(Encode, bytes_1mib, BigBytes);
BENCHMARK_CAPTURE(Decode, bytes_1mib, BigBytes);

}  // namespace

BENCHMARK_MAIN();
