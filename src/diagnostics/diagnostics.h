// Program-data folder of the diagnostics report and its size.
#pragma once

#include <filesystem>

namespace talvenor::diagnostics {

// The agent's program-data folder: "TalvenorDurer" under PROGRAMDATA
// (platform::program_data_dir).
std::filesystem::path PROGRAMDATA_DIR();

// Total size of every file in the folder tree, in MB of 1048576 bytes; 0 when
// `path` is not an existing folder. Files whose size cannot be read, and
// folders that cannot be entered, are skipped; symbolic links to folders are
// not followed.
double _dir_size_mb(const std::filesystem::path& path);

}  // namespace talvenor::diagnostics
