// Samples the logon-screen processes ("logonui.exe": the process that loads
// the credential provider) for memory, handles, threads and GDI objects, and
// remembers which of them went away since the previous report.
//
// The recycler reads the report to end an over-grown logon screen; the event
// pipeline puts it into the service health record under "logonui", so the
// report's keys, types and units are an external format.
//
// No thread: `snapshot` runs on its callers' threads, which share the exit
// tracking. The process-wide instance samples the machine; tests build their
// own over a scripted process source.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process_stats.h"

namespace talvenor::logon::logonui_monitor {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view IMAGE_NAME = "logonui.exe";
inline constexpr std::size_t MAX_PROCS = 4;
// Layout of the GDI handle table as read from another process.
inline constexpr std::size_t _GDI_CELL_SIZE = 24;
inline constexpr std::size_t _GDI_TABLE_CELLS = 65536;
inline constexpr std::uint16_t _GDI_TYPE_BITMAP = 5;

inline constexpr std::string_view FACILITY_MISSING_TEXT = "process enumeration is unavailable";
inline constexpr std::size_t ERROR_TEXT_CHARS = 200;

struct GdiCounts {
  std::int64_t gdi_objects = 0;
  std::int64_t gdi_bitmaps = 0;
};

// Objects of the process `pid` (compared in its low 16 bits) in a GDI handle
// table, and the bitmaps among them; a trailing partial cell is ignored.
GdiCounts _count_cells(std::span<const std::uint8_t> cells, std::int64_t pid);

class LogonUiMonitor {
 public:
  using WallClock = std::function<double()>;  // seconds since the epoch

  // Whether the process source is usable is settled here, once.
  explicit LogonUiMonitor(std::shared_ptr<platform::ProcessStats> stats, WallClock wall_now = {});

  // The report: {count, max_private_mb, max_gdi_objects, procs[, last_exit]},
  // or {error} when the processes cannot be listed. `now` defaults to the
  // wall clock read once at the start.
  Json snapshot(std::optional<double> now = std::nullopt);

  // The row of one listed process, or nullopt when it cannot be sampled.
  std::optional<Json> _sample(const platform::ProcessEntry& entry, double now);
  std::optional<GdiCounts> _gdi_counts(int pid);

 private:
  std::shared_ptr<platform::ProcessStats> stats_;
  WallClock wall_now_;
  bool available_;

  std::mutex lock_;  // guards the two members below, only while a report is merged
  std::vector<std::pair<std::int64_t, Json>> last_seen_;  // pid -> row, in report order
  std::optional<Json> last_exit_;
};

namespace detail {
// Debug lines, in their own translation unit so the fuzz target can leave
// the log facility out.
void log_sample_failed(std::string_view what);
void log_enumeration_failed(std::string_view what);
}  // namespace detail

// The machine's sampler.
LogonUiMonitor& instance();
// instance().snapshot(now).
Json snapshot(std::optional<double> now = std::nullopt);

}  // namespace talvenor::logon::logonui_monitor
