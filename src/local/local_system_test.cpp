/*
 * Pins down the JSON that fido_interfaces, talvenor_readers_detail and system_info return, with
 * in-memory fakes for the device tree and the smart-card service and scripted lambdas for the
 * report's probes. The first two are held to three kinds of answer: a list of records, an empty
 * list when there is nothing to tell, and null when the source cannot be read. A thrown error must
 * turn into null and one debug line, which ScopedCapture collects from the logger it names. The
 * system_info tests fix the order of calls and keys, and which probe failures stay in the report
 * and which reach the caller.
 */
#include "local/local_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/logging_fake.h"
#include "platform/device_tree_fake.h"
#include "platform/smartcard_fake.h"

namespace talvenor::local::local_setup {
namespace {

using ::testing::ElementsAre;
using J = Record;
using platform::DeviceNodeKind;
namespace sc = platform::smartcard;

// ------------------------------------------------------------ FIDO interfaces

constexpr const char* BRIDGE = "USB\\VID_1915&PID_520B\\c0ffee-01";
// The interface ids repeat the bridge's VID and PID but not its serial part, so a HID node's
// bridge has to be found by walking up from the interface to BRIDGE.
constexpr const char* BRIDGE_MI00 = "USB\\VID_1915&PID_520B&MI_00\\1-1:1.0";
constexpr const char* BRIDGE_MI01 = "USB\\VID_1915&PID_520B&MI_01\\1-1:1.1";

// The two lists differ only in the usage page of the middle entry, F1D0 against FF00, so a test
// that swaps them proves that this entry alone decides the "fido" field.
const std::vector<std::string> FIDO_HWIDS = {"HID\\VID_1915&PID_520B&REV_0100&MI_00",
                                             "HID_DEVICE_UP:F1D0_U:0001", "HID_DEVICE"};
const std::vector<std::string> VENDOR_HWIDS = {"HID\\VID_1915&PID_520B&REV_0100&MI_00",
                                               "HID_DEVICE_UP:FF00_U:0001", "HID_DEVICE"};

// Holds a root hub, one bridge below it and the bridge's two interfaces, but no HID node. Each
// test adds the HID nodes it needs.
struct BridgeTree {
  platform::FakeDeviceTree tree;
  BridgeTree() {
    tree.add(DeviceNodeKind::usb_device, "USB\\ROOT_HUB30\\1");
    tree.add(DeviceNodeKind::usb_device, BRIDGE, "USB\\ROOT_HUB30\\1");
    tree.add(DeviceNodeKind::usb_interface, BRIDGE_MI00, BRIDGE);
    tree.add(DeviceNodeKind::usb_interface, BRIDGE_MI01, BRIDGE);
  }
  // Adds the node first and then fills in its hardware ids through the reference that add returns.
  // A problem of 0 is the healthy case, reported as working with a null problem.
  void hid(const std::string& id, const std::string& parent, std::vector<std::string> hwids, int problem = 0) {
    tree.add(DeviceNodeKind::hid, id, parent, problem).hardware_ids = std::move(hwids);
  }
};

// Five of the HID nodes added here carry the bridge's VID and PID, and four give a record; the one
// on MI_01 is left out. The records come in the order in which the nodes were added.
TEST(FidoInterfaces, OneRecordPerInterfaceZeroHidNodeOfABridge) {
  BridgeTree t;
  t.hid("HID\\VID_1915&PID_520B&MI_00\\7&1&0&0000", BRIDGE_MI00, FIDO_HWIDS);
  // The lower-case id must still match, and as it carries the vendor page its record says "fido":
  // false.
  t.hid("hid\\vid_1915&pid_520b&mi_00\\7&1&0&0001", BRIDGE_MI00, VENDOR_HWIDS);  // listed in lower case
  t.hid("HID\\VID_1915&PID_520B&MI_01\\7&2&0&0000", BRIDGE_MI01, FIDO_HWIDS);    // another interface
  // Another bridge whose interface has problem 10, and an interface whose
  // composite device cannot be found.
  t.tree.add(DeviceNodeKind::usb_device, "USB\\VID_1915&PID_520B\\AB:CD", "USB\\ROOT_HUB30\\1");
  // This parent link is what leads from the HID node below to the serial AB:CD.
  t.tree.add(DeviceNodeKind::usb_interface, "USB\\VID_1915&PID_520B&MI_00\\2-1:1.0", "USB\\VID_1915&PID_520B\\AB:CD");
  t.hid("HID\\VID_1915&PID_520B&MI_00\\8&1&0&0000", "USB\\VID_1915&PID_520B&MI_00\\2-1:1.0", FIDO_HWIDS, 10);
  // With no parent and no hardware ids the record is kept, with an empty bridge and "fido": false,
  // instead of being dropped.
  t.hid("HID\\VID_1915&PID_520B&MI_00\\9&1&0&0000", "", {});
  // Another maker's HID device and a USB node with the prefix are not HID interfaces of a bridge.
  t.tree.add(DeviceNodeKind::usb_device, "USB\\VID_046D&PID_C52B\\X", "USB\\ROOT_HUB30\\1");
  // It has the FIDO hardware ids and MI_00, so only its VID and PID keep it out of the list.
  t.hid("HID\\VID_046D&PID_C52B&MI_00\\1", "USB\\VID_046D&PID_C52B\\X", FIDO_HWIDS);

  // Comparing the dumped text checks the key order along with the values. The serials lose their
  // separators and turn to upper case: c0ffee-01 gives C0FFEE01 and AB:CD gives ABCD.
  EXPECT_EQ(fido_interfaces(t.tree).dump(),
            J::parse(R"([
              {"bridge": "C0FFEE01", "fido": true, "working": true, "problem": null},
              {"bridge": "C0FFEE01", "fido": false, "working": true, "problem": null},
              {"bridge": "ABCD", "fido": true, "working": false, "problem": 10},
              {"bridge": "", "fido": false, "working": true, "problem": null}
            ])").dump());
}

// An empty array means that the tree was read and held no matching HID node, while null means that
// nothing is known. A caller must be able to tell the two apart.
TEST(FidoInterfaces, EmptyWithoutABridgeNullWhenTheTreeCannotBeRead) {
  platform::FakeDeviceTree empty;
  EXPECT_EQ(fido_interfaces(empty), J::array());
  BridgeTree t;
  EXPECT_EQ(fido_interfaces(t.tree), J::array());
  t.tree.set_listable(false);
  core::logging::ScopedCapture cap("talvenor_durer.local_setup");
  EXPECT_EQ(fido_interfaces(t.tree), nullptr);
  EXPECT_TRUE(cap.messages().empty());  // a missing library is not logged
}

// A tree whose reading fails after it said it could be listed.
class FailingTree final : public platform::DeviceTree {
 public:
  // The error comes from the read itself. The other overrides give neutral answers, so nodes() is
  // the only source of failure.
  std::vector<platform::DeviceNode> nodes() override { throw std::runtime_error("sysfs went away"); }
  int reenumerate(std::string_view) override { return 0; }
  platform::RestartOutcome restart(std::string_view) override { return {}; }
  std::optional<std::string> path_to_instance_id(std::string_view) override { return std::nullopt; }
};

// Unlike a tree that cannot be listed, which stays silent, a read that throws leaves a trace in
// the log.
TEST(FidoInterfaces, AFailureWhileReadingGivesNullAndOneDebugLine) {
  FailingTree tree;
  core::logging::ScopedCapture cap("talvenor_durer.local_setup");
  EXPECT_EQ(fido_interfaces(tree), nullptr);
  const auto records = cap.records();
  // Stops the test here when the count is wrong, as the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::logging::DEBUG);
  EXPECT_EQ(records[0].message, "local_setup: FIDO interfaces unreadable");
  EXPECT_EQ(records[0].exc_message, "sysfs went away");
}

// ------------------------------------------------------------ readers

// The in-memory service with scripted failures of its own.
class ScriptedCards : public sc::FakeSmartCard {
 public:
  // While set, this status is returned without reaching the fake, so no context is opened and
  // `out` stays as it was.
  std::optional<sc::Status> establish_status;
  bool parent_lookup_throws = false;

