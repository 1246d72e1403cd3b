// The second host's crash harvester, each cost against its yardstick in the same run:
// - one badge harvest (_harvest_badge) with 8 listed key-storage devices on the virtual bus,
//   the wanted one last, its record already in the cache (no request leaves), against 8 bare
//   open + 0xC9 exchanges plus one bare read and clear of the record; the harvest's cache
//   lookup (_is_reported) alone is measured too, to split the difference;
// - _trim_cache over 501 "crash_hash:" rows (one row over the limit), against the bare count
//   and delete statements on a plain sqlite3 connection to the same database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/clock_fake.h"
#include "devices/protocol/commands.h"
#include "devices/protocol/crash.h"
#include "devices/upkeep/crash_harvester.h"
#include "devices/manager/device_protocol.h"
#include "devices/protocol/fido_hid_diag.h"
#include "durer_v2/devices/crash_harvester.h"
#include "durer_v2/cloud/db_session.h"
#include "events/models.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/scratch.h"

namespace {

using namespace talvenor;
namespace dv = devices;
namespace d2 = durer_v2;
using core::cbor::Value;

constexpr int kDevices = 8;
const std::string kRecord = "crash record bytes \x01\x02\x03";

std::string serial_of(int i) { return "A1B2C3D4E5F" + std::to_string(i); }

// The second host's database in a temporary folder.
struct Db {
  testing::TempDir dir{"crash-bench"};
  std::string path = (dir.path() / "durer_v2.db").string();
  Db() {
    d2::DbOptions o;
    o.migration_ini = dir.write("migration.ini",
                                "[migration]\nscript_location = migration_scripts\ndb.url = sqlite:///x.db\n");
    d2::init_db("sqlite:///" + path, o);
  }
};

Db& db() {
  static Db d;
  return d;
}

// ---- one badge harvest ---------------------------------------------------------

struct HarvestRig {
  testing::KeyStorageEnv env;
  std::vector<std::unique_ptr<testing::KeyStorageDevice>> keys;
  HarvestRig() {
    for (int i = 0; i < kDevices; ++i) {
      keys.push_back(std::make_unique<testing::KeyStorageDevice>(
          env.bus, testing::KeyStorageDevice::Options{.serial = serial_of(i)}));
    }
  }
  testing::KeyStorageDevice& wanted() { return *keys.back(); }
};

void BM_HarvestBadgeEightListed(benchmark::State& state) {
  db();
  HarvestRig rig;
  const std::string serial = serial_of(kDevices - 1);
  // Already reported: the harvest reads, finds the row and clears, with no request.
  d2::CrashHarvesterService::_mark_reported(std::string(d2::KV_PREFIX) + d2::_crash_hash(kRecord, serial),
                                            dv::build_crash_url(kRecord), serial);
  dv::DeviceProtocol protocol = dv::hid_device_protocol();
  protocol.V1CrashHarvester = [](std::optional<std::string>) { return std::shared_ptr<dv::CrashHarvester>(); };
  core::FakeClock clock;
  clock.set_time(1780000000.0);
  d2::CrashHarvesterService::Options o;
  o.clock = &clock;
  o.protocol = &protocol;
  d2::CrashHarvesterService svc(o);
  const dv::TalvenorDevice device{.serial = serial, .device_type = dv::DeviceType::BADGE, .crash_available = true};
  std::size_t cleared = 0;
  for (auto _ : state) {
    rig.wanted().set_crash_record(Value::bytes(kRecord));
    svc._harvest_badge(device, d2::crash_harvester_log());
    cleared += rig.wanted().crash_record() ? 0 : 1;
  }
  state.counters["cleared"] = static_cast<double>(cleared);
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_HarvestBadgeEightListed)->Unit(benchmark::kMicrosecond);

void BM_BareEightC9PlusReadAndClear(benchmark::State& state) {
  HarvestRig rig;
  std::size_t cleared = 0;
  for (auto _ : state) {
    rig.wanted().set_crash_record(Value::bytes(kRecord));
    for (int i = 0; i < kDevices; ++i) {
      auto dev = dv::fido_hid_diag::open_device(rig.env.bus, rig.keys[static_cast<std::size_t>(i)]->path());
      dv::Ctap2 ctap(*dev);
      benchmark::DoNotOptimize(ctap.send_cbor(0xC9, Value(0)));
      if (i == kDevices - 1) {
        benchmark::DoNotOptimize(dv::CrashHarvester::read_crash(ctap));
        dv::CrashHarvester::clear_crash(ctap);
      }
    }
    cleared += rig.wanted().crash_record() ? 0 : 1;
  }
  state.counters["cleared"] = static_cast<double>(cleared);
  state.counters["devices"] = kDevices;
}
BENCHMARK(BM_BareEightC9PlusReadAndClear)->Unit(benchmark::kMicrosecond);

void BM_IsReportedLookup(benchmark::State& state) {
  db();
  const std::string serial = serial_of(kDevices - 1);
  const std::string key = std::string(d2::KV_PREFIX) + d2::_crash_hash(kRecord, serial);
  d2::CrashHarvesterService::_mark_reported(key, dv::build_crash_url(kRecord), serial);
  std::size_t found = 0;
  for (auto _ : state) found += d2::CrashHarvesterService::_is_reported(key) ? 1 : 0;
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_IsReportedLookup)->Unit(benchmark::kMicrosecond);

// ---- the cache trim ------------------------------------------------------------

std::string row_key(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "crash_hash:%06d", i);
  return buf;
}

