/*
 * Exercises the crash harvester against simulated key-storage and bridge devices, a real event
 * bus, a SQLite file and a loopback crash host. Most tests store a record on a device, call
 * _check_device directly and then look at four places: the requests the host saw, the database
 * row, the captured log events and whether the device still holds its record. The service-life
 * tests go through start and stop instead, driving the scan with a fake clock or the harvest with
 * a published event. A service that was never started has no context, so tests that depend on the
 * configuration, the manager or bus events call start first.
 */
#include "durer_v2/devices/crash_harvester.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock_fake.h"
#include "core/logging_fake.h"
#include "devices/upkeep/crash_harvester.h"
#include "devices/manager/device_manager.h"
#include "devices/manager/event_bus.h"
#include "devices/simulated/hid_debug_fake.h"
#include "durer_v2/cloud/db_session.h"
#include "events/models.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::durer_v2 {
namespace {

namespace dv = talvenor::devices;
using core::cbor::Value;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::KeyStorageDevice;

constexpr const char* kSerial = "A1B2C3D4E5F6";

// Enumeration whose result a test can replace while it runs. The manager sees a new list only at
// its next _scan_devices, so set() alone changes nothing in devices(). The mutex lets set() and an
// enumeration come from different threads.
class FixedDevices final : public dv::Enumeration {
 public:
  explicit FixedDevices(std::vector<dv::DevicePtr> d) : devices_(std::move(d)) {}
  std::vector<dv::DevicePtr> _enumerate_devices(dv::DeviceManager&) override {
    std::lock_guard l(mu_);
    return devices_;
  }
  std::vector<dv::DevicePtr> _attach_cached_badge_settings(std::vector<dv::DevicePtr> d) override { return d; }
  void _set_bridge_computer_name(const dv::TalvenorDevice&) override {}
  void set(std::vector<dv::DevicePtr> d) {
    std::lock_guard l(mu_);
    devices_ = std::move(d);
  }

 private:
  std::mutex mu_;
  std::vector<dv::DevicePtr> devices_;
};

// Builds the record that the manager would list. The crash flag is only what the listing claims;
// the record itself lives on the simulated device and is set separately.
dv::DevicePtr badge(const std::string& serial, bool crash = true,
                    dv::DeviceType type = dv::DeviceType::BADGE) {
  return std::make_shared<const dv::TalvenorDevice>(
      dv::TalvenorDevice{.serial = serial, .device_type = type, .crash_available = crash});
}

// Event names in the order logged. Comparing the whole vector also proves that nothing else was
// logged.
std::vector<std::string> names(const core::logging::ScopedCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) out.push_back(r.event);
  return out;
}
int count(const core::logging::ScopedCapture& cap, std::string_view event) {
  int n = 0;
  for (const auto& r : cap.records()) n += r.event == event;
  return n;
}
// The returned pointer points into keep, so keep must outlive it, and a second call with the same
// vector invalidates the earlier result.
const core::logging::Record* find(const core::logging::ScopedCapture& cap, std::string_view event,
                                  std::vector<core::logging::Record>& keep) {
  keep = cap.records();
  for (const auto& r : keep)
    if (r.event == event) return &r;
  return nullptr;
}
// A missing field comes back as JSON null, which compares unequal to the expected strings and
// numbers, so the check fails instead of crashing.
nlohmann::ordered_json field(const core::logging::Record& r, const std::string& key) {
  for (const auto& [k, v] : r.fields)
    if (k == key) return v;
  return nullptr;
}

// Waits in real time, even where the service runs on the fake clock, because the work being
// awaited happens on other threads. The final call covers a change during the last sleep.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return p();
}

