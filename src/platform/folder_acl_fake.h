// Recording folder access lists for tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/folder_acl.h"

namespace talvenor::platform {

class FakeFolderAcl final : public FolderAcl {
 public:
  void restrict_to_admins(const std::filesystem::path& folder) override;
  // The next calls throw std::system_error with `error` (none: succeed).
  void fail_with(std::optional<int> error);
  std::vector<std::filesystem::path> calls() const;

 private:
  mutable std::mutex mu_;  // guards both fields
  std::optional<int> error_;
  std::vector<std::filesystem::path> calls_;
};

}  // namespace talvenor::platform
