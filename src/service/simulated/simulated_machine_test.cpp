/*
 * Drives the simulated machine as a road would: each test loads a scenario or plugs devices by
 * command, then checks the answers, the virtual HID bus, the control socket or the process layers.
 * The commands change one machine's state, so within a test later expectations rest on what
 * earlier commands plugged, moved or pulled. The software-badge tests go further and use the
 * device clients over the bus nodes, whose paths they take from the `list` answer. Helpers that
 * wait poll against a deadline, since worker threads start, end and deliver in their own time. The
 * layers test runs in a child process because installing seals the layers, and the last test needs
 * a loopback server rather than a machine.
 */
#include "service/simulated/simulated_machine_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "badge/link/badgelink_transport.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/keystore_memory.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/messages.h"
#include "core/bytes.h"
#include "core/cbor.h"
#include "core/http_client.h"
#include "core/threads.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid.h"
#include "devices/protocol/mgmt_hid_badge.h"
#include "devices/protocol/read_ble_adv.h"
#include "platform/hid_fake.h"
#include "service/simulated/simulated_badge_fake.h"
#include "tests/fixtures/badge_link_org.h"
#include "tests/fixtures/heap_block.h"
#include "platform/process_layers.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service::simulated {
namespace {

using ::testing::HasSubstr;

// The scenario most command and socket tests start from. It gives three devices, which `list`
// answers as bridge, FIDO key, key storage, so the tests index devices[0] to devices[2] and count
// on 3; another device here changes those numbers and the node count in the layers test.
Json one_bridge() {
  return Json::parse(R"({"bridges": [{"serial": "BR0001", "generation": 2, "firmware": "1.4.20",
      "crash_record": "c0ffee", "settings": "0102",
      "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "firmware": "2.0.1"}]}],
      "fido_keys": [{"serial": "FK0001", "credentials": [{"rp": "example.test", "user": "ada"}]}],
      "key_storage": [{"serial": "KS0001", "crash_record": "0a"}]})");
}

// Each row breaks one rule and gives the part of the message that must name the place, so a nested
// fault has to carry its whole path, such as bridges[0].badges[0], and not just the key.
TEST(SimulatedScenario, FormsThatDoNotHoldAreRefusedNamingWhatIsWrong) {
  struct Case {
    const char* scenario;
    const char* error;
  };
  // The second row has two unknown keys and expects both in one message, so the check must gather
  // the unknown keys of an object before it throws. The row with serial X puts it in two different
  // lists, so serials are compared across kinds.
  const Case cases[] = {
      {R"({"gadgets": [], "bridges": []})", "scenario: unknown key 'gadgets'"},
      {R"({"gadgets": [], "toys": 1})", "unknown keys 'gadgets', 'toys'"},
      {R"({"bridges": [{"serial": "BR1", "colour": "red"}]})", "bridges[0]: unknown key 'colour'"},
      {R"({"bridges": [{"serial": "BR1", "badges": [{"serial": "B", "mac": "C0:FF", "name": "x"}]}]})",
       "bridges[0].badges[0]: 'mac' must read like"},
      {R"({"bridges": [{"serial": "BR1", "badges": [{"serial": "B", "mac": "C0:FF:EE:00:00:01", "pin": 1}]}]})",
       "bridges[0].badges[0]: unknown key 'pin'"},
      {R"({"bridges": [{"serial": "BR1", "generation": 3}]})", "bridges[0].generation: expected 1 or 2"},
      {R"({"bridges": [{"generation": 2}]})", "bridges[0]: missing 'serial'"},
      {R"({"bridges": [{"serial": "X"}], "key_storage": [{"serial": "X"}]})", "serial 'X' appears twice"},
      {R"({"fido_keys": [{"serial": "F", "kind": "fido_key"}]})", "fido_keys[0]: unknown key 'kind'"},
      {R"({"fido_keys": [{"serial": "F", "credentials": [{"rp": "a"}]}]})", "credentials[0]: missing 'user'"},
      {R"({"fido_keys": [{"serial": "F", "pin": "123"}]})", "fido_keys[0].pin: expected 4 to 63 characters"},
      {R"({"bridges": {}})", "bridges: expected a list"},
      {R"({"bridges": [{"serial": "B", "crash_record": "zz"}]})", "bridges[0].crash_record: expected hex digits"},
      {R"({"key_storage": [{"serial": "K", "settings": "00"}]})", "key_storage[0]: unknown key 'settings'"},
      {R"({"bridges": [{"serial": "B", "hw_version": "52"}]})", "bridges[0].hw_version: expected a whole number from 0 to 255"},
      {R"({"bridges": [{"serial": "B", "bl_version": 256}]})", "bridges[0].bl_version: expected a whole number from 0 to 255"},
      {R"({"bridges": [{"serial": "B", "badges": [{"serial": "G", "mac": "C0:FF:EE:00:00:01", "owner": "boss"}]}]})",
       "bridges[0].badges[0].owner: expected \"org\", \"paired\" or null"},
      {R"({"usb_badges": [{"serial": "G", "owner": "paired", "retired": true}]})",
       "usb_badges[0].retired: only a badge the organisation claimed"},
      {R"({"usb_badges": [{"serial": "G", "retired": true}]})", "usb_badges[0].retired: only a badge the organisation claimed"},
      {R"({"usb_badges": [{"serial": "G", "owner": "org", "release_receipt": 1}]})",
       "usb_badges[0].release_receipt: expected true or false"},
      {R"({"usb_badges": [{"serial": "G", "release_receipt": true}]})", "release_receipt: only a badge the organisation claimed"},
      {R"({"usb_badges": [{"serial": "G", "pin": "1234"}]})", "usb_badges[0]: unknown key 'pin'"},
  };
  for (const Case& c : cases) {
    try {
      // Only a ScenarioError counts as a refusal. A row whose text is not JSON throws the parser's
      // own exception, which the handler below does not take, so a typing slip in the table fails
      // the test rather than passing as refused.
      Machine::check_scenario(Json::parse(c.scenario));
      ADD_FAILURE() << "accepted: " << c.scenario;
    } catch (const ScenarioError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.scenario;
    }
  }
  // The counterpart to the table: a check that refused everything would pass every row above, so
  // one full scenario with all three lists must go through.
  EXPECT_NO_THROW(Machine::check_scenario(one_bridge()));
}