  sc::Status establish_context(std::uint32_t scope, sc::Context& out) override {
    if (establish_status) return *establish_status;
    return FakeSmartCard::establish_context(scope, out);
  }
  // By the time a reader's serial is looked up a context is open, so a throw here also tests that
  // the context is released.
  std::optional<std::string> reader_parent_serial(sc::Context ctx, const std::string& reader) override {
    if (parent_lookup_throws) throw std::runtime_error("lookup broke");
    return FakeSmartCard::reader_parent_serial(ctx, reader);
  }
};

// A reader counts as the maker's when its name holds "talvenor" in any letter case and at any
// position, so "my TalVenor-reader" is listed and the Acme one is not. Of the three listed, only
// the "ext" reader is marked aux, and a reader without a serial gets a null bridge.
TEST(ReadersDetail, TheMakersReadersWithCardBridgeAndAux) {
  ScriptedCards cards;
  cards.add_reader("Talvenor Reader 00 00", "C0FFEE01");
  cards.add_reader("Acme Reader 01 00", "X1");
  cards.add_reader("TALVENOR ext Reader 02 00");
  cards.add_reader("my TalVenor-reader");
  cards.insert_card("Talvenor Reader 00 00");
  EXPECT_EQ(talvenor_readers_detail(cards).dump(),
            J::parse(R"([
              {"name": "Talvenor Reader 00 00", "card_present": true, "bridge": "C0FFEE01", "aux": false},
              {"name": "TALVENOR ext Reader 02 00", "card_present": false, "bridge": null, "aux": true},
              {"name": "my TalVenor-reader", "card_present": false, "bridge": null, "aux": false}
            ])").dump());
  EXPECT_EQ(cards.open_contexts(), 0);
  // Asking again after the card is gone must show the change, so the presence may not be
  // remembered from the first call.
  cards.remove_card("Talvenor Reader 00 00");
  EXPECT_EQ(talvenor_readers_detail(cards)[0]["card_present"], false);
}

// A stopped service and a lack of readers both count as an ordinary empty list. Any other status
// scripted here gives null.
TEST(ReadersDetail, EmptyListOrNullByWhatTheServiceAnswers) {
  struct Case {
    const char* name;
    std::function<void(ScriptedCards&)> script;
    J expected;
  } cases[] = {
      {"service stopped", [](ScriptedCards& c) { c.set_service(false); }, J::array()},
      {"establish: service stopped", [](ScriptedCards& c) { c.establish_status = sc::SCARD_E_SERVICE_STOPPED; },
       J::array()},
      {"establish: other failure", [](ScriptedCards& c) { c.establish_status = sc::SCARD_E_INVALID_PARAMETER; },
       nullptr},
      {"no readers", [](ScriptedCards&) {}, J::array()},
      {"list: no readers", [](ScriptedCards& c) { c.fail_next_list(sc::SCARD_E_NO_READERS_AVAILABLE); }, J::array()},
      {"list: other failure", [](ScriptedCards& c) { c.fail_next_list(sc::SCARD_E_INVALID_HANDLE); }, nullptr},
      {"no maker's reader", [](ScriptedCards& c) { c.add_reader("Acme 00 00"); }, J::array()},
  };
  // Each case gets a fresh service, so a scripted failure cannot leak into the next one.
  for (const auto& c : cases) {
    ScriptedCards cards;
    // The case's name steers the setup: names that begin with "list" get a reader, so that an
    // empty answer there comes from the scripted status and not from a lack of readers.
    if (std::string(c.name).starts_with("list")) cards.add_reader("Talvenor R 00 00");
    c.script(cards);
    EXPECT_EQ(talvenor_readers_detail(cards), c.expected) << c.name;
    // Holds for the failing cases too: whatever was established must have been released.
    EXPECT_EQ(cards.open_contexts(), 0) << c.name;
  }
}

// One failed status query blanks the presence of both readers, even of the one with a card in it.
// The bridge and aux fields do not depend on that query and must still be filled in.
TEST(ReadersDetail, AFailedStatusQueryLeavesCardPresenceNull) {
  ScriptedCards cards;
  cards.add_reader("Talvenor R 00 00", "S1");
  cards.add_reader("Talvenor ext 00 01");
  cards.insert_card("Talvenor R 00 00");
  cards.fail_next_status_change(sc::SCARD_E_TIMEOUT);
  const J got = talvenor_readers_detail(cards);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) EXPECT_EQ(r["card_present"], nullptr);
  EXPECT_EQ(got[0]["bridge"], "S1");
  EXPECT_EQ(got[1]["aux"], true);
}

TEST(ReadersDetail, AnErrorGivesNullOneDebugLineAndReleasesTheContext) {
  ScriptedCards cards;
  cards.add_reader("Talvenor R 00 00");
  cards.parent_lookup_throws = true;
  core::logging::ScopedCapture cap("talvenor_durer.local_setup");
  EXPECT_EQ(talvenor_readers_detail(cards), nullptr);
  // The lookup throws between establishing and releasing the context, so the release has to happen
  // on the error path as well.
  EXPECT_EQ(cards.open_contexts(), 0);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, core::logging::DEBUG);
  EXPECT_EQ(cap.records()[0].message, "local_setup: reader enumeration failed");
  EXPECT_EQ(cap.records()[0].exc_message, "lookup broke");
}

