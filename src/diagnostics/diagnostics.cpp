#include "diagnostics/diagnostics.h"

#include <cstdint>
#include <system_error>

#include "platform/program_data.h"

namespace talvenor::diagnostics {

namespace fs = std::filesystem;

fs::path PROGRAMDATA_DIR() { return platform::program_data_dir(platform::ProgramDataRule::UnsetToDefault); }

double _dir_size_mb(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return 0.0;
  std::uintmax_t total = 0;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  const fs::recursive_directory_iterator end;
  while (!ec && it != end) {
    std::error_code entry_ec;
    if (it->is_regular_file(entry_ec)) {
      const std::uintmax_t size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    }
    // A folder that vanished while being walked ends the walk with what
    // was counted so far.
    it.increment(ec);
  }
  return static_cast<double>(total) / 1048576.0;
}

}  // namespace talvenor::diagnostics
