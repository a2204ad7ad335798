// Reading what the firewalls and the add scripts say: ufw's configuration and rule tuples,
// firewalld's service file, record lines and the arguments of the privileged sub-command.
#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "src/base/text.h"
#include "src/firewall/internal.h"

namespace zorvik::firewall::internal {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// A whole decimal integer, with an optional sign; nothing else around it.
std::optional<long long> ParseInt(std::string_view s) {
  // A leading '+' is dropped here because std::from_chars accepts only a '-' sign, so "+4444"
  // parses to 4444.
  if (s.starts_with('+')) s.remove_prefix(1);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The emptiness and end checks make "", "12x" and "12 " fail instead of giving a partial number.
  // A value too large for long long fails through ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// std::equal is given both ranges, so different lengths compare unequal: "yess" is not "yes".
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Strips any run of single or double quotes from each end, not one matching pair, so "'yes'" and
// "\"yes\"" both become yes.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// Reads ufw's port field. "any" covers every port; otherwise it is a comma list of single ports or
// low:high ranges. For example, "80,5000:6000" covers 5353 through its second item.
bool UfwPortMatches(std::string_view spec, int port) {
  if (spec == "any") return true;
  for (std::string_view item : Split(spec, ',')) {
    if (PortRangeCovers(item, ':', port)) return true;
  }
  return false;
}

// What the service file parser collects: the root's direct <port> children.
struct ServiceScan {
  XML_Parser parser = nullptr;
  int port = 0;
  // Element nesting level: 1 is the root and 2 its direct children; only depth 2 is looked at.
  int depth = 0;
  bool covered = false;
  // Tells a deliberate stop after the root closed apart from a real parse error.
  bool root_closed = false;
};

void XMLCALL ServiceStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* scan = static_cast<ServiceScan*>(data);
  ++scan->depth;
  if (scan->depth != 2 || std::string_view(name) != "port") return;
  std::optional<std::string_view> protocol, port;
  // Expat passes attributes as a null-terminated array of name, value pairs, hence the step of
  // two.
  for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
    std::string_view key = a[0];
    if (key == "protocol") protocol = a[1];
    if (key == "port") port = a[1];
  }
  // The protocol must be exactly lowercase "udp", and the port attribute may be one number or a
  // low-high range. A <port> without a port attribute is skipped.
  if (protocol == "udp" && port && PortRangeCovers(*port, '-', scan->port)) scan->covered = true;
}

void XMLCALL ServiceEnd(void* data, const XML_Char*) {
  auto* scan = static_cast<ServiceScan*>(data);
  if (--scan->depth == 0) {
    // Whatever follows the root element is not read.
    scan->root_closed = true;
    // XML_FALSE asks for a hard stop, so XML_Parse returns an error with code XML_ERROR_ABORTED,
    // which ServiceXmlOpens accepts once root_closed is set.
    XML_StopParser(scan->parser, XML_FALSE);
  }
}

}  // namespace

// Always yields at least one piece: "" gives one empty piece, and "4444," gives "4444" then "".
// Callers thus see empty items instead of losing them. The pieces are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool IsRecordName(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

// One to five digits: zeros, leading zeros and values up to 99999 pass, with no 65535 ceiling.
bool IsRecordPort(std::string_view s) { return !s.empty() && s.size() <= 5 && AllDigits(s); }

// Stricter than IsRecordPort: the first digit must be 1-9, which refuses "0" and "04444". The
// 65535 ceiling is left to the caller.
bool IsPortArg(std::string_view s) {
  return !s.empty() && s.size() <= 5 && s[0] >= '1' && s[0] <= '9' && AllDigits(s);
}

bool IsUdpSpec(std::string_view s) { return s.ends_with("/udp") && IsRecordPort(s.substr(0, s.size() - 4)); }

bool UfwConfEnabled(std::string_view conf) {
  bool enabled = false;
  for (std::string_view line : Split(conf, '\n')) {
    line = TrimSpace(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "ENABLED") continue;
    // Each ENABLED line overwrites the result, so the last one decides. The key match is
    // case-sensitive, but the value is compared with yes ignoring case and surrounding quotes.
    enabled = EqualFoldAscii(TrimQuotes(TrimSpace(line.substr(eq + 1))), "yes");
  }
  return enabled;
}

// With no separator the whole spec is both bounds. Otherwise it splits at the first separator:
// "4000-5000" gives 4000..5000 inclusive, while "4444-4444-1" fails because "4444-1" is no whole
// integer. An inverted range covers nothing.
bool PortRangeCovers(std::string_view spec, char sep, int port) {
  size_t at = spec.find(sep);
  std::string_view low_text = spec.substr(0, at);
  std::string_view high_text = at == std::string_view::npos ? low_text : spec.substr(at + 1);
  auto low = ParseInt(low_text);
  auto high = ParseInt(high_text);
  return low && high && *low <= port && port <= *high;
}