// Gives each test its own bus, database, crash host and manager. Googletest builds a new fixture
// object per test, so rows and events don't carry over from one test to the next.
class CrashHarvesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DbOptions o;
    o.migration_ini = dir_.path() / "migration.ini";
    dir_.write("migration.ini", "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///x.db\n");
    init_db("sqlite:///" + (dir_.path() / "durer_v2.db").string(), o);
    protocol_ = dv::hid_device_protocol();
    protocol_.V1CrashHarvester = [](std::optional<std::string>) {
      return std::shared_ptr<dv::CrashHarvester>();  // present; the harvests use its static operations
    };
    // A fixed wall time, so that the timestamp stored with a reported record can be compared with
    // an exact number.
    clock_.set_time(1780000000.0);
    config_->cloud_sync_enabled = true;
    ctx_.event_bus = bus_;
    ctx_.config = config_;
    ctx_.device_manager = manager_;
    // The handler may run on a bus thread while the test thread reads the vector, so both sides
    // take mu_.
    bus_->subscribe<dv::CrashDetected>("test.crash", "test", [this](const dv::CrashDetected& e) {
      std::lock_guard l(mu_);
      detected_.push_back(e);
    });
  }
  // The crash handler captures this and uses mu_ and detected_. Those members are destroyed before
  // bus_, so the bus has to be shut down while they still exist.
  void TearDown() override { bus_->shutdown(); }

  // The service is given pointers to the fixture's clock and protocol table, not its own. Tests
  // that alter protocol_ do so before calling make().
  std::unique_ptr<CrashHarvesterService> make() {
    CrashHarvesterService::Options o;
    o.clock = &clock_;
    o.protocol = &protocol_;
    return std::make_unique<CrashHarvesterService>(o);
  }
  // Looks a record up just as the service names it, by prefix plus hash of record and serial. The
  // same bytes under another serial are a different row.
  std::optional<events::KeyValueStore> row(const std::string& record, const std::string& serial = kSerial) {
    Session s = get_session();
    return events::find_key_value(s, std::string(KV_PREFIX) + _crash_hash(record, serial));
  }
  std::size_t detected() {
    std::lock_guard l(mu_);
    return detected_.size();
  }
  // The condition is pasted into the SQL as it stands, so pass only literals. The -1 for a query
  // without a result row can't be mistaken for a count.
  std::int64_t rows_with_key(const std::string& sql_where) {
    Session s = get_session();
    core::Statement q = s.prepare("SELECT COUNT(*) FROM key_value_store WHERE " + sql_where);
    return q.step() ? q.column_int64(0) : -1;
  }
  // Target of the latest request, which after a redirect is the landing page and not the report
  // address. Empty if nothing was requested.
  std::string get_path() {
    auto r = host_.server().requests();
    return r.empty() ? "" : r.back().target;
  }

  talvenor::testing::KeyStorageEnv env_;
  talvenor::testing::CrashHost host_;
  talvenor::testing::TempDir dir_{"crash-harvester"};
  core::FakeClock clock_;
  dv::DeviceProtocol protocol_;
  std::shared_ptr<Config> config_ = std::make_shared<Config>();
  std::shared_ptr<dv::EventBus> bus_ = std::make_shared<dv::EventBus>();
  std::shared_ptr<FixedDevices> listed_ = std::make_shared<FixedDevices>(std::vector<dv::DevicePtr>{});
  // The initialiser reads clock_, bus_ and listed_, so this member has to stay declared after
  // them.
  std::shared_ptr<dv::DeviceManager> manager_ = [this] {
    dv::DeviceManagerOptions m;
    m.clock = &clock_;
    m.forget = [](const std::string&) {};
    m.fw_state_query = [](dv::CofferonDevice*) { return std::optional<std::int64_t>(); };
    m.enumeration = listed_;
    return std::make_shared<dv::DeviceManager>(*bus_, m);
  }();
  ServiceContext ctx_;
  std::mutex mu_;
  std::vector<dv::CrashDetected> detected_;
};

// ---------------------------------------------------------------- reporting

