/*
 * Answers package lookups from a map that tests edit, counting the calls. One mutex covers the
 * map, the connect status and the counter, so a test may change answers while other threads look
 * packages up.
 */
#include "platform/lsa_fake.h"

namespace talvenor::platform::lsa {

FakeLsa::FakeLsa(std::uint32_t negotiate_id) { packages_.emplace(std::string(NEGOTIATE_PACKAGE_NAME), negotiate_id); }

void FakeLsa::add_package(std::string name, std::uint32_t id) {
  std::lock_guard lock(mu_);
  packages_[std::move(name)] = id;
}

void FakeLsa::remove_package(const std::string& name) {
  std::lock_guard lock(mu_);
  packages_.erase(name);
}

void FakeLsa::set_connect_status(NtStatus status) {
  std::lock_guard lock(mu_);
  connect_status_ = status;
}

int FakeLsa::lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

// The count goes up before the connect status is checked, so lookups that fail to connect are
// counted too.
PackageLookup FakeLsa::lookup_authentication_package(std::string_view name) noexcept {
  std::lock_guard lock(mu_);
  ++lookups_;
  PackageLookup result;
  result.connect_status = connect_status_;
  if (connect_status_ != STATUS_SUCCESS) return result;
  const auto it = packages_.find(name);
  if (it == packages_.end()) {
    result.lookup_status = STATUS_NO_SUCH_PACKAGE;
  } else {
    result.package_id = it->second;
  }
  return result;
}

}  // namespace talvenor::platform::lsa
