// Folder access lists: a folder that only administrators reach. On Linux:
// owner root (when running as root), mode 0700, and the folder's POSIX ACLs
// (access and default) removed, so no named entry is left and nothing is
// inherited into new files. The folder is opened and checked as the data
// folder is (platform/program_data.h: no link, our own, writable by nobody
// else) and changed through that descriptor; another account's is refused,
// never taken over.
#pragma once

#include <filesystem>
#include <memory>

namespace talvenor::platform {

class FolderAcl {
 public:
  virtual ~FolderAcl() = default;
  // Throws std::system_error naming the step (chown, chmod, removexattr) or
  // the refusal.
  virtual void restrict_to_admins(const std::filesystem::path& folder) = 0;
};

// The machine's.
std::shared_ptr<FolderAcl> system_folder_acl();

}  // namespace talvenor::platform
