#include "platform/folder_acl_fake.h"

#include <system_error>

namespace talvenor::platform {

void FakeFolderAcl::restrict_to_admins(const std::filesystem::path& folder) {
  std::lock_guard lock(mu_);
  calls_.push_back(folder);
  if (error_) throw std::system_error(*error_, std::generic_category(), "chmod " + folder.string());
}

void FakeFolderAcl::fail_with(std::optional<int> error) {
  std::lock_guard lock(mu_);
  error_ = error;
}

std::vector<std::filesystem::path> FakeFolderAcl::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace talvenor::platform
