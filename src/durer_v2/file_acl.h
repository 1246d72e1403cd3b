// Locks the program-data folder "TalvenorDurer" down to administrators
// (platform/folder_acl). Failures are logged ("data_dir_dacl_enforce_failed")
// and never reach the caller. Structured logger "durer_v2.core.file_acl",
// module="file_acl".
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/folder_acl.h"

namespace talvenor::durer_v2 {

inline constexpr std::string_view FILE_ACL_LOGGER = "durer_v2.core.file_acl";

// The program-data folder, read once for the process.
const std::filesystem::path& _DATA_DIR();

// A folder that is missing (or no directory): nothing happens.
void enforce_data_dir_dacl();
void enforce_data_dir_dacl(const std::filesystem::path& folder, platform::FolderAcl& acl);

}  // namespace talvenor::durer_v2