// ------------------------------------------------------------ system report

// Every probe scripted, each call recorded.
struct Scripted {
  // One label per probe call, in call order. A service label also holds the service's name, which
  // tells the two service calls apart.
  std::vector<std::string> calls;
  // Kept as a field so that a test can compare it with what the entra probe received and with what
  // the report holds.
  J domain = {{"joined", false}, {"name", "WORKGROUP"}, {"kind", "workgroup"}};
  // Stays empty until the entra probe runs, which tells "not called" from "called with null".
  std::optional<J> entra_got;

  // The lambdas capture this object, so it must stay in place and outlive the probes it hands out.
  SystemInfoProbes probes() {
    SystemInfoProbes p;
    p.legacy_detect = [this] { return note("legacy", J{{"present", false}}); };
    p.readers = [this] { return note("readers", J::array()); };
    p.service = [this](std::string_view name) {
      return note("service " + std::string(name), J{{"present", false}, {"state", nullptr}, {"start", nullptr}});
    };
    p.domain = [this] { return note("domain", domain); };
    p.entra = [this](const J& d) {
      entra_got = d;
      return note("entra", J{{"joined", false}, {"kind", "none"}});
    };
    p.windows = [this] { return note("windows", J{{"build", 0}}); };
    p.security_key = [this] { return note("security_key", J{{"policy", false}}); };
    p.fido = [this] { return note("fido", J::array()); };
    p.cloud_sync = [this] { return note("cloud_sync", J{{"enabled", true}}); };
    return p;
  }
  J note(std::string what, J value) {
    calls.push_back(std::move(what));
    return value;
  }
};