TEST_F(CrashHarvesterTest, ABadgeRecordIsPublishedSubmittedCachedAndClearedOnce) {
  KeyStorageDevice key(env_.bus);
  // These two bytes need both characters in which base64url differs from base64. FB FF splits into
  // the six-bit groups 62, 63 and 60, giving "-_8", where plain base64 would give "+/8=".
  key.set_crash_record(Value::bytes("\xFB\xFF"));
  auto svc = make();
  svc->start(ctx_);
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  svc->_check_device(*badge(kSerial));
  ASSERT_EQ(host_.server().request_count(), 1u);
  const HttpExchange req = host_.server().requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/r/-_8");
  EXPECT_EQ(req.header("User-Agent"), "TalvenorDurerV2-CrashHarvester/1.0");
  EXPECT_FALSE(key.crash_record()) << "cleared";
  const auto stored = row("\xFB\xFF");
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->value);
  EXPECT_EQ((*stored->value)["url"], dv::build_crash_url("\xFB\xFF"));
  EXPECT_EQ((*stored->value)["serial"], kSerial);
  EXPECT_DOUBLE_EQ((*stored->value)["timestamp"].get<double>(), 1780000000.0);
  // The stored object keeps its insertion order, so this pins url as the first key written.
  EXPECT_EQ(stored->value->begin().key(), "url");
  // The GET, the row and the clear are finished when _check_device returns, but the event travels
  // over the bus and may arrive later.
  EXPECT_TRUE(eventually([&] { return detected() == 1; }));
  EXPECT_EQ(count(cap, "crash_detected"), 1);
  EXPECT_EQ(count(cap, "crash_submitted"), 1);
  std::vector<core::logging::Record> keep;
  const auto* r = find(cap, "crash_detected", keep);
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "service"), "crash_harvester");
  EXPECT_EQ(field(*r, "device_serial"), kSerial);
  EXPECT_EQ(field(*r, "device_type"), "BADGE");

  // The same record again (a clear that never reached the device).
  key.set_crash_record(Value::bytes("\xFB\xFF"));
  cap.clear();
  svc->_check_device(*badge(kSerial));
  EXPECT_EQ(host_.server().request_count(), 1u) << "no second GET";
  EXPECT_FALSE(key.crash_record()) << "a known record is still cleared";
  const auto* again = find(cap, "crash_already_reported", keep);
  ASSERT_TRUE(again);
  // The log carries only the first 16 of the hash's 64 hex digits.
  EXPECT_EQ(field(*again, "hash"), _crash_hash("\xFB\xFF", kSerial).substr(0, 16));
  svc->stop();
  EXPECT_EQ(detected(), 1u) << "no second event";
}

// A 2xx answer counts as submitted, while 404 and 500 don't. In the failing cases the record is
// still cleared, because the row in the database is enough to keep it.
TEST_F(CrashHarvesterTest, FinalStatusDecidesButTheRowIsWrittenAndTheRecordCleared) {
  struct Case {
    int status;
    bool submitted;
  } cases[] = {{204, true}, {404, false}, {500, false}};
  KeyStorageDevice key(env_.bus);
  auto svc = make();
  svc->start(ctx_);
  for (const auto& c : cases) {
    host_.server().set_handler([&](const HttpExchange&) { return HttpReply{c.status, {}, ""}; });
    // Each status gets its own record, such as "R404". With one shared record the second case
    // would be taken as already reported and send no request.
    const std::string record = "R" + std::to_string(c.status);
    key.set_crash_record(Value::bytes(record));
    core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
    svc->_check_device(*badge(kSerial));
    EXPECT_EQ(count(cap, "crash_submitted"), c.submitted ? 1 : 0) << c.status;
    EXPECT_EQ(count(cap, "crash_submit_error"), c.submitted ? 0 : 1) << c.status;
    EXPECT_EQ(count(cap, "crash_cached_but_submit_failed"), c.submitted ? 0 : 1) << c.status;
    EXPECT_TRUE(row(record)) << c.status;
    EXPECT_FALSE(key.crash_record()) << c.status;
  }
  svc->stop();
}

TEST_F(CrashHarvesterTest, ARedirectIsFollowed) {
  host_.server().set_handler([&](const HttpExchange& x) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The redirect target doesn't begin with /r/ and gets the 200.
    if (x.target.rfind("/r/", 0) == 0) return HttpReply{302, {{"Location", host_.url("/landing")}}, ""};
    return HttpReply{200, {}, "ok"};
  });
  auto svc = make();
  EXPECT_TRUE(svc->_submit(dv::build_crash_url("abc"), crash_harvester_log()));
  EXPECT_EQ(get_path(), "/landing");
}

// Clearing needs at least one success, submission or row. Here both are made to fail, so the
// device keeps the only copy.
TEST_F(CrashHarvesterTest, ARecordKeptNowhereStaysOnTheDevice) {
  KeyStorageDevice key(env_.bus);
  key.set_crash_record(Value::bytes("lost"));
  {
    Session s = get_session();
    // Without the table the row can't be written, while the database itself stays open and usable.
    s.execute("DROP TABLE key_value_store");
    s.commit();
  }
  dv::set_crash_report_url_prefix_for_testing("https://127.0.0.1:1/r/");  // nothing listens
  auto svc = make();
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  svc->_check_device(*badge(kSerial));
  EXPECT_EQ(count(cap, "crash_submit_error"), 1);
  EXPECT_EQ(count(cap, "crash_cache_write_error"), 1);
  EXPECT_TRUE(key.crash_record()) << "neither submitted nor cached: not cleared";
}

