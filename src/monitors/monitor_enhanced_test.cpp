#include "monitors/monitor_enhanced.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "platform/device_change.h"
#include "platform/pnp_devices_fake.h"
#include "monitors/monitor_usb.h"
#include "platform/std_streams.h"

namespace talvenor::monitors::monitor_enhanced {
namespace {

namespace logging = core::logging;
namespace cl = colored_logger;
using platform::pnp::FakePnpDevices;

class StdoutCapture {
 public:
  StdoutCapture() : old_(platform::std_stream(platform::StdStreamName::Stdout)) {
    platform::set_std_stream(platform::StdStreamName::Stdout, mem_);
  }
  ~StdoutCapture() { platform::set_std_stream(platform::StdStreamName::Stdout, old_); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = mem_->contents();
    std::size_t start = 0;
    for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(all.substr(start, nl - start));
    }
    return out;
  }

 private:
  std::shared_ptr<platform::TextStream> old_;
  std::shared_ptr<platform::MemoryTextStream> mem_ = std::make_shared<platform::MemoryTextStream>();
};

core::Clock::WallTime local_time(int h, int m, int s, int micros) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 14;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

// ------------------------------------------------------------ coloured log

TEST(EnhancedColoredLogger, OperationsFormPrefixesLevelsAndColours) {
  core::FakeClock clock;
  clock.set_now(local_time(14, 3, 7, 512999));
  logging::ScopedCapture cap(LOGGER_NAME);
  StdoutCapture out;
  ColoredLogger clog(module_logger(), true, true, clock);
  const std::string r(cl::RESET_ALL);

  clog.correlation_event("c", "USB004");
  clog.registry_event("r");
  clog.device_event("bad", "USB002", false);
  clog.state_change("s", "DEV1");
  clog.debug_event("d");

  const std::vector<std::string> expected = {
      std::string(cl::MAGENTA) + "[14:03:07.512] [USB004] CORR: c" + r,
      std::string(cl::YELLOW) + "[14:03:07.512] REG: r" + r,
      std::string(cl::RED) + "[14:03:07.512] [USB002] DEV: bad" + r,
      std::string(cl::BRIGHT) + std::string(cl::WHITE) + "[14:03:07.512] [DEV1] STATE: s" + r,
      std::string(cl::WHITE) + "[14:03:07.512] DEBUG: d" + r,
  };
  EXPECT_EQ(out.lines(), expected);
  const auto recs = cap.records();
  ASSERT_EQ(recs.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(recs[i].level, logging::INFO) << i;
  EXPECT_EQ(recs[4].level, logging::DEBUG);
  EXPECT_EQ(cap.messages(), expected);
}

TEST(EnhancedColoredLogger, PlainLinesAlwaysReachStdoutAndIdsAreMinted) {
  core::FakeClock clock;
  clock.set_now(local_time(23, 59, 59, 999999));
  logging::ScopedCapture cap(LOGGER_NAME);
  StdoutCapture out;
  ColoredLogger clog(module_logger(), false, false, clock);

  EXPECT_EQ(clog.usb_event("m"), "USB001");
  EXPECT_EQ(clog.usb_event("m", "X9"), "X9");
  EXPECT_EQ(clog.event_counter(), 1u);
  EXPECT_EQ(clog.usb_event("m", ""), "USB002");
  clog.debug_event("hidden");
  clog.correlation_event("c");
  const std::vector<std::string> expected = {
      "[23:59:59.999] [USB001] USB: m",
      "[23:59:59.999] [X9] USB: m",
      "[23:59:59.999] [USB002] USB: m",
      "[23:59:59.999] CORR: c",
  };
  EXPECT_EQ(out.lines(), expected);
  EXPECT_EQ(cap.messages(), expected);
  for (int i = 0; i < 997; ++i) clog.usb_event("m");
  EXPECT_EQ(clog.usb_event("m"), "USB1000");
}

TEST(EnhancedColoredLogger, ErrorDetailsOnlyWhenVerboseWithException) {
  const std::runtime_error boom("boom");
  struct Case {
    bool verbose;
    const std::exception* ex;
    std::size_t lines;
  };
  for (const Case c : {Case{false, &boom, 1}, Case{true, &boom, 3}, Case{true, nullptr, 1}}) {
    logging::ScopedCapture cap(LOGGER_NAME);
    StdoutCapture out;
    ColoredLogger clog(module_logger(), c.verbose, false);
    clog.error_event("failed", c.ex, "USB007");
    // The stack trace spans several output lines; the logger has one record per line.
    const auto lines = cap.messages();
    ASSERT_EQ(lines.size(), c.lines);
    EXPECT_EQ(out.lines().front(), lines.front());
    for (const auto& l : lines) EXPECT_NE(l.find("] [USB007] ERROR: "), std::string::npos) << l;
    for (const auto& rec : cap.records()) EXPECT_EQ(rec.level, logging::ERROR);
    if (c.lines == 3) {
      EXPECT_NE(lines[1].find("ERROR: Exception details: boom"), std::string::npos);
      EXPECT_NE(lines[2].find("ERROR: Stack trace: "), std::string::npos);
    }
  }
}

TEST(EnhancedColoredLogger, UnknownLevelPrintsButLogsNothing) {
  logging::ScopedCapture cap(LOGGER_NAME);
  StdoutCapture out;
  ColoredLogger clog(module_logger(), false, false);
  clog._log_colored("NOTICE", "hello", std::string(cl::CYAN), "P: ");
  ASSERT_EQ(out.lines().size(), 1u);
  EXPECT_NE(out.lines()[0].find("] P: hello"), std::string::npos);
  EXPECT_EQ(cap.records().size(), 0u);
}

// ------------------------------------------------------------ name parsers

const std::string kGuid = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Expected values were checked with python3 re (IGNORECASE) over the same names.
struct ParseCase {
  std::string name;
  std::optional<std::string> serial;
  std::optional<std::pair<std::string, std::string>> vid_pid;
  std::optional<std::string> instance_id;
};

TEST(EnhancedNameParsers, TableOfNames) {
  using P = std::pair<std::string, std::string>;
  const std::vector<ParseCase> cases = {
      {"\\\\?\\USB#VID_1915&PID_520B#0123456789AB#" + kGuid, "0123456789AB", P{"1915", "520B"}, "?"},
      {"\\\\?\\usb#vid_1915&pid_520b#0123456789ab#" + kGuid, "0123456789ab", P{"1915", "520b"}, "?"},
      // An "&" instance field; the VID/PID field with "&MI_00" matches no serial pattern.
      {"\\\\?\\HID#VID_1915&PID_520B&MI_00#7&2A&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", "7&2A&0&0000",
       P{"1915", "520B"}, "?"},
      // A twelve-digit field wins over an earlier "&" field.
      {"X#1&2#Y#ABCDEF012345#Z", "ABCDEF012345", std::nullopt, "Y"},
      // Thirteen digits: not pattern 1, but whole through pattern 3.
      {"A#0123456789ABC#B", "0123456789ABC", std::nullopt, "B"},
      // Backslash forms.
      {"USB\\VID_1915&PID_520B\\0123456789AB", std::nullopt, P{"1915", "520B"}, "0123456789AB"},
      {"USB\\VID_1915&PID_520B\\0123456789AB\\x", "0123456789AB", P{"1915", "520B"}, "0123456789AB"},
      {"a\\1&F\\b", "1&F", std::nullopt, "b"},
      // Fewer than three fields; exactly three.
      {"COM3", std::nullopt, std::nullopt, std::nullopt},
      {"a#b", std::nullopt, std::nullopt, std::nullopt},
      {"g#h#", std::nullopt, std::nullopt, ""},
      {"", std::nullopt, std::nullopt, std::nullopt},
      // A failed VID candidate before a good one; PID needs a digit.
      {"VID_12&XID_1 VID_AB&PID_CD", std::nullopt, P{"AB", "CD"}, std::nullopt},
      {"VID_12&PID_", std::nullopt, std::nullopt, std::nullopt},
      // Adjacent delimiters share a "#": "##" has an empty run, then "#AB#".
      {"##AB#", "AB", std::nullopt, "AB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_serial_from_path(c.name), c.serial) << c.name;
    EXPECT_EQ(extract_vid_pid(c.name), c.vid_pid) << c.name;
    EXPECT_EQ(extract_instance_id(c.name), c.instance_id) << c.name;
  }
}

TEST(EnhancedNameParsers, LongNamesScanInOnePass) {
  // A megabyte of near-misses: each candidate fails only at its end.
  std::string name;
  while (name.size() < (1u << 20)) name += "#0123456789ABG\\0123456789ABG";
  name += "VID_1";
  EXPECT_EQ(extract_serial_from_path(name), std::nullopt);
  EXPECT_EQ(extract_vid_pid(name), std::nullopt);
  name += "&PID_2";
  EXPECT_EQ(extract_vid_pid(name), (std::pair<std::string, std::string>{"1", "2"}));
}

// ------------------------------------------------------- composite devices

TEST(EnhancedCompositeDevices, WalksMakerKeysAndFiltersInstances) {
  FakePnpDevices pnp;
  pnp.add_instance("vid_1915&pid_520b", "0123456789ab", "USB", "USB Composite Device");
  pnp.add_instance("XVID_1915&PID_520C", "6&1&AABBCCDDEEFF", "USB", "Composite");
  pnp.add_instance("VID_1915&PID_520B", "NOCLASS", std::nullopt, "USB Composite Device");
  pnp.add_instance("VID_1915&PID_520B", "111111111111", "usb", "USB Composite Device");
  pnp.add_instance("VID_1915&PID_520B", "222222222222", "USB", "usb composite device");
  pnp.add_instance("VID_1915&PID_520B", "333333333333", "USB", "");
  pnp.add_instance("VID_1915&PID_520B", "ABCDEG", "USB", "USB Composite Device");
  pnp.add_instance("VID_046D&PID_C52B", "444444444444", "USB", "USB Composite Device");
  logging::ScopedCapture cap(LOGGER_NAME);
  const auto map = get_composite_devices_by_serial(pnp);
  const std::map<std::string, std::string> expected = {
      {"0123456789ab", "USB\\vid_1915&pid_520b\\0123456789ab"},
      {"AABBCCDDEEFF", "USB\\XVID_1915&PID_520C\\6&1&AABBCCDDEEFF"},
  };
  EXPECT_EQ(map, expected);
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST(EnhancedCompositeDevices, LaterDuplicateWinsAndFailuresAreLogged) {
  FakePnpDevices pnp;
  pnp.add_instance("VID_1915&PID_0001", "1&AB", "USB", "USB Composite Device");
  pnp.add_instance("VID_1915&PID_0002", "2&AB", "USB", "USB Composite Device");
  pnp.add_instance("VID_1915&PID_0002", "BROKEN1", "USB", "USB Composite Device");
  pnp.fail_instance("VID_1915&PID_0002", "BROKEN1", platform::pnp::ERROR_ACCESS_DENIED);
  pnp.add_instance("VID_1915&PID_0002", "3&CD", "USB", "USB Composite Device");
  pnp.add_instance("VID_1915&PID_0003", "4&EF", "USB", "USB Composite Device");
  pnp.fail_vid_pid_key("VID_1915&PID_0003", platform::pnp::ERROR_ACCESS_DENIED);
  logging::ScopedCapture cap(LOGGER_NAME);
  const auto map = get_composite_devices_by_serial(pnp);
  const std::map<std::string, std::string> expected = {
      {"AB", "USB\\VID_1915&PID_0002\\2&AB"},
      {"CD", "USB\\VID_1915&PID_0002\\3&CD"},
  };
  EXPECT_EQ(map, expected);
  const std::string denied = platform::pnp::win_error_text(platform::pnp::ERROR_ACCESS_DENIED);
  EXPECT_EQ(cap.handler().messages_at(logging::DEBUG),
            (std::vector<std::string>{"Error processing serial key: " + denied,
                                      "Error processing VID/PID key: " + denied}));

  FakePnpDevices closed;
  closed.add_instance("VID_1915&PID_0001", "1&AB", "USB", "USB Composite Device");
  closed.fail_usb_key(platform::pnp::ERROR_FILE_NOT_FOUND);
  cap.clear();
  EXPECT_TRUE(get_composite_devices_by_serial(closed).empty());
  EXPECT_EQ(cap.handler().messages_at(logging::ERROR),
            (std::vector<std::string>{"Error accessing registry: " +
                                      platform::pnp::win_error_text(platform::pnp::ERROR_FILE_NOT_FOUND)}));
}

// --------------------------------------------------------- instance lookup

// Counts the Enum walks.
class CountingPnp final : public platform::pnp::PnpDevices {
 public:
  FakePnpDevices inner;
  int walks = 0;
  platform::pnp::QueryOutput usb_class_query() override { return inner.usb_class_query(); }
  std::vector<std::string> usb_keys() override {
    ++walks;
    return inner.usb_keys();
  }
  std::vector<std::string> instance_keys(const std::string& k) override { return inner.instance_keys(k); }
  std::optional<std::string> value(const std::string& k, const std::string& i, const std::string& v) override {
    return inner.value(k, i, v);
  }
};

TEST(EnhancedInstanceLookup, ConnectionTypes) {
  CountingPnp pnp;
  pnp.inner.add_instance("VID_1915&PID_520B", "0123456789AB", "USB", "USB Composite Device");
  const std::string direct = "\\\\?\\USB#VID_1915&PID_520B#0123456789AB#" + kGuid;
  const Json d = get_usb_instance_path_from_event(direct, pnp);
  EXPECT_EQ(d.dump(), Json({{"device_path", direct},
                            {"serial", "0123456789AB"},
                            {"vid_pid", {"1915", "520B"}},
                            {"instance_id", "?"},
                            {"usb_instance_path", "USB\\VID_1915&PID_520B\\0123456789AB"},
                            {"connection_type", "USB_DIRECT"}})
                          .dump());
  EXPECT_EQ(pnp.walks, 1);

  // Another letter case is not the same serial.
  const Json b = get_usb_instance_path_from_event("\\\\?\\USB#VID_1915&PID_520B#0123456789ab#" + kGuid, pnp);
  EXPECT_EQ(b["connection_type"], "BLE_BRIDGE");
  EXPECT_TRUE(b["usb_instance_path"].is_null());
  EXPECT_EQ(pnp.walks, 2);

  // No serial: the registry is not read.
  const Json u = get_usb_instance_path_from_event("USB\\VID_1915&PID_520B\\0123456789AB", pnp);
  EXPECT_EQ(u["connection_type"], "UNKNOWN");
  EXPECT_TRUE(u["serial"].is_null());
  EXPECT_EQ(u["instance_id"], "0123456789AB");
  EXPECT_EQ(pnp.walks, 2);

  const Json e = get_usb_instance_path_from_event("", pnp);
  EXPECT_EQ(e.dump(), R"({"device_path":"","serial":null,"vid_pid":null,"instance_id":null,)"
                      R"("usb_instance_path":null,"connection_type":"UNKNOWN"})");

  // An unreadable Enum key leaves a parsed serial as a bridge device.
  pnp.inner.fail_usb_key(platform::pnp::ERROR_ACCESS_DENIED);
  logging::ScopedCapture cap(LOGGER_NAME);
  EXPECT_EQ(get_usb_instance_path_from_event(direct, pnp)["connection_type"], "BLE_BRIDGE");
}

TEST(EnhancedInstanceLookup, InterpretLparamExtendsNamedBroadcasts) {
  FakePnpDevices pnp;
  pnp.add_instance("VID_1915&PID_520B", "0123456789AB", "USB", "USB Composite Device");
  core::FakeClock clock;
  clock.set_time(1781234567.25);
  const std::string name = "\\\\?\\USB#VID_1915&PID_520B#0123456789AB#" + kGuid;
  const auto rec = platform::device_change::interface_broadcast(name);
  const Json j = enhanced_interpret_lparam({rec.data(), rec.size()}, pnp, clock);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"devicetype", "name", "classguid", "device_path", "serial", "vid_pid",
                                            "instance_id", "usb_instance_path", "connection_type",
                                            "event_timestamp"}));
  EXPECT_EQ(j["connection_type"], "USB_DIRECT");
  EXPECT_DOUBLE_EQ(j["event_timestamp"].get<double>(), 1781234567.25);

  // A null lParam, a volume broadcast and an empty name come back as decoded.
  EXPECT_EQ(enhanced_interpret_lparam({}, pnp, clock), Json::object());
  std::vector<std::uint8_t> volume(18, 0);
  volume[0] = 18;
  volume[4] = 2;
  const Json v = enhanced_interpret_lparam({volume.data(), volume.size()}, pnp, clock);
  EXPECT_EQ(v.dump(), interpret_lparam({volume.data(), volume.size()}).dump());
  EXPECT_FALSE(v.contains("event_timestamp"));
  const auto empty = platform::device_change::interface_broadcast("");
  const Json en = enhanced_interpret_lparam({empty.data(), empty.size()}, pnp, clock);
  EXPECT_FALSE(en.contains("device_path"));
  EXPECT_FALSE(en.contains("event_timestamp"));
}

// ------------------------------------------------------------ matching

TEST(EnhancedMatching, MatchUsbToCtap) {
  const Json ctap = Json::parse(R"([{"device_id": ""}, {"name": "no id"},
      {"device_id": "XABC123Y", "n": 1}, {"device_id": "abc123", "n": 2}, {"device_id": "7&2A", "n": 3}])");
  struct Case {
    const char* usb;
    std::optional<int> n;  // which record matches
  };
  const std::vector<Case> cases = {
      {R"({"serial": "", "device_path": ""})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"serial": null, "device_path": null})", std::nullopt},
      // Containment in an earlier record wins over a later equal id.
      {R"({"serial": "ABC123"})", 1},
      {R"({"serial": "xabc123y"})", 1},
      // The id inside the path, no serial.
      {R"({"device_path": "\\\\?\\hid#vid_1915&pid_520b&mi_00#7&2a&0#{x}"})", 3},
      {R"({"serial": "ZZZ", "device_path": "nothing"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json usb = Json::parse(c.usb);
    const Json* m = match_usb_to_ctap(usb, ctap);
    if (!c.n) {
      EXPECT_EQ(m, nullptr) << c.usb;
    } else {
      ASSERT_NE(m, nullptr) << c.usb;
      EXPECT_EQ((*m)["n"], *c.n) << c.usb;
      EXPECT_EQ(m, &ctap[static_cast<std::size_t>(*c.n + 1)]) << "the record itself, not a copy";
    }
  }
  EXPECT_EQ(match_usb_to_ctap(Json{{"serial", "A"}}, Json::array()), nullptr);
}

TEST(EnhancedMatching, DevicesMatchIsEqualityOnly) {
  struct Case {
    const char* serial;
    const char* id;
    bool match;
  };
  for (const Case c : {Case{"abc123", "ABC123", true}, Case{"ABC", "XABCY", false}, Case{"", "", false},
                       Case{"A", "", false}, Case{"", "A", false}, Case{"stra\u00dfe", "STRASSE", true}}) {
    const Json usb = Json::parse(std::string(R"({"serial": ")") + c.serial + "\"}");
    const Json ctap = Json::parse(std::string(R"({"device_id": ")") + c.id + "\"}");
    EXPECT_EQ(devices_match(usb, ctap), c.match) << c.serial << " / " << c.id;
  }
  EXPECT_FALSE(devices_match(Json::object(), Json{{"device_id", "A"}}));
}

// ------------------------------------------------------------ monitor state

TEST(EnhancedMonitorState, ConstructorDefaultsAndLines) {
  {
    logging::ScopedCapture cap(LOGGER_NAME);
    StdoutCapture out;
    EnhancedDeviceMonitor m(nullptr, 10.0, false, false);
    EXPECT_FALSE(m.event_handler);
    EXPECT_FALSE(m.exit_flag.load());
    EXPECT_FALSE(m.class_atom);
    EXPECT_FALSE(m.hwnd);
    EXPECT_EQ(m.registered, 0u);
    EXPECT_TRUE(m.connected_devices.empty());
    EXPECT_TRUE(m.pending_usb_events.empty());
    EXPECT_EQ(m.last_poll_time, 0);
    EXPECT_EQ(m.last_device_arrival_time, 0);
    EXPECT_EQ(to_seconds(m.polling_interval), 10.0);
    EXPECT_EQ(m.device_correlation_timeout, 5.0);
    EXPECT_EQ(m.device_arrival_quiet_period, 10.0);
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] STATE: EnhancedDeviceMonitor initialized - polling_interval=10.0s, verbose=False"))
        << lines[0];
  }
  {
    logging::ScopedCapture cap(LOGGER_NAME);
    StdoutCapture out;
    EnhancedDeviceMonitor m([](const Json&, const Json&) {}, std::int64_t{30}, true, false);
    EXPECT_TRUE(m.event_handler);
    const auto lines = out.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("polling_interval=30s, verbose=True")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] DEBUG: Device arrival quiet period: 10.0s")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("] DEBUG: Device correlation timeout: 5.0s")) << lines[2];
    EXPECT_EQ(seconds_text(0.5), "0.5");
  }
}

}  // namespace
}  // namespace talvenor::monitors::monitor_enhanced
