// The advertisers on real sockets, inside network namespaces the tests make: the advertiser's
// side and a peer joined by a veth pair, both ends eth0. The peer asks with dnspython and browses
// with avahi-browse under an avahi-daemon of the test's own, on a private system bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "testing/dbus_daemon.h"
#include "testing/netns.h"
#include "testing/temp_dir.h"
#include "testing/wait_for.h"

namespace zorvik::discovery {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "T3st_id";
constexpr const char* kInstance = "zorvik-T3st_id._zorvik._udp.local.";
constexpr const char* kHost = "zorvik-T3st-id.local.";

bool Has(const std::string& out, const std::string& line) {
  return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

class MdnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    adv_ = std::make_unique<testing::Netns>("adv");
    peer_ = std::make_unique<testing::Netns>("peer");
    if (!adv_->created() || !peer_->created())
      GTEST_SKIP() << "network namespaces cannot be made here (ip netns add): " << adv_->error();
    const std::string err = testing::Netns::Join(*adv_, *peer_);
    ASSERT_TRUE(err.empty()) << err;
    // No daemon of the machine may be reached: the system bus is an absent socket unless a
    // test starts its own.
    bus_env_ = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()}};
  }

  // Addresses "a/len" on the advertiser's and the peer's eth0, then both links up.
  void Address(std::vector<std::string> adv, std::vector<std::string> peer) {
    for (const auto& a : adv) {
      std::vector<std::string> args = {"addr", "add", a, "dev", "eth0"};
      if (a.find(':') != std::string::npos) args.push_back("nodad");
      adv_->Run(args);
    }
    for (const auto& a : peer) {
      std::vector<std::string> args = {"addr", "add", a, "dev", "eth0"};
      if (a.find(':') != std::string::npos) args.push_back("nodad");
      peer_->Run(args);
    }
    adv_->Run({"link", "set", "eth0", "up"});
    peer_->Run({"link", "set", "eth0", "up"});
    // The kernel takes the link up after `ip` has returned: once it has seen the carrier it gives
    // eth0 its IPv6 link-local address. An advertiser started before that follows the new address
    // a moment later by starting its responder again, and a query that comes meanwhile gets no
    // answer. The advertiser starts on the settled link.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          auto r = adv_->Exec({"ip", "-6", "addr", "show", "dev", "eth0", "scope", "link"}, {}, 20s);
          return r.out.find("inet6 fe80:") != std::string::npos;
        },
        20s))
        << "the advertiser's eth0 got no link-local address";
  }

  testing::Background* StartAdvertiser(const std::string& mode = "builtin") {
    return adv_->Start({ZORVIK_MDNS_ADVERTISE, mode, kId, "4444"}, bus_env_);
  }

  // One query from the peer (mdns_peer.py's options); its output.
  std::string Ask(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", ZORVIK_MDNS_PEER});
    auto r = peer_->Exec(args, bus_env_, 20s);
    EXPECT_TRUE(r.exit_code && *r.exit_code == 0) << r.err;
    return r.out;
  }

  // avahi-daemon in a namespace, on the given bus, with a tmpfs over /run.
  testing::Background* StartAvahi(testing::Netns& ns, const std::string& host, const std::string& bus) {
    const auto conf = dir_.path() / ("avahi-" + host + ".conf");
    std::ofstream(conf) << "[server]\nhost-name=" << host
                        << "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=eth0\nenable-dbus=yes\n"
                           "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                           "[wide-area]\nenable-wide-area=no\n"
                           "[publish]\npublish-workstation=no\npublish-hinfo=no\n";
    return ns.Start({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                     "mount -t tmpfs tmpfs /run && exec avahi-daemon --no-drop-root --no-chroot --no-rlimits -f \"$0\"",
                     conf.string()},
                    {{"DBUS_SYSTEM_BUS_ADDRESS", bus}});
  }

  // The confirmer's report that the advertisement answers, at the first check or (on a loaded
  // machine) after a re-publish.
  static bool Answers(testing::Background* adv) { return adv->WaitForErr("answers queries", 1, 30s); }

  testing::TempDir dir_;
  std::unique_ptr<testing::Netns> adv_, peer_;
  std::map<std::string, std::string> bus_env_;
};

