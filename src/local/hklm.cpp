/*
 * Serves the HKLM interface by passing each call to a shared platform registry with the HKLM root
 * filled in. The calls run as lambdas inside one wrapper, which turns the registry's exceptions
 * into HklmError and keeps their message text, so results pass through unchanged and callers see
 * one error type.
 */
#include "local/hklm.h"

#include <utility>

namespace talvenor::local {

namespace {

// Runs a hive call and turns its failures into the Windows error numbers.
template <class F>
auto translated(F&& f) -> decltype(f()) {
  // Handlers are tried in order, so the general RegistryError comes last; placed first, it would
  // take any more specific type derived from it and lose the not-found code.
  try {
    return f();
  } catch (const platform::RegistryNotFound& e) {
    throw HklmError(HKLM_ERROR_FILE_NOT_FOUND, e.what());
  } catch (const platform::RegistryAccessDenied& e) {
    throw HklmError(HKLM_ERROR_ACCESS_DENIED, e.what());
  } catch (const platform::RegistryError& e) {
    throw HklmError(HKLM_ERROR_REGISTRY_IO_FAILED, e.what());
  }
}

}  // namespace

HiveHklm::HiveHklm(std::shared_ptr<platform::Registry> hive) : hive_(std::move(hive)) {}

void HiveHklm::open_key(std::string_view path) {
  translated([&] {
    // A missing key is only a false result here, so the error is raised by hand; it passes the
    // wrapper's handlers untouched.
    if (!hive_->key_exists(platform::HKLM, path))
      throw HklmError(HKLM_ERROR_FILE_NOT_FOUND, "registry key not found: HKLM\\" + std::string(path));
  });
}

std::optional<platform::RegistryValue> HiveHklm::read_value(std::string_view path, std::string_view name) {
  return translated([&] { return hive_->find_value(platform::HKLM, path, name); });
}

std::vector<std::string> HiveHklm::subkey_names(std::string_view path) {
  return translated([&] { return hive_->subkeys(platform::HKLM, path); });
}

std::vector<std::string> HiveHklm::value_names(std::string_view path) {
  return translated([&] {
    std::vector<std::string> names;
    for (auto& v : hive_->values(platform::HKLM, path)) names.push_back(std::move(v.name));
    return names;
  });
}

void HiveHklm::delete_key(std::string_view path) {
  translated([&] { hive_->delete_key(platform::HKLM, path); });
}

std::shared_ptr<Hklm> default_hklm() { return std::make_shared<HiveHklm>(platform::default_registry()); }

}  // namespace talvenor::local
