#include "durer_v2/file_acl.h"

#include <exception>

#include "core/structlog.h"
#include "platform/program_data.h"

namespace talvenor::durer_v2 {

const std::filesystem::path& _DATA_DIR() {
  static const std::filesystem::path dir = platform::program_data_dir();
  return dir;
}

void enforce_data_dir_dacl() { enforce_data_dir_dacl(_DATA_DIR(), *platform::system_folder_acl()); }

void enforce_data_dir_dacl(const std::filesystem::path& folder, platform::FolderAcl& acl) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return;
  const auto log = core::structlog::get_logger(FILE_ACL_LOGGER, {{"module", "file_acl"}});
  try {
    acl.restrict_to_admins(folder);
    log.info("data_dir_dacl_enforced", {{"path", folder.string()}});
  } catch (const std::exception& e) {
    log.error("data_dir_dacl_enforce_failed", {{"path", folder.string()}, {"error", e.what()}});
  }
}

}  // namespace talvenor::durer_v2