// Lists the keys in iteration order, which for a Record is the order of insertion and so the order
// in the written report.
std::vector<std::string> keys(const J& report) {
  std::vector<std::string> out;
  for (auto it = report.begin(); it != report.end(); ++it) out.push_back(it.key());
  return out;
}

// These are the report's own names, which differ from the labels in Scripted::calls: "legacy"
// there is "legacy_cp" here, and "fido" is "fido_interfaces".
const std::vector<std::string> REPORT_KEYS = {"legacy_cp", "smartcard_service", "cert_propagation", "domain",
                                              "readers",   "entra",             "windows",          "security_key",
                                              "fido_interfaces", "cloud_sync"};

TEST(SystemInfo, CallsEachProbeOnceInOrderAndKeepsTheKeyOrder) {
  Scripted s;
  const J report = system_info(s.probes());
  EXPECT_EQ(keys(report), REPORT_KEYS);
  EXPECT_THAT(s.calls, ElementsAre("legacy", "service SCardSvr", "service CertPropSvc", "domain", "readers", "entra",
                                   "windows", "security_key", "fido", "cloud_sync"));
  ASSERT_TRUE(s.entra_got);
  EXPECT_EQ(*s.entra_got, s.domain);  // the exact value the report holds
  EXPECT_EQ(report["domain"], s.domain);
  EXPECT_EQ(report["fido_interfaces"], J::array());
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(report["cloud_sync"], (J{{"enabled", true}}));
}

