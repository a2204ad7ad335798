// The usbmux client against the stand-in daemon on a Unix socket in a temp dir, and its message
// format on a socket pair.
#include "src/usbmux/usbmux.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "fuzz/usbmux_message_check.h"
#include "src/usbmux/message.h"
#include "testing/fake_usbmuxd.h"
#include "testing/fuzz_corpus.h"
#include "testing/temp_dir.h"

namespace zorvik::testing {
// The encoding a parameterised test runs with, by name.
void PrintTo(FakeUsbmuxd::Encoding e, std::ostream* os) {
  *os << (e == FakeUsbmuxd::Encoding::kXml ? "Xml" : "Binary");
}
}  // namespace zorvik::testing

namespace zorvik::usbmux {
namespace {

using namespace std::chrono_literals;
using testing::FakeUsbmuxd;
using testing::TempDir;

std::vector<uint8_t> Header(uint32_t length) {
  std::vector<uint8_t> h(16, 0);
  for (int i = 0; i < 4; ++i) h[i] = static_cast<uint8_t>(length >> (8 * i));
  h[4] = 1;
  h[8] = 8;
  return h;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::string Xml(std::string_view dict_inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n") +
         std::string(dict_inner) + "\n</plist>\n";
}

TEST(Message, ShortAndOversizedHeadersAreRecognisedAndTheBodyIsNotRead) {
  struct Case {
    uint32_t length;
    const ErrorKind* kind;
    std::string text;
  } cases[] = {
      {12, &kErrShortMessage, "usbmux: message length shorter than header: 12 < 16"},
      {16 + 1048577, &kErrBodyTooLarge, "usbmux: message body exceeds maximum: 1048577 > 1048576"},
  };
  for (const auto& c : cases) {
    auto pair = net::SocketPair();
    ASSERT_TRUE(pair);
    auto [a, b] = std::move(*pair);
    auto bytes = Header(c.length);
    bytes.push_back(0xAB);  // a marker right after the header stays unread
    ASSERT_TRUE(b->Write(bytes).ok());
    auto m = internal::ReadMessage(*a);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(*c.kind));
    EXPECT_EQ(m.error().Text(), c.text);
    uint8_t next = 0;
    ASSERT_TRUE(a->Read({&next, 1}));
    EXPECT_EQ(next, 0xAB);
  }
  // The largest allowed body passes the length test.
  EXPECT_EQ(*internal::BodyLength(std::span<const uint8_t, 16>(Header(16 + 1048576).data(), 16)), 1048576u);
}

TEST(Message, DecodesEveryEncodingAndRefusesWhatIsNotADictionaryOfTheRightTypes) {
  // The same dictionary in binary form, made by libplist.
  plist_t d = plist_new_dict();
  plist_dict_set_item(d, "MessageType", plist_new_string("Result"));
  plist_dict_set_item(d, "Number", plist_new_uint(3));
  char* bin = nullptr;
  uint32_t bin_len = 0;
  plist_to_bin(d, &bin, &bin_len);
  plist_free(d);
  std::vector<uint8_t> binary(bin, bin + bin_len);
  std::free(bin);

  auto xml = internal::DecodeMessage(Bytes(Xml(
      "<dict><key>MessageType</key><string>Result</string><key>Number</key><integer>3</integer></dict>")));
  ASSERT_TRUE(xml) << xml.error().Text();
  EXPECT_EQ(xml->message_type, "Result");
  EXPECT_EQ(xml->number, 3);
  auto b = internal::DecodeMessage(binary);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->message_type, "Result");
  EXPECT_EQ(b->number, 3);

  struct Bad {
    std::string body, text;
  } bad[] = {
      {"not a plist at all", "usbmux decode: not a property list"},
      {"", "usbmux decode: not a property list"},
      {Xml("<array><string>x</string></array>"), "usbmux decode: root is not a dictionary"},
      {Xml("<dict><key>MessageType</key><integer>1</integer></dict>"),
       "usbmux decode: key MessageType is not a string"},
      {Xml("<dict><key>Number</key><string>0</string></dict>"),
       "usbmux decode: key Number is not an integer"},
      {Xml("<dict><key>Properties</key><string>x</string></dict>"),
       "usbmux decode: key Properties is not a dictionary"},
      {Xml("<dict><key>Properties</key><dict><key>DeviceID</key><string>7</string></dict></dict>"),
       "usbmux decode: key DeviceID is not an integer"},
  };
  for (const auto& c : bad) {
    auto m = internal::DecodeMessage(Bytes(c.body));
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().Text(), c.text);
  }
}

