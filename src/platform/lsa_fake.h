// An LSA of the test's choosing: packages by name, and failures per stage.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/lsa.h"

namespace talvenor::platform::lsa {

class FakeLsa final : public Lsa {
 public:
  // Negotiate is registered under `negotiate_id`.
  explicit FakeLsa(std::uint32_t negotiate_id = 7);

  void add_package(std::string name, std::uint32_t id);
  // LsaConnectUntrusted answers `status` (STATUS_SUCCESS to connect again).
  void set_connect_status(NtStatus status);
  // A name that is not registered looks up as STATUS_NO_SUCH_PACKAGE.
  void remove_package(const std::string& name);

  int lookups() const;

  PackageLookup lookup_authentication_package(std::string_view name) noexcept override;

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::uint32_t, std::less<>> packages_;
  NtStatus connect_status_ = STATUS_SUCCESS;
  int lookups_ = 0;
};

}  // namespace talvenor::platform::lsa