// A failure of the legacy probe does not end the report. Its entry keeps "present", now null, so a
// reader of the report finds that key in either case.
TEST(SystemInfo, AFailingLegacyProbeLeavesItsErrorFirst) {
  Scripted s;
  auto p = s.probes();
  p.legacy_detect = []() -> J { throw std::runtime_error("hive locked"); };
  core::logging::ScopedCapture cap("talvenor_durer.local_setup");
  const J report = system_info(p);
  EXPECT_EQ(keys(report), REPORT_KEYS);
  EXPECT_EQ(report["legacy_cp"], (J{{"present", nullptr}, {"error", "hive locked"}}));
  // Checks the order separately: "present" comes before "error".
  EXPECT_EQ(keys(report["legacy_cp"]), (std::vector<std::string>{"present", "error"}));
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, "local_setup: legacy CP detection failed");
  EXPECT_EQ(cap.records()[0].level, core::logging::DEBUG);
}

// Makes one probe fail per round and expects the report to keep its full set of keys, with the
// error text in place of that probe's value.
TEST(SystemInfo, AFailingTableProbeLeavesAnErrorRecordAndTheOthersRun) {
  for (const std::string key : {"entra", "windows", "security_key", "fido_interfaces", "cloud_sync"}) {
    Scripted s;
    auto p = s.probes();
    const auto boom = []() -> J { throw std::runtime_error("probe broke"); };
    // Takes an argument, so it cannot share `boom`. The thrown int has no message to pass on,
    // which is why this round expects "unknown error".
    if (key == "entra") p.entra = [](const J&) -> J { throw 7; };  // not a std::exception
    if (key == "windows") p.windows = boom;
    if (key == "security_key") p.security_key = boom;
    if (key == "fido_interfaces") p.fido = boom;
    if (key == "cloud_sync") p.cloud_sync = boom;
    core::logging::ScopedCapture cap("talvenor_durer.local_setup");
    const J report = system_info(p);
    EXPECT_EQ(keys(report), REPORT_KEYS) << key;
    EXPECT_EQ(report[key], (J{{"error", key == "entra" ? "unknown error" : "probe broke"}})) << key;
    // The failure must stay in its own entry, so the other four may not carry an error.
    for (const auto& other : {"entra", "windows", "security_key", "fido_interfaces", "cloud_sync"}) {
      if (other != key) {
        EXPECT_FALSE(report[other].contains("error")) << key << " " << other;
      }
    }
    ASSERT_EQ(cap.records().size(), 1u) << key;
    // The log line names the report key, so the fido probe shows up as "fido_interfaces".
    EXPECT_EQ(cap.records()[0].message, "local_setup: " + key + " probe failed");
  }
}

// These three probes are not shielded: what they throw ends system_info, and the caller gets no
// report at all.
TEST(SystemInfo, ServiceDomainAndReadersErrorsReachTheCaller) {
  for (const char* which : {"service", "domain", "readers"}) {
    Scripted s;
    auto p = s.probes();
    if (std::string(which) == "service") p.service = [](std::string_view) -> J { throw std::runtime_error("x"); };
    if (std::string(which) == "domain") p.domain = []() -> J { throw std::runtime_error("x"); };
    if (std::string(which) == "readers") p.readers = []() -> J { throw std::runtime_error("x"); };
    EXPECT_THROW(system_info(p), std::runtime_error) << which;
    // The entra probe comes after all three in the call order, so a count of zero shows that the
    // run stopped at the failure.
    EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "entra"), 0) << which;
  }
}

}  // namespace
}  // namespace talvenor::local::local_setup
