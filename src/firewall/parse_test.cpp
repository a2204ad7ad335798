// The parsers and the state file as tables: what the firewalls say, what the scripts echo, what
// the sub-command accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/base/env.h"
#include "src/base/text.h"
#include "src/firewall/internal.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace zorvik::firewall::internal {
namespace {

namespace fs = std::filesystem;

// The cases pin three rules: the key is matched case-sensitively, the value is compared without
// case or quotes, and the last ENABLED line wins over earlier ones.
TEST(FirewallParseTest, UfwConfEnabled) {
  struct Case {
    std::string_view conf;
    bool want;
  };
  // ENABLED_X and lowercase enabled are not the key, a commented line has '#' in its key, and a
  // bare ENABLED without '=' is skipped. All of these leave the default false.
  const Case cases[] = {
      {"ENABLED=yes\n", true},
      {"# comment\nENABLED=\"yes\"\nLOGLEVEL=low\n", true},
      {"ENABLED='YES'", true},
      {"  ENABLED = yes  \n", true},
      {"ENABLED=yes\nENABLED=no\n", false},  // the last line decides
      {"ENABLED=no\nENABLED=yes\n", true},
      {"ENABLED=no\n", false},
      {"ENABLED=yess\n", false},
      {"#ENABLED=yes\n", false},
      {"ENABLED_X=yes\nenabled=yes\n", false},
      {"ENABLED\n", false},
      {"", false},
  };
  // Quote makes whitespace and newlines of the failing input visible.
  for (const auto& c : cases) EXPECT_EQ(UfwConfEnabled(c.conf), c.want) << Quote(c.conf);
}

// Each case's tuples are appended to the same header, which holds no tuple line, so only the
// tuples decide.
TEST(FirewallParseTest, UfwRulesAllow) {
  const std::string header = "*filter\n:ufw-user-input - [0:0]\n### RULES ###\n\n";
  struct Case {
    std::string what;
    std::string tuples;
    int port;
    bool want;
  };
  // The cases cover first-match order (deny above allow gives false), skipped route and outbound
  // tuples, protocol udp or any, lists, ranges and any as port, and the seven-field minimum
  // counted after the comment field is removed.
  const Case cases[] = {
      {"udp allow", "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, true},
      {"other port", "### tuple ### allow udp 4445 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, false},
      {"allow with logging", "### tuple ### allow_log udp 4444 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, true},
      {"limit", "### tuple ### limit_log-all any 4444 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, true},
      {"deny before allow",
       "### tuple ### deny udp 4444 0.0.0.0/0 any 0.0.0.0/0 in\n"
       "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in\n",
       4444, false},
      {"reject", "### tuple ### reject udp 4444 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, false},
      {"route tuples are ignored",
       "### tuple ### route:deny udp 4444 0.0.0.0/0 any 0.0.0.0/0 in\n"
       "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in\n",
       4444, true},
      {"out tuples are ignored",
       "### tuple ### deny udp 4444 0.0.0.0/0 any 0.0.0.0/0 out\n"
       "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in\n",
       4444, true},
      {"in on an interface", "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in_eth0\n", 4444, true},
      {"tcp only", "### tuple ### allow tcp 4444 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, false},
      {"protocol any", "### tuple ### allow any 4444 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, true},
      {"range", "### tuple ### allow udp 4000:5000 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, true},
      {"range below", "### tuple ### allow udp 4445:5000 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, false},
      {"list", "### tuple ### allow udp 80,4444 0.0.0.0/0 any 0.0.0.0/0 in\n", 4444, true},
      {"list with a range", "### tuple ### allow udp 80,5000:6000 0.0.0.0/0 any 0.0.0.0/0 in\n", 5353, true},
      {"any port", "### tuple ### allow udp any 0.0.0.0/0 any 0.0.0.0/0 in\n", 5353, true},
      {"trailing comment", "### tuple ### allow udp 4444 0.0.0.0/0 any 0.0.0.0/0 in comment=7a6f7276696b\n",
       4444, true},
      {"too few fields", "### tuple ### allow udp 4444 0.0.0.0/0 any in\n", 4444, false},
      {"comment leaves too few", "### tuple ### allow udp 4444 0.0.0.0/0 any in comment=x\n", 4444, false},
      {"the rule lines themselves do not count", "-A ufw-user-input -p udp --dport 4444 -j ACCEPT\n", 4444,
       false},
      {"indented tuple", "   ### tuple ### allow udp 4444 0.0.0.0/0 any ::/0 in  \n", 4444, true},
      {"no tuples", "", 4444, false},
  };
  for (const auto& c : cases) EXPECT_EQ(UfwRulesAllow(header + c.tuples, c.port), c.want) << c.what;
}

// One spec read with different separators: "4000:5000" covers 4444 with ':' but not with '-',
// where the whole text must parse as one number.
TEST(FirewallParseTest, PortRangeCovers) {
  struct Case {
    std::string_view spec;
    char sep;
    int port;
    bool want;
  };
  // Empty bounds, a non-number, an inverted range and a second separator all give false; both
  // bounds are inclusive, as 5000 shows.
  const Case cases[] = {
      {"4444", '-', 4444, true},         {"4443", '-', 4444, false},      {"4000-5000", '-', 4444, true},
      {"4000-5000", '-', 5000, true},    {"4000-5000", '-', 5001, false}, {"5000-4000", '-', 4444, false},
      {"4000:5000", ':', 4444, true},    {"4000:5000", '-', 4444, false}, {"4000-", '-', 4444, false},
      {"-5000", '-', 4444, false},       {"x-5000", '-', 4444, false},    {"", '-', 4444, false},
      {"4444-4444-1", '-', 4444, false},
  };
  for (const auto& c : cases) EXPECT_EQ(PortRangeCovers(c.spec, c.sep, c.port), c.want) << c.spec;
}

// Some documents lack the XML declaration, showing the parser does not need one.
TEST(FirewallParseTest, ServiceXmlOpens) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  struct Case {
    std::string what;
    std::string xml;
    int port;
    bool want;
  };
  // The last true case rests on the parse stopping when the root closes, so the unterminated <junk
  // after it is never read. "broken inside" fails because the error comes before the root closes.
  const Case cases[] = {
      {"the package's service",
       head + "<service>\n  <short>Zorvik</short>\n  <port protocol=\"udp\" port=\"4444\"/>\n"
              "  <port protocol=\"udp\" port=\"5353\"/>\n</service>\n",
       5353, true},
      {"a range", head + "<service><port protocol=\"udp\" port=\"4000-5000\"/></service>", 4444, true},
      {"outside the range", head + "<service><port protocol=\"udp\" port=\"4000-4443\"/></service>", 4444,
       false},
      {"tcp", "<service><port protocol=\"tcp\" port=\"4444\"/></service>", 4444, false},
      {"protocol in capitals", "<service><port protocol=\"UDP\" port=\"4444\"/></service>", 4444, false},
      {"any root name", "<zone><port port=\"4444\" protocol=\"udp\"></port></zone>", 4444, true},
      {"grandchildren do not count", "<service><x><port protocol=\"udp\" port=\"4444\"/></x></service>", 4444,
       false},
      {"no port attribute", "<service><port protocol=\"udp\"/></service>", 4444, false},
      {"not well formed", "<service><port protocol=\"udp\" port=\"4444\"/>", 4444, false},
      {"broken inside", "<service><port protocol=\"udp\" port=\"4444\"/><oops></service>", 4444, false},
      {"what follows the root is not read", "<service><port protocol=\"udp\" port=\"4444\"/></service><junk",
       4444, true},
      {"empty", "", 4444, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceXmlOpens(c.xml, c.port), c.want) << c.what;
}

// IsUdpSpec checks only length and digits: 0 and 99999 pass, six digits fail, and a leading space
// is not trimmed.
TEST(FirewallParseTest, UdpSpecsAndRecordLinePorts) {
  struct SpecCase {
    std::string_view s;
    bool want;
  };
  const SpecCase specs[] = {{"4444/udp", true},    {"0/udp", true},     {"99999/udp", true},
                            {"123456/udp", false}, {"/udp", false},     {"4444/tcp", false},
                            {"4444", false},       {"44a4/udp", false}, {" 4444/udp", false}};
  for (const auto& c : specs) EXPECT_EQ(IsUdpSpec(c.s), c.want) << c.s;

  struct LineCase {
    std::string_view line;
    std::optional<int> want;
  };
  // Each kind needs its exact field count. An extra or missing field, a missing /udp or a
  // non-digit port gives no port.
  const LineCase lines[] = {
      {"firewalld public 4444/udp", 4444},
      {"firewalld public 4444", std::nullopt},
      {"firewalld public 4444/udp extra", std::nullopt},
      {"ufw 5353/udp", 5353},
      {"ufw 5353/tcp", std::nullopt},
      {"ufw 5353", std::nullopt},
      {"iptables 4444 2f1c-boot", 4444},
      {"iptables 4444", std::nullopt},  // the boot id could not be read
      {"iptables 444444 b", std::nullopt},
      {"nftables inet filter input 4444 b", 4444},
      {"nftables inet filter input 4x44 b", std::nullopt},
      {"nftables inet filter input 4444", std::nullopt},
      {"other 4444/udp", std::nullopt},
      {"", std::nullopt},
  };
  // Fields splits the line before RecordLinePort sees it, as AddedPorts does.
  for (const auto& c : lines) EXPECT_EQ(RecordLinePort(Fields(c.line)), c.want) << c.line;
}

// Only lines starting with the prefix after trimming count. Text before the prefix, no space after
// the colon, an unknown kind or a six-digit port yield nothing, and ordinary tool messages are
// skipped.
TEST(FirewallParseTest, AddedPortsComeOnlyFromEchoedRecordLines) {
  const std::string output =
      "Rule added\n"
      "zorvik-added: ufw 4444/udp\n"
      "  zorvik-added:   nftables inet filter input 5353 b0  \r\n"
      "zorvik-added: iptables 4444 b0\n"  // duplicates stay
      "zorvik-added: bogus 7/udp\n"
      "prefix zorvik-added: ufw 9/udp\n"
      "zorvik-added:ufw 10/udp\n"
      "zorvik-added: ufw 123456/udp\n"
      "Skipping adding existing rule";
  // The order follows the output, and the second 4444, from another firewall's line, is kept.
  EXPECT_EQ(AddedPorts(output), (std::vector<int>{4444, 5353, 4444}));
  EXPECT_EQ(AddedPorts(""), std::vector<int>{});
}

// Accepted cases check kind and ports; refused ones check the exact text and that the error is
// kErrInvalidArgs.
TEST(FirewallParseTest, OpenPortsArguments) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::string error;  // empty: accepted
    Kind kind = Kind::kNone;
    std::vector<int> ports = {};
  };
  // The refusals show that the name match is exact and case-sensitive, that a fifth item fails
  // before any port is judged, and that a port needs one to five digits, no leading zero, no sign,
  // no spaces and at most 65535.
  const Case cases[] = {
      {{"ufw", "4444,5353"}, "", Kind::kUfw, {4444, 5353}},
      {{"firewalld", "5353"}, "", Kind::kFirewalld, {5353}},
      {{"nftables", "1,65535,2,3"}, "", Kind::kNftables, {1, 65535, 2, 3}},
      {{"iptables", "4444"}, "", Kind::kIptables, {4444}},
      {{}, "invalid arguments: want <firewall> <port>[,<port>]"},
      {{"ufw"}, "invalid arguments: want <firewall> <port>[,<port>]"},
      {{"ufw", "4444", "extra"}, "invalid arguments: want <firewall> <port>[,<port>]"},
      {{"none", "4444"}, "invalid arguments: unknown firewall \"none\""},
      {{"UFW", "4444"}, "invalid arguments: unknown firewall \"UFW\""},
      {{"ufw;reboot", "4444"}, "invalid arguments: unknown firewall \"ufw;reboot\""},
      {{"ufw", "1,2,3,4,5"}, "invalid arguments: more than 4 ports"},
      {{"ufw", "4444,4444"}, "invalid arguments: port 4444 twice"},
      {{"ufw", "0"}, "invalid arguments: port \"0\""},
      {{"ufw", "04444"}, "invalid arguments: port \"04444\""},
      {{"ufw", "70000"}, "invalid arguments: port \"70000\""},
      {{"ufw", "123456"}, "invalid arguments: port \"123456\""},
      {{"ufw", ""}, "invalid arguments: port \"\""},
      {{"ufw", "4444,"}, "invalid arguments: port \"\""},
      {{"ufw", "+4444"}, "invalid arguments: port \"+4444\""},
      {{"ufw", "4444 "}, "invalid arguments: port \"4444 \""},
      {{"ufw", "4444;id"}, "invalid arguments: port \"4444;id\""},
  };
  for (const auto& c : cases) {
    auto r = ParseOpenPortsArgs(c.args);
    // args[1] is read only when present, so the empty and one-argument cases still get a label.
    const std::string label =
        c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    if (c.error.empty()) {
      // An unexpected refusal prints its error text to explain the failure.
      ASSERT_TRUE(r) << label << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.kind) << label;
      EXPECT_EQ(r->second, c.ports) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().Text(), c.error) << label;
      EXPECT_TRUE(r.error().Is(kErrInvalidArgs)) << label;
    }
  }
}

// By these cases, nftables and iptables entries need exactly kind, port and boot, with the boot
// equal to a non-empty current one. ufw and firewalld entries need only a port after the kind, and
// unknown kinds are accepted.
TEST(FirewallStateTest, EntryValidityAcrossBoots) {
  struct Case {
    std::string_view entry;
    std::string_view boot;
    bool want;
  };
  const Case cases[] = {
      {"nftables:4444:b1", "b1", true},
      {"nftables:4444:b0", "b1", false},
      {"nftables:4444:", "", false},
      {"nftables:4444:b1", "", false},
      {"iptables:4444:b1", "b1", true},
      {"iptables:4444", "b1", false},
      {"iptables:4444:b1:x", "b1", false},
      {"firewalld:4444", "b1", true},
      {"ufw:4444", "", true},
      {"ufw:4444:anything", "b1", true},
      {"ufw", "b1", false},
      {"somethingelse:1", "b1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StateEntryValid(c.entry, c.boot), c.want) << c.entry << " in " << c.boot;

  // The kind of an entry is never compared with the kind detected now.
  const State state = {{"firewalld:4444", "nftables:5353:b0"}, {"iptables:7:b1", "garbage"}};
  EXPECT_TRUE(StateHasPort(state, 4444, "b1"));
  // 5353 is recorded under boot b0, so in boot b1 it does not count.
  EXPECT_FALSE(StateHasPort(state, 5353, "b1"));
  EXPECT_TRUE(StateHasPort(state, 5353, "b0"));
  // An entry in the found list counts just like an opened one.
  EXPECT_TRUE(StateHasPort(state, 7, "b1"));
  EXPECT_FALSE(StateHasPort(state, 44, "b1"));
  EXPECT_EQ(StateEntry(Kind::kNftables, 4444, "b1"), "nftables:4444:b1");
  // An empty boot still gets its separator, and such an entry never passes StateEntryValid.
  EXPECT_EQ(StateEntry(Kind::kIptables, 4444, ""), "iptables:4444:");
  // ufw entries carry no boot even when one is given.
  EXPECT_EQ(StateEntry(Kind::kUfw, 4444, "b1"), "ufw:4444");
}

// The text is a version header, then the opened entries, then a found section whose header appears
// only when that list is not empty. ParseState turns it back into the same State.
TEST(FirewallStateTest, TextFormWithAndWithoutTheFoundSection) {
  const State opened_only = {{"ufw:4444", "ufw:5353"}, {}};
  EXPECT_EQ(FormatState(opened_only), "# zorvik firewall state v2\nufw:4444\nufw:5353\n");
  const State both = {{"nftables:4444:b1"}, {"nftables:5353:b1"}};
  const std::string both_text =
      "# zorvik firewall state v2\nnftables:4444:b1\n# Open already. The server did not add these:\n"
      "nftables:5353:b1\n";
  EXPECT_EQ(FormatState(both), both_text);
  EXPECT_EQ(ParseState(both_text), both);
  EXPECT_EQ(ParseState(FormatState(opened_only)), opened_only);
  // An empty state is the header line alone.
  EXPECT_EQ(FormatState(State{}), "# zorvik firewall state v2\n");

  // Junk and comments are skipped, lines trimmed; entries before any header are opened ones.
  const std::string junk =
      "ufw:1\n\n   # another comment\n  firewalld:2  \r\n"
      "# Open already. The server did not add these:\n"
      "\tiptables:3:b\n"
      "not-an-entry\n";
  // Every line after the found header goes to the found list, the one that is no entry included.
  EXPECT_EQ(ParseState(junk), (State{{"ufw:1", "firewalld:2"}, {"iptables:3:b", "not-an-entry"}}));
}

// RecordPorts first drops every entry in either list whose port is among the given ports, whatever
// its kind or boot. It then appends new entries: added ports to opened, the others to found.
TEST(FirewallStateTest, RecordPortsReplacesEachPortsEntries) {
  State state = {{"ufw:4444", "nftables:5353:old", "bare"}, {"iptables:4444:old", "ufw:80"}};
  // Worked through: 4444 and 5353 are the ports and 5353 the added one. ufw:4444,
  // nftables:5353:old and iptables:4444:old go, bare and ufw:80 stay, nftables:5353:b1 joins
  // opened and nftables:4444:b1 joins found.
  RecordPorts(state, Kind::kNftables, std::vector<int>{4444, 5353}, std::vector<int>{5353}, "b1");
  EXPECT_EQ(state, (State{{"bare", "nftables:5353:b1"}, {"ufw:80", "nftables:4444:b1"}}));
}

TEST(FirewallStateTest, FileReadAndDurableWrite) {
  // ScopedHome points HOME at a temporary directory for this test.
  testing::ScopedHome home;
  const fs::path path = StatePath();
  EXPECT_EQ(path, home.path() / ".config" / "zorvik" / "firewall.state");
  // A missing file reads as an empty state.
  EXPECT_EQ(ReadState(path), State{});  // missing
  const State state = {{"ufw:4444"}, {"ufw:5353"}};
  WriteState(path, state);
  EXPECT_EQ(ReadState(path), state);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may use its directory.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Written whole beside it and renamed over it: no temporary file stays.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  WriteState(path, State{{"firewalld:1"}, {}});
  // A later write replaces the content whole.
  EXPECT_EQ(testing::ReadFile(path), "# zorvik firewall state v2\nfirewalld:1\n");

  // A directory where the file goes cannot be read as state.
  fs::remove(path);
  fs::create_directories(path);
  // A read error also gives an empty state instead of a failure.
  EXPECT_EQ(ReadState(path), State{});
}

// WriteState returns nothing, so failures are seen only as Debug log records.
TEST(FirewallStateTest, WriteFailuresAreDebugRecordsAndKeepTheOldFile) {
  testing::ScopedHome home;
  const fs::path path = StatePath();
  {
    // .config is a file: the directory cannot be made.
    testing::WriteFile(home.path() / ".config", "");
    testing::LogCapture logs;
    WriteState(path, State{{"ufw:1"}, {}});
    auto rec = logs.Find("firewall: cannot create state dir");
    ASSERT_TRUE(rec) << logs.Dump();
    EXPECT_EQ(rec->level, log::Level::kDebug);
    // The error names the path that blocked mkdir.
    EXPECT_EQ(rec->Attr("error"), "mkdir " + (home.path() / ".config").string() + ": not a directory");
    fs::remove(home.path() / ".config");
  }
  {
    // The temporary file's place is taken: the old content stays as it was.
    WriteState(path, State{{"ufw:1"}, {}});
    // A directory at the .tmp path makes opening the temporary file fail before the real file is
    // touched.
    fs::create_directories(path.string() + ".tmp");
    testing::LogCapture logs;
    WriteState(path, State{{"ufw:2"}, {}});
    auto rec = logs.Find("firewall: cannot write state file");
    ASSERT_TRUE(rec) << logs.Dump();
    EXPECT_EQ(rec->level, log::Level::kDebug);
    EXPECT_EQ(rec->Attr("error"), "open " + path.string() + ".tmp: is a directory");
    // The state written before the failure survives unchanged.
    EXPECT_EQ(ReadState(path), (State{{"ufw:1"}, {}}));
  }
  {
    // Without HOME there is no state file: reads are empty, writes do nothing.
    env::Set(env::kHome, "");
    // An empty HOME gives an empty path; reading it gives an empty state and writing it logs
    // nothing.
    EXPECT_EQ(StatePath(), fs::path());
    EXPECT_EQ(ReadState(StatePath()), State{});
    testing::LogCapture logs;
    WriteState(StatePath(), State{{"ufw:3"}, {}});
    EXPECT_TRUE(logs.Records().empty()) << logs.Dump();
  }
}

}  // namespace
}  // namespace zorvik::firewall::internal
