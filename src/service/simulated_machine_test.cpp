/*
 * Checks the simulated machine at three levels: the scenario JSON it accepts, the commands that
 * change its devices, and what the rest of the program then sees. Commands go straight to
 * Machine::command in one test and through a Unix socket in another, where each request line gets
 * one answer line. The last test installs the machine into the process-wide platform layers, which
 * can be done only before something reads them, so it runs in a child process. The tests that load
 * a machine start from the same three-device scenario.
 */
#include "service/simulated_machine_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/fido_hid.h"
#include "platform/process_layers.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service::simulated {
namespace {

using ::testing::HasSubstr;

// The counts and indexes in the tests below rest on this scenario: three devices, listed as bridge
// 0, FIDO key 1 and key storage 2, with one badge in the bridge. Adding or reordering a device
// here means changing those expectations too.
Json one_bridge() {
  return Json::parse(R"({"bridges": [{"serial": "BR0001", "generation": 2, "firmware": "1.4.20",
      "crash_record": "c0ffee", "settings": "0102",
      "badges": [{"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "firmware": "2.0.1"}]}],
      "fido_keys": [{"serial": "FK0001", "credentials": [{"rp": "example.test", "user": "ada"}]}],
      "key_storage": [{"serial": "KS0001", "crash_record": "0a"}]})");
}

TEST(SimulatedScenario, FormsThatDoNotHoldAreRefusedNamingWhatIsWrong) {
  struct Case {
    const char* scenario;
    const char* error;
  };
  // Each error is matched as a substring, so a case pins the path to the faulty element, such as
  // bridges[0].badges[0], without fixing the whole message. The two cases with 'gadgets' differ in
  // the number of unknown keys, which changes the wording from singular to plural.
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
  };
  for (const Case& c : cases) {
    try {
      Machine::check_scenario(Json::parse(c.scenario));
      // Reached only when check_scenario returns normally, so a scenario that is wrongly accepted
      // fails the test instead of passing unnoticed.
      ADD_FAILURE() << "accepted: " << c.scenario;
    } catch (const ScenarioError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error)) << c.scenario;
    }
  }
  // The counterpart to the refusals: a checker that rejected everything would pass the loop above
  // but fail here.
  EXPECT_NO_THROW(Machine::check_scenario(one_bridge()));
}

// One machine carries its state through the whole test, so the steps depend on their order: the
// later counts and refusals assume the earlier plugs, moves and unplugs.
TEST(SimulatedMachineCommands, PlugListMoveBadgesAndUnplugAnswerOneObjectEach) {
  Machine m;
  m.load(one_bridge());
  Json list = m.command({{"cmd", "list"}});
  ASSERT_TRUE(list["ok"].get<bool>()) << list.dump();
  ASSERT_EQ(list["devices"].size(), 3u) << list.dump();
  // A reference into list, valid only until list is assigned again further down; read the bridge's
  // fields before that.
  const Json& bridge = list["devices"][0];
  EXPECT_EQ(bridge["serial"], "BR0001");
  EXPECT_EQ(bridge["usb_instance_id"], "USB\\VID_1915&PID_520B\\BR0001");
  ASSERT_EQ(bridge["slots"].size(), 1u);
  EXPECT_EQ(bridge["slots"][0]["mac"], "C0:FF:EE:00:00:01");
  EXPECT_EQ(bridge["crash_record"], "c0ffee");
  EXPECT_EQ(bridge["settings"], "0102");
  EXPECT_EQ(list["devices"][1]["credentials"][0]["rp"], "example.test");
  // The scenario gave the one byte 0a. CBOR puts a header before a byte string, 0x40 plus the
  // length for short ones, so 0x40 + 1 = 0x41 and the record reads 410a.
  EXPECT_EQ(list["devices"][2]["crash_record"], "410a");  // the stored CBOR byte string

  Json in = m.command(Json::parse(
      R"({"cmd": "badge_in_range", "bridge": "BR0001", "badge": {"serial": "BG0002", "mac": "C0:FF:EE:00:00:02"}})"));
  EXPECT_TRUE(in["ok"].get<bool>()) << in.dump();
  // BG0001 from the scenario already holds a slot, so the second badge gets slot 2.
  EXPECT_EQ(in["slot"], 2);
  Json again = m.command(Json::parse(
      R"({"cmd": "badge_in_range", "bridge": "BR0001", "badge": {"serial": "BG0002", "mac": "C0:FF:EE:00:00:02"}})"));
  EXPECT_FALSE(again["ok"].get<bool>());
  EXPECT_THAT(again["error"].get<std::string>(), HasSubstr("in range of 'BR0001' already"));
  EXPECT_TRUE(m.command(Json::parse(R"({"cmd": "badge_out_of_range", "bridge": "BR0001", "badge": "BG0001"})"))["ok"]);
  list = m.command({{"cmd", "list"}});
  ASSERT_EQ(list["devices"][0]["slots"].size(), 1u);
  EXPECT_EQ(list["devices"][0]["slots"][0]["serial"], "BG0002");

  EXPECT_TRUE(m.command(Json::parse(R"({"cmd": "plug", "device": {"kind": "bridge", "serial": "BR0009", "generation": 1}})"))["ok"]);
  EXPECT_TRUE(m.command(Json::parse(R"({"cmd": "stall", "serial": "BR0009", "mode": "silent"})"))["ok"]);
  EXPECT_TRUE(m.command(Json::parse(R"({"cmd": "unplug", "serial": "BR0001"})"))["ok"]);
  list = m.command({{"cmd", "list"}});
  // Three loaded, one plugged and one unplugged leave 3 + 1 - 1 = 3. The new bridge comes first in
  // the list although it was plugged last.
  ASSERT_EQ(list["devices"].size(), 3u);
  EXPECT_EQ(list["devices"][0]["serial"], "BR0009");
  EXPECT_EQ(list["devices"][0]["stall"], "silent");

  struct Refused {
    const char* request;
    const char* error;
  };
  // These rely on the state reached above: BR0001 is gone, while BR0009 is plugged in and is of
  // generation 1, which takes no badges.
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
    // A refused command comes back as an object with ok false; an exception escaping from here
    // would fail the test.
    const Json answer = m.command(Json::parse(r.request));
    EXPECT_FALSE(answer["ok"].get<bool>()) << r.request;
    EXPECT_THAT(answer.value("error", ""), HasSubstr(r.error)) << r.request;
  }
}

