#include "platform/registry_fake.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvenor::platform {

TempRegistry::TempRegistry(bool install_as_default) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "talvenor-registry-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create temporary folder for registry hive");
  dir_ = buf.data();
  hive_ = std::make_shared<Registry>(dir_ / "registry.db");
  if (install_as_default) {
    set_default_registry(hive_);
    installed_ = true;
  }
}

TempRegistry::~TempRegistry() {
  if (installed_) set_default_registry(nullptr);
  hive_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace talvenor::platform
