/*
 * Exercises the host's logging set-up, service registration, command-line dispatch and
 * device-manager wiring. The logging tests install a real sink whose lines land in an in-memory
 * store, emit events through structlog loggers, then check the rendered text. The entry tests fill
 * the process-wide factory table and run orchestrators built on fakes, so both fixtures undo
 * global state when they end. The device test keeps the host's own enumeration and replaces just
 * the HID bus, smart-card service and clock beneath it. A logger stays with the sink of its first
 * event, so the logging tests depend on the order of set-up and first use.
 */
#include "durer_v2/host/durer_v2_entry.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_mgmt_v2.h"
#include "core/cbor.h"
#include "core/clock_fake.h"
#include "core/logging.h"
#include "core/logging_fake.h"
#include "core/process.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/simulated/hid_debug_fake.h"
#include "platform/hid_fake.h"
#include "platform/processes_fake.h"
#include "platform/smartcard_fake.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

namespace structlog = core::structlog;
using structlog::Value;

// Lines a sink wrote, and the set-up undone afterwards.
class SinkTest : public ::testing::Test {
 protected:
  // The sink and the bound context are process-wide, so a value such as "request" would otherwise
  // show up in the lines of later tests. This body runs before the members go, so root_guard
  // restores the root logger after the sink is gone.
  ~SinkTest() override {
    structlog::install_sink(nullptr);
    structlog::clear_contextvars();
  }
  // Builds options that send rendered lines to the store; `tty` stands in for the terminal check
  // and so picks the renderer: true gives console lines, false gives JSON.
  LoggingOptions capture(bool tty) {
    LoggingOptions o;
    // Loggers keep the sink of their first use beyond this test: the writer
    // owns what it writes to.
    o.writer = [store = store](std::string_view line) {
      // Two captures in one test make two sinks, each with a lock of its own, over this one store;
      // the store's lock is what orders their writes and the reads in taken().
      std::lock_guard lock(store->mu);
      store->lines.emplace_back(line);
    };
    o.stderr_tty = [tty] { return tty; };
    return o;
  }
  // Returns a copy and leaves the store as it is, so lines add up over a test and a second call
  // returns the earlier ones again.
  std::vector<std::string> taken() {
    std::lock_guard lock(store->mu);
    return store->lines;
  }
  // Keeps the root logger's handlers as they were.
  struct RootGuard {
    // Takes the snapshot while the fixture is built, before the test body can clear handlers or
    // let setup_logging add one.
    RootGuard() : handlers(core::logging::root_logger().handlers()), level(core::logging::root_logger().level()) {}
    ~RootGuard() {
      auto& root = core::logging::root_logger();
      // Clearing first drops whatever the test installed and keeps the saved handlers from being
      // added twice.
      root.clear_handlers();
      for (auto& h : handlers) root.add_handler(h);
      root.set_level(level);
    }
    std::vector<core::logging::HandlerPtr> handlers;
    int level;
  } root_guard;
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> store = std::make_shared<Lines>();
};

// "notset" is a known name with threshold 0, not a fallback. Names are matched whole: "DEBUG "
// with its trailing space matches nothing and gives 20, as the empty string does.
TEST(LevelThreshold, NamesAnyCaseElseInfo) {
  const std::pair<const char*, int> cases[] = {{"CRITICAL", 50}, {"fatal", 50}, {"Error", 40}, {"warn", 30},
                                               {"WARNING", 30},  {"info", 20},  {"Debug", 10}, {"notset", 0},
                                               {"verbose", 20},  {"", 20},      {"DEBUG ", 20}};
  for (const auto& [name, value] : cases) EXPECT_EQ(level_threshold(name), value) << name;
}

