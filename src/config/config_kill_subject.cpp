// Test-only: the subject of the hard-stop test. Loads the configuration at argv[1] and runs the
// steps of kill_steps.h from argv[2] + 1 on, as fast as it can, until it is killed. Before each
// step it writes "begin <i>\n" and after it "end <i>\n" to standard output, unbuffered, so the
// test knows which states the file may hold when the kill lands.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "src/base/base64.h"
#include "src/config/config.h"
#include "src/config/kill_steps.h"
#include "src/keyexchange/keyexchange.h"

namespace {

using namespace zorvik;

void Say(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

Status Run(config::Manager& m, keyexchange::HelloTokens& tokens, uint64_t i) {
  const config::killtest::State before = [&] {
    config::killtest::State s;
    const config::Config c = m.Get();
    s.name = c.friendly_name;
    for (const auto& d : c.devices) s.devices.emplace_back(d.device_id, d.hello_tokens.size());
    return s;
  }();
  switch (config::killtest::StepOf(i, before)) {
    case config::killtest::Step::kAdd: {
      std::array<uint8_t, 32> token{};
      token.fill(static_cast<uint8_t>(i));
      std::array<uint8_t, 32> key{};
      key.fill(7);
      return m.AddDevice(config::Device{config::killtest::DeviceId(i),
                                        "Phone " + std::to_string(i),
                                        Base64UrlEncode(key),
                                        "",
                                        {Base64UrlEncode(token)}});
    }
    case config::killtest::Step::kRefill: {
      auto batch = tokens.Refill(config::killtest::DeviceId(i - 1));
      if (!batch) return Fail(batch.error());
      return {};
    }
    case config::killtest::Step::kName:
      return m.SetFriendlyName("step " + std::to_string(i));
    case config::killtest::Step::kRemove:
      return m.RemoveDevice(before.devices.front().first);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: config_kill_subject CONFIG_PATH START_STEP\n");
    return 2;
  }
  auto m = config::Load(
      config::LoadOptions{argv[1], [] { return std::optional<std::string>(config::killtest::kHostName); }});
  if (!m) {
    std::fprintf(stderr, "error: %s\n", m.error().Text().c_str());
    return 1;
  }
  keyexchange::HelloTokens tokens(m->get());
  for (uint64_t i = std::stoull(argv[2]) + 1;; ++i) {
    Say("begin " + std::to_string(i));
    if (auto st = Run(**m, tokens, i); !st) {
      std::fprintf(stderr, "error: step %llu: %s\n", static_cast<unsigned long long>(i),
                   st.error().Text().c_str());
      return 1;
    }
    Say("end " + std::to_string(i));
  }
}
