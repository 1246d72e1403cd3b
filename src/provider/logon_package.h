// Logon packages: the Kerberos logon records a credential hands to LogonUI
// (password, certificate and smart-card variants), packing them into one
// task-memory buffer with offsets in place of pointers, unpacking a password
// logon LogonUI hands back, protecting a password, the Negotiate package
// lookup, and copying field descriptors.
//
// The records are ours, laid out as the Windows SDK lays them out for 64-bit
// code (sizes and offsets asserted below); strings are UTF-16 (char16_t),
// counted in bytes without a terminator.
//
// Linux: CredProtectW and CredIsProtectedW answer ERROR_NOT_SUPPORTED, so a
// password is protected only where the scenario keeps it clear (CredUI); the
// Negotiate lookup goes through platform/lsa, which fails with
// STATUS_NOT_SUPPORTED.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/com.h"
#include "platform/lsa.h"

namespace talvenor::provider {

using platform::BYTE;
using platform::DWORD;
using platform::HRESULT;
using platform::LONG;
using platform::PCWSTR;
using platform::PWSTR;
using platform::ULONG;

static_assert(sizeof(void*) == 8, "the logon records are laid out for 64-bit code");

struct UNICODE_STRING {
  std::uint16_t Length = 0;         // bytes, without terminator
  std::uint16_t MaximumLength = 0;  // bytes
  PWSTR Buffer = nullptr;           // an offset from the buffer's start once packed
};

struct LUID {
  DWORD LowPart = 0;
  LONG HighPart = 0;
};

enum KERB_LOGON_SUBMIT_TYPE : std::int32_t {
  KerbInteractiveLogon = 2,
  KerbSmartCardLogon = 6,
  KerbWorkstationUnlockLogon = 7,
  KerbSmartCardUnlockLogon = 8,
  KerbCertificateLogon = 13,
  KerbCertificateUnlockLogon = 15,
};

struct KERB_INTERACTIVE_LOGON {
  KERB_LOGON_SUBMIT_TYPE MessageType{};
  UNICODE_STRING LogonDomainName;
  UNICODE_STRING UserName;
  UNICODE_STRING Password;
};

struct KERB_INTERACTIVE_UNLOCK_LOGON {
  KERB_INTERACTIVE_LOGON Logon;
  LUID LogonId;
};

struct KERB_CERTIFICATE_LOGON {
  KERB_LOGON_SUBMIT_TYPE MessageType{};
  UNICODE_STRING DomainName;
  UNICODE_STRING UserName;
  UNICODE_STRING Pin;
  ULONG Flags = 0;
  ULONG CspDataLength = 0;
  BYTE* CspData = nullptr;  // an offset once packed
};

struct KERB_CERTIFICATE_UNLOCK_LOGON {
  KERB_CERTIFICATE_LOGON Logon;
  LUID LogonId;
};

struct KERB_SMART_CARD_LOGON {
  KERB_LOGON_SUBMIT_TYPE MessageType{};
  UNICODE_STRING Pin;
  ULONG CspDataLength = 0;
  BYTE* CspData = nullptr;  // an offset once packed
};

struct KERB_SMART_CARD_UNLOCK_LOGON {
  KERB_SMART_CARD_LOGON Logon;
  LUID LogonId;
};

static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(sizeof(KERB_INTERACTIVE_UNLOCK_LOGON) == 64);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName) == 8);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, UserName) == 24);
static_assert(offsetof(KERB_INTERACTIVE_LOGON, Password) == 40);
static_assert(offsetof(KERB_INTERACTIVE_UNLOCK_LOGON, LogonId) == 56);
static_assert(sizeof(KERB_CERTIFICATE_UNLOCK_LOGON) == 80);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, DomainName) == 8);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, UserName) == 24);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, Pin) == 40);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, Flags) == 56);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, CspDataLength) == 60);
static_assert(offsetof(KERB_CERTIFICATE_LOGON, CspData) == 64);
static_assert(offsetof(KERB_CERTIFICATE_UNLOCK_LOGON, LogonId) == 72);
static_assert(sizeof(KERB_SMART_CARD_UNLOCK_LOGON) == 48);
static_assert(offsetof(KERB_SMART_CARD_LOGON, Pin) == 8);
static_assert(offsetof(KERB_SMART_CARD_LOGON, CspDataLength) == 24);
static_assert(offsetof(KERB_SMART_CARD_LOGON, CspData) == 32);
static_assert(offsetof(KERB_SMART_CARD_UNLOCK_LOGON, LogonId) == 40);

// A counted string is at most this many characters long.
inline constexpr std::size_t LOGON_STRING_MAX_CHARS = 32767;

// ---- Building and packing ----------------------------------------------------

// Fills `out` with strings pointing at the caller's text (kept alive until
// packed): message type 2 for CPUS_LOGON, 7 for CPUS_UNLOCK_WORKSTATION, 0 for
// CPUS_CREDUI, E_FAIL for other scenarios. A null string: E_INVALIDARG; one of
// 32768 characters or more: HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW).
HRESULT InitInteractiveUnlockLogon(PCWSTR domain, PCWSTR user_name, PCWSTR password,
                                   platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                   KERB_INTERACTIVE_UNLOCK_LOGON* out);