TEST_F(SinkTest, JsonLineHasContextBoundCallKeysThenEventLevelTimestamp) {
  // setup_logging adds its standard-error handler just when the root logger has none, so the
  // single handler expected below needs an empty start.
  core::logging::root_logger().clear_handlers();
  setup_logging("info", capture(false));
  structlog::bind_contextvars({{"request", "r1"}});
  auto log = structlog::get_logger("durer_v2.test", {{"service", "orchestrator"}, {"module", "m"}});
  log.debug("below_threshold");
  // The call's "service" replaces the bound "orchestrator" but keeps the bound key's place, ahead
  // of "module"; the new key "n" goes after the bound ones. The debug event above has level 10,
  // under the threshold of 20, and leaves no line.
  log.warning("service_unavailable", {{"service", "bridge_settings"}, {"n", 3}});
  auto l = taken();
  ASSERT_EQ(l.size(), 1u);
  const std::string prefix =
      "{\"request\": \"r1\", \"service\": \"bridge_settings\", \"module\": \"m\", \"n\": 3, "
      "\"event\": \"service_unavailable\", \"level\": \"warning\", \"timestamp\": \"";
  // The timestamp differs on each run, so the line is compared up to its opening quote, and after
  // that just the closing Z is checked.
  ASSERT_EQ(l[0].substr(0, prefix.size()), prefix) << l[0];
  EXPECT_EQ(l[0].substr(l[0].size() - 3), "Z\"}");
  // The conventional logging got its em-dash handler at the threshold.
  auto& root = core::logging::root_logger();
  ASSERT_EQ(root.handlers().size(), 1u);
  EXPECT_EQ(root.handlers()[0]->formatter()->fmt(), CONVENTIONAL_FORMAT);
  EXPECT_EQ(root.level(), 20);
}

TEST_F(SinkTest, JsonLinesMatchPythonJsonDumpsByteForByte) {
  if (!core::find_program("python3")) GTEST_SKIP() << "no python3";
  setup_logging("DEBUG", capture(false));
  auto log = structlog::get_logger("durer_v2.test", {{"service", "x"}});
  // Covers what JSON writers differ on: characters outside ASCII, one of them beyond the 16-bit
  // range, quotes, backslash, control characters, a fraction, null, an empty object, and a call
  // key that repeats a bound one.
  log.info("evt", {{"text", "caf\u00e9 \U0001F600 \"q\" \\ \n\t\x01"},
                   {"nested", Value{{"a", Value::array({1, 2.5, nullptr, true})}, {"b", Value::object()}}},
                   {"service", "again"}});
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    log.exception("failed", {{"k", -7}});
  }
  const auto l = taken();
  ASSERT_EQ(l.size(), 2u);
  // python3 parses each line and writes it again with json.dumps.
  const std::string program =
      "import sys, json, datetime\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    d = json.loads(line)\n"
      "    datetime.datetime.fromisoformat(d['timestamp'].replace('Z', '+00:00'))\n"
      "    print(json.dumps(d))\n";
  core::ProcessOptions o;
  o.input = l[0] + "\n" + l[1] + "\n";
  // Keeps the interpreter's error text out of `output`, which is compared byte for byte, and
  // available for the failure message.
  o.separate_error = true;
  auto r = core::run_process({"python3", "-c", program}, o);
  ASSERT_TRUE(r.ok()) << r.error_output;
  // Parsing and dumping again gives the same bytes just when spacing, escapes, number forms and
  // key order already match json.dumps.
  EXPECT_EQ(r.output, l[0] + "\n" + l[1] + "\n");
  EXPECT_NE(l[1].find("\"k\": -7, \"exc_info\": true, \"event\": \"failed\", \"level\": \"error\""),
            std::string::npos)
      << l[1];
}

// The JSON line keeps the reason of an error logged with its exception: the
// type and text in a key of their own, "exc_info" true beside it; a line with
// no exception being handled has no such key.
TEST_F(SinkTest, JsonLineKeepsTheExceptionsTypeAndText) {
  setup_logging("INFO", capture(false));
  auto log = structlog::get_logger("durer_v2.test", {{"service", "crash_harvester"}});
  try {
    // The quotes and the line break must be escaped to keep the event on one JSON line; parsing it
    // below has to give the text back unchanged.
    throw std::runtime_error("Expected CBOR_RESPONSE (122), got 120 \"x\"\nnext");
  } catch (...) {
    log.exception("crash_harvest_failed", {{"serial", "BR0001"}});
  }
  try {
    // An empty text still yields the type and separator, "std::out_of_range: ", so the key is
    // present even when the exception says nothing.
    throw std::out_of_range("");
  } catch (...) {
    log.log_exception(core::logging::WARNING, "skipped");
  }
  log.error("no_exception", {{"exc_info", true}});  // a key passed, nothing being handled
  const auto l = taken();
  ASSERT_EQ(l.size(), 3u);
  struct Want {
    const char* event;
    const char* exception;  // null: no key
  };
  const Want want[] = {{"crash_harvest_failed", "std::runtime_error: Expected CBOR_RESPONSE (122), got 120 \"x\"\nnext"},
                       {"skipped", "std::out_of_range: "},
                       {"no_exception", nullptr}};
  for (std::size_t i = 0; i < l.size(); ++i) {
    SCOPED_TRACE(l[i]);
    const auto doc = Value::parse(l[i]);
    EXPECT_EQ(doc["event"], want[i].event);
    EXPECT_EQ(doc["exc_info"], true);
    if (want[i].exception) {
      EXPECT_EQ(doc.value(std::string(JSON_EXCEPTION_KEY), ""), want[i].exception);
    } else {
      EXPECT_FALSE(doc.contains(JSON_EXCEPTION_KEY));
    }
  }
}

