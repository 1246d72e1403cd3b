/*
 * Turns caller strings into Kerberos logon records in two stages. An Init function fills a record
 * that only borrows the text; the matching Pack function adds up the sizes, takes one zeroed block
 * and copies the text behind the record, moving a running offset past each piece. Init leaves its
 * output alone on failure, whereas Pack clears its outputs once it knows they are not null.
 * Unpacking validates all strings before it rewrites the first. The password and descriptor
 * helpers return task memory that the caller must free.
 */
#include "provider/logon_package.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace talvenor::provider {

using namespace platform;

namespace {

// These sizes include the trailing LogonId, so text placed at this offset starts behind the whole
// unlock record, not behind the inner Logon part.
constexpr std::size_t INTERACTIVE_SIZE = sizeof(KERB_INTERACTIVE_UNLOCK_LOGON);
constexpr std::size_t CERTIFICATE_SIZE = sizeof(KERB_CERTIFICATE_UNLOCK_LOGON);
constexpr std::size_t SMART_CARD_SIZE = sizeof(KERB_SMART_CARD_UNLOCK_LOGON);

// Has static storage, so a record may go on pointing at it after Init returns.
const char16_t kEmpty[] = u"";

// Field offsets inside the packed records (the asserted layouts).
constexpr std::size_t INTERACTIVE_STRINGS[] = {offsetof(KERB_INTERACTIVE_LOGON, LogonDomainName),
                                               offsetof(KERB_INTERACTIVE_LOGON, UserName),
                                               offsetof(KERB_INTERACTIVE_LOGON, Password)};

// The put and get helpers use memcpy because a byte buffer promises no alignment for wider types,
// and a cast pointer would break the aliasing rules. Values keep the machine's byte order.
void put16(BYTE* p, std::size_t at, std::uint16_t v) { std::memcpy(p + at, &v, sizeof v); }
void put32(BYTE* p, std::size_t at, std::uint32_t v) { std::memcpy(p + at, &v, sizeof v); }
void put64(BYTE* p, std::size_t at, std::uint64_t v) { std::memcpy(p + at, &v, sizeof v); }
std::uint16_t get16(const BYTE* p, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}
std::uint64_t get64(const BYTE* p, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, p + at, sizeof v);
  return v;
}

// The message type a scenario gets: {logon, unlock} or 0 for CredUI.
std::optional<KERB_LOGON_SUBMIT_TYPE> message_type(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                                   KERB_LOGON_SUBMIT_TYPE logon, KERB_LOGON_SUBMIT_TYPE unlock) {
  // CredUI yields an optional that holds 0, which still counts as a value. A caller's `!type` test
  // is therefore true for unsupported scenarios only, not for CredUI.
  switch (scenario) {
    case CPUS_LOGON:
      return logon;
    case CPUS_UNLOCK_WORKSTATION:
      return unlock;
    case CPUS_CREDUI:
      return KERB_LOGON_SUBMIT_TYPE{};
    default:
      return std::nullopt;
  }
}

// Points `out` at `text`, counting at most LOGON_STRING_MAX_CHARS characters.
HRESULT init_string(PCWSTR text, UNICODE_STRING& out) {
  if (text == nullptr) return E_INVALIDARG;
  std::size_t n = 0;
  while (text[n] != 0) {
    // The limit keeps the byte count within 16 bits: 32767 characters make 65534 bytes, while
    // 32768 would make 65536 and wrap to 0. Counting stops at the first character over the limit,
    // so longer text is not scanned to its end.
    if (++n > LOGON_STRING_MAX_CHARS) return HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
  }
  out.Length = static_cast<std::uint16_t>(n * sizeof(char16_t));
  out.MaximumLength = out.Length;
  // The cast is needed because Buffer is not const; packing only reads through it.
  out.Buffer = const_cast<PWSTR>(text);
  return S_OK;
}

// An empty string may have a null Buffer, since place_string then copies nothing.
bool usable(const UNICODE_STRING& s) { return s.Length == 0 || s.Buffer != nullptr; }