// Walks one machine through plugging, range changes and pulls in a fixed order. Each count and
// index below depends on the commands before it, so a command added in the middle shifts what
// follows.
TEST(SimulatedMachineCommands, PlugListMoveBadgesAndUnplugAnswerOneObjectEach) {
  Machine m;
  m.load(one_bridge());
  Json list = m.command({{"cmd", "list"}});
  ASSERT_TRUE(list["ok"].get<bool>()) << list.dump();
  ASSERT_EQ(list["devices"].size(), 3u) << list.dump();
  const Json& bridge = list["devices"][0];
  EXPECT_EQ(bridge["serial"], "BR0001");
  EXPECT_EQ(bridge["usb_instance_id"], "USB\\VID_1915&PID_520B\\BR0001");
  ASSERT_EQ(bridge["slots"].size(), 1u);
  EXPECT_EQ(bridge["slots"][0]["mac"], "C0:FF:EE:00:00:01");
  EXPECT_EQ(bridge["crash_record"], "c0ffee");
  EXPECT_EQ(bridge["settings"], "0102");
  EXPECT_EQ(list["devices"][1]["credentials"][0]["rp"], "example.test");
  // The scenario gave "0a", one byte. A CBOR byte string starts with 0x40 plus its length, here
  // 0x41, and the byte follows, giving 41 0a. The bridge's record above comes back just as it was
  // given.
  EXPECT_EQ(list["devices"][2]["crash_record"], "410a");  // the stored CBOR byte string

  Json in = m.command(Json::parse(
      R"({"cmd": "badge_in_range", "bridge": "BR0001", "badge": {"serial": "BG0002", "mac": "C0:FF:EE:00:00:02"}})"));
  EXPECT_TRUE(in["ok"].get<bool>()) << in.dump();
  // Slots count from 1, and BG0001 from the scenario holds the first, so the new badge gets 2.
  EXPECT_EQ(in["slot"], 2);
  Json again = m.command(Json::parse(
      R"({"cmd": "badge_in_range", "bridge": "BR0001", "badge": {"serial": "BG0002", "mac": "C0:FF:EE:00:00:02"}})"));
  // The same command a second time must be refused and not take a further slot; the error names
  // the bridge that already has the badge.
  EXPECT_FALSE(again["ok"].get<bool>());
  EXPECT_THAT(again["error"].get<std::string>(), HasSubstr("in range of 'BR0001' already"));
  EXPECT_TRUE(m.command(Json::parse(R"({"cmd": "badge_out_of_range", "bridge": "BR0001", "badge": "BG0001"})"))["ok"]);
  list = m.command({{"cmd", "list"}});
  // The slot list holds occupied slots without gaps: with BG0001 gone, BG0002 is at index 0
  // although it was given slot 2. Look a badge up by serial or mac, not by slot number minus one.
  ASSERT_EQ(list["devices"][0]["slots"].size(), 1u);
  EXPECT_EQ(list["devices"][0]["slots"][0]["serial"], "BG0002");

  EXPECT_TRUE(m.command(Json::parse(R"({"cmd": "plug", "device": {"kind": "bridge", "serial": "BR0009", "generation": 1}})"))["ok"]);
  EXPECT_TRUE(m.command(Json::parse(R"({"cmd": "stall", "serial": "BR0009", "mode": "silent"})"))["ok"]);
  EXPECT_TRUE(m.command(Json::parse(R"({"cmd": "unplug", "serial": "BR0001"})"))["ok"]);
  list = m.command({{"cmd", "list"}});
  // Three devices at the start, plus BR0009, less BR0001, makes three again. BR0009 comes first
  // although it was plugged last, so the list puts bridges ahead of the other kinds and is not in
  // plugging order.
  ASSERT_EQ(list["devices"].size(), 3u);
  EXPECT_EQ(list["devices"][0]["serial"], "BR0009");
  EXPECT_EQ(list["devices"][0]["stall"], "silent");

  struct Refused {
    const char* request;
    const char* error;
  };
  // These rows lean on the state left above: BR0001 is pulled, so unplugging it again finds
  // nothing, and BR0009 is still plugged as a generation 1 bridge, which makes it both a repeated
  // serial and a bridge that refuses badges.
  const Refused refused[] = {
      {R"({"cmd": "unplug", "serial": "BR0001"})", "no device with serial 'BR0001'"},
      {R"({"cmd": "plug", "device": {"serial": "X"}})", "missing 'kind'"},
      {R"({"cmd": "plug", "device": {"kind": "bridge", "serial": "BR0009"}})", "plugged in already"},
      {R"({"cmd": "plug", "device": {"kind": "bridge", "serial": "Y", "wheels": 4}})", "device: unknown key 'wheels'"},
      {R"({"cmd": "list", "verbose": true})", "list: unknown key 'verbose'"},
      {R"({"cmd": "badge_in_range", "bridge": "BR0009", "badge": {"serial": "B", "mac": "C0:FF:EE:00:00:03"}})",
       "generation 1"},
      {R"({"cmd": "fly"})", "unknown command 'fly'"},
      {R"({"nothing": 1})", "missing 'cmd'"},
  };
  for (const Refused& r : refused) {
    const Json answer = m.command(Json::parse(r.request));
    EXPECT_FALSE(answer["ok"].get<bool>()) << r.request;
    // Reads the error with a default, so an answer that lacks one fails the match with an empty
    // text instead of throwing and hiding the rows that follow.
    EXPECT_THAT(answer.value("error", ""), HasSubstr(r.error)) << r.request;
  }
}

