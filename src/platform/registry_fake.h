// Test helper: a registry hive in a fresh temporary folder, removed again
// when the helper goes away. Optionally installed as the process-wide hive
// (default_registry()) for the helper's lifetime.
#pragma once

#include "platform/registry.h"

#include <filesystem>
#include <memory>

namespace talvenor::platform {

// The name of a SQLite file layer (for Registry::Options::vfs) that refuses
// to open any file with EACCES, as a hive whose file permissions shut us out
// would, whoever we run as. Registered on first use.
const char* access_denied_vfs();

class TempRegistry {
public:
  explicit TempRegistry(bool install_as_default = false);
  ~TempRegistry();
  TempRegistry(const TempRegistry&) = delete;
  TempRegistry& operator=(const TempRegistry&) = delete;

  Registry& hive() { return *hive_; }
  Registry* operator->() { return hive_.get(); }
  std::shared_ptr<Registry> shared() { return hive_; }
  const std::filesystem::path& path() const { return hive_->path(); }
  const std::filesystem::path& folder() const { return dir_; }

private:
  std::filesystem::path dir_;
  std::shared_ptr<Registry> hive_;
  bool installed_ = false;
};

}  // namespace talvenor::platform