// Answers from the first tuple line that concerns incoming udp (or any protocol) on the port;
// later tuples are never read, so a deny above an allow gives false.
bool UfwRulesAllow(std::string_view rules, int port) {
  constexpr std::string_view kTuple = "### tuple ###";
  for (std::string_view line : Split(rules, '\n')) {
    line = TrimSpace(line);
    if (!line.starts_with(kTuple)) continue;
    std::vector<std::string_view> f = Fields(line.substr(kTuple.size()));
    if (!f.empty() && f.back().starts_with("comment=")) f.pop_back();
    if (f.size() < 7) continue;
    std::string_view action = f.front(), direction = f.back();
    // Route tuples are skipped. The direction only has to begin with "in", which also takes
    // per-interface forms such as in_eth0.
    if (action.starts_with("route:") || !direction.starts_with("in")) continue;
    if (f[1] != "udp" && f[1] != "any") continue;
    if (!UfwPortMatches(f[2], port)) continue;
    // The verb is the action up to the first '_', so allow_log and limit_log-all count as allow
    // and limit; deny and reject give false.
    std::string_view verb = action.substr(0, action.find('_'));
    return verb == "allow" || verb == "limit";
  }
  return false;
}

bool ServiceXmlOpens(std::string_view xml, int port) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (parser == nullptr) return false;
  ServiceScan scan{parser, port};
  XML_SetUserData(parser, &scan);
  XML_SetElementHandler(parser, ServiceStart, ServiceEnd);
  XML_Status status =
      XML_Parse(parser, xml.data(), static_cast<int>(std::min<size_t>(xml.size(), INT32_MAX)), XML_TRUE);
  // A complete parse counts, and so does the abort the end handler causes after the root closed.
  // Any other error, such as an unclosed root, makes the answer false even if a matching port was
  // seen.
  bool parsed =
      status == XML_STATUS_OK || (scan.root_closed && XML_GetErrorCode(parser) == XML_ERROR_ABORTED);
  XML_ParserFree(parser);
  return parsed && scan.covered;
}

// Record line shapes: firewalld <zone> <n>/udp, ufw <n>/udp, iptables <n> <boot>, nftables
// <family> <table> <chain> <n> <boot>. Any other count or first word gives nullopt. IsRecordPort
// below guarantees the ParseInt dereference holds a value.
std::optional<int> RecordLinePort(std::span<const std::string_view> f) {
  std::string_view text;
  if (f.size() == 3 && f[0] == "firewalld" && IsUdpSpec(f[2])) {
    text = f[2].substr(0, f[2].size() - 4);
  } else if (f.size() == 2 && f[0] == "ufw" && IsUdpSpec(f[1])) {
    text = f[1].substr(0, f[1].size() - 4);
  } else if (f.size() == 3 && f[0] == "iptables") {
    text = f[1];
  } else if (f.size() == 6 && f[0] == "nftables") {
    text = f[4];
  } else {
    return std::nullopt;
  }
  if (!IsRecordPort(text)) return std::nullopt;
  return static_cast<int>(*ParseInt(text));
}

// Lines are trimmed before the prefix test, so indented or CR-terminated lines still count. Other
// tool output is ignored, and duplicates are kept in output order.
std::vector<int> AddedPorts(std::string_view output) {
  std::vector<int> ports;
  for (std::string_view line : Split(output, '\n')) {
    line = TrimSpace(line);
    if (!line.starts_with(kAddedPrefix)) continue;
    std::vector<std::string_view> fields = Fields(line.substr(kAddedPrefix.size()));
    if (auto port = RecordLinePort(fields)) ports.push_back(*port);
  }
  return ports;
}

Result<std::pair<Kind, std::vector<int>>> ParseOpenPortsArgs(std::span<const std::string> args) {
  auto invalid = [](std::string detail) {
    return Fail(WrapKind(kErrInvalidArgs, fmt::format("{}: {}", kErrInvalidArgs.text, detail),
                         Error(kErrInvalidArgs)));
  };
  if (args.size() != 2) return invalid("want <firewall> <port>[,<port>]");
  std::optional<Kind> kind;
  for (Kind k : {Kind::kFirewalld, Kind::kUfw, Kind::kNftables, Kind::kIptables}) {
    if (args[0] == String(k)) kind = k;
  }
  if (!kind) return invalid("unknown firewall " + Quote(args[0]));
  constexpr size_t kMaxPorts = 4;
  std::vector<std::string_view> items = Split(args[1], ',');
  // The item count is checked before any item, so "1,2,3,4,5" fails on count although each port is
  // valid.
  if (items.size() > kMaxPorts) return invalid(fmt::format("more than {} ports", kMaxPorts));
  std::vector<int> ports;
  for (std::string_view item : items) {
    // IsPortArg limits the item to five digits, so ParseInt always succeeds. "70000" passes that
    // test and fails here on the 65535 ceiling.
    if (!IsPortArg(item) || *ParseInt(item) > 65535) return invalid("port " + Quote(item));
    int port = static_cast<int>(*ParseInt(item));
    // Duplicates are refused rather than merged: "4444,4444" fails.
    if (std::find(ports.begin(), ports.end(), port) != ports.end())
      return invalid(fmt::format("port {} twice", port));
    ports.push_back(port);
  }
  return std::pair{*kind, std::move(ports)};
}

}  // namespace zorvik::firewall::internal