// Counts in the process-wide thread registry, so threads of other machines with the same name are
// counted too. Callers therefore compare with a count taken beforehand rather than with a fixed
// number.
int threads_named(const std::string& name) {
  int n = 0;
  for (const core::ThreadInfo& t : core::registered_threads()) n += t.name == name;
  return n;
}

// Waits up to 5 s for `count` threads of that name (threads register once running).
int threads_named_reaching(const std::string& name, int count) {
  // Ends on an exact match or at the deadline, so it serves for a count that should rise as well
  // as for one that should fall.
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       threads_named(name) != count && std::chrono::steady_clock::now() < limit;)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Counts afresh rather than returning success or failure, so a caller's failed assertion shows
  // how many threads there really were.
  return threads_named(name);
}

// A pulled bridge stays in the machine for modules still inside a call of it, but
// the worker of its badge's slot ends: a day of plugging keeps no thread per bridge.
TEST(SimulatedMachineCommands, APulledBridgeKeepsNoWorkerOfItsBadges) {
  Machine m;
  // Taken before the first plug, so each round is measured as one above this and then back to it.
  // A worker left by one round makes the next round's count wrong too.
  const int before = threads_named("vbridge-slot1");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    // The raw strings break off inside the serial and the address to let the digit in: round 2
    // gives BR0102, BG0102 and C0:FF:EE:00:01:02. The address has room for one digit, so this form
    // holds for up to ten rounds.
    const Json plugged = m.command(Json::parse(R"({"cmd": "plug", "device": {"kind": "bridge", "serial": "BR010)" + n +
                                               R"(", "generation": 2, "firmware": "1.4.20", "badges": [{"serial": "BG010)" + n +
                                               R"(", "mac": "C0:FF:EE:00:01:0)" + n + R"(", "name": "Ada"}]}})"));
    ASSERT_TRUE(plugged.value("ok", false)) << plugged.dump();
    // The wait for the worker must come before the unplug. A thread registers once it runs, so
    // without this the wait below could find the old count before the worker had even shown up,
    // and prove nothing.
    ASSERT_EQ(threads_named_reaching("vbridge-slot1", before + 1), before + 1) << "the badge's slot has its worker";
    ASSERT_TRUE(m.command({{"cmd", "unplug"}, {"serial", "BR010" + n}}).value("ok", false));
    EXPECT_EQ(threads_named_reaching("vbridge-slot1", before), before) << "the pulled bridge's worker still runs";
  }
}

using talvenor::testing::heap_in_use;

// Pulls the device at `path` as a module would meet it: a connection open on its node and,
// when `call_inside`, a call still going into it (`request` written again and again) while
// it is pulled.
void pull_with_a_call_inside(Machine& m, const std::string& path, const std::string& serial,
                             std::size_t report_size, std::vector<std::uint8_t> request, bool call_inside) {
  // Opened before the pull and held until the function returns, so the device is pulled with a
  // handle still on it. The memory tests measure after this handle is gone.
  std::unique_ptr<platform::hid::ReportConnection> conn = m.bus()->open(path, report_size);
  std::atomic<bool> pulled{false};
  core::NamedThread caller;
  if (call_inside) {
    // The thread uses the connection, the request and the flag by reference, all of them locals
    // here, so it has to be joined before the function returns on any path.
    caller = core::NamedThread("test-caller", [&] {
      try {
        while (!pulled.load()) conn->write_report(request, std::nullopt, {});
      } catch (const std::exception&) {
        // The node went: ENODEV.
      }
    });
  }
  // The answer is kept and checked at the very end. An assertion here would return from the
  // function while the caller thread may still be writing.
  const Json unplugged = m.command({{"cmd", "unplug"}, {"serial", serial}});
  pulled.store(true);  // before any assertion returns, or the caller's join waits for ever
  // Assigning an empty thread joins the running one. After this no call is inside the device, and
  // the connection is the last thing this function holds of it.
  caller = core::NamedThread();
  ASSERT_TRUE(unplugged.value("ok", false)) << unplugged.dump();
}

// A pulled bridge goes with the last call inside it: a day of plugging keeps
// nothing per bridge (each holds tens of kB: its image store, ring, badges).
TEST(SimulatedMachineCommands, APulledBridgeGoesOnceNoCallIsInsideIt) {
  Machine m;
  // Counting from 1000 keeps the id at four digits, so it splits into two address bytes: n = 3
  // gives 1003, serial BR1003 and address C0:FF:EE:00:10:03. Every n gives a new serial and
  // address, so no round brings back a badge that an earlier one knew.
  const auto bridge = [](int n) {
    const std::string id = std::to_string(1000 + n);
    return Json::parse(R"({"cmd": "plug", "device": {"kind": "bridge", "serial": "BR)" + id +
                       R"(", "generation": 2, "firmware": "1.4.20", "badges": [{"serial": "BG)" + id +
                       R"(", "mac": "C0:FF:EE:00:)" + id.substr(0, 2) + ":" + id.substr(2) + R"(", "name": "Ada"}]}})");
  };
  const auto plug_and_pull = [&](int n, bool call_inside) {
    const Json plugged = m.command(bridge(n));
    ASSERT_TRUE(plugged.value("ok", false)) << plugged.dump();
    pull_with_a_call_inside(m, plugged["device"]["path"].get<std::string>(), "BR" + std::to_string(1000 + n),
                            devices::IN_REPORT_SIZE, {devices::INS::GET_INFO, 0, 0}, call_inside);
  };
  // Three rounds before the first measurement let what is allocated once on first use, by the bus,
  // the machine or the threads, settle into the baseline. All three have a call inside, so the
  // caller thread's own first use is covered as well.
  for (int n = 0; n < 3; ++n) plug_and_pull(n, true);
  const std::size_t before = heap_in_use();
  constexpr int PULLS = 20;
  // Runs n from 3 to 22, continuing the numbers so that serials stay new. Even values pull with a
  // call inside and odd ones with just an open connection, ten of each, so both ways of letting go
  // are measured.
  for (int n = 3; n < 3 + PULLS; ++n) plug_and_pull(n, n % 2 == 0);
  const std::size_t after = heap_in_use();
  // The sizes are unsigned, so a heap that shrank would wrap to a huge number if subtracted; it
  // counts as nothing kept. The limit of 2048 bytes over 20 pulls allows less than 40960 bytes in
  // all, far below what 20 whole bridges would hold.
  const double kept_each = after > before ? static_cast<double>(after - before) / PULLS : 0.0;
  EXPECT_LT(kept_each, 2048.0) << "bytes kept per pulled bridge";
}

