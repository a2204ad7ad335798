#include "testing/kwin_standin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "ostrand/conn.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::testing {
namespace {

// Ends in a dot so a member name is appended directly, e.g. kControl + "SetState" is
// "org.zorvik.test.KWinStandin.SetState".
constexpr const char* kControl = "org.zorvik.test.KWinStandin.";

// Strings print bare, anything else as compact JSON: "Krita" gives Krita, 3 gives 3, null gives
// null.
std::string Text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Joins the items with ", ": ["Krita", 4] gives "Krita, 4"; an empty array gives "".
std::string Args(const nlohmann::json& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) out += (i == 0 ? "" : ", ") + Text(args[i]);
  return out;
}

// One entry of the stand-in's record (or one line of the script host) as text.
std::string Describe(const nlohmann::json& e) {
  // The script host's array holds service, path, interface and method, then the arguments from
  // index 4: ["s", "/p", "i", "m", 1, "x"] gives "callDBus s /p i.m(1, x)".
  if (e.contains("callDBus")) {  // straight from the script host
    const auto& c = e["callDBus"];
    nlohmann::json rest = nlohmann::json::array();
    for (size_t i = 4; i < c.size(); ++i) rest.push_back(c[i]);
    return "callDBus " + Text(c[0]) + " " + Text(c[1]) + " " + Text(c[2]) + "." + Text(c[3]) + "(" +
           Args(rest) + ")";
  }
  // The first of these keys present decides the line, checked in this order.
  for (const char* key : {"print", "raise", "activate", "error"}) {
    if (e.contains(key)) return std::string(key) + " " + Text(e[key]);
  }
  // Entries without a "kind" get "" here and fall through to the raw JSON at the end.
  std::string kind = e.value("kind", "");
  if (kind == "call" || kind == "bus") {
    std::string out = kind + " " + e.value("member", "") + "(" + Args(e["args"]) + ")";
    if (e.contains("mode")) out += " mode=" + e["mode"].get<std::string>();
    return out;
  }
  if (kind == "callDBus") {
    return "callDBus " + e.value("method", "") + "(" + Args(e["args"]) + ") " + e.value("result", "");
  }
  // Anything unrecognised stays visible as its JSON, so it still shows in failure output and can
  // be matched.
  return e.dump();
}

}  // namespace

KwinScriptingStandin::KwinScriptingStandin(const DbusDaemon& bus, std::filesystem::path record,
                                           Options options)
    : record_(std::move(record)) {
  std::vector<std::string> args = {"--record", record_.string(), "--host",   ScriptHost(),
                                   "--state",  options.state,    "--faults", options.faults};
  if (options.kwin5_only) args.push_back("--kwin5");
  service_ = std::make_unique<BusService>(bus, "kwin.py", args);
  // If the service did not come up, the object is left without a control connection, and Running()
  // reports false.
  if (!service_->Running()) return;
  auto conn = ostrand::Connect(bus.UnixAddress());
  if (!conn) {
    ADD_FAILURE() << "control connection: " << conn.error().Text();
    return;
  }
  control_ = *conn;
  // The bus daemon answers with the unique name currently owning org.kde.KWin; a failure is
  // recorded as a non-fatal test failure.
  auto call =
      control_->BusObject().Call("org.freedesktop.DBus.GetNameOwner", 0, {ostrand::Value("org.kde.KWin")});
  if (auto st = call->Store(unique_name_); !st) ADD_FAILURE() << "GetNameOwner: " << st.error().Text();
}

KwinScriptingStandin::~KwinScriptingStandin() {
  Stop();
  if (control_) control_->Close();
}

void KwinScriptingStandin::Stop() {
  if (service_) service_->Stop();
}

Status KwinScriptingStandin::SetState(const std::string& json) {
  return control_->Object("org.kde.KWin", ostrand::ObjectPath("/Standin"))
      .Call(std::string(kControl) + "SetState", 0, {json})
      ->Store();
}

Status KwinScriptingStandin::SetFaults(const std::string& json) {
  return control_->Object("org.kde.KWin", ostrand::ObjectPath("/Standin"))
      .Call(std::string(kControl) + "SetFaults", 0, {json})
      ->Store();
}

Result<int> KwinScriptingStandin::Activate(const std::string& index_json) {
  int32_t n = 0;
  ZORVIK_TRY(control_->Object("org.kde.KWin", ostrand::ObjectPath("/Standin"))
                 .Call(std::string(kControl) + "Activate", 0, {index_json})
                 ->Store(n));
  return n;
}

Result<std::string> KwinScriptingStandin::Call(const std::string& method, const std::string& caption,
                                      const std::string& resource_class) {
  std::string result;
  ZORVIK_TRY(control_->Object("org.kde.KWin", ostrand::ObjectPath("/Standin"))
                 .Call(std::string(kControl) + "Call", 0, {method, caption, resource_class})
                 ->Store(result));
  return result;
}

// The file is reopened on every call, so entries appended since the last call are included; a line
// that fails to parse as JSON is kept as it stands.
std::vector<std::string> KwinScriptingStandin::Record() const {
  std::vector<std::string> out;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    out.push_back(e.is_discarded() ? line : Describe(e));
  }
  return out;
}

// Compares whole lines exactly as Record renders them, rereading the file on each poll.
bool KwinScriptingStandin::WaitFor(const std::string& line, Duration limit) const {
  return testing::WaitFor(
      [&] {
        auto r = Record();
        return std::find(r.begin(), r.end(), line) != r.end();
      },
      limit);
}

std::string KwinScriptingStandin::ScriptHost() { return BusService::Script("kwin_script_host.js"); }

std::vector<std::string> RunKwinScript(const std::string& script, const std::string& state,
                                       const std::vector<std::string>& activations) {
  TempDir dir;
  WriteFile(dir / "script.js", script);
  ChildOptions opts;
  opts.argv = {"/usr/bin/node", KwinScriptingStandin::ScriptHost(), (dir / "script.js").string(), state};
  // Each activation becomes one stdin line: "1" gives {"activate": 1}, "null" gives {"activate":
  // null}.
  for (const auto& a : activations) opts.stdin_data += "{\"activate\": " + a + "}\n";
  ChildResult r = RunChild(opts);
  // A non-zero exit is a non-fatal failure that shows the child's stderr; the output is still
  // parsed and returned.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_discarded()) {
      out.push_back(line);
    } else if (!e.contains("ran")) {
      out.push_back(Describe(e));
    }
  }
  return out;
}

}  // namespace zorvik::testing