TEST_F(MdnsNetns, BuiltInAnswersTheQuerier) {
  Address({"192.168.77.1/24", "fd77::1/64"}, {"192.168.77.2/24", "fd77::2/64"});
  if (HasFatalFailure()) return;
  auto* adv = StartAdvertiser();
  ASSERT_TRUE(adv->WaitForOut("builtin advertising")) << adv->Out() << adv->Err();
  ASSERT_TRUE(Answers(adv)) << adv->Err();

  // Legacy unicast over IPv4: ID and question echoed, TTLs of 10 s, no cache-flush, the whole
  // service in the additionals.
  std::string out = Ask({"--family", "4", "--legacy", "--name", "_zorvik._udp.local.", "--type", "PTR"});
  for (const std::string& line : {
           std::string("from 192.168.77.1 5353"), std::string("id 4242"),
           std::string("question _zorvik._udp.local. PTR"),
           "an _zorvik._udp.local. PTR 10 - " + std::string(kInstance),
           kInstance + std::string(" SRV 10 - 0 0 4444 ") + kHost, kInstance + std::string(" TXT 10 - \"\""),
           kHost + std::string(" A 10 - 192.168.77.1"), kHost + std::string(" AAAA 10 - fd77::1")}) {
    const std::string want = line.starts_with("zorvik-") ? "ar " + line : line;
    EXPECT_TRUE(Has(out, want)) << want << "\n" << out;
  }

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--family", "4", "--qu", "--name", kInstance, "--type", "SRV"},
       "an " + std::string(kInstance) + " SRV 120 cf 0 0 4444 " + kHost},
      {{"--family", "6", "--qu", "--name", kInstance, "--type", "TXT"}, "an " + std::string(kInstance) + " TXT 4500 cf \"\""},
      {{"--family", "4", "--qu", "--name", kHost, "--type", "A"}, "an " + std::string(kHost) + " A 120 cf 192.168.77.1"},
      {{"--family", "6", "--legacy", "--name", kHost, "--type", "AAAA"}, "an " + std::string(kHost) + " AAAA 10 - fd77::1"},
      {{"--family", "4", "--qu", "--name", "_services._dns-sd._udp.local.", "--type", "PTR"},
       "an _services._dns-sd._udp.local. PTR 4500 - _zorvik._udp.local."},
      {{"--family", "6", "--qu", "--name", "_zorvik._udp.local.", "--type", "PTR"},
       "an _zorvik._udp.local. PTR 4500 - " + std::string(kInstance)},
  };
  for (const auto& c : cases) {
    out = Ask(c.args);
    EXPECT_TRUE(Has(out, c.want)) << ::testing::PrintToString(c.args) << "\n" << out;
    const bool legacy = std::find(c.args.begin(), c.args.end(), "--legacy") != c.args.end();
    EXPECT_TRUE(Has(out, legacy ? "id 4242" : "id 0")) << out;
  }
  EXPECT_EQ(adv->Terminate(), 0);
}

TEST_F(MdnsNetns, NoAnswerOffTheLinkOrOnALinkNotChosen) {
  Address({"192.168.77.1/24"}, {"192.168.77.2/24", "10.99.0.2/24"});
  // A second pair with a virtual name, which the advertiser never chooses.
  ASSERT_EQ(adv_->Ip({"link", "add", "docker0", "type", "veth", "peer", "name", "docker0", "netns", peer_->name()}), "");
  adv_->Run({"addr", "add", "172.30.0.1/24", "dev", "docker0"});
  peer_->Run({"addr", "add", "172.30.0.2/24", "dev", "docker0"});
  adv_->Run({"link", "set", "docker0", "up"});
  peer_->Run({"link", "set", "docker0", "up"});
  if (HasFatalFailure()) return;
  auto* adv = StartAdvertiser();
  ASSERT_TRUE(Answers(adv)) << adv->Err();

  const std::vector<std::string> srv = {"--name", kInstance, "--type", "SRV", "--timeout", "1.5"};
  auto ask = [&](std::vector<std::string> extra) {
    extra.insert(extra.end(), srv.begin(), srv.end());
    return Ask(extra);
  };
  // The same query from an address on the link is answered.
  EXPECT_TRUE(ask({"--family", "4", "--legacy", "--src", "192.168.77.2"}).starts_with("from 192.168.77.1 5353"));
  EXPECT_EQ(ask({"--family", "4", "--legacy", "--src", "10.99.0.2"}), "none\n");
  EXPECT_EQ(ask({"--family", "4", "--legacy", "--iface", "docker0"}), "none\n");
  EXPECT_EQ(ask({"--family", "4", "--legacy", "--iface", "docker0", "--to", "172.30.0.1"}), "none\n");
  EXPECT_EQ(ask({"--family", "6", "--legacy", "--iface", "docker0"}), "none\n");
  EXPECT_EQ(adv->Terminate(), 0);
}

