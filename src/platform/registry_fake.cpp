#include "platform/registry_fake.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace talvenor::platform {

namespace {

int refuse_open(sqlite3_vfs*, sqlite3_filename, sqlite3_file* file, int, int*) {
  file->pMethods = nullptr;  // nothing to close
  return SQLITE_CANTOPEN;
}

// What SQLite reports as the system error of the failed open.
int permission_error(sqlite3_vfs*, int, char*) { return EACCES; }

}  // namespace

const char* access_denied_vfs() {
  static const char* const name = [] {
    // The default layer with its open replaced; its other calls (paths,
    // time, randomness) stay the default's.
    static sqlite3_vfs vfs = *sqlite3_vfs_find(nullptr);
    vfs.zName = "talvenor-access-denied";
    vfs.pNext = nullptr;
    vfs.xOpen = refuse_open;
    vfs.xGetLastError = permission_error;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register a SQLite file layer");
    return vfs.zName;
  }();
  return name;
}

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
