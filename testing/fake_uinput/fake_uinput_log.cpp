/*
 * Parses the text log that the LD_PRELOAD shim writes, and lets a test steer that shim through
 * symbols looked up at run time. FakeUinput makes a temp directory and points the shim's configure
 * entry at a log file there, with failure rules. On destruction it switches the shim off and
 * removes the directory. Calls rereads the whole file and hands it to ParseUinputLog. That
 * function splits each line with Tokens into a sequence number, the call name and key=value fields
 * before "->", and the result and trailing flags after it. KeysWritten filters those parsed calls.
 */
#include "testing/fake_uinput/fake_uinput_log.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/input.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zorvik::testing {
namespace {

using ConfigureFn = int (*)(const char*, const char*);
using CountFn = int (*)();

ConfigureFn Configure() {
  // With RTLD_DEFAULT the symbol is found only when the shim is loaded into the process; otherwise
  // this is null, which Loaded relies on.
  return reinterpret_cast<ConfigureFn>(dlsym(RTLD_DEFAULT, "zorvik_fake_uinput_configure"));
}

long long ToInt(const std::string& s) {
  if (s.empty()) return 0;
  // Base 0 accepts "0x14a" as hex and a leading 0 as octal; non-numeric text makes stoll throw.
  return std::stoll(s, nullptr, 0);
}

// Splits "a=1 b=\"x y\" c" into tokens, keeping quoted values together (quotes removed,
// backslash escapes undone).
std::vector<std::string> Tokens(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  // Marks that a quote opened in this token, so a quoted empty value ("") still yields an empty
  // token instead of vanishing.
  bool any = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quoted) {
      // A backslash as the very last character has nothing to escape and falls through to be kept
      // literally.
      if (c == '\\' && i + 1 < line.size()) {
        cur += line[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        cur += c;
      }
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ' ') {
      // Runs of spaces produce no empty tokens, because cur is empty and no quote was seen.
      if (any || !cur.empty()) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  if (any || !cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

std::string UinputCall::Field(std::string_view key) const {
  auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

long long UinputCall::Int(std::string_view key) const { return ToInt(Field(key)); }

bool UinputCall::Is(std::string_view what) const { return call == what || Field("name") == what; }

std::vector<UinputCall> ParseUinputLog(std::string_view text) {
  std::vector<UinputCall> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto tokens = Tokens(line);
    // Short lines are rejected before any token is read as a number.
    if (tokens.size() < 6) throw std::runtime_error("short fake_uinput line: " + line);
    UinputCall c;
    c.seq = std::stoull(tokens[0]);
    size_t i = 1;
    // A token without '=' is the call name (the last one wins if several); repeated keys keep the
    // later value.
    for (; i < tokens.size() && tokens[i] != "->"; ++i) {
      const std::string& t = tokens[i];
      size_t eq = t.find('=');
      if (eq == std::string::npos) {
        c.call = t;
      } else {
        c.fields[t.substr(0, eq)] = t.substr(eq + 1);
      }
    }
    // An absent fd or dev field reads as "" and so becomes 0, overwriting the -1 default of fd.
    c.fd = static_cast<int>(ToInt(c.Field("fd")));
    c.dev = static_cast<int>(ToInt(c.Field("dev")));
    // After the loop, i is the index of "->" or tokens.size(); the result must be the token after
    // it.
    if (i + 1 >= tokens.size()) throw std::runtime_error("no result in fake_uinput line: " + line);
    c.ret = std::stol(tokens[i + 1]);
    // Tokens after the result are flags: "injected" and "errno=NAME"; anything else is ignored.
    for (size_t j = i + 2; j < tokens.size(); ++j) {
      if (tokens[j] == "injected") c.injected = true;
      if (tokens[j].starts_with("errno=")) c.err = tokens[j].substr(6);
    }
    std::string ev = c.Field("ev");
    size_t pos = 0;
    while (!ev.empty() && pos <= ev.size()) {
      size_t comma = ev.find(',', pos);
      std::string one = ev.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      UinputEvent e;
      unsigned type = 0, code = 0;
      long long sec = 0, usec = 0;
      int value = 0;
      if (std::sscanf(one.c_str(), "%u:%u:%d@%lld.%lld", &type, &code, &value, &sec, &usec) != 5) {
        throw std::runtime_error("bad event in fake_uinput line: " + line);
      }
      e.type = static_cast<uint16_t>(type);
      e.code = static_cast<uint16_t>(code);
      e.value = value;
      e.sec = sec;
      e.usec = usec;
      c.events.push_back(e);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string DescribeEvent(const UinputEvent& e) {
  const char* type = e.type == EV_SYN ? "EV_SYN" : e.type == EV_KEY ? "EV_KEY" : e.type == EV_REL ? "EV_REL"
                     : e.type == EV_ABS ? "EV_ABS" : "EV_?";
  return fmt::format("{} 0x{:x} {}", type, e.code, e.value);
}

bool FakeUinput::Loaded() { return Configure() != nullptr; }

FakeUinput::FakeUinput() {
  if (!Loaded()) {
    // dir_ and path_ stay empty, so later Start calls return early and Calls reads no file.
    ADD_FAILURE() << "this test must run with LD_PRELOAD=libfake_uinput.so (ctest sets it)";
    return;
  }
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/fake_uinput_XXXXXX";
  char* d = mkdtemp(tmpl);
  if (d == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = d;
  path_ = dir_ / "uinput.log";
  Start();
}

FakeUinput::~FakeUinput() {
  // Recording is switched off before the directory holding the log is removed.
  if (Loaded()) Configure()(nullptr, nullptr);
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

void FakeUinput::Start(std::string_view rules) {
  if (!Loaded() || path_.empty()) return;
  // Deleting the old log makes the restarted recording begin empty; a missing file is not an error
  // here.
  std::filesystem::remove(path_);
  std::string r(rules);
  if (Configure()(path_.c_str(), r.c_str()) != 0) ADD_FAILURE() << "fake_uinput refused rules: " << r;
}

void FakeUinput::StopRecording() {
  if (Loaded()) Configure()(nullptr, nullptr);
}

std::vector<UinputCall> FakeUinput::Calls() const {
  // The file is reread in full each time, so the result holds every call since the last Start.
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseUinputLog(ss.str());
}

std::vector<std::pair<int, int>> FakeUinput::KeysWritten(int dev) const {
  std::vector<std::pair<int, int>> out;
  for (const auto& c : Calls()) {
    // Only writes on device dev count; other calls and other devices are skipped.
    if (c.call != "write" || c.dev != dev) continue;
    for (const auto& e : c.events) {
      if (e.type == EV_KEY) out.emplace_back(e.code, e.value);
    }
  }
  return out;
}

int FakeUinput::OpenDescriptors() const {
  auto fn = reinterpret_cast<CountFn>(dlsym(RTLD_DEFAULT, "zorvik_fake_uinput_open_count"));
  // Returns -1 when the shim does not export the counter.
  return fn == nullptr ? -1 : fn();
}

}  // namespace zorvik::testing
