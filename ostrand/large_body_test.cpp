// A hostile peer on the bus may send bodies as large as the protocol allows (128 MiB). Decoding
// one must cost memory in proportion to its bytes: a child process under an address-space limit
// receives "ab", "ay" and "at" bodies of nearly 16 MiB from a private dbus-daemon and reports
// how much address space each took. The cost is linear, so an eighth of the largest body shows
// the same ratio while pushing an eighth of the bytes through the daemon (three 128 MiB calls
// took minutes on a loaded two-core machine).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "ostrand/conn_testing.h"
#include "testing/child_process.h"

namespace ostrand {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kBody = (16u << 20) - 4096;  // leaves room for the header the daemon adds
// Each of a body's two lists, a multiple of 8 bytes.
constexpr size_t kListBytes = ((kBody - 16) / 2) & ~size_t{7};

struct Case {
  const char* name;
  std::vector<Value> body;
  uint64_t elements;
};

std::vector<Value> TwoLists(const Value& list) { return {list, list}; }

TEST(LargeBody, DecodingCostsAtMostTwiceTheBodyUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#endif
  // Messages up to the protocol's 128 MiB (the daemon's own default stops at 32 MiB).
  zorvik::testing::DbusDaemon bus({.tcp = false,
                                   .limits = {{"max_message_size", "134217728"},
                                              {"max_incoming_bytes", "1000000000"},
                                              {"max_outgoing_bytes", "1000000000"}}});
  ASSERT_TRUE(bus.Running());
  zorvik::testing::ChildOptions opts;
  opts.argv = {zorvik::testing::BinaryDir() + "/ostrand/ostrand_receive_limited", bus.UnixAddress(),
               std::to_string(kBody)};
  opts.timeout = 240s;
  auto child = std::async(std::launch::async, [&] { return zorvik::testing::RunChild(opts); });

  auto conn = testing::MustConnect(bus.UnixAddress());
  ASSERT_NE(conn, nullptr);
  Object receiver(conn, "org.zorvik.LargeBody", ObjectPath("/"));
  ASSERT_TRUE(testing::Eventually([&] { return !receiver.Call("org.zorvik.LargeBody.Warm", 0)->err; }, 30s));

  std::vector<Case> cases;
  {
    Array bools{Signature::Trusted("b"), Items::Pack('b', std::vector<uint32_t>(kListBytes / 4, 1))};
    cases.push_back({"ab", TwoLists(Value(std::move(bools))), 2 * (kListBytes / 4)});
  }
  cases.push_back({"ay", TwoLists(Value(Bytes{std::vector<uint8_t>(kListBytes, 0xA5)})), 2 * kListBytes});
  {
    Array longs{Signature::Trusted("t"), Items::Pack('t', std::vector<uint64_t>(kListBytes / 8, 7))};
    cases.push_back({"at", TwoLists(Value(std::move(longs))), 2 * (kListBytes / 8)});
  }
  for (auto& c : cases) {
    auto ctx = zorvik::Context::WithTimeout(zorvik::Context::Background(), 120s);
    auto call = receiver.CallWithContext(ctx, "org.zorvik.LargeBody.Take", 0, std::move(c.body));
    ASSERT_FALSE(call->err) << c.name << ": " << call->err->Text();
    uint64_t elements = 0, peak = 0;
    ASSERT_TRUE(call->Store(elements, peak)) << c.name;
    EXPECT_EQ(elements, c.elements) << c.name;
    // The message as read, and the lists decoded from it: twice the body and a little more for
    // the header and page rounding.
    EXPECT_LE(peak, 2 * kBody + (1u << 20)) << c.name << ": " << peak << " bytes over the baseline";
  }
  (void)receiver.Call("org.zorvik.LargeBody.Quit", 0);
  auto res = child.get();
  ASSERT_TRUE(res.exit_code.has_value()) << "signal " << res.signal.value_or(0) << "\n" << res.err;
  EXPECT_EQ(*res.exit_code, 0) << res.err;
}

}  // namespace
}  // namespace ostrand