// Connects to `path`, sends `text` and reads until `lines` answers arrived.
std::string talk(const std::string& path, const std::string& text, int lines) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; addr was zeroed, so the path stays
  // terminated even when it is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Bounds each recv to 5 seconds, so a missing answer ends the loop with the partial text instead
  // of hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (std::count(out.begin(), out.end(), '\n') < lines) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(SimulatedControlSocket, AMalformedOrOverlongLineIsAnsweredAndTheConnectionGoesOn) {
  // Resolves to talvenor::testing, not to GoogleTest's namespace, which is why the using
  // declaration above starts with a double colon.
  testing::TempDir dir("simctl");
  const std::string path = (dir.path() / "ctl").string();
  Machine m;
  m.load(one_bridge());
  m.serve_control(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 70 * 1024 = 71680 bytes, above the 65536 limit named in the expected error.
  const std::string overlong(70 * 1024, 'x');
  // All three lines go out in one send, so the answers also show that the reader splits them
  // itself and resumes after the overlong one. The last line ends in CRLF, which must be accepted
  // as well.
  const std::string out = talk(path, "{not json\n" + overlong + "\n{\"cmd\": \"list\"}\r\n", 3);
  const auto first = out.find('\n');
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(Json::parse(out.substr(0, first)), Json::parse(R"({"ok": false, "error": "malformed JSON line"})"));
  const auto second = out.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  EXPECT_THAT(out.substr(first + 1, second - first - 1), HasSubstr("longer than 65536 bytes"));
  // Parses everything after the second newline, so an extra fourth answer would make the parse
  // throw.
  const Json list = Json::parse(out.substr(second + 1));
  EXPECT_TRUE(list["ok"].get<bool>());
  EXPECT_EQ(list["devices"].size(), 3u);
  m.stop_control();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// What the process layers show once the machine is installed; in a fresh
// process, since installing seals the layers for the whole test program.
bool installed_machine_is_what_the_layers_show() {
  Machine m;
  m.load(one_bridge());
  bool ok = m.install();
  // Subscribed before the unplug below, so that its remove event has a listener.
  auto events = platform::process_usb_device_events("VID_1915", "usb_device");
  const auto nodes = platform::hid::process_backend().enumerate();
  ok = ok && nodes.size() == 3;
  const auto bridge_node = nodes.empty() ? std::nullopt : platform::process_device_tree().path_to_instance_id(nodes.front().path);
  ok = ok && bridge_node && *bridge_node == "HID\\VID_1915&PID_520B&MI_00\\BR0001_00";
  ok = ok && bridge_node && platform::process_device_tree().parent(*bridge_node).has_value();
  // Skipped when an earlier check failed; the wait below then has no unplug to report, and the
  // result stays false.
  ok = ok && m.command({{"cmd", "unplug"}, {"serial", "BR0001"}})["ok"].get<bool>();
  const auto e = events->wait(std::chrono::milliseconds(1000));
  ok = ok && e && e->action == "remove" && e->device_id == "USB\\VID_1915&PID_520B\\BR0001";
  ok = ok && platform::hid::process_backend().enumerate().size() == 2;
  ok = ok && !platform::process_device_tree().locate("USB\\VID_1915&PID_520B\\BR0001");
  ok = ok && !m.install();  // sealed by the reads
  return ok;
}

TEST(SimulatedMachineLayers, InstalledMachineIsWhatTheProcessLayersEnumerateAndAnnounce) {
  // The threadsafe style runs the test program afresh for the child, so layers touched by earlier
  // tests are not inherited as they would be by a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit ends the child at once with the result as its status, without running exit handlers or
  // static destructors.
  EXPECT_EXIT(std::_Exit(installed_machine_is_what_the_layers_show() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvenor::service::simulated