// The hash covers record and serial, so each device has its own row and its own request. The
// address is built from the record alone, which is why both targets are equal.
TEST_F(CrashHarvesterTest, OneRecordFromTwoSerialsGivesTwoRowsAndTwoGetsOfOneUrl) {
  KeyStorageDevice a(env_.bus, {.serial = "AAAAAAAAAAAA"});
  KeyStorageDevice b(env_.bus, {.serial = "BBBBBBBBBBBB"});
  a.set_crash_record(Value::bytes("same"));
  b.set_crash_record(Value::bytes("same"));
  auto svc = make();
  for (const char* serial : {"AAAAAAAAAAAA", "BBBBBBBBBBBB"}) {
    svc->_check_device(*badge(serial));
    EXPECT_TRUE(row("same", serial)) << serial;
  }
  EXPECT_FALSE(a.crash_record());
  EXPECT_FALSE(b.crash_record());
  const auto reqs = host_.server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, reqs[1].target);
}

// ---------------------------------------------------------------- which device

TEST_F(CrashHarvesterTest, VendorInfoDecidesWhichListedDeviceIsRead) {
  struct Case {
    const char* name;
    std::function<void(KeyStorageDevice&)> shape;
    bool read;
  } cases[] = {
      {"key 1 as text", [](KeyStorageDevice& k) { k.set_info_entry(1, Value::text(kSerial)); }, true},
      {"key 1 as bytes", [](KeyStorageDevice& k) { k.set_info_entry(1, Value::bytes(kSerial)); }, true},
      {"no key 4", [](KeyStorageDevice& k) { k.erase_info_entry(4); }, true},
      {"key 4 as text", [](KeyStorageDevice& k) { k.set_info_entry(4, Value::text("2")); }, false},
      {"key 1 an integer", [](KeyStorageDevice& k) { k.set_info_entry(1, Value(std::int64_t{7})); }, false},
      {"another case", [](KeyStorageDevice& k) { k.set_info_entry(1, Value::text("a1b2c3d4e5f6")); }, false},
  };
  KeyStorageDevice key(env_.bus);
  const auto fresh = key.info_map();
  auto svc = make();
  for (const auto& c : cases) {
    // Puts the original entries back before each case, which also restores a key 4 that an earlier
    // case erased. Otherwise one case's change would decide the next one's result.
    for (const auto& [k, v] : fresh)
      if (k.as_int64() && *k.as_int64() != 12) key.set_info_entry(*k.as_int64(), v);
    c.shape(key);
    // A distinct record per case keeps an earlier row from turning this one into a known record.
    key.set_crash_record(Value::bytes(std::string("rec-") + c.name));
    svc->_check_device(*badge(kSerial));
    EXPECT_EQ(!key.crash_record(), c.read) << c.name;
  }
}

TEST_F(CrashHarvesterTest, BadUtf8IdentifierEndsTheHarvestWithAnError) {
  KeyStorageDevice key(env_.bus);
  // C3 opens a two-byte UTF-8 sequence and needs a byte from 80 to BF after it. 28 is outside that
  // range, so decoding the identifier throws, and the harvest logs the error and leaves the record
  // alone.
  key.set_info_entry(1, Value::bytes("\xC3\x28"));
  key.set_crash_record(Value::bytes("x"));
  auto svc = make();
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  svc->_check_device(*badge(kSerial));
  EXPECT_EQ(count(cap, "badge_crash_harvest_error"), 1);
  EXPECT_TRUE(key.crash_record());
}

// Both devices answer with the same default identifier, so the match alone can't tell them apart
// and the harvest stops at the first. The bridged badge type also shows that it takes the same
// route as a directly attached one.
TEST_F(CrashHarvesterTest, OnlyTheFirstOfTwoDevicesWithOneIdentifierIsReadAndCleared) {
  KeyStorageDevice first(env_.bus);
  KeyStorageDevice second(env_.bus);
  first.set_crash_record(Value::bytes("one"));
  second.set_crash_record(Value::bytes("two"));
  auto svc = make();
  svc->_check_device(*badge(kSerial, true, dv::DeviceType::BADGE_VIA_BRIDGE));
  EXPECT_FALSE(first.crash_record());
  EXPECT_TRUE(second.crash_record());
  EXPECT_TRUE(row("one"));
  EXPECT_FALSE(row("two"));
}