// 501 cache rows and one row of another kind; the lowest cache row is the one trimmed.
void fill_rows() {
  d2::Session s = d2::get_session();
  s.prepare("DELETE FROM key_value_store").execute();
  for (int i = 0; i <= d2::CACHE_MAX_ENTRIES; ++i) {
    events::put_key_value(s, row_key(i), nlohmann::ordered_json{{"url", "u"}, {"serial", "S"}, {"timestamp", 1.0}});
  }
  events::put_key_value(s, "durer_boot_seq", nlohmann::ordered_json(7));
  s.commit();
}

void put_lowest_back() {
  d2::Session s = d2::get_session();
  events::put_key_value(s, row_key(0), nlohmann::ordered_json{{"url", "u"}, {"serial", "S"}, {"timestamp", 1.0}});
  s.commit();
}

std::int64_t cache_rows(sqlite3* h) {
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM key_value_store WHERE key >= 'crash_hash:' AND key < 'crash_hash;'",
                     -1, &q, nullptr);
  const std::int64_t n = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : -1;
  sqlite3_finalize(q);
  return n;
}

void BM_TrimCache501(benchmark::State& state) {
  db();
  fill_rows();
  sqlite3* h = nullptr;
  sqlite3_open(db().path.c_str(), &h);
  std::size_t trimmed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    put_lowest_back();
    state.ResumeTiming();
    d2::CrashHarvesterService::_trim_cache();
    state.PauseTiming();
    trimmed += cache_rows(h) == d2::CACHE_MAX_ENTRIES ? 1 : 0;
    state.ResumeTiming();
  }
  sqlite3_close(h);
  state.counters["trimmed"] = static_cast<double>(trimmed);
}
BENCHMARK(BM_TrimCache501)->Unit(benchmark::kMicrosecond);

void BM_BareCountAndDelete(benchmark::State& state) {
  db();
  fill_rows();
  sqlite3* h = nullptr;
  sqlite3_open(db().path.c_str(), &h);
  sqlite3_busy_timeout(h, 5000);
  const std::string lowest = row_key(0);
  std::size_t trimmed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    put_lowest_back();
    state.ResumeTiming();
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM key_value_store WHERE key >= ? AND key < ?", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, "crash_hash:", -1, SQLITE_STATIC);
    sqlite3_bind_text(q, 2, "crash_hash;", -1, SQLITE_STATIC);
    const std::int64_t n = sqlite3_step(q) == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
    sqlite3_finalize(q);
    if (n > d2::CACHE_MAX_ENTRIES) {
      sqlite3_stmt* del = nullptr;
      sqlite3_prepare_v2(h, "DELETE FROM key_value_store WHERE key = ?", -1, &del, nullptr);
      sqlite3_bind_text(del, 1, lowest.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(del);
      sqlite3_finalize(del);
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
    state.PauseTiming();
    trimmed += cache_rows(h) == d2::CACHE_MAX_ENTRIES ? 1 : 0;
    state.ResumeTiming();
  }
  sqlite3_close(h);
  state.counters["trimmed"] = static_cast<double>(trimmed);
}
BENCHMARK(BM_BareCountAndDelete)->Unit(benchmark::kMicrosecond);

}  // namespace