// Copies a string's bytes to `offset` and writes its counted header at
// `field` with the offset in place of the pointer.
void place_string(BYTE* buffer, std::size_t field, const UNICODE_STRING& s, std::size_t& offset) {
  // The test keeps a null Buffer away from memcpy, which does not allow one even for zero bytes.
  if (s.Length > 0) std::memcpy(buffer + offset, s.Buffer, s.Length);
  put16(buffer, field, s.Length);
  // MaximumLength is written from Length, not from the source's own maximum, because the packed
  // text has no spare room behind it.
  put16(buffer, field + 2, s.Length);
  // An empty string gets the current offset too, not 0, so it shares its position with whatever
  // follows.
  put64(buffer, field + 8, offset);
  offset += s.Length;
}

// The CSP block's own length (its first word), when it fits the span.
std::optional<ULONG> csp_length(std::span<const BYTE> csp) {
  if (csp.size() < sizeof(ULONG)) return std::nullopt;
  ULONG n;
  std::memcpy(&n, csp.data(), sizeof n);
  // A length below 4 would not even cover the length word. A smaller length than the span is fine:
  // 24 in a 40-byte span gives 24, and the other 16 bytes are left out.
  if (n < sizeof(ULONG) || n > csp.size()) return std::nullopt;
  return n;
}

// A zero-filled task-memory block of `size` bytes, or null.
BYTE* zeroed_block(std::uint64_t size) {
  // Pack functions add sizes in 64 bits and later narrow the total to a DWORD; refusing larger
  // sizes here keeps that cast exact.
  if (size > 0xFFFFFFFFu) return nullptr;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(static_cast<std::size_t>(size)));
  // Padding and LogonId are not written by the Pack functions, so without this they would carry
  // old heap contents to the receiver.
  if (p != nullptr) std::memset(p, 0, static_cast<std::size_t>(size));
  return p;
}

std::size_t wide_length(PCWSTR text) { return std::char_traits<char16_t>::length(text); }

// The length is measured before the wipe, which destroys the characters it depends on.
// SecureZeroMemory is used because a plain memset just before a free may be optimised away.
void wipe_and_free(PWSTR text) {
  if (text == nullptr) return;
  SecureZeroMemory(text, wide_length(text) * sizeof(char16_t));
  CoTaskMemFree(text);
}

// With these answers ProtectPasswordIfNeeded treats the text as unprotected, goes on to the size
// query and returns that call's error as an HRESULT.
class LinuxCredentialProtection final : public CredentialProtection {
 public:
  DWORD CredIsProtectedW(PCWSTR, CRED_PROTECTION_TYPE*) override { return ERROR_NOT_SUPPORTED; }
  DWORD CredProtectW(bool, PCWSTR, DWORD, PWSTR, DWORD*, CRED_PROTECTION_TYPE*) override {
    return ERROR_NOT_SUPPORTED;
  }
};

}  // namespace

// ---- Password logon ------------------------------------------------------------

HRESULT InitInteractiveUnlockLogon(PCWSTR domain, PCWSTR user_name, PCWSTR password,
                                   CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, KERB_INTERACTIVE_UNLOCK_LOGON* out) {
  if (out == nullptr) return E_INVALIDARG;
  const auto type = message_type(scenario, KerbInteractiveLogon, KerbWorkstationUnlockLogon);
  if (!type) return E_FAIL;
  // Built locally and assigned at the end, so a failure at any string leaves the caller's record
  // as it was.
  KERB_INTERACTIVE_UNLOCK_LOGON logon;
  logon.Logon.MessageType = *type;
  HRESULT hr = init_string(domain, logon.Logon.LogonDomainName);
  // Each step runs only if the previous one succeeded, so the first error is the one returned.
  if (SUCCEEDED(hr)) hr = init_string(user_name, logon.Logon.UserName);
  if (SUCCEEDED(hr)) hr = init_string(password, logon.Logon.Password);
  if (SUCCEEDED(hr)) *out = logon;
  return hr;
}

