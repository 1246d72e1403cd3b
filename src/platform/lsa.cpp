/*
 * Answers package lookups with a failed connection, through one shared object that system_lsa
 * creates on first use.
 */
#include "platform/lsa.h"

namespace talvenor::platform::lsa {

PackageLookup LinuxLsa::lookup_authentication_package(std::string_view) noexcept {
  PackageLookup result;
  result.connect_status = STATUS_NOT_SUPPORTED;
  return result;
}

Lsa& system_lsa() noexcept {
  static LinuxLsa lsa;
  return lsa;
}

}  // namespace talvenor::platform::lsa