TEST_F(SinkTest, ConsoleRendererWhenStandardErrorIsATerminal) {
  setup_logging("INFO", capture(true));
  auto log = structlog::get_logger("durer_v2.test", {{"service", "orchestrator"}});
  try {
    throw std::logic_error("bad state");
  } catch (...) {
    log.exception("service_start_error", {{"attempt", 2}});
  }
  const auto l = taken();
  ASSERT_EQ(l.size(), 1u);
  // The level name is padded to nine characters: "error" gets four spaces here, "info" five in the
  // early-logging test.
  EXPECT_NE(l[0].find("[error    ] service_start_error"), std::string::npos) << l[0];
  EXPECT_NE(l[0].find(" service=orchestrator attempt=2 exc_info=true"), std::string::npos) << l[0];
  // The console form puts the exception on a line of its own after the keys, within the same
  // write, which is why the store holds one entry.
  EXPECT_NE(l[0].find("\nstd::logic_error: bad state"), std::string::npos) << l[0];
}

TEST_F(SinkTest, ExistingRootHandlerIsLeftAsItWas) {
  auto& root = core::logging::root_logger();
  root.clear_handlers();
  auto mine = std::make_shared<core::logging::CaptureHandler>();
  root.add_handler(mine);
  // Differs from the DEBUG passed below, so a set-up that touched the level despite the existing
  // handler would be noticed.
  root.set_level(core::logging::ERROR);
  setup_logging("DEBUG", capture(false));
  EXPECT_EQ(root.handlers(), (std::vector<core::logging::HandlerPtr>{mine}));
  EXPECT_EQ(root.level(), core::logging::ERROR);
}

// Before the set-up, lines take the form the set-up will choose: JSON lines
// from the first one when standard error is no terminal.
TEST_F(SinkTest, EarlyLinesTakeTheFormOfTheLaterOnes) {
  static int run = 0;  // a logger keeps its first sink: a fresh one per run
  ++run;
  for (const bool tty : {false, true}) {
    SCOPED_TRACE(tty);
    // Both passes write to the same store, so the second one counts from the line the first left
    // there.
    const std::size_t before = taken().size();
    // The logger is obtained before the sink is installed, which works because it takes its sink
    // at its first event, not here. The suffix gives each pass a logger that has not been used
    // yet.
    auto early = structlog::get_logger("durer_v2.early_" + std::to_string(run) + (tty ? "_tty" : "_json"));
    setup_early_logging(capture(tty));
    early.info("data_dir_dacl_enforced");
    const auto l = taken();
    ASSERT_EQ(l.size(), before + 1);
    if (tty) {
      EXPECT_NE(l.back().find("[info     ] data_dir_dacl_enforced"), std::string::npos) << l.back();
    } else {
      EXPECT_EQ(Value::parse(l.back())["event"], "data_dir_dacl_enforced") << l.back();
    }
  }
}

TEST_F(SinkTest, LoggerKeepsTheSinkOfItsFirstUse) {
  auto early = structlog::get_logger("durer_v2.early");
  setup_early_logging(capture(true));
  early.debug("config_loaded");  // first use: the early console sink, every level
  setup_logging("WARNING", capture(false));
  // Passes although the threshold is now WARNING, because this logger stays with the early sink,
  // which takes every level.
  early.debug("still_early");
  auto late = structlog::get_logger("durer_v2.late");
  late.info("filtered");
  late.error("kept");
  const auto l = taken();
  // The three lines are "config_loaded", "still_early" and "kept"; "filtered" is level 20, below
  // the later sink's 30.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_NE(l[0].find("[debug    ] config_loaded"), std::string::npos) << l[0];
  EXPECT_NE(l[1].find("still_early"), std::string::npos);
  EXPECT_EQ(l[2].front(), '{');
  // Events of a sink never reach core/logging's handlers.
  core::logging::ScopedCapture cap("durer_v2.late");
  late.error("again");
  EXPECT_EQ(cap.records().size(), 0u);
}