TEST_F(CrashHarvesterTest, AnUnplugDuringTheReadLeavesNothingBehind) {
  KeyStorageDevice key(env_.bus);
  key.set_crash_record(Value::bytes("R"));
  // The device disappears when it receives 0xCA, before its record gets to the service, so there
  // is nothing to submit or store.
  key.unplug_on(0xCA);
  auto svc = make();
  svc->_check_device(*badge(kSerial));
  EXPECT_EQ(host_.server().request_count(), 0u);
  EXPECT_FALSE(row("R"));
}

// The crash flag and the device type are checked before the bus is touched: an empty payload list
// means that not even the vendor information was asked for.
TEST_F(CrashHarvesterTest, DevicesThatAreNotHarvestedCostNoTrafficAndNoLog) {
  KeyStorageDevice key(env_.bus);
  key.set_crash_record(Value::bytes("R"));
  auto svc = make();
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  svc->_check_device(*badge(kSerial, false));
  svc->_check_device(*badge(kSerial, true, dv::DeviceType::UNKNOWN));
  EXPECT_TRUE(cap.records().empty());
  EXPECT_TRUE(key.vendor_payloads().empty());
}

TEST_F(CrashHarvesterTest, CloudSyncOffReadsNothing) {
  KeyStorageDevice key(env_.bus);
  key.set_crash_record(Value::bytes("R"));
  // Changed before start, which hands the service its configuration. Tests that call _check_device
  // on a service that was never started harvest without this check.
  config_->cloud_sync_enabled = false;
  auto svc = make();
  svc->start(ctx_);
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  svc->_check_device(*badge(kSerial));
  EXPECT_EQ(names(cap), std::vector<std::string>{"crash_harvest_skipped_cloud_sync_off"});
  EXPECT_TRUE(key.vendor_payloads().empty());
  EXPECT_TRUE(key.crash_record());
  svc->stop();
}

// A gate that answers true stops the harvest before any traffic. One that throws is logged and
// treated as no objection, so a broken gate can't hold back crash reports.
TEST_F(CrashHarvesterTest, TheFidoGateSkipsOrIsIgnoredWhenItThrows) {
  KeyStorageDevice key(env_.bus);
  key.set_crash_record(Value::bytes("R"));
  auto svc = make();
  svc->set_fido_gate([] { return true; });
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  svc->_check_device(*badge(kSerial));
  EXPECT_EQ(count(cap, "badge_crash_harvest_skipped_fido_in_progress"), 1);
  EXPECT_TRUE(key.vendor_payloads().empty());

  svc->set_fido_gate([]() -> bool { throw std::runtime_error("gate broke"); });
  svc->_check_device(*badge(kSerial));
  EXPECT_EQ(count(cap, "fido_gate_check_error"), 1);
  EXPECT_FALSE(key.crash_record()) << "the harvest went on";
}

// With both protocol entries empty, the badge and bridge routes each log their own event and
// return before sending anything.
TEST_F(CrashHarvesterTest, MissingComponentsAreReportedOnce) {
  KeyStorageDevice key(env_.bus);
  key.set_crash_record(Value::bytes("R"));
  protocol_.V1CrashHarvester = nullptr;
  protocol_.DebugConnection = nullptr;
  auto svc = make();
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  svc->_check_device(*badge(kSerial));
  svc->_check_device(*badge("B1", true, dv::DeviceType::BRIDGE));
  EXPECT_EQ(names(cap), (std::vector<std::string>{"badge_crash_harvest_unavailable", "bridge_crash_harvest_unavailable"}));
  EXPECT_TRUE(key.vendor_payloads().empty());
}

// ---------------------------------------------------------------- cache trim