HRESULT PackInteractiveUnlockLogon(const KERB_INTERACTIVE_UNLOCK_LOGON& logon, BYTE** buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  *size = 0;
  const KERB_INTERACTIVE_LOGON& in = logon.Logon;
  // Checked before the allocation, so no refusal has a block to free.
  if (!usable(in.LogonDomainName) || !usable(in.UserName) || !usable(in.Password)) return E_INVALIDARG;
  // The first Length is widened so that the sum is unsigned 64-bit. "CORP", "anna" and a
  // 7-character password give 64 + 8 + 8 + 14 = 94.
  const std::uint64_t total =
      INTERACTIVE_SIZE + std::uint64_t{in.LogonDomainName.Length} + in.UserName.Length + in.Password.Length;
  BYTE* p = zeroed_block(total);
  if (p == nullptr) return E_OUTOFMEMORY;
  put32(p, 0, static_cast<std::uint32_t>(in.MessageType));
  // After the three calls below, offset equals total. A string added to one place must be added to
  // the other, or the copy runs past the block.
  std::size_t offset = INTERACTIVE_SIZE;
  place_string(p, INTERACTIVE_STRINGS[0], in.LogonDomainName, offset);
  place_string(p, INTERACTIVE_STRINGS[1], in.UserName, offset);
  place_string(p, INTERACTIVE_STRINGS[2], in.Password, offset);
  *buffer = p;
  *size = static_cast<DWORD>(total);
  return S_OK;
}

HRESULT UnpackInteractiveUnlockLogonInPlace(BYTE* buffer, DWORD size) {
  if (buffer == nullptr || size < INTERACTIVE_SIZE) return E_INVALIDARG;
  // Check all three before changing any, so a refused buffer stays as it was.
  for (const std::size_t field : INTERACTIVE_STRINGS) {
    const std::uint16_t length = get16(buffer, field);
    const std::uint16_t maximum = get16(buffer, field + 2);
    const std::uint64_t offset = get64(buffer, field + 8);
    // Testing offset against size first keeps the subtraction from wrapping, and nothing is added
    // to an offset that could overflow. With size 94 and offset 80, 14 bytes remain, so a length
    // of 14 passes and 15 fails.
    if (offset > size || std::max(length, maximum) > size - offset) return E_INVALIDARG;
    if (offset == 0 && length != 0) return E_INVALIDARG;  // would leave a null pointer with a length
  }
  for (const std::size_t field : INTERACTIVE_STRINGS) {
    const std::uint64_t offset = get64(buffer, field + 8);
    // Offset 0 stays a null pointer, which the first pass allowed only for an empty string. The
    // new pointers hold only while the buffer stays at this address.
    if (offset != 0) put64(buffer, field + 8, reinterpret_cast<std::uintptr_t>(buffer + offset));
  }
  return S_OK;
}

// ---- Certificate and smart-card logons -------------------------------------------

HRESULT InitCertificateUnlockLogon(PCWSTR pin, PCWSTR domain, PCWSTR user_name,
                                   CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, KERB_CERTIFICATE_UNLOCK_LOGON* out) {
  if (out == nullptr) return E_INVALIDARG;
  const auto type = message_type(scenario, KerbCertificateLogon, KerbCertificateUnlockLogon);
  if (!type) return E_FAIL;
  KERB_CERTIFICATE_UNLOCK_LOGON logon;
  logon.Logon.MessageType = *type;
  // PIN and domain fall back to the empty text, but the user name goes in unchanged, so a null one
  // is refused by init_string.
  HRESULT hr = init_string(pin != nullptr ? pin : kEmpty, logon.Logon.Pin);
  if (SUCCEEDED(hr)) hr = init_string(domain != nullptr ? domain : kEmpty, logon.Logon.DomainName);
  if (SUCCEEDED(hr)) hr = init_string(user_name, logon.Logon.UserName);
  if (SUCCEEDED(hr)) *out = logon;
  return hr;
}