TEST(Message, ATextWithANulByteIsReadWhole) {
  // libplist's copying accessor asserts on such a text, which would stop the whole program.
  using namespace std::string_literals;
  auto m = internal::DecodeMessage(
      Bytes(Xml("<dict><key>MessageType</key><string>Res\0ult</string><key>Properties</key><dict>"
                "<key>SerialNumber</key><string>\0</string></dict></dict>"s)));
  ASSERT_TRUE(m) << m.error().Text();
  // As long as the list says (libplist's XML reader zeroes what follows the NUL).
  EXPECT_EQ(m->message_type.size(), 7u);
  EXPECT_TRUE(m->message_type.starts_with(std::string("Res\0", 4))) << m->message_type;
  EXPECT_EQ(m->properties.serial_number, std::string(1, '\0'));
}

TEST(FuzzCorpus, EveryInputKeepsTheMessageProperties) {
  EXPECT_GE(testing::ReplayCorpus("usbmux_message", fuzzcheck::CheckUsbmuxMessages), 10u);
}

TEST(Message, EncodesHeaderAndXmlBody) {
  auto bytes =
      internal::EncodeMessage(5, {{"MessageType", std::string("Listen")}, {"DeviceID", uint64_t{7}}});
  ASSERT_TRUE(bytes);
  ASSERT_GT(bytes->size(), 16u);
  const auto& v = *bytes;
  EXPECT_EQ(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24, static_cast<int>(v.size()));
  EXPECT_EQ(std::vector<uint8_t>(v.begin() + 4, v.begin() + 16),
            (std::vector<uint8_t>{1, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0}));
  std::string body(v.begin() + 16, v.end());
  EXPECT_EQ(body.rfind("<?xml", 0), 0u);
  EXPECT_NE(body.find("<key>DeviceID</key>"), std::string::npos);
  EXPECT_NE(body.find("<integer>7</integer>"), std::string::npos);
}

struct ClientTest : ::testing::TestWithParam<FakeUsbmuxd::Encoding> {
  TempDir dir;
  std::string path = (dir / "usbmuxd").string();
  FakeUsbmuxd mux{path, GetParam()};
  void SetUp() override { ASSERT_TRUE(mux.Start()); }
};

TEST_P(ClientTest, ConnectSendsTagsDeviceAndSwappedPortAndReportsRefusal) {
  mux.Attach(7, "udid-7");
  mux.SetConnectResult(7, 3);
  auto client = Client::Dial(path);
  ASSERT_TRUE(client) << client.error().Text();
  for (int i = 0; i < 2; ++i) {
    auto s = (*client)->Connect(7, 4445);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "usbmux connect: error code 3");
  }
  auto reqs = mux.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].tag, i + 1);
    EXPECT_EQ(reqs[i].version, 1u);
    EXPECT_EQ(reqs[i].type, 8u);
    EXPECT_EQ(reqs[i].fields["MessageType"], "Connect");
    EXPECT_EQ(reqs[i].fields["DeviceID"], "7");
    EXPECT_EQ(reqs[i].fields["PortNumber"], "23825");
    EXPECT_EQ(reqs[i].fields["ProgName"], "zorvik");
  }
}

TEST_P(ClientTest, ConnectHandsOverTheSocketAsTheDeviceStream) {
  mux.Attach(9, "udid-9");
  auto client = Client::Dial(path);
  ASSERT_TRUE(client);
  auto stream = (*client)->Connect(9, 4445);
  ASSERT_TRUE(stream) << stream.error().Text();
  client->reset();  // the client no longer owns the socket
  auto tunnel = mux.TakeTunnel(5s);
  ASSERT_TRUE(tunnel);
  const uint8_t hello[3] = {1, 2, 3};
  ASSERT_TRUE((*stream)->Write(hello).ok());
  uint8_t got[3] = {};
  ASSERT_EQ(::read(*tunnel, got, 3), 3);
  EXPECT_EQ(std::vector<uint8_t>(got, got + 3), std::vector<uint8_t>(hello, hello + 3));
  ASSERT_EQ(::write(*tunnel, "xy", 2), 2);
  uint8_t back[2];
  ASSERT_TRUE(net::ReadFull(**stream, back));
  EXPECT_EQ(back[0], 'x');
  ::close(*tunnel);
}