TEST_F(CrashHarvesterTest, TrimDeletesTheLowestKeysAndNeverOtherRows) {
  {
    Session s = get_session();
    for (int i = 0; i < 500; ++i) {
      char key[16];
      // Zero padding makes text order agree with number order, so the keys run from 0001 to 0500
      // and the lowest one is known.
      std::snprintf(key, sizeof key, "%04d", i + 1);
      events::put_key_value(s, std::string(KV_PREFIX) + key, nlohmann::ordered_json::object());
    }
    // Near misses for a careless pattern: an underscore in LIKE matches any character, which would
    // let crashXhash in, and SQLite's LIKE ignores ASCII case, which would let CRASH_HASH in.
    for (const char* other : {"durer_boot_seq", "crashXhash:x", "CRASH_HASH:y"})
      events::put_key_value(s, other, nlohmann::ordered_json(1));
    s.commit();
  }
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  CrashHarvesterService::_trim_cache();
  EXPECT_TRUE(cap.records().empty()) << "500 rows: nothing to do";
  {
    Session s = get_session();
    // This is the 501st row with the prefix and sorts below 0001. One row is over the limit, so
    // the trim deletes the one just added: key order decides, not age.
    events::put_key_value(s, std::string(KV_PREFIX) + "0000", nlohmann::ordered_json::object());
    s.commit();
  }
  CrashHarvesterService::_trim_cache();
  std::vector<core::logging::Record> keep;
  const auto* r = find(cap, "crash_cache_trimmed", keep);
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "deleted"), 1);
  EXPECT_EQ(rows_with_key("key = 'crash_hash:0000'"), 0);
  EXPECT_EQ(rows_with_key("key = 'crash_hash:0001'"), 1);
  EXPECT_EQ(rows_with_key("key IN ('durer_boot_seq', 'crashXhash:x', 'CRASH_HASH:y')"), 3);
  // GLOB is case-sensitive and takes the underscore literally, so it leaves the near misses out of
  // this count.
  EXPECT_EQ(rows_with_key("key LIKE 'crash_hash:%' AND key GLOB 'crash_hash:*'"), 500);
}

// ---------------------------------------------------------------- service life