HRESULT PackCertificateUnlockLogon(const KERB_CERTIFICATE_UNLOCK_LOGON& logon, std::span<const BYTE> csp,
                                   BYTE** buffer, DWORD* size) {
  if (buffer == nullptr || size == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  *size = 0;
  const KERB_CERTIFICATE_LOGON& in = logon.Logon;
  // This value, not csp.size(), drives the total, the copy and the stored length below, so the
  // three agree.
  const auto csp_bytes = csp_length(csp);
  if (!csp_bytes || !usable(in.Pin) || !usable(in.DomainName) || !usable(in.UserName)) return E_INVALIDARG;
  // PIN "1234", no domain, user "alice" and a 100-byte CSP block give 80 + 8 + 0 + 10 + 100 = 198.
  const std::uint64_t total =
      CERTIFICATE_SIZE + std::uint64_t{in.Pin.Length} + in.DomainName.Length + in.UserName.Length + *csp_bytes;
  BYTE* p = zeroed_block(total);
  if (p == nullptr) return E_OUTOFMEMORY;
  put32(p, 0, static_cast<std::uint32_t>(in.MessageType));
  // Flags are taken from the input record, while its CspData, CspDataLength and LogonId are
  // ignored.
  put32(p, offsetof(KERB_CERTIFICATE_LOGON, Flags), in.Flags);
  std::size_t offset = CERTIFICATE_SIZE;
  // The PIN text comes first in the tail although its header is the last of the three in the
  // record; readers must follow the offsets, not the field order.
  place_string(p, offsetof(KERB_CERTIFICATE_LOGON, Pin), in.Pin, offset);
  place_string(p, offsetof(KERB_CERTIFICATE_LOGON, DomainName), in.DomainName, offset);
  place_string(p, offsetof(KERB_CERTIFICATE_LOGON, UserName), in.UserName, offset);
  // The block starts right behind the text with no alignment, at 98 in the example above, so its
  // words must be read bytewise.
  std::memcpy(p + offset, csp.data(), *csp_bytes);
  put32(p, offsetof(KERB_CERTIFICATE_LOGON, CspDataLength), *csp_bytes);
  put64(p, offsetof(KERB_CERTIFICATE_LOGON, CspData), offset);
  *buffer = p;
  *size = static_cast<DWORD>(total);
  return S_OK;
}

HRESULT InitSmartCardUnlockLogon(PCWSTR pin, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                 KERB_SMART_CARD_UNLOCK_LOGON* out) {
  if (out == nullptr) return E_INVALIDARG;
  const auto type = message_type(scenario, KerbSmartCardLogon, KerbSmartCardUnlockLogon);
  if (!type) return E_FAIL;
  KERB_SMART_CARD_UNLOCK_LOGON logon;
  logon.Logon.MessageType = *type;
  // There is no empty fallback here, unlike the certificate PIN.
  const HRESULT hr = init_string(pin, logon.Logon.Pin);
  if (SUCCEEDED(hr)) *out = logon;
  return hr;
}

HRESULT PackSmartCardUnlockLogon(const KERB_SMART_CARD_UNLOCK_LOGON& logon, std::span<const BYTE> csp, BYTE** buffer,
                                 DWORD* size) {
  if (buffer == nullptr || size == nullptr) return E_INVALIDARG;
  *buffer = nullptr;
  *size = 0;
  const KERB_SMART_CARD_LOGON& in = logon.Logon;
  const auto csp_bytes = csp_length(csp);
  if (!csp_bytes || !usable(in.Pin)) return E_INVALIDARG;
  // A 4-character PIN and a 24-byte CSP block give 48 + 8 + 24 = 80, with the block at offset 56.
  const std::uint64_t total = SMART_CARD_SIZE + std::uint64_t{in.Pin.Length} + *csp_bytes;
  BYTE* p = zeroed_block(total);
  if (p == nullptr) return E_OUTOFMEMORY;
  put32(p, 0, static_cast<std::uint32_t>(in.MessageType));
  std::size_t offset = SMART_CARD_SIZE;
  place_string(p, offsetof(KERB_SMART_CARD_LOGON, Pin), in.Pin, offset);
  std::memcpy(p + offset, csp.data(), *csp_bytes);
  put32(p, offsetof(KERB_SMART_CARD_LOGON, CspDataLength), *csp_bytes);
  put64(p, offsetof(KERB_SMART_CARD_LOGON, CspData), offset);
  *buffer = p;
  *size = static_cast<DWORD>(total);
  return S_OK;
}

// ---- Password protection -----------------------------------------------------------

CredentialProtection& system_credential_protection() {
  // A function-local static is built once, on first use, even with several threads, and the
  // returned reference stays valid until the program's exit.
  static LinuxCredentialProtection protection;
  return protection;
}

HRESULT ProtectPasswordIfNeeded(PCWSTR password, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario, PWSTR* out,
                                CredentialProtection& protection) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  // Even the empty result is a fresh allocation, so the caller can free every successful result
  // the same way. Neither the scenario nor the protection object is consulted.
  if (password == nullptr || password[0] == 0) return SHStrDupW(kEmpty, out);
  PWSTR copy = nullptr;
  HRESULT hr = SHStrDupW(password, &copy);
  if (FAILED(hr)) return hr;
  CRED_PROTECTION_TYPE type = CredUnprotected;
  // CredUI is tested first, so no protection call is made for it. A failed CredIsProtectedW counts
  // as unprotected and leads on to protecting the text.
  if (scenario == CPUS_CREDUI || (protection.CredIsProtectedW(copy, &type) == ERROR_SUCCESS && type != CredUnprotected)) {
    *out = copy;
    return S_OK;
  }
  const std::size_t length = wide_length(copy);
  // One more is added for the terminator below, and 0xFFFFFFFF + 1 would become 0 in a DWORD.
  if (length >= 0xFFFFFFFFu) {
    wipe_and_free(copy);
    return HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW);
  }
  const DWORD cch_in = static_cast<DWORD>(length + 1);
  DWORD cch = 0;
  // Size query: no output buffer and zero room, so the useful answer is ERROR_INSUFFICIENT_BUFFER
  // with the needed count in cch. For "pw", cch_in is 3.
  DWORD err = protection.CredProtectW(false, copy, cch_in, nullptr, &cch, nullptr);
  // Passing ERROR_SUCCESS through HRESULT_FROM_WIN32 would give S_OK with a null *out, hence the
  // separate E_UNEXPECTED.
  if (err != ERROR_INSUFFICIENT_BUFFER || cch == 0) {
    // Success with no room at all is no answer either.
    hr = err == ERROR_SUCCESS || err == ERROR_INSUFFICIENT_BUFFER ? E_UNEXPECTED : HRESULT_FROM_WIN32(err);
    wipe_and_free(copy);
    return hr;
  }
  auto* protected_text = static_cast<PWSTR>(CoTaskMemAlloc(std::size_t{cch} * sizeof(char16_t)));
  if (protected_text == nullptr) {
    wipe_and_free(copy);
    return E_OUTOFMEMORY;
  }
  err = protection.CredProtectW(false, copy, cch_in, protected_text, &cch, nullptr);
  // Wiped before the result is looked at, so the clear copy is gone on both paths.
  wipe_and_free(copy);
  if (err != ERROR_SUCCESS) {
    CoTaskMemFree(protected_text);
    return HRESULT_FROM_WIN32(err);
  }
  *out = protected_text;
  return S_OK;
}