// One task-memory buffer: the 64-byte record, then domain, user name and
// password, each string's pointer replaced by its offset; logon id 0. The
// caller frees *buffer with CoTaskMemFree (wiping it first: it holds the
// password). E_OUTOFMEMORY when the allocation fails, E_INVALIDARG for a
// string with a length but no text.
HRESULT PackInteractiveUnlockLogon(const KERB_INTERACTIVE_UNLOCK_LOGON& logon, BYTE** buffer, DWORD* size);

// Turns a packed password logon back into a record whose pointers point into
// the buffer itself. S_OK when it did; E_INVALIDARG, the buffer left exactly
// as it was, when the buffer is no packed logon: shorter than the record, or
// a string whose offset plus length or maximum length ends outside it, or a
// string with a length but offset 0. Callers use the buffer as a record only
// after S_OK.
HRESULT UnpackInteractiveUnlockLogonInPlace(BYTE* buffer, DWORD size);

// Message type 13 for logon, 15 for unlock, 0 for CredUI, else E_FAIL. The
// user name is required (E_INVALIDARG); a null PIN or domain is empty. Flags,
// CSP data and logon id are 0.
HRESULT InitCertificateUnlockLogon(PCWSTR pin, PCWSTR domain, PCWSTR user_name,
                                   platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                   KERB_CERTIFICATE_UNLOCK_LOGON* out);

// The CSP information block: its first 32-bit word is its own length, which
// must be at least 4 and lie within `csp` (E_INVALIDARG otherwise).
//
// Zero-filled task memory: the 80-byte record, then PIN, domain and user
// name, then the CSP block; CspData holds its offset, CspDataLength its
// length.
HRESULT PackCertificateUnlockLogon(const KERB_CERTIFICATE_UNLOCK_LOGON& logon, std::span<const BYTE> csp,
                                   BYTE** buffer, DWORD* size);

// Message type 6 for logon, 8 for unlock, 0 for CredUI, else E_FAIL; a null
// PIN is E_INVALIDARG.
HRESULT InitSmartCardUnlockLogon(PCWSTR pin, platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                 KERB_SMART_CARD_UNLOCK_LOGON* out);

// Zero-filled task memory: the 48-byte record, the PIN at 48, the CSP block
// (as for the certificate logon) after it.
HRESULT PackSmartCardUnlockLogon(const KERB_SMART_CARD_UNLOCK_LOGON& logon, std::span<const BYTE> csp,
                                 BYTE** buffer, DWORD* size);

// ---- Password protection -------------------------------------------------------

enum CRED_PROTECTION_TYPE : std::int32_t {
  CredUnprotected = 0,
  CredUserProtection = 1,
  CredTrustedProtection = 2,
};

// CredIsProtectedW and CredProtectW. Each answers 0 on success, else the
// error GetLastError would give.
class CredentialProtection {
 public:
  virtual ~CredentialProtection() = default;
  virtual DWORD CredIsProtectedW(PCWSTR text, CRED_PROTECTION_TYPE* type) = 0;
  // `cch_out` holds the room of `out` (characters) and receives the length
  // needed or written, terminator included; ERROR_INSUFFICIENT_BUFFER when
  // the room is too small.
  virtual DWORD CredProtectW(bool as_self, PCWSTR text, DWORD cch_text, PWSTR out, DWORD* cch_out,
                             CRED_PROTECTION_TYPE* type) = 0;
};

// Linux: both answer ERROR_NOT_SUPPORTED.
CredentialProtection& system_credential_protection();

// A task-memory copy of `password` (wipe and free it with CoTaskMemFree):
// empty for a null or empty password; the copy itself for CPUS_CREDUI or an
// already protected text; otherwise the text CredProtectW makes of it (not
// user-specific). A failure returns HRESULT_FROM_WIN32 of the error and a
// null *out.
HRESULT ProtectPasswordIfNeeded(PCWSTR password, platform::CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                PWSTR* out, CredentialProtection& protection = system_credential_protection());

// ---- Negotiate and field descriptors ---------------------------------------------

// The Negotiate package's id; a failed LSA step returns HRESULT_FROM_NT of
// its status (on Linux: 0xD00000BB) and leaves *package_id 0.
HRESULT LookupNegotiatePackage(ULONG* package_id, platform::lsa::Lsa& lsa = platform::lsa::system_lsa());

// A task-memory copy of `in` with its own label (a null label stays null) and
// an all-zero field-type GUID. On failure nothing stays allocated and *out is
// null.
HRESULT CopyFieldDescriptorAlloc(const platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& in,
                                 platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out);
// The same into caller storage (the label is task memory of its own).
HRESULT CopyFieldDescriptor(const platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& in,
                            platform::CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* out);

}  // namespace talvenor::provider