// ---------------------------------------------------------------- registration and entry

class FixedService : public Service {
 public:
  // Does nothing, so registration and a full run of the orchestrator can be tested without threads
  // or devices of a service.
  void start(const ServiceContext&) override {}
  void stop() override {}
};

// Supplies orchestrators whose database lies in a scratch folder and whose device manager runs on
// fakes. The callbacks from options() capture the fixture, so an orchestrator made with them must
// not outlive the test.
class EntryTest : public ::testing::Test {
 protected:
  // The factory slots are shared by the whole process; a factory left behind would be registered
  // by the next test that calls main.
  ~EntryTest() override { clear_service_factories(); }
  OrchestratorOptions options() {
    OrchestratorOptions o;
    o.load_config = [this] {
      Config c;
      c.db_dir = dir.path().string();
      return c;
    };
    o.make_device_manager = [this](devices::EventBus& bus) {
      devices::DeviceManagerOptions m;
      m.clock = &mgr_clock;
      m.sleeper = &mgr_sleeper;
      m.processes = std::make_shared<platform::FakeProcesses>();
      m.window_available = [] { return false; };
      m.forget = [](const std::string&) {};
      return std::make_shared<devices::DeviceManager>(bus, m);
    };
    o.listen_signals = false;
    return o;
  }
  testing::TempDir dir{"durer-v2-entry"};
  core::FakeClock mgr_clock;
  // Refers to mgr_clock, so it has to stay declared after it.
  core::FakeSleeper mgr_sleeper{mgr_clock};
  core::logging::ScopedCapture cap{MAIN_LOGGER};
};

TEST_F(EntryTest, RegistersFilledRowsInTableOrderAndWarnsForTheOthers) {
  for (const auto& name : service_names()) {
    // Leaves one row of each failing kind: "bridge_settings" keeps an empty slot, and "named_pipe"
    // gets a factory that throws.
    if (name != "bridge_settings" && name != "named_pipe")
      set_service_factory(name, [] { return std::make_shared<FixedService>(); });
  }
  set_service_factory("named_pipe", []() -> std::shared_ptr<Service> { throw std::runtime_error("no pipe"); });
  Orchestrator orch(options());
  _register_services(orch);
  std::vector<std::string> expected;
  for (const auto& name : service_names())
    if (name != "bridge_settings" && name != "named_pipe") expected.push_back(name);
  EXPECT_EQ(orch.service_names(), expected);
  // Each warning carries its reason, as every renderer writes it.
  std::vector<std::string> unavailable;
  for (auto& r : cap.records()) {
    if (r.event != "service_unavailable") continue;
    EXPECT_EQ(r.level, core::logging::WARNING);
    std::string service;
    for (auto& [k, v] : r.fields)
      if (k == "service") service = v.get<std::string>();
    unavailable.push_back(service + ": " + r.exc_type + ": " + r.exc_message);
  }
  // The warnings come in table order too. An empty slot is reported with a runtime_error naming
  // the service, a throwing factory with its own exception.
  EXPECT_EQ(unavailable,
            (std::vector<std::string>{"bridge_settings: std::runtime_error: the bridge_settings service is not part of "
                                      "this build",
                                      "named_pipe: std::runtime_error: no pipe"}));
  // The name is checked even when the factory passed is empty.
  EXPECT_THROW(set_service_factory("no_such_row", {}), std::invalid_argument);
}

