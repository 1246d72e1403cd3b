// Local security authority: our layer for the authentication-package lookup
// (LsaConnectUntrusted, LsaLookupAuthenticationPackage, LsaDeregisterLogonProcess).
//
// Linux has no LSA: the connection fails with STATUS_NOT_SUPPORTED, which the
// callers take as their documented "lookup failed" path. Tests use FakeLsa
// (platform/lsa_fake.h).
#pragma once

#include <cstdint>
#include <string_view>

namespace talvenor::platform::lsa {

// NTSTATUS values used by the system.
using NtStatus = std::uint32_t;
inline constexpr NtStatus STATUS_SUCCESS = 0;
inline constexpr NtStatus STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NtStatus STATUS_NO_SUCH_PACKAGE = 0xC00000FE;

// The package credentials are handed to for a sign-in.
inline constexpr std::string_view NEGOTIATE_PACKAGE_NAME = "Negotiate";

// What one lookup gave. The stage that failed keeps its status, so callers
// can log which one it was.
struct PackageLookup {
  NtStatus connect_status = STATUS_SUCCESS;  // LsaConnectUntrusted
  NtStatus lookup_status = STATUS_SUCCESS;   // LsaLookupAuthenticationPackage (after a connection)
  std::uint32_t package_id = 0;              // valid when ok()

  bool ok() const noexcept { return connect_status == STATUS_SUCCESS && lookup_status == STATUS_SUCCESS; }
  // The first failing status, STATUS_SUCCESS when none failed.
  NtStatus status() const noexcept { return connect_status != STATUS_SUCCESS ? connect_status : lookup_status; }
};

class Lsa {
 public:
  virtual ~Lsa() = default;
  // Connects untrusted, looks the package up by name and drops the
  // connection again. Never throws.
  virtual PackageLookup lookup_authentication_package(std::string_view name) noexcept = 0;
};

// Linux: every lookup fails at the connection with STATUS_NOT_SUPPORTED.
class LinuxLsa final : public Lsa {
 public:
  PackageLookup lookup_authentication_package(std::string_view name) noexcept override;
};

// The process-wide layer (stateless).
Lsa& system_lsa() noexcept;

}  // namespace talvenor::platform::lsa