TEST_F(MdnsNetns, InterfaceWithOnlyAUniqueLocalAddressAnswersOverIpv6) {
  Address({"fd78::1/64"}, {"fd78::2/64"});
  if (HasFatalFailure()) return;
  auto* adv = StartAdvertiser();
  ASSERT_TRUE(adv->WaitForOut("builtin advertising")) << adv->Out() << adv->Err();
  ASSERT_TRUE(Answers(adv)) << adv->Err();
  const std::string out = Ask({"--family", "6", "--legacy", "--name", kHost, "--type", "AAAA"});
  EXPECT_TRUE(Has(out, "an " + std::string(kHost) + " AAAA 10 - fd78::1")) << out;
  EXPECT_EQ(Ask({"--family", "4", "--legacy", "--name", kHost, "--type", "A", "--timeout", "1"}), "none\n");
  EXPECT_EQ(adv->Terminate(), 0);
}

TEST_F(MdnsNetns, FollowsAnAddedAddressAndWarnsWhenTheLinkGoesDown) {
  Address({"192.168.77.1/24"}, {"192.168.77.2/24"});
  if (HasFatalFailure()) return;
  auto* adv = StartAdvertiser();
  ASSERT_TRUE(Answers(adv)) << adv->Err();
  adv_->Run({"addr", "add", "192.168.79.1/24", "dev", "eth0"});
  ASSERT_TRUE(adv->WaitForErr("mDNS advertisement followed a network change")) << adv->Err();
  EXPECT_NE(adv->Err().find("interfaces=[eth0]"), std::string::npos) << adv->Err();
  const std::string out = Ask({"--family", "4", "--legacy", "--name", kHost, "--type", "A"});
  EXPECT_TRUE(Has(out, "an " + std::string(kHost) + " A 10 - 192.168.79.1")) << out;
  adv_->Run({"link", "set", "eth0", "down"});
  EXPECT_TRUE(adv->WaitForErr("no suitable network interface after network change, mDNS advertisement left as is"))
      << adv->Err();
  EXPECT_EQ(adv->Terminate(), 0);
}

TEST_F(MdnsNetns, AvahiBrowseResolvesTheServiceAndSeesItGo) {
  testing::DbusDaemon bus(testing::DbusDaemon::Options{.tcp = false, .type = "system"});
  ASSERT_TRUE(bus.Running());
  Address({"192.168.77.1/24"}, {"192.168.77.2/24"});
  if (HasFatalFailure()) return;
  auto* avahi = StartAvahi(*peer_, "zorvik-test-peer", bus.UnixAddress());
  ASSERT_TRUE(avahi->WaitForErr("Server startup complete")) << avahi->Err();
  auto* adv = StartAdvertiser();
  ASSERT_TRUE(Answers(adv)) << adv->Err();
  const std::map<std::string, std::string> env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus.UnixAddress()}};

  // -t ends once the daemon has nothing new for a moment; on a loaded machine that can come
  // before the resolution, so look again.
  const std::string resolved = "=;eth0;IPv4;zorvik-T3st_id;_zorvik._udp;local;zorvik-T3st-id.local;192.168.77.1;4444;";
  testing::ChildResult r;
  for (int i = 0; i < 3 && !Has(r.out, resolved); ++i) r = peer_->Exec({"avahi-browse", "-rpt", "_zorvik._udp"}, env, 20s);
  EXPECT_TRUE(Has(r.out, resolved)) << r.out << r.err;

  auto* browse = peer_->Start({"avahi-browse", "-rp", "_zorvik._udp"}, env);
  ASSERT_TRUE(browse->WaitForOut("+;eth0;IPv4;zorvik-T3st_id;_zorvik._udp;local")) << browse->Out() << browse->Err();
  EXPECT_EQ(adv->Terminate(), 0);
  EXPECT_TRUE(adv->Out().find("stopped") != std::string::npos);
  EXPECT_TRUE(browse->WaitForOut("-;eth0;IPv4;zorvik-T3st_id;_zorvik._udp;local")) << browse->Out();
}