// ---- Negotiate and field descriptors -----------------------------------------------------

HRESULT LookupNegotiatePackage(ULONG* package_id, lsa::Lsa& lsa) {
  if (package_id == nullptr) return E_INVALIDARG;
  *package_id = 0;
  const lsa::PackageLookup got = lsa.lookup_authentication_package(lsa::NEGOTIATE_PACKAGE_NAME);
  // *package_id was zeroed above, so a failed lookup does not leave an old id behind.
  if (!got.ok()) return HRESULT_FROM_NT(static_cast<NTSTATUS>(got.status()));
  *package_id = got.package_id;
  return S_OK;
}

HRESULT CopyFieldDescriptor(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& in, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR* out) {
  if (out == nullptr) return E_INVALIDARG;
  // Filled locally so that a failed label copy leaves *out unchanged. On success *out is
  // overwritten without freeing a label it already holds, so pass one that owns nothing.
  CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR copy;
  copy.dwFieldID = in.dwFieldID;
  copy.cpft = in.cpft;
  copy.guidFieldType = GUID_NULL;
  if (in.pszLabel != nullptr) {
    const HRESULT hr = SHStrDupW(in.pszLabel, &copy.pszLabel);
    if (FAILED(hr)) return hr;
  }
  *out = copy;
  return S_OK;
}

HRESULT CopyFieldDescriptorAlloc(const CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR& in,
                                 CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  void* block = CoTaskMemAlloc(sizeof(CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR));
  if (block == nullptr) return E_OUTOFMEMORY;
  // Starts the object's life in the raw block, so the assignment inside CopyFieldDescriptor has a
  // real descriptor to write to.
  auto* descriptor = new (block) CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR;
  const HRESULT hr = CopyFieldDescriptor(in, descriptor);
  if (FAILED(hr)) {
    // The label copy is the only step that can fail here, so the block is all there is to release.
    CoTaskMemFree(block);
    return hr;
  }
  *out = descriptor;
  // The caller now owns two allocations and must free the label first, because its pointer lives
  // in the descriptor.
  return S_OK;
}

}  // namespace talvenor::provider