// The other kinds go as a bridge does, once no call is inside their nodes: a
// day of plugging keeps nothing per device (each holds kB: its authenticator's
// keys, its badge, its scripted answers).
TEST(SimulatedMachineCommands, APulledDeviceOfEveryKindGoesOnceNoCallIsInsideIt) {
  // One row per remaining kind, with a function that builds the plug form from a serial and a
  // number. A new kind of device needs a row here to be held to the same rule.
  struct Case {
    const char* kind;
    std::function<Json(const std::string& serial, int n)> form;
  };
  const Case cases[] = {
      {"key_storage", [](const std::string& serial, int) { return Json{{"kind", "key_storage"}, {"serial", serial}}; }},
      {"fido_key",
       [](const std::string& serial, int n) {
         // The credentials are built with Json::array on purpose. The library reads nested braces
         // of name and value pairs as an object, and the form needs a list even when it holds one
         // credential.
         return Json{{"kind", "fido_key"},
                     {"serial", serial},
                     {"credentials", Json::array({{{"rp", "example.test"}, {"user", "u" + std::to_string(n)}}})}};
       }},
      {"usb_badge",
       [](const std::string& serial, int n) {
         char mac[32];
         // The number fills the last two address bytes in hex, so n = 23, the highest used here,
         // gives C0:FF:EE:20:00:17, and each badge has an address of its own.
         std::snprintf(mac, sizeof mac, "C0:FF:EE:20:%02X:%02X", n / 256, n % 256);
         return Json{{"kind", "usb_badge"}, {"serial", serial}, {"mac", mac}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // A fresh machine for each kind, so its baseline holds nothing that an earlier kind left in
    // the machine.
    Machine m;
    const auto plug_and_pull = [&](int n, bool call_inside) {
      const std::string serial = std::string("DV") + std::to_string(1000 + n);
      const Json plugged = m.command({{"cmd", "plug"}, {"device", c.form(serial, n)}});
      ASSERT_TRUE(plugged.value("ok", false)) << plugged.dump();
      const std::string path = plugged["device"]["path"].get<std::string>();
      // A CTAPHID INIT; the badge's node takes it as any report.
      std::vector<std::uint8_t> init{0xFF, 0xFF, 0xFF, 0xFF, 0x86, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};
      // The written bytes are the channel, the command, a length of 8 and eight nonce bytes, 15 in
      // all. The rest of the 64-byte report is filled with zeros, since HID reports have a fixed
      // size.
      init.resize(64, 0);
      // The report size is asked of the plugged device, because the kinds in this table need not
      // share one, and it must be read before the pull takes the device off the bus.
      pull_with_a_call_inside(m, path, serial, m.bus()->device(path)->info().report_size_in, std::move(init),
                              call_inside);
    };
    for (int n = 0; n < 3; ++n) plug_and_pull(n, true);
    const std::size_t before = heap_in_use();
    constexpr int PULLS = 20;
    for (int n = 3; n < 3 + PULLS; ++n) plug_and_pull(n, n % 2 == 0);
    // The last pull's device may still have had a call inside: the next pull takes it.
    plug_and_pull(3 + PULLS, false);
    const std::size_t after = heap_in_use();
    const double kept_each = after > before ? static_cast<double>(after - before) / PULLS : 0.0;
    // Tighter than the limit for bridges, as these devices are smaller: 256 bytes over 20 pulls
    // allows less than 5120 bytes in all, so keeping even a few kB per device fails.
    EXPECT_LT(kept_each, 256.0) << "bytes kept per pulled " << c.kind;
  }
}

// Connects to `path`, sends `text` and reads until `lines` answers arrived.
std::string talk(const std::string& path, const std::string& text, int lines) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field into an address that was zeroed, so the path stays
  // terminated. A longer path would be cut and the connect would miss, which is why the tests use
  // short names in their folder.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Failure comes back as text rather than as an assertion, since this helper returns a string;
  // the caller's match on the answer then fails and shows these words.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Bounds each wait for data to five seconds, so a server that answers too few lines makes the
  // test fail with what did arrive and does not hang it.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Counts finished lines, not reads: one recv may bring several answers or part of one. It stops
  // at the expected number because the server keeps the connection open after answering.
  while (std::count(out.begin(), out.end(), '\n') < lines) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the server closed the connection and a negative value a time-out or an error.
    // Either way the text gathered so far is returned for the caller to judge.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Sends three lines in one go, two of them bad. The answers must come in the order of the lines,
// and the third must be a full device list, which shows that the bad lines neither ended the
// connection nor upset where the next line starts.
TEST(SimulatedControlSocket, AMalformedOrOverlongLineIsAnsweredAndTheConnectionGoesOn) {
  testing::TempDir dir("simctl");
  const std::string path = (dir.path() / "ctl").string();
  Machine m;
  m.load(one_bridge());
  m.serve_control(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions:
  // read and write for the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 70 * 1024 is 71680 bytes, above the 65536 that the error names, and the text has no newline,
  // so the server meets the limit before it has seen the line's end.
  const std::string overlong(70 * 1024, 'x');
  // The last line ends in a carriage return and a newline, so a client that ends its lines that
  // way is covered as well.
  const std::string out = talk(path, "{not json\n" + overlong + "\n{\"cmd\": \"list\"}\r\n", 3);
  const auto first = out.find('\n');
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(Json::parse(out.substr(0, first)), Json::parse(R"({"ok": false, "error": "malformed JSON line"})"));
  const auto second = out.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_THAT(out.substr(first + 1, second - first - 1), HasSubstr("longer than 65536 bytes"));
  const Json list = Json::parse(out.substr(second + 1));
  EXPECT_TRUE(list["ok"].get<bool>());
  EXPECT_EQ(list["devices"].size(), 3u);
  m.stop_control();
  // Stopping takes the socket file away too, so the next start at this path finds nothing there.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A file that cannot be opened reads as an empty string, so a comparison with known content also
// fails when the file is gone.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A socket bound at `path` and closed without unlinking: what a run that
// ended without stopping its machine leaves.
void leave_stale_socket(const std::string& path) {
  // bind creates the file and close leaves it there. Nothing listens on it, so a connect is
  // refused, which is what sets it apart from a socket that a running machine serves.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

// Each row puts something at the path first, then starts the control socket. Rows without an error
// must be served; the others must fail and leave what was there untouched.
TEST(SimulatedControlSocket, AStaleSocketIsReplacedAndAnythingElseAtThePathStaysAndFailsTheStart) {
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    std::function<void(testing::TempDir&, const std::string&)> put;  // what is at the path before
    const char* error;                                                // empty: served
  };
  const Case cases[] = {
      {"nothing", [](testing::TempDir&, const std::string&) {}, ""},
      {"a socket an earlier run left", [](testing::TempDir&, const std::string& p) { leave_stale_socket(p); }, ""},
      {"a regular file",
       [](testing::TempDir&, const std::string& p) { std::ofstream(p) << "keep"; },
       "a file that is not a socket is in the way"},
      {"a folder", [](testing::TempDir&, const std::string& p) { fs::create_directory(p); },
       "a file that is not a socket is in the way"},
      {"a link to a stale socket",
       [](testing::TempDir& d, const std::string& p) {
         // The link points at a stale socket, which by itself would be replaced. The row shows
         // that the link itself is judged, not its target.
         leave_stale_socket((d.path() / "elsewhere").string());
         fs::create_symlink(d.path() / "elsewhere", p);
       },
       "a symbolic link is in the way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir("simctl");
    const std::string path = (dir.path() / "ctl").string();
    c.put(dir, path);
    // symlink_status looks at the path without following a link. The plain status call would
    // report the link row as a socket and miss a link that had been replaced by one.
    const auto before = fs::symlink_status(path).type();
    Machine m;
    m.load(one_bridge());
    if (*c.error == '\0') {
      ASSERT_NO_THROW(m.serve_control(path));
      EXPECT_THAT(talk(path, "{\"cmd\": \"list\"}\n", 1), HasSubstr("\"ok\":true"));
      m.stop_control();
      continue;
    }
    try {
      m.serve_control(path);
      ADD_FAILURE() << "served over " << c.what;
      m.stop_control();
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      // The message must also carry the path, so that whoever reads the failed start knows which
      // file to clear away.
      EXPECT_THAT(e.what(), HasSubstr(path));
    }
    EXPECT_EQ(fs::symlink_status(path).type(), before) << "left in place";
    if (before == fs::file_type::symlink) {
      // Here the link is followed on purpose: the socket it points to must still exist, so the
      // refusal may not have removed it through the link.
      EXPECT_EQ(fs::status(dir.path() / "elsewhere").type(), fs::file_type::socket);
    }
    if (before == fs::file_type::regular) {
      EXPECT_EQ(read_text(path), "keep");
    }
  }
}

// Unlike the stale case, the file at the path has a live server behind it, so the second machine
// must give up rather than replace it.
TEST(SimulatedControlSocket, ASocketAnotherMachineStillServesIsLeftToIt) {
  testing::TempDir dir("simctl");
  const std::string path = (dir.path() / "ctl").string();
  Machine first;
  first.load(one_bridge());
  first.serve_control(path);
  Machine second;
  try {
    second.serve_control(path);
    ADD_FAILURE() << "took over a served socket";
    second.stop_control();
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("another process serves it"));
  }
  // Asked after the second machine has failed: the path must still lead to the first one. Had the
  // attempt removed or rebound the file, this connect would fail or reach no answer.
  EXPECT_THAT(talk(path, "{\"cmd\": \"list\"}\n", 1), HasSubstr("\"ok\":true"));
  first.stop_control();
}

// What the process layers show once the machine is installed; in a fresh
// process, since installing seals the layers for the whole test program.
bool installed_machine_is_what_the_layers_show() {
  // Gathers everything into one bool because the caller is a child process that reports by exit
  // status. Each step is joined with &&, so after the first failure the later checks are skipped
  // and cannot read a missing value.
  Machine m;
  m.load(one_bridge());
  bool ok = m.install();
  // The event source is taken before the unplug, so that the removal happens while it is
  // listening.
  auto events = platform::process_usb_device_events("VID_1915", "usb_device");
  const auto nodes = platform::hid::process_backend().enumerate();
  ok = ok && nodes.size() == 3;
  // The first node is expected to be the bridge's. The empty case is handled first, since front()
  // on an empty list is undefined and this line runs even when the count above was wrong.
  const auto bridge_node = nodes.empty() ? std::nullopt : platform::process_device_tree().path_to_instance_id(nodes.front().path);
  ok = ok && bridge_node && *bridge_node == "HID\\VID_1915&PID_520B&MI_00\\BR0001_00";
  ok = ok && bridge_node && platform::process_device_tree().parent(*bridge_node).has_value();
  ok = ok && m.command({{"cmd", "unplug"}, {"serial", "BR0001"}})["ok"].get<bool>();
  const auto e = events->wait(std::chrono::milliseconds(1000));
  // The removal is announced with the USB device's instance id, while the node checked above has
  // the HID id of its interface. The two are linked in the device tree, where the first is found
  // no longer once the bridge is pulled.
  ok = ok && e && e->action == "remove" && e->device_id == "USB\\VID_1915&PID_520B\\BR0001";
  ok = ok && platform::hid::process_backend().enumerate().size() == 2;
  ok = ok && !platform::process_device_tree().locate("USB\\VID_1915&PID_520B\\BR0001");
  ok = ok && !m.install();  // sealed by the reads
  return ok;
}

TEST(SimulatedMachineLayers, InstalledMachineIsWhatTheProcessLayersEnumerateAndAnnounce) {
  // The threadsafe style starts the test program again for the child instead of only forking, so
  // the layers are not yet sealed there and no thread of this process is missing in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child without running static destructors or exit handlers, so the status is
  // just the result of the checks. The machine is a local of the function called and is gone by
  // then.
  EXPECT_EXIT(std::_Exit(installed_machine_is_what_the_layers_show() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------- software badges

namespace bl = badgelink;
using bl::wire::Bytes;

std::uint64_t wall_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A PC of the machine's organisation, with a credential valid now.
std::shared_ptr<bl::durer_plugin::DurerPlugin> org_pc() {
  const auto org = machine_org();
  auto plugin = bl::durer_plugin::DurerPlugin::create(std::make_shared<bl::InMemoryKeyStore>(),
                                                      bl::durer_plugin::PluginOptions{.clock = [] { return wall_now(); }});
  // The credential runs from an hour ago to a day ahead, so a small difference between clock
  // readings cannot put it outside its time. It must be installed together with the anchor key it
  // is checked against.
  const std::uint64_t now = wall_now();
  plugin->install_credential(
      org->issue(bl::credential::CredType::DURER, plugin->public_key(), now - 3600, now + 86400), org->anchor_pub);
  plugin->install_clock(org->envelope(now).encode());
  // The provider holds the organisation by value because the plugin keeps the function after this
  // one returns. It reads the clock at each call and puts the caller's nonce in the envelope,
  // whereas the clock installed above has no nonce.
  plugin->set_clock_provider([org](const Bytes& nonce) { return org->envelope(wall_now(), nonce).encode(); });
  return plugin;
}

// The flag picks one of two listings, badge debug nodes or the others, so a path on the bus still
// gives null when its node belongs to the other listing. One test below relies on that.
std::unique_ptr<devices::fido_hid::CtapHidDevice> node_at(platform::hid::VirtualHidBus& bus, const std::string& path,
                                                         bool badge_usage) {
  auto listing = devices::fido_hid::list_devices(bus, !badge_usage, badge_usage);
  while (auto d = listing.next())
    if (d->descriptor().path == path) return d;
  return nullptr;
}

// Asks for a new list each time and returns a copy, so a value kept from an earlier call does not
// follow later commands. A serial that is not plugged gives a null value.
Json device_of(Machine& m, const std::string& serial) {
  const Json list = m.command({{"cmd", "list"}});
  for (const Json& d : list["devices"])
    if (d["serial"] == serial) return d;
  return Json();
}

// Over the bridge's own HID node: the slot's badge is the organisation's, opens a
// session with the organisation's PC through the tunnel, and advertises its hint.
TEST(SimulatedBadges, BadgeInASlotIsASoftwareBadgeTheOrganisationClaimed) {
  Machine m;
  m.load(Json::parse(R"({"bridges": [{"serial": "BR0001", "badges": [
      {"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "owner": "org", "firmware": "2.1.300"},
      {"serial": "BG0003", "mac": "C0:FF:EE:00:00:03"}]}]})"));
  const Json bridge = device_of(m, "BR0001");
  ASSERT_EQ(bridge["slots"].size(), 2u) << bridge.dump();
  const Json& ada = bridge["slots"][0];
  EXPECT_EQ(ada["mac"], "C0:FF:EE:00:00:01");
  EXPECT_EQ(ada["state"], "claimed");
  EXPECT_EQ(ada["owner"], machine_org()->org_id);
  EXPECT_EQ(ada["owner_kid"], badge_owner_kid("BG0001"));  // known before the start
  EXPECT_EQ(bridge["slots"][1]["state"], "unclaimed");
  EXPECT_EQ(bridge["slots"][1]["owner"], nullptr);

  auto node = node_at(*m.bus(), bridge["path"].get<std::string>(), false);
  ASSERT_TRUE(node);
  auto client = std::make_shared<devices::MgmtHidClient>(*m.bus(), *node);
  // Held in an optional so that the session can be ended by hand at the end, before the client
  // under it is closed.
  auto session = std::make_optional(client->session());
  const auto routes = (*session)->list_routes();
  ASSERT_EQ(routes.size(), 2u);
  // The same address in the reverse byte order: c0ffee000001 becomes 010000eeffc0. Routes give it
  // as written and advertisement summaries give it reversed, so the two must not be compared
  // directly.
  const std::string mac_le = *core::hex_decode("010000eeffc0");
  EXPECT_EQ(routes[0].mac, *core::hex_decode("c0ffee000001"));  // the route list as the address is written

  const bl::durer_plugin::BadgeTransport over_tunnel = [&](const Bytes& frame) -> std::optional<Bytes> {
    // A tunnel call has two results, the bridge's and, inside it, the badge's. Both must be good
    // and the payload non-empty, or the exchange counts as having had no answer.
    const devices::TunnelCallResult r = (*session)->tunnel_sub_call(
        devices::ROUTE_SLOT_PRIMARY, badge::badgelink_transport::TUNNEL_OP_BADGELINK, std::string(frame.begin(), frame.end()));
    if (!r.outer.ok() || !r.inner || !r.inner->ok() || r.inner->payload.empty()) return std::nullopt;
    return Bytes(r.inner->payload.begin(), r.inner->payload.end());
  };
  const auto pc = org_pc();
  auto sess = pc->open_session(over_tunnel);
  ASSERT_TRUE(sess);
  EXPECT_TRUE(sess->session);
  EXPECT_EQ(device_of(m, "BR0001")["slots"][0]["last_refusal"], nullptr);

  // The node's readers hear the ring's push frames: a subscription fills
  // without asking.
  std::unique_ptr<devices::AdvSubscription> sub = client->subscribe_adv();
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       client->adv_puller_stalled_for() != 0.0 && std::chrono::steady_clock::now() < limit;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(client->adv_puller_stalled_for(), 0.0);  // caught up: it reads again only when told
  // One advertisement for each of the two badges in the slots. This runs after the puller has
  // caught up, so the entries can reach the subscription only through the pushed frames.
  EXPECT_EQ(m.advertise_once(), 2u);
  std::vector<devices::AdvCacheEntry> heard;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       heard.size() < 2 && std::chrono::steady_clock::now() < limit;) {
    for (auto& e : sub->read()) heard.push_back(std::move(e));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(heard.size(), 2u);
  EXPECT_EQ(device_of(m, "BR0001")["debug_ring"], 2);  // the debug channel's ring heard them too
  sub.reset();
  // Reads one entry from the start of the ring. The returned cursor stands just past it, so the
  // cursor less one names the same entry when the payload is fetched below.
  const devices::AdvReadResult r = (*session)->adv_read(0, 1);
  ASSERT_EQ(r.summaries.size(), 1u);
  EXPECT_EQ(r.summaries[0].addr, mac_le);
  const devices::AdvPayload p = (*session)->adv_payload(r.next_cursor - 1);
  const auto ad = devices::parse_ad_structures(p.data, "C0:FF:EE:00:00:01");
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->name, "Talvenor Ada@BG0001");
  // The badge's status in its binary name, as a badge sends it: the advertiser
  // is known by its address.
  ASSERT_TRUE(ad->xq_payload);
  EXPECT_EQ(ad->xq_payload->fw_version, "2.1.300");
  EXPECT_EQ(ad->short_name, "XQ_C0FFEE000001");
  EXPECT_EQ(ad->device_identifier, "C0:FF:EE:00:00:01");
  session.reset();
  client->close();
}

// Over the badge's debug node: its identifier is its address, and the receipt of a
// release whose reply was lost waits for the poll; its FIDO interface is a node too.
TEST(SimulatedBadges, UsbBadgeHoldsTheLostReleaseReceiptForThePoll) {
  Machine m;
  m.load(Json::parse(R"({"usb_badges": [{"serial": "BG0002", "mac": "C0:FF:EE:00:01:00", "firmware": "2.1.0",
                                         "owner": "org", "release_receipt": true}]})"));
  const Json d = device_of(m, "BG0002");
  // The scenario says the organisation owns it, yet the badge reads as unclaimed: with a release
  // receipt it has been claimed and then released, and what remains is the receipt.
  EXPECT_EQ(d["state"], "unclaimed") << d.dump();
  EXPECT_EQ(d["release_receipt"], true);
  ASSERT_TRUE(d["fido_path"].is_string());
  EXPECT_TRUE(node_at(*m.bus(), d["fido_path"].get<std::string>(), false) == nullptr);  // not a debug node
  EXPECT_TRUE(m.bus()->device(d["fido_path"].get<std::string>()));

  auto node = node_at(*m.bus(), d["path"].get<std::string>(), true);
  ASSERT_TRUE(node);
  devices::BadgeClient badge(std::make_shared<devices::MgmtHidClient>(*m.bus(), *node));
  const core::cbor::Value info = core::cbor::decode(badge.device_info());
  ASSERT_TRUE(info.as_map() && info.as_map()->at(0).second.as_text());
  EXPECT_EQ(*info.as_map()->at(0).second.as_text(), "C0:FF:EE:00:01:00");
  const devices::TunnelResponse polled = badge.tunnel(badge::badgelink_transport::TUNNEL_OP_BADGELINK_POLL);
  ASSERT_TRUE(polled.ok());
  // The size is checked with an assertion because the next line reads the second byte, which holds
  // the message type.
  ASSERT_GE(polled.payload.size(), 2u);
  EXPECT_EQ(static_cast<std::uint8_t>(polled.payload[1]), bl::messages::RELEASE_RECEIPT);
  badge.close();
}

// A badge that leaves a bridge's range and comes back is the same badge, whatever
// form the command gives it.
TEST(SimulatedBadges, ABadgeBackInRangeIsTheBadgeThatLeft) {
  // The second command gives just the serial and address, with no owner. The badge must still be
  // claimed and keep its key id, so the machine has to take the badge it knows by that serial and
  // not build a new one from the form.
  Machine m;
  m.load(Json::parse(R"({"bridges": [{"serial": "BR0001", "badges": [
      {"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "owner": "org"}]}]})"));
  ASSERT_TRUE(m.command(Json::parse(R"({"cmd": "badge_out_of_range", "bridge": "BR0001", "badge": "BG0001"})"))["ok"]);
  EXPECT_EQ(device_of(m, "BR0001")["slots"].size(), 0u);
  ASSERT_TRUE(m.command(Json::parse(
      R"({"cmd": "badge_in_range", "bridge": "BR0001", "badge": {"serial": "BG0001", "mac": "C0:FF:EE:00:00:01"}})"))["ok"]);
  const Json back = device_of(m, "BR0001")["slots"][0];
  EXPECT_EQ(back["state"], "claimed") << back.dump();
  EXPECT_EQ(back["owner_kid"], badge_owner_kid("BG0001"));
  EXPECT_EQ(m.advertise_once(), 1u);
}

// The bridge's debug channel tells which badges hold its two connection slots,
// as a bridge's connection information does: the logon connect reads it.
TEST(SimulatedBadges, TheDebugChannelShowsTheBadgesOfSlotsOneAndTwo) {
  // Declared first, so the folder is removed after the connection, the node and the machine, which
  // are destroyed before it in reverse order.
  testing::TempDir dir("sim-conn-info");
  ::setenv("TALVENOR_PIPE_DIR", dir.path().c_str(), 1);
  Machine m;
  m.load(Json::parse(R"({"bridges": [{"serial": "BR0001", "badges": [
      {"serial": "BG0001", "mac": "C0:FF:EE:00:00:01"}]}]})"));
  auto listing = devices::list_devices(*m.bus());
  std::shared_ptr<devices::DebugHidDevice> node;
  while (auto d = listing.next())
    if (d->descriptor().path == device_of(m, "BR0001")["path"].get<std::string>()) node = std::move(d);
  ASSERT_TRUE(node);
  devices::DebugConnection conn(node);
  auto slots = [&] {
    // The parser is given the reply without its first byte. An empty reply is passed on whole,
    // since taking a substring from position 1 of an empty view throws.
    const std::string reply = conn.get_bridge_conn_info();
    const auto info = devices::parse_bridge_conn_info(std::string_view(reply).substr(reply.empty() ? 0 : 1));
    EXPECT_TRUE(info);
    return info.value_or(devices::BridgeConnInfo{});
  };
  devices::BridgeConnInfo info = slots();
  EXPECT_EQ(info.total_connected, 1);
  ASSERT_TRUE(info.primary.connected);
  EXPECT_EQ(info.primary.mac_address, "C0:FF:EE:00:00:01");
  EXPECT_EQ(info.primary.conn_handle, 0);
  EXPECT_FALSE(info.secondary.connected);

  // The second badge arrives while the first still holds slot 1, so it gets slot 2. Were the two
  // commands swapped, slot 1 would be free when it came, and the test would not show an occupied
  // second slot beside an empty first.
  ASSERT_TRUE(m.command(Json::parse(
      R"({"cmd": "badge_in_range", "bridge": "BR0001", "badge": {"serial": "BG0002", "mac": "C0:FF:EE:00:00:02"}})"))["ok"]);
  ASSERT_TRUE(m.command(Json::parse(R"({"cmd": "badge_out_of_range", "bridge": "BR0001", "badge": "BG0001"})"))["ok"]);
  info = slots();
  // One badge is left, and it stays in the second slot: a badge keeps its slot when the one before
  // it leaves, and does not move up.
  EXPECT_EQ(info.total_connected, 1);
  EXPECT_FALSE(info.primary.connected);
  ASSERT_TRUE(info.secondary.connected);
  EXPECT_EQ(info.secondary.mac_address, "C0:FF:EE:00:00:02");
  node->close();
  ::unsetenv("TALVENOR_PIPE_DIR");
}

TEST(SimulatedBadges, OwnersActionsAreRefusedByNameAndWhenNothingWaits) {
  Machine m;
  m.load(Json::parse(R"({"bridges": [{"serial": "BR0001", "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01"}]}]})"));
  struct Refused {
    const char* request;
    const char* error;
  };
  // The first seven rows are refused for their form or the badge they name. The last three are
  // well formed and fail with StateError, because the badge is neither showing a prompt nor
  // waiting for its owner.
  const Refused refused[] = {
      {R"({"cmd": "badge", "badge": "BG0001", "do": "decline", "colour": 1})", "badge: unknown key 'colour'"},
      {R"({"cmd": "badge", "badge": "BG0001"})", "missing 'do'"},
      {R"({"cmd": "badge", "do": "decline"})", "missing 'badge'"},
      {R"({"cmd": "badge", "badge": "BG0009", "do": "decline"})", "no badge with serial 'BG0009'"},
      {R"({"cmd": "badge", "badge": "BG0001", "do": "dance"})", "expected enter_code, choose_days, decline, confirm, accept_time or begin_enrollment"},
      {R"({"cmd": "badge", "badge": "BG0001", "do": "enter_code"})", "takes a 'code' text"},
      {R"({"cmd": "badge", "badge": "BG0001", "do": "choose_days", "days": "7"})", "takes 'days'"},
      {R"({"cmd": "badge", "badge": "BG0001", "do": "enter_code", "code": "123456"})", "StateError"},
      {R"({"cmd": "badge", "badge": "BG0001", "do": "confirm"})", "StateError"},
      {R"({"cmd": "badge", "badge": "BG0001", "do": "accept_time"})", "StateError"},
  };
  for (const Refused& r : refused) {
    const Json answer = m.command(Json::parse(r.request));
    EXPECT_FALSE(answer["ok"].get<bool>()) << r.request;
    EXPECT_THAT(answer.value("error", ""), HasSubstr(r.error)) << r.request;
  }
}

// The test trust's transport keeps the request's stop token: a stop ends a
// download in flight at once, as the shipped transport does, rather than at
// the request's time-out. The server accepts and never answers.
TEST(SimulatedTrust, TheReleaseTransportEndsAtTheRequestsStop) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The server listens but does not accept. The kernel completes the TCP connection from the
  // backlog, so the client connects and then waits for a TLS answer that does not come.
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/Firmware/stable/";

  const update::Getter get = trusting_getter(platform::tls::TlsContext::create_client());
  std::stop_source stop;
  update::GetRequest req;
  // Well above the five seconds allowed below, so a transport that drops the stop token and ends
  // at its time-out cannot pass.
  req.timeout_sec = 30;
  req.cancel = stop.get_token();
  // Asks for the stop 200 ms later from another thread, as the call below blocks this one. The
  // delay gives the request time to be under way when the stop comes.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  // An expectation and not an assertion: the test must go on to the join, since destroying a
  // std::thread that is still joinable ends the process.
  EXPECT_THROW((void)get(url, req), core::http::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  stopper.join();
  ::close(server);
}

}  // namespace
}  // namespace talvenor::service::simulated
