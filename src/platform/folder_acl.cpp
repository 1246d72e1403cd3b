#include "platform/folder_acl.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/program_data.h"

namespace talvenor::platform {

namespace {

[[noreturn]] void fail(const char* step, const std::filesystem::path& folder) {
  throw std::system_error(errno, std::generic_category(), std::string(step) + " " + folder.string());
}

class PosixFolderAcl final : public FolderAcl {
 public:
  void restrict_to_admins(const std::filesystem::path& folder) override {
    // Every step on the folder that was checked, never on what its path names later.
    const UniqueFd fd = open_data_folder(folder);
    if (::geteuid() == 0 && ::fchown(fd.get(), 0, 0) != 0) fail("chown", folder);
    // The ACLs first: a chmod with an access ACL present only changes its mask.
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
      if (::fremovexattr(fd.get(), name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
        fail("removexattr", folder);
    }
    if (::fchmod(fd.get(), 0700) != 0) fail("chmod", folder);
  }
};

}  // namespace

std::shared_ptr<FolderAcl> system_folder_acl() { return std::make_shared<PosixFolderAcl>(); }

}  // namespace talvenor::platform
