#include "logon/names/cp_badge_piv_identity.h"

#include <gtest/gtest.h>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/smartcard_csp_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/openssl_certs.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon::cp_badge_piv_identity {
namespace {

namespace lg = core::logging;
namespace csp = platform::smartcard_csp;
using namespace std::chrono_literals;
using Container = csp::FakeCardKeys::Container;
using Bytes = std::vector<std::uint8_t>;

const Bytes& cert_with(const std::string& which) {
  static std::map<std::string, Bytes> made;
  auto it = made.find(which);
  if (it != made.end()) return it->second;
  Bytes der;
  if (which == "upn+cn") der = testing::make_certificate("/CN= Ann Lee ", "otherName:msUPN;UTF8:ann@example.com");
  if (which == "cn") der = testing::make_certificate("/CN=Display Only");
  if (which == "none") der = testing::make_certificate("/", "DNS:x.example");
  if (which == "upn") der = testing::make_certificate("/", "otherName:msUPN;UTF8:bob@example.com");
  return made.emplace(which, std::move(der)).first->second;
}

// ------------------------------------------------------------ the backend

TEST(CpBadgePivIdentityBackend, ListsReadersOrSaysWhyNot) {
  platform::smartcard::FakeSmartCard pcsc;
  csp::FakeCardKeys keys;
  lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
  EXPECT_TRUE(WinscardBackend({nullptr, &keys}).list_readers().empty());
  EXPECT_TRUE(cap.contains("piv_identity: winscard.dll not loadable"));
  WinscardBackend backend({&pcsc, &keys});
  cap.clear();
  EXPECT_TRUE(backend.list_readers().empty());  // no reader: nothing said
  EXPECT_TRUE(cap.records().empty());
  pcsc.add_reader("Reader B 00 00");
  pcsc.add_reader("  Reader a  ");
  EXPECT_EQ(backend.list_readers(), (std::vector<std::string>{"Reader B 00 00", "  Reader a  "}));
  pcsc.set_service(false);
  EXPECT_TRUE(backend.list_readers().empty());
  EXPECT_TRUE(cap.contains("piv_identity: no smartcard service"));
  EXPECT_EQ(pcsc.open_contexts(), 0);
}

TEST(CpBadgePivIdentityBackend, EnumerationBufferFollowsTheSizeQuery) {
  struct Case {
    std::optional<std::uint32_t> reported;
    std::uint32_t buffer;
  } cases[] = {{std::nullopt, 256}, {0, 256}, {5000, 4096}, {1000, 1000}};
  for (const auto& c : cases) {
    csp::FakeCardKeys keys;
    keys.add_card("R", {Container{"c1"}});
    keys.set_enum_size(c.reported);
    WinscardBackend({nullptr, &keys})._containers("R");
    const auto calls = keys.calls();
    EXPECT_EQ(calls.at(0), "acquire \\\\.\\R\\ 96");
    EXPECT_EQ(calls.at(2), "enum " + std::to_string(c.buffer) + " 1");
    EXPECT_EQ(calls.at(3), "enum " + std::to_string(c.buffer) + " 2");
  }
  csp::FakeCardKeys keys;
  keys.add_card("R", {Container{"a\xc3\xa9" "b"}, Container{""}, Container{"c2"}});
  EXPECT_EQ(WinscardBackend({nullptr, &keys})._containers("R"), (std::vector<std::string>{"ab", "c2"}));
  EXPECT_EQ(keys.open_providers(), 0);
}

TEST(CpBadgePivIdentityBackend, FirstNamedCertificateEndsTheSearch) {
  if (!testing::openssl_available()) GTEST_SKIP() << "no openssl";
  struct Case {
    const char* name;
    std::vector<Container> containers;
    std::optional<CardIdentity> want;
    bool usable;
  } cases[] = {
      {"second container has the certificate",
       {Container{"c1", {}}, Container{"c2", cert_with("upn+cn")}},
       CardIdentity{"R", "c2", "ann@example.com", "Ann Lee"},
       true},
      {"display name only ends the search",
       {Container{"c1", cert_with("cn")}, Container{"c2", cert_with("upn+cn")}},
       CardIdentity{"R", "c1", "", "Display Only"},
       false},
      {"no names: next container",
       {Container{"c1", cert_with("none")}, Container{"c2", cert_with("upn")}},
       CardIdentity{"R", "c2", "bob@example.com", ""},
       true},
      {"no key, bad size, bad read, not a certificate",
       {Container{"k", cert_with("upn"), csp::S_OK, csp::NTE_NO_KEY}, Container{"p", cert_with("upn"), csp::S_OK,
                                                                                  csp::S_OK, csp::NTE_BAD_DATA},
        Container{"a", cert_with("upn"), csp::NTE_BAD_KEYSET}, Container{"j", Bytes{0x30, 0x03, 1, 2, 3}}},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    csp::FakeCardKeys keys;
    keys.add_card("R", c.containers);
    const auto got = WinscardBackend({nullptr, &keys}).read_identity("R");
    EXPECT_EQ(got, c.want) << c.name;
    if (got) {
      EXPECT_EQ(got->usable(), c.usable) << c.name;
    }
    EXPECT_EQ(keys.open_providers(), 0) << c.name;
    EXPECT_EQ(keys.open_keys(), 0) << c.name;
    EXPECT_EQ(keys.double_releases(), 0) << c.name;
    int releases = 0, destroys = 0;
    for (const auto& call : keys.calls()) {
      releases += call == "release";
      destroys += call == "destroy";
    }
    EXPECT_GT(releases, 0) << c.name;
    if (std::string(c.name) == "no key, bad size, bad read, not a certificate") {
      // Key refused: no destroy for it; acquire refused: no release for it.
      EXPECT_EQ(destroys, 2) << "the bad-read and not-a-certificate containers had keys";
      EXPECT_EQ(releases, 1 + 3) << "enumeration and three acquired containers";
    }
  }
}

TEST(CpBadgePivIdentityBackend, UnexpectedFailureStopsTheSearch) {
  csp::FakeCardKeys keys;
  keys.add_card("R", {Container{"c1", {}}, Container{"boom", {}, csp::S_OK, csp::S_OK, csp::S_OK, true},
                      Container{"c3", cert_with("upn")}});
  lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
  EXPECT_FALSE(WinscardBackend({nullptr, &keys}).read_identity("R"));
  EXPECT_TRUE(cap.contains("piv_identity: certificate read failed on 'R'"));
  for (const auto& call : keys.calls()) EXPECT_EQ(call.find("c3"), std::string::npos);
  EXPECT_EQ(keys.open_providers(), 0);
  EXPECT_FALSE(WinscardBackend({nullptr, nullptr}).read_identity("R"));
}

TEST(CpBadgePivIdentity, UsableNeedsAUserPart) {
  struct Case {
    const char* upn;
    bool usable;
  } cases[] = {{"", false}, {"  ", false}, {"@x", false}, {" @x", false}, {"ann", true}, {"a@b@c", true},
               {" ann@x ", true}};
  for (const auto& c : cases) EXPECT_EQ((CardIdentity{"r", "c", c.upn, "cn"}.usable()), c.usable) << c.upn;
}

TEST(CpBadgePivIdentity, ServedMacAndIdleConsole) {
  struct Case {
    Json connected;
    std::optional<std::string> want;
  } cases[] = {
      {Json(), std::nullopt},
      {Json::array({"AA"}), std::nullopt},
      {Json("AA:BB"), std::nullopt},
      {Json{{"aa-bb-cc-dd-ee-ff", "Primary"}, {"11:22:33:44:55:66", "secondary"}}, "AA:BB:CC:DD:EE:FF"},
      {Json{{"AA:01", "primary"}, {"AA:02", "primary"}}, std::nullopt},
      {Json{{"aa-01", "primary"}, {"AA:01", "PRIMARY"}}, std::nullopt},
      {Json{{"", "primary"}, {"AA:03", "primary"}}, "AA:03"},
      {Json{{"AA:04", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(served_mac(c.connected), c.want) << c.connected.dump();
  auto state = [](std::optional<std::string> s) {
    machine::ConsoleState cs;
    cs.state = std::move(s);
    return std::optional<machine::ConsoleState>(cs);
  };
  EXPECT_TRUE(console_is_idle(state("unlocked")));
  for (const auto& s : {state("Unlocked"), state("locked"), state("signed_out"), state(std::nullopt),
                        std::optional<machine::ConsoleState>()}) {
    EXPECT_FALSE(console_is_idle(s));
  }
}

// ------------------------------------------------------------ the probe

struct FakeBackend : IdentityBackend {
  std::vector<std::string> readers;
  std::map<std::string, CardIdentity> cards;
  std::vector<std::string> reads;
  std::function<void()> during_read;
  std::vector<std::string> list_readers() override { return readers; }
  std::optional<CardIdentity> read_identity(const std::string& reader) override {
    reads.push_back(reader);
    if (during_read) during_read();
    const auto it = cards.find(reader);
    if (it == cards.end()) return std::nullopt;
    return it->second;
  }
};

constexpr const char* BRIDGE = "Talvenor Cofferon Bridge 00 00";

struct ProbeRig {
  testing::TempDir dir{"piv-probe"};
  core::FakeClock clock;
  std::unique_ptr<cp_badge_names::BadgeNameCache> cache;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  Json connected = Json{{"aa-bb-cc-dd-ee-ff", "primary"}};
  Json usb = Json::object();
  std::optional<std::string> console = "unlocked";
  std::unique_ptr<PivIdentityProbe> probe;

  explicit ProbeRig(double reread = REREAD_INTERVAL_SEC, std::string prefix = std::string(TALVENOR_READER_PREFIX)) {
    cp_badge_names::BadgeNameCache::Options o;
    o.path = (dir.path() / "names.json").string();
    o.clock = [] { return 1'700'000'000.0; };
    cache = std::make_unique<cp_badge_names::BadgeNameCache>(o);
    backend->readers = {"Other Reader", BRIDGE};
    backend->cards[BRIDGE] = CardIdentity{BRIDGE, "cont-105", "ann@example.com", "Ann Lee"};
    PivIdentityProbe::Options po;
    po.backend = backend;
    po.console_state = [this] {
      machine::ConsoleState cs;
      cs.state = console;
      return std::optional<machine::ConsoleState>(cs);
    };
    po.reader_prefix = prefix;
    po.reread_interval_sec = reread;
    po.clock = &clock;
    probe = std::make_unique<PivIdentityProbe>(*cache, [this] { return connected; }, po);
    probe->set_usb_readers([this] { return usb; });
  }
};

TEST(CpBadgePivIdentityProbe, BridgeReadRecordsNamesAndContainer) {
  ProbeRig rig;
  lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
  EXPECT_EQ(rig.probe->run(), "AA:BB:CC:DD:EE:FF");
  EXPECT_TRUE(cap.contains("piv_identity: AA:BB:CC:DD:EE:FF presented a PIV certificate on " + std::string(BRIDGE)));
  EXPECT_EQ(rig.cache->credential("AA:BB:CC:DD:EE:FF").value()["display"], "Ann Lee");
  EXPECT_EQ(rig.cache->piv_container("AA:BB:CC:DD:EE:FF"), "cont-105");
  EXPECT_EQ(rig.probe->due_table()["AA:BB:CC:DD:EE:FF"], std::make_pair(3600.0, 0));
  EXPECT_EQ(rig.probe->run(), std::nullopt);  // not due
  EXPECT_EQ(rig.backend->reads.size(), 1u);
  rig.clock.advance(3600s);
  EXPECT_EQ(rig.probe->run(), "AA:BB:CC:DD:EE:FF");
}

TEST(CpBadgePivIdentityProbe, FailuresBackOffUpToTheRereadInterval) {
  ProbeRig rig;
  rig.backend->cards.clear();
  lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
  for (int delay : {60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    cap.clear();
    EXPECT_EQ(rig.probe->run(), std::nullopt);
    EXPECT_TRUE(cap.contains("-- no usable certificate on " + std::string(BRIDGE) + "; next try in " +
                             std::to_string(delay) + " s"))
        << delay;
    rig.clock.advance(std::chrono::seconds(delay));
  }
  // A success resets the count.
  rig.backend->cards[BRIDGE] = CardIdentity{BRIDGE, "", "ann@x", ""};
  EXPECT_EQ(rig.probe->run(), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(rig.cache->credential("AA:BB:CC:DD:EE:FF").value()["display"], "ann@x");  // no CN: the UPN
  EXPECT_EQ(rig.cache->piv_container("AA:BB:CC:DD:EE:FF"), "");

  ProbeRig off(0);
  off.backend->cards.clear();
  lg::ScopedCapture cap2("talvenor_durer.cp_badge_piv_identity");
  off.probe->run();
  off.probe->run();
  EXPECT_EQ(off.backend->reads.size(), 2u);
  EXPECT_TRUE(cap2.contains("piv_identity: AA:BB:CC:DD:EE:FF -- no usable certificate on " + std::string(BRIDGE)));
  EXPECT_FALSE(cap2.contains("next try"));
}

TEST(CpBadgePivIdentityProbe, ReaderChoiceAndAmbiguity) {
  ProbeRig rig;
  rig.backend->readers = {"Some talvenor cofferon bridge 1", "x"};
  rig.backend->cards["Some talvenor cofferon bridge 1"] = CardIdentity{"", "", "a@b", ""};
  EXPECT_EQ(rig.probe->run(), "AA:BB:CC:DD:EE:FF");  // case-insensitive substring

  ProbeRig amb;
  lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
  auto count_lines = [&] {
    int n = 0;
    for (const auto& m : cap.messages()) n += m.find("bridge readers present") != std::string::npos;
    return n;
  };
  amb.backend->readers = {BRIDGE, "Talvenor Cofferon Bridge 01 00"};
  amb.probe->run();
  amb.probe->run();
  EXPECT_EQ(count_lines(), 1);
  amb.backend->readers.push_back("Talvenor Cofferon Bridge 02 00");
  amb.probe->run();
  EXPECT_EQ(count_lines(), 2);
  EXPECT_TRUE(cap.contains("piv_identity: 3 bridge readers present"));
  amb.backend->readers = {};
  amb.probe->run();
  amb.backend->readers = {BRIDGE, "Talvenor Cofferon Bridge 01 00"};
  amb.probe->run();
  EXPECT_EQ(count_lines(), 3);
  EXPECT_TRUE(amb.backend->reads.empty());

  // A USB badge's own reader is never the bridge reader; an empty prefix reads no bridge.
  ProbeRig own;
  own.usb = Json{{"11:22:33:44:55:66", BRIDGE}};
  own.backend->cards.clear();
  own.probe->run();
  EXPECT_EQ(own.backend->reads, std::vector<std::string>{BRIDGE});  // only through the USB path
  ProbeRig none(REREAD_INTERVAL_SEC, "");
  none.usb = Json{{"11:22", "USB R"}};
  none.backend->cards["USB R"] = CardIdentity{"USB R", "c", "u@x", "U"};
  EXPECT_EQ(none.probe->run(), "11:22");
}

TEST(CpBadgePivIdentityProbe, UsbPathReadsTheLowestDueBadgeWithoutItsContainer) {
  ProbeRig rig;
  rig.connected = Json{{"aa-bb-cc-dd-ee-ff", "primary"}};
  rig.usb = Json{{"AA:BB:CC:DD:EE:FF", "Badge USB A"}, {"00:00:00:00:00:02", "Badge USB B"}, {"00:01", ""}};
  rig.backend->cards["Badge USB A"] = CardIdentity{"Badge USB A", "cA", "a@x", "A"};
  rig.backend->cards["Badge USB B"] = CardIdentity{"Badge USB B", "cB", "b@x", "B"};
  EXPECT_EQ(rig.probe->run(), "00:00:00:00:00:02");  // the served badge is on USB: bridge path skips it
  EXPECT_EQ(rig.cache->piv_container("00:00:00:00:00:02"), "");
  EXPECT_EQ(rig.probe->run(), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(rig.backend->reads, (std::vector<std::string>{"Badge USB B", "Badge USB A"}));
  EXPECT_EQ(rig.probe->run(), std::nullopt);  // both read: not due
}

// Two USB keys that normalise to one MAC are two badges' readers: both are
// kept (neither is taken for the bridge reader) and read in MAC, reader order.
TEST(CpBadgePivIdentityProbe, UsbKeysOfOneMacAreAllKept) {
  const std::string usb1 = "Talvenor Cofferon USB 1", usb2 = "Talvenor Cofferon USB 2";
  ProbeRig rig;
  // The later key names the higher reader: collapsing would keep only it.
  rig.usb = Json{{"AA:BB:CC:DD:EE:01", usb1}, {"aa-bb-cc-dd-ee-01", usb2}};
  rig.backend->readers = {usb1, usb2, BRIDGE};
  rig.backend->cards[usb1] = CardIdentity{usb1, "c1", "one@x", "One"};
  rig.backend->cards[usb2] = CardIdentity{usb2, "c2", "two@x", "Two"};
  EXPECT_EQ(rig.probe->run(), "AA:BB:CC:DD:EE:FF");  // the one bridge reader left
  EXPECT_EQ(rig.probe->run(), "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(rig.backend->reads, (std::vector<std::string>{BRIDGE, usb1}));
  EXPECT_EQ(rig.cache->credential("AA:BB:CC:DD:EE:01").value()["display"], "One");

  // The pair read must still be there afterwards; the same MAC on the other
  // reader does not count.
  ProbeRig moved;
  moved.connected = Json::object();
  moved.usb = Json{{"aa-bb-cc-dd-ee-01", usb2}, {"AA:BB:CC:DD:EE:01", usb1}};
  moved.backend->cards[usb1] = CardIdentity{usb1, "c1", "one@x", "One"};
  moved.backend->during_read = [&] { moved.usb = Json{{"AA:BB:CC:DD:EE:01", usb2}}; };
  lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
  EXPECT_EQ(moved.probe->run(), std::nullopt);
  EXPECT_EQ(moved.backend->reads, std::vector<std::string>{usb1});
  EXPECT_TRUE(cap.contains("the badge left USB during the read; discarding the certificate"));

  // The served badge is skipped by the bridge path when any USB key names it.
  ProbeRig served;
  served.connected = Json{{"aa-bb-cc-dd-ee-01", "primary"}};
  served.usb = Json{{"AA-BB-CC-DD-EE-01", usb2}, {"AA:BB:CC:DD:EE:01", usb1}};
  served.backend->readers = {BRIDGE};
  served.backend->cards[usb1] = CardIdentity{usb1, "c1", "one@x", "One"};
  EXPECT_EQ(served.probe->run(), "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(served.backend->reads, std::vector<std::string>{usb1});
}

TEST(CpBadgePivIdentityProbe, ChangesDuringTheReadDiscardTheCertificate) {
  struct Case {
    const char* name;
    std::function<void(ProbeRig&)> during;
    const char* why;
  } cases[] = {
      {"console locked", [](ProbeRig& r) { r.console = "locked"; },
       "console locked during the read; discarding the certificate"},
      {"served badge changed", [](ProbeRig& r) { r.connected = Json{{"11:22", "primary"}}; },
       "the badge on the primary slot changed during the read (-> 11:22)"},
      {"served badge gone", [](ProbeRig& r) { r.connected = Json::object(); },
       "the badge on the primary slot changed during the read (-> None)"},
  };
  for (const auto& c : cases) {
    ProbeRig rig;
    rig.backend->during_read = [&] { c.during(rig); };
    lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
    EXPECT_EQ(rig.probe->run(), std::nullopt) << c.name;
    EXPECT_TRUE(cap.contains(c.why)) << c.name;
    EXPECT_FALSE(rig.cache->credential("AA:BB:CC:DD:EE:FF")) << c.name;
    EXPECT_EQ(rig.probe->due_table()["AA:BB:CC:DD:EE:FF"].second, 1) << c.name;
  }
  ProbeRig usb;
  usb.connected = Json::object();
  usb.usb = Json{{"AA:01", "U"}};
  usb.backend->cards["U"] = CardIdentity{"U", "c", "u@x", "U"};
  usb.backend->during_read = [&] { usb.usb = Json::object(); };
  lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
  EXPECT_EQ(usb.probe->run(), std::nullopt);
  EXPECT_TRUE(cap.contains("the badge left USB during the read; discarding the certificate"));
}

TEST(CpBadgePivIdentityProbe, IdleConsoleAndSwitchGateEveryPass) {
  ProbeRig rig;
  rig.console = "locked";
  lg::ScopedCapture cap("talvenor_durer.cp_badge_piv_identity");
  rig.probe->run();
  rig.probe->run();
  int lines = 0;
  for (const auto& m : cap.messages()) {
    lines += m == "piv_identity: console is 'locked' -- leaving the reader to the credential provider";
  }
  EXPECT_EQ(lines, 2);
  rig.console = std::nullopt;
  rig.probe->run();
  EXPECT_TRUE(cap.contains("piv_identity: console is None -- leaving"));
  rig.console = "unlocked";
  rig.probe->set_enabled([] { return false; });
  EXPECT_EQ(rig.probe->run(), std::nullopt);
  rig.probe->set_enabled([]() -> bool { throw std::runtime_error("x"); });
  EXPECT_EQ(rig.probe->run(), std::nullopt);
  EXPECT_TRUE(cap.contains("piv_identity: enabled callable raised"));
  EXPECT_TRUE(rig.backend->reads.empty());
  rig.probe->set_enabled([] { return true; });
  EXPECT_EQ(rig.probe->run(), "AA:BB:CC:DD:EE:FF");

  ProbeRig nobody;
  nobody.connected = Json{{"AA:01", "primary"}, {"AA:02", "primary"}};
  lg::ScopedCapture cap2("talvenor_durer.cp_badge_piv_identity");
  nobody.probe->run();
  EXPECT_TRUE(cap2.contains(
      "piv_identity: no unambiguous badge on the primary slot ({'AA:01': 'primary', 'AA:02': 'primary'}) -- recording "
      "nothing"));
}

}  // namespace
}  // namespace talvenor::logon::cp_badge_piv_identity
