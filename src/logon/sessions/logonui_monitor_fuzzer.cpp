// /proc texts of a sampled process and GDI handle tables: no crash, no read
// past the end, counts within the table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "logon/sessions/logonui_monitor.h"
#include "platform/process_stats.h"
#include "platform/processes.h"

namespace talvenor::logon::logonui_monitor::detail {
void log_sample_failed(std::string_view) {}
void log_enumeration_failed(std::string_view) {}
}  // namespace talvenor::logon::logonui_monitor::detail

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lm = talvenor::logon::logonui_monitor;
  namespace pf = talvenor::platform;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)pf::parse_proc_status(text);
      break;
    case 1:
      (void)pf::parse_boot_time(text);
      break;
    case 2:
      try {
        (void)pf::parse_proc_stat(text);
      } catch (const pf::ProcessError&) {
      }
      break;
    default: {
      std::int64_t pid = size > 2 ? (data[1] | (data[2] << 8)) : 0;
      const lm::GdiCounts c = lm::_count_cells({data + 1, size - 1}, pid);
      const std::int64_t cells = static_cast<std::int64_t>((size - 1) / lm::_GDI_CELL_SIZE);
      if (c.gdi_objects < 0 || c.gdi_objects > cells || c.gdi_bitmaps > c.gdi_objects) std::abort();
    }
  }
  return 0;
}
