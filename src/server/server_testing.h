// Test helpers of the device server's tests: message builders, the shared recording writer and a
// configuration manager on a temp directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/config/config.h"
#include "src/protocol/message_writer.h"
#include "src/server/dispatch.h"
#include "src/server/tracker.h"
#include "testing/recording_writer.h"
#include "testing/temp_dir.h"

namespace zorvik::server::test {

// Little-endian message bytes: Msg(12).U8(flags).U16(x)...
struct Msg {
  explicit Msg(uint8_t opcode) { b.push_back(opcode); }
  Msg& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Msg& U16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  Msg& I16(int16_t v) { return U16(static_cast<uint16_t>(v)); }
  Msg& U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
  Msg& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
  Msg& Str(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  operator std::vector<uint8_t>() const { return b; }  // NOLINT
  std::vector<uint8_t> b;
};

inline std::vector<uint8_t> Version(uint8_t v = 11) { return Msg(18).U8(v); }
inline std::vector<uint8_t> Key(uint16_t code, uint8_t state) { return Msg(6).U16(code).U8(state); }
inline std::vector<uint8_t> Ping(uint64_t ts) { return Msg(9).U64(ts); }

using testing::RecordingWriter;

// A link that counts how often it was closed.
class CountingLink : public Link {
 public:
  void Close() override { ++closed; }
  int closed = 0;
};

// A configuration manager on a temp directory with the given devices paired.
inline std::unique_ptr<config::Manager> MakeConfig(const testing::TempDir& dir,
                                                   std::vector<std::string> devices,
                                                   int64_t max_connections = 3) {
  auto m = config::Load(
      config::LoadOptions{dir / "server.json", [] { return std::optional<std::string>("host"); }});
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Text());
  for (auto& id : devices) {
    config::Device d;
    d.device_id = id;
    d.name = id;
    EXPECT_TRUE((*m)->AddDevice(d).has_value());
  }
  EXPECT_TRUE((*m)->SetMaxConnections(max_connections).has_value());
  return std::move(*m);
}

// Makes the dispatcher and every part it calls over the rig's `core`, into the rig's members of
// the same names (pen, held, shortcuts, panzoom, watches, windows, caps, dispatcher).
template <class Rig>
void BuildDispatch(Rig& r) {
  r.pen = std::make_unique<Pen>(*r.core);
  r.held = std::make_unique<HeldInput>(*r.core);
  r.shortcuts = std::make_unique<Shortcuts>(*r.core);
  r.panzoom = std::make_unique<PanZoom>(*r.core);
  r.watches = std::make_unique<Watches>(*r.core);
  r.windows = std::make_unique<WindowReports>(*r.core);
  r.caps = std::make_unique<Capabilities>(*r.core);
  r.dispatcher = std::make_unique<Dispatcher>(
      *r.core, Concerns{*r.pen, *r.held, *r.shortcuts, *r.panzoom, *r.watches, *r.windows, *r.caps});
}

}  // namespace zorvik::server::test