TEST_F(EntryTest, ArgumentFormsChooseWindowOrOrchestrator) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;                  // "enrollment", "settings" or "orchestrator"
    std::vector<std::string> forward;
  };
  // The enrollment switch wins even when it comes second, and just the chosen switch is removed,
  // at each place it occurs: "--settings" is forwarded in the first row, and "x" alone in the
  // second. Switches match whole arguments, so "--settings=1" starts the orchestrator.
  const Case cases[] = {
      {{"--settings", "--show-enrollment"}, "enrollment", {"--settings"}},
      {{"--show-enrollment", "x", "--show-enrollment"}, "enrollment", {"x"}},
      {{"--settings", "a"}, "settings", {"a"}},
      {{"--settings=1"}, "orchestrator", {}},
      {{}, "orchestrator", {}},
      {{"debug", "--unknown"}, "orchestrator", {}},
  };
  for (const auto& c : cases) {
    std::string ran;
    std::vector<std::string> forward;
    MainOptions m;
    m.enrollment_window = [&](const std::vector<std::string>& f) {
      ran = "enrollment";
      forward = f;
      // 7 and 8 differ from each other and from the orchestrator's 0, so the status check shows
      // that main returns the window's own result.
      return 7;
    };
    m.settings_window = [&](const std::vector<std::string>& f) {
      ran = "settings";
      forward = f;
      return 8;
    };
    m.make_orchestrator = [&] {
      ran = "orchestrator";
      auto orch = std::make_unique<Orchestrator>(options());
      orch->stop();  // run() starts everything and shuts down at once
      return orch;
    };
    const int status = main(c.args, m);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(forward, c.forward);
    EXPECT_EQ(status, c.ran == "enrollment" ? 7 : c.ran == "settings" ? 8 : 0);
  }
}

// The host's own device manager over devices on the virtual HID bus: only the
// hardware boundary is replaced, the enumeration is the one the host builds.
TEST(HostDeviceManager, ScanFindsTheBridgeAndTheKeyOnTheBus) {
  namespace cbor = core::cbor;
  // Declared before the devices, the protocol and the channel that refer to it, so that it is
  // destroyed after them.
  platform::hid::VirtualHidBus hid;
  devices::HidDebugFake bridge(hid);  // answers the management channel too: no routes
  bridge.set_device_info(cbor::encode(cbor::Value(cbor::Map{{cbor::Value(1), cbor::Value("BR0001")}})));
  testing::KeyStorageDevice key(hid, testing::KeyStorageDevice::Options{.serial = "KS0001"});
  devices::DeviceProtocol protocol;
  protocol.DebugConnection = [](std::shared_ptr<devices::DebugHidDevice> d) {
    return std::make_shared<devices::DebugConnection>(std::move(d));
  };
  // Both listings read the same virtual bus, so the scan itself has to tell the bridge from the
  // key.
  protocol.hid_list_devices = [&] { return devices::list_devices(hid); };
  protocol.CofferonDevice = [&] { return devices::CofferonDevice::Listing(devices::fido_hid_diag::list_devices(hid)); };
  platform::smartcard::FakeSmartCard pcsc;
  core::FakeClock clock;
  core::FakeSleeper sleeper{clock};
  bridge::MgmtChannel channel{{.backend = &hid, .clock = &clock, .sleeper = &sleeper}};

  const OrchestratorOptions o =
      host_orchestrator_options({.protocol = &protocol, .smartcard = &pcsc, .mgmt = &channel});
  ASSERT_TRUE(o.make_device_manager) << "the host's device manager is built without an enumeration";
  devices::EventBus bus(1);
  {
    // The inner scope releases the manager before the channel and the event bus it was built over
    // are shut down.
    std::shared_ptr<devices::DeviceManager> manager = o.make_device_manager(bus);
    // Called directly, so the scan has finished when the device list is read on the next lines.
    manager->_scan_devices();
    std::vector<std::string> found;
    for (const auto& d : manager->devices())
      found.push_back(d->serial + " " + std::string(devices::to_string(d->device_type)));
    // Sorting makes the comparison independent of the order of discovery; comparing the whole list
    // also catches a device listed twice.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"BR0001 BRIDGE", "KS0001 BADGE"})) << ::testing::PrintToString(found);
    EXPECT_EQ(manager->bridges().size(), 1u);
    manager->_close_persistent_conns();
  }
  channel.shutdown();
  bus.shutdown(true);
}

// Default options hold no window, so main reports status 2 instead of falling back to the
// orchestrator.
TEST_F(EntryTest, MissingWindowEndsWithStatusTwo) { EXPECT_EQ(main({"--settings"}, MainOptions{}), 2); }

}  // namespace
}  // namespace talvenor::durer_v2
