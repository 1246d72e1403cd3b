#include "logon/sessions/logonui_monitor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/process_stats_fake.h"

namespace talvenor::logon::logonui_monitor {
namespace {

using platform::FakeProcessStats;
using platform::ProcessEntry;
using platform::ProcessMemory;

constexpr double NOW = 1'700'000'000.75;
constexpr std::uint64_t MiB = 1048576;

FakeProcessStats::Process logonui(int pid, std::optional<std::uint64_t> private_bytes, std::uint64_t ws = 10 * MiB) {
  FakeProcessStats::Process p;
  p.entry.pid = pid;
  p.entry.image = "LogonUI.exe";
  p.entry.created_unix_s = NOW - 100.5;
  p.entry.handles = 400;
  p.entry.threads = 12;
  p.memory = ProcessMemory{private_bytes, ws};
  p.session = 1;
  return p;
}

struct Fixture {
  std::shared_ptr<FakeProcessStats> stats = std::make_shared<FakeProcessStats>();
  std::unique_ptr<LogonUiMonitor> monitor;
  Fixture() { monitor = std::make_unique<LogonUiMonitor>(stats, [] { return NOW; }); }
};

std::vector<std::int64_t> pids_of(const Json& report) {
  std::vector<std::int64_t> out;
  for (const Json& row : report["procs"]) out.push_back(row["pid"].get<std::int64_t>());
  return out;
}

std::vector<std::uint8_t> table_with(std::initializer_list<std::tuple<std::size_t, std::uint16_t, std::uint16_t>> cells,
                                     std::size_t total_cells = 16) {
  std::vector<std::uint8_t> t(total_cells * _GDI_CELL_SIZE, 0);
  for (auto [index, owner, type] : cells) {
    std::uint8_t* c = t.data() + index * _GDI_CELL_SIZE;
    c[8] = owner & 0xFF;
    c[9] = owner >> 8;
    c[14] = type & 0xFF;
    c[15] = type >> 8;
  }
  return t;
}

TEST(LogonUiMonitor, RowHasTheExternalKeysTypesAndUnits) {
  Fixture f;
  auto p = logonui(700, 40 * MiB + MiB / 4, 81 * MiB + 3 * MiB / 4);  // 40.25 -> 40.2, 81.75 -> 81.8
  p.gdi = table_with({{0, 700, 1}, {1, 700, 5}, {2, 701, 5}});
  f.stats->put(p);
  const Json report = f.monitor->snapshot();
  EXPECT_EQ(report.dump(),
            R"({"count":1,"max_private_mb":40.2,"max_gdi_objects":2,"procs":[{"pid":700,"session":1,"uptime_s":100,)"
            R"("private_mb":40.2,"ws_mb":81.8,"handles":400,"threads":12,"gdi_objects":2,"gdi_bitmaps":1}]})");
}

TEST(LogonUiMonitor, MissingFiguresBecomeNullOrAbsent) {
  Fixture f;
  auto p = logonui(5, std::nullopt);
  p.entry.handles.reset();
  p.entry.threads.reset();
  p.session.reset();
  f.stats->put(p);
  const Json report = f.monitor->snapshot(NOW);
  const Json& row = report["procs"][0];
  EXPECT_TRUE(row["session"].is_null());
  EXPECT_TRUE(row["private_mb"].is_null());
  EXPECT_TRUE(row["handles"].is_null());
  EXPECT_TRUE(row["threads"].is_null());
  EXPECT_FALSE(row.contains("gdi_objects"));
  EXPECT_TRUE(report["max_private_mb"].is_null());
  EXPECT_TRUE(report["max_gdi_objects"].is_null());
}

TEST(LogonUiMonitor, NameMatchIsWholeAndCaseBlind) {
  Fixture f;
  const std::pair<const char*, bool> names[] = {
      {"logonui.exe", true}, {"LOGONUI.EXE", true}, {"logonui.exe.bak", false}, {"logonui", false}, {"", false}};
  int pid = 10;
  for (auto [name, match] : names) {
    auto p = logonui(pid++, MiB);
    p.entry.image = name;
    f.stats->put(p);
  }
  auto nameless = logonui(pid, MiB);
  nameless.entry.image.reset();
  f.stats->put(nameless);
  EXPECT_EQ(pids_of(f.monitor->snapshot()), (std::vector<std::int64_t>{10, 11}));
  // Processes that do not match are never asked for their figures.
  for (int queried : f.stats->queried()) EXPECT_LE(queried, 11);
}

TEST(LogonUiMonitor, FiveProcessesListFourByPrivateMemoryAndCountAll) {
  Fixture f;
  f.stats->put(logonui(1, 10 * MiB));
  f.stats->put(logonui(2, std::nullopt));  // sorts as 0, ignored by the maximum
  f.stats->put(logonui(3, 30 * MiB));
  f.stats->put(logonui(4, 0));
  f.stats->put(logonui(5, 30 * MiB));  // equal key keeps enumeration order
  auto big = logonui(6, 5 * MiB);
  big.gdi = table_with({{0, 6, 1}, {1, 6, 1}, {2, 6, 1}});
  f.stats->put(big);
  const Json report = f.monitor->snapshot();
  EXPECT_EQ(report["count"], 6);
  EXPECT_EQ(pids_of(report), (std::vector<std::int64_t>{3, 5, 1, 6}));
  EXPECT_EQ(report["max_private_mb"], 30.0);
  EXPECT_EQ(report["max_gdi_objects"], 3);  // pid 6 is listed; a max over unlisted rows is checked below

  // A maximum counts rows beyond the cap too.
  Fixture g;
  for (int pid = 1; pid <= 4; ++pid) g.stats->put(logonui(pid, 50 * MiB));
  auto small = logonui(9, MiB);
  small.gdi = table_with({{0, 9, 1}});
  g.stats->put(small);
  const Json capped = g.monitor->snapshot();
  EXPECT_EQ(capped["procs"].size(), 4u);
  EXPECT_EQ(capped["max_gdi_objects"], 1);
}

TEST(LogonUiMonitor, UptimeAndCreationTime) {
  struct Case {
    const char* name;
    std::optional<double> delivered;
    std::optional<double> asked;  // nullopt: the query fails
    bool row;
    Json uptime;
  };
  const Case cases[] = {
      {"delivered", NOW - 100.5, std::nullopt, true, 100},
      {"in the future", NOW + 50, std::nullopt, true, 0},
      {"asked when missing", std::nullopt, NOW - 7.2, true, 7},
      {"asked when zero", 0.0, NOW - 3.0, true, 3},
      {"asked and zero", std::nullopt, 0.0, true, nullptr},
      {"asked and failing", std::nullopt, std::nullopt, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto p = logonui(42, MiB);
    p.entry.created_unix_s = c.delivered;
    p.created = c.asked;
    f.stats->put(p);
    const Json report = f.monitor->snapshot(NOW);
    ASSERT_EQ(report["count"], c.row ? 1 : 0);
    if (c.row) {
      EXPECT_EQ(report["procs"][0]["uptime_s"], c.uptime);
    }
  }
}

TEST(LogonUiMonitor, ExitTracking) {
  Fixture f;
  f.stats->put(logonui(1, 20 * MiB));
  f.stats->put(logonui(2, 10 * MiB));
  EXPECT_FALSE(f.monitor->snapshot(NOW).contains("last_exit"));  // first call: nothing gone
  EXPECT_FALSE(f.monitor->snapshot(NOW + 1).contains("last_exit"));

  // Both vanish: the last in the previous report's order wins.
  f.stats->remove(1);
  f.stats->remove(2);
  Json report = f.monitor->snapshot(NOW + 2);
  EXPECT_EQ(report["count"], 0);
  EXPECT_TRUE(report["procs"].empty());
  EXPECT_TRUE(report["max_private_mb"].is_null());
  EXPECT_EQ(report["last_exit"].dump(),
            R"({"pid":2,"session":1,"private_mb":10.0,"gdi_objects":null,"gdi_bitmaps":null,"uptime_s":101,)"
            R"("gone_at":1700000002})");

  // A process coming back does not clear it; an older exit never replaces it.
  f.stats->put(logonui(3, MiB));
  f.monitor->snapshot(NOW + 3);
  f.stats->remove(3);
  report = f.monitor->snapshot(NOW - 10);
  EXPECT_EQ(report["last_exit"]["pid"], 2);
  // An equal gone_at does replace it.
  f.stats->put(logonui(4, MiB));
  f.monitor->snapshot(NOW);
  f.stats->remove(4);
  report = f.monitor->snapshot(NOW + 2.2);
  EXPECT_EQ(report["last_exit"]["pid"], 4);
}

TEST(LogonUiMonitor, ProcessThatCannotBeSampledCountsAsGone) {
  Fixture f;
  f.stats->put(logonui(8, MiB));
  f.monitor->snapshot();
  auto failing = logonui(8, MiB);
  failing.memory.reset();
  f.stats->put(failing);
  const Json report = f.monitor->snapshot();
  EXPECT_EQ(report["count"], 0);
  EXPECT_EQ(report["last_exit"]["pid"], 8);
}

TEST(LogonUiMonitor, ErrorReportsLeaveTheTrackingAlone) {
  Fixture f;
  f.stats->put(logonui(1, MiB));
  f.monitor->snapshot();
  f.stats->fail_listing(std::string(300, 'x') + "\xc3\xa9");
  const Json failed = f.monitor->snapshot();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed["error"].get<std::string>(), std::string(200, 'x'));
  f.stats->fail_listing(std::string(199, 'y') + "\xc3\xa9zz");
  EXPECT_EQ(f.monitor->snapshot()["error"].get<std::string>(), std::string(199, 'y') + "\xc3\xa9");
  f.stats->fail_listing(std::nullopt);
  // The process seen before the failures is still remembered: no exit.
  EXPECT_FALSE(f.monitor->snapshot().contains("last_exit"));

  auto gone = std::make_shared<FakeProcessStats>();
  gone->set_available(false);
  LogonUiMonitor missing(gone, [] { return NOW; });
  EXPECT_EQ(missing.snapshot(), (Json{{"error", FACILITY_MISSING_TEXT}}));
}

TEST(LogonUiMonitor, CountCells) {
  // Owner matches in its low 16 bits; a free cell (type 0) never counts;
  // 5 and 0x85 are both bitmaps.
  const auto table = table_with({{0, 7, 0}, {1, 7, 1}, {2, 7, 5}, {3, 7, 0x85}, {4, 8, 5}, {15, 7, 0x10}});
  GdiCounts c = _count_cells(table, 7);
  EXPECT_EQ(c.gdi_objects, 4);
  EXPECT_EQ(c.gdi_bitmaps, 2);
  c = _count_cells(table, 7 + 3 * 65536);
  EXPECT_EQ(c.gdi_objects, 4);
  // A trailing partial cell is ignored: the last whole cell still counts.
  std::vector<std::uint8_t> cut(table.begin(), table.end() - 4);
  EXPECT_EQ(_count_cells(cut, 7).gdi_objects, 3);
  EXPECT_EQ(_count_cells({}, 7).gdi_objects, 0);

  // A full table four bytes short is 65535 cells.
  std::vector<std::uint8_t> full(_GDI_TABLE_CELLS * _GDI_CELL_SIZE - 4, 0);
  for (std::size_t i = 0; i < _GDI_TABLE_CELLS; ++i) {
    std::uint8_t* cell = full.data() + i * _GDI_CELL_SIZE;
    if (i * _GDI_CELL_SIZE + 16 > full.size()) break;
    cell[8] = 1;
    cell[14] = 1;
  }
  EXPECT_EQ(_count_cells(full, 1).gdi_objects, 65535);
}

}  // namespace
}  // namespace talvenor::logon::logonui_monitor
