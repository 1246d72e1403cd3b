#include "logon/sessions/logonui_monitor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <unordered_map>

#include "core/pytext.h"

namespace talvenor::logon::logonui_monitor {

namespace py = core::pytext;

namespace {

constexpr double BYTES_PER_MIB = 1048576.0;

double system_wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::uint16_t u16le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// Python's int() of a float: truncation toward zero; NaN and infinities fail.
std::int64_t whole_seconds(double s) {
  if (!std::isfinite(s) || std::fabs(s) >= 9.2e18) throw std::domain_error("cannot convert float " + py::repr_float(s) + " to integer");
  return static_cast<std::int64_t>(s);
}

Json mib(std::uint64_t bytes) { return py::round(static_cast<double>(bytes) / BYTES_PER_MIB, 1); }

// The first `chars` code points of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < chars; ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

double sort_key(const Json& row) {
  const Json& v = row["private_mb"];
  return v.is_number() ? v.get<double>() : 0.0;
}

Json member_or_null(const Json& row, const char* key) { return row.contains(key) ? row[key] : Json(nullptr); }

Json exit_record(const Json& row, std::int64_t gone_at) {
  return Json{{"pid", member_or_null(row, "pid")},
              {"session", member_or_null(row, "session")},
              {"private_mb", member_or_null(row, "private_mb")},
              {"gdi_objects", member_or_null(row, "gdi_objects")},
              {"gdi_bitmaps", member_or_null(row, "gdi_bitmaps")},
              {"uptime_s", member_or_null(row, "uptime_s")},
              {"gone_at", gone_at}};
}

// The largest numeric value of `key` among the rows, or null.
Json largest(const std::vector<Json>& rows, const char* key) {
  Json best = nullptr;
  for (const Json& row : rows) {
    if (!row.contains(key) || !row[key].is_number()) continue;
    if (best.is_null() || row[key].get<double>() > best.get<double>()) best = row[key];
  }
  return best;
}

}  // namespace

GdiCounts _count_cells(std::span<const std::uint8_t> cells, std::int64_t pid) {
  const std::uint16_t want = static_cast<std::uint16_t>(static_cast<std::uint64_t>(pid) & 0xFFFF);
  GdiCounts counts;
  const std::size_t whole = cells.size() / _GDI_CELL_SIZE;
  const std::uint8_t* cell = cells.data();
  for (std::size_t i = 0; i < whole; ++i, cell += _GDI_CELL_SIZE) {
    const std::uint16_t type = u16le(cell + 14);
    if (type == 0 || u16le(cell + 8) != want) continue;
    ++counts.gdi_objects;
    if ((type & 0x7F) == _GDI_TYPE_BITMAP) ++counts.gdi_bitmaps;
  }
  return counts;
}

LogonUiMonitor::LogonUiMonitor(std::shared_ptr<platform::ProcessStats> stats, WallClock wall_now)
    : stats_(std::move(stats)), wall_now_(wall_now ? std::move(wall_now) : WallClock(system_wall_now)) {
  available_ = stats_ && stats_->available();
}

std::optional<GdiCounts> LogonUiMonitor::_gdi_counts(int pid) {
  // The table holds 64-bit pointers; a 32-bit reader cannot walk it.
  if constexpr (sizeof(void*) != 8) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> table = stats_->gdi_table(pid, _GDI_TABLE_CELLS * _GDI_CELL_SIZE);
  if (!table || table->empty()) return std::nullopt;
  return _count_cells(*table, pid);
}

std::optional<Json> LogonUiMonitor::_sample(const platform::ProcessEntry& entry, double now) {
  try {
    if (!entry.pid || *entry.pid == 0) throw std::runtime_error("the process has no id");
    const int pid = *entry.pid;
    const platform::ProcessMemory memory = stats_->memory(pid);
    double created = entry.created_unix_s.value_or(0.0);
    if (created == 0.0) created = stats_->created_unix_s(pid);

    Json row = Json::object();
    row["pid"] = pid;
    std::optional<std::uint32_t> session = stats_->session_of(pid);
    row["session"] = session ? Json(*session) : Json(nullptr);
    row["uptime_s"] = created != 0.0 ? Json(whole_seconds(std::max(0.0, now - created))) : Json(nullptr);
    row["private_mb"] = memory.private_bytes ? mib(*memory.private_bytes) : Json(nullptr);
    row["ws_mb"] = mib(memory.working_set_bytes);
    row["handles"] = entry.handles ? Json(*entry.handles) : Json(nullptr);
    row["threads"] = entry.threads ? Json(*entry.threads) : Json(nullptr);
    if (std::optional<GdiCounts> gdi = _gdi_counts(pid)) {
      row["gdi_objects"] = gdi->gdi_objects;
      row["gdi_bitmaps"] = gdi->gdi_bitmaps;
    }
    return row;
  } catch (const std::exception& e) {
    detail::log_sample_failed(e.what());
    return std::nullopt;
  }
}

Json LogonUiMonitor::snapshot(std::optional<double> now_in) {
  const double now = now_in ? *now_in : wall_now_();
  if (!available_) return Json{{"error", FACILITY_MISSING_TEXT}};

  std::vector<Json> rows;
  try {
    auto wanted = [](std::string_view image) { return py::lower(image) == IMAGE_NAME; };
    for (const platform::ProcessEntry& entry : stats_->list(wanted)) {
      if (!wanted(entry.image.value_or(""))) continue;
      if (std::optional<Json> row = _sample(entry, now)) rows.push_back(std::move(*row));
    }
  } catch (const std::exception& e) {
    detail::log_enumeration_failed(e.what());
    return Json{{"error", first_chars(e.what(), ERROR_TEXT_CHARS)}};
  }

  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) { return sort_key(a) > sort_key(b); });

  std::optional<Json> exit_copy;
  {
    std::lock_guard guard(lock_);
    std::unordered_map<std::int64_t, const Json*> current;
    for (const Json& row : rows) current[row["pid"].get<std::int64_t>()] = &row;
    const std::int64_t gone_at = whole_seconds(now);
    for (const auto& [pid, row] : last_seen_) {
      if (current.contains(pid)) continue;
      const std::int64_t stored = last_exit_ && (*last_exit_)["gone_at"].is_number_integer()
                                      ? (*last_exit_)["gone_at"].get<std::int64_t>()
                                      : 0;
      if (!last_exit_ || gone_at >= stored) last_exit_ = exit_record(row, gone_at);
    }
    last_seen_.clear();
    for (const Json& row : rows) last_seen_.emplace_back(row["pid"].get<std::int64_t>(), row);
    if (last_exit_ && !last_exit_->empty()) exit_copy = *last_exit_;
  }

  Json report = Json::object();
  report["count"] = rows.size();
  report["max_private_mb"] = largest(rows, "private_mb");
  report["max_gdi_objects"] = largest(rows, "gdi_objects");
  Json procs = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < MAX_PROCS; ++i) procs.push_back(rows[i]);
  report["procs"] = std::move(procs);
  if (exit_copy) report["last_exit"] = std::move(*exit_copy);
  return report;
}

LogonUiMonitor& instance() {
  static LogonUiMonitor monitor(platform::system_process_stats());
  return monitor;
}

Json snapshot(std::optional<double> now) { return instance().snapshot(now); }

}  // namespace talvenor::logon::logonui_monitor