TEST_P(ClientTest, ListenDeliversEventsUntilClosedFromAnotherThread) {
  mux.Attach(7, "udid-7");  // already attached: announced right after the subscription
  auto client = Client::Dial(path);
  ASSERT_TRUE(client);
  std::mutex mu;
  std::vector<DeviceEvent> events;
  std::condition_variable cv;
  auto done = std::async(std::launch::async, [&] {
    return (*client)->Listen([&](const DeviceEvent& ev) {
      std::lock_guard lock(mu);
      events.push_back(ev);
      cv.notify_all();
    });
  });
  ASSERT_TRUE(mux.WaitForSubscribers(1, 5s));
  mux.Attach(8, "udid-8", "Network");
  mux.Detach(7);
  mux.SendEvent("Paired", 8);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return events.size() == 4; }));
  }
  (*client)->Close();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  Error err = done.get();
  EXPECT_TRUE(err.Is(kClosed)) << err.Text();

  EXPECT_EQ(events[0].type, "Attached");
  EXPECT_EQ(events[0].device_id, 7u);  // from Properties; the top level says 0
  EXPECT_EQ(events[0].serial_number, "udid-7");
  EXPECT_EQ(events[0].conn_type, "USB");
  EXPECT_EQ(events[1].conn_type, "Network");
  EXPECT_EQ(events[2].type, "Detached");
  EXPECT_EQ(events[2].device_id, 7u);
  EXPECT_EQ(events[2].serial_number, "");
  EXPECT_EQ(events[2].conn_type, "");
  EXPECT_EQ(events[3].type, "Paired");
  EXPECT_EQ(events[3].device_id, 8u);

  auto reqs = mux.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].tag, 1u);
  EXPECT_EQ(reqs[0].fields["MessageType"], "Listen");
  EXPECT_EQ(reqs[0].fields["ClientVersionString"], "zorvik");
  EXPECT_EQ(reqs[0].fields["ProgName"], "zorvik");
}

TEST_P(ClientTest, ListenRefusedAndDaemonGone) {
  mux.SetListenResult(5);
  auto client = Client::Dial(path);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->Listen([](const DeviceEvent&) {}).Text(), "usbmux listen: error code 5");

  mux.SetListenResult(0);
  auto second = Client::Dial(path);
  ASSERT_TRUE(second);
  auto done = std::async(std::launch::async, [&] { return (*second)->Listen([](const DeviceEvent&) {}); });
  ASSERT_TRUE(mux.WaitForSubscribers(1, 5s));
  mux.Stop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().Is(kEof));
}

INSTANTIATE_TEST_SUITE_P(Encodings, ClientTest,
                         ::testing::Values(FakeUsbmuxd::Encoding::kXml, FakeUsbmuxd::Encoding::kBinary),
                         [](const auto& info) {
                           return std::string(info.param == FakeUsbmuxd::Encoding::kXml ? "Xml" : "Binary");
                         });

TEST(Dial, MissingSocket) {
  TempDir dir;
  auto c = Client::Dial((dir / "usbmuxd").string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("usbmux: dial unix ", 0), 0u) << c.error().Text();
  EXPECT_EQ(c.error().Errno(), ENOENT);
}

struct WaitTest : ::testing::Test {
  TempDir dir;
  Paths paths{(dir / "usbmuxd").string(), dir.path().string()};
};

TEST_F(WaitTest, ReturnsWhenTheSocketIsCreated) {
  FakeUsbmuxd mux(paths.socket);
  auto wait = std::async(std::launch::async, [&] { return WaitForSocket(Context::Background(), paths); });
  EXPECT_EQ(wait.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(mux.Start());
  ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(wait.get());
}

TEST_F(WaitTest, OtherFilesDoNotCount) {
  auto ctx = Context::WithCancel(Context::Background());
  auto wait = std::async(std::launch::async, [&] { return WaitForSocket(ctx, paths); });
  testing::WriteFile(dir / "usbmuxd.lock", "x");
  testing::WriteFile(dir / "other", "x");
  EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(wait.get().error().Is(kCanceled));
}

TEST_F(WaitTest, CancelledContextReturnsAtOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  auto wait = std::async(std::launch::async, [&] { return WaitForSocket(ctx, paths); });
  EXPECT_EQ(wait.wait_for(100ms), std::future_status::timeout);
  const auto t0 = std::chrono::steady_clock::now();
  ctx.Cancel();
  ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  auto r = wait.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled));

  auto ended = Context::WithCancel(Context::Background());
  ended.Cancel();
  EXPECT_TRUE(WaitForSocket(ended, paths).error().Is(kCanceled));
}

TEST_F(WaitTest, ADaemonAlreadyAnsweringEndsTheWaitButAStaleSocketFileDoesNot) {
  FakeUsbmuxd mux(paths.socket);
  ASSERT_TRUE(mux.Start());
  EXPECT_TRUE(WaitForSocket(Context::Background(), paths));

  mux.Stop(/*leave_file=*/true);  // a daemon that died leaves a socket nobody answers on
  auto ctx = Context::WithCancel(Context::Background());
  auto wait = std::async(std::launch::async, [&] { return WaitForSocket(ctx, paths); });
  EXPECT_EQ(wait.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(mux.Start());  // the daemon comes back and creates its socket again
  ASSERT_EQ(wait.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(wait.get());
}

TEST_F(WaitTest, UnwatchableDirectoryIsAnError) {
  Paths missing{(dir / "nowhere" / "usbmuxd").string(), (dir / "nowhere").string()};
  auto r = WaitForSocket(Context::Background(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace zorvik::usbmux