// The one test on the real clock: four checks of 2 s with 250 ms, 1 s and 3 s between them.
TEST_F(MdnsNetns, DroppedMdnsTrafficEndsTheConfirmerInItsError) {
  Address({"192.168.77.1/24"}, {"192.168.77.2/24"});
  if (HasFatalFailure()) return;
  auto nft = adv_->Exec({"nft", "add table inet zorvik_test; "
                                "add chain inet zorvik_test in { type filter hook input priority 0; }; "
                                "add chain inet zorvik_test out { type filter hook output priority 0; }; "
                                "add rule inet zorvik_test in udp dport 5353 drop; "
                                "add rule inet zorvik_test out udp dport 5353 drop"});
  ASSERT_TRUE(nft.exit_code && *nft.exit_code == 0) << nft.err;
  auto* adv = StartAdvertiser();
  ASSERT_TRUE(adv->WaitForErr("mDNS advertisement does not answer queries; clients cannot discover this server", 1, 40s))
      << adv->Err();
  const std::string err = adv->Err();
  EXPECT_NE(err.find("publishes=4"), std::string::npos) << err;
  size_t retries = 0;
  for (size_t at = err.find("publishing it again"); at != std::string::npos; at = err.find("publishing it again", at + 1))
    ++retries;
  EXPECT_EQ(retries, 3u) << err;
  EXPECT_EQ(adv->Terminate(), 0);
}

TEST_F(MdnsNetns, AvahiAdvertiserPublishesThroughTheDaemonAndWithdraws) {
  testing::DbusDaemon bus(testing::DbusDaemon::Options{.tcp = false, .type = "system"});
  ASSERT_TRUE(bus.Running());
  Address({"192.168.77.1/24"}, {"192.168.77.2/24"});
  if (HasFatalFailure()) return;
  auto* avahi = StartAvahi(*adv_, "zorvik-test-adv", bus.UnixAddress());
  ASSERT_TRUE(avahi->WaitForErr("Server startup complete")) << avahi->Err();
  bus_env_["DBUS_SYSTEM_BUS_ADDRESS"] = bus.UnixAddress();
  auto* adv = StartAdvertiser("linux");
  ASSERT_TRUE(adv->WaitForOut("avahi advertising")) << adv->Out() << adv->Err();
  // Avahi probes the name before it answers; ask until it does.
  std::string out;
  for (int i = 0; i < 10 && !Has(out, "an " + std::string(kInstance) + " SRV 10 - 0 0 4444 zorvik-test-adv.local."); ++i)
    out = Ask({"--family", "4", "--legacy", "--name", kInstance, "--type", "SRV", "--timeout", "1"});
  EXPECT_TRUE(Has(out, "an " + std::string(kInstance) + " SRV 10 - 0 0 4444 zorvik-test-adv.local.")) << out;
  // Both advertisers publish the same TXT record: one empty string.
  out = Ask({"--family", "4", "--legacy", "--name", kInstance, "--type", "TXT"});
  EXPECT_TRUE(Has(out, "an " + std::string(kInstance) + " TXT 10 - \"\"")) << out;
  EXPECT_EQ(adv->Terminate(), 0);
  EXPECT_EQ(Ask({"--family", "4", "--legacy", "--name", kInstance, "--type", "SRV", "--timeout", "1.5"}), "none\n");
}

}  // namespace
}  // namespace zorvik::discovery