TEST_F(CrashHarvesterTest, TheScanRunsEverySixtySecondsAndStopEndsItAtOnce) {
  KeyStorageDevice key(env_.bus);
  listed_->set({badge(kSerial)});
  // The manager's own thread isn't running here, so the test has to trigger the listing itself.
  manager_->_scan_devices();
  ASSERT_EQ(manager_->devices().size(), 1u);
  auto svc = make();
  EXPECT_EQ(svc->is_healthy(), false);
  svc->start(ctx_);
  EXPECT_EQ(svc->is_healthy(), true);
  // Waits until the scan thread sleeps on the fake clock. Were the clock moved earlier, the 60 s
  // would be measured from the later time and the steps below would miss it.
  ASSERT_TRUE(eventually([&] { return clock_.waiter_count() >= 1; }));
  key.set_crash_record(Value::bytes("scan"));
  clock_.advance(std::chrono::seconds(59));
  // A real pause that gives a pass started too early time to show itself. The next advance brings
  // the total from 59 to 60 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(key.crash_record()) << "no pass in the first minute";
  clock_.advance(std::chrono::seconds(1));
  EXPECT_TRUE(eventually([&] { return !key.crash_record(); }));
  EXPECT_TRUE(row("scan"));
  // Once the thread sleeps again the pass is over, so its events stay out of the capture below and
  // stop has a sleeping thread to wake.
  ASSERT_TRUE(eventually([&] { return clock_.waiter_count() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  svc->stop();
  // The fake clock no longer moves, so stop must wake the sleeping scan itself; waiting out the
  // interval would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(svc->is_healthy(), false);
  EXPECT_EQ(names(cap), std::vector<std::string>{"crash_harvester_stopped"});
}

TEST_F(CrashHarvesterTest, StopBeforeStartLogsAndRestartsKeepOneSubscription) {
  auto svc = make();
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  svc->stop();
  EXPECT_EQ(names(cap), std::vector<std::string>{"crash_harvester_stopped"});
  // The handler count is taken as a baseline, so subscribers other than the service don't disturb
  // the comparison.
  const std::size_t before = bus_->handler_count(typeid(dv::DeviceConnected));
  // From the second round on, the first start meets a service that is already running. It must not
  // subscribe again, or one connected device would be harvested several times.
  for (int i = 0; i < 3; ++i) {
    svc->start(ctx_);
    svc->stop();
    svc->start(ctx_);
  }
  EXPECT_EQ(bus_->handler_count(typeid(dv::DeviceConnected)), before + 1);
  EXPECT_EQ(bus_->handler_count(typeid(dv::DeviceInfoUpdated)), 1u);
  svc->stop();
  EXPECT_EQ(bus_->handler_count(typeid(dv::DeviceConnected)), before);
}

TEST_F(CrashHarvesterTest, StartAndStopRacingFromTwoThreadsLeaveNoThreadBehind) {
  auto svc = make();
  std::atomic<bool> go{false};
  std::thread a([&] {
    while (!go) std::this_thread::yield();
    // Reads the health state while the main thread starts and stops the service. The shared flag
    // holds this thread back so that the two loops overlap.
    for (int i = 0; i < 20; ++i) (void)svc->is_healthy();
  });
  go = true;
  for (int i = 0; i < 20; ++i) {
    svc->start(ctx_);
    svc->stop();
  }
  a.join();
  EXPECT_EQ(svc->is_healthy(), false);
}

TEST_F(CrashHarvesterTest, ADeviceConnectedEventOnTheBusHarvests) {
  KeyStorageDevice key(env_.bus);
  key.set_crash_record(Value::bytes("bus"));
  auto svc = make();
  svc->start(ctx_);
  bus_->publish(std::make_shared<const dv::DeviceConnected>(badge(kSerial)));
  EXPECT_TRUE(eventually([&] { return !key.crash_record(); }));
  EXPECT_TRUE(eventually([&] { return detected() == 1; }));
  svc->stop();
}

TEST_F(CrashHarvesterTest, InjectTestCrash) {
  KeyStorageDevice key(env_.bus);
  auto svc = make();
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  // Without start there is no device manager to search, so the call returns false and logs
  // nothing, unlike an unknown serial on a running service.
  EXPECT_FALSE(svc->inject_test_crash(kSerial)) << "never started";
  EXPECT_TRUE(cap.records().empty());
  svc->start(ctx_);
  EXPECT_FALSE(svc->inject_test_crash("NOPE"));
  std::vector<core::logging::Record> keep;
  const auto* r = find(cap, "inject_test_crash_device_not_found", keep);
  ASSERT_TRUE(r);
  EXPECT_EQ(field(*r, "serial"), "NOPE");
  // The crash flags are false because an injected record doesn't depend on them. The scan is
  // needed before the manager knows either device.
  listed_->set({badge(kSerial, false), badge("B1", false, dv::DeviceType::BRIDGE)});
  manager_->_scan_devices();
  EXPECT_TRUE(svc->inject_test_crash(kSerial));
  EXPECT_TRUE(key.crash_record()) << "the test record is stored";
  cap.clear();
  EXPECT_FALSE(svc->inject_test_crash("B1")) << "no open bridge connection";
  EXPECT_TRUE(cap.records().empty());
  svc->stop();
}

}  // namespace
}  // namespace talvenor::durer_v2

namespace talvenor::durer_v2 {
namespace {

TEST_F(CrashHarvesterTest, ABridgeIsMatchedByItsExactInterfacePath) {
  dv::HidDebugFake bridge(env_.bus);
  // Lists the HID devices on the virtual bus, where the fake bridge sits, so that its interface
  // path can be found.
  protocol_.hid_list_devices = [this] { return dv::fido_hid_diag::list_devices(env_.bus, true); };
  auto svc = make();
  std::string upper = bridge.path();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // If the path had no lower-case letters, both spellings would be equal and the mismatch check
  // below would prove nothing.
  ASSERT_NE(upper, bridge.path());
  bridge.set_crash_record("bridge-rec");
  auto record = [&](const std::string& path) {
    return std::make_shared<const dv::TalvenorDevice>(dv::TalvenorDevice{
        .serial = "B1", .device_type = dv::DeviceType::BRIDGE, .crash_available = true, .device_path = path});
  };
  svc->_check_device(*record(upper));
  svc->_check_device(*record(""));
  EXPECT_EQ(bridge.crash_record(), "bridge-rec") << "no match, nothing read";
  EXPECT_EQ(host_.server().request_count(), 0u);
  core::logging::ScopedCapture cap(CRASH_HARVESTER_LOGGER);
  // Only the path spelled exactly as listed leads to a read. From there a bridge record goes the
  // same way as a badge's: request, row under the serial, then clear.
  svc->_check_device(*record(bridge.path()));
  EXPECT_EQ(bridge.crash_record(), "") << "cleared";
  EXPECT_TRUE(row("bridge-rec", "B1"));
  EXPECT_EQ(get_path(), "/r/" + _base64url_nopad("bridge-rec"));
  EXPECT_EQ(count(cap, "crash_submitted"), 1);
}

}  // namespace
}  // namespace talvenor::durer_v2
